// QvVhdxTrim against a model of the whole disk: a child's trimmed blocks
// read as zeros and hide the parent, pieces of blocks the file holds are
// zeroed, flush and reopen keep it all, the base stays as it was, and the
// files stay clean for qemu-img. Then the space a trim frees, and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/chain_fixture.h"
#include "frame/disk.h"
#include "qvos_win/os_fault.h"
#include "support/peers.h"

namespace {

using qvtest::kMiB;
using qvtest::io::ChainModel;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;
using qvtest::io::ExtentsText;
using qvtest::io::FirstDifference;
using qvtest::io::ModelState;
using qvtest::io::SameExtents;

class TrimTest : public ChainTest {
protected:
    // The model's view of a write on the top.
    void ModelWrite(ChainModel& model, uint64_t offset, const std::vector<uint8_t>& bytes) {
        std::memcpy(model.bytes.data() + offset, bytes.data(), bytes.size());
        qvtest::io::ModelLevel& top = model.levels[0];
        for (uint64_t b = offset / top.block_size; b <= (offset + bytes.size() - 1) / top.block_size; ++b)
            top.blocks[b] = ModelState::kData;
    }

    // The model's view of a trim of the top: whole blocks read as zeros
    // (ZERO with a parent; without one the block no longer counts as data),
    // pieces of blocks the top holds are zeroed, other pieces stay.
    void ModelTrim(ChainModel& model, uint64_t offset, uint64_t length) {
        qvtest::io::ModelLevel& top = model.levels[0];
        const bool has_parent = model.levels.size() > 1;
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t block = at / top.block_size;
            const uint64_t start = block * top.block_size;
            const uint64_t end = std::min(std::min(start + top.block_size, offset + length), model.size);
            const bool whole = at == start && end == std::min(start + top.block_size, model.size);
            auto it = top.blocks.find(block);
            const bool held = it != top.blocks.end() && it->second == ModelState::kData;
            if (whole) {
                std::memset(model.bytes.data() + at, 0, end - at);
                if (has_parent)
                    top.blocks[block] = ModelState::kZero;
                else
                    top.blocks.erase(block);
            } else if (held) {
                std::memset(model.bytes.data() + at, 0, end - at);
            }
            at = end;
        }
    }

    void ExpectDiskIsModel(QvVhdxDisk* disk, const ChainModel& model, const std::string& when) {
        std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk);
        ASSERT_EQ(bytes.size(), model.bytes.size());
        EXPECT_EQ(FirstDifference(bytes.data(), model.bytes.data(), bytes.size()), -1) << when;
        const std::vector<QvVhdxExtent> runs = AllExtents(disk, 0, model.size, 16);
        const std::vector<QvVhdxExtent> want = model.Extents(0, model.size);
        EXPECT_TRUE(SameExtents(runs, want)) << when << "\n got " << ExtentsText(runs) << "\nwant "
                                             << ExtentsText(want);
    }
};

// Trims and writes on the top of a three-level chain, at block boundaries
// and across them; the top is compared after each step, after a flush and
// after a reopen, and the two lower files must not change.
TEST_F(TrimTest, TrimsOnTheTopOfAChainReadAsTheModelAcrossFlushAndReopen) {
    ChainModel model;
    model.size = 32 * kMiB;
    std::vector<std::string> paths = {
        Create("base.vhdx", QVVHDX_DISK_DYNAMIC, model.size, static_cast<uint32_t>(kMiB), 512)};
    WritePattern(paths[0], 0, model.size, 1);  // every byte of the base is data
    paths.push_back(CreateChild("mid.vhdx", paths[0]));
    WritePattern(paths[1], 6 * kMiB, 4 * kMiB, 2);
    paths.push_back(CreateChild("top.vhdx", paths[1]));
    WritePattern(paths[2], 2 * kMiB, 6 * kMiB, 3);
    const std::string base_before = qvtest::ReadWholeFile(paths[0]);
    const std::string mid_before = qvtest::ReadWholeFile(paths[1]);

    model.levels.resize(3);
    model.levels[0].block_size = 2 * kMiB;
    model.levels[1].block_size = 2 * kMiB;
    model.levels[2].block_size = kMiB;
    for (uint64_t b = 0; b < 32; ++b) model.levels[2].blocks[b] = ModelState::kData;
    for (uint64_t b = 3; b < 5; ++b) model.levels[1].blocks[b] = ModelState::kData;
    for (uint64_t b = 1; b < 4; ++b) model.levels[0].blocks[b] = ModelState::kData;
    {
        ClosingDisk top = Open(paths[2], true);
        ASSERT_TRUE(top);
        model.bytes = qvtest::io::ReadVirtualDisk(top.get());
    }

    struct Step {
        bool trim;
        uint64_t offset;
        uint64_t length;
    };
    const Step steps[] = {
        {true, 2 * kMiB, 2 * kMiB},             // a whole block the top holds
        {true, 8 * kMiB, 2 * kMiB},             // a whole block only the mid holds
        {true, 12 * kMiB, 2 * kMiB},            // a whole block only the base holds
        {true, 5 * kMiB + 512, 3 * kMiB},       // a piece of a held block, then a whole one
        {true, 20 * kMiB + 4096, 8192},         // a piece of a block the top lacks: left alone
        {false, 2 * kMiB + 1024, 512},          // a write into a ZERO block keeps zeros around it
        {true, 0, 32 * kMiB - 512},             // nearly everything
        {false, 31 * kMiB, 4096},
        {true, 30 * kMiB, 2 * kMiB},            // the last block, whole
    };
    ClosingDisk top = Open(paths[2]);
    ASSERT_TRUE(top);
    uint64_t seed = 50;
    for (const Step& step : steps) {
        std::ostringstream text;
        text << (step.trim ? "trim " : "write ") << step.offset << "+" << step.length;
        const std::string what = text.str();
        if (step.trim) {
            ASSERT_EQ(QvVhdxTrim(top.get(), step.offset, step.length).code, 0) << what;
            ModelTrim(model, step.offset, step.length);
        } else {
            std::vector<uint8_t> bytes = qvtest::io::Pattern(step.length, seed++);
            ASSERT_EQ(QvVhdxWrite(top.get(), bytes.data(), step.offset, step.length).code, 0) << what;
            ModelWrite(model, step.offset, bytes);
        }
        ExpectDiskIsModel(top.get(), model, what);
    }
    ASSERT_EQ(QvVhdxFlush(top.get()).code, 0);
    ExpectDiskIsModel(top.get(), model, "after the flush");
    top.reset();
    top = Open(paths[2], true);
    ASSERT_TRUE(top);
    ExpectDiskIsModel(top.get(), model, "after the reopen");
    top.reset();
    EXPECT_EQ(qvtest::ReadWholeFile(paths[0]) == base_before, true) << "the base changed";
    EXPECT_EQ(qvtest::ReadWholeFile(paths[1]) == mid_before, true) << "the mid level changed";
}

// Random trims and writes on disks without a parent, against the model,
// then the peers: qemu-img check finds nothing and reads what we read.
TEST_F(TrimTest, RandomTrimsOnDisksWithoutParentMatchTheModelAndQemu) {
    struct Kind {
        const char* name;
        uint32_t type;
        uint32_t sector;
    };
    for (const Kind& kind : {Kind{"dynamic512", QVVHDX_DISK_DYNAMIC, 512},
                             Kind{"fixed512", QVVHDX_DISK_FIXED, 512},
                             Kind{"dynamic4096", QVVHDX_DISK_DYNAMIC, 4096}}) {
        SCOPED_TRACE(kind.name);
        ChainModel model;
        model.size = 24 * kMiB;
        model.sector = kind.sector;
        const std::string path = Create(kind.name + std::string(".vhdx"), kind.type, model.size,
                                        static_cast<uint32_t>(kMiB), kind.sector);
        ClosingDisk disk = Open(path);
        ASSERT_TRUE(disk);
        // A small fixed disk gets larger blocks than asked for.
        model.levels.resize(1);
        model.levels[0].block_size = disk->block_size;
        model.bytes.assign(model.size, 0);
        if (kind.type == QVVHDX_DISK_FIXED)
            for (uint64_t b = 0; b < model.size / disk->block_size; ++b)
                model.levels[0].blocks[b] = ModelState::kData;
        std::mt19937_64 random(11);
        uint64_t seed = 300;
        for (int k = 0; k < 60; ++k) {
            const uint64_t sectors = model.size / kind.sector;
            const uint64_t length = (1 + random() % (k % 3 == 0 ? 4096 : 16)) * kind.sector;
            const uint64_t offset = (random() % (sectors - length / kind.sector + 1)) * kind.sector;
            if (random() % 2) {
                ASSERT_EQ(QvVhdxTrim(disk.get(), offset, length).code, 0);
                ModelTrim(model, offset, length);
            } else {
                std::vector<uint8_t> bytes = qvtest::io::Pattern(length, seed++);
                ASSERT_EQ(QvVhdxWrite(disk.get(), bytes.data(), offset, length).code, 0);
                ModelWrite(model, offset, bytes);
            }
        }
        ExpectDiskIsModel(disk.get(), model, "before the close");
        disk.reset();
        disk = Open(path, true);
        ASSERT_TRUE(disk);
        ExpectDiskIsModel(disk.get(), model, "after the reopen");
        disk.reset();

        if (kind.sector != 512) continue;
        QV_REQUIRE_PEER("qemu-img");
        qvtest::CommandResult check =
            qvtest::RunCommand("qemu-img check -f vhdx " + qvtest::ShellQuote(path));
        EXPECT_EQ(check.exit_code, 0) << check.output;
        const std::string raw = File(kind.name + std::string(".raw"));
        qvtest::CommandResult convert = qvtest::RunCommand(
            "qemu-img convert -f vhdx -O raw " + qvtest::ShellQuote(path) + " " + qvtest::ShellQuote(raw));
        ASSERT_EQ(convert.exit_code, 0) << convert.output;
        const std::string bytes = qvtest::ReadWholeFile(raw);
        ASSERT_EQ(bytes.size(), model.size);
        EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(bytes.data()), model.bytes.data(),
                                  bytes.size()),
                  -1);
    }
}

// A trimmed block keeps its place in a file without parent, and the next
// write takes that place again: the file does not grow. A fixed disk stays
// exactly as large as it was.
TEST_F(TrimTest, AWriteAfterATrimTakesTheBlocksPlaceAgain) {
    for (uint32_t type : {QVVHDX_DISK_DYNAMIC, QVVHDX_DISK_FIXED}) {
        SCOPED_TRACE(type);
        const std::string path = Create(type == QVVHDX_DISK_FIXED ? "f.vhdx" : "d.vhdx", type, 16 * kMiB,
                                        static_cast<uint32_t>(kMiB), 512);
        WritePattern(path, 0, 16 * kMiB, 5);
        const uint64_t size = qvtest::ReadWholeFile(path).size();
        ClosingDisk disk = Open(path);
        ASSERT_TRUE(disk);
        ASSERT_EQ(QvVhdxTrim(disk.get(), 0, 16 * kMiB).code, 0);
        ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
        std::vector<uint8_t> piece = qvtest::io::Pattern(4096, 9);
        for (uint64_t b = 0; b < 16; ++b)
            ASSERT_EQ(QvVhdxWrite(disk.get(), piece.data(), b * kMiB + 8192, 4096).code, 0);
        disk.reset();
        EXPECT_EQ(qvtest::ReadWholeFile(path).size(), size);
        disk = Open(path, true);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk.get());
        std::vector<uint8_t> want(16 * kMiB, 0);
        for (uint64_t b = 0; b < 16; ++b) std::memcpy(want.data() + b * kMiB + 8192, piece.data(), 4096);
        EXPECT_EQ(FirstDifference(bytes.data(), want.data(), want.size()), -1);
    }
}

// Each OS call of a trim and its flush fails in turn: the failure is
// reported, and the disk reopened afterwards reads every piece of the range
// either as before or as trimmed, never as anything else.
TEST_F(TrimTest, AFailedCallDuringATrimLeavesEachPieceOldOrTrimmed) {
    const std::string path = Create("d.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(path, 0, 4 * kMiB, 7);
    const std::string pristine = qvtest::ReadWholeFile(path);
    std::vector<uint8_t> before;
    {
        ClosingDisk disk = Open(path, true);
        ASSERT_TRUE(disk);
        before = qvtest::io::ReadVirtualDisk(disk.get());
    }
    // The pieces of the trim of [512, 3 MiB + 512): part of block 0, blocks
    // 1 and 2 whole, the first sector of block 3.
    const std::pair<uint64_t, uint64_t> pieces[] = {
        {512, kMiB - 512}, {kMiB, kMiB}, {2 * kMiB, kMiB}, {3 * kMiB, 512}};
    for (qv::OsCallKind kind : {qv::OsCallKind::kWrite, qv::OsCallKind::kFlush, qv::OsCallKind::kSetSize,
                                qv::OsCallKind::kRead}) {
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " call " << nth);
            qvtest::WriteWholeFile(path, pristine);
            QvVhdxOpenParams params;
            std::memset(&params, 0, sizeof params);
            params.size = sizeof params;
            params.log_sink = log.sink();
            QvVhdxDisk* raw = nullptr;
            ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &raw).code, 0);
            log.Clear();
            qv::OsFaultArm(qv::OsFaultPlan{kind, nth, 5, false});
            const QvVhdxStatus trimmed = QvVhdxTrim(raw, 512, 3 * kMiB);
            const QvVhdxStatus flushed = trimmed.code == 0 ? QvVhdxFlush(raw) : trimmed;
            const bool fired = qv::OsFaultFired();
            qv::OsFaultDisarm();
            qv::ReleaseDisk(raw);  // as a process that ends here would: no second flush
            if (fired) {
                EXPECT_NE(flushed.code, 0);
                EXPECT_FALSE(log.At(2).empty()) << "the failure is reported";
            } else {
                EXPECT_EQ(flushed.code, 0);
            }
            ClosingDisk disk = Open(path, true);
            ASSERT_TRUE(disk);
            const std::vector<uint8_t> after = qvtest::io::ReadVirtualDisk(disk.get());
            const std::vector<uint8_t> zeros(kMiB, 0);
            for (const auto& [offset, length] : pieces) {
                const bool old = std::memcmp(after.data() + offset, before.data() + offset, length) == 0;
                const bool zero = std::memcmp(after.data() + offset, zeros.data(), length) == 0;
                EXPECT_TRUE(old || zero) << "piece at " << offset;
                if (!fired) {
                    EXPECT_TRUE(zero) << "piece at " << offset;
                }
            }
            EXPECT_EQ(std::memcmp(after.data(), before.data(), 512), 0);
            EXPECT_EQ(FirstDifference(after.data() + 3 * kMiB + 512, before.data() + 3 * kMiB + 512,
                                      after.size() - 3 * kMiB - 512),
                      -1);
            if (!fired) break;
        }
    }
}

// A trim that changes what the base reads gives it a new identity, so its
// child is refused; one that changes nothing leaves the file as it was.
TEST_F(TrimTest, ATrimThatChangesTheBaseRefusesItsChildAndOneThatDoesNotKeepsTheFile) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(base, 0, kMiB, 1);
    const std::string child = CreateChild("child.vhdx", base);
    const std::string before = qvtest::ReadWholeFile(base);
    {
        ClosingDisk disk = Open(base);
        ASSERT_TRUE(disk);
        // Blocks the base never held already read as zeros.
        ASSERT_EQ(QvVhdxTrim(disk.get(), 4 * kMiB, 2 * kMiB).code, 0);
    }
    EXPECT_TRUE(qvtest::ReadWholeFile(base) == before) << "a trim that changed nothing wrote";
    EXPECT_TRUE(Open(child, true)) << "the child still matches";
    {
        ClosingDisk disk = Open(base);
        ASSERT_TRUE(disk);
        ASSERT_EQ(QvVhdxTrim(disk.get(), 0, kMiB).code, 0);
    }
    QvVhdxOpenParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = 1;
    QvVhdxDisk* raw = nullptr;
    EXPECT_EQ(QvVhdxOpen(child.c_str(), &params, &raw).code, QVVHDX_E_PARENT_MISMATCH);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(TrimTest, BadRangesReadOnlyDisksAndNullHandlesAreRefusedAndChangeNothing) {
    const std::string path = Create("d.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(path, 0, 8 * kMiB, 3);
    const std::string before = qvtest::ReadWholeFile(path);
    struct Bad {
        const char* name;
        uint64_t offset;
        uint64_t length;
        const char* message;
    };
    const Bad cases[] = {
        {"ZeroLength", 0, 0, "Zero trim length"},
        {"PastTheEnd", 8 * kMiB - 512, 1024, "I/O is out of range"},
        {"WrapsAround", UINT64_MAX - 511, 1024, "I/O is out of range"},
        {"HugeLength", 512, UINT64_MAX - 511, "I/O is out of range"},
        {"UnalignedOffset", 256, kMiB, "IO offset 0x100 is unaligned"},
        {"UnalignedLength", 0, kMiB + 700, "IO length 1049276 is unaligned"},
    };
    {
        ClosingDisk disk = Open(path);
        ASSERT_TRUE(disk);
        for (const Bad& c : cases) {
            log.Clear();
            EXPECT_EQ(QvVhdxTrim(disk.get(), c.offset, c.length).code, -87) << c.name;
            const std::vector<std::string> heads = qvtest::io::ErrorHeads(log);
            ASSERT_EQ(heads.size(), 1u) << c.name;
            EXPECT_EQ(heads[0].substr(0, std::strlen(c.message)), c.message) << c.name;
        }
        EXPECT_EQ(disk->bat_dirty, 0) << "no entry changed";
    }
    {
        ClosingDisk disk = Open(path, true);
        ASSERT_TRUE(disk);
        log.Clear();
        EXPECT_EQ(QvVhdxTrim(disk.get(), 0, kMiB).code, -5);
        EXPECT_EQ(qvtest::io::ErrorHeads(log),
                  std::vector<std::string>{"Cannot trim a disk opened read-only : error 0"});
    }
    log.Clear();
    EXPECT_EQ(QvVhdxTrim(nullptr, 0, 512).code, -87);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(qvtest::ReadWholeFile(path) == before) << "a refused trim changed the file";
}

}  // namespace
