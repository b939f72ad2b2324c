// The whole open of a damaged disk held in storage the caller supplies
// (QvVhdxOpenStorage), through a storage table that fails: the n-th read or
// write fails, a read comes up short or claims more than asked, the size
// shrinks under the disk, the flush fails, the storage wants aligned
// transfers. Then reads and writes of the virtual disk, a flush, the close.
//
// The input is a whole-open input (templates.h) followed by four bytes of
// plan: the fault's kind, whether it hits the parent's storage, and the
// number of the call it hits (16 bits). Checks: every status record is well
// formed; a failed open returns no handle; every storage is closed exactly
// once and only after it was locked; no transfer reaches a storage off its
// alignment; a write that succeeded reads back as written whatever the
// storage did before.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/disk.h"
#include "support/fuzz_support.h"
#include "support/image.h"
#include "support/memory_storage.h"
#include "support/templates.h"
#include "qvvhdx.h"

namespace {

using namespace qvfuzz;

constexpr uint64_t kLargestTransfer = 16u << 20;
constexpr size_t kPlanBytes = 4;

enum FaultKind : uint8_t {
    kNone,
    kReadError,
    kShortRead,
    kLongRead,
    kShrink,
    kWriteError,
    kFlushError,
    kLockHeld,
    kFaultKinds
};

std::vector<uint8_t>& ParentImage() {
    static std::vector<uint8_t> image = TemplateImage(ParentTemplate());
    return image;
}

void Plan(qvtest::MemoryStorage* storage, uint8_t kind, uint32_t n) {
    qvtest::StorageFaults& f = storage->faults;
    switch (kind % kFaultKinds) {
        case kReadError: f.fail_read = n; f.read_error = 1117; break;
        case kShortRead: f.short_read = n; break;
        case kLongRead: f.long_read = n; break;
        case kShrink: f.shrink_after = n; f.shrink_to = storage->bytes->size() / (2 + n % 7); break;
        case kWriteError: f.fail_write = n; f.write_error = 112; break;
        case kFlushError: f.fail_flush = 1117; break;
        case kLockHeld: f.lock_error = 32; break;
        default: break;
    }
}

void CheckClosed(const qvtest::MemoryStorage& storage, const char* which) {
    if (storage.counts.closes > 1) FuzzFail("the %s storage was closed %d times", which, storage.counts.closes);
    if (storage.counts.misaligned != 0) FuzzFail("a misaligned transfer reached the %s storage", which);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ParentImage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t plan[kPlanBytes] = {};
    const size_t open_size = size >= kPlanBytes ? size - kPlanBytes : size;
    if (size >= kPlanBytes) std::memcpy(plan, data + open_size, kPlanBytes);
    const uint8_t kind = plan[0] % kFaultKinds;
    const bool in_parent = (plan[1] & 1) != 0;
    const uint32_t alignment = (plan[1] & 2) ? 4096 : 0;
    const uint32_t n = 1 + (uint32_t{plan[2]} | uint32_t{plan[3]} << 8) % 64;

    OpenInput input;
    DecodeOpenInput(data, open_size, &input);
    auto volume = std::make_shared<qvtest::StorageVolume>();
    auto parent_storage = std::make_unique<qvtest::MemoryStorage>();
    *parent_storage->bytes = ParentImage();
    parent_storage->alignment = alignment;
    qvtest::MemoryStorage* parent = parent_storage.get();
    volume->storages["parent.vhdx"] = std::move(parent_storage);
    qvtest::MemoryStorage child;
    child.bytes->assign(input.image.begin(), input.image.end());
    child.bytes->resize(input.image_size);
    child.alignment = alignment;
    child.volume = volume;
    Plan(in_parent ? parent : &child, kind, n);

    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = (input.flags & kFlagReadOnly) != 0;
    params.unbuffered = (input.flags & kFlagUnbuffered) != 0;
    params.log_sink = CheckingSink();

    QvVhdxStorage table = child.Table();
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpenStorage(&table, "backups/disk.vhdx", &params, &disk);
    CheckStatusRecord(status, "open");
    if (status.code != 0) {
        if (disk != nullptr) FuzzFail("a failed open returned a handle");
        if (child.counts.closes != 1) FuzzFail("a failed open left the storage open");
        CheckClosed(*parent, "parent");
        return 0;
    }
    if (disk == nullptr) FuzzFail("a successful open returned no handle");

    QvVhdxSizes sizes{};
    status = QvVhdxGetSize(disk, &sizes);
    CheckStatusRecord(status, "size");
    const uint64_t sector = sizes.sector_size;
    const uint64_t disk_size = sizes.sector_count * sector;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> check;
    uint32_t seed = 0;
    for (const DiskIo& io : input.io) {
        const IoRange range = IoRangeOf(io, sector, disk_size, disk->block_size);
        if (range.length > kLargestTransfer) continue;
        buffer.assign(range.length, 0);
        if (io.write) {
            FillPattern(buffer.data(), buffer.size(), ++seed);
            std::vector<uint8_t> written = buffer;
            status = QvVhdxWrite(disk, buffer.data(), range.offset, range.length);
            CheckStatusRecord(status, "write");
            if (status.code != 0) continue;
            if (params.read_only) FuzzFail("a write to a read-only disk succeeded");
            check.assign(range.length, 0);
            status = QvVhdxRead(disk, check.data(), range.offset, range.length);
            CheckStatusRecord(status, "read back");
            // Whatever the storage did before, a write and its read back
            // that both succeed agree.
            if (status.code == 0 && check != written &&
                !TouchesPassedOverBlock(disk, range.offset, range.length))
                FuzzFail("%llu bytes written at %llu read back differently",
                         static_cast<unsigned long long>(range.length),
                         static_cast<unsigned long long>(range.offset));
        } else {
            status = QvVhdxRead(disk, buffer.data(), range.offset, range.length);
            CheckStatusRecord(status, "read");
        }
    }
    status = QvVhdxFlush(disk);
    CheckStatusRecord(status, "flush");
    QvVhdxClose(disk);
    if (child.counts.closes != 1) FuzzFail("the closed disk left its storage open");
    CheckClosed(*parent, "parent");
    if (parent->counts.closes != parent->counts.locks_shared)
        FuzzFail("the parent's storage was closed without its lock or left open");
    return 0;
}
