// File operations used to create disks and to size and extend their files.
// Each returns a status whose failures carry "qvos_win" and delivers no
// message; the caller reports. None closes the file.
#pragma once

#include <cstdint>

#include "qvos_win/os.h"
#include "qvvhdx.h"

namespace qv {

// Creates the file, or empties an existing one, open for writing only and
// held exclusively. On success *file holds the handle. A path that is not
// valid UTF-8 is -8 with system error 8 and leaves *file as it was; a file
// that another opener holds is -32 and keeps its bytes.
QvVhdxStatus CreateFileForWrite(const char* path, OsHandle* file);

// The same, with a handle that may also read the file back.
QvVhdxStatus CreateFileForReadWrite(const char* path, OsHandle* file);

// Writes the whole buffer at the current position and moves past it. A write
// the system completes short is -31 with no system error; it is not retried.
QvVhdxStatus WriteFileExact(OsHandle file, const void* buffer, uint32_t length);

// Writes the whole buffer at the file offset; the position is not used. A
// short write is -31 with no system error; it is not retried.
QvVhdxStatus WriteFileExactAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset);

// Gives the file its size without writing the bytes in between; the position
// is left at the new end.
QvVhdxStatus SetFileSize(OsHandle file, uint64_t size);

// Grows the file to `size` without reserving the new range where the system
// allows it (see OsExtendFile).
QvVhdxStatus ExtendFile(OsHandle file, uint64_t size);

QvVhdxStatus QueryFileSize(OsHandle file, uint64_t* size);

// Converts the path for the platform as the creates above do, failing as
// they fail (-8 with system error 8).
QvVhdxStatus ConvertPath(const char* path, OsPath* native);

// Makes the directory entry of the file at the path durable (see
// OsFlushFileEntry).
QvVhdxStatus FlushFileEntry(const OsPath& path);
QvVhdxStatus FlushFileEntry(const char* path);

// Closes a handle when the owner goes out of scope.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(OsHandle file) : file_(file) {}
    ~FileHandle() { OsCloseFile(file_); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : file_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            OsCloseFile(file_);
            file_ = other.release();
        }
        return *this;
    }

    OsHandle get() const { return file_; }
    OsHandle* out() { return &file_; }
    OsHandle release() {
        OsHandle file = file_;
        file_ = kInvalidHandle;
        return file;
    }

private:
    OsHandle file_ = kInvalidHandle;
};

}  // namespace qv
