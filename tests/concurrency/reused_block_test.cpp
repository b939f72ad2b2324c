// A read that runs while a trimmed block of a dynamic disk is written again:
// the block reads as zeros since the trim, and its rewrite takes its old
// place in the file, which still holds the bytes it had before the trim.
// Whatever the read meets, zeros or the new bytes, it must never show those
// discarded bytes. The read is made on another thread from inside the
// block's data write, so that it lands exactly while the write is on its way.
// The ThreadSanitizer suite of the test command runs this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/disk.h"
#include "io/backends.h"
#include "qvvhdx.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBlock = kMiB;

// What the hooked write does: while the write of the block's data is on its
// way, another thread reads the whole block.
struct ReadDuringWrite {
    QvVhdxDisk* disk = nullptr;
    uint64_t place = 0;  // the block's file offset
    bool read_done = false;
    int read_code = 0;
    std::vector<uint8_t> seen;
};
ReadDuringWrite g_hook;

QvVhdxStatus HookedWrite(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length) {
    if (!g_hook.read_done && offset < g_hook.place + kBlock && offset + length > g_hook.place) {
        g_hook.read_done = true;
        std::thread reader([] {
            g_hook.seen.assign(kBlock, 0xEE);
            g_hook.read_code = QvVhdxRead(g_hook.disk, g_hook.seen.data(), 0, kBlock).code;
        });
        reader.join();
    }
    return qv::WriteFileAt(disk, buffer, offset, length);
}

// Empty when every byte seen is zero (the block before the write) or the
// byte the write gives it; else the first other byte, and whether it is the
// discarded one.
std::string Unexpected(const std::vector<uint8_t>& seen, const std::vector<uint8_t>& written,
                       const std::vector<uint8_t>& discarded) {
    for (uint64_t at = 0; at < seen.size(); ++at)
        if (seen[at] != 0 && seen[at] != written[at])
            return "the read shows byte " + std::to_string(seen[at]) + " at " + std::to_string(at) +
                   (seen[at] == discarded[at] ? ", the discarded one" : "");
    return "";
}

TEST(Concurrency, ReadDuringTheRewriteOfATrimmedBlockShowsNoDiscardedBytes) {
    const struct {
        const char* name;
        uint64_t in_block;
        uint64_t length;
    } cases[] = {{"whole block", 0, kBlock}, {"piece", 64 * 1024, 128 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const std::string path = dir.File("disk.vhdx");
        QvVhdxCreateParams create{};
        create.size = sizeof create;
        create.disk_type = QVVHDX_DISK_DYNAMIC;
        create.block_size = static_cast<uint32_t>(kBlock);
        create.virtual_disk_size = 8 * kMiB;
        create.logical_sector_size = 512;
        create.physical_sector_size = 4096;
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        QvVhdxOpenParams open{};
        open.size = sizeof open;
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &disk).code, 0);

        // Block 0 gets data, which the trim discards; its place is kept.
        std::vector<uint8_t> old(kBlock);
        for (uint64_t at = 0; at < kBlock; ++at) old[at] = static_cast<uint8_t>(1 + at % 251);
        ASSERT_EQ(QvVhdxWrite(disk, old.data(), 0, kBlock).code, 0);
        ASSERT_EQ(QvVhdxFlush(disk).code, 0);
        ASSERT_EQ(QvVhdxTrim(disk, 0, kBlock).code, 0);
        QvVhdxExtent runs[4];
        QvVhdxExtentList list{};
        list.size = sizeof list;
        list.extents = runs;
        list.capacity = 4;
        ASSERT_EQ(QvVhdxGetExtents(disk, 0, kBlock, &list).code, 0);
        ASSERT_EQ(list.count, 1u);
        EXPECT_EQ(runs[0].source, static_cast<uint32_t>(QVVHDX_EXTENT_ZERO));

        std::vector<uint8_t> fresh(c.length);
        for (uint64_t at = 0; at < c.length; ++at) fresh[at] = static_cast<uint8_t>(0x80 | (at % 97));
        g_hook = ReadDuringWrite{};
        g_hook.disk = disk;
        QvVhdxInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(QvVhdxGetInfo(disk, &info).code, 0);
        g_hook.place = info.file_size - kBlock;  // the kept place of the only block, last in the file
        disk->write_fn = HookedWrite;
        ASSERT_EQ(QvVhdxWrite(disk, fresh.data(), c.in_block, c.length).code, 0);
        disk->write_fn = qv::WriteFileAt;
        QvVhdxInfo after{};
        after.size = sizeof after;
        ASSERT_EQ(QvVhdxGetInfo(disk, &after).code, 0);
        EXPECT_EQ(after.file_size, info.file_size) << "the block did not take its kept place";
        std::vector<uint8_t> expected(kBlock, 0);
        std::memcpy(expected.data() + c.in_block, fresh.data(), c.length);
        ASSERT_TRUE(g_hook.read_done) << "no write reached the block's place";
        EXPECT_EQ(g_hook.read_code, 0);
        EXPECT_EQ(Unexpected(g_hook.seen, expected, old), "");

        std::vector<uint8_t> back(kBlock, 0xEE);
        ASSERT_EQ(QvVhdxRead(disk, back.data(), 0, kBlock).code, 0);
        EXPECT_TRUE(back == expected) << "the rewritten block does not read as written";
        QvVhdxClose(disk);
    }
}

}  // namespace
