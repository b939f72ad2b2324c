// QvVhdxOpen over files composed byte by byte: every failure row gives its
// code and message, the choices between header and region table copies, the
// dump, the parameter record versions and the back-ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/backends.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"
#include "support/bat_entries.h"

namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;

using Disk = qv::DiskOwner;  // releases without flushing

// This identifier matches neither known region nor any known metadata item, so putting it in place
// of a region's GUID hides that region, and adding it as an item makes that item unknown. As a
// header's data write GUID it serves as a mark that shows which header copy was taken.
constexpr qv::Guid kOtherGuid = qvtest::GuidOf("01234567-89ab-4cde-8f01-23456789abcd");

// Googletest builds a fresh fixture for each test, so the recorder starts empty and lines from one
// test cannot satisfy the checks of another. Tests that open in a loop share one recorder and
// clear it themselves where they look at the lines.
class OpenTest : public qvtest::TempDirTest {
protected:
    // A failing ASSERT returns from the test body at once and skips the disarm written there.
    // Disarming here keeps a plan left armed that way from failing calls in the next test.
    void TearDown() override { qv::OsFaultDisarm(); }

    // The record is cleared before it is filled, so fields not named here and any padding are
    // zero. The size covers the whole record, which makes the open take the sink as well; the
    // tests of record versions lower or raise it afterwards. The sink belongs to the fixture's
    // recorder, so a handle opened with it must not outlive the test.
    QvVhdxOpenParams Params(bool read_only = true, bool dump = false, bool unbuffered = false) {
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = read_only;
        params.dump = dump;
        params.unbuffered = unbuffered;
        params.log_sink = log.sink();
        return params;
    }

    // A second call with the same name replaces the file, which the table-driven tests rely on as
    // they go from row to row. The check is an EXPECT because an ASSERT can only stand in a
    // function returning void.
    std::string Write(const VhdxBuilder& builder, const std::string& name = "disk.vhdx") {
        std::string path = File(name);
        EXPECT_TRUE(builder.WriteTo(path));
        return path;
    }

    // The raw pointer starts as null, so an open that leaves it untouched and one that resets it
    // both end in an empty owner. Tests that must tell these two apart call QvVhdxOpen directly
    // with a sentinel. The owner gives up its earlier handle only after the new open has returned,
    // so a read-write handle on the same file has to be closed before calling this.
    QvVhdxStatus Open(const std::string& path, const QvVhdxOpenParams& params, Disk* disk) {
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
        disk->reset(raw);
        return status;
    }

    // The last error line, which names the step that failed.
    std::string LastError() const {
        // Level 2 holds the errors. With none recorded the result is an empty string, so a prefix
        // check fails normally instead of reading the back of an empty vector.
        std::vector<std::string> errors = log.At(2);
        return errors.empty() ? std::string() : errors.back();
    }

    qvtest::LogRecorder log;
};

// One row of the failure table: a change made to a default builder, and the status code and
// message that opening the result must give.
struct FailureCase {
    const char* name;
    std::function<void(VhdxBuilder&)> change;
    int32_t code;
    const char* message;  // the last level-2 line starts with it, then " : error "
    // Few rows need the dump, because only some damage in the log is looked at when the log is
    // listed. Rows that leave this out open without it.
    bool dump = false;
};

// Rows change a default file of 4 MiB whose second header is the current one. A single fault in
// the contents of the second region table is enough to fail, since that copy is preferred when its
// signature and checksum hold. Faults in the signature or checksum themselves must hit both
// copies, or the open would fall back to the other one.
const FailureCase kFailures[] = {
    {"size below the header area", [](VhdxBuilder& b) { b.file_size() = kMiB - 4096; }, -1392,
     "File size is unaligned or zero"},
    {"size off a 1 MiB boundary, the metadata region past the end",
     [](VhdxBuilder& b) { b.file_size() = 2 * kMiB + 4096; }, -1392, "Cannot load metadata entries"},
    {"identifier signature", [](VhdxBuilder& b) { b.identifier().signature = "vhdxfilf"; }, -1392,
     "Invalid file signature"},
    // With both copies damaged the copy of the greater sequence number names
    // the damage.
    {"both headers damaged, the current by its signature",
     [](VhdxBuilder& b) {
         // The copies get different kinds of damage so that the message tells which one was
         // reported: here the signature of the second copy, not the checksum of the first.
         b.header(1).signature = 0x64616569;
         b.header(0).damage_checksum = true;
     },
     -1392, "Invalid header signature"},
    {"both headers damaged, the current by its checksum",
     [](VhdxBuilder& b) {
         // The same pair with the damage exchanged, which rules out that the signature message
         // simply wins over the checksum message.
         b.header(1).damage_checksum = true;
         b.header(0).signature = 0x64616569;
     },
     -1392, "Wrong header checksum"},
    {"both headers damaged, the newer first by a reserved byte",
     [](VhdxBuilder& b) {
         // Sequence number 9 puts the first copy ahead of the second, which carries 2 by default,
         // so the current header now lies at 0x10000.
         b.header(0).sequence_number = 9;
         // Patches go in after the checksums are computed, so the stored checksum no longer fits.
         // Byte 4000 lies far behind the header's fields but inside its 4 KiB, which the checksum
         // covers as a whole.
         b.patches().push_back({0x10000 + 4000, {0x5A}});
         // The fields of a header end at byte 80, so byte 100 is reserved too. Without this second
         // patch the other copy would be sound and the open would succeed.
         b.patches().push_back({0x20000 + 100, {0x5A}});
     },
     -1392, "Wrong header checksum"},
    {"both region tables damaged",
     [](VhdxBuilder& b) {
         b.region_table(0).damage_checksum = true;
         b.region_table(1).damage_checksum = true;
     },
     -1392, "Wrong region table checksum"},
    {"region table signature",
     [](VhdxBuilder& b) {
         // As with the headers, two kinds of damage tell the copies apart: the message must come
         // from the second table.
         b.region_table(1).signature = 0x69676573;
         b.region_table(0).damage_checksum = true;
     },
     -1392, "Invalid region table signature"},
    {"three region entries",
     [](VhdxBuilder& b) {
         // Both known regions are still listed and the table is sound; the count alone refuses it.
         b.region_table(1).extra_entries.push_back({kOtherGuid, 5 * kMiB, kMiB, 0});
     },
     -1392, "Region table entries count is not 2"},
    {"no metadata entry", [](VhdxBuilder& b) { b.region_table(1).metadata.guid = kOtherGuid; },
     -1392, "Invalid metadata entry GUID"},
    {"no BAT entry", [](VhdxBuilder& b) { b.region_table(1).bat.guid = kOtherGuid; }, -1392,
     "Invalid BAT entry GUID"},
    {"log named with zero length",
     [](VhdxBuilder& b) {
         // A log is only looked at when the header names one. Without this GUID the zero length
         // below would go unnoticed.
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.header(0).log_length = 0;
         b.header(1).log_length = 0;
     },
     -1392, "Log region is of zero length"},
    {"log beyond the end of the file",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         // Only the current header needs the change. 64 MiB is far behind the end of the 4 MiB
         // file, so this fails as a read, with -23 instead of the -1392 given for damaged
         // structures.
         b.header(1).log_offset = 64 * kMiB;
     },
     -23, "Cannot read log area"},
    {"file shorter than the log says it was",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.log_entry(0) = qvtest::LogEntry{};
         // The entry itself is sound. Its flushed offset promises at least 5 MiB of file, and with
         // 4 MiB present the data the log builds on cannot be complete.
         b.log_entry(0)->flushed_file_offset = 5 * kMiB;  // the file holds 4 MiB
         b.log_entry(0)->last_file_offset = 6 * kMiB;
     },
     -1392, "Disk file is shorter than its log says"},
    {"log version not known",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         // The builder's default is version 0, the value that the dump test expects to see.
         b.header(1).log_version = 1;
     },
     -1392, "Log version is not supported"},
    {"log region inside the header area",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         // 0x80000 is 512 KiB, inside the first 1 MiB that is kept for the headers and region
         // tables.
         b.header(1).log_offset = 0x80000;
     },
     -1392, "Log region overlaps the header area"},
    {"log descriptor of another sequence, dump on",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.log_entry(0) = qvtest::LogEntry{};
         b.log_entry(0)->descriptors.push_back({});
         b.log_entry(0)->descriptors.push_back({});
         // The first descriptor stays sound, so the check has to reach past index 0. The same kind
         // of damage with the dump off is a row of the accepted table, because without a dump the
         // entry is merely passed over.
         b.log_entry(0)->descriptors[1].sequence_number = 77;
     },
     -1392, "Wrong log descriptor sequence", true},
    {"log descriptors past the entry, dump on",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.log_entry(0) = qvtest::LogEntry{};
         // Only the count is raised and no descriptors are added. The 500 claimed ones would end
         // at byte 16,064 of a 4096-byte entry, so listing them would run past the entry.
         b.log_entry(0)->descriptor_count = 500;  // 64 + 500 * 32 > 4096
     },
     -1392, "Log descriptors exceed the log entry", true},
    {"metadata region not on a MiB boundary",
     [](VhdxBuilder& b) { b.region_table(1).metadata.file_offset = 2 * kMiB + 4096; }, -1392,
     "Cannot load metadata entries"},
    {"metadata region shorter than its table",
     [](VhdxBuilder& b) { b.region_table(1).metadata.length = 4096; }, -1392,
     "Cannot load metadata entries"},
    {"metadata region past the end of the file",
     [](VhdxBuilder& b) { b.region_table(1).metadata.length = 64 * kMiB; }, -1392,
     "Cannot load metadata entries"},
    {"metadata signature", [](VhdxBuilder& b) { b.metadata().signature = "metadatb"; }, -1392,
     "Cannot load metadata entries"},
    {"unknown required item",
     [](VhdxBuilder& b) {
         qvtest::MetadataEntry entry;
         entry.item_id = kOtherGuid;
         // The required flag is what turns an unknown item into a failure: a reader that does not
         // know such an item must not open the disk. The code is -50, which sets an unsupported
         // file apart from a damaged one.
         entry.is_required = true;
         b.metadata().Add(entry);
     },
     -50, "Cannot load metadata entries"},
    {"block size not a power of two",
     [](VhdxBuilder& b) { b.geometry().block_size = 3 * kMiB; }, -1392,
     "Cannot load metadata entries"},
    {"logical sector size zero",
     [](VhdxBuilder& b) { b.geometry().logical_sector_size = 0; }, -1392,
     "Cannot load metadata entries"},
    {"BAT region too short for the disk",
     [](VhdxBuilder& b) {
         b.geometry().virtual_disk_size = uint64_t{200} << 30;  // 204,800 blocks
         // An entry takes 8 bytes, so 1 MiB holds 131,072 of them. The 204,800 blocks need
         // 1,638,400 bytes even before the sector bitmap entries are counted.
         b.layout().bat_length = kMiB;
     },
     -1392, "BAT region is too short for the virtual disk"},
    {"BAT beyond the end of the file",
     [](VhdxBuilder& b) { b.region_table(1).bat.file_offset = 64 * kMiB; }, -1392,
     "BAT region lies past the end of the file"},
    {"BAT reaching past the end of the file",
     [](VhdxBuilder& b) { b.region_table(1).bat.length = 0xFFFFFFFFu; }, -1392,
     "BAT region lies past the end of the file"},
};

// Rows are checked with EXPECT, so one wrong row is reported and the remaining ones still run; the
// trace names the row.
TEST_F(OpenTest, EveryFailureGivesItsCodeAndMessage) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder;
        c.change(builder);
        std::string path = Write(builder);
        // The bytes are kept before the open so that they can be compared after it. The open is
        // read-write, the mode in which a replay could have changed the file before the failure
        // was found.
        std::string before = qvtest::ReadWholeFile(path);
        // Cleared for each row, otherwise a row that logs nothing would be judged by the message
        // of the row before it.
        log.Clear();
        Disk disk;
        QvVhdxStatus status = Open(path, Params(false, c.dump), &disk);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(disk, nullptr);
        std::string error = LastError();
        // Searching backwards from position 0 can only match at the start, so a result of 0 means
        // that the line begins with the message. What follows the prefix is left open, as it may
        // carry a system error number and its text.
        EXPECT_EQ(error.rfind(std::string(c.message) + " : error ", 0), 0u) << error;
        EXPECT_EQ(qvtest::ReadWholeFile(path), before);  // an open never writes
    }
}

// An empty file gets the same message as one that is shorter than the header area. The error
// number in the line is 0 because no system call failed.
TEST_F(OpenTest, ZeroLengthFileIsUnalignedOrZero) {
    std::string path = File("empty.vhdx");
    qvtest::WriteWholeFile(path, "");
    Disk disk;
    EXPECT_EQ(Open(path, Params(), &disk).code, -1392);
    EXPECT_EQ(LastError().rfind("File size is unaligned or zero : error 0 : ", 0), 0u);
}

// A cut inside the extension for a new block leaves the file ending off a
// 1 MiB boundary, with bytes the table does not name behind the last one.
// Such a file opens in both modes and reads as before; the next block goes
// to the next boundary, behind the tail. A block the table places inside the
// tail is still refused for writing.
TEST_F(OpenTest, FileEndingOffABoundaryOpensWithItsTailIgnored) {
    VhdxBuilder builder;
    std::vector<uint8_t> held(kMiB, 0x5A);
    builder.AllocateBlock(1, held);
    std::string path = Write(builder);
    const uint64_t whole = qvtest::ReadWholeFile(path).size();
    // The expected offsets below are counted from this end, so they only hold if the builder's
    // file stops on a 1 MiB boundary.
    ASSERT_EQ(whole % kMiB, 0u);
    std::string bytes = qvtest::ReadWholeFile(path);
    bytes.append(3 * 4096 + 512, '\x77');  // part of a block whose entry never landed
    qvtest::WriteWholeFile(path, bytes);

    // The read-only pass has to come first: the read-write pass allocates a block and lengthens
    // the file, after which the tail is no longer at its end.
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "read-write");
        Disk disk;
        ASSERT_EQ(Open(path, Params(read_only), &disk).code, 0) << LastError();
        std::vector<uint8_t> back(kMiB);
        ASSERT_EQ(QvVhdxRead(disk.get(), back.data(), kMiB, kMiB).code, 0);
        EXPECT_EQ(back, held);
        // Block 0 has no place in the file and must read as zeros. The buffer still holds 0x5A
        // from the read before, so a read that left it untouched would be caught.
        ASSERT_EQ(QvVhdxRead(disk.get(), back.data(), 0, kMiB).code, 0);
        EXPECT_EQ(back, std::vector<uint8_t>(kMiB, 0));
        if (read_only) continue;
        std::vector<uint8_t> sector(512, 0x33);
        // Block 3 has no place in the file yet, so writing one sector makes the disk allocate the
        // whole block.
        ASSERT_EQ(QvVhdxWrite(disk.get(), sector.data(), 3 * kMiB, 512).code, 0);
        // The tail fills the first 12,800 bytes behind the old end. Rounding up from there gives
        // the old end plus 1 MiB, and the 1 MiB block placed there takes the file to the old end
        // plus 2 MiB.
        EXPECT_EQ(qv::BatEntryFileOffset(qvtest::BatEntryAt(disk.get(), 3)), whole + kMiB);
        EXPECT_EQ(disk->file_size, whole + 2 * kMiB);
        // The owner would release the handle without flushing, so it gives up the pointer and the
        // ordinary close takes over. The close must also come before the next open, because a
        // read-write handle holds the file exclusively.
        QvVhdxClose(disk.release());
        EXPECT_EQ(qvtest::ReadWholeFile(path).size(), whole + 2 * kMiB);
        ASSERT_EQ(Open(path, Params(true), &disk).code, 0) << LastError();
        std::vector<uint8_t> one(512);
        ASSERT_EQ(QvVhdxRead(disk.get(), one.data(), 3 * kMiB, 512).code, 0);
        EXPECT_EQ(one, sector);
    }

    // The table names a block that reaches into the tail: readable, but a
    // writer would place its next block over it.
    VhdxBuilder into_tail;
    const uint64_t tail_start = 4 * kMiB;  // the end of the builder's file without blocks
    // The block would cover 4 MiB to 5 MiB, while the file will end at 4 MiB plus 4096 bytes, so
    // only its first page lies in the file.
    into_tail.SetBatEntry(2, qv::kPayloadBlockFullyPresent, tail_start);
    std::string tail_path = Write(into_tail, "into_tail.vhdx");
    std::string tail_bytes = qvtest::ReadWholeFile(tail_path);
    // Guards the offset used for the entry above: if the builder's layout grew, the block would no
    // longer start exactly at the tail.
    ASSERT_EQ(tail_bytes.size(), tail_start);
    tail_bytes.append(4096, '\x11');
    qvtest::WriteWholeFile(tail_path, tail_bytes);
    Disk disk;
    EXPECT_EQ(Open(tail_path, Params(false), &disk).code, -1392);
    EXPECT_EQ(LastError().rfind("BAT entry points outside the payload area : error ", 0), 0u);
    ASSERT_EQ(Open(tail_path, Params(true), &disk).code, 0) << LastError();
}

// A region longer than the geometry needs (room kept for a later resize) is
// read only as far as the geometry needs, in both modes.
TEST_F(OpenTest, LongBatRegionIsReadOnlyAsFarAsNeeded) {
    VhdxBuilder builder;
    builder.layout().bat_length = 64 * kMiB;
    builder.AllocateBlock(2, std::vector<uint8_t>(kMiB, 0x42));
    std::string path = Write(builder);
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "read-write");
        Disk disk;
        // An empty plan fails nothing, but arming it makes the read calls counted, so the number
        // can be checked after the open and one block read.
        qv::OsFaultArm(qv::OsFaultPlan{});
        ASSERT_EQ(Open(path, Params(read_only), &disk).code, 0) << LastError();
        std::vector<uint8_t> back(kMiB);
        ASSERT_EQ(QvVhdxRead(disk.get(), back.data(), 2 * kMiB, kMiB).code, 0);
        EXPECT_EQ(back, std::vector<uint8_t>(kMiB, 0x42));
        // Header area, log, metadata table and items, one page of the table,
        // the block: a few reads, none of them the 64 MiB region.
        EXPECT_LE(qv::OsFaultCalls(qv::OsCallKind::kRead), 8u);
        qv::OsFaultDisarm();
        // One group of 4096 blocks and its sector bitmap entry.
        EXPECT_EQ(disk->bat.entry_limit, 4097u);
    }
}

// One row of the table of files that must open although something about them is unusual. The
// change is made to a default builder, as in the failure table.
struct AcceptedCase {
    const char* name;
    std::function<void(VhdxBuilder&)> change;
    bool dump = false;
};

// No row touches the geometry, so one set of expected values serves them all. Several rows are
// counterparts of failure rows and show where the limit lies: the same damage in one copy instead
// of both, or with the dump off.
const AcceptedCase kAccepted[] = {
    {"defaults", [](VhdxBuilder&) {}},
    {"plugin file signature", [](VhdxBuilder& b) { b.identifier().signature = "vhdx.kel"; }},
    {"second region table damaged, first sound",
     [](VhdxBuilder& b) { b.region_table(1).damage_checksum = true; }},
    {"metadata listed before the BAT", [](VhdxBuilder& b) {
         // Both copies are changed so that the order holds whichever table is taken.
         b.region_table(0).metadata_first = true;
         b.region_table(1).metadata_first = true;
     }},
    // Other writers leave the Required bits of both known regions clear.
    {"known regions not marked required",
     [](VhdxBuilder& b) {
         for (int copy : {0, 1}) {
             b.region_table(copy).bat.required = 0;
             b.region_table(copy).metadata.required = 0;
         }
     }},
    // One header copy damaged, the other sound: the sound one is current.
    {"current header signature", [](VhdxBuilder& b) { b.header(1).signature = 0x64616569; }},
    {"current header checksum", [](VhdxBuilder& b) { b.header(1).damage_checksum = true; }},
    {"newer first header damaged, second sound",
     [](VhdxBuilder& b) {
         // The higher number alone does not make a copy current. This one would win with 9 against
         // 2, but its checksum is wrong, so the second copy has to be used.
         b.header(0).sequence_number = 9;
         b.header(0).reserved = {1};
         b.header(0).damage_checksum = true;
     }},
    {"reserved byte of the current header changed after the checksum",
     [](VhdxBuilder& b) { b.patches().push_back({0x20000 + 4000, {0x5A}}); }},
    {"second region table with a wrong signature, first sound",
     [](VhdxBuilder& b) { b.region_table(1).signature = 0x69676573; }},
    // Entries outside any valid sequence are passed over.
    {"log entry in slot 1 damaged, slot 0 sound",
     [](VhdxBuilder& b) {
         // Slot 0 forms a valid sequence of one entry by itself; the damaged slot 1 must neither
         // join it nor fail the open.
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.log_entry(0) = qvtest::LogEntry{};
         b.log_entry(1) = qvtest::LogEntry{};
         b.log_entry(1)->damage_checksum = true;
     }},
    {"log entry longer than the log",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.log_entry(1) = qvtest::LogEntry{};
         // 0x200000 is 2 MiB, twice the 1 MiB log of the builder. Such a length cannot be
         // followed, so the slot counts as holding no entry.
         b.log_entry(1)->entry_length = 0x200000;
     }},
    {"stale log entries behind an all-zero LogGuid",
     [](VhdxBuilder& b) {
         // No log GUID is set, so the damaged entry is left over from earlier use and must not be
         // looked at.
         b.log_entry(0) = qvtest::LogEntry{};
         b.log_entry(0)->damage_checksum = true;
     }},
    {"sound log entries", [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.log_entry(0) = qvtest::LogEntry{};
         b.log_entry(0)->descriptors.push_back({});
         b.log_entry(1) = qvtest::LogEntry{};
     }, true},
    {"log descriptor of another sequence, dump off",
     [](VhdxBuilder& b) {
         b.SetLogGuid(qvtest::kSampleLogGuid);
         b.log_entry(0) = qvtest::LogEntry{};
         b.log_entry(0)->descriptors.push_back({});
         // With the dump off nothing lists the descriptors one by one, and the entry just forms no
         // valid sequence.
         b.log_entry(0)->descriptors[0].sequence_number = 77;
     }},
    {"creator without a zero unit", [](VhdxBuilder& b) { b.identifier().creator_unterminated = true; },
     true},
    {"no virtual disk id", [](VhdxBuilder& b) { b.metadata().Remove(qvtest::kVirtualDiskIdGuid); }},
};

TEST_F(OpenTest, SoundAndUnusualFilesOpen) {
    for (const AcceptedCase& c : kAccepted) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder;
        c.change(builder);
        std::string path = Write(builder);
        log.Clear();
        Disk disk;
        // Opened read-write, the stricter mode, since it also has to be able to replay a log that
        // is found.
        QvVhdxStatus status = Open(path, Params(false, c.dump), &disk);
        ASSERT_EQ(status.code, 0) << LastError();
        // Falling back to the other copy or passing over a log entry is not an error, so nothing
        // may appear at level 2.
        EXPECT_TRUE(log.At(2).empty());
        EXPECT_EQ(disk->virtual_disk_size, 8 * kMiB);
        EXPECT_EQ(disk->block_size, kMiB);
        // The ratio is 2^23 sectors times the sector size, divided by the block size: 8,388,608 *
        // 512 / 1,048,576 = 4096 blocks for one sector bitmap block.
        EXPECT_EQ(disk->chunk_ratio, 4096u);
    }
}

// Disk size, block size, logical sector size and the leave-allocated flag differ from the
// builder's defaults, so a handle that ignored the file could not pass.
TEST_F(OpenTest, HandleHoldsTheGeometryAndTheTable) {
    VhdxBuilder builder;
    builder.geometry().virtual_disk_size = uint64_t{10} << 30;
    builder.geometry().block_size = 32 * kMiB;
    builder.geometry().logical_sector_size = 4096;
    builder.geometry().physical_sector_size = 4096;
    builder.geometry().leave_blocks_allocated = true;
    builder.AllocateBlock(3, 0x5C);
    std::string path = Write(builder);
    Disk disk;
    ASSERT_EQ(Open(path, Params(), &disk).code, 0);
    EXPECT_EQ(disk->read_only, 1);
    EXPECT_EQ(disk->block_size, 32 * kMiB);
    EXPECT_EQ(disk->leave_blocks_allocated, 1);
    EXPECT_EQ(disk->logical_sector_size, 4096u);
    EXPECT_EQ(disk->physical_sector_size, 4096u);
    // 2^23 sectors of 4096 bytes are 32 GiB, which makes 1024 blocks of 32 MiB.
    EXPECT_EQ(disk->chunk_ratio, 1024u);
    EXPECT_EQ(disk->metadata_offset, 2 * kMiB);
    EXPECT_EQ(disk->bat_offset, 3 * kMiB);
    EXPECT_EQ(disk->bat_length, builder.BatLength());
    EXPECT_EQ(disk->file_size, qvtest::ReadWholeFile(path).size());
    EXPECT_EQ(disk->bat_dirty, 0);
    EXPECT_EQ(disk->parent, nullptr);
    // An opening without the unbuffered flag is wired straight to the file functions; with an
    // aligner in use the write function is a different one.
    EXPECT_EQ(disk->read_fn, &qv::ReadFileAt);
    EXPECT_EQ(disk->write_fn, &qv::WriteFileAt);
    // Blocks start on 1 MiB boundaries, which leaves the low bits of an entry free for the state,
    // so offset and state combine without touching each other.
    EXPECT_EQ(qvtest::BatEntryAt(disk.get(), 3), builder.BlockFileOffset(3) | qv::kPayloadBlockFullyPresent);
    EXPECT_TRUE(disk->header.DataWriteGuid == qvtest::kDefaultDataWriteGuid);

    QvVhdxSizes sizes;
    ASSERT_EQ(QvVhdxGetSize(disk.get(), &sizes).code, 0);
    EXPECT_EQ(sizes.sector_size, 4096u);
    EXPECT_EQ(sizes.heads, 255u);
    EXPECT_EQ(sizes.sectors_per_track, 63u);
    // 10 GiB divided by 4096-byte sectors is 10 * 2^18, or 2,621,440 sectors.
    EXPECT_EQ(sizes.sector_count, uint64_t{10} << 18);
}

TEST_F(OpenTest, EqualSequenceNumbersTakeTheSecondHeader) {
    VhdxBuilder builder;
    builder.header(0).sequence_number = 7;
    builder.header(1).sequence_number = 7;
    // The GUID marks the first copy. Finding the default GUID in the handle proves that the second
    // one was taken on equal numbers.
    builder.header(0).data_write_guid = kOtherGuid;
    Disk disk;
    ASSERT_EQ(Open(Write(builder), Params(), &disk).code, 0);
    EXPECT_TRUE(disk->header.DataWriteGuid == qvtest::kDefaultDataWriteGuid);
    EXPECT_EQ(disk->header.SequenceNumber, 7u);

    VhdxBuilder newer_first;
    // The counterpart: 8 is greater than the second copy's default of 2, so now the mark of the
    // first copy must show up.
    newer_first.header(0).sequence_number = 8;
    newer_first.header(0).data_write_guid = kOtherGuid;
    Disk first;
    ASSERT_EQ(Open(Write(newer_first, "first.vhdx"), Params(), &first).code, 0);
    EXPECT_TRUE(first->header.DataWriteGuid == kOtherGuid);
}

// The dump is compared as a whole, so a changed label, blank line or order shows up here.
TEST_F(OpenTest, DumpListsEveryStructure) {
    VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    builder.AllocateBlock(5, 0x22);
    // The partial state gets its own suffix in the dump. The offset of 40 MiB lies past the end of
    // this file, which the read-only open accepts.
    builder.SetBatEntry(6, qv::kPayloadBlockPartiallyPresent, 40 * kMiB);
    // Listing the metadata first in both tables brings out the line about swapped pointers, while
    // the offsets after it must still belong to the right regions.
    builder.region_table(0).metadata_first = true;
    builder.region_table(1).metadata_first = true;
    Disk disk;
    ASSERT_EQ(Open(Write(builder), Params(true, true), &disk).code, 0);
    uint64_t block0 = builder.BlockFileOffset(0) >> 20, block5 = builder.BlockFileOffset(5) >> 20;
    // The item offsets follow from packing the items behind the 64 KiB metadata table: 0x10000
    // plus 8 gives 0x10008, plus 8 gives 0x10010, plus 4 gives 0x10014 and plus 4 gives 0x10018.
    const std::vector<std::string> expected = {
        "====HEADER",
        "Creator:         qvtest VhdxBuilder",
        "Sequence Number:  0x0000000000000002",
        "FileWrite Guid:  {11111111-2222-4333-8444-555555555555}",
        "DataWrite Guid:  {0d47a3c1-5e2b-4f68-9a1c-7b3e2d4f6a80}",
        "Version:         0x00000001",
        "Log Guid:        {00000000-0000-0000-0000-000000000000}",
        "Log Version:      0x00000000",
        "Log Length:       0x00100000",
        "Log Offset:       0x0000000000100000",
        "Swapped VHDX_REGION_TABLE_HEADER pointers",
        "Metadata Offset: 0x0000000000200000 (~2 MiB)",
        "Metadata Length: 0x00100000 (~1 MiB)",
        "BAT Offset:      0x0000000000300000 (~3 MiB)",
        "BAT Length:      0x00100000 (~1 MiB)",
        "",
        "====LOG",
        "Log region is empty or has no valid entries",
        "",
        "====METADATA",
        "Entry {CAA16737-FA36-4D43-B3B6-33F0AA44E76B}",
        "Offset:        0x00010000",
        "Length:        0x00000008",
        "IsUser:        No",
        "IsVirtualDisk: No",
        "IsRequired:    Yes",
        "",
        "BlockSize:            0x00100000 (~1 MiB)",
        "LeaveBlocksAllocated: No",
        "HasParent:            No",
        "Entry {2FA54224-CD1B-4876-B211-5DBED83BF4B8}",
        "Offset:        0x00010008",
        "Length:        0x00000008",
        "IsUser:        No",
        "IsVirtualDisk: Yes",
        "IsRequired:    Yes",
        "",
        "VirtualDiskSize:      0x0000000000800000 (~8 MiB)",
        "Entry {8141BF1D-A96F-4709-BA47-F233A8FAAB5F}",
        "Offset:        0x00010010",
        "Length:        0x00000004",
        "IsUser:        No",
        "IsVirtualDisk: Yes",
        "IsRequired:    Yes",
        "",
        "LogicalSectorSize:    0x00000200",
        "Entry {CDA348C7-445D-4471-9CC9-E9885251C556}",
        "Offset:        0x00010014",
        "Length:        0x00000004",
        "IsUser:        No",
        "IsVirtualDisk: Yes",
        "IsRequired:    Yes",
        "",
        "PhysicalSectorSize:   0x00001000",
        "Entry {BECA12AB-B2E6-4523-93EF-C309E000C746}",
        "Offset:        0x00010018",
        "Length:        0x00000010",
        "IsUser:        No",
        "IsVirtualDisk: Yes",
        "IsRequired:    Yes",
        "",
        "ChunkRatio:           0x00001000",
        "",
        "====BAT",
        "Virtual DiskOffset 0MiB at Physical FileOffset " + std::to_string(block0) + "MiB",
        "Virtual DiskOffset 5MiB at Physical FileOffset " + std::to_string(block5) + "MiB",
        "Virtual DiskOffset 6MiB at Physical FileOffset 40MiB (PARTIAL)",
    };
    EXPECT_EQ(log.At(0), expected);
    // The first comparison sees only level 0. Equal totals show that no warning or error was
    // logged beside it.
    EXPECT_EQ(log.lines().size(), expected.size());
}

TEST_F(OpenTest, DumpOfAnEmptyDynamicDiskEndsWithTheBatTitle) {
    Disk disk;
    ASSERT_EQ(Open(Write(VhdxBuilder()), Params(true, true), &disk).code, 0);
    std::vector<std::string> lines = log.At(0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "====BAT");
}

// The dump keeps the lines of the first two slots and names the active
// sequence; a read-only open applies it in memory and writes nothing, a
// read-write open replays it and leaves the log empty.
TEST_F(OpenTest, LogEntriesAreDumpedWithTheActiveSequence) {
    VhdxBuilder builder;
    builder.SetLogGuid(qvtest::kSampleLogGuid);
    builder.log_entry(0) = qvtest::LogEntry{};
    builder.log_entry(0)->sequence_number = 0x1234;
    // The flushed offset equals the size of the file as written, so the check for a file shorter
    // than its log passes. The last offset of 6 MiB is larger and becomes the size of the disk
    // file.
    builder.log_entry(0)->flushed_file_offset = 4 * kMiB;
    builder.log_entry(0)->last_file_offset = 6 * kMiB;
    builder.log_entry(0)->descriptors.push_back({"zero", {}, 3 * kMiB, std::nullopt});
    std::string path = Write(builder);
    std::string before = qvtest::ReadWholeFile(path);
    const std::vector<std::string> expected = {
        "",
        "====LOG",
        "",
        "====LOG ENTRY 0",
        "EntryLength:       0x00001000",
        "Tail:              0x00000000",
        "SequenceNumber:    0x0000000000001234",
        "DescriptorCount:   0x00000001",
        "FlushedFileOffset: 0x0000000000400000 (~4 MiB)",
        "LastFileOffset:    0x0000000000600000 (~6 MiB)",
        "",
        "    Descriptor 0",
        "Type:          zero",
        "FileOffset     0x0000000000300000 (~3 MiB)",
        "",
        "Active log sequence 0x0000000000001234 to 0x0000000000001234: 1 entries, 1 descriptors, "
        "applied in memory",
        "",
        "====METADATA",
    };
    // Read-only comes first because it leaves the file as it was. After the read-write pass the
    // log is empty and there would be no entry left to list.
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "read-write");
        log.Clear();
        Disk disk;
        ASSERT_EQ(Open(path, Params(read_only, true), &disk).code, 0) << LastError();
        EXPECT_EQ(disk->file_size, 6 * kMiB);  // the size the log gives
        std::vector<std::string> lines = log.At(0);
        auto start = std::find(lines.begin(), lines.end(), "====LOG");
        ASSERT_NE(start, lines.end());
        // The slice starts one line before the title, to take in the blank line that separates it
        // from the header section, and it is cut at the end of the log if the dump is shorter than
        // expected.
        std::vector<std::string> got(start - 1, std::min(lines.end(), start - 1 + expected.size()));
        std::vector<std::string> want = expected;
        if (!read_only)
            want[15] = "Active log sequence 0x0000000000001234 to 0x0000000000001234: 1 entries, "
                       "1 descriptors, replayed into the file";
        EXPECT_EQ(got, want);
        // The handle has to go before the file is read back or opened again, since the read-write
        // one holds it exclusively.
        disk.reset();
        if (read_only) {
            EXPECT_EQ(qvtest::ReadWholeFile(path), before);
        }
    }
    // Replayed: grown to the log's size, the log empty, nothing left to apply.
    EXPECT_EQ(qvtest::ReadWholeFile(path).size(), 6 * kMiB);
    log.Clear();
    Disk disk;
    // Read-only, so that this open cannot itself empty the log whose state is being checked.
    ASSERT_EQ(Open(path, Params(true, true), &disk).code, 0);
    EXPECT_TRUE(disk->header.LogGuid == qv::Guid{});
    EXPECT_EQ(disk->log_overlay, nullptr);
    std::vector<std::string> lines = log.At(0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Log region is empty or has no valid entries"),
              lines.end());
}

TEST_F(OpenTest, ParameterRecordVersions) {
    std::string path = Write(VhdxBuilder());
    // An address that is never followed. It differs from null, so the checks can tell a pointer
    // left untouched from one that was reset.
    QvVhdxDisk* const sentinel = reinterpret_cast<QvVhdxDisk*>(0x1234);

    QvVhdxOpenParams params = Params(true, true);
    // One byte short of the smallest accepted record. The open refuses it before it takes the sink
    // or touches the caller's pointer, which is why the log stays empty.
    params.size = 14;
    QvVhdxDisk* raw = sentinel;
    EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, &raw).code, -87);
    EXPECT_EQ(raw, sentinel);
    EXPECT_EQ(QvVhdxOpen(path.c_str(), nullptr, &raw).code, -87);
    EXPECT_EQ(raw, sentinel);
    EXPECT_TRUE(log.lines().empty());

    // 15 bytes reach the flags but not the sink: the dump is asked for and
    // goes nowhere.
    params.size = 15;
    Disk disk;
    ASSERT_EQ(Open(path, params, &disk).code, 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(disk->log_sink.callback, nullptr);

    // The size is only a claim here, the record in memory is no longer than before. This time it
    // covers the sink, so the dump that was lost above arrives.
    params.size = 4096;  // larger records are read as far as they are known
    Disk larger;
    ASSERT_EQ(Open(path, params, &larger).code, 0);
    EXPECT_FALSE(log.lines().empty());
}

// The record is valid in these calls, so its sink is already in use and each refusal leaves
// exactly one line, in the order of the calls.
TEST_F(OpenTest, ArgumentsAreCheckedBeforeAnythingIsAllocated) {
    std::string path = Write(VhdxBuilder());
    QvVhdxOpenParams params = Params();
    QvVhdxDisk* const sentinel = reinterpret_cast<QvVhdxDisk*>(0x1234);
    QvVhdxDisk* raw = sentinel;
    EXPECT_EQ(QvVhdxOpen(nullptr, &params, &raw).code, -87);
    EXPECT_EQ(QvVhdxOpen("", &params, &raw).code, -87);
    EXPECT_EQ(raw, sentinel);
    EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, nullptr).code, -87);
    std::vector<std::string> errors = log.At(2);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("Disk path is empty : error 0 : ", 0), 0u);
    EXPECT_EQ(errors[1].rfind("Disk path is empty : error 0 : ", 0), 0u);
    EXPECT_EQ(errors[2].rfind("Invalid context memory location : error 0 : ", 0), 0u);
}

// Once the arguments are taken, every failure leaves the caller's pointer
// null, the first allocation's (the open's scratch page) as well as a later
// one; only a finished handle is handed over.
TEST_F(OpenTest, AFailureAfterTheArgumentsLeavesTheHandleNull) {
    std::string path = Write(VhdxBuilder());
    QvVhdxOpenParams params = Params();
    QvVhdxDisk* const sentinel = reinterpret_cast<QvVhdxDisk*>(0x1234);
    for (uint64_t nth : {1, 2, 3}) {
        QvVhdxDisk* raw = sentinel;
        // The plan fails the allocation with the given number, counted from the moment of arming,
        // so it has to be armed right before the open.
        qv::OsFaultArm({qv::OsCallKind::kAllocate, nth, 0, false});
        const QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
        const bool fired = qv::OsFaultFired();
        qv::OsFaultDisarm();
        // If the open made fewer allocations than this, nothing would have failed and the checks
        // below would prove nothing, so that case stops the test.
        ASSERT_TRUE(fired) << "allocation " << nth;
        EXPECT_EQ(status.code, -8) << "allocation " << nth;
        EXPECT_EQ(raw, nullptr) << "allocation " << nth;
    }
}

TEST_F(OpenTest, MissingFileCarriesTheSystemError) {
    struct Case {
        bool read_only;
        const char* message;
    };
    for (const Case& c : {Case{true, "Cannot open disk's file in read-only mode"},
                          Case{false, "Cannot open disk's file in read-write mode"}}) {
        log.Clear();
        QvVhdxDisk* raw = reinterpret_cast<QvVhdxDisk*>(0x1234);
        QvVhdxOpenParams params = Params(c.read_only);
        QvVhdxStatus status = QvVhdxOpen(File("absent.vhdx").c_str(), &params, &raw);
        // The code is the system error with its sign turned: error 2 gives -2. The status also
        // keeps the plain number, and the flag says that it came from the system.
        EXPECT_EQ(status.code, -2);
        EXPECT_EQ(status.system_error, 2u);
        EXPECT_EQ(status.has_system_error, 1u);
        EXPECT_STREQ(status.file, "qvos_win");
        EXPECT_EQ(raw, nullptr);  // the handle existed, so the pointer is reset
        EXPECT_EQ(LastError().rfind(std::string(c.message) + " : error 2 : ", 0), 0u);
    }
}

TEST_F(OpenTest, MalformedPathsDifferByMode) {
    QvVhdxOpenParams read_only = Params(true);
    QvVhdxDisk* raw = nullptr;
    // A byte of 0xFF cannot occur in UTF-8, so the path cannot be converted. The dot ends the hex
    // escape; a hex digit in its place would become part of it.
    QvVhdxStatus status = QvVhdxOpen("bad\xFF.vhdx", &read_only, &raw);
    EXPECT_EQ(status.code, -8);
    EXPECT_EQ(status.system_error, 8u);
    EXPECT_EQ(status.has_system_error, 1u);
    EXPECT_STREQ(status.file, "qvos_win");
    QvVhdxOpenParams read_write = Params(false);
    // Both modes give -8, but here no system error is reported, so a caller must look at the flag
    // before using the number.
    status = QvVhdxOpen("bad\xFF.vhdx", &read_write, &raw);
    EXPECT_EQ(status.code, -8);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_STREQ(status.file, "qvos_win");
}

TEST_F(OpenTest, ReadWriteHandleHoldsTheFileExclusively) {
    std::string path = Write(VhdxBuilder());
    Disk holder;
    ASSERT_EQ(Open(path, Params(false), &holder).code, 0);
    // The holder shuts out readers as well as writers; both get the sharing violation, error 32.
    for (bool read_only : {false, true}) {
        log.Clear();
        Disk second;
        QvVhdxStatus status = Open(path, Params(read_only), &second);
        EXPECT_EQ(status.code, -32);
        EXPECT_EQ(status.system_error, 32u);
        EXPECT_EQ(second, nullptr);
        std::string message = read_only ? "Cannot open disk's file in read-only mode : error 32 : "
                                        : "Cannot open disk's file in read-write mode : error 32 : ";
        EXPECT_EQ(LastError().rfind(message, 0), 0u) << LastError();
    }
    // The exclusive handle must be gone before the readers come. They are then held at the same
    // time, which shows that read-only handles share the file.
    holder.reset();
    Disk reader1, reader2;
    EXPECT_EQ(Open(path, Params(true), &reader1).code, 0);
    EXPECT_EQ(Open(path, Params(true), &reader2).code, 0);
}

// Each allocation, open and read the open makes fails in turn: the status is
// the failure, no handle comes back and nothing leaks.
TEST_F(OpenTest, FaultAtEveryStepLeavesNothingBehind) {
    // The allocated block and the log entry give the open more to read and allocate, so the faults
    // also reach the steps that handle them.
    VhdxBuilder builder;
    builder.AllocateBlock(1, 0x33);
    builder.SetLogGuid(qvtest::kSampleLogGuid);
    builder.log_entry(0) = qvtest::LogEntry{};
    std::string path = Write(builder);
    for (qv::OsCallKind kind : {qv::OsCallKind::kAllocate, qv::OsCallKind::kOpen,
                                qv::OsCallKind::kRead}) {
        for (bool unbuffered : {false, true}) {
            // The number of calls is not fixed in the test. It counts up until the plan no longer
            // fires, which means that the open made fewer calls than that; this last open must
            // succeed and ends the loop.
            for (uint64_t nth = 1;; ++nth) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " call "
                                                << nth << " unbuffered " << unbuffered);
                qv::OsFaultArm({kind, nth, qv::kErrorAccessDenied, false});
                QvVhdxDisk* raw = reinterpret_cast<QvVhdxDisk*>(0x1234);
                QvVhdxOpenParams params = Params(false, true, unbuffered);
                QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
                bool fired = qv::OsFaultFired();
                qv::OsFaultDisarm();
                if (!fired) {
                    EXPECT_EQ(status.code, 0);
                    qv::ReleaseDisk(raw);
                    break;
                }
                // The alignment probe tolerates failed reads.
                if (status.code == 0) {
                    qv::ReleaseDisk(raw);
                    continue;
                }
                // An allocation failure gives -8 and a refused open or read gives -5, from access
                // denied being error 5.
                EXPECT_TRUE(status.code == -5 || status.code == -8) << status.code;
                // Which of the two is found depends on how far the open came, but a handle must
                // not come back with a failure.
                EXPECT_TRUE(raw == nullptr || raw == reinterpret_cast<QvVhdxDisk*>(0x1234));
            }
        }
    }
}

// The aligner is needed only where the disk's logical sector is smaller than what the storage
// demands. Injected read failures make the probe find a chosen alignment, whatever the machine
// has.
TEST_F(OpenTest, UnbufferedOpenKeepsTheAlignerOnlyBelowTheAlignment) {
    struct Case {
        uint32_t logical_sector_size;
        uint64_t failed_probe_reads;  // 3: 512, 1024 and 2048 fail, so 4096 is found
        bool aligned_mode;
        uint64_t alignment;
    };
    const Case cases[] = {
        {512, 3, true, 4096},
        {4096, 3, false, 4096},
        {512, 8, true, 4096},  // nothing found: 4 KiB assumed, with a warning
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.logical_sector_size << " " << c.failed_probe_reads);
        VhdxBuilder builder;
        builder.geometry().logical_sector_size = c.logical_sector_size;
        builder.AllocateBlock(2, 0x77);
        std::string path = Write(builder);
        log.Clear();
        qv::OsFaultPlan plan{qv::OsCallKind::kRead, 1, qv::kErrorInvalidParameter, false};
        // The plan starts at the first read and fails this many in a row. With 3 the probe gets
        // through at its fourth size; with 8 it runs out of sizes and falls back.
        plan.repeat = c.failed_probe_reads;
        qv::OsFaultArm(plan);
        Disk disk;
        QvVhdxStatus status = Open(path, Params(true, true, true), &disk);
        qv::OsFaultDisarm();
        ASSERT_EQ(status.code, 0) << LastError();
        EXPECT_EQ(qv::InAlignedMode(disk.get()), c.aligned_mode);
        // Both sides are booleans: the direct write function is in place exactly when the aligner
        // is not used.
        EXPECT_EQ(disk->write_fn == &qv::WriteFileAt, !c.aligned_mode);
        // The alignment found stays recorded in the handle even in the 4096-byte sector case,
        // where the buffer is given up.
        EXPECT_EQ(disk->aligner.alignment, c.alignment);
        if (!c.aligned_mode) {
            EXPECT_EQ(disk->aligner.buffer, nullptr);
        }
        std::vector<std::string> info = log.At(0);
        std::vector<std::string> warnings = log.At(1);
        if (c.failed_probe_reads == 8) {
            EXPECT_EQ(warnings,
                      std::vector<std::string>{"Cannot identify storage alignment, will be using 4Kib"});
        } else {
            ASSERT_FALSE(info.empty());
            // The alignment is reported ahead of the dump, since probing comes before any
            // structure is read.
            EXPECT_EQ(info[0], "Using 4096 bytes I/O alignment");
            EXPECT_TRUE(warnings.empty());
        }
        EXPECT_EQ(qvtest::BatEntryAt(disk.get(), 2), builder.BlockFileOffset(2) | qv::kPayloadBlockFullyPresent);
    }
}

TEST_F(OpenTest, UnbufferedOpenOnThisMachinesStorage) {
    std::string path = Write(VhdxBuilder());
    Disk disk;
    ASSERT_EQ(Open(path, Params(false, true, true), &disk).code, 0) << LastError();
    // The probe found what the storage needs; 512-byte sectors need no
    // aligner where it is 512 (ext4 on most disks, file systems without
    // direct I/O), and keep it where it is larger.
    EXPECT_GE(disk->aligner.alignment, 512u);
    // The result depends on the storage under the temporary directory, so only the relation
    // between alignment and mode is checked, not a fixed value.
    EXPECT_EQ(qv::InAlignedMode(disk.get()), disk->aligner.alignment > 512);
}

TEST(GetSize, NullArguments) {
    qvtest::LogRecorder log;
    // Without a handle there is no sink to log to, so the status is the only sign of the error.
    EXPECT_EQ(QvVhdxGetSize(nullptr, nullptr).code, -87);
    // The handle is made without a file: the size query works from the fields alone, so the test
    // can set them directly.
    QvVhdxDisk* disk = qv::AllocateDisk();
    ASSERT_NE(disk, nullptr);
    disk->log_sink = log.sink();
    EXPECT_EQ(QvVhdxGetSize(disk, nullptr).code, -87);
    ASSERT_EQ(log.At(2).size(), 1u);
    EXPECT_EQ(log.At(2)[0].rfind("Invalid sizes parameter : error 0 : ", 0), 0u);
    QvVhdxSizes sizes;
    disk->virtual_disk_size = 1 << 20;  // a sector size of 0 must not divide
    EXPECT_EQ(QvVhdxGetSize(disk, &sizes).code, 0);
    EXPECT_EQ(sizes.sector_count, 0u);
    disk->logical_sector_size = 512;
    disk->virtual_disk_size = uint64_t{10} << 30;
    EXPECT_EQ(QvVhdxGetSize(disk, &sizes).code, 0);
    // 10 GiB divided by 512-byte sectors is 10 * 2^21, or 20,971,520 sectors.
    EXPECT_EQ(sizes.sector_count, uint64_t{10} << 21);
    qv::ReleaseDisk(disk);
    // Releasing null must do nothing, so cleanup code may pass on a pointer that was never filled.
    qv::ReleaseDisk(nullptr);
}

}  // namespace
