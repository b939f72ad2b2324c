// QvVhdxCompact: gives back the space of the file that the disk does not
// need, without changing what it reads.
//
// One call, in this order:
//   1. everything the handle holds is flushed, so the file's table is the
//      handle's;
//   2. the table is walked: discarded blocks that kept their place (state
//      UNMAPPED or UNDEFINED with an offset) let it go, and with the flags
//      the blocks that read all zeros (or, in a child, as its parent) stop
//      being held: NOT_PRESENT without a parent, ZERO in a child, NOT_PRESENT
//      in a child for the parent's data. None of this changes what a reader
//      sees, so the DataWriteGuid stays;
//   3. the blocks highest in the file move into the lowest free places that
//      hold them (io/file_space.h): each copy is durable before the log
//      entry that names it (io/bat_changes.h), and no copy goes where an
//      entry of the file, durable or still in the log, names anything;
//      then a block table region that a grow placed behind the blocks goes
//      into the lowest free run below it, its region tables through the log;
//   4. the file is cut behind its last structure, to a multiple of 1 MiB,
//      the log emptied first (format/log_writer.h).
// A crash at any point leaves the old mapping or the new one, each with its
// data; whatever was copied but not yet named is free space to the next run.
#include <algorithm>
#include <cstring>

#include "format/header_update.h"
#include "format/log_writer.h"
#include "format/structures.h"
#include "frame/bits.h"
#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/backends.h"
#include "io/bat.h"
#include "io/bat_changes.h"
#include "io/bat_table.h"
#include "io/block_io.h"
#include "io/file_space.h"
#include "io/flush.h"
#include "io/range_checks.h"
#include "io/resize.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

constexpr uint32_t kKnownFlags = QVVHDX_COMPACT_ZEROS | QVVHDX_COMPACT_PARENT | QVVHDX_COMPACT_DRY_RUN;
// Bytes of one transfer of a copy or an examination: large, so that a cold
// read of a block goes to the storage as one request.
constexpr uint64_t kPiece = 16 * kMiB;
// Bytes of copies that one log entry names at most: a crash costs no more
// than this much copying again, and each entry costs three barriers.
constexpr uint64_t kBatchBytes = 1024 * kMiB;

uint64_t PieceOf(const QvVhdxDisk* disk) { return disk->block_size < kPiece ? disk->block_size : kPiece; }

// The work of one call and what it tells the caller.
class Compaction {
public:
    Compaction(QvVhdxDisk* disk, QvVhdxCompactParams* params)
        : disk_(disk),
          params_(params),
          dry_(params->flags & QVVHDX_COMPACT_DRY_RUN),
          changes_(disk),
          buffer_(PieceOf(disk)),
          parent_buffer_(disk->parent && (params->flags & QVVHDX_COMPACT_PARENT) ? PieceOf(disk) : 0) {}

    QvVhdxStatus Run();

private:
    QvVhdxStatus Collect();
    QvVhdxStatus FreeBlocks();
    QvVhdxStatus Examine(const PlacedBlock& block, bool* freed, uint64_t* entry);
    QvVhdxStatus MoveBlocks();
    QvVhdxStatus Copy(const BlockMove& move);
    QvVhdxStatus Change(uint64_t index, uint64_t entry);
    QvVhdxStatus BeginFileChange();
    QvVhdxStatus MoveTable(uint64_t to);
    QvVhdxStatus Cut(uint64_t end);
    // False once the budget is spent or the caller asked to stop.
    bool MayGoOn();
    void Report();

    QvVhdxDisk* disk_;
    QvVhdxCompactParams* params_;
    bool dry_;
    BatChanges changes_;
    PageBuffer buffer_;
    PageBuffer parent_buffer_;  // only to compare with the parent
    HeapArray<PlacedBlock> blocks_;
    HeapArray<uint64_t> released_;  // entries that give their kept place up
    uint64_t total_ = 0;
    bool stopped_ = false;
    bool scan_done_ = false;
};

uint64_t Work(const QvVhdxCompactParams* params) { return params->bytes_examined + params->bytes_moved; }

bool Compaction::MayGoOn() {
    if (stopped_) return false;
    if (params_->budget != 0 && Work(params_) >= params_->budget) return false;
    return true;
}

void Compaction::Report() {
    if (!params_->progress || stopped_) return;
    if (params_->progress(params_->progress_context, params_->bytes_examined, params_->bytes_moved,
                          total_) != 0)
        stopped_ = true;
}

// Every block and bitmap the table places, and the entries whose state has
// no data but which kept a place.
QvVhdxStatus Compaction::Collect() {
    return ForEachBatEntry(disk_, [&](uint64_t index, uint64_t entry) {
        uint64_t length = 0;
        if (EntryRun(disk_, index, entry, &length)) {
            if (BatEntryFileOffset(entry) == 0)
                return ReportedToDisk(disk_, QV_CORRUPT(),
                                      "Cannot compact: a present block has no place in the file");
            if (!blocks_.Append({BatEntryFileOffset(entry), length, index, entry})) return QV_NO_MEMORY();
            return StatusOk();
        }
        // A payload entry in a state without data that still names a place
        // (a discarded block keeps it for the next write): the place goes.
        if (!IsBitmapIndex(index, disk_->chunk_ratio) && BatEntryFileOffset(entry) != 0) {
            const uint32_t state = BatEntryState(entry);
            const bool kept = state == kPayloadBlockUndefined || state == kPayloadBlockUnmapped;
            if (kept && !released_.Append(index)) return QV_NO_MEMORY();
        }
        return StatusOk();
    });
}

QvVhdxStatus Compaction::Change(uint64_t index, uint64_t entry) {
    if (dry_) return StatusOk();
    if (!changes_.HasRoomFor(index)) {
        QvVhdxStatus status = changes_.Commit();
        if (Failed(status)) return status;
    }
    return changes_.Set(index, entry);
}

// Sets *freed and the entry the block gets when it reads all zeros (with
// QVVHDX_COMPACT_ZEROS) or, in a child, as its parent (with
// QVVHDX_COMPACT_PARENT). The block is read in pieces that grow from 64 KiB
// and the reading stops at the first piece that rules both out, so a block
// of data costs a small read; pieces the file system holds no data for read
// as zeros without a transfer.
QvVhdxStatus Compaction::Examine(const PlacedBlock& block, bool* freed, uint64_t* entry) {
    *freed = false;
    const bool zeros_wanted = params_->flags & QVVHDX_COMPACT_ZEROS;
    const bool parent_wanted = (params_->flags & QVVHDX_COMPACT_PARENT) && disk_->parent;
    bool zero = zeros_wanted;
    bool equal = parent_wanted;
    const uint64_t virtual_offset = BlockOfIndex(block.index, disk_->chunk_ratio) * disk_->block_size;
    const uint64_t reach = disk_->virtual_disk_size - virtual_offset < block.length
                               ? disk_->virtual_disk_size - virtual_offset
                               : block.length;
    uint64_t step = 64 * 1024;
    for (uint64_t at = 0, n = 0; at < block.length && (zero || equal); at += n) {
        n = block.length - at < step ? block.length - at : step;
        if (step < kPiece) step *= 2;
        uint64_t data_begin = 0;
        uint64_t data_end = 0;
        FindFileData(disk_, block.offset + at, &data_begin, &data_end);
        const bool hole = data_begin >= block.offset + at + n;
        if (hole) {
            std::memset(buffer_.get(), 0, n);
        } else {
            QvVhdxStatus status = disk_->read_fn(disk_, buffer_.get(), block.offset + at, n);
            if (Failed(status)) return ReportedToDisk(disk_, status, "Read from the file failed");
        }
        params_->bytes_examined += hole ? 0 : n;
        if (zero && !AllZero(buffer_.get(), n)) zero = false;
        // Past the end of the virtual disk the block's bytes are nobody's:
        // only the part inside it is compared with the parent.
        if (equal && at < reach) {
            const uint64_t m = reach - at < n ? reach - at : n;
            QvVhdxStatus status = ReadParent(disk_, parent_buffer_.get(), virtual_offset + at, m);
            if (Failed(status)) return ReportedToDisk(disk_, status, "Cannot read data from the parent disk");
            if (std::memcmp(buffer_.get(), parent_buffer_.get(), m) != 0) equal = false;
        }
    }
    if (!zero && !equal) return StatusOk();
    *freed = true;
    // A child's zeros stay zeros only as ZERO, which hides the parent; the
    // parent's own data shows through again as NOT_PRESENT.
    const uint32_t state = disk_->parent && !equal ? kPayloadBlockZero : kPayloadBlockNotPresent;
    *entry = BatEntryWithState(BatEntryWithOffset(block.entry, 0), state);
    return StatusOk();
}

QvVhdxStatus Compaction::FreeBlocks() {
    for (uint64_t index : released_) {
        uint64_t entry = 0;
        QvVhdxStatus status = GetBatEntry(disk_, index, &entry);
        if (Failed(status)) return status;
        status = Change(index, BatEntryWithOffset(entry, 0));
        if (Failed(status)) return status;
        ++params_->blocks_freed;
    }
    const bool examining = params_->flags & (QVVHDX_COMPACT_ZEROS | QVVHDX_COMPACT_PARENT);
    if (!examining) {
        scan_done_ = true;
        return StatusOk();
    }
    // Blocks are examined in the order of the virtual disk, from where the
    // last call stopped; those that are freed leave the list.
    size_t kept = 0;
    scan_done_ = true;
    const uint64_t blocks = PayloadBlockCount(disk_->virtual_disk_size, disk_->block_size);
    for (size_t i = 0; i < blocks_.size(); ++i) {
        const PlacedBlock block = blocks_[i];
        bool freed = false;
        uint64_t entry = 0;
        const bool payload = !IsBitmapIndex(block.index, disk_->chunk_ratio) &&
                             BatEntryState(block.entry) == kPayloadBlockFullyPresent;
        const uint64_t number = BlockOfIndex(block.index, disk_->chunk_ratio);
        // An entry past the disk's last block (a differencing disk's last
        // chunk has them) holds nothing the disk reads: it is only moved.
        if (payload && number >= params_->next_block && number < blocks) {
            if (!MayGoOn()) {
                scan_done_ = false;
            } else {
                QvVhdxStatus status = Examine(block, &freed, &entry);
                if (Failed(status)) return status;
                params_->next_block = number + 1;
                if (freed) {
                    status = Change(block.index, entry);
                    if (Failed(status)) return status;
                    ++params_->blocks_freed;
                }
                Report();
            }
        }
        if (!freed) blocks_[kept++] = block;
    }
    blocks_.Truncate(kept);
    if (scan_done_) params_->next_block = blocks;
    return StatusOk();
}

QvVhdxStatus Compaction::Copy(const BlockMove& move) {
    for (uint64_t at = 0; at < move.length; at += kPiece) {
        const uint64_t n = move.length - at < kPiece ? move.length - at : kPiece;
        QvVhdxStatus status = disk_->read_fn(disk_, buffer_.get(), move.from + at, n);
        if (Failed(status)) return ReportedToDisk(disk_, status, "Read from the file failed");
        status = disk_->write_fn(disk_, buffer_.get(), move.to + at, n);
        if (Failed(status)) return ReportedToDisk(disk_, status, "Cannot write a block's copy");
    }
    return StatusOk();
}

// The session's first change of the file gives it a new FileWriteGuid
// through a header update, before any copy lands. The DataWriteGuid stays:
// nothing a reader sees changes.
QvVhdxStatus Compaction::BeginFileChange() {
    if (disk_->identity_fresh || disk_->log_writer.file_write_fresh) return StatusOk();
    DiskHeader next = disk_->header;
    if (!OsNewGuid(next.FileWriteGuid.bytes))
        return ReportedToDisk(disk_, QV_GENERAL(), "Cannot make a new disk identity");
    // A read-write open replayed any log; a LogGuid without a valid sequence
    // names nothing to replay.
    if (!disk_->log_overlay) next.LogGuid = Guid{};
    QvVhdxStatus status = UpdateHeaders(disk_, next);
    if (Failed(status)) return status;
    disk_->log_writer.file_write_fresh = 1;
    return StatusOk();
}

QvVhdxStatus Compaction::MoveBlocks() {
    QvVhdxStatus status = CheckPlacement(disk_, &blocks_, disk_->file_size);
    if (Failed(status)) return status;
    uint64_t planned = 0;
    uint64_t end = 0;
    status = MovePlanner::PlannedBytes(disk_, blocks_, &planned, &end);
    if (Failed(status)) return status;
    total_ = Work(params_) + planned;
    MovePlanner planner;
    status = planner.Start(disk_, blocks_);
    if (Failed(status)) return status;
    // Moves go in batches, one log entry each. A batch is planned whole (so
    // the plan's end is what the file holds once it is done), then copied in
    // the order of the sources, so that the reads run forward through the
    // file, and named by one commit. A stop asked for by the caller takes
    // effect behind the batch.
    BlockMove batch[BatChanges::kMaxChanges];
    uint64_t pages[BatChanges::kMaxPages];
    bool exhausted = false;
    while (!exhausted && MayGoOn()) {
        size_t count = 0;
        size_t page_count = 0;
        uint64_t bytes = 0;
        // Room for one more move: its entry's page may be a new one.
        while (count < BatChanges::kMaxChanges && page_count < BatChanges::kMaxPages && bytes < kBatchBytes &&
               (params_->budget == 0 || Work(params_) + bytes < params_->budget)) {
            if (!planner.Next(&batch[count])) {
                exhausted = true;
                break;
            }
            const uint64_t page = batch[count].index / kBatPageEntries;
            if (std::find(pages, pages + page_count, page) == pages + page_count) pages[page_count++] = page;
            bytes += batch[count++].length;
        }
        std::sort(batch, batch + count,
                  [](const BlockMove& x, const BlockMove& y) { return x.from < y.from; });
        for (size_t i = 0; i < count; ++i) {
            if (!dry_) {
                status = BeginFileChange();
                if (Failed(status)) return status;
                status = Copy(batch[i]);
                if (Failed(status)) return status;
            }
            params_->bytes_moved += batch[i].length;
            ++params_->blocks_moved;
            Report();
        }
        for (size_t i = 0; i < count && !dry_; ++i) {
            status = changes_.Set(batch[i].index, BatEntryWithOffset(batch[i].entry, batch[i].to));
            if (Failed(status)) return status;
        }
        status = changes_.Commit();
        if (Failed(status)) return status;
        if (count == 0) break;
    }
    // A table region that a grow placed behind the blocks goes down too,
    // once they are: then it alone ends the file.
    uint64_t table_to = 0;
    if (exhausted && planner.TablePlace(&table_to)) {
        if (MayGoOn()) {
            if (!dry_) {
                status = MoveTable(table_to);
                if (Failed(status)) return status;
            }
            planner.TakeTablePlace(table_to);
            params_->bytes_moved += disk_->bat_length;
            Report();
        } else {
            exhausted = false;
        }
    }
    // Whatever is left waits for the next call; the blocks moved so far
    // still let the file end earlier.
    if (!exhausted) scan_done_ = false;
    return Cut(planner.End());
}

// The block table's region to the free run at `to`: the copy made durable,
// then both region tables changed through one log entry. A crash leaves
// the old tables naming the old region or the new ones naming its copy,
// which holds the same entries (nothing changes the table meanwhile).
QvVhdxStatus Compaction::MoveTable(uint64_t to) {
    QvVhdxStatus status = BeginFileChange();
    if (Failed(status)) return status;
    const uint64_t from = disk_->bat_offset;
    const uint64_t length = disk_->bat_length;
    const uint64_t piece = PieceOf(disk_);
    for (uint64_t at = 0; at < length; at += piece) {
        const uint64_t n = length - at < piece ? length - at : piece;
        status = disk_->read_fn(disk_, buffer_.get(), from + at, n);
        if (Failed(status)) return ReportedToDisk(disk_, status, "Cannot read BAT");
        status = disk_->write_fn(disk_, buffer_.get(), to + at, n);
        if (Failed(status)) return ReportedToDisk(disk_, status, "Cannot write the block table's copy");
    }
    PageBuffer tables(2 * kRegionTableSize);
    if (!tables.get()) return QV_NO_MEMORY();
    status = ComposeRegionTables(disk_, to, disk_->bat_length, tables.get());
    if (Failed(status)) return status;
    const LogWrite runs[2] = {{kRegionTable1Offset, tables.get(), kRegionTableSize},
                              {kRegionTable2Offset, tables.get() + kRegionTableSize, kRegionTableSize}};
    status = WriteThroughLog(disk_, runs, 2, 0);
    if (Failed(status)) return status;
    disk_->bat_offset = to;
    return StatusOk();
}

QvVhdxStatus Compaction::Cut(uint64_t end) {
    if (dry_) {
        params_->file_size_after = end < disk_->file_size ? end : disk_->file_size;
        return StatusOk();
    }
    if (end < disk_->file_size) {
        QvVhdxStatus status = CutFile(disk_, end);
        if (Failed(status)) return status;
    }
    params_->file_size_after = disk_->file_size;
    return StatusOk();
}

QvVhdxStatus Compaction::Run() {
    params_->file_size_before = disk_->file_size;
    params_->file_size_after = disk_->file_size;
    if (!dry_) {
        QvVhdxStatus status = FlushDisk(disk_);
        if (Failed(status)) return status;
    }
    const bool parent_wanted = disk_->parent && (params_->flags & QVVHDX_COMPACT_PARENT);
    if (!buffer_.get() || (parent_wanted && !parent_buffer_.get())) return QV_NO_MEMORY();
    QvVhdxStatus status = Collect();
    if (Failed(status)) return status;
    for (const PlacedBlock& block : blocks_)
        if (!IsBitmapIndex(block.index, disk_->chunk_ratio) &&
            BlockOfIndex(block.index, disk_->chunk_ratio) >= params_->next_block &&
            (params_->flags & (QVVHDX_COMPACT_ZEROS | QVVHDX_COMPACT_PARENT)))
            total_ += block.length;
    status = FreeBlocks();
    if (Failed(status)) return status;
    status = changes_.Commit();
    if (Failed(status)) return status;
    status = MoveBlocks();
    if (Failed(status)) return status;
    params_->done = scan_done_ && !stopped_ ? 1 : 0;
    return StatusOk();
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxCompact(QvVhdxDisk* disk, QvVhdxCompactParams* params) {
    QvVhdxStatus status = qv::CheckDiskHandle(disk);
    if (qv::Failed(status)) return status;
    if (!params || params->size < sizeof(QvVhdxCompactParams) || (params->flags & ~qv::kKnownFlags) != 0)
        return qv::ReportedToDisk(disk, QV_INVALID(), "Invalid compaction parameters");
    if (disk->leave_blocks_allocated)
        return qv::ReportedToDisk(disk, QV_NOT_SUPPORTED(),
                                  "Cannot compact a fixed disk: its file keeps its full size");
    const bool dry = params->flags & QVVHDX_COMPACT_DRY_RUN;
    if (!dry && disk->read_only)
        return qv::ReportedToDisk(disk, QV_ACCESS_DENIED(), "Cannot compact a disk opened read-only");
    // A compaction moves blocks and rewrites the table under the transfers'
    // feet: nothing else runs on the handle meanwhile (a step at a time, so a
    // program serving the disk goes on between steps).
    qv::ExclusiveDiskAccess only(disk);
    params->done = 0;
    params->bytes_examined = 0;
    params->bytes_moved = 0;
    params->blocks_freed = 0;
    params->blocks_moved = 0;
    qv::Compaction compaction(disk, params);
    return compaction.Run();
}
