#include "io/partial_block.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/block_io.h"
#include "io/flush.h"

namespace qv {
namespace {

constexpr uint64_t kSectorBitmapSize = kMiB;

// Where the block's sectors lie: its own place, its chunk's bitmap, and the
// first bit of the block in that bitmap.
struct PartialPlaces {
    uint64_t block_offset;
    uint64_t bitmap_offset;
    uint64_t first_bit;
    uint64_t span;  // bytes of the block inside the virtual disk
};

// The file is corrupt where the block is concerned: -1392 with the message
// (which names the block).
QvVhdxStatus Corrupt(QvVhdxDisk* disk, const char* message, uint64_t block) {
    return ReportedFormat(&disk->log_sink, QV_CORRUPT(), message, block);
}

QvVhdxStatus Locate(QvVhdxDisk* disk, const BlockPiece& piece, PartialPlaces* places) {
    const uint64_t block = piece.block;
    if (!disk->parent)
        return Corrupt(disk, "Block %I64u is partially present in a disk without a parent", block);
    const uint64_t ratio = disk->chunk_ratio;
    const uint64_t chunk = block / ratio;
    // The index cannot wrap: chunk * (ratio + 1) + ratio is at most the
    // block's own index plus ratio, and the block's index lies in the table.
    const uint64_t bitmap_index = chunk * (ratio + 1) + ratio;
    if (bitmap_index >= disk->bat.entry_limit)
        return Corrupt(disk, "The sector bitmap entry of block %I64u lies past the BAT", block);
    uint64_t bitmap_entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, bitmap_index, &bitmap_entry);
    if (Failed(status)) return status;
    const uint32_t bitmap_state = BatEntryState(bitmap_entry);
    if (bitmap_state != kSectorBitmapPresent) {
        return ReportedFormat(&disk->log_sink, QV_CORRUPT(),
                              "Block %I64u is partially present but its sector bitmap is %s (state %u)",
                              block, SectorBitmapStateName(bitmap_state), bitmap_state);
    }

    const uint64_t start = block * disk->block_size;
    places->span = disk->virtual_disk_size - start < disk->block_size
                       ? disk->virtual_disk_size - start
                       : disk->block_size;
    places->block_offset = BatEntryFileOffset(piece.entry);
    places->bitmap_offset = BatEntryFileOffset(bitmap_entry);
    places->first_bit = (block % ratio) * (disk->block_size / disk->logical_sector_size);
    if (!PlaceInPayloadArea(disk, places->block_offset, places->span))
        return Corrupt(disk, "Partially present block %I64u lies outside the payload area", block);
    if (!PlaceInPayloadArea(disk, places->bitmap_offset, kSectorBitmapSize))
        return Corrupt(disk, "The sector bitmap of block %I64u lies outside the payload area",
                       block);
    return StatusOk();
}

// The bits of `sectors` sectors of the block from sector `first`, read from
// the bitmap; bit i stands for sector first + i. The bitmap's bytes are read
// in whole logical sectors into memory aligned to the sector size: a handle
// without an aligner (sectors at least as large as the storage alignment)
// moves only such transfers.
class BitRun {
public:
    BitRun() = default;
    ~BitRun() { OsAlignedFree(memory_); }
    BitRun(const BitRun&) = delete;
    BitRun& operator=(const BitRun&) = delete;

    QvVhdxStatus Read(QvVhdxDisk* disk, const PartialPlaces& places, uint64_t first,
                      uint64_t sectors) {
        const uint64_t unit = disk->logical_sector_size;
        const uint64_t bit = places.first_bit + first;
        const uint64_t first_byte = bit >> 3;
        const uint64_t end_byte = ((bit + sectors - 1) >> 3) + 1;
        const uint64_t start = first_byte / unit * unit;
        size_ = (end_byte + unit - 1) / unit * unit - start;
        memory_ = static_cast<uint8_t*>(OsAlignedAlloc(unit, size_));
        if (!memory_) return QV_NO_MEMORY();
        QvVhdxStatus status = disk->read_fn(disk, memory_, places.bitmap_offset + start, size_);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read the sector bitmap");
        bytes_ = memory_ + (first_byte - start);
        shift_ = bit & 7;
        return StatusOk();
    }

    bool Set(uint64_t i) const {
        const uint64_t at = shift_ + i;
        return ((bytes_[at >> 3] >> (at & 7)) & 1) != 0;
    }

    // Sectors from `i` on, up to `end`, whose bits equal sector i's.
    uint64_t RunLength(uint64_t i, uint64_t end) const {
        const bool value = Set(i);
        uint64_t j = i + 1;
        while (j < end) {
            const uint64_t at = shift_ + j;
            // Whole bytes of equal bits at once.
            if ((at & 7) == 0 && end - j >= 8) {
                const uint8_t byte = bytes_[at >> 3];
                if (byte == (value ? 0xFF : 0x00)) {
                    j += 8;
                    continue;
                }
            }
            if (Set(j) != value) break;
            ++j;
        }
        return j - i;
    }

private:
    uint8_t* memory_ = nullptr;
    uint64_t size_ = 0;
    const uint8_t* bytes_ = nullptr;  // the byte of the first bit
    uint64_t shift_ = 0;
};

// Fills `out` with `sectors` sectors of the block from sector `first`, run
// by run, from this file or from the parent. With `parent_failed`, a failed
// read of the parent sets it and is returned without a report of this
// disk's own: the caller has another way to go.
QvVhdxStatus ReadSectors(QvVhdxDisk* disk, uint64_t block, const PartialPlaces& places,
                         uint64_t first, uint64_t sectors, uint8_t* out,
                         bool* parent_failed = nullptr) {
    BitRun bits;
    QvVhdxStatus status = bits.Read(disk, places, first, sectors);
    if (Failed(status)) return status;
    const uint64_t sector = disk->logical_sector_size;
    const uint64_t block_start = block * disk->block_size;
    for (uint64_t i = 0; i < sectors;) {
        const uint64_t run = bits.RunLength(i, sectors);
        const uint64_t in_block = (first + i) * sector;
        uint8_t* at = out + i * sector;
        if (bits.Set(i)) {
            status = disk->read_fn(disk, at, places.block_offset + in_block, run * sector);
            if (Failed(status)) return ReportedToDisk(disk, status, "Read from the file failed");
        } else {
            status = ReadParent(disk, at, block_start + in_block, run * sector);
            if (Failed(status) && parent_failed) {
                *parent_failed = true;
                return status;
            }
            if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read data from the parent disk");
        }
        i += run;
    }
    return StatusOk();
}

// The piece written into a block that stays partially present, its sectors'
// bits set: the parent's data the block would need to become fully present
// cannot be read, and that is no failure of this write, which needs none of
// it. The bits are written after the data, so that until they are, those
// sectors read as before.
QvVhdxStatus KeepWrittenSectors(QvVhdxDisk* disk, const BlockPiece& piece, const PartialPlaces& places,
                                const uint8_t* data, const QvVhdxStatus& parent_status) {
    const uint64_t sector = disk->logical_sector_size;
    const uint64_t sectors = disk->block_size / sector;
    std::unique_ptr<uint64_t, FreeDeleter> written(
        static_cast<uint64_t*>(std::calloc((sectors + 63) / 64, sizeof(uint64_t))));
    if (!written) return QV_NO_MEMORY();
    const uint64_t span = places.span / sector;
    BitRun bits;
    QvVhdxStatus status = bits.Read(disk, places, 0, span);
    if (Failed(status)) return status;
    const uint64_t first = piece.in_block / sector;
    const uint64_t last = first + piece.n / sector;
    for (uint64_t i = 0; i < span; ++i)
        if (bits.Set(i) || (i >= first && i < last)) written.get()[i / 64] |= uint64_t{1} << (i % 64);
    status = disk->write_fn(disk, const_cast<uint8_t*>(data), places.block_offset + piece.in_block, piece.n);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");
    status = StorePartialBlock(disk, piece.block, piece.index, piece.entry, written.get());
    if (Failed(status)) return status;
    LogMessage(&disk->log_sink, 1,
               "Block %I64u stays partially present: the parent's data around the write at 0x%I64x "
               "could not be read (error %d)",
               piece.block, piece.at, parent_status.code);
    return StatusOk();
}

}  // namespace

QvVhdxStatus ReadPartialBlock(QvVhdxDisk* disk, const BlockPiece& piece, uint8_t* out) {
    PartialPlaces places;
    QvVhdxStatus status = Locate(disk, piece, &places);
    if (Failed(status)) return status;
    const uint64_t sector = disk->logical_sector_size;
    return ReadSectors(disk, piece.block, places, piece.in_block / sector, piece.n / sector, out);
}

QvVhdxStatus VisitPartialRuns(QvVhdxDisk* disk, const BlockPiece& piece, void* context,
                              PartialRunVisit visit) {
    PartialPlaces places{};
    QvVhdxStatus status = Locate(disk, piece, &places);
    if (Failed(status)) return status;
    const uint64_t sector = disk->logical_sector_size;
    const uint64_t first = piece.in_block / sector;
    const uint64_t sectors = piece.n / sector;
    BitRun bits;
    status = bits.Read(disk, places, first, sectors);
    if (Failed(status)) return status;
    for (uint64_t i = 0; i < sectors;) {
        const uint64_t run = bits.RunLength(i, sectors);
        if (!visit(context, (first + i) * sector, run * sector, bits.Set(i))) break;
        i += run;
    }
    return StatusOk();
}

QvVhdxStatus WritePartialBlock(QvVhdxDisk* disk, const BlockPiece& piece, const uint8_t* data) {
    PartialPlaces places;
    QvVhdxStatus status = Locate(disk, piece, &places);
    if (Failed(status)) return status;
    uint8_t* composed = DiskBlockBuffer(disk);
    if (!composed) return QV_NO_MEMORY();

    // The block as it reads now, then the new bytes over it. Sectors the
    // piece covers need not be read, but the runs around them are read whole
    // rather than split, which keeps the number of transfers low.
    const uint64_t sector = disk->logical_sector_size;
    bool parent_failed = false;
    status = ReadSectors(disk, piece.block, places, 0, places.span / sector, composed, &parent_failed);
    if (parent_failed) return KeepWrittenSectors(disk, piece, places, data, status);
    if (Failed(status)) return status;
    std::memcpy(composed + piece.in_block, data, piece.n);

    // In place: until the entry changes, a sector of a set bit reads what it
    // held or what was written, one of a clear bit still reads the parent.
    status = disk->write_fn(disk, composed, places.block_offset, places.span);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write modified data");

    return SetBatEntry(disk, piece.index, BatEntryWithState(piece.entry, kPayloadBlockFullyPresent));
}

QvVhdxStatus StorePartialBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint64_t entry,
                               const uint64_t* written) {
    const uint64_t ratio = disk->chunk_ratio;
    const uint64_t bitmap_index = block / ratio * (ratio + 1) + ratio;
    if (bitmap_index >= disk->bat.entry_limit)
        return Corrupt(disk, "The sector bitmap entry of block %I64u lies past the BAT", block);
    uint64_t bitmap_entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, bitmap_index, &bitmap_entry);
    if (Failed(status)) return status;
    const uint32_t bitmap_state = BatEntryState(bitmap_entry);
    if (bitmap_state != kSectorBitmapPresent && bitmap_state != kSectorBitmapNotPresent) {
        status = QV_CORRUPT();
        ReportStatus(&disk->log_sink, &status, "The sector bitmap of block %I64u is %s (state %u)",
                     block, SectorBitmapStateName(bitmap_state), bitmap_state);
        return status;
    }
    const bool fresh = bitmap_state == kSectorBitmapNotPresent;
    if (!fresh && !PlaceInPayloadArea(disk, BatEntryFileOffset(bitmap_entry), kSectorBitmapSize))
        return Corrupt(disk, "The sector bitmap of block %I64u lies outside the payload area",
                       block);

    // The bitmap's sectors that hold the block's bits.
    const uint64_t unit = disk->logical_sector_size;
    const uint64_t sectors = disk->block_size / unit;
    const uint64_t first_bit = (block % ratio) * sectors;
    const uint64_t first_byte = first_bit >> 3;
    const uint64_t end_byte = ((first_bit + sectors - 1) >> 3) + 1;
    const uint64_t start = first_byte / unit * unit;
    const uint64_t size = (end_byte + unit - 1) / unit * unit - start;
    struct AlignedBytes {
        uint8_t* bytes;
        ~AlignedBytes() { OsAlignedFree(bytes); }
    } memory{static_cast<uint8_t*>(OsAlignedAlloc(unit, size))};
    if (!memory.bytes) return QV_NO_MEMORY();

    uint64_t place = BatEntryFileOffset(bitmap_entry);
    if (fresh) {
        // New space reads as zeros: only the block's bits are set.
        status = PlaceNewSpace(disk, kSectorBitmapSize, &place);
        if (Failed(status)) return status;
        std::memset(memory.bytes, 0, size);
    } else {
        status = disk->read_fn(disk, memory.bytes, place + start, size);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read the sector bitmap");
    }
    // Every bit of the block, set or cleared: bits a block left behind when
    // its entry was cleared mean nothing for the new one.
    for (uint64_t i = 0; i < sectors; ++i) {
        const uint64_t bit = first_bit + i - start * 8;
        const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
        if ((written[i / 64] >> (i % 64)) & 1)
            memory.bytes[bit >> 3] |= mask;
        else
            memory.bytes[bit >> 3] &= static_cast<uint8_t>(~mask);
    }
    status = disk->write_fn(disk, memory.bytes, place + start, size);
    if (Failed(status)) return ReportedToDisk(disk, status, "Cannot write the sector bitmap");

    if (fresh) {
        status = SetBatEntry(disk, bitmap_index,
                             BatEntryWithState(BatEntryWithOffset(bitmap_entry, place), kSectorBitmapPresent));
        if (Failed(status)) return status;
        // The two entries may lie in different pages of the table, which a
        // power cut may leave one written and one not: the bitmap's entry is
        // made durable first, so that no landing names a partially present
        // block without its bitmap. Should that fail, the entry is taken
        // back: a bitmap entry that is present is always a durable one.
        status = FlushWritten(disk);
        if (Failed(status)) {
            SetBatEntry(disk, bitmap_index, bitmap_entry);
            return status;
        }
    }
    return SetBatEntry(disk, index, BatEntryWithState(entry, kPayloadBlockPartiallyPresent));
}

const char* SectorBitmapStateName(uint32_t state) {
    if (state == kSectorBitmapPresent) return "present";
    if (state == kSectorBitmapNotPresent) return "not present";
    return "reserved";
}

}  // namespace qv
