// Files that qemu-img made and qemu-io wrote, opened by the library: nobody
// here wrote them, so they show what a reader of real files must accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/bat.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/bat_entries.h"

namespace {

// Makes disks with qemu-img, has qemu-io write a known byte run into each, then opens them
// read-only through the library with the dump switched on. One test compares the handle's geometry
// with the options given to qemu-img, and follows the block table to the written bytes in the raw
// file. The other walks the dump from first line to last, building the expected text from fields
// of the same open handle. The qemu commands must finish before the open, and the log recorder
// must outlive the handle that was given its sink.
constexpr uint64_t kQemuMiB = uint64_t{1} << 20;

using Disk = qv::DiskOwner;  // releases without flushing

class QemuOpenTest : public qvtest::TempDirTest {
protected:
    // A failed ASSERT leaves only this helper, so the calling test goes on after a failed command;
    // the command and its output are in the message.
    void Run(const std::string& command) {
        qvtest::CommandResult result = qvtest::RunCommand(command);
        ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output;
    }
};

struct QemuFile {
    const char* options;
    // What the opened handle must report. It is spelled out apart from the options because the
    // first row names no block size and leaves the choice to qemu-img.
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
    // Must agree with the "5M" in the qemu-io command below. The 64 KiB run stays inside one block
    // at each block size used, so one table entry is enough to find it.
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
        // Ownership is taken before the status is asserted, so an early return still releases a
        // handle. Being declared after the recorder, the owner is destroyed first, and it lets go
        // of the file before the next round creates it again at the same path.
        Disk disk(raw);
        ASSERT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        EXPECT_EQ(disk->virtual_disk_size, size);
        EXPECT_EQ(disk->block_size, file.block_size);
        EXPECT_EQ(disk->logical_sector_size, 512u);
        EXPECT_EQ(disk->chunk_ratio, qv::ChunkRatio(512, file.block_size));

        // The written block is present where the table says, with qemu's bytes.
        uint64_t block = written_at / file.block_size;
        // The table also holds sector bitmap entries between runs of payload entries, so a block
        // number has to be turned into an index with the chunk ratio.
        uint64_t entry = qvtest::BatEntryAt(disk.get(), qv::BatIndex(block, disk->chunk_ratio));
        ASSERT_EQ(qv::BatEntryState(entry), qv::kPayloadBlockFullyPresent);
        std::string bytes = qvtest::ReadWholeFile(path);
        // Block start in the file plus the distance into the block. With 2 MiB blocks, 5 MiB is
        // block 2 and 1 MiB into it; with 8 MiB blocks it is block 0 and 5 MiB into it.
        uint64_t at = qv::BatEntryFileOffset(entry) + written_at % file.block_size;
        // Checked first because substr throws when the start lies past the end and returns a
        // shorter string when the run is cut off.
        ASSERT_LE(at + 65536, bytes.size());
        EXPECT_EQ(bytes.substr(at, 65536), std::string(65536, '\xab'));

        std::vector<std::string> dump = log.At(0);
        EXPECT_NE(std::find(dump.begin(), dump.end(), "====BAT"), dump.end());
        // The multiplication binds before the shift, so the line names the start of the block and
        // not the written address: 4MiB for 2 MiB blocks, 0MiB for 8 MiB blocks.
        std::string line = "Virtual DiskOffset " + std::to_string(block * file.block_size >> 20) +
                           "MiB at Physical FileOffset " +
                           std::to_string(qv::BatEntryFileOffset(entry) >> 20) + "MiB";
        EXPECT_NE(std::find(dump.begin(), dump.end(), line), dump.end()) << line;
    }
}

// Walks a dump line by line against the formats of the dump: each line must
// be the next one the open prints, with the values the handle holds.
class DumpReader {
public:
    explicit DumpReader(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // The next line matches the pattern; returns its groups.
    std::smatch Next(const std::string& pattern) {
        // The groups point into current_, which is why the line is copied to a member. They hold
        // until the following call replaces it, so a caller that needs a group longer must copy it
        // to a string.
        std::smatch match;
        if (at_ >= lines_.size()) {
            ADD_FAILURE() << "dump ends where /" << pattern << "/ was due";
            return match;
        }
        // The line is consumed even when it does not match, so one wrong line does not hold up the
        // rest. After the increment at_ is also the line's number counted from 1.
        current_ = lines_[at_++];
        EXPECT_TRUE(std::regex_match(current_, match, std::regex(pattern)))
            << "line " << at_ << ": \"" << current_ << "\" is not /" << pattern << "/";
        return match;
    }
    // Puts a backslash before each character special to a regex, so "(~2 MiB)" is matched as "\(~2
    // MiB\)" and not as a group.
    void Exact(const std::string& line) { Next(std::regex_replace(line, kSpecial, R"(\$&)")); }
    // Looks without consuming. False at the end of the dump, which also ends loops that depend on
    // it.
    bool NextIs(const std::string& prefix) const {
        return at_ < lines_.size() && lines_[at_].rfind(prefix, 0) == 0;
    }
    bool Done() const { return at_ == lines_.size(); }

private:
    inline static const std::regex kSpecial{R"([.^$|()\[\]{}*+?\\])"};
    std::vector<std::string> lines_;
    std::string current_;
    size_t at_ = 0;
};

// digits is a minimum width, filled with zeros: Hex(512, 8) gives "0x00000200". A wider value is
// printed in full, and 16 digits with the prefix fit the buffer.
std::string Hex(uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// "0x<16 digits> (~<value >> 20> MiB)" and its 32-bit twin.
std::string WithMiB(uint64_t value, int digits) {
    // The shift drops any part of a MiB: 0x180000 shows as "~1 MiB".
    return Hex(value, digits) + " (~" + std::to_string(value >> 20) + " MiB)";
}

TEST_F(QemuOpenTest, DumpOfQemuFilesFollowsTheFormatsLineForLine) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("qemu-io");
    for (const char* options : {"subformat=dynamic,block_size=2M", "subformat=fixed,block_size=1M"}) {
        SCOPED_TRACE(options);
        std::string path = File("qemu.vhdx");
        Run("qemu-img create -q -f vhdx -o " + std::string(options) + " " +
            qvtest::ShellQuote(path) + " 48M");
        Run("qemu-io -f vhdx -c 'write -P 0x5a 7M 4k' " + qvtest::ShellQuote(path));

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
        ASSERT_EQ(log.At(0).size(), log.lines().size());  // every dump line is information

        const std::string guid = "\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}";
        const std::string yes_no = "(Yes|No)";
        DumpReader dump(log.At(0));
        dump.Exact("====HEADER");
        dump.Next("Creator:         QEMU.*");
        dump.Exact("Sequence Number:  " + Hex(disk->header.SequenceNumber, 16));
        dump.Next("FileWrite Guid:  " + guid);
        dump.Next("DataWrite Guid:  " + guid);
        dump.Exact("Version:         0x00000001");
        // qemu leaves no log to replay behind a clean close.
        dump.Exact("Log Guid:        {00000000-0000-0000-0000-000000000000}");
        dump.Exact("Log Version:      " + Hex(disk->header.LogVersion, 8));
        dump.Exact("Log Length:       " + Hex(disk->header.LogLength, 8));
        dump.Exact("Log Offset:       " + Hex(disk->header.LogOffset, 16));
        // This line may be absent, but if printed it must stand exactly here.
        if (dump.NextIs("Swapped")) dump.Exact("Swapped VHDX_REGION_TABLE_HEADER pointers");
        dump.Exact("Metadata Offset: " + WithMiB(disk->metadata_offset, 16));
        dump.Exact("Metadata Length: " + WithMiB(disk->metadata_length, 8));
        dump.Exact("BAT Offset:      " + WithMiB(disk->bat_offset, 16));
        dump.Exact("BAT Length:      " + WithMiB(disk->bat_length, 8));
        for (const char* line : {"", "====LOG", "Log region is empty or has no valid entries", "",
                                 "====METADATA"})
            dump.Exact(line);
        int entries = 0;
        // Entries may come in any order; the identifier decides which value lines must follow. One
        // with no branch below, such as the disk's identifier, must add none, or the loop stops
        // early and the ChunkRatio check fails.
        while (dump.NextIs("Entry ")) {
            ++entries;
            std::string id = dump.Next("Entry (\\{[0-9A-F-]{36}\\})")[1];
            dump.Next("Offset:        0x[0-9A-F]{8}");
            dump.Next("Length:        0x[0-9A-F]{8}");
            dump.Next("IsUser:        " + yes_no);
            dump.Next("IsVirtualDisk: " + yes_no);
            dump.Next("IsRequired:    " + yes_no);
            dump.Exact("");
            if (id == "{CAA16737-FA36-4D43-B3B6-33F0AA44E76B}") {
                dump.Exact("BlockSize:            " + WithMiB(disk->block_size, 8));
                dump.Exact("LeaveBlocksAllocated: " + std::string(disk->leave_blocks_allocated ? "Yes" : "No"));
                dump.Exact("HasParent:            No");
            } else if (id == "{2FA54224-CD1B-4876-B211-5DBED83BF4B8}") {
                dump.Exact("VirtualDiskSize:      " + WithMiB(disk->virtual_disk_size, 16));
            } else if (id == "{8141BF1D-A96F-4709-BA47-F233A8FAAB5F}") {
                dump.Exact("LogicalSectorSize:    0x00000200");
            } else if (id == "{CDA348C7-445D-4471-9CC9-E9885251C556}") {
                dump.Exact("PhysicalSectorSize:   " + Hex(disk->physical_sector_size, 8));
            }
        }
        EXPECT_EQ(entries, 5);  // the four every disk needs and the disk's identifier
        dump.Exact("ChunkRatio:           " + Hex(disk->chunk_ratio, 8));
        dump.Exact("");
        dump.Exact("====BAT");
        // One line for each present block, in block order; qemu's fixed files
        // mark theirs zero (state 2) until written, and those print nothing.
        uint64_t blocks = qv::PayloadBlockCount(disk->virtual_disk_size, disk->block_size);
        // Blocks in other states are passed over, so a line printed for one of them would fail
        // against the next expected line.
        for (uint64_t b = 0; b < blocks; ++b) {
            uint64_t entry = qvtest::BatEntryAt(disk.get(), qv::BatIndex(b, disk->chunk_ratio));
            if (qv::BatEntryState(entry) != qv::kPayloadBlockFullyPresent) continue;
            dump.Exact("Virtual DiskOffset " + std::to_string(b * disk->block_size >> 20) +
                       "MiB at Physical FileOffset " +
                       std::to_string(qv::BatEntryFileOffset(entry) >> 20) + "MiB");
        }
        // Keeps the loop above from passing on a table with no present block. The write at 7 MiB
        // falls in block 3 with 2 MiB blocks and block 7 with 1 MiB blocks.
        EXPECT_EQ(qv::BatEntryState(qvtest::BatEntryAt(
                      disk.get(), qv::BatIndex(7 * kQemuMiB / disk->block_size, disk->chunk_ratio))),
                  qv::kPayloadBlockFullyPresent);
        // Catches lines left over after the last expected one.
        EXPECT_TRUE(dump.Done());
    }
}

}  // namespace
