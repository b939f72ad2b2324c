// QvVhdxTrim: a discard of a range of the virtual disk.
//
// Whole blocks change state only, so the call costs no data transfer for
// them: in a disk with a parent they become ZERO (which reads as zeros and
// hides the parent), elsewhere UNMAPPED, keeping the block's place in the
// file so that a later write takes it again and the file neither grows nor
// shrinks (a fixed disk stays fully allocated, as its LeaveBlockAllocated
// asks). The pieces of blocks the range covers in part are written with
// zeros where the file holds the block, in whole or in part; where it does
// not, they already read as the parent or as zeros and are left. The file is never cut or
// made sparse.
#include "format/identity.h"
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/block_io.h"
#include "io/pending_block.h"
#include "io/range_checks.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

// Page memory of zeros, made when the first partial piece needs it.
class ZeroBuffer {
public:
    explicit ZeroBuffer(uint64_t size) : size_(size) {}
    ~ZeroBuffer() { OsPageFree(memory_, size_); }
    ZeroBuffer(const ZeroBuffer&) = delete;
    ZeroBuffer& operator=(const ZeroBuffer&) = delete;
    uint8_t* Get() {
        // OsPageAlloc gives zeroed memory; the engine puts back whatever
        // the aligner moves, so the bytes stay zero between pieces.
        if (!memory_) memory_ = static_cast<uint8_t*>(OsPageAlloc(size_));
        return memory_;
    }

private:
    uint64_t size_;
    uint8_t* memory_ = nullptr;
};

// The pieces of the range, one per block, in order, each with whether it
// covers its block as far as the disk reaches (`whole`). The pieces' entries
// are not read here.
template <typename Visit>
QvVhdxStatus ForEachPiece(const QvVhdxDisk* disk, uint64_t offset, uint64_t length, Visit visit) {
    const uint64_t block_size = disk->block_size;
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        const uint64_t block = at / block_size;
        const uint64_t block_start = block * block_size;
        const uint64_t block_end = block_start + block_size;
        const uint64_t piece_end = block_end < end ? block_end : end;
        const uint64_t reach = block_end < disk->virtual_disk_size ? block_end : disk->virtual_disk_size;
        const BlockPiece piece{block, BatIndex(block, disk->chunk_ratio), 0, at - block_start,
                               piece_end - at, at};
        QvVhdxStatus status = visit(piece, at == block_start && piece_end == reach);
        if (Failed(status)) return status;
        at = piece_end;
    }
    return StatusOk();
}

// The entry a whole discarded block gets, or the entry itself when it
// already reads as zeros.
uint64_t DiscardedEntry(const QvVhdxDisk* disk, uint64_t entry) {
    const uint32_t state = BatEntryState(entry);
    if (disk->parent) {
        if (state == kPayloadBlockZero && BatEntryFileOffset(entry) == 0) return entry;
        return BatEntryWithState(BatEntryWithOffset(entry, 0), kPayloadBlockZero);
    }
    if (state == kPayloadBlockNotPresent || state == kPayloadBlockZero ||
        state == kPayloadBlockUnmapped)
        return entry;
    // Only a block the file held whole keeps its place; any other offset is
    // not known to be the block's own.
    const bool held = BlockSourceOf(state, false) == BlockSource::kFile;
    const uint64_t kept = held ? BatEntryFileOffset(entry) : 0;
    return BatEntryWithState(BatEntryWithOffset(entry, kept), kPayloadBlockUnmapped);
}

QvVhdxStatus Trim(QvVhdxDisk* disk, uint64_t offset, uint64_t length) {
    // A block still missing its parent's data gets it first, so that every
    // entry below is one the file can hold.
    QvVhdxStatus settled = SettlePendingBlock(disk);
    if (Failed(settled)) return settled;
    // The zeros of partial pieces are written before any whole block changes
    // state, so that a failed write leaves those entries as they were.
    ZeroBuffer zeros(disk->block_size);
    bool changing = false;
    auto begin_change = [&]() {
        if (changing) return StatusOk();
        changing = true;
        return BeginVisibleChange(disk);
    };
    QvVhdxStatus status = ForEachPiece(disk, offset, length, [&](const BlockPiece& piece, bool whole) {
        if (whole) return StatusOk();
        uint64_t entry = 0;
        QvVhdxStatus step = GetBatEntry(disk, piece.index, &entry);
        if (Failed(step)) return step;
        // A partially present block takes the zeros as any write into it
        // does: it becomes fully present, the parent's sectors copied in.
        if (!BlockInFile(BatEntryState(entry))) return StatusOk();
        step = begin_change();
        if (Failed(step)) return step;
        uint8_t* memory = zeros.Get();
        if (!memory) return QV_NO_MEMORY();
        return BlockIo(false, disk, memory, piece.at, piece.n);
    });
    if (Failed(status)) return status;
    return ForEachPiece(disk, offset, length, [&](const BlockPiece& piece, bool whole) {
        if (!whole) return StatusOk();
        uint64_t entry = 0;
        QvVhdxStatus step = GetBatEntry(disk, piece.index, &entry);
        if (Failed(step)) return step;
        const uint64_t discarded = DiscardedEntry(disk, entry);
        if (discarded == entry) return StatusOk();
        step = begin_change();
        if (Failed(step)) return step;
        return SetBatEntry(disk, piece.index, discarded);
    });
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxTrim(QvVhdxDisk* disk, uint64_t offset, uint64_t length) {
    QvVhdxStatus status = qv::CheckDiskHandle(disk);
    if (qv::Failed(status)) return status;
    if (disk->read_only)
        return qv::Reported(&disk->log_sink, QV_ACCESS_DENIED(), "Cannot trim a disk opened read-only");
    status = qv::CheckDiskRange(disk, offset, length, "Zero trim length");
    if (qv::Failed(status)) return status;
    return qv::Trim(disk, offset, length);
}
