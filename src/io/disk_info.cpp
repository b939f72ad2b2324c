// QvVhdxGetInfo: what one level of an open disk's chain is, from its handle.
#include <cstring>

#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "io/range_checks.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

QvVhdxStatus Refuse(QvVhdxDisk* disk, const char* message) {
    return Reported(&disk->log_sink, QV_INVALID(), message);
}

// Pages of the table one step of the count reads: 1 MiB.
constexpr uint64_t kCountPieceEntries = 256 * kBatPageEntries;

// Blocks whose entry says the level's file holds them (states 6 and 7). The
// table is read in large pieces, and its pages known to hold only zeros
// (the whole table of a new dynamic disk) are not read at all.
QvVhdxStatus CountAllocated(QvVhdxDisk* level, uint64_t blocks, uint64_t* allocated) {
    *allocated = 0;
    if (blocks == 0) return StatusOk();
    const uint64_t group = uint64_t{level->chunk_ratio} + 1;
    const uint64_t last_index = BatIndex(blocks - 1, level->chunk_ratio);
    const uint64_t pages = last_index / kBatPageEntries + 1;
    PageBuffer piece(kCountPieceEntries * sizeof(uint64_t));
    if (!piece.get()) return QV_NO_MEMORY();
    auto* entries = reinterpret_cast<uint64_t*>(piece.get());
    uint64_t page = 0;
    while (page < pages) {
        uint64_t first = 0;
        uint64_t end = 0;
        NextBatPagesInUse(level, page, &first, &end);
        if (first >= pages) break;
        if (end > pages) end = pages;
        const uint64_t most = kCountPieceEntries / kBatPageEntries;
        const uint64_t count = end - first < most ? end - first : most;
        QvVhdxStatus status = ReadBatPages(level, first, count, entries);
        if (Failed(status)) return status;
        const uint64_t base = first * kBatPageEntries;
        uint64_t stop = count * kBatPageEntries;
        if (base + stop > last_index + 1) stop = last_index + 1 - base;
        for (uint64_t i = 0; i < stop; ++i) {
            if ((base + i) % group == level->chunk_ratio) continue;  // a sector bitmap entry
            if (BlockInFile(BatEntryState(entries[i]))) ++*allocated;
        }
        page = first + count;
    }
    // A child's block whose parent's data is still to come: the table does
    // not name it yet, but the file holds it.
    if (level->pending.active && level->pending.block < blocks) ++*allocated;
    return StatusOk();
}

QvVhdxStatus DescribeLevel(QvVhdxDisk* disk, QvVhdxInfo* info) {
    QvVhdxDisk* level = disk;
    for (uint32_t k = 0; k < info->level; ++k) {
        if (!level->parent) return Refuse(disk, "The info level lies past the end of the chain");
        level = level->parent;
    }
    // The path comes first: a buffer that is too small leaves the rest of
    // the record as the caller gave it.
    const char* path = level->path ? level->path : "";
    const uint64_t need = std::strlen(path) + 1;
    info->path_length = need;
    if (info->path) {
        if (info->path_capacity < need) return Refuse(disk, "The path buffer is too small");
        std::memcpy(info->path, path, need);
    } else if (info->path_capacity != 0) {
        return Refuse(disk, "The path buffer is not supplied");
    }

    uint32_t depth = 0;
    for (const QvVhdxDisk* below = level->parent; below; below = below->parent) ++depth;
    const uint64_t blocks = PayloadBlockCount(level->virtual_disk_size, level->block_size);
    uint64_t allocated = 0;
    if (level->chunk_ratio != 0) {
        QvVhdxStatus status = CountAllocated(level, blocks, &allocated);
        if (Failed(status)) return status;
    }

    info->disk_type = level->parent                   ? QVVHDX_DISK_DIFFERENCING
                      : level->leave_blocks_allocated ? QVVHDX_DISK_FIXED
                                                      : QVVHDX_DISK_DYNAMIC;
    info->virtual_disk_size = level->virtual_disk_size;
    info->block_size = level->block_size;
    info->logical_sector_size = level->logical_sector_size;
    info->physical_sector_size = level->physical_sector_size;
    info->chain_depth = depth;
    info->file_size = level->file_size;
    info->block_count = blocks;
    info->allocated_blocks = allocated;
    std::memcpy(info->file_write_guid, &level->header.FileWriteGuid, 16);
    std::memcpy(info->data_write_guid, &level->header.DataWriteGuid, 16);
    // The open accepted the parent because its identity is the one the
    // locator names (one of two), so the parent's identity is the linkage.
    if (level->parent)
        std::memcpy(info->parent_linkage, &level->parent->header.DataWriteGuid, 16);
    else
        std::memset(info->parent_linkage, 0, 16);
    info->log_offset = level->header.LogOffset;
    info->log_length = level->header.LogLength;
    info->metadata_offset = level->metadata_offset;
    info->metadata_length = level->metadata_length;
    info->bat_offset = level->bat_offset;
    info->bat_length = level->bat_length;
    info->leave_blocks_allocated = level->leave_blocks_allocated;
    info->log_pending = level->log_overlay != nullptr;
    std::memset(info->reserved, 0, sizeof info->reserved);
    return StatusOk();
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxGetInfo(QvVhdxDisk* disk, QvVhdxInfo* info) {
    QvVhdxStatus status = qv::CheckDiskHandle(disk);
    if (qv::Failed(status)) return status;
    // Records of a later version are longer; only what this version knows
    // is written.
    if (!info || info->size < sizeof(QvVhdxInfo)) return qv::Refuse(disk, "Invalid info parameter");
    return qv::DescribeLevel(disk, info);
}
