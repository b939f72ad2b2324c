#include "io/pending_block.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/block_io.h"
#include "io/partial_block.h"

namespace qv {
namespace {

// Logical sectors of the block that lie inside the disk: the last block may
// reach past its end, where the parent has nothing to give and nothing is
// read. (The open refuses a size that is not a whole number of sectors.)
uint64_t BlockSectors(const QvVhdxDisk* disk, uint64_t block) {
    const uint64_t start = block * disk->block_size;
    const uint64_t left = disk->virtual_disk_size - start;
    return (left < disk->block_size ? left : disk->block_size) / disk->logical_sector_size;
}

// Words of the record of written sectors: one bit per sector of a block.
uint64_t WrittenWords(const QvVhdxDisk* disk) {
    return (disk->block_size / disk->logical_sector_size + 63) / 64;
}

bool IsWritten(const PendingBlock& pending, uint64_t sector) {
    return ((pending.written[sector / 64] >> (sector % 64)) & 1) != 0;
}

// Marks `count` sectors from `first` as written.
void MarkWritten(PendingBlock* pending, uint64_t first, uint64_t count) {
    for (uint64_t sector = first; sector < first + count;) {
        const uint64_t bit = sector % 64;
        const uint64_t take = 64 - bit < first + count - sector ? 64 - bit : first + count - sector;
        const uint64_t mask = (take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1)) << bit;
        uint64_t& word = pending->written[sector / 64];
        pending->written_count += static_cast<uint64_t>(std::popcount(mask & ~word));
        word |= mask;
        sector += take;
    }
}

bool AllWritten(const QvVhdxDisk* disk) {
    return disk->pending.written_count >= BlockSectors(disk, disk->pending.block);
}

void ClearPending(PendingBlock* pending) {
    pending->active = 0;
    pending->written_count = 0;
}

QvVhdxStatus MarkPresent(QvVhdxDisk* disk) {
    PendingBlock& pending = disk->pending;
    QvVhdxStatus status =
        SetBatEntry(disk, pending.index, BatEntryWithState(pending.entry, kPayloadBlockFullyPresent));
    if (Failed(status)) return status;
    ClearPending(&pending);
    NotePendingBlock(disk);
    return StatusOk();
}

// The parent's data of sectors [first, first + count) of the pending block,
// copied into its place. A failed read of the parent is returned without a
// report of this disk's own: the caller keeps the block partially present
// instead and says so.
QvVhdxStatus FillFromParent(QvVhdxDisk* disk, uint64_t first, uint64_t count, bool* parent_failed) {
    const PendingBlock& pending = disk->pending;
    const uint64_t sector = disk->logical_sector_size;
    uint8_t* buffer = DiskBlockBuffer(disk);
    if (!buffer) return QV_NO_MEMORY();
    const uint64_t in_block = first * sector;
    QvVhdxStatus status = ReadParent(disk, buffer,
                                     pending.block * disk->block_size + in_block, count * sector);
    if (Failed(status)) {
        *parent_failed = true;
        return status;
    }
    status = disk->write_fn(disk, buffer, BatEntryFileOffset(pending.entry) + in_block, count * sector);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to duplicate the parents' block view");
    return StatusOk();
}

// The pending block whose parent's data cannot be had, stored with its
// written sectors marked in the sector bitmap.
QvVhdxStatus KeepPartiallyPresent(QvVhdxDisk* disk, const QvVhdxStatus& parent_status) {
    PendingBlock& pending = disk->pending;
    // StorePartialBlock reports its own failures.
    QvVhdxStatus status =
        StorePartialBlock(disk, pending.block, pending.index, pending.entry, pending.written);
    if (Failed(status)) return status;
    LogMessage(&disk->log_sink, 1,
               "Block %I64u keeps only its written sectors: the parent's data around them could "
               "not be read (error %d), and reads of them go to the parent",
               pending.block, parent_status.code);
    ClearPending(&pending);
    NotePendingBlock(disk);
    return StatusOk();
}

}  // namespace

bool IsPendingBlock(const QvVhdxDisk* disk, uint64_t block) {
    return disk->pending.active && disk->pending.block == block;
}

QvVhdxStatus SettlePendingBlock(QvVhdxDisk* disk) {
    PendingBlock& pending = disk->pending;
    if (!pending.active) return StatusOk();
    const uint64_t sectors = BlockSectors(disk, pending.block);
    for (uint64_t first = 0; first < sectors && !AllWritten(disk);) {
        if (IsWritten(pending, first)) {
            ++first;
            continue;
        }
        uint64_t end = first + 1;
        while (end < sectors && !IsWritten(pending, end)) ++end;
        bool parent_failed = false;
        QvVhdxStatus status = FillFromParent(disk, first, end - first, &parent_failed);
        if (parent_failed) return KeepPartiallyPresent(disk, status);
        if (Failed(status)) return status;
        // Copied sectors count as written: should a later gap fail, the
        // bitmap names them as this file's as well.
        MarkWritten(&pending, first, end - first);
        first = end;
    }
    return MarkPresent(disk);
}

QvVhdxStatus BeginPendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint64_t entry,
                               uint64_t in_block, const uint8_t* piece, uint64_t n,
                               bool rest_is_zero) {
    PendingBlock& pending = disk->pending;
    const uint64_t words = WrittenWords(disk);
    if (!pending.written) {
        pending.written = static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t)));
        if (!pending.written) return QV_NO_MEMORY();
    } else {
        std::memset(pending.written, 0, words * sizeof(uint64_t));
    }
    uint64_t place = 0;
    QvVhdxStatus status = PlaceNewBlock(disk, &place);
    if (Failed(status)) return status;
    status = disk->write_fn(disk, const_cast<uint8_t*>(piece), place + in_block, n);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
    pending.active = 1;
    pending.block = block;
    pending.index = index;
    pending.entry = BatEntryWithOffset(entry, place);
    pending.written_count = 0;
    NotePendingBlock(disk);
    // A block whose rest reads as the file's new zeros counts as written
    // whole, so that should the entry's change fail, a later settle copies
    // nothing of the parent into it.
    const uint64_t sector = disk->logical_sector_size;
    if (rest_is_zero)
        MarkWritten(&pending, 0, BlockSectors(disk, block));
    else
        MarkWritten(&pending, in_block / sector, n / sector);
    if (AllWritten(disk)) return MarkPresent(disk);
    return StatusOk();
}

QvVhdxStatus WritePendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t in_block,
                               const uint8_t* piece, uint64_t n, bool* taken) {
    *taken = false;
    PendingBlock& pending = disk->pending;
    if (!IsPendingBlock(disk, block)) return StatusOk();
    *taken = true;
    QvVhdxStatus status =
        disk->write_fn(disk, const_cast<uint8_t*>(piece), BatEntryFileOffset(pending.entry) + in_block, n);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
    const uint64_t sector = disk->logical_sector_size;
    MarkWritten(&pending, in_block / sector, n / sector);
    if (AllWritten(disk)) return MarkPresent(disk);
    return StatusOk();
}

}  // namespace qv
