/*
 * Turns away a null handle and requests that are empty, out of bounds or not in whole logical
 * sectors; the range check dereferences the disk, so the handle check comes first.
 */
#include "io/range_checks.h"

#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"

namespace qv {

QvVhdxStatus CheckDiskHandle(const QvVhdxDisk* disk) {
    if (disk) return StatusOk();
    return Reported(nullptr, QV_INVALID(), "Invalid disk handle");
}

QvVhdxStatus CheckDiskRange(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                            const char* zero_message) {
    const QvVhdxLogSink* sink = &disk->log_sink;
    if (length == 0) return Reported(sink, QV_INVALID(), zero_message);
    // Comparing length first keeps the subtraction from wrapping, and offset + length, which could
    // overflow, is never formed.
    if (length > disk->virtual_disk_size || offset > disk->virtual_disk_size - length)
        return Reported(sink, QV_INVALID(), "I/O is out of range");
    const uint64_t sector = disk->logical_sector_size;
    if (sector == 0 || disk->block_size == 0 || disk->block_size < sector)
        return Reported(sink, QV_INVALID(), "Zero number of blocks or sectors");
    // The mask gives the remainder only for power-of-two sectors: with 512, offset 0x300 leaves
    // 0x100 and is refused.
    if ((offset & (sector - 1)) != 0) {
        LogMessage(sink, 2, "IO offset 0x%I64x is unaligned", offset);
        return QV_INVALID();
    }
    if ((length & (sector - 1)) != 0) {
        LogMessage(sink, 2, "IO length %I64u is unaligned", length);
        return QV_INVALID();
    }
    return StatusOk();
}

}  // namespace qv
