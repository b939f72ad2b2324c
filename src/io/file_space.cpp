/*
 * Works out how blocks and the block table can move down into gaps of the file, so that its tail
 * can be cut off. CheckPlacement comes first: it sorts the blocks by offset and rejects overlaps,
 * and MovePlanner::Start relies on both to find the gaps in one pass. Next then hands out moves
 * from the top of the file downwards, TablePlace and TakeTablePlace deal with the block table's
 * region, and End tells where the file could stop. The planner only does arithmetic on its own
 * lists, so carrying out the moves is the caller's part.
 */
#include "io/file_space.h"

#include <algorithm>

#include "frame/messages.h"
#include "io/bat.h"

namespace qv {
namespace {

uint64_t RoundUpMiB(uint64_t size) { return (size + kMiB - 1) / kMiB * kMiB; }

QvVhdxStatus Misplaced(QvVhdxDisk* disk, const char* what, uint64_t index, uint64_t offset) {
    QvVhdxStatus status = QV_CORRUPT();
    ReportStatus(&disk->log_sink, &status,
                 "Cannot compact: %s (entry %I64u at file offset 0x%I64X); run a check of the disk",
                 what, index, offset);
    return status;
}

}  // namespace

// At most four runs come out, which is what the caller's array must hold. They are sorted by
// start, as the sweeps in CheckPlacement and Start need.
size_t StructureRuns(const QvVhdxDisk* disk, FileRun runs[4]) {
    size_t count = 0;
    runs[count++] = {0, kMiB};
    auto add = [&](uint64_t offset, uint64_t length) {
        if (length != 0) runs[count++] = {offset, offset + length};
    };
    add(disk->header.LogOffset, disk->header.LogLength);
    add(disk->metadata_offset, disk->metadata_length);
    add(disk->bat_offset, disk->bat_length);
    std::sort(runs, runs + count, [](const FileRun& a, const FileRun& b) { return a.begin < b.begin; });
    return count;
}

// *length is set even when the result is false, so the result has to be tested before the length
// is used.
bool EntryRun(const QvVhdxDisk* disk, uint64_t index, uint64_t entry, uint64_t* length) {
    const uint32_t state = BatEntryState(entry);
    if (IsBitmapIndex(index, disk->chunk_ratio)) {
        *length = kMiB;
        return state == kSectorBitmapPresent;
    }
    *length = disk->block_size;
    return state == kPayloadBlockFullyPresent || state == kPayloadBlockPartiallyPresent;
}

QvVhdxStatus CheckPlacement(QvVhdxDisk* disk, HeapArray<PlacedBlock>* blocks, uint64_t file_size) {
    std::sort(blocks->begin(), blocks->end(),
              [](const PlacedBlock& a, const PlacedBlock& b) { return a.offset < b.offset; });
    FileRun structures[4];
    const size_t count = StructureRuns(disk, structures);
    for (size_t i = 1; i < count; ++i)
        if (structures[i].begin < structures[i - 1].end)
            return Misplaced(disk, "two structures of the file overlap", 0, structures[i].begin);
    size_t s = 0;
    uint64_t previous_end = 0;
    for (const PlacedBlock& block : *blocks) {
        // The offset is compared with file_size before the subtraction, which would otherwise wrap
        // below zero.
        if (block.offset < kMiB || block.offset > file_size || file_size - block.offset < block.length)
            return Misplaced(disk, "a block lies outside the file", block.index, block.offset);
        // Blocks may touch but not overlap. Two entries that name the same offset are caught here
        // too.
        if (block.offset < previous_end)
            return Misplaced(disk, "a block overlaps another", block.index, block.offset);
        previous_end = block.offset + block.length;
        while (s < count && structures[s].end <= block.offset) ++s;
        // structures[s] is the first one that ends above the block's start, so it collides if it
        // begins before the block's end: a block at 4 to 6 MiB meets a region at 5 to 7 MiB. As
        // both lists are sorted, s never has to go back.
        if (s < count && structures[s].begin < block.offset + block.length)
            return Misplaced(disk, "a block lies on a region of the file", block.index, block.offset);
    }
    return StatusOk();
}

// Meant for a fresh planner: free_ and order_ are appended to, not emptied first.
QvVhdxStatus MovePlanner::Start(QvVhdxDisk* disk, const HeapArray<PlacedBlock>& blocks) {
    block_size_ = disk->block_size;
    FileRun structures[4];
    const size_t count = StructureRuns(disk, structures);
    structures_end_ = 0;
    others_end_ = 0;
    table_offset_ = disk->bat_offset;
    table_length_ = disk->bat_length;
    for (size_t i = 0; i < count; ++i) {
        structures_end_ = std::max(structures_end_, structures[i].end);
        // The table's region is recognised by its start, which no other structure shares once
        // CheckPlacement has passed.
        if (structures[i].begin != table_offset_ || table_length_ == 0)
            others_end_ = std::max(others_end_, structures[i].end);
    }
    // The free runs: the gaps between the structures and blocks, in order,
    // whole MiB (every structure and block begins on a MiB boundary; an
    // unaligned end leaves its MiB to it). Space past the last of them is
    // not free: it is what the cut gives back.
    size_t s = 0;
    size_t b = 0;
    uint64_t reached = 0;
    while (s < count || b < blocks.size()) {
        FileRun used;
        // Merges the two sorted lists, taking whichever begins lower. With structures up to 4 MiB
        // and the first block at 6 MiB, the free run is 4 to 6 MiB.
        if (b == blocks.size() || (s < count && structures[s].begin < blocks[b].offset)) {
            used = structures[s++];
        } else {
            used = {blocks[b].offset, blocks[b].offset + blocks[b].length};
            ++b;
        }
        const uint64_t begin = RoundUpMiB(reached);
        const uint64_t end = used.begin / kMiB * kMiB;
        if (end > begin && !free_.Append({begin, end})) return QV_NO_MEMORY();
        reached = std::max(reached, used.end);
    }
    for (size_t i = blocks.size(); i > 0; --i)
        if (!order_.Append(blocks[i - 1])) return QV_NO_MEMORY();
    next_ = 0;
    cursor_large_ = 0;
    cursor_small_ = 0;
    moved_end_ = 0;
    stopped_ = false;
    return StatusOk();
}

bool MovePlanner::Next(BlockMove* move) {
    if (stopped_ || next_ >= order_.size()) return false;
    const PlacedBlock& block = order_[next_];
    // Two cursors, because a run too small for a payload block may still hold a sector bitmap.
    // Neither moves back: runs only shrink, so one that was too small stays so.
    size_t* cursor = block.length >= block_size_ ? &cursor_large_ : &cursor_small_;
    while (*cursor < free_.size() && free_[*cursor].end - free_[*cursor].begin < block.length) ++*cursor;
    // The lowest run that holds the block; when it does not lie below the
    // block, no run does, and the file ends behind this block.
    if (*cursor >= free_.size() || free_[*cursor].begin >= block.offset) {
        stopped_ = true;
        return false;
    }
    FileRun& run = free_[*cursor];
    *move = {block.index, block.entry, block.offset, run.begin, block.length};
    // The run shrinks from its front: a 2 MiB block put into 4 to 9 MiB leaves 6 to 9 MiB, for
    // either cursor. The place the block left is not added to free_.
    run.begin += block.length;
    moved_end_ = std::max(moved_end_, move->to + move->length);
    ++next_;
    return true;
}

uint64_t MovePlanner::End() const {
    uint64_t end = std::max(structures_end_, moved_end_);
    // The blocks that stay: the highest of them ends last (blocks do not
    // overlap, so a higher place is a later end).
    if (next_ < order_.size()) end = std::max(end, order_[next_].offset + order_[next_].length);
    return RoundUpMiB(end);
}

bool MovePlanner::TablePlace(uint64_t* to) const {
    const uint64_t table_end = table_offset_ + table_length_;
    // Moving the table helps only if it is the last structure.
    if (table_length_ == 0 || structures_end_ != table_end) return false;
    uint64_t rest = std::max(others_end_, moved_end_);
    if (next_ < order_.size()) rest = std::max(rest, order_[next_].offset + order_[next_].length);
    // Blocks that reach as high as the table would keep the file's end where it is, so the move
    // would gain nothing.
    if (RoundUpMiB(rest) >= RoundUpMiB(table_end)) return false;
    // The runs lie in file order; one that begins below the region ends
    // before it.
    for (const FileRun& run : free_) {
        // Runs from here on lie above the table, and it may only go down.
        if (run.begin >= table_offset_) break;
        if (run.end - run.begin >= table_length_) {
            *to = run.begin;
            return true;
        }
    }
    return false;
}

void MovePlanner::TakeTablePlace(uint64_t to) {
    for (FileRun& run : free_)
        if (run.begin == to) run.begin += table_length_;
    // A later TablePlace searches below the new place, and End counts the table there.
    table_offset_ = to;
    structures_end_ = std::max(others_end_, to + table_length_);
}

// Runs a planner of its own, so the caller's is untouched. The table's turn comes after the last
// block move, since both draw on the same free runs and another order could give other totals. If
// Start fails, neither output is written.
QvVhdxStatus MovePlanner::PlannedBytes(QvVhdxDisk* disk, const HeapArray<PlacedBlock>& blocks,
                                       uint64_t* bytes, uint64_t* end) {
    MovePlanner planner;
    QvVhdxStatus status = planner.Start(disk, blocks);
    if (Failed(status)) return status;
    *bytes = 0;
    BlockMove move{};
    while (planner.Next(&move)) *bytes += move.length;
    uint64_t table = 0;
    if (planner.TablePlace(&table)) {
        planner.TakeTablePlace(table);
        *bytes += disk->bat_length;
    }
    *end = planner.End();
    return StatusOk();
}

}  // namespace qv
