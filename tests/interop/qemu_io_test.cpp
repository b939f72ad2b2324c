// Virtual disk data checked by programs that did not write it: files that
// qemu-img made, written through the library and then read by qemu-img
// (check, convert to raw) against an in-memory model; and files that qemu-io
// wrote, read back through the library in each back-end mode and then
// written further by us and read by qemu again.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/bat.h"
#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

using qvtest::ShellQuote;
using qvtest::io::CallerBuffer;
using qvtest::io::Disk;
using qvtest::io::FirstDifference;
using qvtest::io::OpenOptions;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kSector = 512;  // qemu-img makes 512-byte sectors

OpenOptions Cached() { return OpenOptions{}; }

OpenOptions Aligned() {
    OpenOptions options;
    options.unbuffered = true;
    options.forced_alignment = 4096;
    return options;
}

OpenOptions ReadOnly() {
    OpenOptions options;
    options.read_only = true;
    return options;
}

class QemuIoTest : public qvtest::TempDirTest {
protected:
    void Run(const std::string& command) {
        qvtest::CommandResult result = qvtest::RunCommand(command);
        ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output;
    }

    Disk Open(const OpenOptions& options) {
        Disk disk;
        QvVhdxStatus status = qvtest::io::OpenDisk(path_, options, log.sink(), &disk);
        EXPECT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        return disk;
    }

    void Create(const std::string& options, uint64_t size) {
        path_ = File("qemu.vhdx");
        Run("qemu-img create -q -f vhdx -o " + options + " " + ShellQuote(path_) + " " +
            std::to_string(size));
        model_.assign(size, 0);
    }

    // A write from caller memory at an odd address; the model follows.
    void Write(QvVhdxDisk* disk, uint64_t offset, uint64_t length, uint64_t seed) {
        CallerBuffer buffer(length, 1 + 2 * (seed % 1000));
        qvtest::io::FillPattern(buffer.data(), length, seed);
        std::vector<uint8_t> written = buffer.bytes();
        ASSERT_EQ(QvVhdxWrite(disk, buffer.data(), offset, length).code, 0)
            << "write " << offset << "+" << length << ": "
            << (log.At(2).empty() ? "" : log.At(2).back());
        EXPECT_EQ(buffer.bytes(), written) << "the caller's bytes changed";
        EXPECT_TRUE(buffer.GuardsIntact());
        std::memcpy(model_.data() + offset, written.data(), length);
    }

    void ExpectRead(QvVhdxDisk* disk, uint64_t offset, uint64_t length, size_t misalignment) {
        CallerBuffer buffer(length, misalignment);
        buffer.Fill(0xCC);
        ASSERT_EQ(QvVhdxRead(disk, buffer.data(), offset, length).code, 0)
            << "read " << offset << "+" << length;
        EXPECT_EQ(FirstDifference(buffer.bytes().data(), model_.data() + offset, length), -1)
            << "read " << offset << "+" << length;
        EXPECT_TRUE(buffer.GuardsIntact());
    }

    void ExpectWholeDisk(QvVhdxDisk* disk) {
        std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk);
        ASSERT_EQ(bytes.size(), model_.size());
        EXPECT_EQ(FirstDifference(bytes.data(), model_.data(), model_.size()), -1);
    }

    // The first and last sector, one call over three block boundaries, and
    // random runs, many of them around boundaries; reads of the model in
    // between.
    void WriteAcross(QvVhdxDisk* disk, uint64_t block_size, uint64_t seed) {
        const uint64_t size = model_.size();
        Write(disk, 0, kSector, seed);
        Write(disk, size - kSector, kSector, seed + 1);
        Write(disk, block_size - 3 * kSector, 2 * block_size + 5 * kSector, seed + 2);
        std::mt19937_64 random(seed);
        const uint64_t sectors = size / kSector;
        const uint64_t per_block = block_size / kSector;
        for (int op = 0; op < 40 && !HasFatalFailure(); ++op) {
            uint64_t count = random() % 2 ? 1 + random() % 64 : 1 + random() % (per_block + per_block / 2);
            uint64_t first = random() % sectors;
            if (random() % 3 == 0) {
                uint64_t boundary = (1 + random() % (size / block_size)) * per_block;
                first = boundary - random() % (count < boundary ? count + 1 : boundary + 1);
            }
            if (first + count > sectors) first = sectors - count;
            if (random() % 4 == 0)
                ExpectRead(disk, first * kSector, count * kSector, random() % 2 ? 0 : 511);
            else
                Write(disk, first * kSector, count * kSector, seed + 10 + op);
        }
    }

    // qemu-img's view after the library closed the file.
    void ExpectQemuReadsTheModel() {
        Run("qemu-img check -f vhdx " + ShellQuote(path_));
        const std::string raw = File("converted.raw");
        Run("qemu-img convert -f vhdx -O raw " + ShellQuote(path_) + " " + ShellQuote(raw));
        std::string bytes = qvtest::ReadWholeFile(raw);
        ASSERT_EQ(bytes.size(), model_.size());
        EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(bytes.data()), model_.data(),
                                  model_.size()),
                  -1)
            << "qemu-img convert differs from the model";
    }

    std::string path_;
    std::vector<uint8_t> model_;
    qvtest::LogRecorder log;
};

struct QemuDisk {
    const char* options;
    uint64_t size;
    uint32_t block_size;  // what qemu-img gives the options
    bool aligned;         // written through the aligner
};

// Sizes that are not a multiple of the block size end in a partial block.
const QemuDisk kQemuDisks[] = {
    {"subformat=dynamic", 37 * kMiB, 8 * kMiB, false},
    {"subformat=dynamic,block_size=1M", 24 * kMiB, kMiB, false},
    {"subformat=dynamic,block_size=2M", 37 * kMiB, 2 * kMiB, true},
    {"subformat=fixed,block_size=1M", 24 * kMiB, kMiB, false},
    {"subformat=fixed,block_size=8M,block_state_zero=off", 37 * kMiB, 8 * kMiB, false},
    {"subformat=fixed,block_size=2M,block_state_zero=off", 21 * kMiB, 2 * kMiB, true},
};

TEST_F(QemuIoTest, OurWritesIntoQemuFilesReadTheSameInQemu) {
    QV_REQUIRE_PEER("qemu-img");
    for (const QemuDisk& c : kQemuDisks) {
        SCOPED_TRACE(testing::Message() << c.options << (c.aligned ? ", aligned" : ", cached"));
        Create(c.options, c.size);
        Disk disk = Open(c.aligned ? Aligned() : Cached());
        ASSERT_TRUE(disk);
        ASSERT_EQ(disk->block_size, c.block_size);
        ASSERT_EQ(disk->virtual_disk_size, c.size);
        ExpectWholeDisk(disk.get());
        WriteAcross(disk.get(), c.block_size, c.size + c.block_size);
        if (HasFatalFailure()) return;
        ExpectWholeDisk(disk.get());
        QvVhdxClose(disk.release());
        EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();
        ExpectQemuReadsTheModel();

        Disk reopened = Open(ReadOnly());
        ASSERT_TRUE(reopened);
        ExpectWholeDisk(reopened.get());
        log.Clear();
    }
}

// A qemu-io write: a byte pattern, or zeros through its zero-write command.
struct QemuWrite {
    uint64_t offset;
    uint64_t length;
    int pattern;  // -1: write -z
};

TEST_F(QemuIoTest, QemuWritesReadBackThroughTheLibrary) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("qemu-io");
    const uint64_t size = 37 * kMiB;
    const QemuWrite writes[] = {
        {0, 512, 0x11},                          // the first sector
        {size - 512, 512, 0x22},                 // the last, in the partial block
        {kMiB - 1536, 3 * kMiB + 2048, 0x33},    // across several boundaries
        {5 * kMiB + 4096, 64 * 1024, 0x44},
        {5 * kMiB + 8192, 4096, 0x55},           // over the previous one
        {9 * kMiB, 2 * kMiB, 0x66},
        {9 * kMiB + 512, kMiB, -1},              // zeros inside written data
        {16 * kMiB, 8 * kMiB, -1},               // zeros over whole blocks
        {20 * kMiB - 512, 1024, 0x77},
    };
    const QemuDisk disks[] = {
        {"subformat=dynamic", size, 8 * kMiB, false},
        {"subformat=dynamic,block_size=1M", size, kMiB, false},
        {"subformat=fixed,block_size=2M", size, 2 * kMiB, false},
        {"subformat=fixed,block_size=1M,block_state_zero=off", size, kMiB, false},
    };
    for (const QemuDisk& c : disks) {
        SCOPED_TRACE(c.options);
        Create(c.options, c.size);
        std::string commands;
        for (const QemuWrite& w : writes) {
            std::string command =
                w.pattern < 0 ? "write -z " : "write -P " + std::to_string(w.pattern) + " ";
            commands += " -c " + ShellQuote(command + std::to_string(w.offset) + " " +
                                            std::to_string(w.length));
            std::memset(model_.data() + w.offset, w.pattern < 0 ? 0 : w.pattern, w.length);
        }
        Run("qemu-io -f vhdx" + commands + " " + ShellQuote(path_));

        for (const OpenOptions& options : {ReadOnly(), Aligned()}) {
            SCOPED_TRACE(options.unbuffered ? "aligned" : "cached");
            Disk disk = Open(options);
            ASSERT_TRUE(disk);
            ExpectWholeDisk(disk.get());
            for (const QemuWrite& w : writes)
                ExpectRead(disk.get(), w.offset, w.length, w.offset % 3 == 0 ? 0 : 1);
            ExpectRead(disk.get(), kMiB - 4096, 8192, 7);
        }

        // Then ours into qemu's blocks and into new ones, read by qemu.
        Disk disk = Open(Cached());
        ASSERT_TRUE(disk);
        Write(disk.get(), 5 * kMiB, 3 * 4096, 900);
        Write(disk.get(), 12 * kMiB - 512, 2048, 901);
        Write(disk.get(), size - 4096, 4096, 902);
        QvVhdxClose(disk.release());
        EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();
        ExpectQemuReadsTheModel();
        log.Clear();
    }
}

}  // namespace
