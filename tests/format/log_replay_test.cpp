// Files whose log holds updates a writer never finished applying, composed
// byte by byte: the active sequence changes payload sectors, a BAT page (a
// new block past the stored end of the file) and zeroes a range. A read-only
// open reads the replayed disk and writes nothing; a read-write open leaves
// the replayed file with an empty log and two valid headers. Both are
// compared with an in-memory model of the virtual disk and with qemu-img's
// own replay of a copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "format/structures.h"
#include "frame/disk.h"
#include "io/backends.h"
#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_builder.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::kKiB;
using qvtest::kMiB;
using qvtest::LogEntryBytes;
using qvtest::LogUpdate;
using qvtest::VhdxBuilder;
using qvtest::io::Pattern;

constexpr qv::Guid kOtherLogGuid = qvtest::GuidOf("5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9");
constexpr uint32_t kLogLength = 1 * kMiB;
constexpr uint64_t kVirtualSize = 8 * kMiB;
constexpr uint64_t kBlock0 = 4 * kMiB;  // where the builder places blocks 0 and 1
constexpr uint64_t kBlock1 = 5 * kMiB;
constexpr uint64_t kNewBlock = 6 * kMiB;  // inside the file, which a writer grew first

// The base file: blocks 0 and 1 allocated, room for a third behind them
// (made durable before the log names it), a log named but not yet filled.
VhdxBuilder BaseBuilder() {
    VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    builder.AllocateBlock(1, 0x22);
    builder.SetLogGuid(qvtest::kSampleLogGuid);
    builder.file_size() = 7 * kMiB;
    return builder;
}

// The first BAT page as the second entry rewrites it: blocks 0 and 1 where
// they were, block 2 new at kNewBlock.
std::vector<uint8_t> BatPage() {
    std::vector<uint8_t> page(4096, 0);
    const uint64_t entries[] = {kBlock0 | qv::kPayloadBlockFullyPresent,
                                kBlock1 | qv::kPayloadBlockFullyPresent,
                                kNewBlock | qv::kPayloadBlockFullyPresent};
    std::memcpy(page.data(), entries, sizeof entries);
    return page;
}

// The sequence a writer left: three entries numbered 10 to 12.
std::vector<LogEntryBytes> NewSequence() {
    std::vector<LogEntryBytes> entries(3);
    entries[0].sequence = 10;
    entries[0].flushed_file_offset = 7 * kMiB;
    entries[0].last_file_offset = 7 * kMiB;
    entries[0].updates = {LogUpdate::Data(kBlock0 + 8192, Pattern(4096, 1))};
    entries[1].sequence = 11;
    entries[1].flushed_file_offset = 7 * kMiB;
    entries[1].last_file_offset = 7 * kMiB;
    entries[1].updates = {LogUpdate::Data(3 * kMiB, BatPage()),
                          LogUpdate::Data(kNewBlock, Pattern(4096, 2)),
                          LogUpdate::Data(kNewBlock + 4096, Pattern(4096, 3))};
    entries[2].sequence = 12;
    entries[2].flushed_file_offset = 7 * kMiB;
    entries[2].last_file_offset = 7 * kMiB;
    entries[2].updates = {LogUpdate::Zero(kBlock1 + 64 * kKiB, 128 * kKiB),
                          LogUpdate::Data(kBlock0 + 12288, Pattern(4096, 4)),
                          LogUpdate::Data(kBlock0 + 8192 + 4096 * 2, Pattern(4096, 5))};
    return entries;
}

// The virtual disk before any entry applies, and the effect of each entry.
std::vector<uint8_t> DiskBefore() {
    std::vector<uint8_t> disk(kVirtualSize, 0);
    std::fill(disk.begin(), disk.begin() + kMiB, 0x11);
    std::fill(disk.begin() + kMiB, disk.begin() + 2 * kMiB, 0x22);
    return disk;
}

void ApplyToDisk(std::vector<uint8_t>* disk, const LogEntryBytes& entry) {
    for (const LogUpdate& update : entry.updates) {
        uint64_t virtual_offset = 0;
        if (update.file_offset >= kBlock0 && update.file_offset < kBlock0 + kMiB)
            virtual_offset = update.file_offset - kBlock0;
        else if (update.file_offset >= kBlock1 && update.file_offset < kBlock1 + kMiB)
            virtual_offset = update.file_offset - kBlock1 + kMiB;
        else if (update.file_offset >= kNewBlock && update.file_offset < kNewBlock + kMiB)
            virtual_offset = update.file_offset - kNewBlock + 2 * kMiB;
        else
            continue;  // the BAT page: block 2 reads its (so far zero) block
        if (update.zero)
            std::memset(disk->data() + virtual_offset, 0, update.zero_length);
        else
            std::memcpy(disk->data() + virtual_offset, update.data.data(), 4096);
    }
}

struct LogCase {
    const char* name;
    // Lays the log into the builder; returns the entries that make up the
    // active sequence, in order (empty: nothing to replay).
    std::function<std::vector<LogEntryBytes>(VhdxBuilder*)> lay;
    // qemu-img replays a copy the same way. It does not for an entry that
    // wraps round the end of the ring: it takes that entry's data sector
    // from behind the log region instead of from the ring's start.
    bool peer_replays_alike = true;
};

// Places the entries one behind the other from `start`, each naming the
// first as the tail, and returns them.
std::vector<LogEntryBytes> PlaceRun(VhdxBuilder* builder, uint32_t start,
                                    std::vector<LogEntryBytes> entries, uint32_t* end = nullptr) {
    uint32_t at = start;
    for (LogEntryBytes& entry : entries) {
        entry.tail = start;
        std::vector<uint8_t> bytes = qvtest::ComposeLogEntry(entry);
        qvtest::PlaceLogEntry(builder, at, bytes);
        at = static_cast<uint32_t>((at + bytes.size()) % kLogLength);
    }
    if (end) *end = at;
    return entries;
}

LogEntryBytes Stray(uint64_t sequence, const qv::Guid& guid, uint32_t tail) {
    LogEntryBytes entry;
    entry.sequence = sequence;
    entry.log_guid = guid;
    entry.tail = tail;
    entry.flushed_file_offset = 6 * kMiB;
    entry.last_file_offset = 6 * kMiB;
    entry.updates = {LogUpdate::Data(kBlock0, Pattern(4096, 99))};
    return entry;
}

const LogCase kCases[] = {
    {"three entries from the start of the ring",
     [](VhdxBuilder* b) { return PlaceRun(b, 0, NewSequence()); }},
    {"a sequence that wraps round the end of the ring",
     [](VhdxBuilder* b) { return PlaceRun(b, kLogLength - 4096, NewSequence()); }, false},
    {"a stale older sequence further on",
     [](VhdxBuilder* b) {
         std::vector<LogEntryBytes> older = {Stray(3, qvtest::kSampleLogGuid, 0),
                                             Stray(4, qvtest::kSampleLogGuid, 0)};
         PlaceRun(b, 512 * kKiB, older);
         return PlaceRun(b, 64 * kKiB, NewSequence());
     }},
    {"a newer entry of another log behind the head",
     [](VhdxBuilder* b) {
         uint32_t end = 0;
         std::vector<LogEntryBytes> active = PlaceRun(b, 0, NewSequence(), &end);
         qvtest::PlaceLogEntry(b, end, qvtest::ComposeLogEntry(Stray(13, kOtherLogGuid, 0)));
         return active;
     }},
    {"a torn entry behind the head",
     [](VhdxBuilder* b) {
         uint32_t end = 0;
         std::vector<LogEntryBytes> active = PlaceRun(b, 0, NewSequence(), &end);
         LogEntryBytes torn = Stray(13, qvtest::kSampleLogGuid, 0);
         torn.damage_checksum = true;
         qvtest::PlaceLogEntry(b, end, qvtest::ComposeLogEntry(torn));
         return active;
     }},
    {"a head whose tail is its predecessor",
     [](VhdxBuilder* b) {
         // The first entry was applied and flushed already; the run from it
         // is replayed whole, which gives the same disk.
         std::vector<LogEntryBytes> entries = NewSequence();
         const uint32_t first_length =
             static_cast<uint32_t>(qvtest::ComposeLogEntry(entries[0]).size());
         uint32_t at = 0;
         for (size_t i = 0; i < entries.size(); ++i) {
             entries[i].tail = i == 0 ? 0 : first_length;
             std::vector<uint8_t> bytes = qvtest::ComposeLogEntry(entries[i]);
             qvtest::PlaceLogEntry(b, at, bytes);
             at += static_cast<uint32_t>(bytes.size());
         }
         return entries;
     }},
    {"only entries of another log",
     [](VhdxBuilder* b) {
         PlaceRun(b, 0, {Stray(20, kOtherLogGuid, 0)});
         return std::vector<LogEntryBytes>{};
     }},
    {"no entry at all", [](VhdxBuilder*) { return std::vector<LogEntryBytes>{}; }},
    {"only a damaged entry",
     [](VhdxBuilder* b) {
         LogEntryBytes entry = Stray(5, qvtest::kSampleLogGuid, 0);
         entry.damage_checksum = true;
         qvtest::PlaceLogEntry(b, 0, qvtest::ComposeLogEntry(entry));
         return std::vector<LogEntryBytes>{};
     }},
};

struct HeaderCopy {
    bool valid;
    uint64_t sequence;
    qv::Guid log_guid;
    qv::Guid file_write_guid;
    qv::Guid data_write_guid;
};

HeaderCopy ReadHeaderCopy(const std::string& file, uint32_t offset) {
    HeaderCopy copy{};
    std::vector<uint8_t> header(file.begin() + offset, file.begin() + offset + 4096);
    uint32_t stored;
    std::memcpy(&stored, header.data() + 4, 4);
    std::memset(header.data() + 4, 0, 4);
    copy.valid = std::memcmp(header.data(), "head", 4) == 0 &&
                 qv::Crc32c(header.data(), 4096) == stored;
    std::memcpy(&copy.sequence, header.data() + 8, 8);
    std::memcpy(copy.file_write_guid.bytes, header.data() + 16, 16);
    std::memcpy(copy.data_write_guid.bytes, header.data() + 32, 16);
    std::memcpy(copy.log_guid.bytes, header.data() + 48, 16);
    return copy;
}

class LogReplayTest : public qvtest::TempDirTest {
protected:
    std::vector<uint8_t> ReadAll(const std::string& path, bool unbuffered = false) {
        qvtest::io::OpenOptions options;
        options.read_only = true;
        options.unbuffered = unbuffered;
        options.forced_alignment = 4096;  // larger than the sectors: the aligner is used
        qvtest::io::Disk disk;
        QvVhdxStatus status = qvtest::io::OpenDisk(path, options, log.sink(), &disk);
        EXPECT_EQ(status.code, 0) << Errors();
        if (status.code != 0) return {};
        EXPECT_EQ(qv::InAlignedMode(disk.get()), unbuffered);
        return qvtest::io::ReadVirtualDisk(disk.get());
    }

    // qemu-img's own reading of a copy that it replayed itself.
    std::vector<uint8_t> QemuReplayed(const std::string& path) {
        const std::string copy = File("qemu-copy.vhdx");
        const std::string raw = File("qemu.raw");
        qvtest::WriteWholeFile(copy, qvtest::ReadWholeFile(path));
        qvtest::RunCommand("qemu-img check -q -r all " + qvtest::ShellQuote(copy));
        qvtest::CommandResult converted = qvtest::RunCommand(
            "qemu-img convert -O raw " + qvtest::ShellQuote(copy) + " " + qvtest::ShellQuote(raw));
        EXPECT_EQ(converted.exit_code, 0) << converted.output;
        std::string bytes = qvtest::ReadWholeFile(raw);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    std::string Errors() const {
        std::string text;
        for (const std::string& line : log.At(2)) text += line + "\n";
        return text;
    }

    qvtest::LogRecorder log;
};

TEST_F(LogReplayTest, ReadOnlyReadsTheReplayedDiskAndReadWriteReplaysIt) {
    const bool have_qemu = qvtest::HavePeer("qemu-img");
    for (const LogCase& c : kCases) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder = BaseBuilder();
        const std::vector<LogEntryBytes> active = c.lay(&builder);
        const std::string path = File("disk.vhdx");
        ASSERT_TRUE(builder.WriteTo(path));
        const std::string stored = qvtest::ReadWholeFile(path);
        std::vector<uint8_t> model = DiskBefore();
        for (const LogEntryBytes& entry : active) ApplyToDisk(&model, entry);

        log.Clear();
        for (bool unbuffered : {false, true}) {
            SCOPED_TRACE(unbuffered ? "aligned back-ends" : "plain back-ends");
            EXPECT_TRUE(ReadAll(path, unbuffered) == model);
        }
        EXPECT_EQ(qvtest::ReadWholeFile(path), stored) << "a read-only open writes nothing";
        EXPECT_TRUE(log.At(2).empty()) << Errors();
        const std::vector<std::string> warnings = log.At(1);
        const bool said_empty =
            std::find(warnings.begin(), warnings.end(),
                      "Log holds no valid sequence, nothing was replayed") != warnings.end();
        EXPECT_EQ(said_empty, active.empty());
        if (have_qemu && c.peer_replays_alike) {
            EXPECT_TRUE(QemuReplayed(path) == model) << "qemu-img reads otherwise";
        }

        // Read-write: replayed into the file before the open returns, every
        // other case through the aligner.
        {
            qvtest::io::OpenOptions options;
            options.unbuffered = (&c - kCases) % 2 == 1;
            options.forced_alignment = 4096;
            qvtest::io::Disk disk;
            ASSERT_EQ(qvtest::io::OpenDisk(path, options, log.sink(), &disk).code, 0) << Errors();
            EXPECT_EQ(qv::InAlignedMode(disk.get()), options.unbuffered);
            EXPECT_EQ(disk->log_overlay, nullptr);
            EXPECT_TRUE(qvtest::io::ReadVirtualDisk(disk.get()) == model);
        }
        const std::string replayed = qvtest::ReadWholeFile(path);
        EXPECT_EQ(replayed.size(), 7 * kMiB);
        const HeaderCopy first = ReadHeaderCopy(replayed, qv::kHeader1Offset);
        const HeaderCopy second = ReadHeaderCopy(replayed, qv::kHeader2Offset);
        EXPECT_TRUE(first.valid && second.valid);
        if (active.empty()) {
            // Nothing changed: the file stays as it was, log name and all.
            EXPECT_EQ(replayed, stored);
        } else {
            EXPECT_TRUE(first.log_guid == qv::Guid{} && second.log_guid == qv::Guid{});
            EXPECT_GT(std::max(first.sequence, second.sequence), 2u);
            EXPECT_FALSE(first.data_write_guid == qvtest::kDefaultDataWriteGuid);
            EXPECT_TRUE(first.data_write_guid == second.data_write_guid);
        }
        EXPECT_TRUE(ReadAll(path) == model);
        if (have_qemu) {
            qvtest::CommandResult check =
                qvtest::RunCommand("qemu-img check " + qvtest::ShellQuote(path));
            EXPECT_EQ(check.exit_code, 0) << check.output;
            EXPECT_TRUE(QemuReplayed(path) == model);
        }
    }
}

// Logs that no sound writer leaves: each opens cleanly with what can be
// trusted, or is refused; nothing is ever written outside the file's own
// regions, and a read-only open writes nothing at all.
struct HostileCase {
    const char* name;
    std::function<void(VhdxBuilder*)> lay;
    int32_t code;           // 0: opens
    bool applied = false;   // when it opens: the one entry is applied
};

LogEntryBytes OneEntry(std::vector<LogUpdate> updates, uint64_t last = 6 * kMiB) {
    LogEntryBytes entry;
    entry.sequence = 7;
    entry.flushed_file_offset = 6 * kMiB;
    entry.last_file_offset = last;
    entry.updates = std::move(updates);
    return entry;
}

const HostileCase kHostile[] = {
    {"an update of the headers",
     [](VhdxBuilder* b) {
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(OneEntry(
                                         {LogUpdate::Data(qv::kHeader1Offset, Pattern(4096, 7))})));
     },
     0},
    {"an update of the log itself",
     [](VhdxBuilder* b) {
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(OneEntry({LogUpdate::Data(
                                         kMiB + 64 * kKiB, Pattern(4096, 7))})));
     },
     0},
    {"a zero range past 2^63",
     [](VhdxBuilder* b) {
         qvtest::PlaceLogEntry(
             b, 0, ComposeLogEntry(OneEntry({LogUpdate::Zero(kBlock0, uint64_t{1} << 63)})));
     },
     0},
    {"an update past the size the log gives",
     [](VhdxBuilder* b) {
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(OneEntry({LogUpdate::Data(
                                         64 * kMiB, Pattern(4096, 7))})));
     },
     0},
    {"an update of the region table",
     [](VhdxBuilder* b) {
         // The region table lies in the header area but travels in the log;
         // this one names a BAT region that does not hold the disk.
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(OneEntry({LogUpdate::Zero(
                                         qv::kRegionTable1Offset, 2 * 64 * kKiB)})));
     },
     -1392, true},
    {"an entry whose tail lies outside the log",
     [](VhdxBuilder* b) {
         LogEntryBytes entry = OneEntry({LogUpdate::Data(kBlock0, Pattern(4096, 7))});
         entry.tail = kLogLength + 4096;
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(entry));
     },
     0},
    {"a huge LastFileOffset",
     [](VhdxBuilder* b) {
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(OneEntry(
                                         {LogUpdate::Data(kBlock0, Pattern(4096, 7))},
                                         uint64_t{1} << 62)));
     },
     0},
    {"a LastFileOffset off a 1 MiB boundary",
     [](VhdxBuilder* b) {
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(OneEntry(
                                         {LogUpdate::Data(kBlock0, Pattern(4096, 7))},
                                         6 * kMiB + 4096)));
     },
     0},
    {"a sound single entry",
     [](VhdxBuilder* b) {
         qvtest::PlaceLogEntry(
             b, 0, ComposeLogEntry(OneEntry({LogUpdate::Data(kBlock0, Pattern(4096, 7))})));
     },
     0, true},
    {"a FlushedFileOffset past the end of the file",
     [](VhdxBuilder* b) {
         LogEntryBytes entry = OneEntry({LogUpdate::Data(kBlock0, Pattern(4096, 7))});
         entry.flushed_file_offset = 64 * kMiB;
         qvtest::PlaceLogEntry(b, 0, ComposeLogEntry(entry));
     },
     -1392, true},
    {"runs whose heads name a tail outside them",
     [](VhdxBuilder* b) {
         // 128 two-sector entries in two runs of consecutive numbers, each
         // naming a tail in the other run: every start of the scan gathers
         // a run that is no sequence.
         const uint32_t slots = kLogLength / 8192;
         for (uint32_t slot = 0; slot < slots; ++slot) {
             LogEntryBytes entry;
             entry.sequence = 100 + slot + (slot >= slots / 2 ? 1000 : 0);
             entry.tail = ((slot + slots / 2) % slots) * 8192;
             entry.updates = {LogUpdate::Data(kBlock0, Pattern(4096, 7))};
             qvtest::PlaceLogEntry(b, slot * 8192, ComposeLogEntry(entry));
         }
     },
     0},
};

TEST_F(LogReplayTest, HostileLogsOpenCleanlyOrAreRefused) {
    for (const HostileCase& c : kHostile) {
        for (bool read_only : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (read_only ? ", read-only" : ", read-write"));
            VhdxBuilder builder = BaseBuilder();
            c.lay(&builder);
            const std::string path = File("hostile.vhdx");
            ASSERT_TRUE(builder.WriteTo(path));
            const std::string stored = qvtest::ReadWholeFile(path);
            log.Clear();
            qvtest::io::OpenOptions options;
            options.read_only = read_only;
            qvtest::io::Disk disk;
            const QvVhdxStatus status = qvtest::io::OpenDisk(path, options, log.sink(), &disk);
            EXPECT_EQ(status.code, c.code) << Errors();
            if (status.code == 0) {
                std::vector<uint8_t> model = DiskBefore();
                if (c.applied) std::memcpy(model.data(), Pattern(4096, 7).data(), 4096);
                EXPECT_TRUE(qvtest::io::ReadVirtualDisk(disk.get()) == model);
            }
            disk.reset();
            const std::string after = qvtest::ReadWholeFile(path);
            if (read_only || status.code != 0) {
                EXPECT_EQ(after, stored);
                continue;
            }
            // A read-write open changes the headers' identity and log name
            // and what the entry updates; nothing in the first 1 MiB but the
            // header copies, nothing of the log.
            ASSERT_GE(after.size(), stored.size());
            EXPECT_EQ(after.compare(0, qv::kHeader1Offset, stored, 0, qv::kHeader1Offset), 0);
            EXPECT_EQ(after.compare(qv::kRegionTable1Offset, kMiB - qv::kRegionTable1Offset, stored,
                                    qv::kRegionTable1Offset, kMiB - qv::kRegionTable1Offset),
                      0);
            EXPECT_EQ(after.compare(kMiB, kLogLength, stored, kMiB, kLogLength), 0);
        }
    }
}

}  // namespace

namespace {

// A parent whose log still holds an update is read through the log by its
// child's open too (the parent is opened read-only, in memory), and the
// child still matches it: headers are never logged.
TEST_F(LogReplayTest, AChildReadsItsParentThroughTheParentsLog) {
    const std::string base = File("base.vhdx");
    const std::string child = File("child.vhdx");
    QvVhdxCreateParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.disk_type = QVVHDX_DISK_DYNAMIC;
    params.virtual_disk_size = kVirtualSize;
    params.block_size = static_cast<uint32_t>(kMiB);
    params.logical_sector_size = 512;
    params.physical_sector_size = 4096;
    ASSERT_EQ(QvVhdxCreate(base.c_str(), &params).code, 0);
    {
        QvVhdxOpenParams open;
        std::memset(&open, 0, sizeof open);
        open.size = sizeof open;
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(base.c_str(), &open, &disk).code, 0);
        std::vector<uint8_t> block(kMiB, 0x33);
        ASSERT_EQ(QvVhdxWrite(disk, block.data(), 0, block.size()).code, 0);
        QvVhdxClose(disk);
    }
    params.disk_type = QVVHDX_DISK_DIFFERENCING;
    params.parent_path = base.c_str();
    ASSERT_EQ(QvVhdxCreate(child.c_str(), &params).code, 0);

    // The base gets a log that rewrites one sector of its block 0: its
    // headers name the log (same identity, new checksums), the entry lies
    // in the log region they name.
    std::string file = qvtest::ReadWholeFile(base);
    uint64_t bat_offset = 0, log_offset = 0, block_entry = 0;
    uint32_t log_length = 0;
    std::memcpy(&log_offset, file.data() + qv::kHeader1Offset + 72, 8);
    std::memcpy(&log_length, file.data() + qv::kHeader1Offset + 68, 4);
    for (uint32_t entry = 0; entry < 2; ++entry) {
        const char* region = file.data() + qv::kRegionTable1Offset + 16 + 32 * entry;
        if (std::memcmp(region, qvtest::GuidOf("2dc27766-f623-4200-9d64-115e9bfd4a08").bytes, 16) == 0)
            std::memcpy(&bat_offset, region + 16, 8);
    }
    ASSERT_NE(bat_offset, 0u);
    std::memcpy(&block_entry, file.data() + bat_offset, 8);
    const uint64_t block_offset = block_entry & ~uint64_t{0xFFFFF};
    ASSERT_NE(block_offset, 0u);
    for (uint32_t copy : {qv::kHeader1Offset, qv::kHeader2Offset}) {
        std::memcpy(&file[copy + 48], qvtest::kSampleLogGuid.bytes, 16);
        std::memset(&file[copy + 4], 0, 4);
        const uint32_t checksum = qv::Crc32c(file.data() + copy, 4096);
        std::memcpy(&file[copy + 4], &checksum, 4);
    }
    LogEntryBytes entry;
    entry.sequence = 3;
    entry.flushed_file_offset = file.size();
    entry.last_file_offset = file.size();
    entry.updates = {LogUpdate::Data(block_offset + 4096, Pattern(4096, 8))};
    const std::vector<uint8_t> bytes = qvtest::ComposeLogEntry(entry);
    ASSERT_LE(bytes.size(), log_length);
    std::memcpy(&file[log_offset], bytes.data(), bytes.size());
    qvtest::WriteWholeFile(base, file);

    std::vector<uint8_t> model(kVirtualSize, 0);
    std::memset(model.data(), 0x33, kMiB);
    std::memcpy(model.data() + 4096, Pattern(4096, 8).data(), 4096);
    EXPECT_TRUE(ReadAll(child) == model);
    EXPECT_EQ(qvtest::ReadWholeFile(base), file) << "the parent's file is not written";
}

}  // namespace
