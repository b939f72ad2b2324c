/*
 * Refuses a bad handle or byte range before a call such as QvVhdxTrim touches the disk; the handle
 * check comes first, since the range check dereferences the handle.
 */
#include "io/range_checks.h"

#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"

namespace qv {

QvVhdxStatus CheckDiskHandle(const QvVhdxDisk* disk) {
    if (disk) return StatusOk();
    QvVhdxStatus status = QV_INVALID();
    ReportStatus(nullptr, &status, "Invalid disk handle");
    return status;
}

QvVhdxStatus CheckDiskRange(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                            const char* zero_message) {
    const QvVhdxLogSink* sink = &disk->log_sink;
    if (length == 0) {
        QvVhdxStatus status = QV_INVALID();
        ReportStatus(sink, &status, "%s", zero_message);
        return status;
    }
    // Comparing the length first keeps the subtraction from wrapping; offset + length, which could
    // wrap, is never formed. For size 0x1000 and length 0x400 the last offset accepted is 0xC00.
    if (length > disk->virtual_disk_size || offset > disk->virtual_disk_size - length) {
        QvVhdxStatus status = QV_INVALID();
        ReportStatus(sink, &status, "I/O is out of range");
        return status;
    }
    const uint64_t sector = disk->logical_sector_size;
    if (sector == 0 || disk->block_size == 0 || disk->block_size < sector) {
        QvVhdxStatus status = QV_INVALID();
        ReportStatus(sink, &status, "Zero number of blocks or sectors");
        return status;
    }
    // The mask needs a power of two, which LoadMetadata demands of the sector size: with 512,
    // offset 0x300 leaves 0x100 and is refused.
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
