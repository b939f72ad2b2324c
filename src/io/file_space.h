// Where the space of a disk's file goes, for compaction: the structures at
// their places (header area, log, metadata and block table regions), the
// blocks and sector bitmaps the block table places, and the free runs that
// nothing names. The VHDX format keeps no free-space map: free is whatever
// no structure and no entry names. The planner here is pure arithmetic over
// those runs, so that a dry run and the real compaction agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "frame/disk.h"
#include "frame/status.h"
#include "io/bat_table.h"
#include "qvos_win/os.h"
#include "qvvhdx.h"

namespace qv {

// A growable array of plain records in heap memory (OsHeapAlloc), so that a
// failed allocation is a status and never an exception.
template <typename T>
class HeapArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HeapArray() = default;
    ~HeapArray() { std::free(items_); }
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;

    // False when memory runs out; the array is then unchanged.
    bool Append(const T& item) {
        if (size_ == capacity_) {
            const size_t grown = capacity_ ? capacity_ * 2 : 64;
            T* items = static_cast<T*>(OsHeapAlloc(grown * sizeof(T)));
            if (!items) return false;
            if (size_) std::memcpy(static_cast<void*>(items), items_, size_ * sizeof(T));
            std::free(items_);
            items_ = items;
            capacity_ = grown;
        }
        items_[size_++] = item;
        return true;
    }
    // Keeps the first n records.
    void Truncate(size_t n) {
        if (n < size_) size_ = n;
    }

    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    size_t size() const { return size_; }

private:
    T* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// [begin, end) of the file.
struct FileRun {
    uint64_t begin;
    uint64_t end;
};

// A run of the file that one block table entry names.
struct PlacedBlock {
    uint64_t offset;
    uint64_t length;  // the block size, or 1 MiB for a sector bitmap
    uint64_t index;   // of the entry
    uint64_t entry;   // its value
};

// The header area and the disk's regions (those of non-zero length).
size_t StructureRuns(const QvVhdxDisk* disk, FileRun runs[4]);

// Calls visit(index, entry) for every entry of the table that is not zero,
// in index order, reading the table in pieces of 1 MiB and skipping the
// pages known to hold zeros. visit returns a status; a failure ends the walk.
template <typename Visit>
QvVhdxStatus ForEachBatEntry(QvVhdxDisk* disk, Visit visit);

// True for the index of a sector bitmap entry.
inline bool IsBitmapIndex(uint64_t index, uint32_t chunk_ratio) {
    return index % (uint64_t{chunk_ratio} + 1) == chunk_ratio;
}

// The payload block of a payload entry's index.
inline uint64_t BlockOfIndex(uint64_t index, uint32_t chunk_ratio) {
    return index - index / (uint64_t{chunk_ratio} + 1);
}

// The run an entry names, or false when it names none: a payload block in
// state FULLY_PRESENT or PARTIALLY_PRESENT, a sector bitmap in state 6.
bool EntryRun(const QvVhdxDisk* disk, uint64_t index, uint64_t entry, uint64_t* length);

// Checks that the structures and the blocks lie inside a file of
// `file_size` bytes, after the header area, and on none of each other; on
// failure reports "cannot compact" with what is wrong (-1392). `blocks` is
// sorted by offset on return.
QvVhdxStatus CheckPlacement(QvVhdxDisk* disk, HeapArray<PlacedBlock>* blocks, uint64_t file_size);

// One planned move: the block of entry `index` from `from` to `to`.
struct BlockMove {
    uint64_t index;
    uint64_t entry;
    uint64_t from;
    uint64_t to;
    uint64_t length;
};

// Plans the moves that bring the file's end down: the block highest in the
// file goes into the lowest free run that holds it below its place, then the
// next highest, until the highest left cannot go lower. Destinations are
// free in the state the planner started from (no block goes where another
// block of the same plan left), so a plan may be carried out in any number
// of durable steps.
class MovePlanner {
public:
    // `blocks` sorted by offset and checked (CheckPlacement); the planner
    // keeps pointers to neither argument after Start.
    QvVhdxStatus Start(QvVhdxDisk* disk, const HeapArray<PlacedBlock>& blocks);
    // The next move into *move; false when no block can go lower.
    bool Next(BlockMove* move);
    // Where the file can end (a multiple of 1 MiB) once the moves handed out
    // so far are done.
    uint64_t End() const;
    // When the block table's region ends the file once the moves handed out
    // so far are done (a grow placed it behind the blocks), the lowest free
    // run below it that holds it: true with its start in *to. TakeTablePlace
    // then hands that run out, and End() counts the region there.
    bool TablePlace(uint64_t* to) const;
    void TakeTablePlace(uint64_t to);
    // Bytes the whole plan moves (counted by a planner run to the end).
    static QvVhdxStatus PlannedBytes(QvVhdxDisk* disk, const HeapArray<PlacedBlock>& blocks,
                                     uint64_t* bytes, uint64_t* end);

private:
    HeapArray<FileRun> free_;
    HeapArray<PlacedBlock> order_;  // by offset, highest first
    size_t next_ = 0;
    size_t cursor_large_ = 0;  // first free run that may hold a payload block
    size_t cursor_small_ = 0;  // first free run that may hold a sector bitmap
    uint64_t block_size_ = 0;
    uint64_t structures_end_ = 0;
    uint64_t others_end_ = 0;  // of the structures but the block table's region
    uint64_t table_offset_ = 0;
    uint64_t table_length_ = 0;
    uint64_t moved_end_ = 0;
    bool stopped_ = false;
};

template <typename Visit>
QvVhdxStatus ForEachBatEntry(QvVhdxDisk* disk, Visit visit) {
    constexpr uint64_t kPiecePages = 256;
    PageBuffer piece(kPiecePages * kBatPageSize);
    if (!piece.get()) return QV_NO_MEMORY();
    auto* entries = reinterpret_cast<uint64_t*>(piece.get());
    const uint64_t limit = disk->bat.entry_limit;
    uint64_t page = 0;
    while (page < disk->bat.page_count) {
        uint64_t first = 0;
        uint64_t end = 0;
        NextBatPagesInUse(disk, page, &first, &end);
        if (first >= disk->bat.page_count) break;
        const uint64_t count = end - first < kPiecePages ? end - first : kPiecePages;
        QvVhdxStatus status = ReadBatPages(disk, first, count, entries);
        if (Failed(status)) return status;
        for (uint64_t i = 0; i < count * kBatPageEntries; ++i) {
            const uint64_t index = first * kBatPageEntries + i;
            if (index >= limit) return StatusOk();
            if (entries[i] == 0) continue;
            status = visit(index, entries[i]);
            if (Failed(status)) return status;
        }
        page = first + count;
    }
    return StatusOk();
}

}  // namespace qv
