#include "io/backends.h"

#include <cstring>

#include "frame/disk.h"
#include "frame/log_overlay.h"
#include "frame/messages.h"
#include "frame/status.h"

namespace qv {
namespace {

// Failures of the system calls name the OS layer, whichever file made them.

constexpr uint64_t kLargestTransfer = 0xFFFFFFFFu;

// A file position is a signed 64-bit value. An offset above that range is
// refused as the system refuses a seek to a negative position, before any
// transfer, and reported as the failed seek it is.
constexpr uint64_t kLargestPosition = 0x7FFFFFFFFFFFFFFFu;

bool SeekFails(QvVhdxDisk* disk, uint64_t file_offset, QvVhdxStatus* status) {
    if (file_offset <= kLargestPosition) return false;
    *status = QV_FAIL_OS(kErrorNegativeSeek);
    ReportStatus(&disk->log_sink, status, "Seek failed");
    return true;
}

}  // namespace

QvVhdxStatus ReadFileAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset, uint64_t length) {
    if (length > kLargestTransfer)
        return Reported(&disk->log_sink, QV_INVALID(), "Read from the file failed");
    QvVhdxStatus status;
    if (SeekFails(disk, file_offset, &status)) return status;
    // A log applied in memory: the stored bytes, zeros where the replayed
    // file is longer than the stored one, then the log's updates over them.
    const LogOverlay* overlay = disk->log_overlay;
    uint64_t wanted = length;
    if (overlay) {
        wanted = file_offset >= overlay->stored_size ? 0 : overlay->stored_size - file_offset;
        if (wanted > length) wanted = length;
    }
    uint32_t done = 0;
    if (wanted != 0 &&
        !OsReadAt(disk->file, buffer, static_cast<uint32_t>(wanted), file_offset, &done))
        return Reported(&disk->log_sink, QV_FAIL_OS(OsGetLastError()), "Read from the file failed");
    if (overlay && done == wanted) {
        const uint64_t readable =
            file_offset >= overlay->file_size ? 0 : overlay->file_size - file_offset;
        const uint64_t filled = readable < length ? readable : length;
        if (filled > done) std::memset(static_cast<uint8_t*>(buffer) + done, 0, filled - done);
        ApplyLogOverlay(overlay, static_cast<uint8_t*>(buffer), file_offset, filled);
        done = static_cast<uint32_t>(filled);
    }
    if (done != length) return QV_SHORT_READ();
    return StatusOk();
}

void FindFileData(const QvVhdxDisk* disk, uint64_t file_offset, uint64_t* begin, uint64_t* end) {
    const bool reads_the_file = disk->read_fn == ReadFileAt || disk->read_fn == AlignedReadAt;
    if (!reads_the_file || disk->log_overlay ||
        !OsFindData(disk->file, file_offset, begin, end) || *begin < file_offset) {
        *begin = file_offset;
        *end = UINT64_MAX;
    }
}

QvVhdxStatus WriteFileAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset, uint64_t length) {
    // The next flush has something to make durable, even when this write
    // fails: bytes a failed write put into the file stay there.
    disk->unflushed = 1;
    QvVhdxStatus status = StatusOk();
    uint32_t done = 0;
    if (length > kLargestTransfer) {
        status = QV_INVALID();
    } else if (SeekFails(disk, file_offset, &status)) {
        return status;
    } else if (!OsWriteAt(disk->file, buffer, static_cast<uint32_t>(length), file_offset, &done)) {
        status = QV_FAIL_OS(OsGetLastError());
    } else if (done != length) {
        status = QV_FAIL_OS_CODE(-31);
    }
    if (Failed(status)) ReportStatus(&disk->log_sink, &status, "Write to the file failed");
    return status;
}

QvVhdxStatus AlignedReadAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset,
                           uint64_t length) {
    return AlignerRead(&disk->aligner, buffer, file_offset, length);
}

QvVhdxStatus AlignedWriteAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset,
                            uint64_t length) {
    return AlignerWrite(&disk->aligner, buffer, file_offset, length);
}

bool InAlignedMode(const QvVhdxDisk* disk) { return disk->read_fn != ReadFileAt; }

}  // namespace qv
