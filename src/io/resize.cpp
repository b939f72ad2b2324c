// QvVhdxResize: a new virtual size, made durable in the order that leaves
// the old size or the new one after a crash (see io/resize.h).
#include "io/resize.h"

#include <cstring>

#include "format/identity.h"
#include "format/log_writer.h"
#include "format/structures.h"
#include "frame/bits.h"
#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_load.h"
#include "io/bat_table.h"
#include "io/block_io.h"
#include "io/flush.h"
#include "io/range_checks.h"
#include "metadata/item_table.h"
#include "metadata/metadata_edit.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

// Bytes of table that one transfer rewrites.
constexpr uint64_t kTablePiece = kMiB;
constexpr uint64_t kEntriesPerPiece = kTablePiece / sizeof(uint64_t);

struct Geometry {
    uint64_t blocks;   // payload blocks
    uint64_t entries;  // of the table the format asks for
};

Geometry GeometryOf(const QvVhdxDisk* disk, uint64_t size) {
    const uint64_t blocks = PayloadBlockCount(size, disk->block_size);
    return {blocks, BatEntryCount(blocks, disk->chunk_ratio, disk->parent != nullptr)};
}

bool IsBitmapIndex(const QvVhdxDisk* disk, uint64_t index) {
    return index % (uint64_t{disk->chunk_ratio} + 1) == disk->chunk_ratio;
}

uint64_t BlockOfIndex(const QvVhdxDisk* disk, uint64_t index) {
    return index - index / (uint64_t{disk->chunk_ratio} + 1);
}

bool HoldsBlock(uint64_t entry) {
    const uint32_t state = BatEntryState(entry);
    return state == kPayloadBlockFullyPresent || state == kPayloadBlockPartiallyPresent;
}

// Writes entries [first, end) of the table region at `region`, in whole
// pages: entry i becomes make(i, old), where old is entry i of the region at
// `source` as the file holds it (zero from `source_entries` on). The other
// entries of the pages touched are written back as they were.
// A `fresh` region (new room, which reads as zeros) is not written where a
// whole piece stays zero, any other where a piece stays as it was.
template <typename Make>
QvVhdxStatus RewriteTable(QvVhdxDisk* disk, uint64_t region, uint64_t first, uint64_t end,
                          uint64_t source, uint64_t source_entries, bool fresh, Make make) {
    if (first >= end) return StatusOk();
    PageBuffer piece(kTablePiece);
    if (!piece.get()) return QV_NO_MEMORY();
    auto* entries = reinterpret_cast<uint64_t*>(piece.get());
    const uint64_t start = first / kBatPageEntries * kBatPageEntries;
    for (uint64_t at = start; at < end; at += kEntriesPerPiece) {
        uint64_t count = end - at < kEntriesPerPiece ? end - at : kEntriesPerPiece;
        count = (count + kBatPageEntries - 1) / kBatPageEntries * kBatPageEntries;
        std::memset(entries, 0, count * sizeof(uint64_t));
        if (at < source_entries) {
            const uint64_t held = source_entries - at < count ? source_entries - at : count;
            const uint64_t bytes = (held * sizeof(uint64_t) + kBatPageSize - 1) / kBatPageSize * kBatPageSize;
            QvVhdxStatus status = disk->read_fn(disk, entries, source + at * sizeof(uint64_t), bytes);
            if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read BAT");
            for (uint64_t i = held; i < count; ++i) entries[i] = 0;
        }
        uint64_t any = 0;
        bool changed = false;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t index = at + i;
            if (index >= first && index < end) {
                const uint64_t entry = make(index, entries[i]);
                changed = changed || entry != entries[i];
                entries[i] = entry;
            }
            any |= entries[i];
        }
        if (fresh ? any == 0 : !changed) continue;
        QvVhdxStatus status = disk->write_fn(disk, entries, region + at * sizeof(uint64_t),
                                             count * sizeof(uint64_t));
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot write the new block table");
    }
    return StatusOk();
}

// Zeros from virtual offset `from` to the end of its block, when the file
// holds that block. Pieces that already read as zeros (never written: holes
// of a sparse block) are left alone, so that a shrink keeps the file sparse.
QvVhdxStatus ZeroBlockTail(QvVhdxDisk* disk, uint64_t from) {
    const uint64_t block_size = disk->block_size;
    if (from % block_size == 0) return StatusOk();
    uint64_t entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, BatIndex(from / block_size, disk->chunk_ratio), &entry);
    if (Failed(status)) return status;
    if (!HoldsBlock(entry)) return StatusOk();
    PageBuffer zeros(kMiB);
    PageBuffer held(kMiB);
    if (!zeros.get() || !held.get()) return QV_NO_MEMORY();
    std::memset(zeros.get(), 0, kMiB);
    uint64_t at = BatEntryFileOffset(entry) + from % block_size;
    const uint64_t stop = BatEntryFileOffset(entry) + block_size;
    while (at < stop) {
        const uint64_t piece = stop - at < kMiB ? stop - at : kMiB;
        status = disk->read_fn(disk, held.get(), at, piece);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read the end of the last block");
        if (AllZero(static_cast<const uint8_t*>(held.get()), piece)) {
            at += piece;
            continue;
        }
        status = disk->write_fn(disk, zeros.get(), at, piece);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot zero the end of the last block");
        at += piece;
    }
    return StatusOk();
}

// A child's old last block, when the old end cuts it and the block reads
// its parent there (not present, or partially present), would show the
// parent's bytes past the old end once the disk grows: a shrink dropped
// them, or they were never the child's. Before the grow, zeros go there
// through the block engine, which completes the block from the parent below
// the old end, and a flush makes them durable. A reader of the old size
// looks at none of it, and the grow then finds the block held and zeroed.
QvVhdxStatus ZeroChildBlockTail(QvVhdxDisk* disk, uint64_t old_size, uint64_t new_size) {
    const uint64_t block_size = disk->block_size;
    if (!disk->parent || old_size % block_size == 0 || old_size >= disk->parent->virtual_disk_size)
        return StatusOk();
    uint64_t entry = 0;
    QvVhdxStatus status = GetBatEntry(disk, BatIndex(old_size / block_size, disk->chunk_ratio), &entry);
    if (Failed(status)) return status;
    const BlockSource source = BlockSourceOf(BatEntryState(entry), true);
    if (source != BlockSource::kParent && source != BlockSource::kSectorBitmap) return StatusOk();
    const uint64_t block_end = (old_size / block_size + 1) * block_size;
    const uint64_t end = new_size < block_end ? new_size : block_end;
    PageBuffer zeros(end - old_size);
    if (!zeros.get()) return QV_NO_MEMORY();
    std::memset(zeros.get(), 0, end - old_size);
    status = BeginVisibleChange(disk);
    if (Failed(status)) return status;
    // The engine writes inside the disk's size only: for the write and the
    // flush that completes the block, the disk reaches the block's end.
    disk->virtual_disk_size = end;
    status = BlockIo(false, disk, zeros.get(), old_size, end - old_size);
    if (!Failed(status)) status = FlushDisk(disk);
    disk->virtual_disk_size = old_size;
    return status;
}

// The size item's new value in the metadata copy.
QvVhdxStatus SetSizeItem(QvVhdxDisk* disk, MetadataEdit* edit, uint64_t new_size) {
    VHDX_METADATA_TABLE_ENTRY item;
    uint32_t index = 0;
    if (!edit->FindEntry(kVirtualDiskSizeGuid, &item, &index) || item.length < sizeof new_size ||
        item.offset < kMetadataTableSize || item.offset > edit->length() - sizeof new_size)
        return ReportedToDisk(disk, QV_CORRUPT(), "The metadata region holds no usable virtual disk size");
    std::memcpy(edit->bytes() + item.offset, &new_size, sizeof new_size);
    return StatusOk();
}

// The handle's table for the grown geometry without reading the region
// again: the pages that held entries before hold the same ones (a moved
// table is a copy), and the new pages hold entries only when `new_entries`
// (a fixed disk's blocks, a child's ZERO blocks); pages never marked are
// known to be zero.
QvVhdxStatus HoldGrownTable(QvVhdxDisk* disk, bool new_entries) {
    const uint32_t old_pages = disk->bat.page_count;
    const size_t bitmap_bytes = BatBitmapBytes(old_pages);
    PageBuffer old_in_use(bitmap_bytes == 0 ? 8 : bitmap_bytes);
    if (!old_in_use.get()) return QV_NO_MEMORY();
    const bool known = disk->bat.in_use != nullptr;
    if (known && bitmap_bytes != 0) std::memcpy(old_in_use.get(), disk->bat.in_use, bitmap_bytes);
    QvVhdxStatus status = InitBatPages(disk, true);
    if (Failed(status)) return status;
    const auto* bits = reinterpret_cast<const uint64_t*>(old_in_use.get());
    for (uint64_t page = 0; page < disk->bat.page_count; ++page) {
        const bool was_used = page < old_pages && (!known || ((bits[page / 64] >> (page % 64)) & 1));
        if (was_used || (new_entries && page + 1 >= old_pages)) MarkBatPageInUse(disk, page);
    }
    return StatusOk();
}

bool RegionTableValid(uint8_t* table) {
    uint32_t signature;
    std::memcpy(&signature, table, sizeof signature);
    return signature == kRegionTableSignature && VerifyRegionTableChecksum(table);
}

}  // namespace

QvVhdxStatus ComposeRegionTables(QvVhdxDisk* disk, uint64_t offset, uint32_t length, uint8_t* tables) {
    QvVhdxStatus status = disk->read_fn(disk, tables, kRegionTable1Offset, 2 * kRegionTableSize);
    if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read the region table");
    uint8_t* first = tables;
    uint8_t* second = tables + kRegionTableSize;
    if (RegionTableValid(second))
        std::memcpy(first, second, kRegionTableSize);
    else if (RegionTableValid(first))
        std::memcpy(second, first, kRegionTableSize);
    else
        return ReportedToDisk(disk, QV_CORRUPT(), "Wrong region table checksum");
    VHDX_REGION_TABLE_HEADER header;
    std::memcpy(&header, first, sizeof header);
    const uint32_t count = header.EntryCount <= 2047 ? header.EntryCount : 0;
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        uint8_t* at = first + kRegionTableEntriesOffset + i * sizeof(VHDX_REGION_TABLE_ENTRY);
        VHDX_REGION_TABLE_ENTRY entry;
        std::memcpy(&entry, at, sizeof entry);
        if (!(entry.Guid == kBatRegionGuid)) continue;
        entry.FileOffset = offset;
        entry.Length = length;
        std::memcpy(at, &entry, sizeof entry);
        found = true;
    }
    if (!found) return ReportedToDisk(disk, QV_CORRUPT(), "Invalid BAT entry GUID");
    WriteRegionTableChecksum(first);
    std::memcpy(second, first, kRegionTableSize);
    return StatusOk();
}

QvVhdxStatus ResizeDisk(QvVhdxDisk* disk, uint64_t new_size, bool allow_loss) {
    const uint64_t old_size = disk->virtual_disk_size;
    if (new_size == old_size) return StatusOk();
    // Everything written so far is durable and the table in memory is what
    // the file holds; a log of this session is empty.
    QvVhdxStatus status = FlushDisk(disk);
    if (Failed(status)) return status;

    const bool grow = new_size > old_size;
    if (grow) {
        status = ZeroChildBlockTail(disk, old_size, new_size);
        if (Failed(status)) return status;
    }
    if (!grow && !allow_loss) {
        QvVhdxMinimumSize minimum{};
        status = MinimumSize(disk, &minimum, new_size);
        if (Failed(status)) return status;
        if (minimum.minimum_size > new_size)
            return ReportedFormat(&disk->log_sink, QV_INVALID(),
                                  "The disk holds data past the new size, up to %I64u bytes", minimum.minimum_size);
    }

    const bool differencing = disk->parent != nullptr;
    const bool fixed = disk->leave_blocks_allocated && !differencing;
    const uint64_t block_size = disk->block_size;
    const Geometry old_geometry = GeometryOf(disk, old_size);
    const Geometry new_geometry = GeometryOf(disk, new_size);
    const uint64_t old_table_entries =
        old_geometry.entries < disk->bat_length / sizeof(uint64_t) ? old_geometry.entries
                                                                   : disk->bat_length / sizeof(uint64_t);
    const uint64_t region_needed = BatRegionLength(new_geometry.entries);
    const bool move = grow && region_needed > disk->bat_length;

    // Room first, at the end of the file where nothing is named: a larger
    // table region, then a fixed disk's new blocks.
    const uint64_t old_file_size = disk->file_size;
    uint64_t region = disk->bat_offset;
    uint32_t region_length = disk->bat_length;
    uint64_t end = old_file_size;
    if (move) {
        region = end;
        region_length = static_cast<uint32_t>(region_needed);
        end += region_needed;
    }
    const uint64_t first_new_place = end;
    if (fixed && grow) end += (new_geometry.blocks - old_geometry.blocks) * block_size;
    if (end > old_file_size) {
        status = SetFileSize(disk->file, end);
        if (Failed(status)) {
            ReportStatus(&disk->log_sink, &status, "Cannot make room in the file for the larger disk");
            SetFileSize(disk->file, old_file_size);  // nothing names the room: give it back
            return status;
        }
        disk->file_size = end;
        disk->unflushed = 1;
    }

    // The new identity and the log for the change, in one header update.
    status = BeginLoggedChange(disk, true);
    if (Failed(status)) return status;

    if (grow) {
        // The entries of blocks past the old end are new (a foreign file's
        // spare entries need not be zero): a fixed disk's blocks in their new
        // places, zeros elsewhere, or ZERO in a child where its parent holds
        // data that the grown part must not show.
        const uint64_t group = uint64_t{disk->chunk_ratio} + 1;
        const uint64_t parent_size = differencing ? disk->parent->virtual_disk_size : 0;
        auto is_new = [&](uint64_t index) {
            return IsBitmapIndex(disk, index) ? index >= old_geometry.entries
                                              : BlockOfIndex(disk, index) >= old_geometry.blocks;
        };
        auto new_entry = [&](uint64_t index) -> uint64_t {
            if (index % group == disk->chunk_ratio) return 0;
            const uint64_t block = BlockOfIndex(disk, index);
            if (block >= new_geometry.blocks) return 0;
            if (fixed)
                return BatEntryWithState(
                    BatEntryWithOffset(0, first_new_place + (block - old_geometry.blocks) * block_size),
                    kPayloadBlockFullyPresent);
            if (differencing && block * block_size < parent_size) return kPayloadBlockZero;
            return 0;
        };
        const uint64_t first_index = move ? 0 : BatIndex(old_geometry.blocks, disk->chunk_ratio) <
                                                        old_geometry.entries
                                                    ? BatIndex(old_geometry.blocks, disk->chunk_ratio)
                                                    : old_geometry.entries;
        status = RewriteTable(disk, region, first_index, new_geometry.entries, disk->bat_offset,
                              old_table_entries, move, [&](uint64_t index, uint64_t entry) {
                                  return is_new(index) ? new_entry(index) : entry;
                              });
        if (Failed(status)) return status;
        // The old last block's bytes past the old end become readable.
        status = ZeroBlockTail(disk, old_size);
        if (Failed(status)) return status;
        status = DataBarrier(disk);
        if (Failed(status)) return status;
    }

    // One entry: the size item and, for a moved table, both region tables.
    MetadataEdit edit;
    status = edit.Read(disk);
    if (Failed(status)) return status;
    status = SetSizeItem(disk, &edit, new_size);
    if (Failed(status)) return status;
    LogWrite runs[6];
    size_t count = 0;
    if (!edit.ChangedRuns(runs, 4, &count))
        return ReportedToDisk(disk, QV_GENERAL(), "The metadata change is not one small update");
    PageBuffer tables(2 * kRegionTableSize);
    if (move) {
        if (!tables.get()) return QV_NO_MEMORY();
        status = ComposeRegionTables(disk, region, region_length, tables.get());
        if (Failed(status)) return status;
        runs[count++] = LogWrite{kRegionTable1Offset, tables.get(), kRegionTableSize};
        runs[count++] = LogWrite{kRegionTable2Offset, tables.get() + kRegionTableSize, kRegionTableSize};
    }
    status = WriteThroughLog(disk, runs, count, disk->file_size);
    if (Failed(status)) return status;

    if (!grow) {
        // Past the new end, where no reader of the new size looks: the
        // entries of the blocks there cleared, the last block's bytes past
        // the end zeroed, so that a later grow cannot bring them back.
        status = ZeroBlockTail(disk, new_size);
        if (Failed(status)) return status;
        const uint64_t new_chunks =
            (new_geometry.blocks + disk->chunk_ratio - 1) / disk->chunk_ratio;
        const uint64_t group = uint64_t{disk->chunk_ratio} + 1;
        auto kept = [&](uint64_t index) {
            return IsBitmapIndex(disk, index) ? index / group < new_chunks && differencing
                                              : BlockOfIndex(disk, index) < new_geometry.blocks;
        };
        status = RewriteTable(disk, region, BatIndex(new_geometry.blocks, disk->chunk_ratio),
                              old_table_entries, region, old_table_entries, false,
                              [&](uint64_t index, uint64_t entry) { return kept(index) ? entry : 0; });
        if (Failed(status)) return status;
        status = DataBarrier(disk);
        if (Failed(status)) return status;
    }

    // The handle follows the file.
    disk->virtual_disk_size = new_size;
    disk->bat_offset = region;
    disk->bat_length = region_length;
    status = grow ? HoldGrownTable(disk, fixed || differencing) : LoadBat(disk, &disk->log_sink);
    if (Failed(status)) return status;
    if (!grow) {
        uint64_t structures_end = 0;
        status = StructuresEnd(disk, &structures_end);
        if (Failed(status)) return status;
        status = CutFile(disk, structures_end);
        if (Failed(status)) return status;
    }
    return EmptyLog(disk);
}

}  // namespace qv

QvVhdxStatus QvVhdxResize(QvVhdxDisk* disk, const QvVhdxResizeParams* params) {
    QvVhdxStatus status = qv::CheckDiskHandle(disk);
    if (qv::Failed(status)) return status;
    const QvVhdxLogSink* sink = &disk->log_sink;
    if (!params || params->size < sizeof(QvVhdxResizeParams) ||
        (params->flags & ~QVVHDX_RESIZE_ALLOW_DATA_LOSS) != 0 || params->reserved != 0)
        return qv::Reported(sink, QV_INVALID(), "Invalid resize parameters");
    if (disk->read_only) return qv::Reported(sink, QV_ACCESS_DENIED(), "Cannot resize a disk opened read-only");
    const uint64_t size = params->new_virtual_disk_size;
    if (size == 0) return qv::Reported(sink, QV_INVALID(), "The new virtual disk size is zero");
    if (size % disk->logical_sector_size != 0)
        return qv::ReportedFormat(sink, QV_INVALID(),
                                  "The new virtual disk size %I64u is not a multiple of the %u-byte sector", size,
                                  disk->logical_sector_size);
    if (size > qv::kLargestVirtualDisk)
        return qv::Reported(sink, QV_INVALID(), "The new virtual disk size is larger than 64 TiB");
    // A resize rebuilds the table and rewrites the headers: nothing else
    // runs on the handle meanwhile.
    qv::ExclusiveDiskAccess only(disk);
    return qv::ResizeDisk(disk, size, (params->flags & QVVHDX_RESIZE_ALLOW_DATA_LOSS) != 0);
}
