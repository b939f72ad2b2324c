// Every cut point of creates and write sessions, on files in memory whose
// writes, size changes and flushes the OS layer's seam journals: at each cut
// the files are rebuilt in each of the ways a power cut could leave them
// (see os_fault.h) and the disk is checked against a model of what the
// caller was promised:
//   - a session's disk opens, and every 512-byte piece of every sector reads
//     either its value at the last flush (or close) that had returned, or a
//     value that a write issued after that flush put there; a piece that no
//     such write touched reads exactly its flushed value;
//   - a create's file either does not open, or opens with the asked-for
//     geometry and reads as the new disk reads (zeros, or the parent's data);
//     once the create has returned, it opens in every landing.
// The pieces are 512 bytes also on disks with 4096-byte sectors: the layer
// tears writes at 512-byte boundaries, as a medium with 512-byte sectors
// may, and no order of writes keeps a larger sector whole on such a medium.
// Each sweep prints its number of cut points and images checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "io/bat.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_builder.h"
#include "support/memory_volume.h"
#include "support/vhdx_builder.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDiskSize = 6 * kMiB;
constexpr uint32_t kBlockSize = 1 << 20;
constexpr uint64_t kPiece = 512;

QvVhdxCreateParams CreateParams(uint32_t type, uint32_t sector, const char* parent = nullptr) {
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    params.disk_type = type;
    params.block_size = kBlockSize;
    params.virtual_disk_size = kDiskSize;
    params.logical_sector_size = sector;
    params.physical_sector_size = 4096;
    params.parent_path = parent;
    return params;
}

QvVhdxOpenParams OpenParams(bool read_only) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    return params;
}

// Bytes no two writes of a sweep share: a piece read back names its writer.
std::vector<uint8_t> Pattern(uint64_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 97 + (i >> 9) * 7 + (i >> 13)) & 0xFF);
    return bytes;
}

// The whole virtual disk through a read-only open; false (with *why) when
// the disk does not open or a read fails.
// With `unreadable`, a sector whose read fails (its parent's file cut short)
// reads as zeros and is marked there, one flag per 512-byte piece.
bool ReadDisk(const std::string& path, std::vector<uint8_t>* disk_bytes, QvVhdxSizes* sizes,
              std::string* why, std::vector<bool>* unreadable = nullptr) {
    const QvVhdxOpenParams params = OpenParams(true);
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    if (status.code != 0) {
        *why = "open failed with " + std::to_string(status.code);
        return false;
    }
    *sizes = QvVhdxSizes{};
    status = QvVhdxGetSize(disk, sizes);
    const uint64_t size = sizes->sector_count * sizes->sector_size;
    disk_bytes->assign(size, 0);
    if (status.code == 0 && size != 0 && !unreadable) status = QvVhdxRead(disk, disk_bytes->data(), 0, size);
    if (status.code == 0 && unreadable) {
        unreadable->assign(size / kPiece, false);
        const uint64_t sector = sizes->sector_size;
        constexpr uint64_t kStretch = 64 * 1024;
        for (uint64_t at = 0; at < size; at += kStretch) {
            if (QvVhdxRead(disk, disk_bytes->data() + at, at, kStretch).code == 0) continue;
            for (uint64_t one = at; one < at + kStretch; one += sector) {
                if (QvVhdxRead(disk, disk_bytes->data() + one, one, sector).code == 0) continue;
                std::memset(disk_bytes->data() + one, 0, sector);
                for (uint64_t piece = one / kPiece; piece < (one + sector) / kPiece; ++piece)
                    (*unreadable)[piece] = true;
            }
        }
    }
    QvVhdxClose(disk);
    if (status.code != 0) {
        *why = "read failed with " + std::to_string(status.code);
        return false;
    }
    return true;
}

struct Tally {
    uint64_t cuts = 0;
    uint64_t images = 0;
    uint64_t failed = 0;
};

// Counts and reports one image's failure; the first few are described.
void Failed(Tally* tally, uint64_t cut, uint32_t landing, const std::string& why) {
    if (++tally->failed <= 5)
        ADD_FAILURE() << "cut " << cut << " of " << qv::OsPowerCutEvents() << ", landing " << landing
                      << " (" << qv::OsPowerCutPending(cut) << " pending, " << qv::OsPowerCutBarriers(cut)
                      << " barriers): " << why;
}

void Print(const std::string& name, const Tally& tally) {
    std::cout << "[ power cut ] " << name << ": " << tally.cuts << " cut points, " << tally.images
              << " images, " << tally.failed << " failed\n";
}

// ---- a write session ---------------------------------------------------------

struct Step {
    enum Kind { kOpen, kWrite, kFlush, kClose } kind;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// One write a cut may have left in the file, whole or in part.
struct Written {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// The sweep cannot go on without a journal.
#define ASSERT_SESSION(started)                           \
    do {                                                  \
        if (!(started)) {                                 \
            ADD_FAILURE() << "the journal did not start"; \
            return Tally{};                               \
        }                                                 \
    } while (0)

class PowerCutSweep : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(volume_.ok());
        sector_ = GetParam();
    }

    // Runs the steps on the disk with the journal on, then checks every cut.
    // `before` is what the disk reads when the session starts (durable).
    // With `unreadable_before`, the pieces the disk could not read when the
    // session started (read as zeros in `before`) may still fail to read
    // where no flushed write covers them.
    Tally RunSession(const std::string& path, const std::vector<uint8_t>& before,
                     const std::vector<Step>& steps, bool unbuffered = false,
                     const std::vector<bool>* unreadable_before = nullptr) {
        ASSERT_SESSION(qv::OsPowerCutStart());
        // Per step: the journal's event count when it started and ended, and
        // the disk as the model has it after it.
        std::vector<uint64_t> started, ended;
        std::vector<std::vector<uint8_t>> model;
        std::vector<uint8_t> now = before;
        QvVhdxDisk* disk = nullptr;
        uint32_t seed = 1000;
        for (const Step& step : steps) {
            started.push_back(qv::OsPowerCutEvents());
            QvVhdxStatus status{};
            switch (step.kind) {
            case Step::kOpen: {
                QvVhdxOpenParams params = OpenParams(false);
                params.unbuffered = unbuffered;
                status = QvVhdxOpen(path.c_str(), &params, &disk);
                break;
            }
            case Step::kWrite: {
                // Page-aligned memory, as a caller of an unbuffered disk
                // whose sectors need no aligner must hand over.
                const std::vector<uint8_t> data = Pattern(step.length, ++seed);
                std::vector<uint8_t> memory(data.size() + 4096);
                uint8_t* aligned = memory.data() + (4096 - reinterpret_cast<uintptr_t>(memory.data()) % 4096);
                std::memcpy(aligned, data.data(), data.size());
                std::memcpy(now.data() + step.offset, data.data(), data.size());
                status = QvVhdxWrite(disk, aligned, step.offset, step.length);
                break;
            }
            case Step::kFlush: status = QvVhdxFlush(disk); break;
            case Step::kClose:
                QvVhdxClose(disk);
                disk = nullptr;
                break;
            }
            EXPECT_EQ(status.code, 0) << "step " << started.size();
            ended.push_back(qv::OsPowerCutEvents());
            model.push_back(now);
        }
        if (disk) QvVhdxClose(disk);
        EXPECT_TRUE(qv::OsPowerCutStop());

        Tally tally;
        const uint64_t events = qv::OsPowerCutEvents();
        for (uint64_t cut = 0; cut <= events; ++cut) {
            // The last flush or close that had returned, and the writes
            // issued after it.
            const std::vector<uint8_t>* flushed = &before;
            size_t first_after = 0;
            for (size_t i = 0; i < steps.size(); ++i) {
                const bool durable = steps[i].kind == Step::kFlush || steps[i].kind == Step::kClose;
                if (durable && ended[i] <= cut) {
                    flushed = &model[i];
                    first_after = i + 1;
                }
            }
            std::vector<Written> candidates;
            uint32_t candidate_seed = 1000;
            for (size_t i = 0; i < steps.size(); ++i) {
                if (steps[i].kind != Step::kWrite) continue;
                ++candidate_seed;
                if (i >= first_after && started[i] < cut)
                    candidates.push_back({steps[i].offset, Pattern(steps[i].length, candidate_seed)});
            }
            ++tally.cuts;
            const uint32_t landings = qv::OsPowerCutLandings(cut);
            for (uint32_t landing = 0; landing < landings; ++landing) {
                ++tally.images;
                if (!qv::OsPowerCutApply(cut, landing)) {
                    Failed(&tally, cut, landing, "the image cannot be made");
                    continue;
                }
                std::string why = CheckSession(path, *flushed, candidates, unreadable_before);
                if (!why.empty()) Failed(&tally, cut, landing, why);
            }
        }
        return tally;
    }

    // Empty when the disk reads as the model allows; otherwise what is wrong.
    std::string CheckSession(const std::string& path, const std::vector<uint8_t>& flushed,
                             const std::vector<Written>& candidates,
                             const std::vector<bool>* unreadable_before = nullptr) {
        std::vector<uint8_t> bytes;
        QvVhdxSizes sizes{};
        std::string why;
        std::vector<bool> unreadable;
        if (!ReadDisk(path, &bytes, &sizes, &why, unreadable_before ? &unreadable : nullptr)) return why;
        if (bytes.size() != flushed.size()) return "the disk's size changed";
        static const std::vector<uint8_t> zeros(kPiece, 0);
        for (uint64_t at = 0; at < bytes.size(); at += kPiece) {
            const uint8_t* piece = bytes.data() + at;
            if (unreadable_before && unreadable[at / kPiece]) {
                // Only what the parent never gave, and no flushed write put there.
                if ((*unreadable_before)[at / kPiece] &&
                    std::memcmp(flushed.data() + at, zeros.data(), kPiece) == 0)
                    continue;
                return "bytes at " + std::to_string(at) + " no longer read";
            }
            if (std::memcmp(piece, flushed.data() + at, kPiece) == 0) continue;
            bool explained = false;
            for (const Written& written : candidates) {
                if (at < written.offset || at + kPiece > written.offset + written.bytes.size()) continue;
                if (std::memcmp(piece, written.bytes.data() + (at - written.offset), kPiece) == 0) {
                    explained = true;
                    break;
                }
            }
            if (!explained)
                return "bytes at " + std::to_string(at) + " read neither the flushed value nor a later write";
        }
        return "";
    }

    // Runs a create with the journal on, then checks every cut.
    Tally RunCreate(const std::string& path, const QvVhdxCreateParams& params,
                    const std::vector<uint8_t>& expected) {
        ASSERT_SESSION(qv::OsPowerCutStart());
        EXPECT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
        EXPECT_TRUE(qv::OsPowerCutStop());
        Tally tally;
        const uint64_t events = qv::OsPowerCutEvents();
        for (uint64_t cut = 0; cut <= events; ++cut) {
            ++tally.cuts;
            const uint32_t landings = qv::OsPowerCutLandings(cut);
            for (uint32_t landing = 0; landing < landings; ++landing) {
                ++tally.images;
                if (!qv::OsPowerCutApply(cut, landing)) {
                    Failed(&tally, cut, landing, "the image cannot be made");
                    continue;
                }
                std::vector<uint8_t> bytes;
                QvVhdxSizes sizes{};
                std::string why;
                if (!ReadDisk(path, &bytes, &sizes, &why)) {
                    // Before the create returned, a file that does not open
                    // is what a cut may leave.
                    if (cut == events) Failed(&tally, cut, landing, "the created disk: " + why);
                    continue;
                }
                if (sizes.sector_size != params.logical_sector_size ||
                    sizes.sector_count * sizes.sector_size != params.virtual_disk_size)
                    Failed(&tally, cut, landing, "opens with the wrong geometry");
                else if (bytes != expected)
                    Failed(&tally, cut, landing, "a new disk that does not read as created");
            }
        }
        return tally;
    }

    // A dynamic disk holding data in blocks 0, 1 and 4, made durable before
    // the sweep; its contents come back in *disk_bytes.
    void MakeBase(const std::string& path, std::vector<uint8_t>* disk_bytes) {
        const QvVhdxCreateParams params = CreateParams(QVVHDX_DISK_DYNAMIC, sector_);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
        const QvVhdxOpenParams open = OpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &disk).code, 0);
        disk_bytes->assign(kDiskSize, 0);
        uint32_t seed = 1;
        for (uint64_t offset : {uint64_t{0}, kMiB + 64 * 1024, 4 * kMiB}) {
            std::vector<uint8_t> data = Pattern(256 * 1024, ++seed);
            std::memcpy(disk_bytes->data() + offset, data.data(), data.size());
            EXPECT_EQ(QvVhdxWrite(disk, data.data(), offset, data.size()).code, 0);
        }
        QvVhdxClose(disk);
    }

    qvtest::MemoryVolume volume_;
    uint32_t sector_ = 512;
};

std::string Name(const char* what, uint32_t sector) {
    return std::string(what) + ", " + std::to_string(sector) + "-byte sectors";
}

TEST_P(PowerCutSweep, Create) {
    const std::string parent = volume_.File("parent.vhdx");
    std::vector<uint8_t> parent_bytes;
    MakeBase(parent, &parent_bytes);
    const std::vector<uint8_t> zeros(kDiskSize, 0);
    const std::string path = volume_.File("new.vhdx");
    const struct {
        const char* name;
        QvVhdxCreateParams params;
        const std::vector<uint8_t>* reads;
    } creates[] = {
        {"create fixed", CreateParams(QVVHDX_DISK_FIXED, sector_), &zeros},
        {"create dynamic", CreateParams(QVVHDX_DISK_DYNAMIC, sector_), &zeros},
        {"create differencing", CreateParams(QVVHDX_DISK_DIFFERENCING, sector_, parent.c_str()),
         &parent_bytes},
    };
    for (const auto& create : creates) {
        // Each create makes a new file: what a cut leaves is never the last one.
        qv::OsMemoryFileRemove(path.c_str());
        const Tally tally = RunCreate(path, create.params, *create.reads);
        Print(Name(create.name, sector_), tally);
        EXPECT_EQ(tally.failed, 0u) << create.name;
    }
}

// Writes into existing and new blocks, partial and whole, across a block
// boundary, single sectors (which an aligner holds until the unit is
// complete or flushed), with flushes between them and the close at the end.
std::vector<Step> SessionSteps(uint64_t sector) {
    using S = Step;
    return {
        {S::kOpen},
        {S::kWrite, 8192, 8192},                    // an existing block
        {S::kWrite, 3 * kMiB + 4096, 16384},        // a new block
        {S::kWrite, kMiB + 3 * sector, sector},     // one sector of an existing block
        {S::kFlush},
        {S::kWrite, kMiB + 32768, 4096},            // existing
        {S::kWrite, 5 * kMiB - 8192, 16384},        // across into a new block
        {S::kWrite, 3 * kMiB + 8192 + sector, 2 * sector},  // the block made above
        {S::kFlush},
        {S::kWrite, 2 * kMiB, kMiB},                // a whole new block
        {S::kWrite, 0, 4096},                       // existing, left to the close
        {S::kWrite, 4 * kMiB + 5 * sector, sector},  // held until the close
        {S::kClose},
    };
}

// Cached, and without system caching through the aligner on a handle that
// writes through (each write durable as it completes).
TEST_P(PowerCutSweep, WriteSession) {
    for (bool unbuffered : {false, true}) {
        const std::string path = volume_.File(unbuffered ? "unbuffered.vhdx" : "disk.vhdx");
        std::vector<uint8_t> before;
        MakeBase(path, &before);
        const Tally tally = RunSession(path, before, SessionSteps(sector_), unbuffered);
        Print(Name(unbuffered ? "writes, flushes and close, unbuffered" : "writes, flushes and close",
                   sector_),
              tally);
        EXPECT_EQ(tally.failed, 0u) << (unbuffered ? "unbuffered" : "cached");
    }
}

// A child whose unwritten sectors read its parent's data: partial writes
// into new blocks must never let the parent's data go missing.
TEST_P(PowerCutSweep, ChildWithParent) {
    const std::string parent = volume_.File("parent.vhdx");
    const std::string child = volume_.File("child.vhdx");
    std::vector<uint8_t> before;
    MakeBase(parent, &before);
    const QvVhdxCreateParams params = CreateParams(QVVHDX_DISK_DIFFERENCING, sector_, parent.c_str());
    ASSERT_EQ(QvVhdxCreate(child.c_str(), &params).code, 0);
    using S = Step;
    const std::vector<Step> steps = {
        {S::kOpen},
        {S::kWrite, 65536, 8192},            // into a block the parent holds
        {S::kWrite, 4 * kMiB + 4096, 4096},  // the same
        {S::kFlush},
        {S::kWrite, 3 * kMiB, 8192},         // a block the parent lacks
        {S::kWrite, 65536 + 8192, 4096},     // next to the first write
        {S::kWrite, kMiB + 65536, 8192},     // a new block's first writes, continued,
        {S::kWrite, kMiB + 73728, 4096},     // then left for the close to complete
        {S::kClose},
    };
    // Cached, and without system caching, where the parent's data copied
    // around a block's first writes meets the aligner's held unit.
    for (bool unbuffered : {false, true}) {
        // Each session starts from a new child of its own.
        const std::string path = unbuffered ? volume_.File("child-unbuffered.vhdx") : child;
        if (unbuffered) {
            ASSERT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
        }
        const Tally tally = RunSession(path, before, steps, unbuffered);
        Print(Name(unbuffered ? "child with its parent, unbuffered" : "child with its parent", sector_),
              tally);
        EXPECT_EQ(tally.failed, 0u) << (unbuffered ? "unbuffered" : "cached");
    }
}

// A child whose parent's file was cut short after the child was made, so
// that the parent cannot give the data around the child's first writes into
// some blocks: those blocks keep their written sectors as partially present
// (their sector bitmap written before their entry), later writes go into
// them, and no write that a flush covered is lost at any cut.
TEST_P(PowerCutSweep, ChildOfAParentCutShort) {
    const std::string parent = volume_.File("cut-parent.vhdx");
    const std::string child = volume_.File("cut-child.vhdx");
    std::vector<uint8_t> unused;
    MakeBase(parent, &unused);
    const QvVhdxCreateParams params = CreateParams(QVVHDX_DISK_DIFFERENCING, sector_, parent.c_str());
    ASSERT_EQ(QvVhdxCreate(child.c_str(), &params).code, 0);
    // The base's blocks lie at its file's end in the order written (0, 1,
    // 4): the cut takes block 4 and the second half of block 1.
    uint64_t parent_size = 0;
    ASSERT_TRUE(qv::OsMemoryFileSize(parent.c_str(), &parent_size));
    ASSERT_TRUE(qv::OsMemoryFileResize(parent.c_str(), parent_size - kMiB - kMiB / 2));
    std::vector<uint8_t> before;
    std::vector<bool> unreadable;
    QvVhdxSizes sizes{};
    std::string why;
    ASSERT_TRUE(ReadDisk(child.c_str(), &before, &sizes, &why, &unreadable)) << why;
    ASSERT_TRUE(unreadable[4 * kMiB / kPiece]);
    ASSERT_TRUE(unreadable[(kMiB + kMiB - kPiece) / kPiece]);

    using S = Step;
    const std::vector<Step> steps = {
        {S::kOpen},
        {S::kWrite, 4 * kMiB + 8192, 8192},    // block 4, which the parent lost
        {S::kWrite, 65536, 8192},              // block 0: block 4 is kept partially present
        {S::kWrite, kMiB + 786432, 4096},      // block 1, behind the cut
        {S::kFlush},                           // keeps block 1 partially present
        {S::kWrite, 4 * kMiB + 32768, 4096},   // into the partially present blocks
        {S::kWrite, kMiB + 786432 + 8192, 8192},
        {S::kFlush},
        {S::kWrite, 4 * kMiB + 8192, 4096},    // over sectors block 4 holds
        {S::kWrite, kMiB + 4096, 4096},        // block 1, before the cut
        {S::kClose},
    };
    for (bool unbuffered : {false, true}) {
        const std::string path = unbuffered ? volume_.File("cut-child-unbuffered.vhdx") : child;
        if (unbuffered) {
            ASSERT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
        }
        const Tally tally = RunSession(path, before, steps, unbuffered, &unreadable);
        Print(Name(unbuffered ? "child of a parent cut short, unbuffered" : "child of a parent cut short",
                   sector_),
              tally);
        EXPECT_EQ(tally.failed, 0u) << (unbuffered ? "unbuffered" : "cached");
    }
}

// A disk whose writer left a log: the read-write open replays the log into
// the file and updates the headers before it returns, then writes go into
// the block the log added and into a new one. A cut anywhere in the replay
// leaves a disk that reads as replayed (the log is still there to replay).
TEST_P(PowerCutSweep, LogReplayThenWrites) {
    using qvtest::LogEntryBytes;
    using qvtest::LogUpdate;
    constexpr uint64_t kBlock0 = 4 * kMiB;  // where the builder places blocks 0 and 1
    constexpr uint64_t kBlock1 = 5 * kMiB;
    constexpr uint64_t kNewBlock = 6 * kMiB;  // inside the file, named by the log only
    qvtest::VhdxBuilder builder;
    builder.geometry().logical_sector_size = sector_;
    builder.AllocateBlock(0, 0x11);
    builder.AllocateBlock(1, 0x22);
    builder.SetLogGuid(qvtest::kSampleLogGuid);
    builder.file_size() = 7 * kMiB;
    std::vector<uint8_t> bat_page(4096, 0);
    const uint64_t entries[] = {kBlock0 | qv::kPayloadBlockFullyPresent,
                                kBlock1 | qv::kPayloadBlockFullyPresent,
                                kNewBlock | qv::kPayloadBlockFullyPresent};
    std::memcpy(bat_page.data(), entries, sizeof entries);
    std::vector<LogEntryBytes> sequence(2);
    sequence[0].sequence = 10;
    sequence[0].updates = {LogUpdate::Data(kBlock0 + 8192, Pattern(4096, 1)),
                           LogUpdate::Zero(kBlock1 + 64 * 1024, 128 * 1024)};
    sequence[1].sequence = 11;
    sequence[1].updates = {LogUpdate::Data(3 * kMiB, bat_page), LogUpdate::Data(kNewBlock, Pattern(4096, 2))};
    uint32_t at = 0;
    for (LogEntryBytes& entry : sequence) {
        entry.tail = 0;
        entry.flushed_file_offset = entry.last_file_offset = 7 * kMiB;
        const std::vector<uint8_t> bytes = qvtest::ComposeLogEntry(entry);
        qvtest::PlaceLogEntry(&builder, at, bytes);
        at += static_cast<uint32_t>(bytes.size());
    }
    // The disk as replayed: blocks 0 and 1 as the builder fills them, the
    // log's updates over them, block 2 the log's new block.
    std::vector<uint8_t> replayed(8 * kMiB, 0);
    std::memset(replayed.data(), 0x11, kMiB);
    std::memset(replayed.data() + kMiB, 0x22, kMiB);
    std::memcpy(replayed.data() + 8192, Pattern(4096, 1).data(), 4096);
    std::memset(replayed.data() + kMiB + 64 * 1024, 0, 128 * 1024);
    std::memcpy(replayed.data() + 2 * kMiB, Pattern(4096, 2).data(), 4096);

    const std::string path = volume_.File("logged.vhdx");
    ASSERT_TRUE(volume_.Store(path, builder.Build()));
    std::vector<uint8_t> bytes;
    QvVhdxSizes sizes{};
    std::string why;
    ASSERT_TRUE(ReadDisk(path, &bytes, &sizes, &why)) << why;
    ASSERT_TRUE(bytes == replayed) << "the stored disk does not read as replayed";

    using S = Step;
    const std::vector<Step> steps = {
        {S::kOpen},  // replays the log, updates the headers
        {S::kWrite, 2 * kMiB + 8192, 8192},  // the log's new block
        {S::kWrite, 5 * kMiB, 4096},         // a new block
        {S::kFlush},
        {S::kWrite, 16384, 4096},            // an existing block
        {S::kClose},
    };
    const Tally tally = RunSession(path, replayed, steps);
    Print(Name("log replay, header update and writes", sector_), tally);
    EXPECT_EQ(tally.failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sectors, PowerCutSweep, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Sector" + std::to_string(info.param);
                         });

}  // namespace
