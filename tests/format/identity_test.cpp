// Which header copy is current, and a disk's identity following its data:
// the first visible change of a read-write session gives both headers a new
// FileWriteGuid and DataWriteGuid (so that children of a changed parent are
// refused), and a session that changes nothing leaves the file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "format/structures.h"
#include "frame/disk.h"
#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_builder.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;
using qvtest::io::Pattern;

// One header copy decoded from the raw file bytes. The other fields are filled in even when valid
// is false, so tests look at valid first where it matters.
struct Copy {
    bool valid;
    uint64_t sequence;
    qv::Guid file_write;
    qv::Guid data_write;
    qv::Guid log;
};

// The file must hold 4096 bytes from offset on; the iterators are not checked against its end.
Copy ReadCopy(const std::string& file, uint32_t offset) {
    Copy copy{};
    std::vector<uint8_t> header(file.begin() + offset, file.begin() + offset + 4096);
    uint32_t stored;
    std::memcpy(&stored, header.data() + 4, 4);
    // The checksum covers the whole 4096 bytes with its own four bytes taken as zero, so the
    // stored value is lifted out before they are cleared.
    std::memset(header.data() + 4, 0, 4);
    copy.valid =
        std::memcmp(header.data(), "head", 4) == 0 && qv::Crc32c(header.data(), 4096) == stored;
    // The number is copied in host byte order, which matches the file's little-endian fields on a
    // little-endian machine.
    std::memcpy(&copy.sequence, header.data() + 8, 8);
    std::memcpy(copy.file_write.bytes, header.data() + 16, 16);
    std::memcpy(copy.data_write.bytes, header.data() + 32, 16);
    std::memcpy(copy.log.bytes, header.data() + 48, 16);
    return copy;
}

struct Closer {
    void operator()(QvVhdxDisk* disk) const { QvVhdxClose(disk); }
};
// Closed with QvVhdxClose, which flushes.
using ClosingDisk = std::unique_ptr<QvVhdxDisk, Closer>;

// Each session lasts as long as its ClosingDisk, so the tests use inner scopes to close a disk
// before they read the file's bytes or open it again.
class IdentityTest : public qvtest::TempDirTest {
protected:
    // A disk already held by the holder would be closed after the new open, not before it, so
    // callers pass an empty one. If the open yields no handle, raw stays null and the deleter is
    // not run.
    QvVhdxStatus Open(const std::string& path, bool read_only, ClosingDisk* disk) {
        QvVhdxOpenParams params;
        // Fields that are not set below reach the library as zero instead of stack garbage.
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = read_only;
        params.log_sink = log.sink();
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
        disk->reset(raw);
        return status;
    }

    // An empty parent makes a dynamic disk, any other a differencing one. The 8 MiB disk has eight
    // blocks of 1 MiB.
    std::string Create(const std::string& name, const std::string& parent = "") {
        const std::string path = File(name);
        QvVhdxCreateParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.disk_type = parent.empty() ? QVVHDX_DISK_DYNAMIC : QVVHDX_DISK_DIFFERENCING;
        params.virtual_disk_size = 8 * kMiB;
        params.block_size = static_cast<uint32_t>(kMiB);
        params.logical_sector_size = 512;
        params.physical_sector_size = 4096;
        params.parent_path = parent.empty() ? nullptr : parent.c_str();
        params.log_sink = log.sink();
        // ASSERT_EQ cannot be used in a function that returns a value, so a failed create is
        // recorded and the path is returned all the same.
        EXPECT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
        return path;
    }

    // A complete session: open read-write, write 512 bytes, close on return. A failed ASSERT
    // leaves this helper but not the calling test, which goes on.
    void WriteSector(const std::string& path, uint64_t offset, uint64_t seed) {
        ClosingDisk disk;
        ASSERT_EQ(Open(path, false, &disk).code, 0);
        std::vector<uint8_t> bytes = Pattern(512, seed);
        ASSERT_EQ(QvVhdxWrite(disk.get(), bytes.data(), offset, bytes.size()).code, 0);
    }

    // Outlives the disks that use its sink, since those are locals of the test bodies and helpers.
    qvtest::LogRecorder log;
};

// One copy damaged in each way the check sees, the other sound: the sound
// copy is current, whichever has the larger sequence number.
struct ChoiceCase {
    const char* name;
    std::function<void(VhdxBuilder&)> change;
    // The number the open must report. The header update that follows counts on from it.
    uint64_t current_sequence;
};

// Without a change the copies carry 1 and 2, so damage to the second makes 1 the expected number.
// With equal numbers either copy satisfies the first check, and the update must still reach 3 and
// 4. The reserved byte at 3000 lies beyond the decoded fields but inside the 4096 bytes under the
// checksum.
const ChoiceCase kChoices[] = {
    {"both sound, the second newer", [](VhdxBuilder&) {}, 2},
    {"both sound, the first newer", [](VhdxBuilder& b) { b.header(0).sequence_number = 5; }, 5},
    {"equal numbers", [](VhdxBuilder& b) { b.header(0).sequence_number = 2; }, 2},
    {"newer copy's signature", [](VhdxBuilder& b) { b.header(1).signature = 0x64616566; }, 1},
    {"newer copy's checksum", [](VhdxBuilder& b) { b.header(1).damage_checksum = true; }, 1},
    {"a reserved byte of the newer copy",
     [](VhdxBuilder& b) { b.patches().push_back({qv::kHeader2Offset + 3000, {0x01}}); }, 1},
    {"older copy damaged", [](VhdxBuilder& b) { b.header(0).damage_checksum = true; }, 2},
    {"the newer first copy damaged",
     [](VhdxBuilder& b) {
         // The 9 must lose to the sound copy's 2 and must not be counted on from either: the
         // update gives 3 and 4, not 10 and 11.
         b.header(0).sequence_number = 9;
         b.header(0).damage_checksum = true;
     },
     2},
};

TEST_F(IdentityTest, TheSoundCopyIsCurrentAndTheUpdateBuildsOnIt) {
    for (const ChoiceCase& c : kChoices) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder;
        builder.AllocateBlock(0, 0x5A);
        c.change(builder);
        const std::string path = File("choice.vhdx");
        ASSERT_TRUE(builder.WriteTo(path));
        {
            // The read-only session ends with this scope, before WriteSector opens the same file
            // for writing.
            ClosingDisk disk;
            ASSERT_EQ(Open(path, true, &disk).code, 0);
            EXPECT_EQ(disk->header.SequenceNumber, c.current_sequence);
        }
        WriteSector(path, 512, 1);
        const std::string file = qvtest::ReadWholeFile(path);
        const Copy first = ReadCopy(file, qv::kHeader1Offset);
        const Copy second = ReadCopy(file, qv::kHeader2Offset);
        // Holds also for the cases that began with a damaged copy, because the update rewrites
        // both.
        EXPECT_TRUE(first.valid && second.valid);
        // The copy that was not current gets the next number, then the other
        // the one after it.
        EXPECT_EQ(std::max(first.sequence, second.sequence), c.current_sequence + 2);
        // In the case where the first copy has 5, the second becomes 6 and the first 7. Taking the
        // smaller and larger number keeps the check independent of which copy was current.
        EXPECT_EQ(std::min(first.sequence, second.sequence), c.current_sequence + 1);
        ClosingDisk disk;
        ASSERT_EQ(Open(path, true, &disk).code, 0);
        std::vector<uint8_t> sector(512);
        ASSERT_EQ(QvVhdxRead(disk.get(), sector.data(), 512, 512).code, 0);
        EXPECT_TRUE(sector == Pattern(512, 1));
    }
}

TEST_F(IdentityTest, AWriteToAParentRefusesItsChildren) {
    const std::string base = Create("base.vhdx");
    WriteSector(base, 0, 1);  // before the children exist: they match
    const std::string child = Create("child.vhdx", base);
    const std::string sibling = Create("sibling.vhdx", base);
    {
        // Shows that the child matched its parent until now, so the refusal below can come from
        // the second write alone.
        ClosingDisk disk;
        ASSERT_EQ(Open(child, true, &disk).code, 0);
    }
    // A new session, hence a new identity for the base, although the children themselves are
    // untouched.
    WriteSector(base, 4096, 2);
    for (const std::string& path : {child, sibling}) {
        ClosingDisk disk;
        EXPECT_EQ(Open(path, true, &disk).code, QVVHDX_E_PARENT_MISMATCH) << path;
        // A refused open must not hand out a disk.
        EXPECT_EQ(disk.get(), nullptr);
    }
}

TEST_F(IdentityTest, ASessionThatChangesNothingLeavesTheFileAsItWas) {
    const std::string base = Create("base.vhdx");
    WriteSector(base, 0, 1);
    const std::string child = Create("child.vhdx", base);
    // Taken after the child is created, so that the comparison covers the read-write session
    // alone.
    const std::string bytes = qvtest::ReadWholeFile(base);
    {
        ClosingDisk disk;
        ASSERT_EQ(Open(base, false, &disk).code, 0);
        std::vector<uint8_t> sector(512);
        ASSERT_EQ(QvVhdxRead(disk.get(), sector.data(), 0, 512).code, 0);
        // A flush with nothing written must not set off the header update.
        ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
    }
    EXPECT_EQ(qvtest::ReadWholeFile(base), bytes);
    ClosingDisk disk;
    // The child still opens, so the parent's identity is the one it was created against.
    EXPECT_EQ(Open(child, true, &disk).code, 0);
}

TEST_F(IdentityTest, TheFirstWriteGivesBothHeadersOneNewIdentity) {
    const std::string path = Create("disk.vhdx");
    const std::string created = qvtest::ReadWholeFile(path);
    const Copy old_first = ReadCopy(created, qv::kHeader1Offset);
    const Copy old_second = ReadCopy(created, qv::kHeader2Offset);
    {
        ClosingDisk disk;
        ASSERT_EQ(Open(path, false, &disk).code, 0);
        // The offsets are 0, 1.5 MiB and 3 MiB, which fall in blocks 0, 1 and 3, the second of
        // them in the middle of its block.
        for (uint64_t k = 0; k < 3; ++k) {
            std::vector<uint8_t> bytes = Pattern(4096, 10 + k);
            ASSERT_EQ(QvVhdxWrite(disk.get(), bytes.data(), k * 3 * kMiB / 2, 4096).code, 0);
        }
    }
    const std::string file = qvtest::ReadWholeFile(path);
    const Copy first = ReadCopy(file, qv::kHeader1Offset);
    const Copy second = ReadCopy(file, qv::kHeader2Offset);
    ASSERT_TRUE(first.valid && second.valid);
    // One update for the session, however many writes it made.
    EXPECT_EQ(first.sequence, old_first.sequence + 2);
    // One update raises each copy by two: numbers 1 and 2 become 3 and 4, since the older copy is
    // written first. An update for each of the three writes would raise them by six.
    EXPECT_EQ(second.sequence, old_second.sequence + 2);
    EXPECT_TRUE(first.file_write == second.file_write && first.data_write == second.data_write);
    EXPECT_FALSE(first.file_write == old_second.file_write);
    EXPECT_FALSE(first.data_write == old_second.data_write);
    // The two GUIDs must be generated separately, not one value stored twice.
    EXPECT_FALSE(first.file_write == first.data_write);
    // The rest of the header area is as it was.
    EXPECT_EQ(file.compare(0, qv::kHeader1Offset, created, 0, qv::kHeader1Offset), 0);
    // Together the two comparisons leave out just the stretch from the first header to the first
    // region table, where both header copies lie.
    EXPECT_EQ(file.compare(qv::kRegionTable1Offset, kMiB - qv::kRegionTable1Offset, created,
                           qv::kRegionTable1Offset, kMiB - qv::kRegionTable1Offset),
              0);

    // The checks on our own reading of the file come before this point, so they do not depend on
    // the tool.
    QV_REQUIRE_PEER("qemu-img");
    qvtest::CommandResult check = qvtest::RunCommand("qemu-img check " + qvtest::ShellQuote(path));
    EXPECT_EQ(check.exit_code, 0) << check.output;
    const std::string raw = File("disk.raw");
    ASSERT_EQ(qvtest::RunCommand("qemu-img convert -O raw " + qvtest::ShellQuote(path) + " " +
                                 qvtest::ShellQuote(raw))
                  .exit_code,
              0);
    const std::string virtual_disk = qvtest::ReadWholeFile(raw);
    // Must hold before the comparisons below, because compare throws when its position is past the
    // end of the string.
    ASSERT_EQ(virtual_disk.size(), 8 * kMiB);
    for (uint64_t k = 0; k < 3; ++k) {
        const std::vector<uint8_t> expected = Pattern(4096, 10 + k);
        // In a raw image the file offset is the virtual offset, so the data is looked up where it
        // was written.
        EXPECT_EQ(virtual_disk.compare(k * 3 * kMiB / 2, 4096,
                                       std::string(expected.begin(), expected.end())),
                  0)
            << k;
    }
}

// A log named in the header with no valid sequence behind it: nothing to
// replay. The file stays as it is until the first write, whose header update
// leaves the log empty.
TEST_F(IdentityTest, ALogWithoutAValidSequenceIsEmptiedByTheFirstWrite) {
    VhdxBuilder builder;
    builder.SetLogGuid(qvtest::kSampleLogGuid);
    qvtest::LogEntryBytes stale;
    // The header names kSampleLogGuid but the entry carries this other GUID, so the entry does not
    // belong to the named log and must not be replayed.
    stale.log_guid = qvtest::GuidOf("99999999-9999-4999-8999-999999999999");
    qvtest::PlaceLogEntry(&builder, 0, qvtest::ComposeLogEntry(stale));
    const std::string path = File("named.vhdx");
    ASSERT_TRUE(builder.WriteTo(path));
    const std::string stored = qvtest::ReadWholeFile(path);
    {
        ClosingDisk disk;
        // Opened read-write because that is the open that would replay a log and change the file.
        ASSERT_EQ(Open(path, false, &disk).code, 0);
    }
    EXPECT_EQ(qvtest::ReadWholeFile(path), stored);
    WriteSector(path, 0, 3);
    const std::string file = qvtest::ReadWholeFile(path);
    // An all-zero GUID in the header means that no log is named; both copies must say so.
    EXPECT_TRUE(ReadCopy(file, qv::kHeader1Offset).log == qv::Guid{});
    EXPECT_TRUE(ReadCopy(file, qv::kHeader2Offset).log == qv::Guid{});
    QV_REQUIRE_PEER("qemu-img");
    qvtest::CommandResult check = qvtest::RunCommand("qemu-img check " + qvtest::ShellQuote(path));
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

// qemu-io writing our base changes its identity as we do: our child of it is
// refused afterwards.
TEST_F(IdentityTest, AParentWrittenByQemuRefusesOurChild) {
    QV_REQUIRE_PEER("qemu-io");
    const std::string base = Create("base.vhdx");
    // Must exist before qemu-io writes, so that it is tied to the base's earlier identity.
    const std::string child = Create("child.vhdx", base);
    qvtest::CommandResult wrote = qvtest::RunCommand("qemu-io -f vhdx -c 'write -P 0x5a 0 4k' " +
                                                     qvtest::ShellQuote(base));
    ASSERT_EQ(wrote.exit_code, 0) << wrote.output;
    ClosingDisk disk;
    EXPECT_EQ(Open(child, true, &disk).code, QVVHDX_E_PARENT_MISMATCH);
}

}  // namespace
