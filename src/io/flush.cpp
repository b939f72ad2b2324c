#include "io/flush.h"

#include "format/log_writer.h"
#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/backends.h"
#include "io/bat_table.h"
#include "io/pending_block.h"
#include "qvos_win/os.h"

namespace qv {
namespace {


QvVhdxStatus DrainAligner(QvVhdxDisk* disk) {
    if (!InAlignedMode(disk)) return StatusOk();
    DiskMutexLock lock(AlignerMutex(disk));
    QvVhdxStatus status = AlignerFlush(&disk->aligner);
    if (Failed(status)) return ReportedToDisk(disk, status, "Failed to flush data from the aligner");
    return StatusOk();
}

// Makes everything written so far durable; nothing to do when nothing was.
// The flag is cleared before the system call: a write that other threads
// finish meanwhile sets it again, for the next barrier.
QvVhdxStatus Barrier(QvVhdxDisk* disk) {
    if (!TakeUnflushed(disk)) return StatusOk();
    if (!OsFlushFileData(disk->file)) {
        MarkUnflushed(disk);
        return ReportedToDisk(disk, QV_FAIL_OS(OsGetLastError()),
                              "Failed to flush the file");
    }
    return StatusOk();
}

}  // namespace

QvVhdxStatus FlushWritten(QvVhdxDisk* disk) {
    QvVhdxStatus status = DrainAligner(disk);
    if (Failed(status)) return status;
    // Entries of a log this session wrote are applied, but would be replayed
    // over the table pages below after a crash, and other readers want a file
    // at rest without a log: the log is emptied first.
    status = EmptyLog(disk);
    if (Failed(status)) return status;
    if (disk->bat_dirty) {
        // The blocks the changed entries name, and the extensions that made
        // room for them, are durable before any entry reaches the file.
        status = Barrier(disk);
        if (Failed(status)) return status;
        status = WriteChangedBatPages(disk);
        MarkUnflushed(disk);
        if (Failed(status)) return ReportedToDisk(disk, status, "Failed to write BAT back to the disk");
        status = DrainAligner(disk);
        if (Failed(status)) return status;
    }
    status = Barrier(disk);
    if (Failed(status)) return status;
    MarkBatPagesDurable(disk);
    return StatusOk();
}

QvVhdxStatus FlushDisk(QvVhdxDisk* disk) {
    // A child's block whose first writes left out part of it is completed
    // from the parent (or kept partially present) before anything is made
    // durable. When even that fails the block stays pending, named by no
    // entry, for a later flush; what else was written is still made
    // durable, and the failure is returned.
    const QvVhdxStatus settled = SettlePendingBlock(disk);
    const QvVhdxStatus status = FlushWritten(disk);
    return Failed(settled) ? settled : status;
}

}  // namespace qv
