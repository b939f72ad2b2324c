// Faults in the replay of a log and in the header update: call N of each
// kind fails (or comes back short) in a read-write open that replays a log,
// and in the first write of a session, which gives the headers a new
// identity. Whatever call fails, the file afterwards opens read-only and
// reads either the disk of before the change or the disk of after it, never
// a mix; and a read-write open without faults then completes the change.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "format/identity.h"
#include "format/structures.h"
#include "frame/disk.h"
#include "io/backends.h"
#include "io/io_support.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_builder.h"
#include "support/log_recorder.h"
#include "support/memory_volume.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qv::OsCallKind;
using qvtest::kMiB;
using qvtest::LogEntryBytes;
using qvtest::LogUpdate;
using qvtest::io::Pattern;

constexpr uint64_t kSweepLimit = 400;
constexpr uint64_t kVirtualSize = 8 * kMiB;

struct FaultKind {
    OsCallKind kind;
    bool short_transfer;
    uint32_t error;
    const char* name;
};

const FaultKind kFaultKinds[] = {
    {OsCallKind::kRead, false, qv::kErrorAccessDenied, "read"},
    {OsCallKind::kRead, true, 0, "short read"},
    {OsCallKind::kWrite, false, qv::kErrorDiskFull, "write"},
    {OsCallKind::kWrite, true, 0, "short write"},
    {OsCallKind::kSetSize, false, qv::kErrorDiskFull, "set size"},
    {OsCallKind::kFlush, false, qv::kErrorDiskFull, "flush"},
    {OsCallKind::kAllocate, false, qv::kErrorNotEnoughMemory, "allocate"},
};

// A dynamic disk with blocks 0 and 1, whose log holds two entries that
// change both blocks, zero part of block 1, and grow the file by 1 MiB.
qvtest::VhdxBuilder LoggedDisk() {
    qvtest::VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    builder.AllocateBlock(1, 0x22);
    builder.SetLogGuid(qvtest::kSampleLogGuid);
    LogEntryBytes first;
    first.sequence = 40;
    first.flushed_file_offset = 6 * kMiB;
    first.last_file_offset = 6 * kMiB;
    first.updates = {LogUpdate::Data(4 * kMiB + 4096, Pattern(4096, 1)),
                     LogUpdate::Data(5 * kMiB + 8192, Pattern(4096, 2))};
    LogEntryBytes second = first;
    second.sequence = 41;
    second.last_file_offset = 7 * kMiB;
    second.updates = {LogUpdate::Zero(5 * kMiB + 65536, 65536),
                      LogUpdate::Data(4 * kMiB + 3 * 4096, Pattern(4096, 3))};
    std::vector<uint8_t> bytes = qvtest::ComposeLogEntry(first);
    qvtest::PlaceLogEntry(&builder, 0, bytes);
    qvtest::PlaceLogEntry(&builder, static_cast<uint32_t>(bytes.size()),
                          qvtest::ComposeLogEntry(second));
    return builder;
}

std::vector<uint8_t> DiskBefore() {
    std::vector<uint8_t> disk(kVirtualSize, 0);
    std::memset(disk.data(), 0x11, kMiB);
    std::memset(disk.data() + kMiB, 0x22, kMiB);
    return disk;
}

std::vector<uint8_t> DiskAfterReplay() {
    std::vector<uint8_t> disk = DiskBefore();
    std::memcpy(disk.data() + 4096, Pattern(4096, 1).data(), 4096);
    std::memcpy(disk.data() + kMiB + 8192, Pattern(4096, 2).data(), 4096);
    std::memset(disk.data() + kMiB + 65536, 0, 65536);
    std::memcpy(disk.data() + 3 * 4096, Pattern(4096, 3).data(), 4096);
    return disk;
}

class ReplayFaultTest : public qvtest::TempDirTest {
protected:
    void TearDown() override { qv::OsFaultDisarm(); }

    // The files live on disk, or in `volume` when a test sets it: memory
    // files opened without caching take only 4096-byte aligned transfers,
    // so a disk of 512-byte sectors keeps its aligner there.
    std::vector<uint8_t> Load(const std::string& path) const {
        if (volume) return volume->Bytes(path);
        const std::string bytes = qvtest::ReadWholeFile(path);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    void Store(const std::string& path, const std::vector<uint8_t>& bytes) const {
        if (volume) {
            ASSERT_TRUE(volume->Store(path, bytes));
            return;
        }
        qvtest::WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
    }
    std::string Place(const std::string& name) const {
        return volume ? volume->File(name) : File(name);
    }

    std::vector<uint8_t> ReadAll(const std::string& path, bool unbuffered) {
        qvtest::io::OpenOptions options;
        options.read_only = true;
        options.unbuffered = unbuffered;
        qvtest::io::Disk disk;
        QvVhdxStatus status = qvtest::io::OpenDisk(path, options, log.sink(), &disk);
        EXPECT_EQ(status.code, 0);
        if (status.code != 0) return {};
        return qvtest::io::ReadVirtualDisk(disk.get());
    }

    // Runs `change` on a fresh copy of `source` with call `nth` of the kind
    // failing, for nth = 1, 2, ... until the fault no longer fires; after
    // each run the file must read as `before` or `after`, and a clean
    // read-write open followed by `finish` must leave it reading `after`.
    template <typename Change, typename Finish>
    void Sweep(const std::string& source, bool unbuffered, const std::vector<uint8_t>& before,
               const std::vector<uint8_t>& after, Change change, Finish finish) {
        for (const FaultKind& fault : kFaultKinds) {
            uint64_t nth = 1;
            for (; nth <= kSweepLimit; ++nth) {
                SCOPED_TRACE(testing::Message() << fault.name << " call " << nth
                                                << (unbuffered ? ", unbuffered" : ""));
                const std::string path = Place("swept.vhdx");
                Store(path, Load(source));
                qv::OsFaultArm({fault.kind, nth, fault.error, fault.short_transfer});
                change(path);
                const bool fired = qv::OsFaultFired();
                qv::OsFaultDisarm();
                const std::vector<uint8_t> now = ReadAll(path, unbuffered);
                EXPECT_TRUE(now == before || now == after) << "a mix of before and after";
                if (!fired) {
                    EXPECT_TRUE(now == after);
                    break;
                }
                finish(path);
                EXPECT_TRUE(ReadAll(path, unbuffered) == after);
            }
            EXPECT_LE(nth, kSweepLimit);
            std::cout << "[ sweep    ] " << fault.name << (unbuffered ? " unbuffered" : "")
                      << ": " << nth - 1 << " fault points\n";
        }
    }

    qvtest::LogRecorder log;
    const qvtest::MemoryVolume* volume = nullptr;
};

QvVhdxStatus OpenReadWrite(const std::string& path, bool unbuffered, qvtest::io::Disk* disk,
                           const QvVhdxLogSink& sink) {
    qvtest::io::OpenOptions options;
    options.unbuffered = unbuffered;
    return qvtest::io::OpenDisk(path, options, sink, disk);
}

TEST_F(ReplayFaultTest, AFailedReplayLeavesTheDiskOfBeforeOrAfter) {
    const std::string source = File("logged.vhdx");
    ASSERT_TRUE(LoggedDisk().WriteTo(source));
    for (bool unbuffered : {false, true}) {
        Sweep(
            source, unbuffered, DiskAfterReplay(), DiskAfterReplay(),
            [&](const std::string& path) {
                qvtest::io::Disk disk;
                OpenReadWrite(path, unbuffered, &disk, log.sink());
            },
            [&](const std::string& path) {
                qvtest::io::Disk disk;
                ASSERT_EQ(OpenReadWrite(path, unbuffered, &disk, log.sink()).code, 0);
                EXPECT_TRUE(disk->header.LogGuid == qv::Guid{});
            });
    }
}

// The header update that precedes a session's first visible change: a
// failure anywhere leaves a file that opens with its data, and the next
// update leaves both copies valid with one new identity.
TEST_F(ReplayFaultTest, AFailedHeaderUpdateLeavesAValidCurrentHeader) {
    const std::string source = File("plain.vhdx");
    qvtest::VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    ASSERT_TRUE(builder.WriteTo(source));
    std::vector<uint8_t> data(kVirtualSize, 0);
    std::memset(data.data(), 0x11, kMiB);
    auto update = [&](const std::string& path) {
        qvtest::io::Disk disk;
        if (OpenReadWrite(path, false, &disk, log.sink()).code != 0) return;
        qv::BeginVisibleChange(disk.get());
    };
    Sweep(source, false, data, data, update, [&](const std::string& path) {
        qvtest::io::Disk disk;
        ASSERT_EQ(OpenReadWrite(path, false, &disk, log.sink()).code, 0);
        ASSERT_EQ(qv::BeginVisibleChange(disk.get()).code, 0);
        disk.reset();
        const std::string file = qvtest::ReadWholeFile(path);
        std::vector<uint8_t> first(file.begin() + qv::kHeader1Offset,
                                   file.begin() + qv::kHeader1Offset + 4096);
        std::vector<uint8_t> second(file.begin() + qv::kHeader2Offset,
                                    file.begin() + qv::kHeader2Offset + 4096);
        EXPECT_TRUE(qv::VerifyHeaderChecksum(first.data()));
        EXPECT_TRUE(qv::VerifyHeaderChecksum(second.data()));
        EXPECT_EQ(std::memcmp(first.data() + 16, second.data() + 16, 32), 0);
        EXPECT_NE(std::memcmp(first.data() + 32, qvtest::kDefaultDataWriteGuid.bytes, 16), 0);
    });
}

// Both copies of the header after an update that went through: valid, with
// one new identity, and no log named.
void ExpectUpdatedHeaders(const std::vector<uint8_t>& file) {
    ASSERT_GE(file.size(), size_t{qv::kHeader2Offset} + 4096);
    std::vector<uint8_t> first(file.begin() + qv::kHeader1Offset,
                               file.begin() + qv::kHeader1Offset + 4096);
    std::vector<uint8_t> second(file.begin() + qv::kHeader2Offset,
                                file.begin() + qv::kHeader2Offset + 4096);
    EXPECT_TRUE(qv::VerifyHeaderChecksum(first.data()));
    EXPECT_TRUE(qv::VerifyHeaderChecksum(second.data()));
    EXPECT_EQ(std::memcmp(first.data() + 16, second.data() + 16, 48), 0);
    EXPECT_NE(std::memcmp(first.data() + 32, qvtest::kDefaultDataWriteGuid.bytes, 16), 0);
    EXPECT_EQ(std::memcmp(first.data() + 48, qv::Guid{}.bytes, 16), 0);
}

// The same faults with the unbuffered back-ends and the aligner in use (a
// disk of 512-byte sectors on storage that takes 4096-byte units): the
// replay of a log inside the open, and a session's first write, a single
// sector that the aligner completes from the file and holds until the
// close, behind the header update it causes.
TEST_F(ReplayFaultTest, FailuresThroughTheAlignerLeaveTheDiskOfBeforeOrAfter) {
    qvtest::MemoryVolume memory;
    ASSERT_TRUE(memory.ok());
    volume = &memory;
    auto open_aligned = [&](const std::string& path, qvtest::io::Disk* disk) {
        QvVhdxStatus status = OpenReadWrite(path, true, disk, log.sink());
        if (status.code == 0) {
            EXPECT_TRUE(qv::InAlignedMode(disk->get()));
        }
        return status;
    };

    const std::string logged = memory.File("logged.vhdx");
    ASSERT_TRUE(memory.Store(logged, LoggedDisk().Build()));
    Sweep(
        logged, true, DiskAfterReplay(), DiskAfterReplay(),
        [&](const std::string& path) {
            qvtest::io::Disk disk;
            open_aligned(path, &disk);
        },
        [&](const std::string& path) {
            qvtest::io::Disk disk;
            ASSERT_EQ(open_aligned(path, &disk).code, 0);
            EXPECT_TRUE(disk->header.LogGuid == qv::Guid{});
        });

    qvtest::VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    const std::string plain = memory.File("plain.vhdx");
    ASSERT_TRUE(memory.Store(plain, builder.Build()));
    std::vector<uint8_t> before(kVirtualSize, 0);
    std::memset(before.data(), 0x11, kMiB);
    constexpr uint64_t kAt = 1536;  // inside a 4096-byte unit, so it is completed from the file
    const std::vector<uint8_t> sector = Pattern(512, 9);
    std::vector<uint8_t> after = before;
    std::memcpy(after.data() + kAt, sector.data(), sector.size());
    auto write_sector = [&](const std::string& path, bool must) {
        qvtest::io::Disk disk;
        QvVhdxStatus status = open_aligned(path, &disk);
        if (must) {
            ASSERT_EQ(status.code, 0);
        }
        if (status.code != 0) return;
        std::vector<uint8_t> bytes = sector;
        status = QvVhdxWrite(disk.get(), bytes.data(), kAt, bytes.size());
        if (must) {
            ASSERT_EQ(status.code, 0);
        }
        if (status.code != 0) return;
        status = QvVhdxFlush(disk.get());
        if (must) {
            EXPECT_EQ(status.code, 0);
        }
    };
    Sweep(
        plain, true, before, after, [&](const std::string& path) { write_sector(path, false); },
        [&](const std::string& path) {
            write_sector(path, true);
            ExpectUpdatedHeaders(Load(path));
        });
}

}  // namespace
