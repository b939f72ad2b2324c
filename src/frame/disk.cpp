#include "frame/disk.h"

#include <cstdlib>
#include <cstring>

#include "frame/log_overlay.h"
#include "frame/messages.h"
#include "frame/status.h"

namespace qv {

QvVhdxDisk* AllocateDisk() {
    auto* disk = static_cast<QvVhdxDisk*>(OsHeapAlloc(sizeof(QvVhdxDisk)));
    if (!disk) return nullptr;
    std::memset(disk, 0, sizeof *disk);
    disk->file = kInvalidHandle;
    return disk;
}

void ReleaseBatPages(BatPages* bat) {
    // Most handles hold a few pages of a large table: the walk is skipped
    // when none is held.
    if (bat->frames && bat->held_clean + bat->changed_count != 0) {
        for (uint32_t page = 0; page < bat->page_count; ++page)
            if (bat->frames[page]) OsAlignedFree(bat->frames[page]);
    }
    const size_t bitmap_bytes = BatBitmapBytes(bat->page_count);
    OsPageFree(bat->frames, size_t{bat->page_count} * sizeof(uint64_t*));
    OsPageFree(bat->changed, bitmap_bytes);
    OsPageFree(bat->in_use, bitmap_bytes);
    std::memset(bat, 0, sizeof *bat);
}

bool KeepDiskPath(QvVhdxDisk* disk, const char* path) {
    const size_t length = std::strlen(path) + 1;
    char* copy = static_cast<char*>(OsHeapAlloc(length));
    if (!copy) return false;
    std::memcpy(copy, path, length);
    std::free(disk->path);
    disk->path = copy;
    return true;
}

QvVhdxStatus ReportedToDisk(QvVhdxDisk* disk, QvVhdxStatus status, const char* message) {
    return Reported(&disk->log_sink, status, message);
}

uint8_t* DiskBlockBuffer(QvVhdxDisk* disk) {
    if (!disk->block_buffer) disk->block_buffer = static_cast<uint8_t*>(OsPageAlloc(disk->block_size));
    return disk->block_buffer;
}

void ReleaseDisk(QvVhdxDisk* disk) {
    // The chain is released from the child down, one record at a time.
    while (disk) {
        QvVhdxDisk* parent = disk->parent;
        AlignerReleaseBuffer(&disk->aligner);  // nothing when the aligner holds no buffer
        OsCloseFile(disk->file);
        ReleaseBatPages(&disk->bat);
        OsPageFree(disk->block_buffer, disk->block_size);
        FreeLogOverlay(disk->log_overlay);
        std::free(disk->path);
        std::free(disk);
        disk = parent;
    }
}

}  // namespace qv

QvVhdxStatus QvVhdxGetSize(QvVhdxDisk* disk, QvVhdxSizes* sizes) {
    if (!disk) return qv::Reported(nullptr, QV_INVALID(), "Invalid disk handle");
    if (!sizes) return qv::Reported(&disk->log_sink, QV_INVALID(), "Invalid sizes parameter");
    sizes->sector_size = disk->logical_sector_size;
    sizes->heads = 255;
    sizes->sectors_per_track = 63;
    // The open refuses a sector size of 0; a count of 0 keeps any other
    // handle from dividing by it.
    sizes->sector_count =
        disk->logical_sector_size ? disk->virtual_disk_size / disk->logical_sector_size : 0;
    return qv::StatusOk();
}
