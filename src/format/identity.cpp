#include "format/identity.h"

#include "format/header_update.h"
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"

namespace qv {

QvVhdxStatus BeginVisibleChange(QvVhdxDisk* disk) {
    if (disk->identity_fresh) return StatusOk();
    if (disk->read_only)
        return Reported(&disk->log_sink, QV_ACCESS_DENIED(), "Cannot change a disk opened read-only");
    DiskHeader next = disk->header;
    if (!OsNewGuid(next.FileWriteGuid.bytes) || !OsNewGuid(next.DataWriteGuid.bytes))
        return Reported(&disk->log_sink, QV_GENERAL(), "Cannot make a new disk identity");
    // A log that is still to be replayed keeps its LogGuid until the replay
    // is durable, and so does one whose newest entry this session could not
    // apply. Otherwise the log holds nothing to replay (no valid sequence,
    // or entries this session applied), and the update leaves it empty.
    if (!disk->log_overlay && !disk->log_writer.unapplied) next.LogGuid = Guid{};
    QvVhdxStatus status = UpdateHeaders(disk, next);
    if (Failed(status)) return status;
    disk->identity_fresh = 1;
    return StatusOk();
}

}  // namespace qv
