#include "io/bat_table.h"

#include "frame/disk.h"
#include "frame/status.h"

namespace qv {

QvVhdxStatus GetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t* entry) {
    *entry = disk->bat[index];
    return StatusOk();
}

QvVhdxStatus SetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t entry) {
    disk->bat[index] = entry;
    disk->bat_dirty = 1;
    return StatusOk();
}

}  // namespace qv
