/*
 * Turns the false or invalid-handle results of the operating-system layer into statuses. The
 * thread's last error is read straight after the failing call, before another call can replace it.
 * Path texts go through an OsPath first, and a failed conversion ends the operation before the
 * system is asked for anything.
 */
#include "qvos_win/file_ops.h"

#include "frame/status.h"

namespace qv {

namespace {

QvVhdxStatus CreateFileWith(const char* path, OsCreateAccess access, OsHandle* file) {
    OsPath native;
    // Allocation sets no last error, so the system error is given outright; bad UTF-8 (last error
    // 1113) ends up as 8 too.
    if (!native.Assign(path)) return QV_FAIL_WITH_SYSTEM(-8, kErrorNotEnoughMemory);
    *file = OsCreateFile(native, access);
    // By now *file is overwritten, with kInvalidHandle on failure; a handle it held before is not
    // closed.
    if (*file == kInvalidHandle) return QV_FAIL_SYSTEM(OsGetLastError());
    return StatusOk();
}

}  // namespace

QvVhdxStatus CreateFileForWrite(const char* path, OsHandle* file) {
    return CreateFileWith(path, OsCreateAccess::kWrite, file);
}

QvVhdxStatus CreateFileForReadWrite(const char* path, OsHandle* file) {
    return CreateFileWith(path, OsCreateAccess::kReadWrite, file);
}

QvVhdxStatus WriteFileExact(OsHandle file, const void* buffer, uint32_t length) {
    uint32_t written = 0;
    if (!OsWrite(file, buffer, length, &written)) return QV_FAIL_SYSTEM(OsGetLastError());
    // The call succeeded, so there is no last error to report: 1024 of 4096 bytes written ends
    // here, and those 1024 stay written.
    if (written != length) return QV_GENERAL();
    return StatusOk();
}

QvVhdxStatus WriteFileExactAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset) {
    uint32_t written = 0;
    if (!OsWriteAt(file, buffer, length, offset, &written)) return QV_FAIL_SYSTEM(OsGetLastError());
    if (written != length) return QV_GENERAL();
    return StatusOk();
}

QvVhdxStatus ConvertPath(const char* path, OsPath* native) {
    if (!native->Assign(path)) return QV_FAIL_WITH_SYSTEM(-8, kErrorNotEnoughMemory);
    return StatusOk();
}

QvVhdxStatus FlushFileEntry(const OsPath& path) {
    if (!OsFlushFileEntry(path)) return QV_FAIL_SYSTEM(OsGetLastError());
    return StatusOk();
}

QvVhdxStatus FlushFileEntry(const char* path) {
    OsPath native;
    QvVhdxStatus status = ConvertPath(path, &native);
    if (Failed(status)) return status;
    return FlushFileEntry(native);
}

QvVhdxStatus SetFileSize(OsHandle file, uint64_t size) {
    // Moves the file position too: after a size of 1048576, the next WriteFileExact starts at that
    // offset.
    if (!OsSetFileSize(file, size)) return QV_FAIL_SYSTEM(OsGetLastError());
    return StatusOk();
}

QvVhdxStatus ExtendFile(OsHandle file, uint64_t size) {
    if (!OsExtendFile(file, size)) return QV_FAIL_SYSTEM(OsGetLastError());
    return StatusOk();
}

QvVhdxStatus QueryFileSize(OsHandle file, uint64_t* size) {
    if (!OsGetFileSize(file, size)) return QV_FAIL_SYSTEM(OsGetLastError());
    return StatusOk();
}

}  // namespace qv
