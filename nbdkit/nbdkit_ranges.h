// What the plugin and the filter share in moving a request's bytes: reads
// and writes of any offset and length over the library's whole sectors. A
// write that cuts a sector reads that sector, puts its bytes in and writes
// it back; such edge sectors are serialized through a small table of locks
// keyed by the sector, so that two writes into different bytes of one
// sector cannot undo each other, while all other requests run side by side.
// Every call returns 0 or the errno for the client. Include after
// <nbdkit-plugin.h> or <nbdkit-filter.h>.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "nbdkit_status.h"
#include "qvvhdx.h"

namespace qvnbd {

// The open disk of an export, as its requests see it.
struct Disk {
    QvVhdxDisk* handle = nullptr;
    uint64_t size = 0;    // bytes of the virtual disk
    uint64_t sector = 512;
};

// Locks for the read-modify-write of cut sectors: a sector's lock is one of
// kSlots, so unrelated sectors rarely wait for each other.
class EdgeLocks {
public:
    static constexpr unsigned kSlots = 64;

    // Holds the locks of the sectors at `first` and `last` (byte offsets of
    // their starts) until the guard ends; either may be ~0 for none.
    class Guard {
    public:
        Guard(EdgeLocks& locks, uint64_t first, uint64_t last, uint64_t sector) {
            unsigned a = first == kNone ? kSlots : Slot(first / sector);
            unsigned b = last == kNone ? kSlots : Slot(last / sector);
            if (a > b) std::swap(a, b);
            // Taken in the slots' order, so two writes never wait on each other.
            if (a < kSlots) first_ = &locks.slots_[a], first_->lock();
            if (b < kSlots && b != a) second_ = &locks.slots_[b], second_->lock();
        }
        ~Guard() {
            if (second_) second_->unlock();
            if (first_) first_->unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::mutex* first_ = nullptr;
        std::mutex* second_ = nullptr;
    };

    static constexpr uint64_t kNone = ~uint64_t{0};

private:
    static unsigned Slot(uint64_t index) {
        return static_cast<unsigned>((index * 0x9E3779B97F4A7C15ull) >> 58);
    }
    std::mutex slots_[kSlots];
};

// Memory of one request: whole-sector copies of unaligned or const data.
struct FreeMemory {
    void operator()(unsigned char* memory) const { free(memory); }
};
using Scratch = std::unique_ptr<unsigned char, FreeMemory>;
inline Scratch NewScratch(size_t n) { return Scratch(static_cast<unsigned char*>(malloc(n ? n : 1))); }

// The whole sectors around [offset, offset + count).
inline void Around(const Disk& d, uint64_t offset, uint64_t count, uint64_t* start, uint64_t* end) {
    *start = offset - offset % d.sector;
    *end = std::min(d.size, (offset + count + d.sector - 1) / d.sector * d.sector);
}

// A read of whole sectors. Blocks in states without contents leave the
// library's buffer as it was, and nbdkit's buffers and the scratch hold
// earlier requests' bytes: they are zeroed first, so that such blocks read
// as zeros.
inline int ReadSectors(const Disk& d, void* buffer, uint64_t offset, uint64_t length) {
    memset(buffer, 0, static_cast<size_t>(length));
    const QvVhdxStatus status = QvVhdxRead(d.handle, buffer, offset, length);
    return status.code == QVVHDX_OK ? 0 : ErrnoOf(status);
}

// Reads [offset, offset + count) of any offset and length.
inline int ReadRange(const Disk& d, void* buf, uint32_t count, uint64_t offset) {
    if (offset % d.sector == 0 && count % d.sector == 0) return ReadSectors(d, buf, offset, count);
    uint64_t start, end;
    Around(d, offset, count, &start, &end);
    Scratch scratch = NewScratch(static_cast<size_t>(end - start));
    if (!scratch) return ENOMEM;
    if (const int err = ReadSectors(d, scratch.get(), start, end - start)) return err;
    memcpy(buf, scratch.get() + (offset - start), count);
    return 0;
}

// Writes `data` (or zeros when it is null) at [offset, offset + count),
// reading the sectors at the edges first where they are cut.
inline int WriteRange(const Disk& d, EdgeLocks& locks, const void* data, uint32_t count, uint64_t offset) {
    uint64_t start, end;
    Around(d, offset, count, &start, &end);
    const size_t n = static_cast<size_t>(end - start);
    Scratch memory = NewScratch(n);
    unsigned char* scratch = memory.get();
    if (!scratch) return ENOMEM;
    const bool head = start != offset;
    const bool tail = end != offset + count;
    const uint64_t last = end - d.sector;
    EdgeLocks::Guard edges(locks, head ? start : EdgeLocks::kNone, tail ? last : EdgeLocks::kNone, d.sector);
    if (head) {
        if (const int err = ReadSectors(d, scratch, start, d.sector)) return err;
    }
    if (tail && (last != start || !head)) {
        if (const int err = ReadSectors(d, scratch + n - d.sector, last, d.sector)) return err;
    }
    if (data)
        memcpy(scratch + (offset - start), data, count);
    else
        memset(scratch + (offset - start), 0, count);
    // The library's write takes writable memory; the caller's is const.
    const QvVhdxStatus status = QvVhdxWrite(d.handle, scratch, start, end - start);
    return status.code == QVVHDX_OK ? 0 : ErrnoOf(status);
}

// Zeros over [offset, offset + count) in pieces that end on 32 MiB
// boundaries, so that a large request needs no memory of its size.
inline int WriteZeros(const Disk& d, EdgeLocks& locks, uint64_t count, uint64_t offset) {
    constexpr uint64_t kPiece = uint64_t{32} << 20;
    for (uint64_t at = offset, end = offset + count; at < end;) {
        const uint64_t next = std::min(end, (at / kPiece + 1) * kPiece);
        if (const int err = WriteRange(d, locks, nullptr, static_cast<uint32_t>(next - at), at)) return err;
        at = next;
    }
    return 0;
}

// The whole sectors inside [offset, offset + count); false when there are none.
inline bool Inside(const Disk& d, uint64_t offset, uint64_t count, uint64_t* start, uint64_t* end) {
    *start = (offset + d.sector - 1) / d.sector * d.sector;
    *end = (offset + count) / d.sector * d.sector;
    return *start < *end;
}

// A discard is advice: the parts of sectors at its edges are left.
inline int TrimRange(const Disk& d, uint32_t count, uint64_t offset) {
    uint64_t start, end;
    if (!Inside(d, offset, count, &start, &end)) return 0;
    const QvVhdxStatus status = QvVhdxTrim(d.handle, start, end - start);
    return status.code == QVVHDX_OK ? 0 : ErrnoOf(status);
}

// Calls `each(extent)` for the runs of [start, end) (whole sectors), at most
// `limit` of them; returns 0, the callback's errno, or the library's.
template <typename Each>
int ForExtents(const Disk& d, uint64_t start, uint64_t end, uint32_t limit, Each each) {
    QvVhdxExtent runs[256];
    uint32_t told = 0;
    for (uint64_t at = start; at < end && told < limit;) {
        QvVhdxExtentList list;
        memset(&list, 0, sizeof list);
        list.size = sizeof list;
        list.extents = runs;
        list.capacity = std::min<uint32_t>(256, limit - told);
        const QvVhdxStatus status = QvVhdxGetExtents(d.handle, at, end - at, &list);
        if (status.code != QVVHDX_OK) return ErrnoOf(status);
        for (uint32_t i = 0; i < list.count; ++i)
            if (const int err = each(runs[i])) return err;
        told += list.count;
        if (list.next_offset <= at) break;
        at = list.next_offset;
    }
    return 0;
}

// Zeros over the parts of [offset, offset + count) that read as something
// else: ranges that nothing holds stay so, and need no space in the file.
inline int ZeroWhereData(const Disk& d, EdgeLocks& locks, uint64_t count, uint64_t offset) {
    uint64_t start, end;
    Around(d, offset, count, &start, &end);
    return ForExtents(d, start, end, ~uint32_t{0}, [&](const QvVhdxExtent& e) {
        const uint64_t from = std::max(e.offset, offset);
        const uint64_t to = std::min(e.offset + e.length, offset + count);
        if (e.source == QVVHDX_EXTENT_ZERO || from >= to) return 0;
        return WriteZeros(d, locks, to - from, from);
    });
}

// Makes [offset, offset + count) read as zeros. With may_trim the whole
// sectors inside are discarded first (whole blocks stop being backed);
// then zeros are written where the disk still reads something else (cut
// sectors, pieces of blocks, a child's blocks that show its parent). A fast
// zero is refused with ENOTSUP unless the range reads as zeros already,
// which costs no work.
inline int ZeroRange(const Disk& d, EdgeLocks& locks, uint32_t count, uint64_t offset, bool may_trim,
                     bool fast) {
    uint64_t start, end;
    if (fast) {
        Around(d, offset, count, &start, &end);
        return ForExtents(d, start, end, ~uint32_t{0},
                          [](const QvVhdxExtent& e) { return e.source == QVVHDX_EXTENT_ZERO ? 0 : ENOTSUP; });
    }
    if (may_trim && Inside(d, offset, count, &start, &end)) {
        const QvVhdxStatus status = QvVhdxTrim(d.handle, start, end - start);
        if (status.code != QVVHDX_OK) return ErrnoOf(status);
    }
    return ZeroWhereData(d, locks, count, offset);
}

// Block status of [offset, offset + count): runs that read as zeros because
// nothing holds them are holes that read as zeros, the rest data. With
// req_one only the first run is told.
inline int AddExtents(const Disk& d, uint32_t count, uint64_t offset, bool req_one,
                      struct nbdkit_extents* extents) {
    uint64_t start, end;
    Around(d, offset, count, &start, &end);
    return ForExtents(d, start, end, req_one ? 1 : ~uint32_t{0}, [&](const QvVhdxExtent& e) {
        const uint32_t type = e.source == QVVHDX_EXTENT_ZERO ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : 0;
        return nbdkit_add_extent(extents, e.offset, e.length, type) == -1 ? EIO : 0;
    });
}

}  // namespace qvnbd
