// The operating-system layer: the only interface through which the library
// reaches the platform. Each function calls the table of calls in force
// (os_calls.h), which posix/os_posix.cpp or win32/os_win32.cpp fills with the
// system's calls; the build compiles exactly one of them.
//
// Failure is reported the Windows way: the function returns false (or an
// invalid handle, or null) and the thread's last error holds a Windows error
// number. On POSIX one table maps errno to those numbers, so the status codes
// made from them are the same on both platforms.
//
// Transfers: a positioned read or write moves at most 2^32 - 1 bytes in one
// system call and reports the bytes it moved. Reading at or past the end of a
// file succeeds with fewer bytes than asked (0 at or past the end); a short
// transfer is not retried. On a file opened unbuffered the offset, the length
// and the memory address must be multiples of the storage alignment, or the
// system refuses the transfer (last error 87).
#pragma once

#include <cstddef>
#include <cstdint>

// Formats with the Microsoft runtime's conventions ("%I64u") are checked by
// the compiler on the Windows build, where the attribute knows them.
#if defined(_WIN32) && defined(__GNUC__)
#define QV_MS_PRINTF(format_index, first_arg) \
    __attribute__((format(ms_printf, format_index, first_arg)))
#else
#define QV_MS_PRINTF(format_index, first_arg)
#endif

namespace qv {

// Windows error numbers the library names.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNegativeSeek = 131;
inline constexpr uint32_t kErrorNoUnicodeTranslation = 1113;

// ---- last error -----------------------------------------------------------

uint32_t OsGetLastError();
void OsSetLastError(uint32_t windows_error);

// ---- memory ---------------------------------------------------------------
// Every allocation of the library goes through these, so that a table put in
// front of the system's (a test's) can fail any of them. None sets the last
// error.

// Heap memory released with free().
void* OsHeapAlloc(size_t size);

// Zeroed, page-aligned memory for file I/O buffers; null on failure.
void* OsPageAlloc(size_t size);
// Releases what OsPageAlloc returned, with the same size. Null does nothing.
void OsPageFree(void* memory, size_t size);

// Memory aligned to `alignment` (a power of two); null on failure.
void* OsAlignedAlloc(size_t alignment, size_t size);
// Releases what OsAlignedAlloc returned. Null does nothing.
void OsAlignedFree(void* memory);

// Page memory owned by a scope; get() is null when the allocation failed.
class PageBuffer {
public:
    explicit PageBuffer(size_t size)
        : size_(size), memory_(static_cast<uint8_t*>(OsPageAlloc(size))) {}
    ~PageBuffer() { OsPageFree(memory_, size_); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    uint8_t* get() const { return memory_; }

private:
    size_t size_;
    uint8_t* memory_;
};

// ---- files ----------------------------------------------------------------

// A file handle: a Windows HANDLE or a POSIX descriptor. kInvalidHandle (all
// bits set, INVALID_HANDLE_VALUE) means no file.
using OsHandle = intptr_t;
inline constexpr OsHandle kInvalidHandle = -1;

// A path converted for the platform: the UTF-16 copy on Windows, the checked
// UTF-8 bytes on POSIX; the UTF-8 text it was made from stays beside it.
// Owns its memory.
class OsPath {
public:
    OsPath() = default;
    ~OsPath();
    OsPath(const OsPath&) = delete;
    OsPath& operator=(const OsPath&) = delete;

    // Converts a NUL-terminated UTF-8 path. False when the path is null, not
    // valid UTF-8 (last error 1113) or memory runs out.
    bool Assign(const char* utf8_path);

    const void* native() const { return native_; }
    // The checked UTF-8 path; null until Assign succeeds.
    const char* utf8() const { return utf8_; }

private:
    void* native_ = nullptr;
    char* utf8_ = nullptr;  // on POSIX the same memory as native_
};

enum class OsOpenMode {
    kReadShared,              // read; other readers may share the file
    kReadSharedUnbuffered,    // the same without system caching
    kReadWriteExclusive,      // read and write; nobody else may open the file
    kReadWriteUnbuffered,     // the same without caching, with write-through
    kReadUnlocked,            // read without taking or honouring locks: the file
                              // may be open for writing elsewhere (POSIX: no
                              // locks; Windows: every sharing mode granted)
    kReadUnlockedUnbuffered,  // the same without system caching
};

// Opens an existing file. While a read-write handle is open every further
// open fails with 32 (sharing violation); while a read handle is open a
// read-write open fails with 32. Unbuffered opens fall back to cached I/O
// where the file system refuses direct I/O. kInvalidHandle on failure.
OsHandle OsOpenFile(const OsPath& path, OsOpenMode mode);

// What a new file's handle may do: write only, or read and write.
enum class OsCreateAccess {
    kWrite,
    kReadWrite,
};

// Creates the file, or empties an existing one, holding it exclusively, with
// the access asked for. A file that another opener holds is refused with 32
// and keeps its bytes. kInvalidHandle on failure.
OsHandle OsCreateFile(const OsPath& path, OsCreateAccess access = OsCreateAccess::kWrite);

// Closes the handle; kInvalidHandle does nothing.
void OsCloseFile(OsHandle file);

// Positioned transfers. *done receives the bytes moved.
bool OsReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done);
bool OsWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
               uint32_t* done);

// Writes at the current file position and advances it.
bool OsWrite(OsHandle file, const void* buffer, uint32_t length, uint32_t* done);

// Gives the file its new size and leaves the position at the new end. A grown
// range reads as zeros and has its space reserved where the file system can,
// so the file is never sparse.
bool OsSetFileSize(OsHandle file, uint64_t size);

bool OsGetFileSize(OsHandle file, uint64_t* size);

// Where the file system holds data at or after `offset`: the run
// [*begin, *end) that may hold data, every byte of [offset, *begin) reading
// as zeros (a hole, or space reserved and never written); *begin is
// UINT64_MAX when nothing at or after `offset` holds data. False when the
// system cannot tell (no such query, a file in memory, Windows), and then
// any byte may hold data. The file position is left as it was.
bool OsFindData(OsHandle file, uint64_t offset, uint64_t* begin, uint64_t* end);

// Makes written data durable.
bool OsFlushFile(OsHandle file);

// The cheaper barrier: makes the file's data durable, and of its metadata
// what is needed to read the data back (its size), but not its times
// (fdatasync on Linux; FlushFileBuffers, which has no cheaper form, on
// Windows).
bool OsFlushFileData(OsHandle file);

// Makes the directory entry of the file at the path durable, so that a power
// cut after a flush of the file's data cannot lose the file itself: on POSIX
// the folder that holds it is opened and fsynced (a file system that cannot
// flush a folder counts as done); Windows keeps the entry of a file whose
// data were flushed, and nothing is done there.
bool OsFlushFileEntry(const OsPath& path);

// True when the path names an existing file or directory (GetFileAttributesW;
// stat). Otherwise false with the last error: 2 for a missing file, 3 for a
// missing directory on the way to it, or what else the system said.
bool OsPathExists(const OsPath& path);

// What tells files apart: two handles have equal identities exactly when they
// are open on the same file, whatever names (links included) they were opened
// by. The volume's serial number and the file index on Windows; st_dev and
// st_ino on POSIX.
struct OsFileIdentity {
    uint64_t volume;
    uint64_t file;
};

inline bool operator==(const OsFileIdentity& a, const OsFileIdentity& b) {
    return a.volume == b.volume && a.file == b.file;
}

bool OsGetFileIdentity(OsHandle file, OsFileIdentity* identity);

// ---- volumes --------------------------------------------------------------
// Paths cross as UTF-8; results are heap texts (free()), or null with the
// last error set (8 when memory ran out).

// The mount point of the volume that holds the existing path, ending with the
// platform's separator (GetVolumePathNameW): "\\?\C:\" for a path in the
// "\\?\" form on C:. POSIX has no volume calls: the mount point is the
// highest directory above the path whose device (st_dev) is still the path's
// own, "/" or "/mnt/data/" for instance.
char* OsVolumeMountPoint(const char* path);

// The name of the volume mounted at `mount_point` (as OsVolumeMountPoint
// gives it). On Windows its GUID name "\\?\Volume{GUID}\"
// (GetVolumeNameForVolumeMountPointW); POSIX volumes have no names of their
// own, and the name is the mount point itself.
char* OsVolumeName(const char* mount_point);

// ---- other services -------------------------------------------------------

// The value of an environment variable as a heap UTF-8 text (free()), or null
// when it is not set or memory runs out.
char* OsGetEnvironment(const char* name);

// A new random GUID in the Windows byte layout (version 4). False on failure.
bool OsNewGuid(uint8_t guid[16]);

// The system's text for a Windows error number as heap UTF-8 (free()), as the
// system delivers it (a Windows text ends with its line end), or null when the
// system has none.
char* OsSystemErrorText(uint32_t windows_error);

}  // namespace qv
