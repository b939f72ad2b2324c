// The block I/O engine on files composed byte by byte: its checks in order,
// every block state on reading and writing, the allocation of new blocks,
// the parent branches on hand-made chains, and every failure it reports.
#include "io/block_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "frame/disk.h"
#include "io/backends.h"
#include "io/bat.h"
#include "io/flush.h"
#include "io/io_support.h"
#include "qvos_win/os_fault.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"
#include "support/bat_entries.h"

namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;
using qvtest::io::CallerBuffer;
using qvtest::io::Disk;
using qvtest::io::ErrorHeads;
using qvtest::io::FileCalls;
using qvtest::io::FirstDifference;
using qvtest::io::OsCalls;
using qvtest::io::Pattern;
using qvtest::io::Report;
using Heads = std::vector<std::string>;

constexpr uint64_t kDiskSize = 8 * kMiB;  // the builder's default: 8 blocks of 1 MiB
constexpr uint8_t kUntouched = 0x5A;

class BlockIoTest : public qvtest::TempDirTest {
protected:
    void TearDown() override { qv::OsFaultDisarm(); }

    Disk Open(const VhdxBuilder& builder, const std::string& name = "disk.vhdx",
              bool read_only = false) {
        std::string path = File(name);
        EXPECT_TRUE(builder.WriteTo(path));
        Disk disk;
        qvtest::io::OpenOptions options;
        options.read_only = read_only;
        QvVhdxStatus status = qvtest::io::OpenDisk(path, options, log.sink(), &disk);
        EXPECT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        log.Clear();
        return disk;
    }

    // A child handle with its parents hung under it by hand, nearest first;
    // all share the recorder. Releasing the child releases the chain.
    Disk OpenChain(const VhdxBuilder& child, const std::vector<VhdxBuilder>& parents) {
        Disk disk = Open(child, "child.vhdx");
        QvVhdxDisk* last = disk.get();
        for (size_t k = 0; k < parents.size() && last; ++k) {
            Disk parent = Open(parents[k], "parent" + std::to_string(k) + ".vhdx", true);
            if (!parent) return nullptr;
            last->parent = parent.release();
            last = last->parent;
        }
        return disk;
    }

    // Bytes of the disk's file, read past the engine.
    std::vector<uint8_t> FileBytes(QvVhdxDisk* disk, uint64_t offset, uint64_t length) {
        std::vector<uint8_t> bytes(length);
        QvVhdxStatus status = qv::ReadFileAt(disk, bytes.data(), offset, length);
        EXPECT_EQ(status.code, 0) << "file read at " << offset;
        return bytes;
    }

    uint64_t PhysicalSize(QvVhdxDisk* disk) {
        uint64_t size = 0;
        EXPECT_TRUE(qv::OsGetFileSize(disk->file, &size));
        return size;
    }

    uint64_t Entry(QvVhdxDisk* disk, uint64_t block) {
        return qvtest::BatEntryAt(disk, qv::BatIndex(block, disk->chunk_ratio));
    }

    qvtest::LogRecorder log;
};

void ExpectFailure(const QvVhdxStatus& status, int32_t code, uint32_t system_error,
                   const char* module) {
    EXPECT_EQ(status.code, code);
    EXPECT_EQ(status.system_error, system_error);
    EXPECT_EQ(status.has_system_error, system_error != 0 ? 1u : 0u);
    EXPECT_STREQ(status.file, module);
}

// ---- checks -----------------------------------------------------------------

struct CheckCase {
    const char* name;
    uint32_t sector;
    uint64_t offset;
    uint64_t length;
    std::string line;  // the one level-2 line, exactly
};

const CheckCase kChecks[] = {
    {"end past the disk", 512, kDiskSize - 512, 1024, "I/O is out of range"},
    {"range first: start past the disk and unaligned", 512, kDiskSize + 1, 700,
     "I/O is out of range"},
    {"end wraps past 2^64", 512, ~uint64_t{0} - 511, 1024, "I/O is out of range"},
    {"length wraps past 2^64", 512, 512, ~uint64_t{0} - 511, "I/O is out of range"},
    {"zero length at 0", 512, 0, 0, "Zero number of blocks or sectors"},
    {"zero length before the alignment check", 512, 256, 0, "Zero number of blocks or sectors"},
    {"zero length at the end", 512, kDiskSize, 0, "Zero number of blocks or sectors"},
    {"offset unaligned", 512, 256, 512, "IO offset 0x100 is unaligned"},
    {"offset first: both unaligned", 512, 0x12345, 700, "IO offset 0x12345 is unaligned"},
    {"offset unaligned, end at the end", 512, kDiskSize - 256, 256,
     "IO offset 0x7fff00 is unaligned"},
    {"length unaligned", 512, 0, 700, "IO length 700 is unaligned"},
    {"4096-byte sectors, offset of one 512", 4096, 512, 4096, "IO offset 0x200 is unaligned"},
    {"4096-byte sectors, length of one 512", 4096, 4096, 512, "IO length 512 is unaligned"},
};

TEST_F(BlockIoTest, ChecksComeInOrderAndTouchNothing) {
    Disk disks[2];
    for (int k = 0; k < 2; ++k) {
        VhdxBuilder builder;
        builder.geometry().logical_sector_size = k == 0 ? 512 : 4096;
        builder.AllocateBlock(0, 0x11);
        disks[k] = Open(builder, "disk" + std::to_string(k) + ".vhdx");
        ASSERT_TRUE(disks[k]);
    }
    for (const CheckCase& c : kChecks) {
        for (bool is_read : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (is_read ? " read" : " write"));
            QvVhdxDisk* disk = disks[c.sector == 512 ? 0 : 1].get();
            uint64_t file_size = disk->file_size;
            CallerBuffer buffer(64 * 1024, 0);
            buffer.Fill(kUntouched);
            std::vector<uint8_t> before = buffer.bytes();

            qvtest::io::CountOsCalls();
            QvVhdxStatus status = qv::BlockIo(is_read, disk, buffer.data(), c.offset, c.length);
            EXPECT_EQ(FileCalls(), 0u);
            qv::OsFaultDisarm();

            ExpectFailure(status, -87, 0, "qvvhdx");
            bool is_report = c.line.rfind("IO ", 0) != 0;
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, 2u);
            if (is_report) {
                // A status report: the message, then the record's system error.
                EXPECT_EQ(ErrorHeads(log), Heads{Report(c.line)});
            } else {
                // A plain line: no " : error" part.
                EXPECT_EQ(log.lines()[0].text, c.line);
            }
            EXPECT_EQ(buffer.bytes(), before);
            EXPECT_EQ(disk->file_size, file_size);
            EXPECT_EQ(disk->bat_dirty, 0);
            log.Clear();
        }
    }
}

TEST_F(BlockIoTest, TheLastSectorIsInsideAndTheWholeDiskInOneCall) {
    for (uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        VhdxBuilder builder;
        builder.geometry().logical_sector_size = sector;
        std::vector<uint8_t> last = Pattern(kMiB, 7);
        builder.AllocateBlock(7, last);
        Disk disk = Open(builder);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> bytes(kDiskSize, kUntouched);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), bytes.data(), kDiskSize - sector, sector).code, 0);
        EXPECT_EQ(0, std::memcmp(bytes.data(), last.data() + kMiB - sector, sector));
        ASSERT_EQ(qv::BlockIo(true, disk.get(), bytes.data(), 0, kDiskSize).code, 0);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7 * kMiB),
                  std::vector<uint8_t>(7 * kMiB, 0));
        EXPECT_EQ(0, std::memcmp(bytes.data() + 7 * kMiB, last.data(), kMiB));
        std::vector<uint8_t> sector_bytes = Pattern(sector, 8);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), sector_bytes.data(), kDiskSize - sector, sector).code,
                  0);
        EXPECT_EQ(qv::BlockIo(true, disk.get(), bytes.data(), kDiskSize - sector, 2 * sector).code,
                  -87);
        EXPECT_EQ(ErrorHeads(log), Heads{Report("I/O is out of range")});
    }
}

// ---- block states -------------------------------------------------------------

// Blocks 0 to 7 in states 0 to 7; every block but 0 has bytes in the file
// at the place its entry names, so a state read from the file shows.
class BlockStatesTest : public BlockIoTest {
protected:
    void SetUp() override {
        for (uint32_t state = 1; state < 8; ++state) {
            content[state] = Pattern(kMiB, 100 + state);
            builder.AllocateBlock(state, content[state], state);
        }
        disk = Open(builder);
        ASSERT_TRUE(disk);
        bat_before = qvtest::BatEntries(disk.get());
        file_size_before = disk->file_size;
    }

    // What a read of virtual byte v yields into a buffer that held kUntouched.
    uint8_t Expected(uint64_t v) const {
        uint32_t state = static_cast<uint32_t>(v / kMiB);
        if (state <= 3) return 0;
        if (state == 4 || state == 5) return kUntouched;
        return content[state][v % kMiB];
    }

    void ExpectNothingChanged() {
        EXPECT_EQ(qvtest::BatEntries(disk.get()), bat_before);
        EXPECT_EQ(disk->file_size, file_size_before);
        EXPECT_EQ(PhysicalSize(disk.get()), file_size_before);
        EXPECT_EQ(disk->bat_dirty, 0);
    }

    VhdxBuilder builder;
    std::vector<uint8_t> content[8];
    Disk disk;
    std::vector<uint64_t> bat_before;
    uint64_t file_size_before = 0;
};

TEST_F(BlockStatesTest, ReadGivesZerosPassesOverOrReadsByState) {
    struct Window {
        uint64_t offset;
        uint64_t length;
    };
    const Window windows[] = {
        {0, 7 * kMiB},                     // states 0 to 6 in one call
        {3 * kMiB - 512, 1024},            // 2 into 3
        {4 * kMiB - 1536, 3072},           // zeros into a passed-over block
        {5 * kMiB + 1024, kMiB + 2048},    // passed over into present, mid-block
        {6 * kMiB + 3 * 4096 + 512, 512},  // one sector inside a present block
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(testing::Message() << w.offset << "+" << w.length);
        std::vector<uint8_t> bytes(w.length, kUntouched);
        qvtest::io::CountOsCalls();
        ASSERT_EQ(qv::BlockIo(true, disk.get(), bytes.data(), w.offset, w.length).code, 0);
        bool touches_present = w.offset + w.length > 6 * kMiB;
        EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), touches_present ? 1u : 0u);
        EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite) + OsCalls(qv::OsCallKind::kSetSize), 0u);
        qv::OsFaultDisarm();
        for (uint64_t i = 0; i < w.length; ++i)
            if (bytes[i] != Expected(w.offset + i)) {
                ADD_FAILURE() << "byte " << w.offset + i << " is " << int(bytes[i]) << ", not "
                              << int(Expected(w.offset + i));
                break;
            }
    }
    EXPECT_TRUE(log.lines().empty());
    ExpectNothingChanged();
}

TEST_F(BlockStatesTest, WritePassesOverStates4And5AndWritesState6InPlace) {
    std::vector<uint8_t> data = Pattern(3 * kMiB, 9);
    ASSERT_EQ(qv::BlockIo(false, disk.get(), data.data(), 4 * kMiB, 3 * kMiB).code, 0);
    EXPECT_TRUE(log.lines().empty());
    ExpectNothingChanged();
    for (uint32_t state : {4u, 5u})
        EXPECT_EQ(FileBytes(disk.get(), builder.BlockFileOffset(state), kMiB), content[state])
            << state;
    EXPECT_EQ(FileBytes(disk.get(), builder.BlockFileOffset(6), kMiB),
              std::vector<uint8_t>(data.begin() + 2 * kMiB, data.end()));
    std::vector<uint8_t> back(3 * kMiB, kUntouched);
    ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 4 * kMiB, 3 * kMiB).code, 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 2 * kMiB),
              std::vector<uint8_t>(2 * kMiB, kUntouched));
    EXPECT_EQ(0, std::memcmp(back.data() + 2 * kMiB, data.data() + 2 * kMiB, kMiB));
}

// Without a parent a partially present block has nowhere to take its clear
// sectors from: the file is corrupt there, and nothing of the block is read
// or written.
TEST_F(BlockStatesTest, PartiallyPresentWithoutAParentIsRefusedAfterEarlierBlocksMoved) {
    const uint64_t offset = 6 * kMiB + 512;
    const uint64_t length = 2 * kMiB - 512;
    std::vector<uint8_t> bytes(length, kUntouched);
    QvVhdxStatus status = qv::BlockIo(true, disk.get(), bytes.data(), offset, length);
    ExpectFailure(status, -1392, 0, "qvvhdx");
    EXPECT_EQ(ErrorHeads(log),
              Heads{Report("Block 7 is partially present in a disk without a parent")});
    EXPECT_EQ(0, std::memcmp(bytes.data(), content[6].data() + 512, kMiB - 512));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + (kMiB - 512), bytes.end()),
              std::vector<uint8_t>(kMiB, kUntouched));

    log.Clear();
    std::vector<uint8_t> data = Pattern(length, 10);
    status = qv::BlockIo(false, disk.get(), data.data(), offset, length);
    ExpectFailure(status, -1392, 0, "qvvhdx");
    EXPECT_EQ(ErrorHeads(log),
              Heads{Report("Block 7 is partially present in a disk without a parent")});
    std::vector<uint8_t> block6 = FileBytes(disk.get(), builder.BlockFileOffset(6), kMiB);
    EXPECT_EQ(0, std::memcmp(block6.data(), content[6].data(), 512));
    EXPECT_EQ(0, std::memcmp(block6.data() + 512, data.data(), kMiB - 512));
    EXPECT_EQ(FileBytes(disk.get(), builder.BlockFileOffset(7), kMiB), content[7]);
    ExpectNothingChanged();
}

// The extents tell each block as a read finds it, from the same rule: zeros
// for states 0 to 3 without a parent, undefined for 4 and 5, data for 6, and
// for a partially present block without a parent the read's own failure
// rather than data a read would refuse.
TEST_F(BlockStatesTest, ExtentsTellEachStateAsTheReadFindsIt) {
    QvVhdxExtent extents[8];
    QvVhdxExtentList list{};
    list.size = sizeof list;
    list.extents = extents;
    list.capacity = 8;
    ASSERT_EQ(QvVhdxGetExtents(disk.get(), 0, 7 * kMiB, &list).code, 0);
    ASSERT_EQ(list.count, 3u);
    const uint32_t sources[] = {QVVHDX_EXTENT_ZERO, QVVHDX_EXTENT_UNDEFINED, QVVHDX_EXTENT_DATA};
    const uint64_t offsets[] = {0, 4 * kMiB, 6 * kMiB, 7 * kMiB};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(extents[i].offset, offsets[i]) << i;
        EXPECT_EQ(extents[i].length, offsets[i + 1] - offsets[i]) << i;
        EXPECT_EQ(extents[i].source, sources[i]) << i;
    }

    const uint64_t offset = 7 * kMiB + 4096;
    std::vector<uint8_t> bytes(4096, kUntouched);
    log.Clear();
    const QvVhdxStatus read = qv::BlockIo(true, disk.get(), bytes.data(), offset, 4096);
    ExpectFailure(read, -1392, 0, "qvvhdx");
    const Heads read_heads = ErrorHeads(log);
    log.Clear();
    const QvVhdxStatus told = QvVhdxGetExtents(disk.get(), offset, 4096, &list);
    ExpectFailure(told, -1392, 0, "qvvhdx");
    EXPECT_EQ(ErrorHeads(log), read_heads);
    EXPECT_EQ(read_heads, Heads{Report("Block 7 is partially present in a disk without a parent")});
    ExpectNothingChanged();
}

// ---- allocation ----------------------------------------------------------------

// Bits 3 to 19 of an entry, which every change keeps.
constexpr uint64_t kReservedBits = 0xABCD8;

TEST_F(BlockIoTest, WriteToAnAbsentBlockAllocatesAtFileSize) {
    struct Case {
        uint32_t state;
        bool zeros;  // without a parent, zeros are written like any data
    };
    for (Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, false}, Case{0, true}}) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << (c.zeros ? " zeros" : ""));
        VhdxBuilder builder;
        // A stale offset and reserved bits in the entry of block 3.
        builder.SetBatEntryRaw(3, (uint64_t{77} << 20) | kReservedBits | c.state);
        // The file is longer than its last block: new blocks go at its end.
        builder.file_size() = 6 * kMiB;
        Disk disk = Open(builder);
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        ASSERT_EQ(end, 6 * kMiB);

        std::vector<uint8_t> sector = c.zeros ? std::vector<uint8_t>(512, 0) : Pattern(512, 3);
        qvtest::io::CountOsCalls();
        ASSERT_EQ(qv::BlockIo(false, disk.get(), sector.data(), 3 * kMiB + 3 * 512, 512).code, 0);
        EXPECT_EQ(OsCalls(qv::OsCallKind::kSetSize), 1u);
        EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 1u);
        EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), 0u);
        qv::OsFaultDisarm();

        EXPECT_EQ(Entry(disk.get(), 3), end | kReservedBits | qv::kPayloadBlockFullyPresent);
        EXPECT_EQ(disk->file_size, end + kMiB);
        EXPECT_EQ(PhysicalSize(disk.get()), end + kMiB);
        EXPECT_EQ(disk->bat_dirty, 1);
        std::vector<uint8_t> expected(kMiB, 0);
        std::memcpy(expected.data() + 3 * 512, sector.data(), 512);
        EXPECT_EQ(FileBytes(disk.get(), end, kMiB), expected);
        std::vector<uint8_t> back(kMiB, kUntouched);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 3 * kMiB, kMiB).code, 0);
        EXPECT_EQ(back, expected);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(BlockIoTest, BlocksOfOneWriteAreAllocatedInBlockOrder) {
    VhdxBuilder builder;
    std::vector<uint8_t> held = Pattern(kMiB, 30);
    builder.AllocateBlock(3, held);
    Disk disk = Open(builder);
    ASSERT_TRUE(disk);
    const uint64_t end = disk->file_size;
    const uint64_t held_entry = Entry(disk.get(), 3);
    // The end of block 2, all of block 3 (held) and the start of block 4.
    const uint64_t offset = 3 * kMiB - 1024;
    const uint64_t length = kMiB + 2048;
    std::vector<uint8_t> data = Pattern(length, 31);
    ASSERT_EQ(qv::BlockIo(false, disk.get(), data.data(), offset, length).code, 0);
    EXPECT_EQ(Entry(disk.get(), 2), end | qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(Entry(disk.get(), 3), held_entry);
    EXPECT_EQ(Entry(disk.get(), 4), (end + kMiB) | qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(disk->file_size, end + 2 * kMiB);
    std::vector<uint8_t> block2 = FileBytes(disk.get(), end, kMiB);
    EXPECT_EQ(0, std::memcmp(block2.data() + kMiB - 1024, data.data(), 1024));
    EXPECT_EQ(FileBytes(disk.get(), qv::BatEntryFileOffset(held_entry), kMiB),
              std::vector<uint8_t>(data.begin() + 1024, data.begin() + 1024 + kMiB));
    std::vector<uint8_t> block4 = FileBytes(disk.get(), end + kMiB, kMiB);
    EXPECT_EQ(0, std::memcmp(block4.data(), data.data() + 1024 + kMiB, 1024));
    std::vector<uint8_t> back(length);
    ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), offset, length).code, 0);
    EXPECT_EQ(back, data);
}

TEST_F(BlockIoTest, ReadOfANeverWrittenBlockGrowsNothing) {
    Disk disk = Open(VhdxBuilder());
    ASSERT_TRUE(disk);
    const uint64_t end = disk->file_size;
    std::vector<uint8_t> bytes(2 * kMiB, kUntouched);
    qvtest::io::CountOsCalls();
    ASSERT_EQ(qv::BlockIo(true, disk.get(), bytes.data(), 2 * kMiB, 2 * kMiB).code, 0);
    EXPECT_EQ(FileCalls(), 0u);
    qv::OsFaultDisarm();
    EXPECT_EQ(bytes, std::vector<uint8_t>(2 * kMiB, 0));
    EXPECT_EQ(disk->file_size, end);
    EXPECT_EQ(PhysicalSize(disk.get()), end);
    EXPECT_EQ(disk->bat_dirty, 0);
}

// An entry that names a place behind the end of the file is a short read,
// never a read past the caller's buffer.
TEST_F(BlockIoTest, BlockBeyondTheEndOfTheFileIsAShortRead) {
    VhdxBuilder builder;
    builder.geometry().block_size = 2 * kMiB;
    builder.AllocateBlock(0, Pattern(2 * kMiB, 40));  // at 4 MiB; the file is cut inside it
    builder.file_size() = 5 * kMiB;
    builder.SetBatEntry(1, qv::kPayloadBlockFullyPresent, 64 * kMiB);
    Disk disk = Open(builder, "disk.vhdx", true);
    ASSERT_TRUE(disk);
    struct Window {
        uint64_t offset;
        uint64_t length;
    };
    for (Window w : {Window{2 * kMiB, 4096}, Window{kMiB, 4096}, Window{kMiB - 4096, 8192}}) {
        SCOPED_TRACE(testing::Message() << w.offset << "+" << w.length);
        CallerBuffer buffer(w.length, 0);
        QvVhdxStatus status = qv::BlockIo(true, disk.get(), buffer.data(), w.offset, w.length);
        ExpectFailure(status, -23, 0, "qvvhdx");
        // The plain read is silent about a short read; the engine reports it.
        EXPECT_EQ(ErrorHeads(log), Heads{Report("Read from the file failed")});
        EXPECT_TRUE(buffer.GuardsIntact());
        log.Clear();
    }
    std::vector<uint8_t> inside(4096);
    EXPECT_EQ(qv::BlockIo(true, disk.get(), inside.data(), kMiB - 4096, 4096).code, 0);
}

// The same through the aligner, from memory at odd addresses, and for
// entries that name places no file reaches: the read fails, and nothing
// lands outside the caller's buffer.
TEST_F(BlockIoTest, BlockBeyondTheEndOfTheFileFailsInsideTheBufferInEveryMode) {
    VhdxBuilder builder;
    builder.geometry().block_size = 2 * kMiB;
    const std::vector<uint8_t> block0 = Pattern(2 * kMiB, 40);
    builder.AllocateBlock(0, block0);  // at 4 MiB; the file is cut inside it
    builder.file_size() = 5 * kMiB;
    builder.SetBatEntry(1, qv::kPayloadBlockFullyPresent, 64 * kMiB);
    builder.SetBatEntry(2, qv::kPayloadBlockFullyPresent, (uint64_t{1} << 63) - kMiB);
    builder.SetBatEntry(3, qv::kPayloadBlockFullyPresent, ~uint64_t{0xFFFFF});
    const std::string path = File("disk.vhdx");
    ASSERT_TRUE(builder.WriteTo(path));
    struct Window {
        uint64_t offset;
        uint64_t length;
        bool short_read;  // else any failure will do: the place is past what files may hold
    };
    const Window windows[] = {
        {2 * kMiB, 4096, true},           {kMiB, 4096, true},
        {kMiB - 4096, 8192, true},        {kMiB - 512, 1024, true},
        {2 * kMiB + 512, 2 * kMiB, true}, {4 * kMiB + 2 * kMiB - 4096, 8192, false},
        {6 * kMiB + 512, 4096, false},    {6 * kMiB, kMiB, false},
    };
    for (bool aligned : {false, true}) {
        qvtest::io::OpenOptions options;
        options.read_only = true;
        options.unbuffered = aligned;
        options.forced_alignment = aligned ? 4096 : 0;
        Disk disk;
        ASSERT_EQ(qvtest::io::OpenDisk(path, options, log.sink(), &disk).code, 0);
        ASSERT_EQ(qv::InAlignedMode(disk.get()), aligned);
        log.Clear();
        for (const Window& w : windows) {
            for (size_t misalignment : {size_t{0}, size_t{1}, size_t{513}}) {
                SCOPED_TRACE(testing::Message() << (aligned ? "aligned " : "cached ") << w.offset
                                                << "+" << w.length << " at +" << misalignment);
                if (!aligned && misalignment != 0) continue;
                CallerBuffer buffer(w.length, misalignment);
                buffer.Fill(kUntouched);
                QvVhdxStatus status = qv::BlockIo(true, disk.get(), buffer.data(), w.offset, w.length);
                if (w.short_read) {
                    ExpectFailure(status, -23, 0, "qvvhdx");
                } else {
                    EXPECT_NE(status.code, 0);
                }
                ASSERT_FALSE(log.At(2).empty());
                EXPECT_EQ(log.At(2).back().rfind("Read from the file failed : ", 0), 0u)
                    << log.At(2).back();
                EXPECT_TRUE(buffer.GuardsIntact());
                log.Clear();
            }
        }
        std::vector<uint8_t> inside(4096);
        EXPECT_EQ(qv::BlockIo(true, disk.get(), inside.data(), kMiB - 4096, 4096).code, 0);
        EXPECT_EQ(0, std::memcmp(inside.data(), block0.data() + kMiB - 4096, 4096));
    }
}

// ---- failures without a parent --------------------------------------------------

struct FailureCase {
    const char* name;
    bool is_read;
    qv::OsFaultPlan plan;
    int32_t code;
    uint32_t system_error;
    const char* module;
    Heads heads;
    // Afterwards, with `end` the file size before the call:
    bool absent_block_placed;  // block 2's entry holds `end` and file_size moved on
    uint32_t absent_block_state;
    // Block 1's part of the request: 0 not written, 1 written, 2 not looked
    // at (a short write leaves part of it in the file).
    int held_piece;
    uint8_t bat_dirty;
};

constexpr uint32_t kDiskFull = qv::kErrorDiskFull;
constexpr uint32_t kDenied = qv::kErrorAccessDenied;

const FailureCase kFailures[] = {
    {"the extension",
     false,
     {qv::OsCallKind::kSetSize, 1, kDiskFull},
     -112,
     kDiskFull,
     "qvos_win",
     {Report("Failed to extend disk's file", kDiskFull)},
     true,
     qv::kPayloadBlockNotPresent,
     true,
     0},
    {"the piece into the new block",
     false,
     {qv::OsCallKind::kWrite, 2, kDiskFull},
     -112,
     kDiskFull,
     "qvos_win",
     {Report("Write to the file failed", kDiskFull), Report("Failed to write modified data", kDiskFull)},
     true,
     qv::kPayloadBlockFullyPresent,
     true,
     1},
    {"the piece into the held block",
     false,
     {qv::OsCallKind::kWrite, 1, kDiskFull},
     -112,
     kDiskFull,
     "qvos_win",
     {Report("Write to the file failed", kDiskFull), Report("Failed to write modified data", kDiskFull)},
     false,
     0,
     false,
     0},
    {"a short write",
     false,
     {qv::OsCallKind::kWrite, 1, 0, true},
     -31,
     0,
     "qvos_win",
     {Report("Write to the file failed"), Report("Failed to write modified data")},
     false,
     0,
     2,
     0},
    {"the file read",
     true,
     {qv::OsCallKind::kRead, 1, kDenied},
     -5,
     kDenied,
     "qvos_win",
     {Report("Read from the file failed", kDenied), Report("Read from the file failed", kDenied)},
     false,
     0,
     false,
     0},
    {"a short read",
     true,
     {qv::OsCallKind::kRead, 1, 0, true},
     -23,
     0,
     "qvvhdx",
     {Report("Read from the file failed")},
     false,
     0,
     false,
     0},
};

TEST_F(BlockIoTest, FailuresGiveTheirRecordAndMessagesAndKeepWhatWasDone) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder;
        std::vector<uint8_t> held = Pattern(kMiB, 50);
        builder.AllocateBlock(1, held);
        Disk disk = Open(builder);
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        const uint64_t held_entry = Entry(disk.get(), 1);
        // The second half of block 1 (held) and the first of block 2 (absent).
        const uint64_t offset = kMiB + kMiB / 2;
        const uint64_t length = kMiB;
        std::vector<uint8_t> data = Pattern(length, 51);
        qv::OsFaultArm(c.plan);
        QvVhdxStatus status = qv::BlockIo(c.is_read, disk.get(), data.data(), offset, length);
        EXPECT_TRUE(qv::OsFaultFired());
        qv::OsFaultDisarm();

        ExpectFailure(status, c.code, c.system_error, c.module);
        EXPECT_EQ(ErrorHeads(log), c.heads);
        EXPECT_EQ(Entry(disk.get(), 1), held_entry);
        if (c.absent_block_placed) {
            // The entry changes only once its block is in place.
            EXPECT_EQ(Entry(disk.get(), 2), c.absent_block_state == qv::kPayloadBlockFullyPresent
                                                ? (end | c.absent_block_state)
                                                : 0u);
            EXPECT_EQ(disk->file_size, end + kMiB);
        } else {
            EXPECT_EQ(Entry(disk.get(), 2), 0u);
            EXPECT_EQ(disk->file_size, end);
            EXPECT_EQ(PhysicalSize(disk.get()), end);
        }
        EXPECT_EQ(disk->bat_dirty, c.bat_dirty);
        if (!c.is_read && c.held_piece != 2) {
            std::vector<uint8_t> block1 = FileBytes(disk.get(), qv::BatEntryFileOffset(held_entry), kMiB);
            std::vector<uint8_t> expected = held;
            if (c.held_piece == 1) std::memcpy(expected.data() + kMiB / 2, data.data(), kMiB / 2);
            EXPECT_EQ(block1, expected);
        }
        log.Clear();
    }
}

// ---- parents ------------------------------------------------------------------------

// A builder whose blocks hold the given seeds' patterns.
VhdxBuilder WithBlocks(const std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
    VhdxBuilder builder;
    for (auto [block, seed] : blocks) builder.AllocateBlock(block, Pattern(kMiB, seed));
    return builder;
}

TEST_F(BlockIoTest, AbsentBlocksReadThroughTwoAndThreeLevelChains) {
    struct Chain {
        const char* name;
        std::vector<VhdxBuilder> levels;  // child first
        std::vector<uint64_t> seed_of_block;  // 0: zeros
    };
    const Chain chains[] = {
        {"two levels",
         {WithBlocks({{2, 12}, {3, 13}}), WithBlocks({{0, 20}, {2, 22}})},
         {20, 0, 12, 13, 0, 0, 0, 0}},
        {"three levels",
         {WithBlocks({{2, 12}, {3, 13}}), WithBlocks({{1, 21}, {2, 22}}),
          WithBlocks({{0, 30}, {1, 31}, {5, 35}})},
         {30, 21, 12, 13, 0, 35, 0, 0}},
    };
    for (const Chain& chain : chains) {
        SCOPED_TRACE(chain.name);
        Disk disk = OpenChain(chain.levels[0],
                              std::vector<VhdxBuilder>(chain.levels.begin() + 1, chain.levels.end()));
        ASSERT_TRUE(disk);
        std::vector<uint8_t> expected;
        for (uint64_t seed : chain.seed_of_block) {
            std::vector<uint8_t> block = seed ? Pattern(kMiB, seed) : std::vector<uint8_t>(kMiB, 0);
            expected.insert(expected.end(), block.begin(), block.end());
        }
        struct Window {
            uint64_t offset;
            uint64_t length;
        };
        for (Window w : {Window{0, kDiskSize}, Window{kMiB - 1536, 2 * kMiB + 2048},
                         Window{5 * kMiB + 4096, 512}}) {
            SCOPED_TRACE(testing::Message() << w.offset << "+" << w.length);
            std::vector<uint8_t> bytes(w.length, kUntouched);
            ASSERT_EQ(qv::BlockIo(true, disk.get(), bytes.data(), w.offset, w.length).code, 0);
            EXPECT_EQ(qvtest::io::FirstDifference(bytes.data(), expected.data() + w.offset, w.length),
                      -1);
        }
        EXPECT_EQ(disk->bat_dirty, 0);
        EXPECT_TRUE(log.lines().empty());
        log.Clear();
    }
}

// A child's first write into a block it does not hold, by the state of the
// block's entry (which keeps a stale offset and reserved bits): the block
// goes to the end of the file, never to the stale place, and keeps the
// reserved bits. Around the piece it reads as it did before the write: the
// parent's data for NOT_PRESENT, UNDEFINED and UNMAPPED, which the child
// then copies in; zeros for ZERO, which hides the parent, so that block is
// the child's at once and nothing of the parent is read for it.
TEST_F(BlockIoTest, AChildsFirstWriteByTheStateOfItsEntry) {
    const struct {
        const char* name;
        uint32_t state;
        bool rest_from_parent;
    } cases[] = {
        {"not present", qv::kPayloadBlockNotPresent, true},
        {"undefined", qv::kPayloadBlockUndefined, true},
        {"zero", qv::kPayloadBlockZero, false},
        {"unmapped", qv::kPayloadBlockUnmapped, true},
    };
    const std::vector<uint8_t> parent_block = Pattern(kMiB, 80);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VhdxBuilder child;
        child.SetBatEntryRaw(3, (uint64_t{5} << 20) | kReservedBits | c.state);
        child.file_size() = 6 * kMiB;
        Disk disk = OpenChain(child, {WithBlocks({{3, 80}})});
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        ASSERT_EQ(end, 6 * kMiB);
        std::vector<uint8_t> expected =
            c.rest_from_parent ? parent_block : std::vector<uint8_t>(kMiB, 0);
        std::vector<uint8_t> before(kMiB);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), before.data(), 3 * kMiB, kMiB).code, 0);
        EXPECT_EQ(before, expected);

        std::vector<uint8_t> piece = Pattern(8192, 81);
        std::memcpy(expected.data() + 12288, piece.data(), piece.size());
        ASSERT_EQ(qv::BlockIo(false, disk.get(), piece.data(), 3 * kMiB + 12288, piece.size()).code, 0);
        const uint64_t placed = end | kReservedBits | qv::kPayloadBlockFullyPresent;
        EXPECT_EQ(Entry(disk.get(), 3), c.rest_from_parent ? (kReservedBits | c.state) | (uint64_t{5} << 20)
                                                           : placed);
        qvtest::io::CountOsCalls();
        ASSERT_EQ(qv::FlushDisk(disk.get()).code, 0);
        // Only a block still missing the parent's data reads the parent.
        EXPECT_EQ(OsCalls(qv::OsCallKind::kRead) != 0, c.rest_from_parent);
        qv::OsFaultDisarm();
        EXPECT_EQ(Entry(disk.get(), 3), placed);
        EXPECT_EQ(disk->file_size, end + kMiB);
        EXPECT_EQ(FileBytes(disk.get(), end, kMiB), expected);
        std::vector<uint8_t> back(kMiB);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 3 * kMiB, kMiB).code, 0);
        EXPECT_EQ(back, expected);
        EXPECT_TRUE(log.lines().empty());
        log.Clear();
    }
}

// The first write into a block the child lacks places the block and writes
// the piece alone; the rest of the block is the parent's until something
// else touches the block, and only then is it copied and named by the table.
TEST_F(BlockIoTest, FirstWriteLeavesTheRestToTheParentUntilTheBlockSettles) {
    std::vector<uint8_t> parent_block = Pattern(kMiB, 60);
    Disk disk = OpenChain(VhdxBuilder(), {WithBlocks({{0, 60}})});
    ASSERT_TRUE(disk);
    const uint64_t end = disk->file_size;
    std::vector<uint8_t> sector = Pattern(512, 61);

    qvtest::io::CountOsCalls();
    ASSERT_EQ(qv::BlockIo(false, disk.get(), sector.data(), 5 * 512, 512).code, 0);
    // The parent's table page (read when first needed), then its bytes under
    // the piece, to see that the piece changes something.
    EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), 2u);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kSetSize), 1u);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 1u);  // the piece
    qv::OsFaultDisarm();
    ASSERT_NE(disk->block_buffer, nullptr);
    const uint8_t* block_buffer = disk->block_buffer;
    EXPECT_EQ(Entry(disk.get(), 0), 0u);
    EXPECT_EQ(disk->file_size, end + kMiB);
    EXPECT_EQ(disk->bat_dirty, 0);

    // A read of the block settles it: the parent's bytes behind the piece and
    // in front of it go into the child's file, then the read comes from there.
    std::vector<uint8_t> expected = parent_block;
    std::memcpy(expected.data() + 5 * 512, sector.data(), 512);
    std::vector<uint8_t> back(kMiB);
    qvtest::io::CountOsCalls();
    ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 0, kMiB).code, 0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), 3u);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 2u);
    qv::OsFaultDisarm();
    EXPECT_EQ(back, expected);
    EXPECT_EQ(Entry(disk.get(), 0), end | qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(disk->bat_dirty, 1);
    EXPECT_EQ(FileBytes(disk.get(), end, kMiB), expected);

    // The next first write into a block uses the handle's buffer again: no
    // allocation, one write.
    qvtest::io::CountOsCalls();
    ASSERT_EQ(qv::BlockIo(false, disk.get(), sector.data(), 2 * kMiB + 512, 512).code, 0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kAllocate), 0u);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 1u);
    qv::OsFaultDisarm();
    EXPECT_EQ(disk->block_buffer, block_buffer);
    EXPECT_TRUE(log.lines().empty());
}

// Writes into a block with first writes fill it without a read of the
// parent beyond the first piece's start; the gaps they leave come from the
// parent when anything else touches the disk.
TEST_F(BlockIoTest, ContinuedWritesFillABlockWithoutTheParentsData) {
    Disk disk = OpenChain(VhdxBuilder(), {WithBlocks({{0, 62}, {1, 63}})});
    ASSERT_TRUE(disk);
    const uint64_t end = disk->file_size;
    const std::vector<uint8_t> data = Pattern(2 * kMiB, 64);
    // The middle, then behind it, then in front of it: each continues the
    // written part. Only the first piece asks the parent (its first 4 KiB
    // already differ).
    const struct {
        uint64_t at;
        uint64_t length;
    } pieces[] = {{256 * 1024, 256 * 1024}, {512 * 1024, 512 * 1024}, {0, 256 * 1024 + 4096}};
    qvtest::io::CountOsCalls();
    for (const auto& piece : pieces)
        ASSERT_EQ(qv::BlockIo(false, disk.get(), const_cast<uint8_t*>(data.data()) + piece.at, piece.at,
                              piece.length)
                      .code,
                  0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), 2u);  // the parent's table page and 4 KiB
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 3u);
    qv::OsFaultDisarm();
    EXPECT_EQ(Entry(disk.get(), 0), end | qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(FileBytes(disk.get(), end, kMiB), std::vector<uint8_t>(data.begin(), data.begin() + kMiB));

    // Block 1: a piece, then one behind a gap, both straight into the block;
    // a read elsewhere then copies the three gaps from the parent.
    std::vector<uint8_t> expected = Pattern(kMiB, 63);
    std::memcpy(expected.data() + 4096, data.data() + kMiB + 4096, 4096);
    std::memcpy(expected.data() + 65536, data.data() + kMiB + 65536, 4096);
    ASSERT_EQ(qv::BlockIo(false, disk.get(), const_cast<uint8_t*>(data.data()) + kMiB + 4096,
                          kMiB + 4096, 4096)
                  .code,
              0);
    EXPECT_EQ(Entry(disk.get(), 1), 0u);
    qvtest::io::CountOsCalls();
    ASSERT_EQ(qv::BlockIo(false, disk.get(), const_cast<uint8_t*>(data.data()) + kMiB + 65536,
                          kMiB + 65536, 4096)
                  .code,
              0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kRead), 0u);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite), 1u);
    qv::OsFaultDisarm();
    EXPECT_EQ(Entry(disk.get(), 1), 0u);
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(qv::BlockIo(true, disk.get(), sector.data(), kMiB, 512).code, 0);
    EXPECT_EQ(Entry(disk.get(), 1), (end + kMiB) | qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(FileBytes(disk.get(), end + kMiB, kMiB), expected);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(BlockIoTest, WritesEqualToTheParentsDataAllocateNothing) {
    std::vector<uint8_t> parent_block = Pattern(kMiB, 70);
    Disk disk = OpenChain(VhdxBuilder(), {WithBlocks({{0, 70}})});
    ASSERT_TRUE(disk);
    const uint64_t end = disk->file_size;

    // The parent's own bytes, and zeros where neither disk holds the block.
    std::vector<uint8_t> same(parent_block.begin() + 4096, parent_block.begin() + 8192);
    std::vector<uint8_t> zeros(8192, 0);
    qvtest::io::CountOsCalls();
    ASSERT_EQ(qv::BlockIo(false, disk.get(), same.data(), 4096, 4096).code, 0);
    ASSERT_EQ(qv::BlockIo(false, disk.get(), zeros.data(), 3 * kMiB, 8192).code, 0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kWrite) + OsCalls(qv::OsCallKind::kSetSize), 0u);
    qv::OsFaultDisarm();
    EXPECT_EQ(Entry(disk.get(), 0), 0u);
    EXPECT_EQ(Entry(disk.get(), 3), 0u);
    EXPECT_EQ(disk->file_size, end);
    EXPECT_EQ(PhysicalSize(disk.get()), end);
    EXPECT_EQ(disk->bat_dirty, 0);

    // One call over two absent blocks: the first equals the parent's data and
    // is passed over, the second is the first to be placed. The handle's
    // block buffer, made by the comparisons above, serves both.
    std::vector<uint8_t> data(2 * kMiB);
    std::memcpy(data.data(), parent_block.data(), kMiB);
    qvtest::io::FillPattern(data.data() + kMiB, kMiB, 71);
    qvtest::io::CountOsCalls();
    ASSERT_EQ(qv::BlockIo(false, disk.get(), data.data(), 0, 2 * kMiB).code, 0);
    EXPECT_EQ(OsCalls(qv::OsCallKind::kAllocate), 0u);
    qv::OsFaultDisarm();
    EXPECT_EQ(Entry(disk.get(), 0), 0u);
    EXPECT_EQ(Entry(disk.get(), 1), end | qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(disk->file_size, end + kMiB);
    std::vector<uint8_t> back(2 * kMiB);
    ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 0, 2 * kMiB).code, 0);
    EXPECT_EQ(back, data);
}

struct ParentFailureCase {
    const char* name;
    bool is_read;
    bool parent_block_beyond_eof;  // the parent's entry for block 0 names 64 MiB
    qv::OsFaultPlan plan;          // kind kCount: no fault
    int32_t code;
    uint32_t system_error;
    const char* module;
    Heads heads;
    bool placed;  // block 0 got the place `end`, file_size moved on
    uint32_t state_after;
    uint8_t bat_dirty;
};

const ParentFailureCase kParentFailures[] = {
    {"the parent's read while reading",
     true,
     true,
     {},
     -23,
     0,
     "qvvhdx",
     {Report("Read from the file failed"), Report("Cannot read data from the parent disk")},
     false,
     0,
     0},
    {"the block buffer",
     false,
     false,
     {qv::OsCallKind::kAllocate, 1, 0},
     -8,
     0,
     "qvvhdx",
     {},
     false,
     0,
     0},
    {"the piece in the new block",
     false,
     false,
     {qv::OsCallKind::kWrite, 1, kDiskFull},
     -112,
     kDiskFull,
     "qvos_win",
     {Report("Write to the file failed", kDiskFull),
      Report("Failed to write modified data", kDiskFull)},
     true,
     qv::kPayloadBlockNotPresent,
     0},
};

TEST_F(BlockIoTest, ParentBranchFailures) {
    for (const ParentFailureCase& c : kParentFailures) {
        SCOPED_TRACE(c.name);
        VhdxBuilder parent = WithBlocks({{0, 80}});
        if (c.parent_block_beyond_eof) parent.SetBatEntry(0, qv::kPayloadBlockFullyPresent, 64 * kMiB);
        Disk disk = OpenChain(VhdxBuilder(), {parent});
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        std::vector<uint8_t> data = Pattern(4096, 81);
        bool armed = c.plan.kind != qv::OsCallKind::kCount;
        if (armed) qv::OsFaultArm(c.plan);
        QvVhdxStatus status = qv::BlockIo(c.is_read, disk.get(), data.data(), 8192, 4096);
        if (armed) {
            EXPECT_TRUE(qv::OsFaultFired());
        }
        qv::OsFaultDisarm();

        ExpectFailure(status, c.code, c.system_error, c.module);
        EXPECT_EQ(ErrorHeads(log), c.heads);
        if (c.placed) {
            // The entry changes only once its block is in place.
            EXPECT_EQ(Entry(disk.get(), 0),
                      c.state_after == qv::kPayloadBlockFullyPresent ? (end | c.state_after) : 0u);
            EXPECT_EQ(disk->file_size, end + kMiB);
            EXPECT_EQ(PhysicalSize(disk.get()), end + kMiB);
        } else {
            EXPECT_EQ(Entry(disk.get(), 0), 0u);
            EXPECT_EQ(disk->file_size, end);
            EXPECT_EQ(PhysicalSize(disk.get()), end);
        }
        EXPECT_EQ(disk->bat_dirty, c.bat_dirty);
        log.Clear();
    }
}

// When the copy of the parent's data into a block with first writes cannot
// be written (at the flush here), the failure is reported and returned and
// the block stays as it was, so that the next flush copies it and nothing
// is lost.
TEST_F(BlockIoTest, AFailedCopyIntoABlockWithFirstWritesIsDoneByTheNextFlush) {
    const struct {
        const char* name;
        qv::OsFaultPlan plan;
        int32_t code;
        Heads heads;
    } cases[] = {
        {"the copy's write", {qv::OsCallKind::kWrite, 1, kDiskFull}, -112,
         {Report("Write to the file failed", kDiskFull),
          Report("Failed to duplicate the parents' block view", kDiskFull)}},
        {"the second copy's write", {qv::OsCallKind::kWrite, 2, kDiskFull}, -112,
         {Report("Write to the file failed", kDiskFull),
          Report("Failed to duplicate the parents' block view", kDiskFull)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk = OpenChain(VhdxBuilder(), {WithBlocks({{0, 65}})});
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        std::vector<uint8_t> piece = Pattern(8192, 66);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), piece.data(), 65536, piece.size()).code, 0);
        log.Clear();

        qv::OsFaultArm(c.plan);
        QvVhdxStatus status = qv::FlushDisk(disk.get());
        EXPECT_TRUE(qv::OsFaultFired());
        qv::OsFaultDisarm();
        EXPECT_EQ(status.code, c.code);
        std::vector<std::string> heads = ErrorHeads(log);
        ASSERT_FALSE(heads.empty());
        EXPECT_EQ(heads.back(), c.heads.back());
        EXPECT_EQ(Entry(disk.get(), 0), 0u);
        log.Clear();

        ASSERT_EQ(qv::FlushDisk(disk.get()).code, 0);
        EXPECT_EQ(Entry(disk.get(), 0), end | qv::kPayloadBlockFullyPresent);
        std::vector<uint8_t> expected = Pattern(kMiB, 65);
        std::memcpy(expected.data() + 65536, piece.data(), piece.size());
        EXPECT_EQ(FileBytes(disk.get(), end, kMiB), expected);
        EXPECT_TRUE(log.lines().empty());
        log.Clear();
    }
}

// A block whose first writes cannot be completed from the parent keeps the
// rest of the flush from nothing: the blocks written whole before it reach
// the file's table all the same, the flush still fails, and the block left
// out is named by no entry until a later flush completes it.
TEST_F(BlockIoTest, AFailedCopyIntoABlockWithFirstWritesHoldsBackNoOtherBlock) {
    const struct {
        const char* name;
        qv::OsFaultPlan plan;
        int32_t code;
    } cases[] = {
        {"the copy's write", {qv::OsCallKind::kWrite, 1, kDiskFull}, -112},
        {"the copy's second write", {qv::OsCallKind::kWrite, 2, kDiskFull}, -112},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk = OpenChain(VhdxBuilder(), {WithBlocks({{0, 65}, {2, 67}})});
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        // Block 2 written whole is the child's at once; block 0 waits for
        // the parent's data around its piece.
        std::vector<uint8_t> whole = Pattern(kMiB, 68);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), whole.data(), 2 * kMiB, kMiB).code, 0);
        std::vector<uint8_t> piece = Pattern(8192, 66);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), piece.data(), 65536, piece.size()).code, 0);
        log.Clear();

        qv::OsFaultArm(c.plan);
        const QvVhdxStatus status = qv::FlushDisk(disk.get());
        EXPECT_TRUE(qv::OsFaultFired());
        qv::OsFaultDisarm();
        EXPECT_EQ(status.code, c.code);
        EXPECT_FALSE(ErrorHeads(log).empty());
        auto stored = [&](uint64_t block) {
            uint64_t entry = 0;
            const uint64_t index = qv::BatIndex(block, disk->chunk_ratio);
            std::memcpy(&entry, FileBytes(disk.get(), disk->bat_offset + index * 8, 8).data(), 8);
            return entry;
        };
        EXPECT_EQ(stored(2), end | qv::kPayloadBlockFullyPresent);
        EXPECT_EQ(stored(0), 0u);
        EXPECT_EQ(FileBytes(disk.get(), end, kMiB), whole);
        log.Clear();

        ASSERT_EQ(qv::FlushDisk(disk.get()).code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        EXPECT_EQ(stored(0), (end + kMiB) | qv::kPayloadBlockFullyPresent);
        std::vector<uint8_t> expected = Pattern(kMiB, 65);
        std::memcpy(expected.data() + 65536, piece.data(), piece.size());
        EXPECT_EQ(FileBytes(disk.get(), end + kMiB, kMiB), expected);
        log.Clear();
    }
}

// A parent that cannot give the data around a child's first writes (its
// block lies past the end of its file) costs no write: each write succeeds,
// the block keeps its written sectors as PARTIALLY_PRESENT with the chunk's
// sector bitmap marking them, and only a read of the sectors left to the
// parent fails, with its own error. A write elsewhere, the flush and a
// reopen all go on as usual.
TEST_F(BlockIoTest, AParentThatCannotBeReadLosesNoWrite) {
    for (bool elsewhere_first : {true, false}) {
        SCOPED_TRACE(elsewhere_first ? "a write elsewhere settles the block" : "the flush settles it");
        VhdxBuilder parent = WithBlocks({{0, 80}, {2, 82}});
        parent.SetBatEntry(0, qv::kPayloadBlockFullyPresent, 64 * kMiB);
        Disk disk = OpenChain(VhdxBuilder(), {parent});
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        const uint64_t ratio = disk->chunk_ratio;

        // Two pieces into block 0 with a gap between them, neither compared
        // with the parent's data, which cannot be read.
        std::vector<uint8_t> first = Pattern(4096, 81);
        std::vector<uint8_t> second = Pattern(1024, 83);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), first.data(), 8192, first.size()).code, 0);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), second.data(), 65536 + 512, second.size()).code, 0);
        EXPECT_EQ(Entry(disk.get(), 0), 0u);

        std::vector<uint8_t> other = Pattern(4096, 84);
        if (elsewhere_first) {
            ASSERT_EQ(qv::BlockIo(false, disk.get(), other.data(), 2 * kMiB, other.size()).code, 0);
        }
        ASSERT_EQ(qv::FlushDisk(disk.get()).code, 0);
        const uint64_t bitmap = end + kMiB;
        EXPECT_EQ(Entry(disk.get(), 0), end | qv::kPayloadBlockPartiallyPresent);
        EXPECT_EQ(qvtest::BatEntryAt(disk.get(), ratio), bitmap | 6u);  // SB_BLOCK_PRESENT
        // Sectors 16 to 23 and 129, 130: bits of bytes 2 and 16.
        std::vector<uint8_t> bits = FileBytes(disk.get(), bitmap, 512);
        std::vector<uint8_t> expected_bits(512, 0);
        expected_bits[2] = 0xFF;
        expected_bits[16] = 0x06;
        EXPECT_EQ(bits, expected_bits);
        EXPECT_EQ(FileBytes(disk.get(), end + 8192, 4096), first);
        EXPECT_EQ(FileBytes(disk.get(), end + 65536 + 512, 1024), second);
        EXPECT_FALSE(log.At(1).empty());

        // What was written reads back; what the parent should give fails.
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 8192, 4096).code, 0);
        EXPECT_EQ(back, first);
        back.resize(1024);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 65536 + 512, 1024).code, 0);
        EXPECT_EQ(back, second);
        log.Clear();
        back.resize(512);
        ExpectFailure(qv::BlockIo(true, disk.get(), back.data(), 0, 512), -23, 0, "qvvhdx");
        ASSERT_FALSE(ErrorHeads(log).empty());
        EXPECT_EQ(ErrorHeads(log).back(), Report("Cannot read data from the parent disk"));
        if (elsewhere_first) {
            back.resize(4096);
            ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 2 * kMiB, 4096).code, 0);
            EXPECT_EQ(back, other);
            EXPECT_EQ(Entry(disk.get(), 2), (end + 2 * kMiB) | qv::kPayloadBlockFullyPresent);
        }

        // A later write into the same block, which cannot be made whole, and
        // one over sectors it already holds: each is stored, the block stays
        // partially present with their sectors' bits set (with a warning),
        // and only the parent reports its failed read.
        log.Clear();
        ASSERT_EQ(qv::BlockIo(false, disk.get(), other.data(), 4 * 4096, 4096).code, 0);
        std::vector<uint8_t> again = Pattern(512, 85);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), again.data(), 8192, 512).code, 0);
        EXPECT_EQ(Entry(disk.get(), 0), end | qv::kPayloadBlockPartiallyPresent);
        expected_bits[4] = 0xFF;
        EXPECT_EQ(FileBytes(disk.get(), bitmap, 512), expected_bits);
        EXPECT_EQ(log.At(1).size(), 2u);
        for (const std::string& line : log.At(2))
            EXPECT_EQ(line.rfind("Read from the file failed", 0), 0u) << line;  // the parent's own
        back.resize(4096);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 4 * 4096, 4096).code, 0);
        EXPECT_EQ(back, other);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 8192, 4096).code, 0);
        std::vector<uint8_t> now = first;
        std::memcpy(now.data(), again.data(), again.size());
        EXPECT_EQ(back, now);
        log.Clear();
    }
}

// When the sector bitmap of a block kept partially present cannot be
// stored (at the flush here): its write fails, or the flush that makes its
// new entry durable before the block's entry is set. The failure is reported
// once, by the call that failed, and returned; the bitmap's entry is as it
// was, the block stays pending, named by no entry, and the next flush keeps
// it partially present with nothing of it lost.
TEST_F(BlockIoTest, AFailedSectorBitmapStoreIsReportedOnceAndDoneByTheNextFlush) {
    const struct {
        const char* name;
        qv::OsFaultPlan plan;
        Heads heads;  // after the parent's own report of its failed read
    } cases[] = {
        {"the bitmap's write",
         {qv::OsCallKind::kWrite, 1, kDiskFull},
         {Report("Write to the file failed", kDiskFull), Report("Cannot write the sector bitmap", kDiskFull)}},
        {"the flush of its entry",
         {qv::OsCallKind::kFlush, 1, kDiskFull},
         {Report("Failed to flush the file", kDiskFull)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VhdxBuilder parent = WithBlocks({{0, 80}});
        parent.SetBatEntry(0, qv::kPayloadBlockFullyPresent, 64 * kMiB);
        Disk disk = OpenChain(VhdxBuilder(), {parent});
        ASSERT_TRUE(disk);
        const uint64_t end = disk->file_size;
        const uint64_t ratio = disk->chunk_ratio;
        std::vector<uint8_t> piece = Pattern(4096, 86);
        ASSERT_EQ(qv::BlockIo(false, disk.get(), piece.data(), 8192, piece.size()).code, 0);
        log.Clear();

        qv::OsFaultArm(c.plan);
        const QvVhdxStatus status = qv::FlushDisk(disk.get());
        EXPECT_TRUE(qv::OsFaultFired());
        qv::OsFaultDisarm();
        ExpectFailure(status, -112, kDiskFull, "qvos_win");
        Heads heads{Report("Read from the file failed")};
        heads.insert(heads.end(), c.heads.begin(), c.heads.end());
        EXPECT_EQ(ErrorHeads(log), heads);
        EXPECT_EQ(Entry(disk.get(), 0), 0u);
        EXPECT_EQ(qvtest::BatEntryAt(disk.get(), ratio), 0u);
        log.Clear();

        ASSERT_EQ(qv::FlushDisk(disk.get()).code, 0);
        EXPECT_EQ(Entry(disk.get(), 0), end | qv::kPayloadBlockPartiallyPresent);
        EXPECT_EQ(qvtest::BatEntryAt(disk.get(), ratio) & 7, 6u);  // SB_BLOCK_PRESENT
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 8192, back.size()).code, 0);
        EXPECT_EQ(back, piece);
        log.Clear();
    }
}

// A disk whose size ends inside its last block: the parent is asked only for
// the part of that block inside the disk, so the first write there works,
// and a write of the parent's own bytes there still allocates nothing.
TEST_F(BlockIoTest, FirstWriteIntoAPartialLastBlockCopiesWhatThePartHolds) {
    const uint64_t size = 7 * kMiB + kMiB / 2;
    VhdxBuilder child;
    child.geometry().virtual_disk_size = size;
    VhdxBuilder parent = WithBlocks({{7, 90}});
    parent.geometry().virtual_disk_size = size;
    const std::vector<uint8_t> parent_block = Pattern(kMiB, 90);
    Disk disk = OpenChain(child, {parent});
    ASSERT_TRUE(disk);
    const uint64_t end = disk->file_size;

    std::vector<uint8_t> same(parent_block.begin() + 4096, parent_block.begin() + 8192);
    ASSERT_EQ(qv::BlockIo(false, disk.get(), same.data(), 7 * kMiB + 4096, 4096).code, 0)
        << (log.At(2).empty() ? "" : log.At(2).back());
    EXPECT_EQ(Entry(disk.get(), 7), 0u);
    EXPECT_EQ(disk->file_size, end);

    std::vector<uint8_t> sector = Pattern(512, 91);
    ASSERT_EQ(qv::BlockIo(false, disk.get(), sector.data(), size - 512, 512).code, 0)
        << (log.At(2).empty() ? "" : log.At(2).back());
    EXPECT_EQ(disk->file_size, end + kMiB);
    // The read settles the block: the parent's part, the sector at the
    // disk's end, zeros behind it.
    std::vector<uint8_t> expected(kMiB, 0);
    std::memcpy(expected.data(), parent_block.data(), kMiB / 2);
    std::memcpy(expected.data() + kMiB / 2 - 512, sector.data(), 512);
    std::vector<uint8_t> back(kMiB / 2);
    ASSERT_EQ(qv::BlockIo(true, disk.get(), back.data(), 7 * kMiB, kMiB / 2).code, 0);
    EXPECT_EQ(0, std::memcmp(back.data(), expected.data(), kMiB / 2));
    EXPECT_EQ(Entry(disk.get(), 7), end | qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(FileBytes(disk.get(), end, kMiB), expected);
    EXPECT_TRUE(log.lines().empty());
}

// ---- faults on a chain ------------------------------------------------------------

// Steps of a run on a child whose parent holds blocks 0, 2, 3 and 5 and
// which holds block 3 itself: reads through the parent, the copy of the
// parent's block, a write equal to the parent's bytes, a write over several
// absent blocks, a flush.
struct ChainStep {
    enum Kind { kRead, kWrite, kWriteParentBytes, kFlush } kind;
    uint64_t offset;
    uint64_t length;
};

const ChainStep kChainSteps[] = {
    {ChainStep::kRead, 2 * kMiB - 4096, 2 * kMiB + 8192},  // zeros, parent, child, zeros
    {ChainStep::kWrite, 2 * kMiB + 4096, 512},
    {ChainStep::kWriteParentBytes, 5 * kMiB + 8192, 4096},
    {ChainStep::kWrite, 6 * kMiB - 512, kMiB + 1024},
    {ChainStep::kRead, 5 * kMiB - 4096, 2 * kMiB},
    {ChainStep::kWrite, 3 * kMiB - 1024, 2048},
    {ChainStep::kFlush, 0, 0},
};

struct ChainFaultKind {
    const char* name;
    qv::OsCallKind kind;
    uint32_t windows_error;
    int32_t code;
    bool message;  // a failure of the kind always delivers a line
};

const ChainFaultKind kChainFaultKinds[] = {
    {"read", qv::OsCallKind::kRead, qv::kErrorAccessDenied, -5, true},
    {"write", qv::OsCallKind::kWrite, qv::kErrorDiskFull, -112, true},
    {"extension", qv::OsCallKind::kSetSize, qv::kErrorDiskFull, -112, true},
    {"flush", qv::OsCallKind::kFlush, qv::kErrorAccessDenied, -5, true},
    {"allocation", qv::OsCallKind::kAllocate, 0, -8, false},  // the block buffer: no message
};

// Each OS call of the run fails in turn. The failed step reports the fault's
// code, and repeated it succeeds; the disk then reads as the model, also
// after a reopen. Nothing leaks on any of the paths (the sanitizer build
// checks).
TEST_F(BlockIoTest, EveryFailedCallOnAChainIsReportedAndARepeatSucceeds) {
    VhdxBuilder parent = WithBlocks({{0, 200}, {2, 202}, {3, 203}, {5, 205}});
    VhdxBuilder child = WithBlocks({{3, 103}});
    std::vector<uint8_t> base(kDiskSize, 0);
    for (auto [block, seed] : {std::pair<uint64_t, uint64_t>{0, 200}, {2, 202}, {5, 205}, {3, 103}}) {
        std::vector<uint8_t> content = Pattern(kMiB, seed);
        std::memcpy(base.data() + block * kMiB, content.data(), kMiB);
    }
    const std::string child_path = File("child.vhdx");
    const std::string parent_path = File("parent.vhdx");
    for (bool aligned : {false, true}) {
        qvtest::io::OpenOptions options;
        options.unbuffered = aligned;
        options.forced_alignment = aligned ? 4096 : 0;
        qvtest::io::OpenOptions parent_options = options;
        parent_options.read_only = true;
        for (const ChainFaultKind& kind : kChainFaultKinds) {
            uint64_t faulted = 0;
            for (uint64_t nth = 1;; ++nth) {
                SCOPED_TRACE(testing::Message() << (aligned ? "aligned" : "cached") << ", fail "
                                                << kind.name << " call " << nth);
                ASSERT_TRUE(child.WriteTo(child_path));
                ASSERT_TRUE(parent.WriteTo(parent_path));
                Disk disk;
                Disk parent_disk;
                ASSERT_EQ(qvtest::io::OpenDisk(child_path, options, log.sink(), &disk).code, 0);
                ASSERT_EQ(qvtest::io::OpenDisk(parent_path, parent_options, log.sink(), &parent_disk).code,
                          0);
                disk->parent = parent_disk.release();
                log.Clear();
                std::vector<uint8_t> model = base;

                qv::OsFaultArm(qv::OsFaultPlan{kind.kind, nth, kind.windows_error});
                bool failed = false;
                for (size_t k = 0; k < std::size(kChainSteps); ++k) {
                    const ChainStep& step = kChainSteps[k];
                    SCOPED_TRACE(testing::Message() << "step " << k);
                    for (int attempt = 0; attempt < 2; ++attempt) {
                        // A fresh copy each time: a failed aligned write may
                        // leave the caller's bytes moved.
                        CallerBuffer buffer(step.length, aligned ? 1 : 0);
                        if (step.kind == ChainStep::kWrite)
                            qvtest::io::FillPattern(buffer.data(), step.length, 300 + k);
                        else if (step.kind == ChainStep::kWriteParentBytes)
                            buffer.Fill(model.data() + step.offset);
                        std::vector<uint8_t> data = buffer.bytes();
                        QvVhdxStatus status;
                        if (step.kind == ChainStep::kFlush)
                            status = QvVhdxFlush(disk.get());
                        else if (step.kind == ChainStep::kRead)
                            status = QvVhdxRead(disk.get(), buffer.data(), step.offset, step.length);
                        else
                            status = QvVhdxWrite(disk.get(), buffer.data(), step.offset, step.length);
                        EXPECT_TRUE(buffer.GuardsIntact());
                        if (status.code != 0) {
                            ASSERT_EQ(attempt, 0) << "the repeat failed too";
                            ASSERT_FALSE(failed) << "a second failure";
                            failed = true;
                            EXPECT_EQ(status.code, kind.code);
                            if (kind.message) {
                                EXPECT_FALSE(log.At(2).empty());
                            }
                            log.Clear();
                            continue;
                        }
                        if (step.kind == ChainStep::kRead) {
                            EXPECT_EQ(FirstDifference(buffer.bytes().data(), model.data() + step.offset,
                                                      step.length),
                                      -1);
                        } else if (step.kind != ChainStep::kFlush) {
                            std::memcpy(model.data() + step.offset, data.data(), step.length);
                        }
                        break;
                    }
                }
                const bool fired = qv::OsFaultFired();
                QvVhdxClose(disk.release());
                qv::OsFaultDisarm();
                // A failed read of the parent's data that a write only
                // compares or copies around its piece fails no call: the
                // block keeps its written sectors, with a warning.
                const bool absorbed = fired && !failed && kind.kind == qv::OsCallKind::kRead &&
                                      !log.At(1).empty();
                EXPECT_EQ(failed || absorbed, fired);
                if (!absorbed) {
                    EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();
                }
                if (fired) ++faulted;

                Disk reader;
                Disk reader_parent;
                qvtest::io::OpenOptions read_only;
                read_only.read_only = true;
                ASSERT_EQ(qvtest::io::OpenDisk(child_path, read_only, log.sink(), &reader).code, 0);
                ASSERT_EQ(qvtest::io::OpenDisk(parent_path, read_only, log.sink(), &reader_parent).code,
                          0);
                reader->parent = reader_parent.release();
                std::vector<uint8_t> bytes(kDiskSize);
                ASSERT_EQ(QvVhdxRead(reader.get(), bytes.data(), 0, kDiskSize).code, 0);
                EXPECT_EQ(FirstDifference(bytes.data(), model.data(), kDiskSize), -1);
                log.Clear();
                if (!fired) break;
                ASSERT_LT(nth, 200u) << "the run never ends without a fault";
            }
            if (kind.kind != qv::OsCallKind::kAllocate) {
                EXPECT_GT(faulted, 0u) << kind.name;
            }
        }
    }
}

}  // namespace
