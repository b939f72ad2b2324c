// QvVhdxRead, QvVhdxWrite, QvVhdxFlush and QvVhdxClose: their own checks,
// the refusal of writes to read-only disks, what a flush writes and asks of
// the system in each back-end mode, its failures and their retry, and close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/identity.h"
#include "frame/disk.h"
#include "io/backends.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/block_io.h"
#include "io/io_support.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/recording_backend.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"
#include "support/bat_entries.h"

namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;
using qvtest::io::Disk;
using qvtest::io::ErrorHeads;
using qvtest::io::FileCalls;
using qvtest::io::OpenOptions;
using qvtest::io::OsCalls;
using qvtest::io::Pattern;
using qvtest::io::Report;
using Heads = std::vector<std::string>;

// The Windows error numbers given to injected faults. A status carries the same number negated in
// its code, so 112 comes back as -112 and 5 as -5.
constexpr uint32_t kDiskFull = qv::kErrorDiskFull;
constexpr uint32_t kDenied = qv::kErrorAccessDenied;

// Read-write or read-only, with the plain pair or through an aligner of
// 4096-byte units over 512-byte sectors.
struct Mode {
    const char* name;
    bool read_only;
    bool aligned;
};

// The forced alignment goes with unbuffered mode only. With 4096-byte units over 512-byte sectors,
// a single-sector write covers an eighth of a unit, which is what leaves bytes in the aligner for
// the tests to look at.
OpenOptions OptionsOf(const Mode& mode) {
    OpenOptions options;
    options.read_only = mode.read_only;
    options.unbuffered = mode.aligned;
    options.forced_alignment = mode.aligned ? 4096 : 0;
    return options;
}

constexpr Mode kCached{"cached", false, false};
constexpr Mode kAligned{"aligned", false, true};

// Block 1 is held by the file; the rest are absent.
VhdxBuilder OneHeldBlock() {
    // Block 1 covers virtual bytes 1 MiB up to 2 MiB. The pattern seed 1 matters:
    // AlignedFlushWritesTheHeldUnit generates the same pattern again to know what the block should
    // contain.
    VhdxBuilder builder;
    builder.AllocateBlock(1, Pattern(kMiB, 1));
    return builder;
}

class EntryPointsTest : public qvtest::TempDirTest {
protected:
    // A failing ASSERT leaves the test body before its own disarm. The fault plan belongs to no
    // disk, so without this it would still be armed for the next test.
    void TearDown() override { qv::OsFaultDisarm(); }

    // With the default name, each call in a test writes the same path again, so loops start every
    // round from a fresh image. Any handle on the old file has to be gone by then.
    std::string Write(const VhdxBuilder& builder, const std::string& name = "disk.vhdx") {
        std::string path = File(name);
        EXPECT_TRUE(builder.WriteTo(path));
        return path;
    }

    // Opens with the options of the mode and checks that the intended back-end was really chosen.
    // The log is cleared at the end, so a test has to look at earlier lines before it calls this
    // or ReadBack.
    Disk Open(const std::string& path, const Mode& mode) {
        Disk disk;
        QvVhdxStatus status = qvtest::io::OpenDisk(path, OptionsOf(mode), log.sink(), &disk);
        EXPECT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        // EXPECT does not stop on a failed open, so the handle can be empty here; callers assert
        // on the returned disk themselves.
        if (disk) {
            EXPECT_EQ(qv::InAlignedMode(disk.get()), mode.aligned);
        }
        log.Clear();
        return disk;
    }

    // The aligner keeps one range of file offsets, from buffer_start up to but not including
    // buffer_end. Equal ends mean that it holds nothing.
    bool Holds(QvVhdxDisk* disk) { return disk->aligner.buffer_end != disk->aligner.buffer_start; }

    // Reads back through a fresh read-only handle.
    std::vector<uint8_t> ReadBack(const std::string& path, uint64_t offset, uint64_t length) {
        // The plain back-end is used whatever mode wrote the data, so the bytes come from the file
        // and not from an aligner. Callers close the writing handle first. If the open fails, the
        // result stays all zeros.
        Disk disk = Open(path, Mode{"read-only", true, false});
        std::vector<uint8_t> bytes(length);
        if (disk) {
            EXPECT_EQ(QvVhdxRead(disk.get(), bytes.data(), offset, length).code, 0);
        }
        return bytes;
    }

    // Sink of every disk the fixture opens. As a member it outlives the handles that tests keep in
    // local variables, which may still log while they close.
    qvtest::LogRecorder log;
};

// ---- argument checks ------------------------------------------------------------

TEST_F(EntryPointsTest, ArgumentChecksComeFirstWithTheirMessages) {
    std::string path = Write(OneHeldBlock());
    // The read-only round proves the order of the checks: a bad argument to a write has to give
    // -87 there too, not the -5 of the read-only refusal.
    for (bool read_only : {false, true}) {
        Disk disk = Open(path, Mode{"", read_only, false});
        ASSERT_TRUE(disk);
        uint8_t byte_buffer[512] = {};
        struct Case {
            bool is_read;
            QvVhdxDisk* disk;
            void* buffer;
            uint64_t length;
            const char* message;  // null: delivered nowhere
        };
        // A null buffer together with a zero length must be reported as the missing buffer, which
        // fixes the order of those two checks. A null disk comes before both.
        const Case cases[] = {
            {true, nullptr, byte_buffer, 512, nullptr},
            {true, nullptr, nullptr, 0, nullptr},
            {true, disk.get(), nullptr, 512, "Read buffer is not supplied"},
            {true, disk.get(), nullptr, 0, "Read buffer is not supplied"},
            {true, disk.get(), byte_buffer, 0, "Zero read length"},
            {false, nullptr, byte_buffer, 512, nullptr},
            {false, disk.get(), nullptr, 512, "Write buffer is not supplied"},
            {false, disk.get(), nullptr, 0, "Write buffer is not supplied"},
            {false, disk.get(), byte_buffer, 0, "Zero write length"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (read_only ? "read-only " : "") << (c.is_read ? "read " : "write ")
                                            << (c.message ? c.message : "null disk"));
            qvtest::io::CountOsCalls();
            // Offset 1 << 20 is the start of held block 1, a place where a valid 512-byte request
            // would be served. The count of zero file calls therefore shows that the arguments
            // stopped the request.
            QvVhdxStatus status = c.is_read ? QvVhdxRead(c.disk, c.buffer, 1 << 20, c.length)
                                            : QvVhdxWrite(c.disk, c.buffer, 1 << 20, c.length);
            EXPECT_EQ(FileCalls(), 0u);
            qv::OsFaultDisarm();
            // -87 is the negated Windows code for an invalid parameter. No system call failed, so
            // the status must not claim a system error.
            EXPECT_EQ(status.code, -87);
            EXPECT_EQ(status.has_system_error, 0u);
            EXPECT_STREQ(status.file, "qvvhdx");
            // Without a disk there is no sink to deliver to, so the returned status is the only
            // report and the log stays empty.
            EXPECT_EQ(ErrorHeads(log), c.message ? Heads{Report(c.message)} : Heads{});
            EXPECT_EQ(log.lines().size(), c.message ? 1u : 0u);
            log.Clear();
        }
    }
    QvVhdxStatus status = QvVhdxFlush(nullptr);
    EXPECT_EQ(status.code, -87);
    EXPECT_STREQ(status.file, "qvvhdx");
    QvVhdxClose(nullptr);
    EXPECT_TRUE(log.lines().empty());
}

// The entry points add nothing to what the engine says.
TEST_F(EntryPointsTest, EngineRecordsComeBackUnchanged) {
    // Sends each bad request to BlockIo directly and then through the entry point, and compares
    // both the status and the log lines. A message added or a code changed on the way would show
    // up as a difference.
    VhdxBuilder builder = OneHeldBlock();
    builder.AllocateBlock(3, 0x33, qv::kPayloadBlockPartiallyPresent);
    Disk disk = Open(Write(builder), kCached);
    ASSERT_TRUE(disk);
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<uint8_t> buffer(2 * kMiB);
    // Four ways to fail: 512 bytes past the end of the 8 MiB disk, an offset of 256 inside a
    // sector, a length of 700 that is no multiple of 512, and a range whose second half falls into
    // partially present block 3.
    for (Case c : {Case{8 * kMiB - 512, 1024}, Case{256, 512}, Case{0, 700},
                   Case{3 * kMiB - 512, 1024}}) {
        for (bool is_read : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << (is_read ? " read" : " write"));
            QvVhdxStatus direct = qv::BlockIo(is_read, disk.get(), buffer.data(), c.offset, c.length);
            std::vector<qvtest::LogLine> direct_lines = log.lines();
            log.Clear();
            QvVhdxStatus through = is_read ? QvVhdxRead(disk.get(), buffer.data(), c.offset, c.length)
                                           : QvVhdxWrite(disk.get(), buffer.data(), c.offset, c.length);
            EXPECT_NE(through.code, 0);
            // Compares the whole record, so the file, line or system error fields cannot differ
            // unnoticed behind an equal code.
            EXPECT_EQ(0, std::memcmp(&direct, &through, sizeof direct));
            ASSERT_EQ(log.lines().size(), direct_lines.size());
            for (size_t i = 0; i < direct_lines.size(); ++i)
                EXPECT_EQ(log.lines()[i].text, direct_lines[i].text);
            log.Clear();
        }
    }
}

// ---- read-only disks -------------------------------------------------------------------

// Without the refusal, an aligner could hold the write, report success and
// drop it at close, since a read-only disk is never flushed.
TEST_F(EntryPointsTest, ReadOnlyDiskRefusesWritesUpFront) {
    std::string path = Write(OneHeldBlock());
    // Snapshot for the comparison at the end, which covers the opens, the refused writes, the
    // flushes and the closes of both modes.
    const std::string before = qvtest::ReadWholeFile(path);
    struct Target {
        const char* name;
        uint64_t offset;
        uint64_t length;
    };
    // The first target is the one an aligner could absorb without touching the file. The second
    // would need a new block, and the third takes 4096 bytes from block 1 and 4096 from absent
    // block 2.
    const Target targets[] = {
        {"one sector of a held block, inside one unit", kMiB + 8192, 512},
        {"one sector of an absent block", 4 * kMiB, 512},
        {"across a held and an absent block", 2 * kMiB - 4096, 8192},
    };
    for (const Mode& mode : {Mode{"read-only cached", true, false}, Mode{"read-only aligned", true, true}}) {
        Disk disk = Open(path, mode);
        ASSERT_TRUE(disk);
        // Placing a block could make the file longer, so an unchanged size, together with a clean
        // table, shows that nothing was allocated before the refusal.
        const uint64_t file_size = disk->file_size;
        for (const Target& t : targets) {
            SCOPED_TRACE(testing::Message() << mode.name << ": " << t.name);
            std::vector<uint8_t> data = Pattern(t.length, 2);
            qvtest::io::CountOsCalls();
            QvVhdxStatus status = QvVhdxWrite(disk.get(), data.data(), t.offset, t.length);
            EXPECT_EQ(FileCalls(), 0u);
            qv::OsFaultDisarm();
            // The same code as a denied system call, but without a system error and with the
            // library's own name as its source: the refusal is made before Windows is asked.
            EXPECT_EQ(status.code, -5);
            EXPECT_EQ(status.has_system_error, 0u);
            EXPECT_STREQ(status.file, "qvvhdx");
            EXPECT_EQ(ErrorHeads(log), Heads{Report("Cannot write to a disk opened read-only")});
            EXPECT_FALSE(Holds(disk.get()));
            EXPECT_EQ(disk->bat_dirty, 0);
            EXPECT_EQ(disk->file_size, file_size);
            log.Clear();
        }
        qvtest::io::CountOsCalls();
        EXPECT_EQ(QvVhdxFlush(disk.get()).code, 0);
        EXPECT_EQ(FileCalls() + OsCalls(qv::OsCallKind::kAllocate), 0u);
        qv::OsFaultDisarm();
        QvVhdxClose(disk.release());
        EXPECT_TRUE(log.lines().empty());
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole disk images.
    EXPECT_TRUE(qvtest::ReadWholeFile(path) == before);
}

// ---- flush ---------------------------------------------------------------------------------

TEST_F(EntryPointsTest, FlushRightAfterOpenMakesNoSystemCall) {
    // Nothing has changed since the open, so there is nothing to make durable, and the flush has
    // to notice that without asking the system, in writable and read-only modes alike.
    std::string path = Write(OneHeldBlock());
    for (const Mode& mode : {kCached, kAligned, Mode{"read-only cached", true, false},
                             Mode{"read-only aligned", true, true}}) {
        SCOPED_TRACE(mode.name);
        Disk disk = Open(path, mode);
        ASSERT_TRUE(disk);
        qvtest::io::CountOsCalls();
        EXPECT_EQ(QvVhdxFlush(disk.get()).code, 0);
        EXPECT_EQ(FileCalls() + OsCalls(qv::OsCallKind::kAllocate), 0u);
        qv::OsFaultDisarm();
    }
}

// A write into a block the file already holds changes no entry, but the
// flush still makes it durable: one barrier, nothing written; a second flush
// has nothing left to do.
TEST_F(EntryPointsTest, FlushMakesWritesIntoHeldBlocksDurable) {
    Disk disk = Open(Write(OneHeldBlock()), kCached);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> data = Pattern(4096, 3);
    ASSERT_EQ(QvVhdxWrite(disk.get(), data.data(), kMiB + 512, 4096).code, 0);
    // Counting starts after the write, so the numbers below belong to the flush alone.
    qvtest::io::CountOsCalls();
    EXPECT_EQ(QvVhdxFlush(disk.get()).code, 0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kFlush), 1u);
    // The one file call is the barrier counted above, which leaves no room for a read, a write or
    // a size change.
    EXPECT_EQ(FileCalls(), 1u);
    qv::OsFaultDisarm();
    qvtest::io::CountOsCalls();
    EXPECT_EQ(QvVhdxFlush(disk.get()).code, 0);
    EXPECT_EQ(FileCalls(), 0u);
}

// Every write that reaches the file, with where it went; the flush test
// puts it behind a disk's plain write back-end.
std::vector<qv::test::Transfer> g_recorded_writes;
// Notes the transfer and then passes it on to the real back-end, so the file still changes and can
// be read back afterwards. The list lives outside the test because this function receives nothing
// but the arguments of the call.
QvVhdxStatus RecordingWrite(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length) {
    g_recorded_writes.push_back(qv::test::WriteOf(offset, length));
    return qv::WriteFileAt(disk, buffer, offset, length);
}

// After an allocation only the table's changed page goes out, between a
// barrier that makes the new block durable and one that makes the page
// durable; pages of entries far apart go out one by one, adjacent pages in
// one transfer. Then there is nothing left to do, and the file holds the
// table as the handle sees it.
TEST_F(EntryPointsTest, FlushWritesOnlyTheChangedPagesBetweenTwoBarriers) {
    struct Case {
        const char* name;
        std::vector<uint64_t> blocks;  // written one sector each
        std::vector<std::pair<uint64_t, uint64_t>> page_writes;  // (page, pages) of the table
    };
    // Blocks of 1 MiB over 2 GiB, chunk ratio 4096: page p holds blocks
    // 512p .. 512p + 511 (every block before the first bitmap entry).
    const Case cases[] = {
        {"one block", {2}, {{0, 1}}},
        {"two pages apart", {5, 1600}, {{0, 1}, {3, 1}}},
        {"adjacent pages", {700, 1100, 1600}, {{1, 3}}},
    };
    // Entries take 8 bytes, so the page of a block is its number divided by 512. Blocks 5 and 1600
    // give pages 0 and 3, hence two transfers; 700, 1100 and 1600 give pages 1, 2 and 3, hence one
    // transfer of three pages.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder;
        builder.geometry().virtual_disk_size = 2048 * kMiB;
        builder.AllocateBlock(1, Pattern(kMiB, 1));
        std::string path = Write(builder);
        Disk disk = Open(path, kCached);
        ASSERT_TRUE(disk);
        // Makes sure that the table really reaches the pages named in the cases, the highest of
        // which is page 3.
        ASSERT_GE(disk->bat_length, 8 * qv::kBatPageSize);
        std::vector<uint8_t> sector = Pattern(512, 4);
        for (uint64_t block : c.blocks)
            ASSERT_EQ(QvVhdxWrite(disk.get(), sector.data(), block * kMiB, 512).code, 0);
        ASSERT_EQ(disk->bat_dirty, 1);
        // Changes are tracked by whole pages, however few entries changed in them: three pages
        // count as 3 * kBatPageSize although only three entries are new.
        EXPECT_EQ(qv::ChangedBatBytes(disk.get()),
                  [&] {
                      uint64_t pages = 0;
                      for (const auto& w : c.page_writes) pages += w.second;
                      return pages * qv::kBatPageSize;
                  }());

        // Installed only after the sector writes, so the list receives what the flush writes and
        // none of the block data.
        disk->write_fn = RecordingWrite;
        g_recorded_writes.clear();
        qvtest::io::CountOsCalls();
        ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
        EXPECT_EQ(OsCalls(qv::OsCallKind::kFlush), 2u);
        EXPECT_EQ(OsCalls(qv::OsCallKind::kSetSize), 0u);
        qv::OsFaultDisarm();
        // Offsets are relative to the table's place in the file. For the adjacent case the one
        // expected transfer starts one page into the table and is three pages long.
        std::vector<qv::test::Transfer> expected;
        for (const auto& w : c.page_writes)
            expected.push_back(qv::test::WriteOf(disk->bat_offset + w.first * qv::kBatPageSize,
                                                 w.second * qv::kBatPageSize));
        EXPECT_EQ(g_recorded_writes, expected);
        EXPECT_EQ(disk->bat_dirty, 0);
        EXPECT_EQ(qv::ChangedBatBytes(disk.get()), 0u);

        g_recorded_writes.clear();
        qvtest::io::CountOsCalls();
        EXPECT_EQ(QvVhdxFlush(disk.get()).code, 0);
        EXPECT_EQ(FileCalls() + OsCalls(qv::OsCallKind::kAllocate), 0u);
        EXPECT_TRUE(g_recorded_writes.empty());
        qv::OsFaultDisarm();

        // The entries and the table's offset are copied while the handle exists; the file is read
        // only after the handle is gone.
        std::vector<uint64_t> table = qvtest::BatEntries(disk.get());
        const uint64_t bat_offset = disk->bat_offset;
        disk.reset();
        std::string bytes = qvtest::ReadWholeFile(path);
        ASSERT_GE(bytes.size(), bat_offset + table.size() * 8);
        EXPECT_EQ(0, std::memcmp(bytes.data() + bat_offset, table.data(), table.size() * 8));
        for (uint64_t block : c.blocks) EXPECT_EQ(ReadBack(path, block * kMiB, 512), sector);
        EXPECT_TRUE(log.lines().empty());
    }
}

// In aligned mode the held unit goes out first, then the table's page.
TEST_F(EntryPointsTest, AlignedFlushWritesTheHeldUnitBeforeTheTable) {
    std::string path = Write(OneHeldBlock());
    Disk disk = Open(path, kAligned);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> sector = Pattern(512, 4);
    // Block 2 is absent, so this write gives it a table entry at once while its 512 bytes wait in
    // the aligner. The flush then has both a unit and a page to write.
    ASSERT_EQ(QvVhdxWrite(disk.get(), sector.data(), 2 * kMiB, 512).code, 0);
    ASSERT_EQ(disk->bat_dirty, 1);
    qvtest::io::CountOsCalls();
    ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), 1u);   // completes the held unit
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 2u);  // the unit, then the page
    EXPECT_EQ(OsCalls(qv::OsCallKind::kFlush), 2u);
    qv::OsFaultDisarm();
    EXPECT_EQ(disk->bat_dirty, 0);
    EXPECT_FALSE(Holds(disk.get()));
    disk.reset();
    EXPECT_EQ(ReadBack(path, 2 * kMiB, 512), sector);
}

// A sector inside one unit of a held block only fills the aligner; the flush
// completes that unit from the file, writes it and flushes the file.
TEST_F(EntryPointsTest, AlignedFlushWritesTheHeldUnit) {
    // The same size and seed as in OneHeldBlock, so this is the block's content before the write
    // and the base for the expected bytes at the end.
    std::vector<uint8_t> block = Pattern(kMiB, 1);
    VhdxBuilder builder = OneHeldBlock();
    std::string path = Write(builder);
    Disk disk = Open(path, kAligned);
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->aligner.alignment, 4096u);
    // Block 1's place in the file plus two whole units. The sector starts exactly on a unit
    // boundary, so the held range runs from here for 512 bytes.
    const uint64_t unit = builder.BlockFileOffset(1) + 8192;
    std::vector<uint8_t> sector = Pattern(512, 5);
    // The session's new identity goes to the headers before the first write.
    ASSERT_EQ(qv::BeginVisibleChange(disk.get()).code, 0);

    qvtest::io::CountOsCalls();
    ASSERT_EQ(QvVhdxWrite(disk.get(), sector.data(), kMiB + 8192, 512).code, 0);
    EXPECT_EQ(FileCalls(), 0u);
    qv::OsFaultDisarm();
    EXPECT_EQ(disk->aligner.buffer_start, unit);
    EXPECT_EQ(disk->aligner.buffer_end, unit + 512);

    // The read supplies the 3584 bytes of the unit that the caller did not write. One barrier is
    // enough here because no table entry changed; a changed table takes two.
    qvtest::io::CountOsCalls();
    ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), 1u);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 1u);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kFlush), 1u);
    qv::OsFaultDisarm();
    EXPECT_EQ(disk->bat_dirty, 0);
    EXPECT_FALSE(Holds(disk.get()));
    qvtest::io::CountOsCalls();
    EXPECT_EQ(QvVhdxFlush(disk.get()).code, 0);
    EXPECT_EQ(FileCalls(), 0u);
    qv::OsFaultDisarm();
    QvVhdxClose(disk.release());

    std::string bytes = qvtest::ReadWholeFile(path);
    // Only the 512 written bytes may differ from the old block. The rest of the unit went through
    // the aligner and back to the file, so this also checks that the fill restored it correctly.
    std::vector<uint8_t> expected = block;
    std::memcpy(expected.data() + 8192, sector.data(), 512);
    ASSERT_GE(bytes.size(), builder.BlockFileOffset(1) + kMiB);
    EXPECT_EQ(0, std::memcmp(bytes.data() + builder.BlockFileOffset(1), expected.data(), kMiB));
    EXPECT_TRUE(log.lines().empty());
}

// One injected failure of a flush and the state it has to leave behind. The plan gives the kind of
// call, which call of that kind fails, and the error, counted from after the preparing write.
struct FlushFailureCase {
    const char* name;
    Mode mode;
    bool allocate;  // a write into an absent block makes the table dirty
    qv::OsFaultPlan plan;
    int32_t code;
    uint32_t system_error;
    // Expected log entries in order: first the system call that failed, then the step of the flush
    // that needed it, where that step adds its own message.
    Heads heads;
    uint8_t bat_dirty;  // after the failed flush
    bool holds;         // the aligner still holds bytes after it
};

// The table stays dirty until the second barrier has passed, so even a failure behind its write
// leaves bat_dirty at 1. The aligner lets go of its bytes once its unit is written: in aligned
// mode with an allocation, failing write 1 keeps them, while failing write 2, the table's page,
// finds them gone.
const FlushFailureCase kFlushFailures[] = {
    {"the table's write",
     kCached,
     true,
     {qv::OsCallKind::kWrite, 1, kDiskFull},
     -112,
     kDiskFull,
     {Report("Write to the file failed", kDiskFull), Report("Failed to write BAT back to the disk", kDiskFull)},
     1,
     false},
    {"FlushFileBuffers",
     kCached,
     true,
     {qv::OsCallKind::kFlush, 1, kDenied},
     -5,
     kDenied,
     {Report("Failed to flush the file", kDenied)},
     1,
     false},
    {"the barrier behind the table",
     kCached,
     true,
     {qv::OsCallKind::kFlush, 2, kDenied},
     -5,
     kDenied,
     {Report("Failed to flush the file", kDenied)},
     1,
     false},
    {"the aligner's fill",
     kAligned,
     false,
     {qv::OsCallKind::kRead, 1, kDenied},
     -5,
     kDenied,
     {Report("Read from the file failed", kDenied),
      Report("Failed to flush data from the aligner", kDenied)},
     0,
     true},
    {"the aligner's unit write",
     kAligned,
     false,
     {qv::OsCallKind::kWrite, 1, kDiskFull},
     -112,
     kDiskFull,
     {Report("Write to the file failed", kDiskFull),
      Report("Failed to flush data from the aligner", kDiskFull)},
     0,
     true},
    {"the held unit, drained before the table",
     kAligned,
     true,
     {qv::OsCallKind::kWrite, 1, kDiskFull},
     -112,
     kDiskFull,
     {Report("Write to the file failed", kDiskFull),
      Report("Failed to flush data from the aligner", kDiskFull)},
     1,
     true},
    {"the table's write behind the drained unit",
     kAligned,
     true,
     {qv::OsCallKind::kWrite, 2, kDiskFull},
     -112,
     kDiskFull,
     {Report("Write to the file failed", kDiskFull), Report("Failed to write BAT back to the disk", kDiskFull)},
     1,
     false},
    {"FlushFileBuffers in aligned mode",
     kAligned,
     true,
     {qv::OsCallKind::kFlush, 1, kDenied},
     -5,
     kDenied,
     {Report("Failed to flush the file", kDenied)},
     1,
     false},
};

// Every failure reaches the disk's sink, keeps what is still to be written,
// and the next flush writes it.
TEST_F(EntryPointsTest, FlushFailuresAreDeliveredAndRetried) {
    for (const FlushFailureCase& c : kFlushFailures) {
        SCOPED_TRACE(c.name);
        std::string path = Write(OneHeldBlock());
        Disk disk = Open(path, c.mode);
        ASSERT_TRUE(disk);
        // A sector inside one unit of each block: in aligned mode the last
        // one stays held.
        std::vector<uint8_t> sector = Pattern(512, 6);
        // Both targets start a unit, 4096 bytes into their block. Block 3 is absent and needs an
        // entry; block 1 is held and leaves the table unchanged.
        const uint64_t target = c.allocate ? 3 * kMiB + 4096 : kMiB + 4096;
        ASSERT_EQ(QvVhdxWrite(disk.get(), sector.data(), target, 512).code, 0);
        ASSERT_EQ(disk->bat_dirty, c.allocate ? 1 : 0);
        ASSERT_EQ(Holds(disk.get()), c.mode.aligned);

        // Armed only after the preparing write, so call number 1 in a plan is the first such call
        // made by the flush itself.
        qv::OsFaultArm(c.plan);
        QvVhdxStatus status = QvVhdxFlush(disk.get());
        EXPECT_TRUE(qv::OsFaultFired());
        qv::OsFaultDisarm();
        EXPECT_EQ(status.code, c.code);
        // The system error is kept as Windows gives it, next to the negated code, and the source
        // named is the system layer instead of the library's front.
        EXPECT_EQ(status.system_error, c.system_error);
        EXPECT_EQ(status.has_system_error, 1u);
        EXPECT_STREQ(status.file, "qvos_win");
        EXPECT_EQ(ErrorHeads(log), c.heads);
        EXPECT_EQ(disk->bat_dirty, c.bat_dirty);
        EXPECT_EQ(Holds(disk.get()), c.holds);
        log.Clear();

        // The retry runs with the fault gone and has to succeed using only what the failed flush
        // kept.
        qvtest::io::CountOsCalls();
        ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
        // A changed table goes out between two barriers.
        EXPECT_EQ(OsCalls(qv::OsCallKind::kFlush), c.bat_dirty ? 2u : 1u);
        // A lower bound made of the work left over: a failed unit write with a dirty table needs
        // at least two writes, one for the unit and one for the page; a fault on the barrier
        // behind the table still requires the page to be written again.
        EXPECT_GE(OsCalls(qv::OsCallKind::kWrite), (c.bat_dirty ? 1u : 0u) + (c.holds ? 1u : 0u));
        qv::OsFaultDisarm();
        EXPECT_EQ(disk->bat_dirty, 0);
        EXPECT_FALSE(Holds(disk.get()));
        disk.reset();  // nothing is left to write
        EXPECT_EQ(ReadBack(path, target, 512), sector);
        EXPECT_TRUE(log.lines().empty());
    }
}

// ---- close ------------------------------------------------------------------------------------

TEST_F(EntryPointsTest, CloseWritesTheTableAndHeldBytesSoAReopenReadsThem) {
    for (const Mode& mode : {kCached, kAligned}) {
        SCOPED_TRACE(mode.name);
        std::string path = Write(OneHeldBlock());
        Disk disk = Open(path, mode);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> into_new = Pattern(3 * 512, 7);
        std::vector<uint8_t> into_held = Pattern(512, 8);
        // Three sectors at 1024 lie inside the first unit of absent block 5, and the next write
        // goes to a unit of block 1. Neither is flushed, so whatever the cached or aligned mode
        // still owes the file is left for the close to write.
        ASSERT_EQ(QvVhdxWrite(disk.get(), into_new.data(), 5 * kMiB + 1024, into_new.size()).code, 0);
        ASSERT_EQ(QvVhdxWrite(disk.get(), into_held.data(), kMiB + 3 * 512, 512).code, 0);
        // The place is fixed as soon as the block is allocated, before the table reaches the file.
        // It is read now because the handle is about to go.
        const uint64_t placed = qv::BatEntryFileOffset(qvtest::BatEntryAt(disk.get(), 5));
        QvVhdxClose(disk.release());
        EXPECT_TRUE(log.lines().empty());

        Disk reopened = Open(path, Mode{"read-only", true, false});
        ASSERT_TRUE(reopened);
        // An entry combines the block's file offset with its state. Equality shows that the close
        // stored the same place and marked the block fully present.
        EXPECT_EQ(qvtest::BatEntryAt(reopened.get(), 5), placed | qv::kPayloadBlockFullyPresent);
        std::vector<uint8_t> bytes(into_new.size());
        ASSERT_EQ(QvVhdxRead(reopened.get(), bytes.data(), 5 * kMiB + 1024, bytes.size()).code, 0);
        EXPECT_EQ(bytes, into_new);
        bytes.resize(512);
        ASSERT_EQ(QvVhdxRead(reopened.get(), bytes.data(), kMiB + 3 * 512, 512).code, 0);
        EXPECT_EQ(bytes, into_held);
    }
}

// Close returns nothing: a flush that fails inside it says so to the sink,
// and the handle is released all the same.
TEST_F(EntryPointsTest, CloseDeliversAFailedFlushAndStillReleases) {
    std::string path = Write(OneHeldBlock());
    Disk disk = Open(path, kCached);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> sector = Pattern(512, 9);
    // Block 6 is absent and the disk is cached, so the sector goes to the file now and only the
    // table is left. The first write after arming is therefore the table's page.
    ASSERT_EQ(QvVhdxWrite(disk.get(), sector.data(), 6 * kMiB, 512).code, 0);
    qv::OsFaultArm({qv::OsCallKind::kWrite, 1, kDiskFull});
    // release() hands the handle over, so the wrapper does not close it a second time when it goes
    // out of scope.
    QvVhdxClose(disk.release());
    EXPECT_TRUE(qv::OsFaultFired());
    qv::OsFaultDisarm();
    EXPECT_EQ(ErrorHeads(log), (Heads{Report("Write to the file failed", kDiskFull),
                                      Report("Failed to write BAT back to the disk", kDiskFull)}));
    log.Clear();
    // Released: the file opens for writing again. The table never reached
    // it, so the block is still absent there.
    Disk again = Open(path, kCached);
    ASSERT_TRUE(again);
    EXPECT_EQ(qv::BatEntryState(qvtest::BatEntryAt(again.get(), 6)), qv::kPayloadBlockNotPresent);
}

// Links three independent images by hand through their parent pointers, then closes only the
// child. That one close has to release the handles of all three levels.
TEST_F(EntryPointsTest, CloseReleasesAThreeLevelChain) {
    std::vector<std::string> paths = {Write(OneHeldBlock(), "child.vhdx"),
                                      Write(OneHeldBlock(), "parent.vhdx"),
                                      Write(OneHeldBlock(), "grandparent.vhdx")};
    Disk child = Open(paths[0], kCached);
    Disk parent = Open(paths[1], Mode{"read-only", true, false});
    Disk grandparent = Open(paths[2], Mode{"read-only", true, false});
    ASSERT_TRUE(child && parent && grandparent);
    // Each link takes over ownership. The grandparent has to be attached first, because releasing
    // the parent into the child empties the wrapper through which it is reached here.
    parent->parent = grandparent.release();
    child->parent = parent.release();
    // While they are open nobody may open them for writing.
    for (const std::string& path : paths) {
        Disk other;
        // -32 is the negated Windows sharing violation. It proves that all three files are really
        // held open, which gives the reopening at the end its meaning.
        EXPECT_EQ(qvtest::io::OpenDisk(path, OpenOptions{}, log.sink(), &other).code, -32) << path;
    }
    // The refused opens may have logged; from here on the log covers only the write and the close.
    log.Clear();
    std::vector<uint8_t> sector = Pattern(512, 10);
    ASSERT_EQ(QvVhdxWrite(child.get(), sector.data(), 0, 512).code, 0);
    QvVhdxClose(child.release());
    EXPECT_TRUE(log.lines().empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Opening for writing was refused while the chain was open, so success now shows that the
        // handle of this level is gone.
        Disk reopened = Open(path, kCached);
        EXPECT_TRUE(reopened);
    }
    EXPECT_EQ(ReadBack(paths[0], 0, 512), sector);
}

}  // namespace
