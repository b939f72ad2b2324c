// Every cut point of a compaction, on files in memory whose writes, size
// changes and flushes the OS layer's seam journals (see memory_volume.h):
// at each cut the files are rebuilt in each of the ways a power cut could
// leave them, and the disk must open and read exactly what it read before
// the compaction. Compaction changes no data, so there is no "written since
// the flush" to allow for: every image reads the same. Covered: discarded
// blocks letting their places go, zero blocks freed, payload blocks and a
// sector bitmap moved down, space left by an interrupted session, the cut;
// a parent whose children must still open, and a child with partially
// present blocks over its parent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "io/bat.h"
#include "qvvhdx.h"
#include "support/memory_volume.h"
#include "support/vhdx_builder.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint8_t> Pattern(uint64_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 97 + (i >> 9) * 7 + (i >> 13)) & 0xFF);
    return bytes;
}

QvVhdxOpenParams OpenParams(bool read_only) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    return params;
}

// The whole virtual disk through a read-only open; empty (with *why) when
// the disk does not open or a read fails.
std::vector<uint8_t> ReadDisk(const std::string& path, std::string* why) {
    const QvVhdxOpenParams params = OpenParams(true);
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    if (status.code != 0) {
        *why = "open failed with " + std::to_string(status.code);
        return {};
    }
    QvVhdxSizes sizes{};
    status = QvVhdxGetSize(disk, &sizes);
    std::vector<uint8_t> bytes(sizes.sector_count * sizes.sector_size, 0);
    if (status.code == 0) status = QvVhdxRead(disk, bytes.data(), 0, bytes.size());
    QvVhdxClose(disk);
    if (status.code != 0) {
        *why = "read failed with " + std::to_string(status.code);
        return {};
    }
    return bytes;
}

class CompactPowerCut : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(volume_.ok()); }

    // Compacts `path` with the journal on, then checks every landing of
    // every cut against `reads`; `others` (a child of `path`, or the parent
    // of it) must read as their `others_read` in each landing too.
    // A budget makes it a compaction in steps: several log entries and cuts.
    void Sweep(const std::string& name, const std::string& path, uint32_t flags, uint64_t budget,
               const std::vector<uint8_t>& reads, const std::string& other = "",
               const std::vector<uint8_t>& other_reads = {}) {
        ASSERT_TRUE(qv::OsPowerCutStart());
        const QvVhdxOpenParams open = OpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &disk).code, 0);
        QvVhdxCompactParams params{};
        params.size = sizeof params;
        params.flags = flags;
        params.budget = budget;
        uint64_t moved = 0;
        uint64_t first_size = 0;
        int calls = 0;
        do {
            ASSERT_EQ(QvVhdxCompact(disk, &params).code, 0);
            if (calls++ == 0) first_size = params.file_size_before;
            moved += params.blocks_moved;
        } while (!params.done && calls < 50);
        EXPECT_EQ(params.done, 1u);
        if (budget) {
            EXPECT_GT(calls, 2) << "the steps";
        }
        EXPECT_GT(moved, 0u) << "the sweep must cover moves";
        EXPECT_LT(params.file_size_after, first_size) << "the sweep must cover the cut";
        QvVhdxClose(disk);
        ASSERT_TRUE(qv::OsPowerCutStop());

        uint64_t images = 0;
        uint64_t failed = 0;
        const uint64_t events = qv::OsPowerCutEvents();
        for (uint64_t cut = 0; cut <= events; ++cut) {
            const uint32_t landings = qv::OsPowerCutLandings(cut);
            for (uint32_t landing = 0; landing < landings; ++landing) {
                ++images;
                std::string why;
                if (!qv::OsPowerCutApply(cut, landing)) {
                    why = "the image cannot be made";
                } else {
                    const std::vector<uint8_t> now = ReadDisk(path, &why);
                    if (why.empty() && now != reads) why = "the disk reads other data";
                    if (why.empty() && !other.empty()) {
                        const std::vector<uint8_t> child = ReadDisk(other, &why);
                        if (why.empty() && child != other_reads) why = "the other level reads other data";
                        if (!why.empty()) why = "the other level: " + why;
                    }
                }
                if (!why.empty() && ++failed <= 5)
                    ADD_FAILURE() << "cut " << cut << " of " << events << ", landing " << landing << " ("
                                  << qv::OsPowerCutPending(cut) << " pending, " << qv::OsPowerCutBarriers(cut)
                                  << " barriers): " << why;
            }
        }
        std::cout << "[ power cut ] " << name << ": " << events + 1 << " cut points, " << images << " images, "
                  << failed << " failed\n";
        EXPECT_EQ(failed, 0u);
    }

    qvtest::MemoryVolume volume_;
};

// A dynamic disk written through the library, some of its blocks discarded
// or overwritten with zeros, with a child made on it: the compaction frees
// and moves, and the child still opens and reads the same in every image.
TEST_F(CompactPowerCut, ADynamicDiskUnderItsChild) {
    for (uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        // 4096-byte sectors: in steps of 1 MiB, each a log entry and a cut.
        const uint64_t budget = sector == 4096 ? kMiB : 0;
        const std::string path = volume_.File("base" + std::to_string(sector) + ".vhdx");
        const std::string child = volume_.File("child" + std::to_string(sector) + ".vhdx");
        QvVhdxCreateParams create{};
        create.size = sizeof create;
        create.disk_type = QVVHDX_DISK_DYNAMIC;
        create.block_size = 1u << 20;
        create.virtual_disk_size = 8 * kMiB;
        create.logical_sector_size = sector;
        create.physical_sector_size = 4096;
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        {
            const QvVhdxOpenParams open = OpenParams(false);
            QvVhdxDisk* disk = nullptr;
            ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &disk).code, 0);
            for (uint64_t b = 0; b < 8; ++b) {
                std::vector<uint8_t> bytes = b == 2 ? std::vector<uint8_t>(kMiB, 0) : Pattern(kMiB, 10 + b);
                EXPECT_EQ(QvVhdxWrite(disk, bytes.data(), b * kMiB, kMiB).code, 0);
            }
            EXPECT_EQ(QvVhdxTrim(disk, 0, kMiB).code, 0);
            EXPECT_EQ(QvVhdxTrim(disk, 4 * kMiB, kMiB).code, 0);
            QvVhdxClose(disk);
        }
        QvVhdxCreateParams diff = create;
        diff.disk_type = QVVHDX_DISK_DIFFERENCING;
        diff.parent_path = path.c_str();
        ASSERT_EQ(QvVhdxCreate(child.c_str(), &diff).code, 0);
        std::string why;
        const std::vector<uint8_t> reads = ReadDisk(path, &why);
        ASSERT_EQ(reads.size(), 8 * kMiB) << why;
        Sweep("compaction of a dynamic disk under its child, " + std::to_string(sector) + "-byte sectors" +
                  (budget ? ", in steps" : ""),
              path, QVVHDX_COMPACT_ZEROS, budget, reads, child, reads);
    }
}

// A grow placed the block table behind the blocks: the compaction moves
// the blocks below it, then the table's region (its copy durable, then both
// region tables through the log), then cuts the file.
TEST_F(CompactPowerCut, ATableBehindTheBlocksMovesDown) {
    const std::string path = volume_.File("grown.vhdx");
    QvVhdxCreateParams create{};
    create.size = sizeof create;
    create.disk_type = QVVHDX_DISK_DYNAMIC;
    create.block_size = 1u << 20;
    create.virtual_disk_size = 8 * kMiB;
    create.logical_sector_size = 512;
    create.physical_sector_size = 4096;
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    {
        const QvVhdxOpenParams open = OpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &disk).code, 0);
        for (uint64_t b = 0; b < 8; ++b) {
            std::vector<uint8_t> bytes = Pattern(kMiB, 20 + b);
            EXPECT_EQ(QvVhdxWrite(disk, bytes.data(), b * kMiB, kMiB).code, 0);
        }
        // 130 GiB: a table of more than 1 MiB, placed behind the blocks.
        QvVhdxResizeParams resize{sizeof resize, 130 * 1024 * kMiB, 0, 0};
        EXPECT_EQ(QvVhdxResize(disk, &resize).code, 0);
        // A shrink back to 16 MiB keeps the table's region where it is.
        resize.new_virtual_disk_size = 16 * kMiB;
        EXPECT_EQ(QvVhdxResize(disk, &resize).code, 0);
        EXPECT_EQ(QvVhdxTrim(disk, 0, 5 * kMiB).code, 0);
        QvVhdxClose(disk);
    }
    std::string why;
    const std::vector<uint8_t> reads = ReadDisk(path, &why);
    ASSERT_EQ(reads.size(), 16 * kMiB) << why;
    Sweep("compaction moving the block table down", path, 0, 0, reads);
}

// A child built byte by byte: a zero block low in the file, fully and
// partially present blocks above it, the chunk's sector bitmap behind them
// and unreferenced space behind that (a session that ended before it wrote
// its table). The zero block becomes ZERO, a block equal to the parent's
// data lets it show through, the others and the bitmap move down.
TEST_F(CompactPowerCut, AChildWithPartiallyPresentBlocks) {
    const std::string base = volume_.File("base.vhdx");
    const std::string child = volume_.File("child.vhdx");
    const qv::Guid base_guid = qvtest::GuidOf("b0000000-1111-4222-8333-444444444444");
    qvtest::VhdxBuilder base_builder;
    base_builder.SetDataWriteGuid(base_guid);
    for (uint64_t b = 0; b < 8; ++b) base_builder.AllocateBlock(b, Pattern(kMiB, 40 + b));
    ASSERT_TRUE(volume_.Store(base, base_builder.Build()));

    qvtest::VhdxBuilder builder;
    builder.geometry().has_parent = true;
    builder.SetDataWriteGuid(qvtest::GuidOf("c0000000-1111-4222-8333-444444444444"));
    builder.AddParentLocator(
        qvtest::MakeParentLocator(base_guid, std::u16string(base.begin(), base.end()), u"", u""));
    builder.AllocateBlock(1, std::vector<uint8_t>(kMiB, 0));
    builder.AllocateBlock(2, Pattern(kMiB, 42));  // the parent's own data
    builder.AllocateBlock(3, Pattern(kMiB, 63), qv::kPayloadBlockPartiallyPresent);
    builder.AllocateBlock(5, Pattern(kMiB, 65));
    builder.AllocateBlock(6, Pattern(kMiB, 66), qv::kPayloadBlockPartiallyPresent);
    std::vector<uint8_t> bits;
    qvtest::SetSectorBits(&bits, 3 * 2048 + 7, 300);
    qvtest::SetSectorBits(&bits, 6 * 2048 + 1000, 48);
    builder.AllocateSectorBitmap(0, bits);
    builder.file_size() = builder.PayloadStart() + 9 * kMiB;
    ASSERT_TRUE(volume_.Store(child, builder.Build()));

    std::string why;
    const std::vector<uint8_t> base_reads = ReadDisk(base, &why);
    ASSERT_EQ(base_reads.size(), 8 * kMiB) << why;
    const std::vector<uint8_t> reads = ReadDisk(child, &why);
    ASSERT_EQ(reads.size(), 8 * kMiB) << why;
    Sweep("compaction of a child with partially present blocks", child,
          QVVHDX_COMPACT_ZEROS | QVVHDX_COMPACT_PARENT, 0, reads, base, base_reads);
}

}  // namespace
