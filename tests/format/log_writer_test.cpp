// The log writer: an entry that maps a new block through the block table is
// replayed by the library's own open and by qemu-img when the file stops
// after the entry became durable and before it was applied, and a failure at
// any write or flush of the call leaves a disk that reads either as before
// or with the block mapped. Entries go round the ring, bad runs are refused
// with the file as it was, and a cut never leaves a block outside the file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/log_writer.h"
#include "frame/disk.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/memory_volume.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDiskSize = 8 * kMiB;
constexpr uint64_t kMappedBlock = 3;

QvVhdxOpenParams OpenParams(bool read_only) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    return params;
}

void CreateDynamic(const std::string& path) {
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    params.disk_type = QVVHDX_DISK_DYNAMIC;
    params.block_size = kMiB;
    params.virtual_disk_size = kDiskSize;
    params.logical_sector_size = 512;
    params.physical_sector_size = 4096;
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
}

std::vector<uint8_t> Pattern(uint64_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return bytes;
}

// What the disk reads, or empty when it does not open.
std::vector<uint8_t> ReadAll(const std::string& path, bool read_only, int32_t* code = nullptr) {
    const QvVhdxOpenParams params = OpenParams(read_only);
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    if (code) *code = status.code;
    if (status.code != 0) return {};
    std::vector<uint8_t> bytes(kDiskSize);
    status = QvVhdxRead(disk, bytes.data(), 0, bytes.size());
    QvVhdxClose(disk);
    if (status.code != 0) return {};
    return bytes;
}

// Places block kMappedBlock's data behind the file's end directly (free
// space nothing names) and maps it through one log entry carrying the
// table's first page. Returns the call's status.
QvVhdxStatus MapBlockThroughLog(QvVhdxDisk* disk, const std::vector<uint8_t>& data) {
    const uint64_t place = disk->file_size;
    QvVhdxStatus status = qv::SetFileSize(disk->file, place + kMiB);
    if (status.code != 0) return status;
    disk->file_size = place + kMiB;
    std::vector<uint8_t> copy = data;
    status = disk->write_fn(disk, copy.data(), place, kMiB);
    if (status.code != 0) return status;
    std::vector<uint64_t> page(qv::kBatPageEntries);
    for (uint64_t i = 0; i < page.size() && i < disk->bat.entry_limit; ++i) {
        status = qv::GetBatEntry(disk, i, &page[i]);
        if (status.code != 0) return status;
    }
    page[qv::BatIndex(kMappedBlock, disk->chunk_ratio)] = place | qv::kPayloadBlockFullyPresent;
    const qv::LogWrite write{disk->bat_offset, reinterpret_cast<const uint8_t*>(page.data()), 4096};
    status = qv::WriteThroughLog(disk, &write, 1, disk->file_size);
    if (status.code != 0) return status;
    // The handle's table follows the file.
    const uint64_t index = qv::BatIndex(kMappedBlock, disk->chunk_ratio);
    return qv::SetBatEntry(disk, index, page[index]);
}

class LogWriterTest : public qvtest::TempDirTest {};

TEST_F(LogWriterTest, AnAppliedEntryMapsTheBlockAndTheClosedFileHasNoLog) {
    const std::string path = File("disk.vhdx");
    CreateDynamic(path);
    const std::vector<uint8_t> data = Pattern(kMiB, 5);
    {
        const QvVhdxOpenParams params = OpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
        ASSERT_EQ(MapBlockThroughLog(disk, data).code, 0);
        EXPECT_FALSE(disk->header.LogGuid == qv::Guid{}) << "the log stays until the flush";
        EXPECT_EQ(disk->log_writer.next_sequence, 2u);
        ASSERT_EQ(QvVhdxFlush(disk).code, 0);
        EXPECT_TRUE(disk->header.LogGuid == qv::Guid{}) << "a flushed disk has an empty log";
        QvVhdxClose(disk);
    }
    std::vector<uint8_t> expected(kDiskSize, 0);
    std::memcpy(expected.data() + kMappedBlock * kMiB, data.data(), kMiB);
    EXPECT_TRUE(ReadAll(path, true) == expected);
    if (qvtest::HavePeer("qemu-img")) {
        const qvtest::CommandResult check = qvtest::RunCommand("qemu-img check -f vhdx " + qvtest::ShellQuote(path));
        EXPECT_EQ(check.exit_code, 0) << check.output;
    }
}

// The first write that applies the entry fails: the entry is durable, the
// table in the file is not changed. Every reader must replay it.
TEST_F(LogWriterTest, AnEntryLeftUnappliedIsReplayedByTheOpenAndByQemu) {
    const std::vector<uint8_t> data = Pattern(kMiB, 9);
    std::vector<uint8_t> expected(kDiskSize, 0);
    std::memcpy(expected.data() + kMappedBlock * kMiB, data.data(), kMiB);
    const std::string raw = File("expected.raw");
    qvtest::WriteWholeFile(raw, std::string(expected.begin(), expected.end()));
    for (const char* reader :
         {"read-only open", "read-write open", "qemu-img check -r all", "qemu-io read-write open"}) {
        SCOPED_TRACE(reader);
        const std::string path = File("unapplied.vhdx");
        CreateDynamic(path);
        const QvVhdxOpenParams params = OpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
        // Writes of the call: the block's data, two header copies, the
        // entry; the fifth is the first that applies it.
        qv::OsFaultArm({qv::OsCallKind::kWrite, 5, 5, false});
        EXPECT_NE(MapBlockThroughLog(disk, data).code, 0);
        qv::OsFaultDisarm();
        EXPECT_EQ(disk->log_writer.unapplied, 1);
        EXPECT_NE(QvVhdxFlush(disk).code, 0) << "the log must stay for the next open";
        QvVhdxClose(disk);

        const std::string name = reader;
        if (name.rfind("qemu", 0) == 0) {
            if (!qvtest::HavePeer("qemu-img") || !qvtest::HavePeer("qemu-io")) {
                if (qvtest::PeersRequired()) FAIL() << "required tool missing: qemu-img or qemu-io";
                continue;
            }
            // qemu replays the log when it opens the file for writing.
            const qvtest::CommandResult replay = qvtest::RunCommand(
                name == "qemu-img check -r all"
                    ? "qemu-img check -r all -f vhdx " + qvtest::ShellQuote(path)
                    : "qemu-io -f vhdx -c 'read 0 4k' " + qvtest::ShellQuote(path));
            EXPECT_EQ(replay.exit_code, 0) << replay.output;
            const qvtest::CommandResult compare = qvtest::RunCommand(
                "qemu-img compare -f vhdx -F raw " + qvtest::ShellQuote(path) + " " + qvtest::ShellQuote(raw));
            EXPECT_EQ(compare.exit_code, 0) << compare.output;
            EXPECT_TRUE(ReadAll(path, true) == expected);
        } else {
            EXPECT_TRUE(ReadAll(path, name == "read-only open") == expected);
        }
    }
}

// Every write and every flush of the call fails in turn, on a file in
// memory: the disk then reads either as before or with the block mapped,
// read-only and after a read-write open.
TEST(LogWriterFaults, EveryFailedStepLeavesTheOldOrTheNewDisk) {
    qvtest::MemoryVolume volume;
    ASSERT_TRUE(volume.ok());
    const std::string path = volume.File("faults.vhdx");
    const std::vector<uint8_t> data = Pattern(kMiB, 3);
    std::vector<uint8_t> before(kDiskSize, 0);
    std::vector<uint8_t> after = before;
    std::memcpy(after.data() + kMappedBlock * kMiB, data.data(), kMiB);
    int fired = 0;
    for (qv::OsCallKind kind : {qv::OsCallKind::kWrite, qv::OsCallKind::kFlush, qv::OsCallKind::kSetSize}) {
        for (uint64_t nth = 1; nth <= 10; ++nth) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth));
            qv::OsMemoryFileRemove(path.c_str());
            CreateDynamic(path);
            const QvVhdxOpenParams params = OpenParams(false);
            QvVhdxDisk* disk = nullptr;
            ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
            qv::OsFaultArm({kind, nth, 5, false, 100});
            const QvVhdxStatus status = MapBlockThroughLog(disk, data);
            const bool failed_here = qv::OsFaultFired();
            qv::OsFaultDisarm();
            if (failed_here) {
                ++fired;
                EXPECT_NE(status.code, 0);
            }
            QvVhdxClose(disk);
            for (bool read_only : {true, false}) {
                int32_t code = 0;
                const std::vector<uint8_t> bytes = ReadAll(path, read_only, &code);
                EXPECT_EQ(code, 0);
                EXPECT_TRUE(bytes == before || bytes == after);
                if (!failed_here) {
                    EXPECT_TRUE(bytes == after);
                }
            }
        }
    }
    EXPECT_GT(fired, 8);
}

TEST_F(LogWriterTest, EntriesGoRoundTheRingAndEveryOneLands) {
    const std::string path = File("ring.vhdx");
    CreateDynamic(path);
    const QvVhdxOpenParams params = OpenParams(false);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
    // Entries of 64 KiB (16 data sectors and a descriptor sector) into a
    // part of the table region that this geometry never reads, in a 1 MiB
    // log: the ring wraps twice, reusing the space behind the newest entry
    // in the same log.
    const uint64_t target = disk->bat_offset + 64 * 4096;
    ASSERT_LE(disk->bat.entry_limit * 8, 64u * 4096);
    std::vector<uint8_t> bytes;
    qv::Guid first_log{};
    int wraps = 0;
    for (uint32_t round = 0; round < 40; ++round) {
        bytes = Pattern(16 * 4096, static_cast<uint8_t>(round));
        const qv::LogWrite write{target, bytes.data(), bytes.size()};
        ASSERT_EQ(qv::WriteThroughLog(disk, &write, 1, 0).code, 0) << round;
        if (round == 0) first_log = disk->header.LogGuid;
        EXPECT_TRUE(disk->header.LogGuid == first_log) << round;
        if (round != 0 && disk->log_writer.last_offset == 0) ++wraps;
        EXPECT_LE(disk->log_writer.last_offset + disk->log_writer.last_length, disk->header.LogLength);
    }
    EXPECT_EQ(wraps, 2);
    EXPECT_EQ(disk->log_writer.next_sequence, 41u);
    // An entry that can only go where the newest one lies begins a new log.
    std::vector<uint8_t> large = Pattern(150 * 4096, 77);
    const qv::LogWrite big{target, large.data(), large.size()};
    ASSERT_EQ(qv::WriteThroughLog(disk, &big, 1, 0).code, 0);
    ASSERT_EQ(qv::WriteThroughLog(disk, &big, 1, 0).code, 0);
    EXPECT_FALSE(disk->header.LogGuid == first_log);
    EXPECT_EQ(disk->log_writer.last_offset, 0u);
    bytes = large;
    QvVhdxClose(disk);
    const std::string file = qvtest::ReadWholeFile(path);
    ASSERT_GE(file.size(), target + bytes.size());
    EXPECT_EQ(std::memcmp(file.data() + target, bytes.data(), bytes.size()), 0) << "the last entry landed";
    EXPECT_TRUE(ReadAll(path, true) == std::vector<uint8_t>(kDiskSize, 0));
}

TEST_F(LogWriterTest, BadRunsAreRefusedWithTheFileAsItWas) {
    const std::string path = File("bad.vhdx");
    CreateDynamic(path);
    const std::string before = qvtest::ReadWholeFile(path);
    const QvVhdxOpenParams params = OpenParams(false);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
    std::vector<uint8_t> bytes(2 * kMiB, 0);
    const struct {
        const char* what;
        qv::LogWrite write;
        uint64_t size_after;
        int32_t code;
    } cases[] = {
        {"unaligned offset", {disk->bat_offset + 512, bytes.data(), 4096}, 0, QVVHDX_E_INVALID_PARAMETER},
        {"unaligned length", {disk->bat_offset, bytes.data(), 1000}, 0, QVVHDX_E_INVALID_PARAMETER},
        {"empty run", {disk->bat_offset, bytes.data(), 0}, 0, QVVHDX_E_INVALID_PARAMETER},
        {"a header", {0x10000, bytes.data(), 4096}, 0, QVVHDX_E_INVALID_PARAMETER},
        {"the log", {disk->header.LogOffset, bytes.data(), 4096}, 0, QVVHDX_E_INVALID_PARAMETER},
        {"larger than the log", {disk->bat_offset, bytes.data(), 2 * kMiB}, 0, QVVHDX_E_NOT_SUPPORTED},
        {"size not 1 MiB", {disk->bat_offset, bytes.data(), 4096}, 5000, QVVHDX_E_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::WriteThroughLog(disk, &c.write, 1, c.size_after).code, c.code) << c.what;
    }
    QvVhdxClose(disk);
    EXPECT_TRUE(qvtest::ReadWholeFile(path) == before) << "nothing was written";

    const QvVhdxOpenParams read_only = OpenParams(true);
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &read_only, &disk).code, 0);
    const qv::LogWrite write{disk->bat_offset, bytes.data(), 4096};
    EXPECT_EQ(qv::WriteThroughLog(disk, &write, 1, 0).code, QVVHDX_E_ACCESS_DENIED);
    EXPECT_EQ(qv::CutFile(disk, 4 * kMiB).code, QVVHDX_E_ACCESS_DENIED);
    QvVhdxClose(disk);
}

TEST_F(LogWriterTest, ACutKeepsEveryRegionAndBlockInsideTheFile) {
    const std::string path = File("cut.vhdx");
    CreateDynamic(path);
    const QvVhdxOpenParams params = OpenParams(false);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
    const std::vector<uint8_t> data = Pattern(kMiB, 1);
    ASSERT_EQ(MapBlockThroughLog(disk, data).code, 0);
    const uint64_t block_end = disk->file_size;
    // Room behind the block that nothing names.
    ASSERT_EQ(qv::SetFileSize(disk->file, block_end + 3 * kMiB).code, 0);
    disk->file_size = block_end + 3 * kMiB;
    EXPECT_EQ(qv::CutFile(disk, block_end - kMiB).code, QVVHDX_E_INVALID_PARAMETER) << "inside the block";
    EXPECT_EQ(qv::CutFile(disk, disk->bat_offset).code, QVVHDX_E_INVALID_PARAMETER) << "inside the table";
    EXPECT_EQ(qv::CutFile(disk, block_end + 4096).code, QVVHDX_E_INVALID_PARAMETER) << "off a 1 MiB boundary";
    ASSERT_EQ(qv::CutFile(disk, block_end).code, 0);
    EXPECT_TRUE(disk->header.LogGuid == qv::Guid{}) << "the log is emptied before the cut";
    EXPECT_EQ(disk->file_size, block_end);
    QvVhdxClose(disk);
    EXPECT_EQ(std::filesystem::file_size(qvtest::PathFromUtf8(path)), block_end);
    std::vector<uint8_t> expected(kDiskSize, 0);
    std::memcpy(expected.data() + kMappedBlock * kMiB, data.data(), kMiB);
    EXPECT_TRUE(ReadAll(path, false) == expected);
}

}  // namespace
