// Every fault point of the operations that touch a file: call N = 1, 2, ...
// of each kind fails (with a chosen Windows error, or comes back short)
// until a run sees no fault. Each failing run must return a failure with the
// code of the failed call, hand back no handle, and leak nothing (the ASan
// build checks); once the fault is gone, a reopen must read every sector
// that a successful flush covered exactly as written. The number of fault
// points swept per operation is printed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "frame/status.h"
#include "io/io_support.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qv::OsCallKind;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSweepLimit = 400;  // more calls of one kind means the sweep does not end

struct FaultKind {
    OsCallKind kind;
    bool short_transfer;
    uint32_t error;
    const char* name;
};

// A chosen error for each kind, and short transfers for reads and writes.
const FaultKind kFaultKinds[] = {
    {OsCallKind::kOpen, false, qv::kErrorSharingViolation, "open"},
    {OsCallKind::kRead, false, qv::kErrorAccessDenied, "read"},
    {OsCallKind::kRead, true, 0, "short read"},
    {OsCallKind::kWrite, false, qv::kErrorDiskFull, "write"},
    {OsCallKind::kWrite, true, 0, "short write"},
    {OsCallKind::kSetSize, false, qv::kErrorDiskFull, "set size"},
    {OsCallKind::kQuerySize, false, qv::kErrorAccessDenied, "query size"},
    {OsCallKind::kFlush, false, qv::kErrorDiskFull, "flush"},
    {OsCallKind::kAllocate, false, qv::kErrorNotEnoughMemory, "allocate"},
};

// The codes a failure of that kind may show: the mapped error, -23 for a
// short read, -31 for a short write, -8 for memory. On a file opened without
// system caching the seam's short transfer moves half the bytes, which the
// system may refuse as misaligned (87, -87).
bool CodeFits(const FaultKind& fault, int32_t code, bool unbuffered) {
    if (unbuffered && fault.short_transfer && code == -87) return true;
    switch (fault.kind) {
        case OsCallKind::kAllocate: return code == -8;
        case OsCallKind::kRead: return code == (fault.short_transfer ? -23 : -5);
        case OsCallKind::kWrite: return code == (fault.short_transfer ? -31 : -112);
        case OsCallKind::kOpen: return code == -32;
        case OsCallKind::kQuerySize: return code == -5;
        default: return code == -112;
    }
}

struct RunResult {
    QvVhdxStatus status;
    bool handle_returned;  // a failed run must not give one
    // Set by a run that disarms the seam itself: whether the fault fired.
    int fired = -1;
};

// Disarms the seam and says whether its fault fired.
int DisarmTelling() {
    const int fired = qv::OsFaultFired() ? 1 : 0;
    qv::OsFaultDisarm();
    return fired;
}

// Sweeps one operation over every fault kind. `run` performs it once with the
// seam armed with `plan` (it may disarm and re-arm it around set-up steps);
// `after` is called with the fault disarmed after each run, failed or not.
// Returns the number of fault points that fired.
using Run = std::function<RunResult(const qv::OsFaultPlan& plan)>;
uint64_t Sweep(const char* operation, bool unbuffered, const Run& run,
               const std::function<void(bool failed)>& after = nullptr) {
    uint64_t points = 0;
    for (const FaultKind& fault : kFaultKinds) {
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << operation << ", " << fault.name << " call " << nth);
            const qv::OsFaultPlan plan{fault.kind, nth, fault.error, fault.short_transfer};
            qv::OsFaultArm(plan);
            const RunResult result = run(plan);
            const bool fired = result.fired >= 0 ? result.fired == 1 : qv::OsFaultFired();
            qv::OsFaultDisarm();
            if (after) after(result.status.code != 0);
            if (!fired) {
                EXPECT_EQ(result.status.code, 0);
                break;
            }
            ++points;
            if (nth >= kSweepLimit) {
                ADD_FAILURE() << "the sweep does not end";
                break;
            }
            // Some calls may fail harmlessly (the alignment probe, the
            // environment read): then the operation succeeds whole.
            if (result.status.code == 0) continue;
            EXPECT_TRUE(CodeFits(fault, result.status.code, unbuffered)) << "code " << result.status.code;
            EXPECT_FALSE(result.handle_returned);
            if (::testing::Test::HasFailure()) return points;
        }
    }
    std::cout << "[ sweep    ] " << operation << ": " << points << " fault points\n";
    return points;
}

QvVhdxCreateParams CreateParams(uint32_t type, uint64_t size, uint32_t block, const char* parent = nullptr) {
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    params.disk_type = type;
    params.block_size = block;
    params.virtual_disk_size = size;
    params.logical_sector_size = 512;
    params.physical_sector_size = 4096;
    params.parent_path = parent;
    return params;
}

QvVhdxOpenParams OpenParams(bool read_only, bool unbuffered = false) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    params.unbuffered = unbuffered;
    return params;
}

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 29 + seed * 71 + (i >> 9));
    return bytes;
}

// The whole virtual disk, read through a fresh read-only handle.
std::vector<uint8_t> ReadWhole(const std::string& path, uint64_t size) {
    const QvVhdxOpenParams params = OpenParams(true);
    QvVhdxDisk* disk = nullptr;
    std::vector<uint8_t> bytes(size);
    const QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    EXPECT_EQ(status.code, 0) << "reopen after the fault";
    if (status.code != 0) return {};
    EXPECT_EQ(QvVhdxRead(disk, bytes.data(), 0, size).code, 0);
    QvVhdxClose(disk);
    return bytes;
}

using qvtest::io::PageMemory;

class OsFaultSweep : public qvtest::TempDirTest {
protected:
    void TearDown() override { qv::OsFaultDisarm(); }
};

TEST_F(OsFaultSweep, CreateFixedDynamicDifferencingAndPlugin) {
    const std::string base = File("base.vhdx");
    const QvVhdxCreateParams base_params = CreateParams(QVVHDX_DISK_DYNAMIC, 8 * kMiB, 1 << 20);
    ASSERT_EQ(QvVhdxCreate(base.c_str(), &base_params).code, 0);

    const struct {
        const char* name;
        QvVhdxCreateParams params;
    } creates[] = {
        {"create fixed", CreateParams(QVVHDX_DISK_FIXED, 8 * kMiB, 1 << 20)},
        {"create dynamic", CreateParams(QVVHDX_DISK_DYNAMIC, 64 * kMiB, 2 << 20)},
        {"create differencing", CreateParams(QVVHDX_DISK_DIFFERENCING, 8 * kMiB, 2 << 20, base.c_str())},
    };
    const std::string path = File("new.vhdx");
    for (const auto& create : creates) {
        Sweep(create.name, false, [&](const qv::OsFaultPlan&) {
            return RunResult{QvVhdxCreate(path.c_str(), &create.params), false};
        }, [&](bool failed) {
            if (failed) return;
            // A finished file opens for writing.
            const QvVhdxOpenParams params = OpenParams(false);
            QvVhdxDisk* disk = nullptr;
            EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
            QvVhdxClose(disk);
        });
        if (HasFailure()) return;
    }

    std::vector<uint8_t> item(512);
    for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t length = static_cast<uint32_t>(item.size());
    std::memcpy(item.data() + 172, &length, 4);
    const QvVhdxCreateParams plugin = CreateParams(QVVHDX_DISK_FIXED, 4 * kMiB, 1 << 20);
    const std::vector<uint8_t> data = Pattern(64 * 1024, 5);
    Sweep("create plugin", false, [&](const qv::OsFaultPlan&) {
        QvVhdxDisk* disk = reinterpret_cast<QvVhdxDisk*>(0x1);
        const QvVhdxStatus status = QvVhdxCreateEx(path.c_str(), &plugin, item.data(), &disk);
        const bool returned = disk != nullptr && disk != reinterpret_cast<QvVhdxDisk*>(0x1);
        const int fired = DisarmTelling();
        if (status.code == 0 && returned) {
            // The new disk takes its content, closes, and reads it back.
            std::vector<uint8_t> copy = data;
            EXPECT_EQ(QvVhdxWrite(disk, copy.data(), kMiB, copy.size()).code, 0);
            QvVhdxClose(disk);
            const std::vector<uint8_t> now = ReadWhole(path, 4 * kMiB);
            EXPECT_TRUE(now.size() == 4 * kMiB &&
                        std::memcmp(now.data() + kMiB, data.data(), data.size()) == 0);
            return RunResult{status, false, fired};
        }
        return RunResult{status, returned, fired};
    });
}

// A child of a child of a base, opened in every mode: the whole chain opens
// at each fault point or nothing is left.
TEST_F(OsFaultSweep, OpenOfAThreeDeepChain) {
    const std::string base = File("base.vhdx"), middle = File("middle.vhdx"), top = File("top.vhdx");
    const QvVhdxCreateParams base_params = CreateParams(QVVHDX_DISK_DYNAMIC, 8 * kMiB, 1 << 20);
    ASSERT_EQ(QvVhdxCreate(base.c_str(), &base_params).code, 0);
    const QvVhdxCreateParams middle_params = CreateParams(QVVHDX_DISK_DIFFERENCING, 8 * kMiB, 1 << 20, base.c_str());
    ASSERT_EQ(QvVhdxCreate(middle.c_str(), &middle_params).code, 0);
    const QvVhdxCreateParams top_params = CreateParams(QVVHDX_DISK_DIFFERENCING, 8 * kMiB, 1 << 20, middle.c_str());
    ASSERT_EQ(QvVhdxCreate(top.c_str(), &top_params).code, 0);

    for (bool read_only : {true, false}) {
        for (bool unbuffered : {false, true}) {
            const QvVhdxOpenParams params = OpenParams(read_only, unbuffered);
            const std::string name = std::string("open ") + (read_only ? "read-only" : "read-write") +
                                     (unbuffered ? " unbuffered" : " buffered") + ", three-deep chain";
            Sweep(name.c_str(), unbuffered, [&](const qv::OsFaultPlan&) {
                QvVhdxDisk* disk = reinterpret_cast<QvVhdxDisk*>(0x1);
                const QvVhdxStatus status = QvVhdxOpen(top.c_str(), &params, &disk);
                const bool returned = disk != nullptr && disk != reinterpret_cast<QvVhdxDisk*>(0x1);
                if (returned) {
                    if (status.code == 0) {
                        EXPECT_NE(disk->parent, nullptr);
                        EXPECT_NE(disk->parent ? disk->parent->parent : nullptr, nullptr);
                    }
                    qv::ReleaseDisk(disk);
                }
                return RunResult{status, returned && status.code != 0};
            });
            if (HasFailure()) return;
        }
    }
}

// Data flushed once, then a write that allocates new blocks, a flush and the
// close with the fault armed: whatever fails, a reopen reads the flushed data
// and, when the write and the flush both succeeded, the new data too.
TEST_F(OsFaultSweep, WriteThatAllocatesFlushAndClose) {
    const std::string base = File("base.vhdx");
    const QvVhdxCreateParams base_params = CreateParams(QVVHDX_DISK_DYNAMIC, 8 * kMiB, 1 << 20);
    ASSERT_EQ(QvVhdxCreate(base.c_str(), &base_params).code, 0);
    {
        const QvVhdxOpenParams params = OpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(base.c_str(), &params, &disk).code, 0);
        std::vector<uint8_t> bytes = Pattern(kMiB, 9);
        ASSERT_EQ(QvVhdxWrite(disk, bytes.data(), 6 * kMiB, bytes.size()).code, 0);
        QvVhdxClose(disk);
    }

    // A write in two calls makes a child's first block take a write that
    // continues its first one before the next block's first write has its
    // parent's data copied around the first; a read of that next block then
    // copies its parent's data around its own first write.
    const struct {
        const char* name;
        uint32_t type;
        bool unbuffered;
        int calls;  // the second write is made in this many calls
    } disks[] = {
        {"dynamic, buffered", QVVHDX_DISK_DYNAMIC, false, 1},
        {"dynamic, unbuffered", QVVHDX_DISK_DYNAMIC, true, 1},
        {"differencing, buffered", QVVHDX_DISK_DIFFERENCING, false, 1},
        {"differencing, buffered, in two calls", QVVHDX_DISK_DIFFERENCING, false, 2},
        {"differencing, unbuffered, in two calls", QVVHDX_DISK_DIFFERENCING, true, 2},
    };
    const std::string path = File("disk.vhdx");
    const uint64_t size = 8 * kMiB;
    const uint64_t first_at = 512 * 1024, second_at = 3 * kMiB + 512;
    const std::vector<uint8_t> first = Pattern(kMiB + 4096, 1);
    const std::vector<uint8_t> second = Pattern(kMiB + 1024, 2);
    // Callers of an unbuffered disk whose sectors need no aligner hand over
    // memory the storage accepts: page memory.
    PageMemory first_copy(first.size()), second_copy(second.size());
    ASSERT_TRUE(first_copy.get() && second_copy.get());
    constexpr uint64_t kReadBack = 65536;
    PageMemory readback(kReadBack);
    ASSERT_TRUE(readback.get());
    for (const auto& d : disks) {
        std::vector<uint8_t> flushed;  // the virtual disk as the last good flush left it
        std::vector<bool> covered;     // sectors whose content a good flush fixed
        Sweep((std::string("write that allocates, flush, close: ") + d.name).c_str(), d.unbuffered,
              [&](const qv::OsFaultPlan& plan) {
            // Unarmed: a new disk with the first data flushed.
            qv::OsFaultDisarm();
            std::filesystem::remove(qvtest::PathFromUtf8(path));
            const QvVhdxCreateParams create = CreateParams(d.type, size, 1 << 20, base.c_str());
            EXPECT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
            const QvVhdxOpenParams params = OpenParams(false, d.unbuffered);
            QvVhdxDisk* disk = nullptr;
            EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
            if (!disk) return RunResult{qv::StatusOk(), false, 0};
            std::memcpy(first_copy.get(), first.data(), first.size());
            EXPECT_EQ(QvVhdxWrite(disk, first_copy.get(), first_at, first.size()).code, 0);
            EXPECT_EQ(QvVhdxFlush(disk).code, 0);
            flushed = d.type == QVVHDX_DISK_DIFFERENCING ? ReadWhole(base, size)
                                                         : std::vector<uint8_t>(size, 0);
            std::memcpy(flushed.data() + first_at, first.data(), first.size());
            covered.assign(size / 512, true);
            std::memcpy(second_copy.get(), second.data(), second.size());
            // Armed again: the counts start here.
            qv::OsFaultArm(plan);
            const uint64_t split = d.calls == 1 ? second.size() : 512 * 1024;
            QvVhdxStatus status = QvVhdxWrite(disk, second_copy.get(), second_at, split);
            if (status.code == 0 && split < second.size())
                status = QvVhdxWrite(disk, second_copy.get() + split, second_at + split,
                                     second.size() - split);
            const bool wrote = status.code == 0;
            if (wrote) std::memcpy(flushed.data() + second_at, second.data(), second.size());
            if (wrote && d.calls == 2) {
                // A read of the block the write left pending completes it
                // first, and reads what the write left there.
                status = QvVhdxRead(disk, readback.get(), 4 * kMiB, kReadBack);
                if (status.code == 0) {
                    EXPECT_EQ(std::memcmp(readback.get(), flushed.data() + 4 * kMiB, kReadBack), 0);
                }
            }
            if (wrote && status.code == 0) status = QvVhdxFlush(disk);
            // A read or a flush that failed once leaves its work to the
            // close's flush, which the fault no longer meets: the written
            // data is there too.
            if (!wrote) {
                // Sectors the failed write may have reached are open.
                for (uint64_t s = second_at / 512; s < (second_at + second.size()) / 512; ++s)
                    covered[s] = false;
            }
            QvVhdxClose(disk);
            return RunResult{status, false, DisarmTelling()};
        }, [&](bool) {
            const std::vector<uint8_t> now = ReadWhole(path, size);
            if (now.size() != size) return;
            for (uint64_t s = 0; s < size / 512; ++s) {
                if (!covered[s]) continue;
                if (std::memcmp(now.data() + s * 512, flushed.data() + s * 512, 512) != 0) {
                    ADD_FAILURE() << "sector " << s << " differs from what a good flush left";
                    return;
                }
            }
        });
        if (HasFailure()) return;
    }
}

// A child whose blocks are partially present over a base, written across
// them (each becomes fully present), flushed and closed with the fault
// armed: whatever fails, a reopen reads every sector outside the write as
// the chain read before it, and the written ones too when all succeeded.
TEST_F(OsFaultSweep, WriteIntoPartiallyPresentBlocks) {
    const std::string base = File("base.vhdx"), child = File("child.vhdx");
    const qv::Guid base_guid = qvtest::GuidOf("b0000000-1111-4222-8333-444444444444");
    qvtest::VhdxBuilder base_builder;
    base_builder.SetDataWriteGuid(base_guid);
    for (uint64_t b = 0; b < 8; ++b) base_builder.AllocateBlock(b, Pattern(kMiB, 40 + b));
    ASSERT_TRUE(base_builder.WriteTo(base));
    const std::vector<uint8_t> before_base = ReadWhole(base, 8 * kMiB);

    qvtest::VhdxBuilder builder;
    builder.geometry().has_parent = true;
    builder.SetDataWriteGuid(qvtest::GuidOf("c0000000-1111-4222-8333-444444444444"));
    builder.AddParentLocator(qvtest::MakeParentLocator(
        base_guid, std::u16string(base.begin(), base.end()), u"", u""));
    std::vector<uint8_t> bits;
    for (uint64_t b = 1; b < 4; ++b) {
        builder.AllocateBlock(b, Pattern(kMiB, 60 + b), qv::kPayloadBlockPartiallyPresent);
        // Two runs from the file, the rest from the parent: few enough
        // transfers for the sweep to visit each.
        qvtest::SetSectorBits(&bits, b * 2048 + 7 * b, 300);
        qvtest::SetSectorBits(&bits, b * 2048 + 2000, 48);
    }
    builder.AllocateSectorBitmap(0, bits);
    const std::vector<uint8_t> image = builder.Build();
    ASSERT_TRUE(builder.WriteTo(child));
    const std::vector<uint8_t> before = ReadWhole(child, 8 * kMiB);
    ASSERT_EQ(before.size(), 8 * kMiB);
    ASSERT_NE(before, before_base);

    const uint64_t at = kMiB + 4096 * 3 + 512, length = 2 * kMiB + 1536;
    const std::vector<uint8_t> data = Pattern(length, 77);
    std::vector<uint8_t> expected;
    std::vector<bool> covered;
    Sweep("write into partially present blocks, flush, close", false,
          [&](const qv::OsFaultPlan& plan) {
        qv::OsFaultDisarm();
        qvtest::WriteWholeFile(child, std::string(image.begin(), image.end()));
        expected = before;
        covered.assign(8 * kMiB / 512, true);
        const QvVhdxOpenParams params = OpenParams(false);
        QvVhdxDisk* disk = nullptr;
        qv::OsFaultArm(plan);
        QvVhdxStatus status = QvVhdxOpen(child.c_str(), &params, &disk);
        if (status.code != 0) return RunResult{status, disk != nullptr, DisarmTelling()};
        std::vector<uint8_t> copy = data;
        status = QvVhdxWrite(disk, copy.data(), at, length);
        const bool wrote = status.code == 0;
        if (wrote) status = QvVhdxFlush(disk);
        if (wrote && status.code == 0)
            std::memcpy(expected.data() + at, data.data(), length);
        else
            for (uint64_t s = at / 512; s < (at + length) / 512; ++s) covered[s] = false;
        QvVhdxClose(disk);
        return RunResult{status, false, DisarmTelling()};
    }, [&](bool) {
        const std::vector<uint8_t> now = ReadWhole(child, 8 * kMiB);
        if (now.size() != 8 * kMiB) return;
        for (uint64_t s = 0; s < covered.size(); ++s) {
            if (!covered[s]) continue;
            if (std::memcmp(now.data() + s * 512, expected.data() + s * 512, 512) != 0) {
                ADD_FAILURE() << "sector " << s << " differs from what the chain read before";
                return;
            }
        }
    });
}

}  // namespace
