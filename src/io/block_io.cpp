#include "io/block_io.h"

#include <cstring>

#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/partial_block.h"
#include "qvos_win/file_ops.h"

namespace qv {
namespace {

// True when the block's file offset, kept from a discard (state UNMAPPED),
// can take the block again: a whole block inside the file, after the header
// area, on none of the regions, and on no place another entry claims. Only
// then is the place written over; anything else gets a new place.
QvVhdxStatus ReusablePlace(QvVhdxDisk* disk, uint64_t index, uint64_t entry, bool* reusable) {
    *reusable = false;
    const uint64_t block_size = disk->block_size;
    const uint64_t start = BatEntryFileOffset(entry);
    if (start < kMiB || start > disk->file_size || disk->file_size - start < block_size)
        return StatusOk();
    const uint64_t end = start + block_size;
    auto overlaps = [&](uint64_t offset, uint64_t length) {
        return length != 0 && offset < end && start < offset + length;
    };
    if (overlaps(disk->header.LogOffset, disk->header.LogLength) ||
        overlaps(disk->metadata_offset, disk->metadata_length) ||
        overlaps(disk->bat_offset, disk->bat_length))
        return StatusOk();
    const uint64_t entries = disk->bat.entry_limit;
    const uint64_t ratio = disk->chunk_ratio;
    for (uint64_t other = 0; other < entries; ++other) {
        if (other == index) continue;
        uint64_t value = 0;
        QvVhdxStatus status = GetBatEntry(disk, other, &value);
        if (Failed(status)) return status;
        const uint32_t state = BatEntryState(value);
        if (state == kPayloadBlockNotPresent || state == kPayloadBlockZero) continue;
        const bool bitmap = ratio != 0 && other % (ratio + 1) == ratio;
        if (overlaps(BatEntryFileOffset(value), bitmap ? kMiB : block_size)) return StatusOk();
    }
    *reusable = true;
    return StatusOk();
}

// The handle's block buffer, made the first time a write needs a whole block
// composed and kept until the handle is released.
uint8_t* HandleBlockBuffer(QvVhdxDisk* disk) {
    if (!disk->block_buffer) disk->block_buffer = static_cast<uint8_t*>(OsPageAlloc(disk->block_size));
    return disk->block_buffer;
}

// Gives block `block`, in `state` (0 to 3), a place in the file for a write
// of `piece` (n bytes at `in_block` within the block). With a parent, the
// block is composed in the handle's block buffer from the parent's data
// (zeros for a ZERO block, which hides the parent) with the piece copied
// over it, and goes to the file in one write; *unchanged is set instead when
// the piece equals what the block reads as there, and nothing is allocated.
// Without a parent, an UNMAPPED block whose kept place is free again is
// rewritten there with zeros around the piece; other blocks get a new place
// at the end of the file. *piece_written tells that the piece went out with
// the block.
QvVhdxStatus AllocateBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint32_t state,
                           uint64_t in_block, const uint8_t* piece, uint64_t n, bool* unchanged,
                           bool* piece_written) {
    const uint64_t block_size = disk->block_size;
    uint8_t* composed = nullptr;
    *unchanged = false;
    *piece_written = false;
    uint64_t entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, index, &entry);
    if (Failed(status)) return status;
    if (disk->parent) {
        composed = HandleBlockBuffer(disk);
        if (!composed) return QV_NO_MEMORY();
        std::memset(composed, 0, block_size);
        if (state != kPayloadBlockZero) {
            // The disk's last block may reach past its end, where the parent
            // has nothing to give: only the part inside the disk is asked for.
            const uint64_t start = block * block_size;
            const uint64_t span = disk->virtual_disk_size - start < block_size
                                      ? disk->virtual_disk_size - start
                                      : block_size;
            status = BlockIo(true, disk->parent, composed, start, span);
            if (Failed(status)) return ReportedToDisk(disk, status, "Reading from the parent disk failed");
        }
        if (std::memcmp(composed + in_block, piece, n) == 0) {
            *unchanged = true;
            return StatusOk();
        }
        std::memcpy(composed + in_block, piece, n);
    } else if (state == kPayloadBlockUnmapped) {
        bool reusable = false;
        status = ReusablePlace(disk, index, entry, &reusable);
        if (Failed(status)) return status;
        if (reusable) {
            if (n < block_size) {
                uint8_t* zeros = HandleBlockBuffer(disk);
                if (!zeros) return QV_NO_MEMORY();
                std::memset(zeros, 0, block_size);
                std::memcpy(zeros + in_block, piece, n);
                status = disk->write_fn(disk, zeros, BatEntryFileOffset(entry), block_size);
                if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
                *piece_written = true;
            }
            return SetBatEntry(disk, index, BatEntryWithState(entry, kPayloadBlockFullyPresent));
        }
    }
    entry = BatEntryWithOffset(entry, disk->file_size);
    disk->file_size += block_size;
    disk->unflushed = 1;
    // The new block's space is reserved whole, so the file is never sparse
    // and a full file system fails this growth, not a later write.
    status = SetFileSize(disk->file, disk->file_size);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to extend disk's file");
    if (composed) {
        status = disk->write_fn(disk, composed, BatEntryFileOffset(entry), block_size);
        if (Failed(status)) return ReportedToDisk(disk, status, "Failed to duplicate the parents' block view");
        *piece_written = true;
    }
    return SetBatEntry(disk, index, BatEntryWithState(entry, kPayloadBlockFullyPresent));
}

}  // namespace

QvVhdxStatus BlockIo(bool is_read, QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset,
                     uint64_t length) {
    const uint64_t sector = disk->logical_sector_size;
    const uint64_t block_size = disk->block_size;
    if (length > disk->virtual_disk_size || offset > disk->virtual_disk_size - length)
        return ReportedToDisk(disk, QV_INVALID(), "I/O is out of range");
    const uint64_t sectors_per_block = sector != 0 ? block_size / sector : 0;
    if (sectors_per_block == 0 || length == 0)
        return ReportedToDisk(disk, QV_INVALID(), "Zero number of blocks or sectors");
    const uint64_t first_block = offset / block_size;
    const uint64_t last_byte = offset + length - 1;
    const uint64_t last_block = last_byte / block_size;
    uint64_t first_sector = (offset / sector) % sectors_per_block;
    uint64_t count = sectors_per_block - first_sector;
    if ((offset & (sector - 1)) != 0) {
        LogMessage(&disk->log_sink, 2, "IO offset 0x%I64x is unaligned", offset);
        return QV_INVALID();
    }
    if ((length & (sector - 1)) != 0) {
        LogMessage(&disk->log_sink, 2, "IO length %I64u is unaligned", length);
        return QV_INVALID();
    }

    uint64_t virtual_offset = offset;
    uint8_t* position = buffer;
    for (uint64_t block = first_block; block <= last_block; ++block) {
        if (block == last_block) count = ((last_byte % block_size) / sector) - first_sector + 1;
        const uint64_t n = count * sector;
        const uint64_t in_block = first_sector * sector;
        const uint64_t index = BatIndex(block, disk->chunk_ratio);
        uint64_t entry = 0;
        QvVhdxStatus entry_status = GetBatEntry(disk, index, &entry);
        if (Failed(entry_status)) return entry_status;
        uint32_t state = BatEntryState(entry);

        if (is_read) {
            if (state <= kPayloadBlockUnmapped) {
                // A ZERO block of a disk with a parent reads as zeros: that
                // is how a discard hides the parent's data.
                if (disk->parent && state != kPayloadBlockZero) {
                    QvVhdxStatus status = BlockIo(true, disk->parent, position, virtual_offset, n);
                    if (Failed(status))
                        return ReportedToDisk(disk, status, "Cannot read data from the parent disk");
                } else {
                    std::memset(position, 0, n);
                }
            } else if (state == kPayloadBlockFullyPresent) {
                QvVhdxStatus status =
                    disk->read_fn(disk, position, BatEntryFileOffset(entry) + in_block, n);
                if (Failed(status)) return ReportedToDisk(disk, status, "Read from the file failed");
            } else if (state == kPayloadBlockPartiallyPresent) {
                // Sector by sector, from this file or the parent.
                QvVhdxStatus status =
                    ReadPartialBlock(disk, {block, index, entry, in_block, n}, position);
                if (Failed(status)) return status;
            }
            // States 4 and 5 mean nothing: the caller's bytes stay as they were.
        } else {
            bool write_piece = state == kPayloadBlockFullyPresent;
            if (state <= kPayloadBlockUnmapped) {
                bool unchanged = false;
                bool piece_written = false;
                QvVhdxStatus status = AllocateBlock(disk, block, index, state, in_block, position,
                                                    n, &unchanged, &piece_written);
                if (Failed(status)) return status;
                write_piece = !unchanged && !piece_written;
                status = GetBatEntry(disk, index, &entry);
                if (Failed(status)) return status;
            } else if (state == kPayloadBlockPartiallyPresent) {
                // The block becomes fully present with the piece in it.
                QvVhdxStatus status =
                    WritePartialBlock(disk, {block, index, entry, in_block, n}, position);
                if (Failed(status)) return status;
            }
            if (write_piece) {
                QvVhdxStatus status =
                    disk->write_fn(disk, position, BatEntryFileOffset(entry) + in_block, n);
                if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
            }
        }
        virtual_offset += n;
        position += n;
        first_sector = 0;
        count = sectors_per_block;
    }
    return StatusOk();
}

}  // namespace qv
