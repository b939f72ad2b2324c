// QvVhdxCreateEx: its own argument checks, the bytes of a plugin disk, the
// handle it returns and the blocks that writes place, the reopened disk, and
// every OS call of the creation failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "create/create_fixture.h"
#include "create/new_file_checks.h"
#include "frame/disk.h"
#include "io/backends.h"
#include "io/bat.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/bat_entries.h"

namespace {

using qvtest::AllZero;
using qvtest::ClosingDisk;
using qvtest::DiskPtr;
using qvtest::FileExists;
using qvtest::FileSizeOf;
using qvtest::kCreateGiB;
using qvtest::kCreateMiB;
using qvtest::kCreateTiB;
using qvtest::Load;
using qvtest::ReadRange;
using qvtest::StartsWith;

constexpr uint32_t kFixed = QVVHDX_DISK_FIXED;
constexpr uint32_t kMiB32 = static_cast<uint32_t>(kCreateMiB);
constexpr const char* kBadParameter = "Bad parameter";

// A plugin item of `length` bytes that says so in cbTotalMetaData, with a
// recognisable pattern in the rest.
std::vector<uint8_t> PluginItem(uint32_t length, uint32_t total = 0) {
    // The buffer never gets shorter than 176 bytes, because the stated length occupies bytes 172
    // to 175. A shorter `length` is padded in memory, while the length written into the item stays
    // the short one.
    std::vector<uint8_t> item(length < 176 ? 176 : length);
    // The step of 7 is odd, so all 256 byte values occur once before the pattern repeats: 3, 10,
    // 17 and so on, wrapping from 255 at index 36 to 6 at index 37. A shifted or truncated copy
    // therefore does not compare equal.
    for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i * 7 + 3);
    // A `total` of 0 means the item states its own `length`; any other value is written as it is
    // and may disagree with the buffer.
    const uint32_t stated = total ? total : length;
    std::memcpy(item.data() + 172, &stated, 4);
    return item;
}

// Adds one helper to the shared creation fixture, from which the tests take File, Params, Open,
// LastError and the log.
class CreateExTest : public qvtest::CreateTest {
protected:
    // The raw handle passes to `disk` whatever the status, so the caller never closes it by hand.
    // The item goes in as a bare pointer: its length is known to the callee only through the field
    // at byte 172.
    QvVhdxStatus CreateEx(const std::string& path, const QvVhdxCreateParams& params,
                          const std::vector<uint8_t>& item, ClosingDisk* disk) {
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxCreateEx(path.c_str(), &params, item.data(), &raw);
        disk->reset(raw);
        return status;
    }
};

// ---- arguments ---------------------------------------------------------------

TEST_F(CreateExTest, ArgumentChecksComeBeforeAnythingIsMade) {
    // The defaults below describe an otherwise acceptable call that is expected to end in "Bad
    // parameter", so a row spells out only what it changes up to its last non-default field.
    struct Case {
        const char* name;
        QvVhdxCreateParams params;
        bool null_record = false;
        bool null_place = false;
        bool null_item = false;
        bool empty_path = false;
        uint32_t item_length = 248;
        const char* message = kBadParameter;  // nullptr: no message
    };
    // The variable that turns a dynamic request of QvVhdxCreate fixed is not
    // read here: the dynamic request stays refused.
    qvtest::FixedVariable variable(std::string("yes"));
    const QvVhdxLogSink sink = log.sink();
    // The physical sector size stays at 512 and the sink is part of the record, which is why a
    // refusal can be logged even though no disk exists yet.
    auto params = [&](uint32_t type, uint32_t block, uint64_t size, uint32_t logical = 512) {
        return qvtest::CreateParams(type, block, size, logical, 512, sink);
    };
    // The request carries a parent path and a 2 MiB block, so that its type is what remains to be
    // refused.
    QvVhdxCreateParams differencing = params(QVVHDX_DISK_DIFFERENCING, 0x200000, kCreateGiB);
    differencing.parent_path = "base.vhdx";
    const QvVhdxCreateParams good = params(kFixed, 0x2000000, kCreateGiB);
    // The limits are probed one step outside: 0x2FFFFF is 3 MiB less one byte, and 247 is one
    // below the 248 bytes accepted elsewhere. An item starts 0x10030 (65,584) bytes into its 1 MiB
    // region, so 1,048,576 - 65,584 = 982,992 bytes still fit and 982,993 do not. For the last
    // row, a chunk ratio is 2^23 times the logical sector size divided by the block size:
    // 8,388,608 / 268,435,456 rounds down to 0.
    Case cases[] = {
        {"null record", good, true, false, false, false, 248, nullptr},
        {"invalid record", params(kFixed, 0x2000000, 0), false, false, false, false, 248,
         "Zero disk size"},
        {"empty path", good, false, false, false, true, 248, "Disk path is empty"},
        {"no place for the handle", good, false, true},
        {"dynamic", params(QVVHDX_DISK_DYNAMIC, 0x2000000, kCreateGiB)},
        {"differencing", differencing},
        {"3 MiB - 1", params(kFixed, 0x2000000, 0x2FFFFF)},
        {"64 TiB + 1", params(kFixed, 0x10000000, 64 * kCreateTiB + 1)},
        {"no plugin item", good, false, false, true},
        {"item of 247 bytes", good, false, false, false, false, 247},
        {"item beyond the first MiB", good, false, false, false, false, 982993},
        {"block size 0 at 32 MiB", params(kFixed, 0, 32 * kCreateMiB), false, false, false, false,
         248, "Block size should be a power of two from 1 MiB to 256 MiB"},
        // Sectors of one byte give 256 MiB blocks no chunk ratio.
        {"no chunk ratio", params(kFixed, 0x10000000, kCreateGiB, 1), false, false, false, false,
         248},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check below expects exactly one entry, so entries of the previous case have to go
        // first.
        log.Clear();
        std::string path = File("ex.vhdx");
        std::vector<uint8_t> item = PluginItem(c.item_length);
        // An address that is only compared, never dereferenced. It shows that a refused call
        // leaves the caller's variable alone, where a null start value could not tell "untouched"
        // from "set to null".
        QvVhdxDisk* sentinel = reinterpret_cast<QvVhdxDisk*>(0x1234);
        QvVhdxDisk* place = sentinel;
        QvVhdxStatus status = QvVhdxCreateEx(c.empty_path ? "" : path.c_str(),
                                             c.null_record ? nullptr : &c.params,
                                             c.null_item ? nullptr : item.data(),
                                             c.null_place ? nullptr : &place);
        // Codes are negated Windows error numbers; 87 is ERROR_INVALID_PARAMETER. No system call
        // failed here, hence has_system_error stays 0.
        EXPECT_EQ(status.code, -87);
        EXPECT_EQ(status.has_system_error, 0u);
        EXPECT_STREQ(status.file, "qvvhdx");
        EXPECT_EQ(place, sentinel);  // refused before the handle existed
        if (c.message) {
            // An ASSERT leaves the whole test, not just this case, so the later rows do not run
            // after it fails.
            ASSERT_EQ(log.At(2).size(), 1u);
            EXPECT_TRUE(StartsWith(LastError(), std::string(c.message) + " : ")) << LastError();
        } else {
            // The sink travels inside the record, so a null record leaves nowhere to log to.
            EXPECT_TRUE(log.lines().empty());
        }
        EXPECT_FALSE(FileExists(path));
    }
}

// The counterpart of the refusals above: the same limits from the accepted side, each disk
// created, closed and opened again.
TEST_F(CreateExTest, AcceptsWhatOnlyItsOwnChecksAllow) {
    struct Case {
        const char* name;
        uint32_t block_size;
        uint64_t size;
        uint32_t logical;
        uint32_t physical;
        uint32_t item_length;
        // Differs from `block_size` only in the row that passes 0, where 3 MiB ends up with 2 MiB
        // blocks.
        uint32_t effective_block_size;
    };
    // 3 MiB and 64 TiB are the first and last accepted sizes. The largest item, 982,992 bytes,
    // ends exactly at file offset 3 MiB: 2 MiB + 65,584 + 982,992.
    const Case cases[] = {
        {"3 MiB, block size 0", 0, 3 * kCreateMiB, 512, 512, 248, 0x200000},
        {"64 TiB", 0x10000000, 64 * kCreateTiB, 512, 512, 248, 0x10000000},
        {"logical 1024", 0x200000, 64 * kCreateMiB, 1024, 2048, 248, 0x200000},
        {"largest item", 0x200000, 64 * kCreateMiB, 512, 512, 982992, 0x200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = File("ex.vhdx");
        std::vector<uint8_t> item = PluginItem(c.item_length);
        {
            // The inner scope closes the new disk before the reopening below; while the creating
            // handle lives, another open ends with a sharing violation.
            ClosingDisk disk;
            QvVhdxStatus status =
                CreateEx(path, Params(kFixed, c.block_size, c.size, c.logical, c.physical), item, &disk);
            ASSERT_EQ(status.code, 0) << LastError();
            EXPECT_EQ(disk->block_size, c.effective_block_size);
        }
        DiskPtr reopened;
        ASSERT_EQ(Open(path, true, &reopened).code, 0) << LastError();
        EXPECT_EQ(reopened->virtual_disk_size, c.size);
        EXPECT_EQ(reopened->logical_sector_size, c.logical);
        // The metadata region begins at 2 MiB and the item 0x10030 bytes into it. Reading the file
        // itself checks the stored bytes without going through the library's own parser.
        EXPECT_EQ(ReadRange(path, 2 * kCreateMiB + 0x10030, c.item_length),
                  std::string(item.begin(), item.begin() + c.item_length));
    }
}

// ---- the plugin disk ---------------------------------------------------------

TEST_F(CreateExTest, PluginDiskOfOneGiBIsLaidOutWithSixRows) {
    std::string path = File("plugin.vhdx");
    std::vector<uint8_t> item = PluginItem(248);
    ClosingDisk disk;
    ASSERT_EQ(CreateEx(path, Params(kFixed, 0x2000000, kCreateGiB, 512, 512), item, &disk).code,
              0)
        << LastError();
    // The header MiB, one zero MiB, 2 MiB of metadata and 1 MiB of table make 5 MiB. Although the
    // disk is of the fixed type, none of its 1 GiB of data is reserved yet.
    EXPECT_EQ(FileSizeOf(path), 5 * kCreateMiB);

    // The handle, as the file stands.
    EXPECT_NE(disk->file, qv::kInvalidHandle);
    EXPECT_EQ(disk->read_only, 0u);
    EXPECT_EQ(disk->header.SequenceNumber, 1u);
    // Copied now and compared after the close, because the file cannot be read on Windows while
    // this handle is open.
    const std::string header(reinterpret_cast<const char*>(&disk->header), 80);
    EXPECT_EQ(disk->block_size, 0x2000000u);
    EXPECT_EQ(disk->leave_blocks_allocated, 1u);
    EXPECT_EQ(disk->metadata_offset, 2 * kCreateMiB);
    EXPECT_EQ(disk->metadata_length, 2 * kMiB32);
    EXPECT_EQ(disk->bat_offset, 4 * kCreateMiB);
    EXPECT_EQ(disk->bat_length, kMiB32);
    const std::vector<uint64_t> entries = qvtest::BatEntries(disk.get());
    // The expected vector takes its length from the actual one, so this checks that each entry is
    // zero but not how many there are.
    EXPECT_EQ(entries, std::vector<uint64_t>(entries.size(), 0));
    EXPECT_EQ(disk->virtual_disk_size, kCreateGiB);
    EXPECT_EQ(disk->logical_sector_size, 512u);
    EXPECT_EQ(disk->physical_sector_size, 512u);
    // 2^23 sectors of 512 bytes make 4 GiB, and 4 GiB / 32 MiB = 128 blocks to a chunk.
    EXPECT_EQ(disk->chunk_ratio, 128u);
    EXPECT_EQ(disk->file_size, 5 * kCreateMiB);
    EXPECT_EQ(disk->bat_dirty, 0u);
    EXPECT_EQ(disk->log_sink.context, log.sink().context);
    EXPECT_EQ(disk->read_fn, &qv::ReadFileAt);
    EXPECT_EQ(disk->write_fn, &qv::WriteFileAt);
    EXPECT_EQ(disk->parent, nullptr);
    EXPECT_EQ(disk->aligner.buffer, nullptr);

    // While the handle is open, nobody else reaches the file (on Windows not
    // even to read its bytes, so they are read once it is closed; a close
    // without writes changes nothing in the file).
    DiskPtr other;
    // 32 is ERROR_SHARING_VIOLATION.
    EXPECT_EQ(Open(path, true, &other).code, -32);
    // Closes the disk. The byte checks that follow depend on it, and `disk` must not be
    // dereferenced from here on.
    disk.reset();
    EXPECT_EQ(FileSizeOf(path), 5 * kCreateMiB);

    // The GUIDs found in the header area are handed on to the metadata check, which ties the two
    // areas of the file together.
    qvtest::FrontGuids guids = qvtest::ExpectHeaderArea(
        ReadRange(path, 0, kCreateMiB), {"vhdx.kel", 4 * kCreateMiB, kMiB32, 2 * kMiB32});
    // The handle's header has to be byte for byte the one stored at 64 KiB.
    EXPECT_EQ(header, ReadRange(path, 0x10000, 80));
    EXPECT_TRUE(AllZero(ReadRange(path, kCreateMiB, kCreateMiB)));
    std::string region = ReadRange(path, 2 * kCreateMiB, kCreateMiB);
    // The contents end at 0x10030 + 248 = 0x10128.
    qvtest::ExpectMetadataRegion(region, {0x2000000, 1, kCreateGiB, 512, 512, 6}, guids,
                                 0x10030 + 248);
    // Rows count from 0, so index 5 is the sixth and last one.
    qvtest::ExpectRow(region, 5, {qvtest::kKelPluginGuid, 0x10030, 248, 3});
    // The eight bytes between the end of the standard items and the plugin item must be zero; the
    // item itself starts at a multiple of 16.
    EXPECT_TRUE(AllZero(region, 0x10028, 0x10030));
    EXPECT_EQ(region.substr(0x10030, 248), std::string(item.begin(), item.end()));
    EXPECT_TRUE(AllZero(ReadRange(path, 3 * kCreateMiB, 2 * kCreateMiB)));  // 2nd MiB and BAT
}

TEST_F(CreateExTest, FirstWritePlacesBlockZeroBehindTheTable) {
    std::string path = File("plugin.vhdx");
    std::vector<uint8_t> item = PluginItem(248);
    std::vector<uint8_t> data(512);
    // Zero appears only at indexes 92 and 348, so a block wrongly read as zeros cannot pass for
    // this data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5C);
    qv::DiskHeader created_header;
    {
        ClosingDisk disk;
        ASSERT_EQ(CreateEx(path, Params(kFixed, 0x2000000, kCreateGiB), item, &disk).code, 0)
            << LastError();
        // Taken before the write, to be compared with the header found after the reopening.
        created_header = disk->header;
        ASSERT_EQ(QvVhdxWrite(disk.get(), data.data(), 0, 512).code, 0) << LastError();
        // A table entry keeps the block's file offset in its upper bits and its state in the low
        // three; state 6 is "fully present". Block 0 lands at 5 MiB, the end of the file as
        // created, which gives 0x500006.
        EXPECT_EQ(qvtest::BatEntryAt(disk.get(), 0), 5 * kCreateMiB + 6);
        // One write of 512 bytes extends the file by a whole block: 5 MiB + 32 MiB = 37 MiB.
        EXPECT_EQ(disk->file_size, 37 * kCreateMiB);
        EXPECT_EQ(FileSizeOf(path), 37 * kCreateMiB);

        // Never written: zeros without touching the file. Written: read back
        // through the same handle, before any flush, the rest of the new
        // block as zeros.
        std::vector<uint8_t> back(512, 0xCC);
        ASSERT_EQ(QvVhdxRead(disk.get(), back.data(), 0x2000000, 512).code, 0);
        EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
        // Filled with 0xCC, so that a read which reports success without filling the buffer is
        // noticed.
        std::vector<uint8_t> written(1024, 0xCC);
        ASSERT_EQ(QvVhdxRead(disk.get(), written.data(), 0, 1024).code, 0) << LastError();
        EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 512), data);
        EXPECT_EQ(std::vector<uint8_t>(written.begin() + 512, written.end()),
                  std::vector<uint8_t>(512, 0));
        // The handle still holds the file alone.
        DiskPtr other;
        EXPECT_EQ(Open(path, true, &other).code, -32);
    }
    // The close wrote the table back.
    EXPECT_EQ(Load<uint64_t>(ReadRange(path, 4 * kCreateMiB, 8), 0), 5 * kCreateMiB + 6);

    DiskPtr disk;
    ASSERT_EQ(Open(path, true, &disk).code, 0) << LastError();
    // Creation left sequence number 1, so the session with the write advanced it by one.
    EXPECT_EQ(disk->header.SequenceNumber, 2u);
    // The write above did not replace the GUID that the creation had put in the header.
    EXPECT_EQ(std::memcmp(&disk->header.DataWriteGuid, &created_header.DataWriteGuid, 16), 0);
    std::vector<uint8_t> back(1024, 0xCC);
    ASSERT_EQ(QvVhdxRead(disk.get(), back.data(), 0, 1024).code, 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 512), data);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 512, back.end()), std::vector<uint8_t>(512, 0));
}

TEST_F(CreateExTest, DiskClosedWithoutWritesReadsAsZeros) {
    std::string path = File("empty.vhdx");
    std::vector<uint8_t> item = PluginItem(300);
    {
        ClosingDisk disk;
        ASSERT_EQ(CreateEx(path, Params(kFixed, 0x100000, 64 * kCreateMiB, 4096, 4096), item,
                           &disk)
                      .code,
                  0)
            << LastError();
    }
    // Closing without a write adds no data blocks; the size is still that of the areas laid out by
    // the creation.
    EXPECT_EQ(FileSizeOf(path), 5 * kCreateMiB);
    DiskPtr disk;
    ASSERT_EQ(Open(path, true, &disk).code, 0) << LastError();
    EXPECT_EQ(disk->block_size, 0x100000u);
    EXPECT_EQ(disk->leave_blocks_allocated, 1u);
    std::vector<uint8_t> bytes(2 * kCreateMiB, 0xCC);
    // Covers the last 2 MiB of the 64 MiB disk, that is blocks 62 and 63. One read thus crosses a
    // block boundary with neither block present and runs right up to the disk's end.
    ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), 62 * kCreateMiB, bytes.size()).code, 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0));
}

// ---- failures ----------------------------------------------------------------

// The metadata region first, then the header area and its sealing sector.
std::string ExWriteStepMessage(uint64_t nth) {
    // `nth` counts from 1. Writes 2 and 3 share one message, so the text alone does not tell them
    // apart.
    return nth == 1 ? "Cannot write metadata region" : "Cannot write headers";
}

// Each open, size change, write, barrier and allocation of the creation
// fails in turn: no handle comes back, the status is the step's, the file is
// closed, its size reserved once that step passed.
TEST_F(CreateExTest, EveryFailingCallEndsWithoutAHandle) {
    const std::string path = File("fault.vhdx");
    // 131,042 blocks of 1 MiB: a table of 2 MiB, left to the reserved space.
    const QvVhdxCreateParams params = Params(kFixed, 0x100000, 131042 * kCreateMiB);
    // With 512-byte sectors a chunk holds 4096 blocks, so 131,042 blocks need 31 interleaved
    // bitmap entries: 131,073 entries of 8 bytes, one more than 1 MiB holds. The second table MiB
    // brings the file to 1 + 1 + 2 + 2 = 6 MiB.
    const uint64_t complete_size = 6 * kCreateMiB;
    std::vector<uint8_t> item = PluginItem(248);
    struct Fault {
        qv::OsCallKind kind;
        bool short_transfer;
        uint64_t failures;  // calls of the kind the creation makes
    };
    // Allocations carry 0 because their number is checked against a lower bound after the sweep,
    // not against this field.
    const Fault faults[] = {{qv::OsCallKind::kAllocate, false, 0},
                            {qv::OsCallKind::kOpen, false, 1},
                            {qv::OsCallKind::kSetSize, false, 1},
                            {qv::OsCallKind::kWrite, false, 3},
                            {qv::OsCallKind::kWrite, true, 3},
                            {qv::OsCallKind::kFlush, false, 3}};
    for (const Fault& fault : faults) {
        uint64_t failures = 0;
        // The sweep has no fixed end: it stops at the first `nth` that the creation does not
        // reach. With three writes, calls 1 to 3 fail, and the fourth round runs through and
        // succeeds.
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(fault.kind) << " short "
                                            << fault.short_transfer << " call " << nth);
            // The round before left a file behind. Without the removal, the checks on whether the
            // file exists and how large it is would see that old one.
            std::filesystem::remove(qvtest::PathFromUtf8(path));
            log.Clear();
            // Starts non-null to show that a creation failing at this stage sets the handle to
            // null, unlike a refused argument, which leaves it as it was.
            QvVhdxDisk* raw = reinterpret_cast<QvVhdxDisk*>(0x1234);
            // Armed directly before the call and disarmed directly after it, so that `nth` counts
            // calls of the creation and the checks below run without the fault.
            qv::OsFaultArm({fault.kind, nth, qv::kErrorAccessDenied, fault.short_transfer});
            QvVhdxStatus status = QvVhdxCreateEx(path.c_str(), &params, item.data(), &raw);
            const bool fired = qv::OsFaultFired();
            qv::OsFaultDisarm();
            if (!fired) {
                // The round without a fault also proves that the parameters are good, so the
                // failures before it came from the injected error.
                ASSERT_EQ(status.code, 0) << LastError();
                QvVhdxClose(raw);
                EXPECT_EQ(FileSizeOf(path), complete_size);
                break;
            }
            // Ends the test if the fault keeps firing, instead of looping forever.
            ASSERT_LT(nth, 64u) << "the sweep does not end";
            ++failures;
            EXPECT_EQ(raw, nullptr);
            switch (fault.kind) {
                case qv::OsCallKind::kAllocate:
                    // 8 is ERROR_NOT_ENOUGH_MEMORY; the armed access-denied code does not show up
                    // for allocations.
                    EXPECT_EQ(status.code, -8);
                    // Only the table comes after the file is complete.
                    if (FileExists(path)) {
                        EXPECT_EQ(FileSizeOf(path), complete_size);
                    }
                    break;
                case qv::OsCallKind::kOpen:
                    EXPECT_EQ(status.code, -5);
                    EXPECT_TRUE(StartsWith(LastError(), "Cannot create the disk's file : "))
                        << LastError();
                    EXPECT_FALSE(FileExists(path));
                    break;
                case qv::OsCallKind::kSetSize:
                    EXPECT_EQ(status.code, -5);
                    EXPECT_TRUE(StartsWith(LastError(), "Cannot set new size of the disk's file : "))
                        << LastError();
                    break;
                case qv::OsCallKind::kFlush:
                    EXPECT_EQ(status.code, -5);
                    // The file's two barriers, then its folder's entry.
                    EXPECT_TRUE(StartsWith(LastError(), nth == 3
                                                            ? "Cannot flush the folder of the disk's file : "
                                                            : "Cannot flush the disk's file : "))
                        << LastError();
                    // Every barrier comes after the size was set, so the file has its full length
                    // whichever one fails.
                    EXPECT_EQ(FileSizeOf(path), complete_size);
                    break;
                default:
                    // Both write rows arrive here. A short transfer has no access-denied error to
                    // pass on and is reported as 31, ERROR_GEN_FAILURE.
                    EXPECT_EQ(status.code, fault.short_transfer ? -31 : -5);
                    EXPECT_TRUE(StartsWith(LastError(), ExWriteStepMessage(nth) + " : "))
                        << LastError();
                    // The size is reserved before the first write, so even a failure of write 1
                    // leaves 6 MiB.
                    EXPECT_EQ(FileSizeOf(path), complete_size);
                    break;
            }
            // The failed call closed the file: a new creation may take it.
            QvVhdxDisk* again = nullptr;
            // Runs with the fault disarmed, in most rounds over the file left by the failed call.
            // A handle still open on that file would make it fail.
            EXPECT_EQ(QvVhdxCreateEx(path.c_str(), &params, item.data(), &again).code, 0)
                << LastError();
            QvVhdxClose(again);
        }
        if (fault.kind == qv::OsCallKind::kAllocate) {
            EXPECT_GE(failures, 4u);  // handle, work buffer, the path's copy, table
        } else {
            EXPECT_EQ(failures, fault.failures);
        }
    }
}

TEST_F(CreateExTest, FailedHeaderWriteLeavesTheNewFileAndNoHandle) {
    std::string path = File("headers.vhdx");
    std::vector<uint8_t> item = PluginItem(248);
    QvVhdxCreateParams params = Params(kFixed, 0x2000000, kCreateGiB);
    QvVhdxDisk* raw = reinterpret_cast<QvVhdxDisk*>(0x1234);
    // Write 1 is the metadata region, so failing the second one stops the creation at its first
    // header write.
    qv::OsFaultArm({qv::OsCallKind::kWrite, 2, qv::kErrorDiskFull, false});
    QvVhdxStatus status = QvVhdxCreateEx(path.c_str(), &params, item.data(), &raw);
    qv::OsFaultDisarm();
    // 112 is ERROR_DISK_FULL: `system_error` holds the plain number and `code` its negative.
    EXPECT_EQ(status.code, -112);
    EXPECT_EQ(status.system_error, 112u);
    EXPECT_EQ(status.has_system_error, 1u);
    // Names the layer in which the error arose; the refused arguments report "qvvhdx" here.
    EXPECT_STREQ(status.file, "qvos_win");
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(StartsWith(LastError(), "Cannot write headers : ")) << LastError();
    EXPECT_TRUE(FileExists(path));
    // Reserved whole, the metadata region written, no header area: nothing
    // opens it.
    EXPECT_EQ(FileSizeOf(path), 5 * kCreateMiB);
    QvVhdxOpenParams open_params;
    // Clears every field, so that only the record's size and the read-only flag are set on
    // purpose.
    std::memset(&open_params, 0, sizeof open_params);
    open_params.size = sizeof open_params;
    open_params.read_only = 1;
    QvVhdxDisk* opened = nullptr;
    // 1392 is ERROR_FILE_CORRUPT: the file is found and can be opened, but its contents are
    // refused.
    EXPECT_EQ(QvVhdxOpen(path.c_str(), &open_params, &opened).code, -1392);
    // Also reached when the expectation above fails, so an unexpectedly opened disk does not keep
    // hold of the file.
    QvVhdxClose(opened);
}

}  // namespace
