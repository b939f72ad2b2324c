#include "io/block_io.h"

#include <cstring>

#include "frame/bits.h"
#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/partial_block.h"
#include "io/pending_block.h"
#include "qvos_win/file_ops.h"

namespace qv {
namespace {

// True when the block's file offset, kept from a discard (state UNMAPPED),
// can take the block again: a whole block in the payload area, on no place
// another entry claims. Only then is the place written over; anything else
// gets a new place.
QvVhdxStatus ReusablePlace(QvVhdxDisk* disk, uint64_t index, uint64_t entry, bool* reusable) {
    *reusable = false;
    const uint64_t block_size = disk->block_size;
    const uint64_t start = BatEntryFileOffset(entry);
    if (!PlaceInPayloadArea(disk, start, block_size)) return StatusOk();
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
        if (Overlaps(BatEntryFileOffset(value), bitmap ? kMiB : block_size, start, block_size))
            return StatusOk();
    }
    *reusable = true;
    return StatusOk();
}

// Sets *equal when the n bytes of `piece` equal what the parent reads as at
// virtual offset `at`. The parent is read in pieces that grow from 4 KiB,
// and the comparison stops at the first difference, so a write of new data
// costs a small read of the parent, not the whole piece. A parent that
// cannot be read there compares as different (with a warning): the write
// needs nothing of it to be stored.
QvVhdxStatus PieceEqualsParent(QvVhdxDisk* disk, uint64_t at, const uint8_t* piece, uint64_t n,
                               bool* equal) {
    *equal = false;
    uint8_t* buffer = DiskBlockBuffer(disk);
    if (!buffer) return QV_NO_MEMORY();
    uint64_t step = 4096;
    for (uint64_t done = 0; done < n;) {
        const uint64_t take = n - done < step ? n - done : step;
        QvVhdxStatus status = ReadParent(disk, buffer, at + done, take);
        if (Failed(status)) {
            LogMessage(&disk->log_sink, 1,
                       "The write at 0x%I64x is stored without a comparison with the parent's "
                       "data, which could not be read (error %d)",
                       at, status.code);
            return StatusOk();
        }
        if (std::memcmp(buffer, piece + done, take) != 0) return StatusOk();
        done += take;
        if (step < kMiB) step *= 2;
    }
    *equal = true;
    return StatusOk();
}

// The first write of `piece` (n bytes at `in_block`) into block `block`,
// whose entry (at `index`) is in `state` 0 to 3. In a differencing disk a
// piece equal to what the block reads as there changes nothing (*unchanged);
// otherwise the block gets a new place with the piece in it, and the rest of
// it comes from the parent (see io/pending_block.h), or reads as the zeros
// of the file's new space for a ZERO block, which hides the parent. Without
// a parent, an UNMAPPED block whose kept place is free again is rewritten
// there with zeros around the piece; other blocks get a new place at the end
// of the file and the caller writes the piece. *piece_written tells that the
// piece went out here.
QvVhdxStatus AllocateBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint32_t state,
                           uint64_t in_block, uint8_t* piece, uint64_t n, bool* unchanged,
                           bool* piece_written) {
    const uint64_t block_size = disk->block_size;
    *unchanged = false;
    *piece_written = false;
    uint64_t entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, index, &entry);
    if (Failed(status)) return status;
    if (disk->parent) {
        bool equal = false;
        if (state == kPayloadBlockZero) {
            equal = AllZero(piece, n);
        } else {
            status = PieceEqualsParent(disk, block * block_size + in_block, piece, n, &equal);
            if (Failed(status)) return status;
        }
        if (equal) {
            *unchanged = true;
            return StatusOk();
        }
        status = BeginPendingBlock(disk, block, index, entry, in_block, piece, n,
                                   state == kPayloadBlockZero);
        if (Failed(status)) return status;
        *piece_written = true;
        return StatusOk();
    }
    if (state == kPayloadBlockUnmapped) {
        bool reusable = false;
        status = ReusablePlace(disk, index, entry, &reusable);
        if (Failed(status)) return status;
        if (reusable) {
            // The place still holds the bytes the block had before its
            // discard: the new ones go in before the entry names the place,
            // so that a read running meanwhile sees the block's zeros, never
            // those bytes.
            uint8_t* whole = piece;
            if (n < block_size) {
                whole = DiskBlockBuffer(disk);
                if (!whole) return QV_NO_MEMORY();
                std::memset(whole, 0, block_size);
                std::memcpy(whole + in_block, piece, n);
            }
            status = disk->write_fn(disk, whole, BatEntryFileOffset(entry), block_size);
            if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
            *piece_written = true;
            return SetBatEntry(disk, index, BatEntryWithState(entry, kPayloadBlockFullyPresent));
        }
    }
    uint64_t place = 0;
    status = PlaceNewBlock(disk, &place);
    if (Failed(status)) return status;
    return SetBatEntry(disk, index,
                       BatEntryWithState(BatEntryWithOffset(entry, place), kPayloadBlockFullyPresent));
}

using Piece = BlockPiece;

QvVhdxStatus ReadPiece(QvVhdxDisk* disk, const Piece& piece, uint8_t* out) {
    if (MayBePendingBlock(disk, piece.block)) {
        // Settling changes the table: one thread at a time, and only if no
        // other thread settled it first.
        DiskMutexLock change(ChangeMutex(disk));
        if (IsPendingBlock(disk, piece.block)) {
            QvVhdxStatus status = SettlePendingBlock(disk);
            if (Failed(status)) return status;
        }
    }
    uint64_t entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, piece.index, &entry);
    if (Failed(status)) return status;
    switch (BlockSourceOf(BatEntryState(entry), disk->parent != nullptr)) {
    case BlockSource::kParent:
        status = ReadParent(disk, out, piece.at, piece.n);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read data from the parent disk");
        break;
    case BlockSource::kZeros:
        // Also a ZERO block of a disk with a parent: that is how a discard
        // hides the parent's data.
        std::memset(out, 0, piece.n);
        break;
    case BlockSource::kFile:
        status = disk->read_fn(disk, out, BatEntryFileOffset(entry) + piece.in_block, piece.n);
        if (Failed(status)) return ReportedToDisk(disk, status, "Read from the file failed");
        break;
    case BlockSource::kSectorBitmap:
        // Sector by sector, from this file or the parent.
        return ReadPartialBlock(disk, {piece.block, piece.index, entry, piece.in_block, piece.n, piece.at},
                                out);
    case BlockSource::kUndefined:
        // States 4 and 5 mean nothing: the caller's bytes stay as they were.
        break;
    }
    return StatusOk();
}

QvVhdxStatus WritePiece(QvVhdxDisk* disk, const Piece& piece, uint8_t* data) {
    if (disk->pending.active) {
        // A write into the pending block goes straight to it; anything
        // else first completes that block from the parent.
        bool taken = false;
        QvVhdxStatus status =
            WritePendingBlock(disk, piece.block, piece.in_block, data, piece.n, &taken);
        if (Failed(status) || taken) return status;
        status = SettlePendingBlock(disk);
        if (Failed(status)) return status;
    }
    uint64_t entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, piece.index, &entry);
    if (Failed(status)) return status;
    const uint32_t state = BatEntryState(entry);
    const BlockSource source = BlockSourceOf(state, disk->parent != nullptr);
    if (BlockNeedsPlace(state, disk->parent != nullptr)) {
        bool unchanged = false;
        bool piece_written = false;
        status = AllocateBlock(disk, piece.block, piece.index, state, piece.in_block, data, piece.n,
                               &unchanged, &piece_written);
        if (Failed(status) || unchanged || piece_written) return status;
        status = GetBatEntry(disk, piece.index, &entry);
        if (Failed(status)) return status;
    } else if (source == BlockSource::kSectorBitmap) {
        // The block becomes fully present with the piece in it.
        return WritePartialBlock(disk, {piece.block, piece.index, entry, piece.in_block, piece.n, piece.at},
                                 data);
    } else if (source != BlockSource::kFile) {
        return StatusOk();  // states 4 and 5: nothing is stored
    }
    status = disk->write_fn(disk, data, BatEntryFileOffset(entry) + piece.in_block, piece.n);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
    return StatusOk();
}

// Checks a request and calls move(piece, done, &stop) for each of its pieces
// in order (done: the request's bytes before the piece), up to the first
// failure or until `move` sets stop.
template <typename Move>
QvVhdxStatus ForEachPiece(QvVhdxDisk* disk, uint64_t offset, uint64_t length, Move move) {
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
    for (uint64_t block = first_block; block <= last_block; ++block) {
        if (block == last_block) count = ((last_byte % block_size) / sector) - first_sector + 1;
        const Piece piece{block, BatIndex(block, disk->chunk_ratio), 0, first_sector * sector,
                          count * sector, virtual_offset};
        bool stop = false;
        QvVhdxStatus status = move(piece, virtual_offset - offset, &stop);
        if (Failed(status) || stop) return status;
        virtual_offset += piece.n;
        first_sector = 0;
        count = sectors_per_block;
    }
    return StatusOk();
}

}  // namespace

QvVhdxStatus ReadParent(QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset, uint64_t length) {
    const QvVhdxDisk* parent = disk->parent;
    const uint64_t parent_size = parent->virtual_disk_size;
    const uint64_t inside = offset >= parent_size ? 0
                            : parent_size - offset < length ? parent_size - offset
                                                            : length;
    if (inside < length) std::memset(buffer + inside, 0, length - inside);
    if (inside == 0) return StatusOk();
    return BlockIo(true, disk->parent, buffer, offset, inside);
}

QvVhdxStatus PlaceNewBlock(QvVhdxDisk* disk, uint64_t* place) {
    return PlaceNewSpace(disk, disk->block_size, place);
}

QvVhdxStatus PlaceNewSpace(QvVhdxDisk* disk, uint64_t length, uint64_t* place) {
    // Only the thread holding the handle's change lock grows the file; others
    // may read its size meanwhile.
    *place = disk->file_size;
    SetDiskFileSize(disk, *place + length);
    MarkUnflushed(disk);
    QvVhdxStatus status = ExtendFile(disk->file, *place + length);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to extend disk's file");
    return StatusOk();
}

QvVhdxStatus BlockIo(bool is_read, QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset,
                     uint64_t length) {
    return ForEachPiece(disk, offset, length, [&](const Piece& piece, uint64_t done, bool*) {
        return is_read ? ReadPiece(disk, piece, buffer + done) : WritePiece(disk, piece, buffer + done);
    });
}

QvVhdxStatus WriteHeldBlocks(QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset, uint64_t length,
                             uint64_t* moved) {
    *moved = 0;
    return ForEachPiece(disk, offset, length, [&](const Piece& piece, uint64_t done, bool* stop) {
        uint64_t entry = 0;
        QvVhdxStatus status = GetBatEntry(disk, piece.index, &entry);
        if (Failed(status)) return status;
        if (BatEntryState(entry) != kPayloadBlockFullyPresent) {
            *stop = true;
            return StatusOk();
        }
        status = disk->write_fn(disk, buffer + done, BatEntryFileOffset(entry) + piece.in_block, piece.n);
        if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
        *moved = done + piece.n;
        return StatusOk();
    });
}

}  // namespace qv
