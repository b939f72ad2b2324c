// QvVhdxGetExtents: which level of the chain decides each byte of a range,
// found from the block tables alone (no data is read).
//
// Each block is what its entry reads as (BlockSourceOf, io/bat.h): a block
// of this file is data of that level; a partially present one is data of
// that level where its sector bitmap's bits are set and the parent's
// business where they are clear (and, as for a read, a corrupt file without
// a parent); states 4 and 5 are undefined there; zeros are zeros; the
// parent's blocks leave the range to the parent, which may have other block
// sizes, so the walk goes down the chain with the byte range rather than
// with block numbers.
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/partial_block.h"
#include "io/pending_block.h"
#include "io/range_checks.h"

namespace qv {
namespace {

// Collects runs in order, joining a piece to the run before it when both
// come from the same place, and stops once the list is full.
class RunCollector {
public:
    explicit RunCollector(QvVhdxExtentList* list) : list_(list) { list_->count = 0; }

    // False once a piece needs a run the list has no room for; the walk
    // then stops and that piece's offset is where the caller continues.
    bool Add(uint64_t offset, uint64_t length, uint32_t source, uint32_t depth) {
        if (list_->count > 0) {
            QvVhdxExtent& last = list_->extents[list_->count - 1];
            if (last.source == source && last.depth == depth && last.offset + last.length == offset) {
                last.length += length;
                return true;
            }
        }
        if (list_->count == list_->capacity) {
            stopped_at_ = offset;
            full_ = true;
            return false;
        }
        list_->extents[list_->count++] = QvVhdxExtent{offset, length, source, depth};
        return true;
    }

    bool full() const { return full_; }
    uint64_t stopped_at() const { return stopped_at_; }

private:
    QvVhdxExtentList* list_;
    bool full_ = false;
    uint64_t stopped_at_ = 0;
};

QvVhdxStatus Walk(QvVhdxDisk* level, uint32_t depth, uint64_t offset, uint64_t length,
                  RunCollector* runs);

QvVhdxStatus WalkParent(QvVhdxDisk* level, uint32_t depth, uint64_t offset, uint64_t length,
                        RunCollector* runs);

// The runs of a partially present block's piece: set bits are this level's
// data, clear ones are walked in the parent.
struct PartialWalk {
    QvVhdxDisk* level;
    uint32_t depth;
    uint64_t block_start;  // virtual offset of the block
    RunCollector* runs;
    QvVhdxStatus status;
};

bool VisitPartialRun(void* context, uint64_t in_block, uint64_t length, bool in_file) {
    PartialWalk* walk = static_cast<PartialWalk*>(context);
    const uint64_t at = walk->block_start + in_block;
    if (in_file) {
        walk->runs->Add(at, length, QVVHDX_EXTENT_DATA, walk->depth);
    } else {
        walk->status = WalkParent(walk->level, walk->depth, at, length, walk->runs);
        if (Failed(walk->status)) return false;
    }
    return !walk->runs->full();
}

// Walks [offset, offset + length) of `level` (depth `depth`), which lies
// inside that level's virtual disk.
QvVhdxStatus Walk(QvVhdxDisk* level, uint32_t depth, uint64_t offset, uint64_t length,
                  RunCollector* runs) {
    const uint64_t block_size = level->block_size;
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end && !runs->full();) {
        const uint64_t block = at / block_size;
        const uint64_t block_end = (block + 1) * block_size;
        const uint64_t piece = (block_end < end ? block_end : end) - at;
        uint64_t entry = 0;
        QvVhdxStatus status = GetBatEntry(level, BatIndex(block, level->chunk_ratio), &entry);
        if (Failed(status)) return status;
        if (IsPendingBlock(level, block)) {
            // Its first writes are in the file and the parent's data follows
            // when it settles: the block is this level's already.
            runs->Add(at, piece, QVVHDX_EXTENT_DATA, depth);
            at += piece;
            continue;
        }
        switch (BlockSourceOf(BatEntryState(entry), level->parent != nullptr)) {
        case BlockSource::kFile: runs->Add(at, piece, QVVHDX_EXTENT_DATA, depth); break;
        case BlockSource::kSectorBitmap: {
            PartialWalk walk{level, depth, block * block_size, runs, StatusOk()};
            const BlockPiece partial{block, BatIndex(block, level->chunk_ratio), entry,
                                     at - block * block_size, piece, at};
            status = VisitPartialRuns(level, partial, &walk, &VisitPartialRun);
            if (Failed(status)) return status;
            if (Failed(walk.status)) return walk.status;
            break;
        }
        case BlockSource::kUndefined: runs->Add(at, piece, QVVHDX_EXTENT_UNDEFINED, depth); break;
        case BlockSource::kZeros: runs->Add(at, piece, QVVHDX_EXTENT_ZERO, depth); break;
        case BlockSource::kParent:
            status = WalkParent(level, depth, at, piece, runs);
            if (Failed(status)) return status;
            break;
        }
        at += piece;
    }
    return StatusOk();
}

// The parent's part of [offset, offset + length) of `level`: a child may be
// larger than its parent (a grown child), and past the parent's end it reads
// zeros.
QvVhdxStatus WalkParent(QvVhdxDisk* level, uint32_t depth, uint64_t offset, uint64_t length,
                        RunCollector* runs) {
    QvVhdxDisk* parent = level->parent;
    const uint64_t size = parent->virtual_disk_size;
    const uint64_t inside = offset >= size ? 0 : size - offset < length ? size - offset : length;
    if (inside != 0) {
        QvVhdxStatus status = Walk(parent, depth + 1, offset, inside, runs);
        if (Failed(status)) return status;
    }
    if (inside < length && !runs->full()) runs->Add(offset + inside, length - inside, QVVHDX_EXTENT_ZERO, depth + 1);
    return StatusOk();
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxGetExtents(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                              QvVhdxExtentList* list) {
    QvVhdxStatus status = qv::CheckDiskHandle(disk);
    if (qv::Failed(status)) return status;
    if (!list || list->size < sizeof(QvVhdxExtentList) || !list->extents || list->capacity == 0)
        return qv::Reported(&disk->log_sink, QV_INVALID(), "Invalid extent list parameter");
    status = qv::CheckDiskRange(disk, offset, length, "Zero extents length");
    if (qv::Failed(status)) return status;
    qv::RunCollector runs(list);
    status = qv::Walk(disk, 0, offset, length, &runs);
    if (qv::Failed(status)) return status;
    list->next_offset = runs.full() ? runs.stopped_at() : offset + length;
    return qv::StatusOk();
}
