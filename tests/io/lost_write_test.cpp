// Two files on which a child's write used to be reported as done and then
// lost: a child whose parent's file was cut short after the child was made,
// and a child whose size is not a whole number of its sectors. Through the
// exported functions only, across a close and a reopen.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::io::PageMemory;

constexpr uint64_t kMiB = uint64_t{1} << 20;

class LostWriteTest : public qvtest::TempDirTest {
protected:
    QvVhdxCreateParams Params(uint32_t type, uint64_t size, uint32_t block, const char* parent) {
        QvVhdxCreateParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.disk_type = type;
        params.block_size = block;
        params.virtual_disk_size = size;
        params.logical_sector_size = 512;
        params.physical_sector_size = 4096;
        params.parent_path = parent;
        params.log_sink = log.sink();
        return params;
    }

    QvVhdxStatus Open(const std::string& path, bool read_only, QvVhdxDisk** disk) {
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = read_only;
        params.log_sink = log.sink();
        *disk = nullptr;
        return QvVhdxOpen(path.c_str(), &params, disk);
    }

    // A base of 64 MiB with 32 MiB blocks holding a pattern in its first
    // 2 MiB, and a child of it with 2 MiB blocks.
    void MakeChain(const std::string& base, const std::string& child) {
        QvVhdxCreateParams params = Params(QVVHDX_DISK_DYNAMIC, 64 * kMiB, 32 * kMiB, nullptr);
        ASSERT_EQ(QvVhdxCreate(base.c_str(), &params).code, 0);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(Open(base, false, &disk).code, 0);
        PageMemory data(2 * kMiB);
        qvtest::io::FillPattern(data.get(), 2 * kMiB, 7);
        ASSERT_EQ(QvVhdxWrite(disk, data.get(), 0, 2 * kMiB).code, 0);
        QvVhdxClose(disk);
        params = Params(QVVHDX_DISK_DIFFERENCING, 64 * kMiB, 2 * kMiB, base.c_str());
        ASSERT_EQ(QvVhdxCreate(child.c_str(), &params).code, 0);
    }

    qvtest::LogRecorder log;
};

// The base's file cut to 5 MiB (inside its block 0) after the child was
// made: the child's writes at 0 and at 4 MiB both succeed and both survive
// the close, with or without a flush before it; the child's reads of its
// own sectors succeed, and only a read of what the base lost fails.
TEST_F(LostWriteTest, AParentCutShortLosesNoWriteOfItsChild) {
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flushed before the close" : "closed without a flush");
        const std::string base = File(flush ? "base-f.vhdx" : "base.vhdx");
        const std::string child = File(flush ? "child-f.vhdx" : "child.vhdx");
        MakeChain(base, child);
        if (HasFailure()) return;
        std::filesystem::resize_file(qvtest::PathFromUtf8(base), 5 * kMiB);

        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(Open(child, false, &disk).code, 0);
        PageMemory first(512);
        PageMemory second(512);
        qvtest::io::FillPattern(first.get(), 512, 11);
        qvtest::io::FillPattern(second.get(), 512, 12);
        EXPECT_EQ(QvVhdxWrite(disk, first.get(), 0, 512).code, 0);
        EXPECT_EQ(QvVhdxWrite(disk, second.get(), 4 * kMiB, 512).code, 0);
        PageMemory back(512);
        ASSERT_EQ(QvVhdxRead(disk, back.get(), 0, 512).code, 0);
        EXPECT_EQ(std::memcmp(back.get(), first.get(), 512), 0);
        // The base's bytes at 1 MiB lay behind the cut.
        EXPECT_NE(QvVhdxRead(disk, back.get(), 2 * kMiB - 512, 512).code, 0);
        if (flush) {
            EXPECT_EQ(QvVhdxFlush(disk).code, 0);
        }
        QvVhdxClose(disk);

        for (bool read_only : {true, false}) {
            ASSERT_EQ(Open(child, read_only, &disk).code, 0);
            ASSERT_EQ(QvVhdxRead(disk, back.get(), 0, 512).code, 0);
            EXPECT_EQ(std::memcmp(back.get(), first.get(), 512), 0);
            ASSERT_EQ(QvVhdxRead(disk, back.get(), 4 * kMiB, 512).code, 0);
            EXPECT_EQ(std::memcmp(back.get(), second.get(), 512), 0);
            QvVhdxClose(disk);
        }
        // What the base still holds reads as before around the writes.
        ASSERT_EQ(Open(child, true, &disk).code, 0);
        PageMemory around(4096);
        ASSERT_EQ(QvVhdxRead(disk, around.get(), 512, 4096).code, 0);
        std::vector<uint8_t> expected = qvtest::io::Pattern(2 * kMiB, 7);
        EXPECT_EQ(std::memcmp(around.get(), expected.data() + 512, 4096), 0);
        QvVhdxClose(disk);
        log.Clear();
    }
}

// A child whose Virtual Disk Size item says 65535 bytes with 512-byte
// sectors: its last sector could be neither read nor written whole, so the
// open refuses the file as corrupt, naming the size.
TEST_F(LostWriteTest, ASizeOfNoWholeNumberOfSectorsIsRefusedAtTheOpen) {
    const std::string base = File("base.vhdx");
    const std::string child = File("child.vhdx");
    MakeChain(base, child);
    if (HasFailure()) return;

    // The item's place: the metadata table (signature "metadata" on a MiB
    // boundary) names it by its GUID.
    std::fstream file(qvtest::PathFromUtf8(child), std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(file.good());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    uint64_t region = 0;
    for (uint64_t at = kMiB; at + 8 <= bytes.size(); at += kMiB)
        if (std::memcmp(&bytes[at], "metadata", 8) == 0) region = at;
    ASSERT_NE(region, 0u);
    uint64_t item = 0;
    for (uint64_t entry = region + 32; entry < region + 32 + 32 * 16; entry += 32) {
        qv::Guid id;
        std::memcpy(&id, &bytes[entry], sizeof id);
        if (std::memcmp(&id, &qvtest::kVirtualDiskSizeGuid, sizeof id) != 0) continue;
        uint32_t offset = 0;
        std::memcpy(&offset, &bytes[entry + 16], 4);
        item = region + offset;
    }
    ASSERT_NE(item, 0u);
    const uint64_t size = 65535;
    file.seekp(static_cast<std::streamoff>(item));
    file.write(reinterpret_cast<const char*>(&size), sizeof size);
    file.close();

    for (bool read_only : {true, false}) {
        QvVhdxDisk* disk = nullptr;
        EXPECT_EQ(Open(child, read_only, &disk).code, -1392);
        EXPECT_EQ(disk, nullptr);
        ASSERT_FALSE(log.At(2).empty());
        EXPECT_EQ(log.At(2).front().rfind(
                      "The virtual disk size 65535 is not a whole number of logical sectors of 512 bytes", 0),
                  0u)
            << log.At(2).front();
        log.Clear();
    }
}


// A block kept partially present because its parent's data could not be
// read takes later writes into it, before and behind the cut: each write
// succeeds (the parent's data it would need to make the block whole is no
// part of it), reads back before and after a reopen, and the sectors around
// the writes still read the base's data where the base has it.
TEST_F(LostWriteTest, ABlockKeptPartiallyPresentTakesLaterWrites) {
    const std::string base = File("base.vhdx");
    const std::string child = File("child.vhdx");
    MakeChain(base, child);
    if (HasFailure()) return;
    std::filesystem::resize_file(qvtest::PathFromUtf8(base), 5 * kMiB);

    // Offset and length of each write; the first two keep block 0 partially
    // present, the others go into it afterwards.
    const struct {
        uint64_t at;
        uint64_t n;
    } writes[] = {{0, 512}, {4 * kMiB, 512}, {1024, 512}, {4096, 8192}, {kMiB + 512, 1024},
                  {2 * kMiB - 512, 512}};
    std::vector<std::vector<uint8_t>> data;
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(Open(child, false, &disk).code, 0);
    for (size_t i = 0; i < std::size(writes); ++i) {
        data.push_back(qvtest::io::Pattern(writes[i].n, 20 + i));
        EXPECT_EQ(QvVhdxWrite(disk, data.back().data(), writes[i].at, writes[i].n).code, 0) << "write " << i;
    }
    const std::vector<uint8_t> expected = qvtest::io::Pattern(2 * kMiB, 7);
    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "after a reopen" : "on the handle that wrote");
        if (reopened) {
            QvVhdxClose(disk);
            ASSERT_EQ(Open(child, true, &disk).code, 0);
        }
        for (size_t i = 0; i < std::size(writes); ++i) {
            PageMemory back(writes[i].n);
            ASSERT_EQ(QvVhdxRead(disk, back.get(), writes[i].at, writes[i].n).code, 0) << "write " << i;
            EXPECT_EQ(std::memcmp(back.get(), data[i].data(), writes[i].n), 0) << "write " << i;
        }
        // Between the writes the base's bytes, which lie before the cut.
        PageMemory around(2048);
        ASSERT_EQ(QvVhdxRead(disk, around.get(), 1536, 2048).code, 0);
        EXPECT_EQ(std::memcmp(around.get(), expected.data() + 1536, 2048), 0);
    }
    QvVhdxClose(disk);
}

}  // namespace
