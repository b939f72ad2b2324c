#include "io/pending_block.h"

#include "frame/disk.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/block_io.h"

namespace qv {
namespace {

// Bytes of the block that lie inside the disk: the last block may reach past
// its end, where the parent has nothing to give and nothing is read.
uint64_t BlockSpan(const QvVhdxDisk* disk, uint64_t block) {
    const uint64_t start = block * disk->block_size;
    const uint64_t left = disk->virtual_disk_size - start;
    return left < disk->block_size ? left : disk->block_size;
}

QvVhdxStatus MarkPresent(QvVhdxDisk* disk) {
    PendingBlock& pending = disk->pending;
    QvVhdxStatus status =
        SetBatEntry(disk, pending.index, BatEntryWithState(pending.entry, kPayloadBlockFullyPresent));
    if (Failed(status)) return status;
    pending = PendingBlock{};
    return StatusOk();
}

// Copies [from, to) of the pending block from the parent into its place.
QvVhdxStatus FillFromParent(QvVhdxDisk* disk, uint64_t from, uint64_t to) {
    if (from >= to) return StatusOk();
    const PendingBlock& pending = disk->pending;
    uint8_t* buffer = DiskBlockBuffer(disk);
    if (!buffer) return QV_NO_MEMORY();
    QvVhdxStatus status =
        ReadParent(disk, buffer, pending.block * disk->block_size + from, to - from);
    if (Failed(status)) return ReportedToDisk(disk, status, "Reading from the parent disk failed");
    status = disk->write_fn(disk, buffer, BatEntryFileOffset(pending.entry) + from, to - from);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to duplicate the parents' block view");
    return StatusOk();
}

}  // namespace

bool IsPendingBlock(const QvVhdxDisk* disk, uint64_t block) {
    return disk->pending.active && disk->pending.block == block;
}

QvVhdxStatus SettlePendingBlock(QvVhdxDisk* disk) {
    if (!disk->pending.active) return StatusOk();
    const uint64_t span = BlockSpan(disk, disk->pending.block);
    // The part behind the written one first: should it fail, the front part
    // is still to do and the record still tells both.
    QvVhdxStatus status = FillFromParent(disk, disk->pending.end, span);
    if (Failed(status)) return status;
    if (disk->pending.end < span) disk->pending.end = span;
    status = FillFromParent(disk, 0, disk->pending.begin);
    if (Failed(status)) return status;
    disk->pending.begin = 0;
    return MarkPresent(disk);
}

QvVhdxStatus BeginPendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint64_t entry,
                               uint64_t in_block, const uint8_t* piece, uint64_t n,
                               bool rest_is_zero) {
    uint64_t place = 0;
    QvVhdxStatus status = PlaceNewBlock(disk, &place);
    if (Failed(status)) return status;
    status = disk->write_fn(disk, const_cast<uint8_t*>(piece), place + in_block, n);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
    // A block whose rest reads as the file's new zeros counts as written
    // whole, so that should the entry's change fail, a later settle copies
    // nothing of the parent into it.
    const uint64_t span = BlockSpan(disk, block);
    disk->pending = rest_is_zero
                        ? PendingBlock{1, block, index, BatEntryWithOffset(entry, place), 0, span}
                        : PendingBlock{1, block, index, BatEntryWithOffset(entry, place), in_block, in_block + n};
    if (disk->pending.begin == 0 && disk->pending.end >= span) return MarkPresent(disk);
    return StatusOk();
}

QvVhdxStatus ContinuePendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t in_block,
                                  const uint8_t* piece, uint64_t n, bool* taken) {
    *taken = false;
    PendingBlock& pending = disk->pending;
    if (!IsPendingBlock(disk, block) || in_block > pending.end || in_block + n < pending.begin)
        return StatusOk();
    *taken = true;
    QvVhdxStatus status =
        disk->write_fn(disk, const_cast<uint8_t*>(piece), BatEntryFileOffset(pending.entry) + in_block, n);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
    if (in_block < pending.begin) pending.begin = in_block;
    if (in_block + n > pending.end) pending.end = in_block + n;
    if (pending.begin == 0 && pending.end >= BlockSpan(disk, block)) return MarkPresent(disk);
    return StatusOk();
}

}  // namespace qv
