// QvVhdxRead, QvVhdxWrite, QvVhdxFlush and QvVhdxClose.
#include "format/identity.h"
#include "frame/disk.h"
#include "frame/disk_lock.h"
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
    qv::SharedDiskAccess access(disk);
    return qv::BlockIo(true, disk, static_cast<uint8_t*>(buffer), offset, length);
}

QvVhdxStatus QvVhdxWrite(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length) {
    QvVhdxStatus status = qv::CheckTransfer(disk, buffer, length, false);
    if (qv::Failed(status)) return status;
    // Refused up front: the aligner could otherwise hold such a write, report
    // success, and drop it at close, since a read-only disk is never flushed.
    if (disk->read_only)
        return qv::Reported(&disk->log_sink, QV_ACCESS_DENIED(), "Cannot write to a disk opened read-only");
    // The first write of the session gives the headers new identities, with
    // no transfer running.
    if (!qv::IdentityFresh(disk)) {
        qv::ExclusiveDiskAccess only(disk);
        status = qv::BeginVisibleChange(disk);
        if (qv::Failed(status)) return status;
    }
    qv::SharedDiskAccess access(disk);
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t moved = 0;
    status = qv::WriteHeldBlocks(disk, bytes, offset, length, &moved);
    if (qv::Failed(status) || moved == length) return status;
    // The rest changes the table: one such write at a time, reads go on.
    qv::DiskMutexLock change(qv::ChangeMutex(disk));
    return qv::BlockIo(false, disk, bytes + moved, offset + moved, length - moved);
}

QvVhdxStatus QvVhdxFlush(QvVhdxDisk* disk) {
    if (!disk) return qv::Reported(nullptr, QV_INVALID(), "Invalid disk handle");
    if (disk->read_only) return qv::StatusOk();
    // Every write that returned before this call is in the file or in the
    // aligner's unit, which the flush writes; transfers go on meanwhile.
    qv::SharedDiskAccess access(disk);
    qv::DiskMutexLock change(qv::ChangeMutex(disk));
    return qv::FlushDisk(disk);
}

void QvVhdxClose(QvVhdxDisk* disk) {
    if (!disk) return;
    // The close goes on whatever the flush says; its failures were delivered.
    QvVhdxFlush(disk);
    qv::ReleaseDisk(disk);
}
