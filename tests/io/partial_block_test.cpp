// Partially present blocks of differencing disks, on chains composed byte by
// byte: each sector read from the child or its parent as the chunk's sector
// bitmap says, against an in-memory model of every level; writes that leave
// such blocks fully present; and the files whose bitmaps cannot be trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/vhdi_mount.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;
using qvtest::io::Disk;
using qvtest::io::FirstDifference;
using qvtest::io::Pattern;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPartial = qv::kPayloadBlockPartiallyPresent;
constexpr uint32_t kFull = qv::kPayloadBlockFullyPresent;
constexpr uint32_t kAbsent = qv::kPayloadBlockNotPresent;

// Which sectors of a partially present block the bitmap gives to the file.
enum class Bits { kFirst, kLast, kAlternating, kRuns, kAll, kNone };

std::vector<bool> SectorsOf(Bits bits, uint64_t sectors) {
    std::vector<bool> mine(sectors, false);
    for (uint64_t s = 0; s < sectors; ++s) {
        switch (bits) {
        case Bits::kFirst: mine[s] = s == 0; break;
        case Bits::kLast: mine[s] = s == sectors - 1; break;
        case Bits::kAlternating: mine[s] = s % 2 == 1; break;
        // Runs of several lengths, some crossing bitmap bytes, one at the end.
        case Bits::kRuns:
            mine[s] = (s >= 3 && s < 11) || (s >= 16 && s < 17) || (s >= 40 && s < 200) ||
                      s >= sectors - 7;
            break;
        case Bits::kAll: mine[s] = true; break;
        case Bits::kNone: mine[s] = false; break;
        }
    }
    return mine;
}

// One block of a level: its state and, for state 7, its bitmap pattern.
struct BlockPlan {
    uint32_t state;
    Bits bits = Bits::kNone;
};

// A disk of the chain: its builder, its own bytes for every block it holds,
// and the model of its whole virtual disk.
struct Level {
    std::string path;
    VhdxBuilder builder;
    Bytes model;
    std::vector<uint32_t> holder;  // per sector: the level whose file holds it, 0 the base
};

class PartialBlockTest : public qvtest::TempDirTest {
protected:
    // Geometry of every level.
    void SetGeometry(uint32_t sector, uint64_t size = 8 * kMiB, uint32_t block = kMiB) {
        sector_ = sector;
        size_ = size;
        block_ = block;
    }

    VhdxBuilder NewBuilder(uint32_t level) {
        VhdxBuilder builder;
        builder.geometry().virtual_disk_size = size_;
        builder.geometry().block_size = block_;
        builder.geometry().logical_sector_size = sector_;
        builder.geometry().physical_sector_size = sector_ < 4096 ? 4096 : sector_;
        builder.SetDataWriteGuid(GuidFor(level));
        return builder;
    }

    static qv::Guid GuidFor(uint32_t level) {
        qv::Guid guid = qvtest::GuidOf("a0000000-1111-4222-8333-444444444444");
        guid.bytes[0] = static_cast<uint8_t>(level + 1);
        return guid;
    }

    // The base: every block present with its own pattern.
    void AddBase() {
        Level level;
        level.path = File("level0.vhdx");
        level.builder = NewBuilder(0);
        level.model.assign(size_, 0);
        level.holder.assign(size_ / sector_, 0);
        const uint64_t blocks = (size_ + block_ - 1) / block_;
        for (uint64_t b = 0; b < blocks; ++b) {
            Bytes content = Pattern(block_, 1000 + b);
            level.builder.AllocateBlock(b, content);
            const uint64_t n = std::min<uint64_t>(block_, size_ - b * block_);
            std::memcpy(level.model.data() + b * block_, content.data(), n);
        }
        levels_.push_back(std::move(level));
    }

    // A child of the last level, with the blocks of the plan (the others
    // absent).
    void AddChild(const std::vector<std::pair<uint64_t, BlockPlan>>& plan) {
        const Level& parent = levels_.back();
        const uint32_t depth = static_cast<uint32_t>(levels_.size());
        Level level;
        level.path = File("level" + std::to_string(depth) + ".vhdx");
        level.builder = NewBuilder(depth);
        level.builder.geometry().has_parent = true;
        // Beside each other: the relative path as files made here hold it.
        const std::string relative = ".\\level" + std::to_string(depth - 1) + ".vhdx";
        level.builder.AddParentLocator(qvtest::MakeParentLocator(
            GuidFor(depth - 1), Wide(parent.path), Wide(relative), u""));
        level.model = parent.model;
        level.holder = parent.holder;
        const uint64_t spb = block_ / sector_;
        const uint32_t ratio = qv::ChunkRatio(sector_, block_);
        std::vector<std::vector<uint8_t>> bitmaps;
        for (const auto& [b, p] : plan) {
            Bytes content = Pattern(block_, 2000 + 100 * depth + b);
            level.builder.AllocateBlock(b, content, p.state);
            const uint64_t chunk = b / ratio;
            if (bitmaps.size() <= chunk) bitmaps.resize(chunk + 1);
            const std::vector<bool> mine =
                p.state == kPartial ? SectorsOf(p.bits, spb) : std::vector<bool>(spb, true);
            for (uint64_t s = 0; s < spb; ++s) {
                const uint64_t at = b * block_ + s * sector_;
                if (at >= size_) break;
                if (p.state == kPartial)
                    qvtest::SetSectorBits(&bitmaps[chunk], (b % ratio) * spb + s, 1, mine[s]);
                if (mine[s] && p.state != kAbsent) {
                    std::memcpy(level.model.data() + at, content.data() + s * sector_, sector_);
                    level.holder[at / sector_] = depth;
                }
            }
        }
        for (size_t chunk = 0; chunk < bitmaps.size(); ++chunk)
            if (!bitmaps[chunk].empty()) level.builder.AllocateSectorBitmap(chunk, bitmaps[chunk]);
        levels_.push_back(std::move(level));
    }

    void WriteFiles() {
        for (const Level& level : levels_) ASSERT_TRUE(level.builder.WriteTo(level.path));
    }

    static std::u16string Wide(const std::string& text) { return {text.begin(), text.end()}; }

    Disk OpenTop(bool read_only, bool must_open = true, bool unbuffered = false) {
        Disk disk;
        qvtest::io::OpenOptions options;
        options.read_only = read_only;
        options.unbuffered = unbuffered;
        options.forced_alignment = unbuffered ? 4096 : 0;
        QvVhdxStatus status =
            qvtest::io::OpenDisk(levels_.back().path, options, log.sink(), &disk);
        if (must_open) {
            EXPECT_EQ(status.code, 0) << LastError();
        }
        return disk;
    }

    std::string LastError() const { return log.At(2).empty() ? "" : log.At(2).back(); }

    const Bytes& Model() const { return levels_.back().model; }

    void ExpectWholeDisk(QvVhdxDisk* disk) {
        const Bytes bytes = qvtest::io::ReadVirtualDisk(disk);
        ASSERT_EQ(bytes.size(), Model().size());
        EXPECT_EQ(FirstDifference(bytes.data(), Model().data(), bytes.size()), -1);
    }

    // Reads of every size from one sector to several blocks, many of them
    // around block boundaries, against the model.
    void ExpectRandomReads(QvVhdxDisk* disk, uint64_t seed, bool misaligned_memory = true) {
        std::mt19937_64 random(seed);
        const uint64_t sectors = size_ / sector_;
        const uint64_t spb = block_ / sector_;
        for (int i = 0; i < 200 && !HasFailure(); ++i) {
            uint64_t count = random() % 3 == 0 ? 1 + random() % (3 * spb) : 1 + random() % 40;
            if (count > sectors) count = sectors;
            uint64_t first = random() % (sectors - count + 1);
            if (random() % 2 == 0) {
                const uint64_t boundary = (random() % (size_ / block_)) * spb;
                first = boundary >= 3 ? boundary - random() % 3 : boundary;
                if (first + count > sectors) first = sectors - count;
            }
            const size_t misalignment = misaligned_memory && random() % 2 ? 3 : 0;
            qvtest::io::CallerBuffer buffer(count * sector_, misalignment);
            ASSERT_EQ(QvVhdxRead(disk, buffer.data(), first * sector_, count * sector_).code, 0)
                << LastError();
            EXPECT_EQ(FirstDifference(buffer.bytes().data(), Model().data() + first * sector_,
                                      count * sector_),
                      -1)
                << "read of " << count << " sectors from sector " << first;
        }
    }

    void Write(QvVhdxDisk* disk, uint64_t offset, uint64_t length, uint64_t seed) {
        Bytes data = Pattern(length, seed);
        ASSERT_EQ(QvVhdxWrite(disk, data.data(), offset, length).code, 0) << LastError();
        std::memcpy(levels_.back().model.data() + offset, data.data(), length);
    }

    uint32_t StateOf(QvVhdxDisk* disk, uint64_t block) {
        uint64_t entry = 0;
        EXPECT_EQ(qv::GetBatEntry(disk, qv::BatIndex(block, disk->chunk_ratio), &entry).code, 0);
        return qv::BatEntryState(entry);
    }

#ifndef _WIN32
    // vhdimount shows each level of the chain as a file, the base first
    // (vhdi1) and the top last. It looks for a parent at the child's folder
    // joined with the parent's absolute path, so it is run from the child's
    // folder with the child's bare name. *why_not tells a mount that
    // cannot be made here (no FUSE) or did not appear in time, and nothing
    // is compared then.
    void ExpectVhdimountReadsTheModel(std::string* why_not) {
        const std::string name = qvtest::PathFromUtf8(levels_.back().path).filename().string();
        qvtest::VhdiMount mount(name, File("mnt"), dir().string());
        if (!mount.ready()) {
            *why_not = "not compared through vhdimount: " + mount.why_not();
            return;
        }
        const std::string image = qvtest::ReadWholeFile(mount.Level(static_cast<int>(levels_.size())));
        ASSERT_EQ(image.size(), Model().size());
        EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(image.data()), Model().data(),
                                  image.size()),
                  -1);
    }
#endif

    uint32_t sector_ = 512;
    uint64_t size_ = 8 * kMiB;
    uint32_t block_ = kMiB;
    std::vector<Level> levels_;
    qvtest::LogRecorder log;
};

// The plans of the tests below: every pattern once in the middle level, a
// top level of partial blocks over partial, full and absent blocks of it.
const std::vector<std::pair<uint64_t, BlockPlan>> kMiddle = {
    {0, {kPartial, Bits::kFirst}},       {1, {kPartial, Bits::kLast}},
    {2, {kPartial, Bits::kAlternating}}, {3, {kPartial, Bits::kRuns}},
    {4, {kFull}},                         {6, {kPartial, Bits::kAll}},
    {7, {kPartial, Bits::kNone}},
};
const std::vector<std::pair<uint64_t, BlockPlan>> kTop = {
    {0, {kPartial, Bits::kAlternating}}, {2, {kPartial, Bits::kRuns}},
    {3, {kFull}},                        {4, {kPartial, Bits::kFirst}},
    {5, {kPartial, Bits::kLast}},        {7, {kPartial, Bits::kRuns}},
};

class SectorSizes : public PartialBlockTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(SectorSizes, ReadsFollowTheBitmapsDownThreeLevels) {
    SetGeometry(GetParam());
    AddBase();
    AddChild(kMiddle);
    AddChild(kTop);
    WriteFiles();
    struct Mode {
        const char* name;
        bool read_only;
        bool unbuffered;  // through the aligner, bitmap reads of odd lengths included
    };
    for (const Mode& mode : {Mode{"read-only", true, false}, Mode{"read-write", false, false},
                             Mode{"unbuffered", false, true}}) {
        SCOPED_TRACE(mode.name);
        Disk disk = OpenTop(mode.read_only, true, mode.unbuffered);
        ASSERT_TRUE(disk);
        ExpectWholeDisk(disk.get());
        // Unbuffered parents without an aligner of their own are read
        // straight into the caller's memory, which must then be aligned.
        ExpectRandomReads(disk.get(), GetParam() + (mode.read_only ? 1 : 2), !mode.unbuffered);
    }
    EXPECT_TRUE(log.At(2).empty()) << LastError();

    // Two levels only: the middle over the base.
    Disk middle;
    qvtest::io::OpenOptions options;
    options.read_only = true;
    ASSERT_EQ(qvtest::io::OpenDisk(levels_[1].path, options, log.sink(), &middle).code, 0);
    const Bytes bytes = qvtest::io::ReadVirtualDisk(middle.get());
    EXPECT_EQ(FirstDifference(bytes.data(), levels_[1].model.data(), bytes.size()), -1);
}

// Writes into partially present blocks (and around them) leave them fully
// present with what the model holds; the file reads the same reopened, and
// the blocks never written keep their state.
TEST_P(SectorSizes, WritesLeaveTheBlockFullyPresent) {
    SetGeometry(GetParam());
    AddBase();
    AddChild(kMiddle);
    AddChild(kTop);
    WriteFiles();
    const uint64_t s = sector_;
    {
        Disk disk = OpenTop(false);
        ASSERT_TRUE(disk);
        Write(disk.get(), 0, s, 1);                           // one sector of block 0
        Write(disk.get(), 2 * kMiB + 5 * s, 40 * s, 2);       // inside block 2
        Write(disk.get(), 4 * kMiB - 3 * s, 6 * s, 3);        // block 3 (full) into 4
        Write(disk.get(), 7 * kMiB + 100 * s, kMiB - 100 * s, 4);  // to the end
        for (uint64_t b : {0, 2, 3, 4, 7}) EXPECT_EQ(StateOf(disk.get(), b), kFull) << b;
        EXPECT_EQ(StateOf(disk.get(), 5), kPartial);
        ExpectWholeDisk(disk.get());
        QvVhdxClose(disk.release());
        EXPECT_TRUE(log.At(2).empty()) << LastError();
    }
    Disk reopened = OpenTop(true);
    ASSERT_TRUE(reopened);
    ExpectWholeDisk(reopened.get());
    ExpectRandomReads(reopened.get(), 77);
    for (uint64_t b : {0, 2, 3, 4, 7}) EXPECT_EQ(StateOf(reopened.get(), b), kFull) << b;
    EXPECT_EQ(StateOf(reopened.get(), 5), kPartial);
}

// The runs of the chain follow the bitmaps too: a set bit is the level's own
// data, a clear one is what the level below says, and runs of one level join
// across blocks. Against the model of which level holds each sector, for the
// whole disk and ranges that start and end inside partial blocks, with lists
// of every capacity.
TEST_P(SectorSizes, ExtentsFollowTheBitmapsDownThreeLevels) {
    SetGeometry(GetParam());
    AddBase();
    AddChild(kMiddle);
    AddChild(kTop);
    WriteFiles();
    const uint32_t top = static_cast<uint32_t>(levels_.size() - 1);
    auto expected = [&](uint64_t offset, uint64_t length) {
        std::vector<QvVhdxExtent> runs;
        for (uint64_t at = offset; at < offset + length; at += sector_) {
            const uint32_t depth = top - levels_.back().holder[at / sector_];
            if (!runs.empty() && runs.back().depth == depth)
                runs.back().length += sector_;
            else
                runs.push_back({at, sector_, QVVHDX_EXTENT_DATA, depth});
        }
        return runs;
    };
    auto listed = [&](QvVhdxDisk* disk, uint64_t offset, uint64_t length, uint32_t capacity) {
        std::vector<QvVhdxExtent> runs, room(capacity);
        for (uint64_t at = offset; at < offset + length;) {
            QvVhdxExtentList list{};
            list.size = sizeof list;
            list.extents = room.data();
            list.capacity = capacity;
            const QvVhdxStatus status = QvVhdxGetExtents(disk, at, offset + length - at, &list);
            EXPECT_EQ(status.code, 0) << LastError();
            EXPECT_GT(list.next_offset, at);
            if (status.code != 0 || list.next_offset <= at) break;
            for (uint32_t i = 0; i < list.count; ++i) {
                if (!runs.empty() && runs.back().source == room[i].source &&
                    runs.back().depth == room[i].depth &&
                    runs.back().offset + runs.back().length == room[i].offset)
                    runs.back().length += room[i].length;  // split only by the list's end
                else
                    runs.push_back(room[i]);
            }
            at = list.next_offset;
        }
        return runs;
    };
    auto text = [](const std::vector<QvVhdxExtent>& runs) {
        std::ostringstream out;
        for (const QvVhdxExtent& r : runs)
            out << '[' << r.offset << '+' << r.length << " s" << r.source << " d" << r.depth
                << "] ";
        return out.str();
    };
    auto same = [](const std::vector<QvVhdxExtent>& a, const std::vector<QvVhdxExtent>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].offset != b[i].offset || a[i].length != b[i].length ||
                a[i].source != b[i].source || a[i].depth != b[i].depth)
                return false;
        return true;
    };

    Disk disk = OpenTop(true);
    ASSERT_TRUE(disk);
    const std::vector<QvVhdxExtent> whole = expected(0, size_);
    for (uint32_t capacity : {1u, 3u, 1000u}) {
        const std::vector<QvVhdxExtent> got = listed(disk.get(), 0, size_, capacity);
        EXPECT_TRUE(same(got, whole)) << "capacity " << capacity << "\n got " << text(got)
                                      << "\nwant " << text(whole);
    }
    std::mt19937_64 random(GetParam());
    const uint64_t sectors = size_ / sector_;
    for (int k = 0; k < 30 && !HasFailure(); ++k) {
        const uint64_t first = random() % sectors;
        const uint64_t count = 1 + random() % (sectors - first);
        const std::vector<QvVhdxExtent> want = expected(first * sector_, count * sector_);
        const std::vector<QvVhdxExtent> got =
            listed(disk.get(), first * sector_, count * sector_, 1 + random() % 4);
        EXPECT_TRUE(same(got, want)) << "sectors " << first << "+" << count << "\n got "
                                     << text(got) << "\nwant " << text(want);
    }
    EXPECT_TRUE(log.At(2).empty()) << LastError();
}

// A discard that covers partially present blocks in part writes zeros into
// them (each becomes fully present, its other sectors as the chain read
// them), and whole blocks between become zeros; reopened, the same.
TEST_P(SectorSizes, TrimsOfPiecesOfPartiallyPresentBlocks) {
    SetGeometry(GetParam());
    AddBase();
    AddChild(kMiddle);
    AddChild(kTop);
    WriteFiles();
    const uint64_t s = sector_;
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    // Inside block 0 (over a partial block of the middle level); from
    // inside block 2 over the whole of block 3 into block 4.
    const Range ranges[] = {{3 * s, 97 * s}, {2 * kMiB + 5 * s, 2 * kMiB + 4 * s}};
    {
        Disk disk = OpenTop(false);
        ASSERT_TRUE(disk);
        for (const Range& range : ranges) {
            ASSERT_EQ(QvVhdxTrim(disk.get(), range.offset, range.length).code, 0) << LastError();
            std::memset(levels_.back().model.data() + range.offset, 0, range.length);
        }
        for (uint64_t b : {0, 2, 4}) EXPECT_EQ(StateOf(disk.get(), b), kFull) << b;
        EXPECT_EQ(StateOf(disk.get(), 3), qv::kPayloadBlockZero);
        EXPECT_EQ(StateOf(disk.get(), 5), kPartial);
        ExpectWholeDisk(disk.get());
        QvVhdxClose(disk.release());
        EXPECT_TRUE(log.At(2).empty()) << LastError();
    }
    Disk reopened = OpenTop(true);
    ASSERT_TRUE(reopened);
    ExpectWholeDisk(reopened.get());
}

// Trims over partially present blocks: a piece of one is written with
// zeros (the block then fully present), a whole one hides the parent, and a
// piece of a block the child does not hold still reads the parent. Read
// back, reopened, against the model.
TEST_P(SectorSizes, TrimsOverPartiallyPresentBlocksReadAsZeros) {
    SetGeometry(GetParam());
    AddBase();
    AddChild(kMiddle);
    AddChild(kTop);
    WriteFiles();
    const uint64_t s = sector_;
    Bytes& model = levels_.back().model;
    {
        Disk disk = OpenTop(false);
        ASSERT_TRUE(disk);
        // Inside block 2.
        ASSERT_EQ(QvVhdxTrim(disk.get(), 2 * kMiB + 7 * s, 50 * s).code, 0) << LastError();
        std::memset(model.data() + 2 * kMiB + 7 * s, 0, 50 * s);
        // From inside block 4, over block 5 whole, into block 6 (absent here).
        const uint64_t from = 4 * kMiB + 10 * s;
        ASSERT_EQ(QvVhdxTrim(disk.get(), from, 6 * kMiB + 3 * s - from).code, 0) << LastError();
        std::memset(model.data() + from, 0, 6 * kMiB - from);
        ExpectWholeDisk(disk.get());
        EXPECT_EQ(StateOf(disk.get(), 2), kFull);
        EXPECT_EQ(StateOf(disk.get(), 4), kFull);
        EXPECT_EQ(StateOf(disk.get(), 5), qv::kPayloadBlockZero);
        EXPECT_EQ(StateOf(disk.get(), 6), kAbsent);
        QvVhdxClose(disk.release());
        EXPECT_TRUE(log.At(2).empty()) << LastError();
    }
    Disk reopened = OpenTop(true);
    ASSERT_TRUE(reopened);
    ExpectWholeDisk(reopened.get());
    ExpectRandomReads(reopened.get(), 91);
}

INSTANTIATE_TEST_SUITE_P(Sectors, SectorSizes, testing::Values(512u, 4096u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

// A partially present block that is the disk's last and reaches past its
// end, read and written; 4096-byte sectors and 2 MiB blocks.
TEST_F(PartialBlockTest, LastBlockCutByTheDiskEnd) {
    SetGeometry(4096, 5 * kMiB, 2 * kMiB);
    AddBase();
    AddChild({{2, {kPartial, Bits::kRuns}}, {0, {kPartial, Bits::kLast}}});
    WriteFiles();
    Disk disk = OpenTop(false);
    ASSERT_TRUE(disk);
    ExpectWholeDisk(disk.get());
    Write(disk.get(), 5 * kMiB - 4096, 4096, 9);
    EXPECT_EQ(StateOf(disk.get(), 2), kFull);
    ExpectWholeDisk(disk.get());
    QvVhdxClose(disk.release());
    Disk reopened = OpenTop(true);
    ASSERT_TRUE(reopened);
    ExpectWholeDisk(reopened.get());
}

// A block of the second chunk reads through the second bitmap (chunk ratio
// 4096 with 512-byte sectors and 1 MiB blocks): the table's index of that
// bitmap is 2 * 4097 - 1.
TEST_F(PartialBlockTest, SecondChunkUsesItsOwnBitmap) {
    SetGeometry(512, 4098 * kMiB);
    // A base with only the blocks around the chunk boundary.
    Level base;
    base.path = File("level0.vhdx");
    base.builder = NewBuilder(0);
    base.model.assign(0, 0);
    const Bytes b4095 = Pattern(kMiB, 1), b4096 = Pattern(kMiB, 2);
    base.builder.AllocateBlock(4095, b4095);
    base.builder.AllocateBlock(4096, b4096);
    ASSERT_TRUE(base.builder.WriteTo(base.path));

    VhdxBuilder child = NewBuilder(1);
    child.geometry().has_parent = true;
    child.AddParentLocator(qvtest::MakeParentLocator(GuidFor(0), Wide(base.path), u"", u""));
    const Bytes c4095 = Pattern(kMiB, 3), c4096 = Pattern(kMiB, 4);
    child.AllocateBlock(4095, c4095, kPartial);
    child.AllocateBlock(4096, c4096, kPartial);
    std::vector<uint8_t> first, second;
    qvtest::SetSectorBits(&first, 4095 * 2048, 1);       // block 4095: its first sector
    qvtest::SetSectorBits(&second, 2048 - 1, 1);         // block 4096: its last sector
    child.AllocateSectorBitmap(0, first);
    child.AllocateSectorBitmap(1, second);
    const std::string path = File("child.vhdx");
    ASSERT_TRUE(child.WriteTo(path));

    Disk disk;
    ASSERT_EQ(qvtest::io::OpenDisk(path, {}, log.sink(), &disk).code, 0) << LastError();
    Bytes got(2 * kMiB);
    ASSERT_EQ(QvVhdxRead(disk.get(), got.data(), 4095 * kMiB, got.size()).code, 0) << LastError();
    Bytes expected(b4095);
    expected.insert(expected.end(), b4096.begin(), b4096.end());
    std::memcpy(expected.data(), c4095.data(), 512);
    std::memcpy(expected.data() + 2 * kMiB - 512, c4096.data() + kMiB - 512, 512);
    EXPECT_EQ(FirstDifference(got.data(), expected.data(), got.size()), -1);
}

// Bitmaps that cannot be trusted fail the read of their block with -1392 and
// a message naming it; nothing of the block is read, the blocks before it in
// the request are, and other blocks stay readable.
TEST_F(PartialBlockTest, UntrustworthyBitmapsFailCleanly) {
    SetGeometry(512);
    const uint32_t ratio = qv::ChunkRatio(512, kMiB);
    struct Case {
        const char* name;
        void (*change)(VhdxBuilder& child, uint32_t ratio);
        const char* message;
    };
    const Case cases[] = {
        {"bitmap entry not present", [](VhdxBuilder& c, uint32_t r) { c.SetBatEntry(r, 0, 0); },
         "Block 3 is partially present but its sector bitmap is not present (state 0)"},
        {"bitmap entry in a reserved state",
         [](VhdxBuilder& c, uint32_t r) { c.SetBatEntry(r, 7, c.SectorBitmapFileOffset(0)); },
         "Block 3 is partially present but its sector bitmap is reserved (state 7)"},
        {"bitmap past the end of the file",
         [](VhdxBuilder& c, uint32_t r) { c.SetBatEntry(r, 6, 4096 * kMiB); },
         "The sector bitmap of block 3 lies outside the payload area"},
        {"bitmap on the BAT region",
         [](VhdxBuilder& c, uint32_t r) { c.SetBatEntry(r, 6, 3 * kMiB); },
         "The sector bitmap of block 3 lies outside the payload area"},
        {"bitmap on the header area", [](VhdxBuilder& c, uint32_t r) { c.SetBatEntry(r, 6, 0); },
         "The sector bitmap of block 3 lies outside the payload area"},
        {"bitmap offset at the top of the range",
         [](VhdxBuilder& c, uint32_t r) { c.SetBatEntryRaw(r, ~uint64_t{0xFFFFF} | 6); },
         "The sector bitmap of block 3 lies outside the payload area"},
        {"block past the end of the file",
         [](VhdxBuilder& c, uint32_t) {
             c.SetBatEntryRaw(qv::BatIndex(3, 4096), ~uint64_t{0xFFFFF} | 7);
         },
         "Partially present block 3 lies outside the payload area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        levels_.clear();
        log.Clear();
        AddBase();
        AddChild({{2, {kFull}}, {3, {kPartial, Bits::kRuns}}});
        c.change(levels_.back().builder, ratio);
        WriteFiles();
        for (bool read_only : {true, false}) {
            // A writable open may refuse the place before any read.
            Disk disk = OpenTop(read_only, read_only);
            if (!read_only && !disk) continue;
            ASSERT_TRUE(disk);
            log.Clear();
            Bytes buffer(2 * kMiB, 0xEE);
            QvVhdxStatus status = QvVhdxRead(disk.get(), buffer.data(), 2 * kMiB, buffer.size());
            EXPECT_EQ(status.code, -1392);
            ASSERT_FALSE(log.At(2).empty());
            EXPECT_EQ(log.At(2).front().substr(0, log.At(2).front().find(" : error")), c.message);
            EXPECT_EQ(FirstDifference(buffer.data(), Model().data() + 2 * kMiB, kMiB), -1);
            EXPECT_EQ(Bytes(buffer.begin() + kMiB, buffer.end()), Bytes(kMiB, 0xEE));
            if (!read_only) {
                Bytes data = Pattern(512, 5);
                EXPECT_EQ(QvVhdxWrite(disk.get(), data.data(), 3 * kMiB, 512).code, -1392);
                EXPECT_EQ(StateOf(disk.get(), 3), kPartial);
            }
            Bytes other(kMiB);
            EXPECT_EQ(QvVhdxRead(disk.get(), other.data(), 0, kMiB).code, 0);
            EXPECT_EQ(FirstDifference(other.data(), Model().data(), kMiB), -1);
        }
    }
}

// A bitmap placed at the end of the file names the place where the next new
// block goes. A writable handle must not let that block's data become the
// chunk's bits: either the open refuses the file, or the partial block still
// fails after a write that allocates a new block, and reads nothing else.
TEST_F(PartialBlockTest, BitmapAtTheFileEndIsNotTakenByTheNextNewBlock) {
    SetGeometry(512);
    const uint32_t ratio = qv::ChunkRatio(512, kMiB);
    AddBase();
    AddChild({{2, {kFull}}, {3, {kPartial, Bits::kRuns}}});
    WriteFiles();
    const uint64_t end = std::filesystem::file_size(levels_.back().path);
    ASSERT_EQ(end % kMiB, 0u);
    levels_.back().builder.SetBatEntry(ratio, 6, end);
    WriteFiles();
    ASSERT_EQ(std::filesystem::file_size(levels_.back().path), end);

    {
        Disk disk = OpenTop(false, false);
        if (disk) {
            // All ones: as a bitmap, every sector of block 3 would read as the
            // child's own.
            Bytes ones(kMiB, 0xFF);
            ASSERT_EQ(QvVhdxWrite(disk.get(), ones.data(), 5 * kMiB, kMiB).code, 0) << LastError();
            Bytes buffer(kMiB, 0xEE);
            EXPECT_EQ(QvVhdxRead(disk.get(), buffer.data(), 3 * kMiB, kMiB).code, -1392);
            EXPECT_EQ(buffer, Bytes(kMiB, 0xEE));
        } else {
            ASSERT_FALSE(log.At(2).empty());
            EXPECT_NE(LastError().find("BAT entry points outside the payload area"), std::string::npos)
                << LastError();
        }
    }  // the writer is closed
    // Read-only, the block fails as any bitmap past the end does.
    Disk reader = OpenTop(true);
    ASSERT_TRUE(reader);
    Bytes buffer(kMiB);
    EXPECT_EQ(QvVhdxRead(reader.get(), buffer.data(), 3 * kMiB, kMiB).code, -1392);
}

// The dump lists each bitmap entry that holds anything with its state and
// place, beside the payload blocks marked partial.
TEST_F(PartialBlockTest, DumpShowsTheBitmapEntries) {
    SetGeometry(512);
    AddBase();
    AddChild({{1, {kPartial, Bits::kFirst}}});
    WriteFiles();
    Disk disk;
    qvtest::io::OpenOptions options;
    options.read_only = true;
    options.dump = true;
    ASSERT_EQ(qvtest::io::OpenDisk(levels_.back().path, options, log.sink(), &disk).code, 0);
    const uint64_t bitmap_mib = levels_.back().builder.SectorBitmapFileOffset(0) >> 20;
    const uint64_t block_mib = levels_.back().builder.BlockFileOffset(1) >> 20;
    std::vector<std::string> lines = log.At(0);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Virtual DiskOffset 1MiB at Physical FileOffset " + std::to_string(block_mib) +
                    "MiB (PARTIAL)"));
    EXPECT_TRUE(has("Sector Bitmap of chunk 0 at Physical FileOffset " +
                    std::to_string(bitmap_mib) + "MiB, state 6 (present)"));
}

// The libvhdi tools read the chain as the model says, before and after our
// writes into its partially present blocks.
TEST_F(PartialBlockTest, VhdiinfoAndVhdimountReadTheChain) {
#ifdef _WIN32
    GTEST_SKIP() << "the libvhdi tools run on Linux only";
#else
    QV_REQUIRE_PEER("vhdiinfo");
    SetGeometry(512);
    AddBase();
    AddChild(kMiddle);
    AddChild(kTop);
    WriteFiles();
    const std::string top = levels_.back().path;
    const bool can_mount = qvtest::HavePeer("vhdimount") && qvtest::HavePeer("fusermount");
    std::string why_not;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "as built" : "after our writes");
        qvtest::CommandResult info = qvtest::RunCommand("vhdiinfo " + qvtest::ShellQuote(top));
        EXPECT_EQ(info.exit_code, 0) << info.output;
        EXPECT_NE(info.output.find("Disk type\t\t: Differential"), std::string::npos)
            << info.output;
        if (can_mount) ExpectVhdimountReadsTheModel(&why_not);
        if (pass == 0) {
            Disk disk = OpenTop(false);
            ASSERT_TRUE(disk);
            for (uint64_t b = 0; b < 8; ++b) Write(disk.get(), b * kMiB + 512 * b, 4096, 11 + b);
            Write(disk.get(), 3 * kMiB - 512, 1024, 30);
            QvVhdxClose(disk.release());
            EXPECT_TRUE(log.At(2).empty()) << LastError();
        }
    }
    if (!can_mount) GTEST_SKIP() << "vhdimount or fusermount not installed";
    if (!why_not.empty()) GTEST_SKIP() << why_not;
#endif
}

}  // namespace
