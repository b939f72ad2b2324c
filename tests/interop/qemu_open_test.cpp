// Files that qemu-img made and qemu-io wrote, opened by the library: nobody
// here wrote them, so they show what a reader of real files must accept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "frame/disk.h"
#include "io/bat.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

struct Releaser {
    void operator()(QvVhdxDisk* disk) const { qv::ReleaseDisk(disk); }
};
using Disk = std::unique_ptr<QvVhdxDisk, Releaser>;

class QemuOpenTest : public qvtest::TempDirTest {
protected:
    void Run(const std::string& command) {
        qvtest::CommandResult result = qvtest::RunCommand(command);
        ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output;
    }
};

struct QemuFile {
    const char* options;
    uint32_t block_size;
    bool fixed;
};

TEST_F(QemuOpenTest, FixedAndDynamicFilesOpenWithTheirGeometry) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("qemu-io");
    const QemuFile files[] = {
        {"subformat=dynamic", 8u << 20, false},  // what qemu-img picks for a small disk
        {"subformat=dynamic,block_size=1M", 1u << 20, false},
        {"subformat=dynamic,block_size=8M", 8u << 20, false},
        {"subformat=fixed,block_size=2M", 2u << 20, true},
        {"subformat=fixed,block_size=1M,block_state_zero=off", 1u << 20, true},
    };
    const uint64_t size = 64u << 20;
    const uint64_t written_at = 5u << 20;
    for (const QemuFile& file : files) {
        SCOPED_TRACE(file.options);
        std::string path = File("qemu.vhdx");
        Run("qemu-img create -q -f vhdx -o " + std::string(file.options) + " " +
            qvtest::ShellQuote(path) + " 64M");
        Run("qemu-io -f vhdx -c 'write -P 0xab 5M 64k' " + qvtest::ShellQuote(path));

        qvtest::LogRecorder log;
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = 1;
        params.dump = 1;
        params.log_sink = log.sink();
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
        Disk disk(raw);
        ASSERT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        EXPECT_EQ(disk->virtual_disk_size, size);
        EXPECT_EQ(disk->block_size, file.block_size);
        EXPECT_EQ(disk->logical_sector_size, 512u);
        EXPECT_EQ(disk->chunk_ratio, qv::ChunkRatio(512, file.block_size));

        // The written block is present where the table says, with qemu's bytes.
        uint64_t block = written_at / file.block_size;
        uint64_t entry = disk->bat[qv::BatIndex(block, disk->chunk_ratio)];
        ASSERT_EQ(qv::BatEntryState(entry), qv::kPayloadBlockFullyPresent);
        std::string bytes = qvtest::ReadWholeFile(path);
        uint64_t at = qv::BatEntryFileOffset(entry) + written_at % file.block_size;
        ASSERT_LE(at + 65536, bytes.size());
        EXPECT_EQ(bytes.substr(at, 65536), std::string(65536, '\xab'));

        std::vector<std::string> dump = log.At(0);
        EXPECT_NE(std::find(dump.begin(), dump.end(), "====BAT"), dump.end());
        std::string line = "Virtual DiskOffset " + std::to_string(block * file.block_size >> 20) +
                           "MiB at Physical FileOffset " +
                           std::to_string(qv::BatEntryFileOffset(entry) >> 20) + "MiB";
        EXPECT_NE(std::find(dump.begin(), dump.end(), line), dump.end()) << line;
    }
}

}  // namespace
