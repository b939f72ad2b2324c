#include "io/bat_load.h"

#include <cstring>

#include "format/structures.h"
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/partial_block.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

// Pieces in which a read-write open streams through the region.
constexpr uint32_t kLoadPiece = 1 << 20;

// For a disk opened for writing: a block the table places must lie in the
// payload area with its part of the virtual disk. Writes into any other
// place would overwrite the file's own structures, or share their place with
// the next block that a write allocates at the end of the file. A read-only
// handle reads what the file holds there (or fails short past the end), so
// such files stay readable.
bool BlockInPayloadArea(const QvVhdxDisk* disk, uint64_t block, uint64_t entry) {
    const uint64_t virtual_start = block * disk->block_size;
    const uint64_t remaining = disk->virtual_disk_size - virtual_start;
    const uint64_t length = remaining < disk->block_size ? remaining : disk->block_size;
    return PlaceInPayloadArea(disk, BatEntryFileOffset(entry), length);
}

bool BitmapInsideTheFile(const QvVhdxDisk* disk, uint64_t entry) {
    const uint64_t offset = BatEntryFileOffset(entry);
    return offset <= disk->file_size && disk->file_size - offset >= kMiB;
}

// BlockInFile (states 6 and 7) as a bit test the scan can OR over a page:
// those states have bits 1 and 2 both set, and no other state has.
inline constexpr uint64_t PlacesBlock(uint64_t entry) { return entry & (entry >> 1) & 2; }
static_assert([] {
    for (uint32_t state = 0; state < 8; ++state)
        if ((PlacesBlock(state) != 0) != BlockInFile(state)) return false;
    return true;
}());

// One streamed piece of the region: `entries` entries to look at from index
// `first` (a page boundary), of `read` entries read. Marks the pages holding
// a non-zero entry and checks every block the piece places.
bool ScanPiece(QvVhdxDisk* disk, const uint64_t* piece, uint64_t first, uint64_t entries,
               uint64_t read) {
    const uint64_t blocks = PayloadBlockCount(disk->virtual_disk_size, disk->block_size);
    const uint64_t group = uint64_t{disk->chunk_ratio} + 1;
    for (uint64_t start = 0; start < entries; start += kBatPageEntries) {
        const uint64_t count = entries - start < kBatPageEntries ? entries - start : kBatPageEntries;
        const uint64_t* page = piece + start;
        uint64_t any = 0;
        uint64_t placed = 0;
        for (uint64_t i = 0; i < count; ++i) {
            any |= page[i];
            placed |= PlacesBlock(page[i]);
        }
        if (any != 0) {
            // Pages of zeros are never read again; the others are kept
            // while there is room, so small tables are read only here.
            MarkBatPageInUse(disk, (first + start) / kBatPageEntries);
            const uint64_t held = read - start < kBatPageEntries ? read - start : kBatPageEntries;
            OfferBatPage(disk, (first + start) / kBatPageEntries, page, held);
        }
        if (placed == 0) continue;
        for (uint64_t i = 0; i < count; ++i) {
            if (!PlacesBlock(page[i])) continue;
            const uint64_t index = first + start + i;
            if (index % group == disk->chunk_ratio) {
                // A present sector bitmap past the end of the file would be
                // read from the first block a write puts there: the bits of
                // its chunk would change with that block's data.
                if (BatEntryState(page[i]) == kSectorBitmapPresent &&
                    !BitmapInsideTheFile(disk, page[i]))
                    return false;
                continue;
            }
            const uint64_t block = index - index / group;
            if (block < blocks && !BlockInPayloadArea(disk, block, page[i])) return false;
        }
    }
    return true;
}

QvVhdxStatus StreamRegion(QvVhdxDisk* disk, const QvVhdxLogSink* sink) {
    const uint64_t entries = disk->bat.entry_limit;
    if (entries == 0) return StatusOk();
    PageBuffer piece(kLoadPiece);
    if (!piece.get()) return QV_NO_MEMORY();
    // The pages' bytes: whole pages, but never past the region.
    uint64_t region_bytes = uint64_t{disk->bat.page_count} * kBatPageSize;
    if (region_bytes > disk->bat_length) region_bytes = disk->bat_length;
    for (uint64_t done = 0; done < region_bytes; done += kLoadPiece) {
        const uint64_t bytes = region_bytes - done < kLoadPiece ? region_bytes - done : kLoadPiece;
        QvVhdxStatus status = disk->read_fn(disk, piece.get(), disk->bat_offset + done, bytes);
        if (Failed(status)) {
            ReportStatus(sink, &status, "Cannot read BAT");
            return status;
        }
        const uint64_t first = done / sizeof(uint64_t);
        uint64_t count = bytes / sizeof(uint64_t);
        if (count > entries - first) count = entries - first;
        if (!ScanPiece(disk, reinterpret_cast<const uint64_t*>(piece.get()), first, count,
                       bytes / sizeof(uint64_t)))
            return Reported(sink, QV_CORRUPT(), "BAT entry points outside the payload area");
    }
    return StatusOk();
}

}  // namespace

bool BatCoversTheDisk(const QvVhdxDisk* disk) {
    uint64_t blocks = PayloadBlockCount(disk->virtual_disk_size, disk->block_size);
    uint64_t entries_needed = blocks == 0 ? 1 : BatIndex(blocks - 1, disk->chunk_ratio) + 1;
    return entries_needed <= disk->bat_length / 8;
}

QvVhdxStatus LoadBat(QvVhdxDisk* disk, const QvVhdxLogSink* sink) {
    if (!BatCoversTheDisk(disk))
        return Reported(sink, QV_CORRUPT(), "BAT region is too short for the virtual disk");
    if (disk->bat_offset > disk->file_size || disk->bat_length > disk->file_size - disk->bat_offset)
        return Reported(sink, QV_CORRUPT(), "BAT region lies past the end of the file");
    QvVhdxStatus status = InitBatPages(disk, !disk->read_only);
    if (Failed(status)) return status;
    if (disk->read_only) return StatusOk();
    return StreamRegion(disk, sink);
}

QvVhdxStatus DumpBat(QvVhdxDisk* disk, const QvVhdxLogSink* sink) {
    LogMessage(sink, 0, "");
    LogMessage(sink, 0, "====BAT");
    uint64_t blocks = PayloadBlockCount(disk->virtual_disk_size, disk->block_size);
    for (uint64_t i = 0; i < blocks; ++i) {
        uint64_t entry = 0;
        QvVhdxStatus status = GetBatEntry(disk, BatIndex(i, disk->chunk_ratio), &entry);
        if (Failed(status)) return status;
        const uint32_t state = BatEntryState(entry);
        if (!BlockInFile(state)) continue;
        const bool partial = BlockSourceOf(state, disk->parent != nullptr) == BlockSource::kSectorBitmap;
        LogMessage(sink, 0, "Virtual DiskOffset %I64uMiB at Physical FileOffset %I64uMiB%s",
                   (uint64_t{disk->block_size} * i) >> 20, entry >> 20, partial ? " (PARTIAL)" : "");
    }
    // The sector bitmap entries that hold anything, with their state and
    // place: those that partially present blocks read through, and any
    // left in a state the format does not define.
    const uint64_t ratio = disk->chunk_ratio;
    const uint64_t chunks = ratio == 0 ? 0 : (blocks + ratio - 1) / ratio;
    for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
        const uint64_t index = chunk * (ratio + 1) + ratio;
        if (index >= disk->bat.entry_limit) break;
        uint64_t entry = 0;
        QvVhdxStatus status = GetBatEntry(disk, index, &entry);
        if (Failed(status)) return status;
        if (entry == 0) continue;
        const uint32_t state = BatEntryState(entry);
        LogMessage(sink, 0, "Sector Bitmap of chunk %I64u at Physical FileOffset %I64uMiB, state %u (%s)",
                   chunk, entry >> 20, state, SectorBitmapStateName(state));
    }
    return StatusOk();
}

}  // namespace qv
