// QvVhdxRead, QvVhdxWrite, QvVhdxFlush and QvVhdxClose.
#include "format/identity.h"
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/backends.h"
#include "io/block_io.h"
#include "io/flush.h"

namespace qv {
namespace {


QvVhdxStatus CheckTransfer(QvVhdxDisk* disk, const void* buffer, uint64_t length, bool is_read) {
    if (!disk) return Reported(nullptr, QV_INVALID(), "Invalid disk handle");
    if (!buffer)
        return Reported(&disk->log_sink, QV_INVALID(),
                      is_read ? "Read buffer is not supplied" : "Write buffer is not supplied");
    if (length == 0)
        return Reported(&disk->log_sink, QV_INVALID(), is_read ? "Zero read length" : "Zero write length");
    return StatusOk();
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxRead(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length) {
    QvVhdxStatus status = qv::CheckTransfer(disk, buffer, length, true);
    if (qv::Failed(status)) return status;
    return qv::BlockIo(true, disk, static_cast<uint8_t*>(buffer), offset, length);
}

QvVhdxStatus QvVhdxWrite(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length) {
    QvVhdxStatus status = qv::CheckTransfer(disk, buffer, length, false);
    if (qv::Failed(status)) return status;
    // Refused up front: the aligner could otherwise hold such a write, report
    // success, and drop it at close, since a read-only disk is never flushed.
    if (disk->read_only)
        return qv::Reported(&disk->log_sink, QV_ACCESS_DENIED(), "Cannot write to a disk opened read-only");
    status = qv::BeginVisibleChange(disk);
    if (qv::Failed(status)) return status;
    return qv::BlockIo(false, disk, static_cast<uint8_t*>(buffer), offset, length);
}

QvVhdxStatus QvVhdxFlush(QvVhdxDisk* disk) {
    if (!disk) return qv::Reported(nullptr, QV_INVALID(), "Invalid disk handle");
    if (disk->read_only) return qv::StatusOk();
    return qv::FlushDisk(disk);
}

void QvVhdxClose(QvVhdxDisk* disk) {
    if (!disk) return;
    // The close goes on whatever the flush says; its failures were delivered.
    QvVhdxFlush(disk);
    qv::ReleaseDisk(disk);
}
