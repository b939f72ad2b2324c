// QvVhdxCompact against a model of the whole disk: after compaction the disk
// reads as before, the file is as long as its header area, regions and held
// blocks (rounded to 1 MiB), its DataWriteGuid is the same so children still
// open, qemu-img and vhdiinfo find nothing wrong and read what we read; the
// step form and a stop go on where they left off; a dry run tells the size
// the real run gives; bad input changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/bat.h"
#include "io/chain_fixture.h"
#include "support/log_builder.h"
#include "support/peers.h"

namespace {

using qvtest::kMiB;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;
using qvtest::io::FirstDifference;

QvVhdxCompactParams CompactParams(uint32_t flags, uint64_t budget = 0) {
    QvVhdxCompactParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.flags = flags;
    params.budget = budget;
    return params;
}

QvVhdxInfo InfoOf(QvVhdxDisk* disk) {
    QvVhdxInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    EXPECT_EQ(QvVhdxGetInfo(disk, &info).code, 0);
    return info;
}

// The length a compacted file has: the header area, the regions and the
// blocks it holds, rounded to 1 MiB.
uint64_t PackedSize(const QvVhdxInfo& info) {
    const uint64_t bytes =
        kMiB + info.log_length + info.metadata_length + info.bat_length + info.allocated_blocks * info.block_size;
    return (bytes + kMiB - 1) / kMiB * kMiB;
}

uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(qvtest::PathFromUtf8(path)); }

class CompactTest : public ChainTest {
protected:
    std::vector<uint8_t> ReadAll(const std::string& path) {
        ClosingDisk disk = Open(path, true);
        if (!disk) return {};
        return qvtest::io::ReadVirtualDisk(disk.get());
    }

    void Write(QvVhdxDisk* disk, uint64_t offset, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> copy = bytes;
        ASSERT_EQ(QvVhdxWrite(disk, copy.data(), offset, copy.size()).code, 0);
    }

    ClosingDisk OpenUnbuffered(const std::string& path) {
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.unbuffered = 1;
        params.log_sink = log.sink();
        QvVhdxDisk* raw = nullptr;
        EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, &raw).code, 0) << path;
        return ClosingDisk(raw);
    }

    // An error line of the log holds the text.
    bool Said(const std::string& text) {
        for (const std::string& line : log.Errors())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // qemu-img check is clean, qemu-img reads what we read, vhdiinfo opens it.
    void ExpectPeersAgree(const std::string& path, const std::vector<uint8_t>& bytes) {
        if (!qvtest::HavePeer("qemu-img") && !qvtest::PeersRequired()) return;
        qvtest::CommandResult check = qvtest::RunCommand("qemu-img check -f vhdx " + qvtest::ShellQuote(path));
        EXPECT_EQ(check.exit_code, 0) << check.output;
        const std::string raw = path + ".raw";
        qvtest::CommandResult convert = qvtest::RunCommand("qemu-img convert -f vhdx -O raw " +
                                                           qvtest::ShellQuote(path) + " " + qvtest::ShellQuote(raw));
        ASSERT_EQ(convert.exit_code, 0) << convert.output;
        const std::string read = qvtest::ReadWholeFile(raw);
        std::filesystem::remove(qvtest::PathFromUtf8(raw));
        ASSERT_EQ(read.size(), bytes.size());
        EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(read.data()), bytes.data(), bytes.size()), -1);
        if (!qvtest::HavePeer("vhdiinfo") && !qvtest::PeersRequired()) return;
        qvtest::CommandResult info = qvtest::RunCommand("vhdiinfo " + qvtest::ShellQuote(path));
        EXPECT_EQ(info.exit_code, 0) << info.output;
    }
};

// A dynamic disk whose blocks were written, discarded and zeroed in a
// pattern that leaves holes low in the file and blocks high up; compacted in
// one call, in steps of a small budget, and stopped by its progress callback
// and run again: every way ends with the same packed file and the same data.
TEST_F(CompactTest, ADynamicDiskReadsTheSameAndEndsBehindItsBlocks) {
    struct Case {
        const char* name;
        uint32_t sector;
        uint32_t block;
        uint64_t budget;  // 0: one call
        bool stop_once;   // the first call is asked to stop after its first report
        bool unbuffered = false;  // the compacting handle bypasses the system cache
    };
    const Case cases[] = {
        {"512 one call", 512, 1u << 20, 0, false},
        {"4096 one call", 4096, 2u << 20, 0, false},
        {"512 in steps", 512, 1u << 20, 3 * kMiB, false},
        {"4096 stopped", 4096, 1u << 20, 0, true},
        {"512 unbuffered", 512, 1u << 20, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t size = 40 * kMiB;
        const std::string path = Create(std::string("d") + std::to_string(&c - cases) + ".vhdx",
                                        QVVHDX_DISK_DYNAMIC, size, c.block, c.sector);
        std::vector<uint8_t> model(size, 0);
        {
            ClosingDisk disk = Open(path);
            ASSERT_TRUE(disk);
            uint64_t seed = 1;
            // Blocks in the order the file gets them: every block written.
            for (uint64_t at = 0; at < size; at += c.block) {
                std::vector<uint8_t> bytes = qvtest::io::Pattern(64 * 1024, seed++);
                Write(disk.get(), at + 4096, bytes);
                std::memcpy(model.data() + at + 4096, bytes.data(), bytes.size());
            }
            ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
            // Every second block of the lower half discarded, two blocks of
            // the upper half zeroed by writes (still held).
            for (uint64_t at = 0; at < size / 2; at += 2 * c.block) {
                ASSERT_EQ(QvVhdxTrim(disk.get(), at, c.block).code, 0);
                std::memset(model.data() + at, 0, c.block);
            }
            for (uint64_t at : {size - c.block, size / 2 + c.block}) {
                Write(disk.get(), at, std::vector<uint8_t>(c.block, 0));
                std::memset(model.data() + at, 0, c.block);
            }
        }
        const uint64_t before = FileSize(path);
        ClosingDisk disk = c.unbuffered ? OpenUnbuffered(path) : Open(path);
        ASSERT_TRUE(disk);
        // A dry run tells what the real run gives and changes nothing.
        QvVhdxCompactParams dry = CompactParams(QVVHDX_COMPACT_ZEROS | QVVHDX_COMPACT_DRY_RUN);
        ASSERT_EQ(QvVhdxCompact(disk.get(), &dry).code, 0);
        EXPECT_EQ(dry.done, 1u);
        EXPECT_EQ(dry.file_size_before, before);
        EXPECT_EQ(FileSize(path), before);

        QvVhdxCompactParams params = CompactParams(QVVHDX_COMPACT_ZEROS, c.budget);
        struct Stop {
            bool armed;
            int reports = 0;
        } stop{c.stop_once};
        if (c.stop_once) {
            params.progress = [](void* context, uint64_t, uint64_t, uint64_t) {
                Stop* s = static_cast<Stop*>(context);
                ++s->reports;
                return s->armed ? 1 : 0;
            };
            params.progress_context = &stop;
        }
        int calls = 0;
        uint64_t freed = 0;
        do {
            ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
            if (c.budget) {
                EXPECT_LE(params.bytes_examined + params.bytes_moved, c.budget + c.block);
            }
            freed += params.blocks_freed;
            if (stop.armed) {
                EXPECT_EQ(params.done, 0u) << "a stopped compaction is not done";
                stop.armed = false;
                EXPECT_EQ(FirstDifference(qvtest::io::ReadVirtualDisk(disk.get()).data(), model.data(), size), -1);
            }
            ASSERT_LT(++calls, 100);
        } while (!params.done);
        if (c.budget) {
            EXPECT_GT(calls, 2);
        }
        EXPECT_EQ(freed, size / 2 / c.block / 2 + 2) << "the discarded places and the zero blocks";
        EXPECT_EQ(FirstDifference(qvtest::io::ReadVirtualDisk(disk.get()).data(), model.data(), size), -1);
        const QvVhdxInfo info = InfoOf(disk.get());
        disk.reset();
        EXPECT_EQ(FileSize(path), PackedSize(info));
        EXPECT_EQ(dry.file_size_after, FileSize(path)) << "the dry run's figure";
        EXPECT_LT(FileSize(path), before);
        const std::vector<uint8_t> after = ReadAll(path);
        ASSERT_EQ(after.size(), size);
        EXPECT_EQ(FirstDifference(after.data(), model.data(), size), -1);
        if (c.sector == 512) ExpectPeersAgree(path, model);
        // Again: nothing left to give back.
        disk = Open(path);
        QvVhdxCompactParams again = CompactParams(QVVHDX_COMPACT_ZEROS);
        ASSERT_EQ(QvVhdxCompact(disk.get(), &again).code, 0);
        EXPECT_EQ(again.blocks_moved + again.blocks_freed, 0u);
        EXPECT_EQ(again.file_size_after, again.file_size_before);
    }
}

// A parent compacted under its child keeps its DataWriteGuid, so the child
// still opens and reads the same; the child compacted with the parent's
// data in mind lets its copies of it go (the parent shows through again)
// and keeps its zeros as ZERO (the parent stays hidden).
TEST_F(CompactTest, AChainReadsTheSameAndTheChildStillOpens) {
    const uint64_t size = 16 * kMiB;
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, size, 1u << 20, 512);
    std::vector<uint8_t> parent_bytes(size, 0);
    {
        ClosingDisk disk = Open(base);
        for (uint64_t b = 0; b < 16; ++b) {
            std::vector<uint8_t> bytes = qvtest::io::Pattern(kMiB, 100 + b);
            Write(disk.get(), b * kMiB, bytes);
            std::memcpy(parent_bytes.data() + b * kMiB, bytes.data(), kMiB);
        }
        ASSERT_EQ(QvVhdxTrim(disk.get(), 2 * kMiB, 4 * kMiB).code, 0);
        std::memset(parent_bytes.data() + 2 * kMiB, 0, 4 * kMiB);
    }
    const std::string child = CreateChild("child.vhdx", base);
    std::vector<uint8_t> model = parent_bytes;
    {
        ClosingDisk disk = Open(child);
        const uint64_t cb = InfoOf(disk.get()).block_size;
        ASSERT_LE(8 * cb, size);
        // Child block 4: the parent's own data again, written whole (a
        // child keeps such a write as its own block); block 5: zeros over
        // the parent's data; block 6: new data; block 7: the parent's data
        // but one byte. In the file they lie in that order.
        auto parent_part = [&](uint64_t block) {
            return std::vector<uint8_t>(parent_bytes.begin() + block * cb, parent_bytes.begin() + (block + 1) * cb);
        };
        std::vector<uint8_t> same = parent_part(4);
        same[0] ^= 1;
        Write(disk.get(), 4 * cb, same);
        same[0] ^= 1;
        Write(disk.get(), 4 * cb, same);
        Write(disk.get(), 5 * cb, std::vector<uint8_t>(cb, 0));
        std::memset(model.data() + 5 * cb, 0, cb);
        std::vector<uint8_t> fresh = qvtest::io::Pattern(cb, 7);
        Write(disk.get(), 6 * cb, fresh);
        std::memcpy(model.data() + 6 * cb, fresh.data(), cb);
        std::vector<uint8_t> almost = parent_part(7);
        almost[cb - 1] ^= 0x5A;
        Write(disk.get(), 7 * cb, almost);
        model[8 * cb - 1] = almost[cb - 1];
    }
    ASSERT_EQ(ReadAll(child), model);
    const uint64_t base_before = FileSize(base);
    QvVhdxInfo base_info;
    {
        ClosingDisk disk = Open(base);
        const QvVhdxInfo before = InfoOf(disk.get());
        QvVhdxCompactParams params = CompactParams(QVVHDX_COMPACT_ZEROS);
        ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
        EXPECT_EQ(params.blocks_freed, 4u);
        EXPECT_GT(params.blocks_moved, 0u);
        base_info = InfoOf(disk.get());
        EXPECT_EQ(std::memcmp(before.data_write_guid, base_info.data_write_guid, 16), 0)
            << "moving blocks is no change a child could see";
        EXPECT_NE(std::memcmp(before.file_write_guid, base_info.file_write_guid, 16), 0);
    }
    EXPECT_EQ(FileSize(base), PackedSize(base_info));
    EXPECT_LT(FileSize(base), base_before);
    EXPECT_EQ(ReadAll(base), parent_bytes);
    ASSERT_EQ(ReadAll(child), model) << "the child of the compacted parent";

    const uint64_t child_before = FileSize(child);
    {
        ClosingDisk disk = Open(child);
        ASSERT_TRUE(disk);
        QvVhdxCompactParams params = CompactParams(QVVHDX_COMPACT_ZEROS | QVVHDX_COMPACT_PARENT);
        ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
        EXPECT_EQ(params.blocks_freed, 2u) << "block 4 (the parent's data) and block 5 (zeros)";
        EXPECT_EQ(params.blocks_moved, 2u);
        const QvVhdxInfo info = InfoOf(disk.get());
        EXPECT_EQ(info.allocated_blocks, 2u);
        disk.reset();
        EXPECT_EQ(FileSize(child), PackedSize(info));
    }
    EXPECT_LT(FileSize(child), child_before);
    EXPECT_EQ(ReadAll(child), model);
    EXPECT_EQ(ReadAll(base), parent_bytes);
    // qemu-img does not open differencing disks; the compacted parent it
    // checks and reads.
    ExpectPeersAgree(base, parent_bytes);
}

// A child grown past its parent compares its blocks past the parent's end
// with the zeros the parent reads there: such a block of zeros lets the
// parent show through (it reads zeros past its end), one of data stays.
TEST_F(CompactTest, AChildGrownPastItsParentComparesWithTheParentsZeros) {
    const uint64_t size = 4 * kMiB;
    const std::string base = Create("small-base.vhdx", QVVHDX_DISK_DYNAMIC, size, 1u << 20, 512);
    {
        ClosingDisk disk = Open(base);
        Write(disk.get(), 0, qvtest::io::Pattern(size, 3));
    }
    const std::string child = CreateChild("grown-child.vhdx", base);
    {
        ClosingDisk disk = Open(child);
        QvVhdxResizeParams resize{sizeof resize, 12 * kMiB, 0, 0};
        ASSERT_EQ(QvVhdxResize(disk.get(), &resize).code, 0);
        const uint64_t cb = InfoOf(disk.get()).block_size;
        ASSERT_LE(3 * cb, 8 * kMiB);
        // Data first, then zeros over it: the block stays the child's.
        Write(disk.get(), 8 * kMiB, qvtest::io::Pattern(cb, 8));
        Write(disk.get(), 8 * kMiB, std::vector<uint8_t>(cb, 0));
        Write(disk.get(), 8 * kMiB + cb, qvtest::io::Pattern(cb, 9));
    }
    const std::vector<uint8_t> model = ReadAll(child);
    ASSERT_EQ(model.size(), 12 * kMiB);
    {
        ClosingDisk disk = Open(child);
        QvVhdxCompactParams params = CompactParams(QVVHDX_COMPACT_PARENT);
        ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
        EXPECT_EQ(params.blocks_freed, 1u) << "the block of zeros past the parent's end";
    }
    EXPECT_EQ(ReadAll(child), model);
}

// A grow that placed the block table behind the blocks: once the blocks
// are packed below it, the table's region goes down too, and the file ends
// behind what it holds; a dry run says so first.
TEST_F(CompactTest, ATableAGrowPlacedBehindTheBlocksGoesDownToo) {
    const std::string path = Create("grown.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, 1u << 20, 512);
    const uint64_t table_before = [&] {
        ClosingDisk disk = Open(path);
        for (uint64_t b = 0; b < 8; ++b) Write(disk.get(), b * kMiB, qvtest::io::Pattern(kMiB, 50 + b));
        QvVhdxResizeParams resize{sizeof resize, uint64_t{130} << 30, 0, 0};
        EXPECT_EQ(QvVhdxResize(disk.get(), &resize).code, 0);
        Write(disk.get(), uint64_t{100} << 30, qvtest::io::Pattern(kMiB, 70));
        EXPECT_EQ(QvVhdxTrim(disk.get(), 0, 6 * kMiB).code, 0);
        return InfoOf(disk.get()).bat_offset;
    }();
    const std::vector<uint8_t> low = [&] {
        ClosingDisk disk = Open(path, true);
        std::vector<uint8_t> bytes(8 * kMiB);
        EXPECT_EQ(QvVhdxRead(disk.get(), bytes.data(), 0, bytes.size()).code, 0);
        return bytes;
    }();
    uint64_t dry_size = 0;
    {
        ClosingDisk disk = Open(path, true);
        QvVhdxCompactParams params = CompactParams(QVVHDX_COMPACT_DRY_RUN);
        ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
        dry_size = params.file_size_after;
    }
    QvVhdxInfo info;
    {
        ClosingDisk disk = Open(path);
        QvVhdxCompactParams params = CompactParams(0);
        ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
        EXPECT_EQ(params.done, 1u);
        info = InfoOf(disk.get());
        EXPECT_EQ(params.file_size_after, dry_size);
    }
    EXPECT_LT(info.bat_offset, table_before) << "the table moved down";
    EXPECT_EQ(FileSize(path), PackedSize(info));
    ClosingDisk disk = Open(path, true);
    std::vector<uint8_t> bytes(8 * kMiB);
    ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), 0, bytes.size()).code, 0);
    EXPECT_EQ(FirstDifference(bytes.data(), low.data(), bytes.size()), -1);
    std::vector<uint8_t> far(kMiB);
    ASSERT_EQ(QvVhdxRead(disk.get(), far.data(), uint64_t{100} << 30, far.size()).code, 0);
    EXPECT_EQ(far, qvtest::io::Pattern(kMiB, 70));
    disk.reset();
    if (qvtest::HavePeer("qemu-img") || qvtest::PeersRequired()) {
        qvtest::CommandResult check = qvtest::RunCommand("qemu-img check -f vhdx " + qvtest::ShellQuote(path));
        EXPECT_EQ(check.exit_code, 0) << check.output;
        qvtest::CommandResult read = qvtest::RunCommand(
            "qemu-io -f vhdx -r -c 'read -P 0 0 6M' -c 'read -v 107374182400 16' " + qvtest::ShellQuote(path));
        EXPECT_EQ(read.exit_code, 0) << read.output;
        EXPECT_EQ(read.output.find("Pattern verification failed"), std::string::npos) << read.output;
    }
}

// Refusals leave the file exactly as it was: a fixed disk, a handle opened
// read-only, a bad record; and a disk whose table places two blocks on one
// place is not touched.
TEST_F(CompactTest, BadInputIsRefusedAndChangesNothing) {
    const std::string fixed = Create("fixed.vhdx", QVVHDX_DISK_FIXED, 8 * kMiB, 1u << 20, 512);
    const std::string dynamic = Create("dynamic.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, 1u << 20, 512);
    WritePattern(dynamic, 3 * kMiB, kMiB, 3);
    {
        ClosingDisk disk = Open(dynamic);
        ASSERT_EQ(QvVhdxTrim(disk.get(), 3 * kMiB, kMiB).code, 0);
    }
    struct Case {
        const char* name;
        const std::string* path;
        bool read_only;
        uint32_t flags;
        uint64_t size;
        int32_t code;
    };
    const Case cases[] = {
        {"fixed", &fixed, false, 0, sizeof(QvVhdxCompactParams), QVVHDX_E_NOT_SUPPORTED},
        {"fixed, dry run", &fixed, true, QVVHDX_COMPACT_DRY_RUN, sizeof(QvVhdxCompactParams), QVVHDX_E_NOT_SUPPORTED},
        {"read-only", &dynamic, true, 0, sizeof(QvVhdxCompactParams), QVVHDX_E_ACCESS_DENIED},
        {"short record", &dynamic, false, 0, sizeof(QvVhdxCompactParams) - 8, QVVHDX_E_INVALID_PARAMETER},
        {"unknown flag", &dynamic, false, 0x80, sizeof(QvVhdxCompactParams), QVVHDX_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = qvtest::ReadWholeFile(*c.path);
        ClosingDisk disk = Open(*c.path, c.read_only);
        ASSERT_TRUE(disk);
        log.Clear();
        QvVhdxCompactParams params = CompactParams(c.flags);
        params.size = c.size;
        EXPECT_EQ(QvVhdxCompact(disk.get(), &params).code, c.code);
        const char* said = c.code == QVVHDX_E_NOT_SUPPORTED   ? "fixed disk"
                           : c.code == QVVHDX_E_ACCESS_DENIED ? "read-only"
                                                              : "Invalid compaction";
        EXPECT_TRUE(Said(said)) << said;
        disk.reset();
        EXPECT_TRUE(qvtest::ReadWholeFile(*c.path) == bytes) << "the file changed";
    }
    ClosingDisk disk = Open(dynamic, true);
    EXPECT_EQ(QvVhdxCompact(nullptr, nullptr).code, QVVHDX_E_INVALID_PARAMETER);
    EXPECT_EQ(QvVhdxCompact(disk.get(), nullptr).code, QVVHDX_E_INVALID_PARAMETER);
    // The dry run works on a read-only handle.
    QvVhdxCompactParams dry = CompactParams(QVVHDX_COMPACT_DRY_RUN);
    ASSERT_EQ(QvVhdxCompact(disk.get(), &dry).code, 0);
    EXPECT_LT(dry.file_size_after, dry.file_size_before);
}

// Two entries naming one place: the table is not sound, and moving either
// block would lose the other's data.
TEST_F(CompactTest, OverlappingBlocksAreRefused) {
    qvtest::VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    builder.AllocateBlock(1, 0x22);
    builder.AllocateBlock(3, 0x33);
    // Block 3's entry names block 1's place.
    builder.SetBatEntry(3, qv::kPayloadBlockFullyPresent, builder.BlockFileOffset(1));
    const std::string path = File("overlap.vhdx");
    ASSERT_TRUE(builder.WriteTo(path));
    const std::string bytes = qvtest::ReadWholeFile(path);
    ClosingDisk disk = Open(path);
    ASSERT_TRUE(disk);
    QvVhdxCompactParams params = CompactParams(0);
    EXPECT_EQ(QvVhdxCompact(disk.get(), &params).code, QVVHDX_E_FILE_CORRUPT);
    EXPECT_TRUE(Said("overlaps"));
    disk.reset();
    EXPECT_TRUE(qvtest::ReadWholeFile(path) == bytes);
}

// A program serving the disk compacts a step between its requests: writes
// into held and new blocks and discards come between the steps, and the
// disk reads as the model says after every step and after a reopen.
TEST_F(CompactTest, StepsBetweenWritesAndTrimsKeepEveryWrite) {
    const uint64_t size = 48 * kMiB;
    const std::string path = Create("served.vhdx", QVVHDX_DISK_DYNAMIC, size, 1u << 20, 512);
    std::vector<uint8_t> model(size, 0);
    ClosingDisk disk = Open(path);
    ASSERT_TRUE(disk);
    uint64_t seed = 50;
    auto write = [&](uint64_t offset, uint64_t length) {
        std::vector<uint8_t> bytes = qvtest::io::Pattern(length, seed++);
        Write(disk.get(), offset, bytes);
        std::memcpy(model.data() + offset, bytes.data(), length);
    };
    auto trim = [&](uint64_t offset, uint64_t length) {
        ASSERT_EQ(QvVhdxTrim(disk.get(), offset, length).code, 0);
        std::memset(model.data() + offset, 0, length);
    };
    for (uint64_t b = 0; b < 32; ++b) write(b * kMiB, 128 * 1024);
    trim(0, 12 * kMiB);
    QvVhdxCompactParams params = CompactParams(QVVHDX_COMPACT_ZEROS, 2 * kMiB);
    for (int step = 0; step < 24; ++step) {
        ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0) << "step " << step;
        // Requests between the steps: an existing block, a new one past the
        // old end, a discard of a moved block, a block rewritten with zeros.
        write((13 + step % 19) * kMiB + 4096, 8192);
        if (step % 5 == 0) write((32 + step / 5) * kMiB, 64 * 1024);
        if (step % 7 == 3) trim((20 + step % 11) * kMiB, kMiB);
        if (step == 20) {
            Write(disk.get(), 40 * kMiB, std::vector<uint8_t>(kMiB, 0));
            std::memset(model.data() + 40 * kMiB, 0, kMiB);
        }
        if (step % 4 == 3) {
            ASSERT_EQ(FirstDifference(qvtest::io::ReadVirtualDisk(disk.get()).data(), model.data(), size), -1)
                << "after step " << step;
        }
    }
    params = CompactParams(QVVHDX_COMPACT_ZEROS);
    ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
    EXPECT_EQ(params.done, 1u);
    const QvVhdxInfo info = InfoOf(disk.get());
    disk.reset();
    EXPECT_EQ(FileSize(path), PackedSize(info));
    EXPECT_EQ(ReadAll(path), model);
    ExpectPeersAgree(path, model);
}

// A file whose writer left its log unapplied: the read-write open replays
// it first, and the compaction works on the disk as replayed (the block the
// log let go is space to fill).
TEST_F(CompactTest, APendingLogIsReplayedFirst) {
    qvtest::VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    builder.AllocateBlock(1, 0x22);
    builder.AllocateBlock(2, 0x33);
    builder.SetLogGuid(qvtest::kSampleLogGuid);
    // The log's table page: block 1 no longer held.
    std::vector<uint8_t> bat_page(4096, 0);
    const uint64_t entries[] = {builder.BlockFileOffset(0) | qv::kPayloadBlockFullyPresent, 0,
                                builder.BlockFileOffset(2) | qv::kPayloadBlockFullyPresent};
    std::memcpy(bat_page.data(), entries, sizeof entries);
    qvtest::LogEntryBytes entry;
    entry.sequence = 7;
    entry.tail = 0;
    entry.updates = {qvtest::LogUpdate::Data(builder.layout().bat_offset, bat_page)};
    const std::vector<uint8_t> built = builder.Build();
    entry.flushed_file_offset = entry.last_file_offset = built.size();
    qvtest::PlaceLogEntry(&builder, 0, qvtest::ComposeLogEntry(entry));
    const std::string path = File("logged.vhdx");
    ASSERT_TRUE(builder.WriteTo(path));
    std::vector<uint8_t> replayed(builder.geometry().virtual_disk_size, 0);
    std::memset(replayed.data(), 0x11, kMiB);
    std::memset(replayed.data() + 2 * kMiB, 0x33, kMiB);
    ASSERT_EQ(ReadAll(path), replayed);

    ClosingDisk disk = Open(path);
    ASSERT_TRUE(disk);
    QvVhdxCompactParams params = CompactParams(0);
    ASSERT_EQ(QvVhdxCompact(disk.get(), &params).code, 0);
    EXPECT_EQ(params.blocks_moved, 1u);
    const QvVhdxInfo info = InfoOf(disk.get());
    EXPECT_EQ(info.log_pending, 0u);
    disk.reset();
    EXPECT_EQ(FileSize(path), builder.BlockFileOffset(0) + 2 * kMiB);
    EXPECT_EQ(ReadAll(path), replayed);
    ExpectPeersAgree(path, replayed);
}

}  // namespace
