// QvVhdxGetExtents on chains of three levels: against the ranges the tool's
// dump-based map reported for the same disks, against a model of the block
// tables with every list capacity and sub-range, and with bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/chain_fixture.h"

namespace {

using qvtest::kMiB;
using qvtest::io::ChainModel;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;
using qvtest::io::ExtentsText;
using qvtest::io::SameExtents;

// Levels count up from the base, while the depth of a run counts down from the top. In these
// chains of three, a write to level 0 therefore shows up as a run of depth 2.
struct LevelWrite {
    int level;  // 0 the base, 2 the top
    uint64_t offset;
    uint64_t length;
};

// Holds only data runs. The zero runs between them are checked for source and depth as they are
// met, and never compared with a table.
struct DataRun {
    uint64_t start;
    uint64_t length;
    uint32_t depth;
};

struct MapCase {
    const char* name;
    uint64_t size;
    uint32_t base_block;
    uint32_t sector;
    std::vector<LevelWrite> writes;
    std::vector<DataRun> old_map;  // "qvvhdx map --output json" of the top, before the rewrite
};

// A run covers whole blocks of the level that holds it, not just the bytes written. In the first
// case 512 bytes at 10 MiB + 512 of the base give the full 1 MiB block at 10485760. In the second,
// the base's 4 MiB block at 44 MiB shows only its first 2 MiB, because the top holds 46 to 48 MiB,
// and the run at 48 MiB stops after 1 MiB, where the disk ends.
const MapCase kMapCases[] = {
    {"Sectors512Base1MiBBlocks",
     64 * kMiB,
     static_cast<uint32_t>(kMiB),
     512,
     {{0, 0, 3 * kMiB}, {0, 10 * kMiB + 512, 512}, {0, 40 * kMiB, 2 * kMiB},
      {1, kMiB, kMiB}, {1, 20 * kMiB, 4096}, {1, 41 * kMiB + 4096, 512},
      {2, 2 * kMiB + 1024, 512}, {2, 30 * kMiB, 2 * kMiB}, {2, 63 * kMiB, kMiB}},
     {{0, 2097152, 1}, {2097152, 2097152, 0}, {10485760, 1048576, 2}, {20971520, 2097152, 1},
      {31457280, 2097152, 0}, {41943040, 2097152, 1}, {65011712, 2097152, 0}}},
    {"Sectors4096Base4MiBBlocksPartialLastBlock",
     49 * kMiB,
     static_cast<uint32_t>(4 * kMiB),
     4096,
     {{0, 0, 4096}, {0, 47 * kMiB, 8192}, {1, 48 * kMiB, 4096}, {1, 5 * kMiB, 4096},
      {2, 46 * kMiB, 4096}, {2, 12 * kMiB, kMiB}},
     {{0, 4194304, 2}, {4194304, 2097152, 1}, {12582912, 2097152, 0}, {46137344, 2097152, 2},
      {48234496, 2097152, 0}, {50331648, 1048576, 1}}},
};

class ExtentsMapTest : public ChainTest, public testing::WithParamInterface<MapCase> {};

TEST_P(ExtentsMapTest, DataRunsAreThoseTheDumpBasedMapReported) {
    const MapCase& c = GetParam();
    // Each level is written before its child is made: a write gives a disk
    // a new identity, which children made before it no longer match.
    std::vector<std::string> paths = {
        Create("base.vhdx", QVVHDX_DISK_DYNAMIC, c.size, c.base_block, c.sector)};
    // Goes up with each write, so every write of a case has its own bytes.
    uint64_t seed = 1;
    for (int level = 0; level < 3; ++level) {
        if (level == 1) paths.push_back(CreateChild("mid.vhdx", paths[0]));
        if (level == 2) paths.push_back(CreateChild("top.vhdx", paths[1]));
        for (const LevelWrite& w : c.writes)
            if (w.level == level) WritePattern(paths[w.level], w.offset, w.length, seed++);
    }

    ClosingDisk top = Open(paths[2], true);
    ASSERT_TRUE(top);
    const std::vector<QvVhdxExtent> runs = AllExtents(top.get(), 0, c.size, 64);
    std::vector<DataRun> data;
    // End of the runs seen so far. A run that starts above it would leave a gap, one that starts
    // below it would overlap the run before.
    uint64_t covered = 0;
    for (const QvVhdxExtent& run : runs) {
        EXPECT_EQ(run.offset, covered) << "runs leave no gap";
        covered = run.offset + run.length;
        if (run.source == QVVHDX_EXTENT_DATA)
            data.push_back({run.offset, run.length, run.depth});
        else
            EXPECT_EQ(run.source, QVVHDX_EXTENT_ZERO);
        if (run.source == QVVHDX_EXTENT_ZERO) {
            // A range that no level holds is reported with the depth of the last disk asked, which
            // is 2 in a chain of three.
            EXPECT_EQ(run.depth, 2u) << "zeros come from the base";
        }
    }
    // With the check in the loop this proves that the runs cover the disk exactly, the cut last
    // block included.
    EXPECT_EQ(covered, c.size);
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(data.size(), c.old_map.size()) << ExtentsText(runs);
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].start, c.old_map[i].start) << i;
        EXPECT_EQ(data[i].length, c.old_map[i].length) << i;
        EXPECT_EQ(data[i].depth, c.old_map[i].depth) << i;
    }
}

// The case name becomes part of the test name, so googletest needs it to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Chains, ExtentsMapTest, testing::ValuesIn(kMapCases),
                         [](const testing::TestParamInfo<MapCase>& info) { return info.param.name; });

// Random sparse writes on three levels with block sizes that differ from
// level to level; the runs must match the model whatever the list's capacity
// and wherever the asked range starts and ends.
TEST_F(ChainTest, ExtentsMatchTheModelOfThreeLevelsForEveryCapacityAndSubRange) {
    ChainModel model;
    // A multiple of the sector but of neither block size, so the last block of every level is cut
    // by the disk's end.
    model.size = 96 * kMiB - 4096;
    model.sector = 512;
    std::vector<std::string> paths = {
        Create("base.vhdx", QVVHDX_DISK_DYNAMIC, model.size, static_cast<uint32_t>(8 * kMiB), 512)};
    model.levels.resize(3);
    // The model lists its levels from the top down, the reverse of paths, so that an index here
    // equals the depth of a run.
    model.levels[0].block_size = 2 * kMiB;  // the top
    model.levels[1].block_size = 2 * kMiB;
    model.levels[2].block_size = 8 * kMiB;

    std::mt19937_64 random(7);
    uint64_t seed = 100;
    for (int level = 0; level < 3; ++level) {
        // A child is made once its parent is written (a write changes the
        // parent's identity).
        if (level != 0)
            paths.push_back(CreateChild(level == 1 ? "mid.vhdx" : "top.vhdx", paths[level - 1]));
        // Goes out of scope at the end of each pass, before the next pass makes a child of this
        // file.
        ClosingDisk disk = Open(paths[level]);
        ASSERT_TRUE(disk);
        for (int k = 0; k < 6; ++k) {
            const uint64_t length = (1 + random() % 16) * 512;
            // The remainder keeps the write inside the disk: the largest offset is model.size -
            // length - 512.
            const uint64_t offset = (random() % ((model.size - length) / 512)) * 512;
            std::vector<uint8_t> bytes = qvtest::io::Pattern(length, seed++);
            ASSERT_EQ(QvVhdxWrite(disk.get(), bytes.data(), offset, length).code, 0);
            // Turns the creation order into the model's order: level 0, the base, is levels[2].
            qvtest::io::ModelLevel& m = model.levels[2 - level];
            // The last block is found from the last byte written, so a write ending exactly on a
            // boundary does not mark the block after it. With 2 MiB blocks, 8192 bytes at 2 MiB -
            // 4096 mark blocks 0 and 1.
            for (uint64_t b = offset / m.block_size; b <= (offset + length - 1) / m.block_size; ++b)
                m.blocks[b] = qvtest::io::ModelState::kData;
        }
    }

    ClosingDisk top = Open(paths[2], true);
    ASSERT_TRUE(top);
    const std::vector<QvVhdxExtent> expected = model.Extents(0, model.size);
    // One expected list serves all capacities, as a list that fills early may split the answer
    // over calls but must not change it.
    for (uint32_t capacity : {1u, 2u, 5u, 1000u}) {
        const std::vector<QvVhdxExtent> runs = AllExtents(top.get(), 0, model.size, capacity);
        EXPECT_TRUE(SameExtents(runs, expected))
            << "capacity " << capacity << "\n got " << ExtentsText(runs) << "\nwant "
            << ExtentsText(expected);
    }
    for (int k = 0; k < 40; ++k) {
        const uint64_t offset = (random() % (model.size / 512)) * 512;
        // At least one sector and at most the rest of the disk. The divisor is never zero, because
        // the largest offset still leaves one sector.
        const uint64_t length = (1 + random() % ((model.size - offset) / 512)) * 512;
        const std::vector<QvVhdxExtent> runs = AllExtents(top.get(), offset, length, 3);
        const std::vector<QvVhdxExtent> want = model.Extents(offset, length);
        EXPECT_TRUE(SameExtents(runs, want))
            << offset << "+" << length << "\n got " << ExtentsText(runs) << "\nwant " << ExtentsText(want);
    }
}

TEST_F(ChainTest, ExtentsOfADiskWithoutParentAreItsBlocksAndZeros) {
    const std::string path = Create("fixed.vhdx", QVVHDX_DISK_FIXED, 8 * kMiB, 0, 512);
    ClosingDisk fixed = Open(path, true);
    ASSERT_TRUE(fixed);
    // Starts one sector in and stops one sector short of the end, to show that a run is clipped to
    // the asked range and not widened to whole blocks.
    std::vector<QvVhdxExtent> runs = AllExtents(fixed.get(), 512, 8 * kMiB - 1024, 4);
    ASSERT_EQ(runs.size(), 1u) << ExtentsText(runs);
    EXPECT_EQ(runs[0].offset, 512u);
    EXPECT_EQ(runs[0].length, 8 * kMiB - 1024);
    EXPECT_EQ(runs[0].source, QVVHDX_EXTENT_DATA);
    EXPECT_EQ(runs[0].depth, 0u);

    const std::string empty = Create("dynamic.vhdx", QVVHDX_DISK_DYNAMIC, 64 * kMiB, 0, 4096);
    ClosingDisk dynamic = Open(empty, true);
    ASSERT_TRUE(dynamic);
    runs = AllExtents(dynamic.get(), 0, 64 * kMiB, 1);
    ASSERT_EQ(runs.size(), 1u) << ExtentsText(runs);
    EXPECT_EQ(runs[0].source, QVVHDX_EXTENT_ZERO);
    // Without a parent the disk is its own base, so its zeros have depth 0, not 2 as in the chains
    // above.
    EXPECT_EQ(runs[0].depth, 0u);
}

struct BadRange {
    const char* name;
    uint64_t offset;
    uint64_t length;
    const char* message;  // the level-2 line, up to its " : error" tail
};

// The last two range cases overflow 64 bits when offset and length are added: WrapsAround sums to
// 512 and HugeLength to 0, which a plain comparison of the sum with the disk size would accept.
const BadRange kBadRanges[] = {
    {"ZeroLength", 0, 0, "Zero extents length"},
    {"PastTheEnd", 8 * kMiB - 512, 1024, "I/O is out of range"},
    {"StartsPastTheEnd", 8 * kMiB, 512, "I/O is out of range"},
    {"WrapsAround", UINT64_MAX - 511, 1024, "I/O is out of range"},
    {"HugeLength", 512, UINT64_MAX - 511, "I/O is out of range"},
    {"UnalignedOffset", 256, 512, "IO offset 0x100 is unaligned"},
    {"UnalignedLength", 0, 700, "IO length 700 is unaligned"},
};

TEST_F(ChainTest, ExtentsRefuseBadArgumentsAndLeaveTheListAlone) {
    const std::string path = Create("d.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, 0, 512);
    ClosingDisk disk = Open(path, true);
    ASSERT_TRUE(disk);
    QvVhdxExtent room[2];
    QvVhdxExtentList list;
    std::memset(&list, 0, sizeof list);
    list.size = sizeof list;
    list.extents = room;
    list.capacity = 2;
    // More than the capacity of 2, so no successful call could leave this value; finding it again
    // shows that count was not touched.
    list.count = 77;
    for (const BadRange& c : kBadRanges) {
        log.Clear();
        QvVhdxStatus status = QvVhdxGetExtents(disk.get(), c.offset, c.length, &list);
        EXPECT_EQ(status.code, -87) << c.name;
        EXPECT_EQ(list.count, 77u) << c.name;
        // Exactly one line per refusal. It must stop the test otherwise, as the next check reads
        // element 0.
        ASSERT_EQ(qvtest::io::ErrorHeads(log).size(), 1u) << c.name;
        // Compares only as many characters as the expected message has, which leaves the error
        // tail out.
        EXPECT_EQ(qvtest::io::ErrorHeads(log)[0].substr(0, std::strlen(c.message)), c.message) << c.name;
    }

    struct BadList {
        const char* name;
        uint64_t size;
        QvVhdxExtent* extents;
        uint32_t capacity;
    };
    // Each entry breaks one field and keeps the other two valid, so a refusal can only come from
    // that field.
    const BadList lists[] = {{"NoArray", sizeof list, nullptr, 2},
                             {"NoCapacity", sizeof list, room, 0},
                             {"ShortRecord", sizeof list - 8, room, 2}};
    for (const BadList& c : lists) {
        log.Clear();
        // All three fields are set on every pass, or the fault of one entry would carry over into
        // the next.
        list.size = c.size;
        list.extents = c.extents;
        list.capacity = c.capacity;
        EXPECT_EQ(QvVhdxGetExtents(disk.get(), 0, 512, &list).code, -87) << c.name;
        EXPECT_EQ(qvtest::io::ErrorHeads(log), std::vector<std::string>{"Invalid extent list parameter : error 0"})
            << c.name;
    }
    EXPECT_EQ(QvVhdxGetExtents(disk.get(), 0, 512, nullptr).code, -87);
    // Drops whatever the null list logged, so that the last check sees only the call without a
    // disk.
    log.Clear();
    EXPECT_EQ(QvVhdxGetExtents(nullptr, 0, 512, &list).code, -87);
    // The log sink is handed over when a disk is opened, so a call without a disk has nowhere to
    // report and only returns the code.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
