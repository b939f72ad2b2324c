// The OS layer on Linux and other POSIX systems: the system's calls, which
// fill the platform's table of calls (os_calls.h).
//
// Windows semantics are kept where callers can see them: exclusive and shared
// opens are advisory locks taken without waiting (a lock that another opener
// holds is the sharing violation, 32), a created file is emptied only once
// its locks are held, and a grown file has its space reserved as SetEndOfFile
// does. errno values become Windows error numbers in one table.
//
// Every open holds two locks over the whole file: a flock() lock and an
// open-file-description byte-range lock (fcntl F_OFD_SETLK). Programs that
// lock disk images with flock see the first; those that use fcntl byte-range
// locks (qemu among them) see only the second, since the two kinds never
// conflict with each other.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "qvos_win/os.h"
#include "qvos_win/os_calls.h"
#include "qvos_win/os_platform.h"
#include "qvos_win/posix/errno_map.h"
#include "qvos_win/text.h"

namespace qv {
namespace {

thread_local uint32_t g_last_error = 0;
// The errno that produced the last error, 0 when the number was set without
// one: the system text of a message is the text of the errno that failed
// (ENOENT says "No such file or directory" even where it became 3).
thread_local int g_last_errno = 0;

void SetError(uint32_t windows_error) {
    g_last_error = windows_error;
    g_last_errno = 0;
}

void SetErrorFromErrno(uint32_t windows_error, int errno_value) {
    g_last_error = windows_error;
    g_last_errno = errno_value;
}

// errno values without a Windows counterpart keep their value in the low bits
// of an application-defined error number (bit 29 set), so the system text can
// still be found. StatusFromWinError maps such numbers to -31.
constexpr uint32_t kErrnoFlag = 0x20000000u;

struct ErrnoRow {
    int errno_value;
    uint32_t windows_error;
};

// The first row of a Windows number is the errno its text is taken from.
constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, 2},
    {ENOTDIR, 3},
    {EMFILE, 4},
    {EACCES, 5},
    {EPERM, 5},
    {EISDIR, 5},  // CreateFileW refuses a directory with access denied
    {EBADF, 5},   // a transfer the handle's access does not allow
    {ENOMEM, 8},
    {EROFS, 19},
    {EWOULDBLOCK, 32},
    {EEXIST, 80},
    {EINVAL, 87},
    {ENOSPC, 112},
    {ENAMETOOLONG, 206},
    {EILSEQ, 1113},
    {EIO, 1117},
};

}  // namespace

uint32_t OsWindowsErrorFromErrno(int errno_value) {
    for (const ErrnoRow& row : kErrnoTable)
        if (row.errno_value == errno_value) return row.windows_error;
    return kErrnoFlag | static_cast<uint32_t>(errno_value);
}

namespace {

uint32_t WindowsErrorFromErrno(int errno_value) { return OsWindowsErrorFromErrno(errno_value); }

int ErrnoFromWindowsError(uint32_t windows_error) {
    if (windows_error == 0) return 0;
    if ((windows_error & 0xF0000000u) == kErrnoFlag) return static_cast<int>(windows_error & 0xFFFFFFFu);
    for (const ErrnoRow& row : kErrnoTable)
        if (row.windows_error == windows_error) return row.errno_value;
    return -1;
}

bool FailWithErrno() {
    const int error = errno;
    SetErrorFromErrno(WindowsErrorFromErrno(error), error);
    return false;
}

// Windows tells a missing file (2) from a missing directory on the way to it
// (3); POSIX says ENOENT for both.
void FailOpen(const char* path) {
    int error = errno;
    SetErrorFromErrno(WindowsErrorFromErrno(error), error);
    if (error != ENOENT) return;
    const char* slash = strrchr(path, '/');
    if (!slash || slash == path) return;
    size_t length = static_cast<size_t>(slash - path);
    char* directory = static_cast<char*>(malloc(length + 1));
    if (!directory) return;
    memcpy(directory, path, length);
    directory[length] = '\0';
    struct stat st;
    if (stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) SetErrorFromErrno(kErrorPathNotFound, error);
    free(directory);
}

int Fd(OsHandle file) { return static_cast<int>(file); }

[[maybe_unused]] const char* PickStrerror(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* PickStrerror(const char* result, const char*) { return result; }

char* CopyText(const char* text) {
    size_t length = strlen(text);
    char* copy = static_cast<char*>(OsHeapAlloc(length + 1));
    if (copy) memcpy(copy, text, length + 1);
    return copy;
}

// The lock of another opener, from either kind of lock, is the sharing
// violation.
void FailLock(int error) {
    SetErrorFromErrno(error == EWOULDBLOCK || error == EAGAIN || error == EACCES
                          ? kErrorSharingViolation
                          : WindowsErrorFromErrno(error),
                      error);
}

// Takes both locks on `fd` without waiting: flock `lock` (LOCK_SH or LOCK_EX)
// and the open-file-description lock of the same kind over the whole file
// (F_RDLCK or F_WRLCK, from offset 0 to any end). Both belong to the open
// file description and end when it is closed. A system or file system
// without open-file-description locks (EINVAL from an old kernel, ENOLCK or
// EOPNOTSUPP from some network and user-space file systems) leaves the flock
// lock alone in force, as before such locks existed; a conflict fails.
bool TakeLocks(int fd, int lock) {
    if (flock(fd, lock | LOCK_NB) != 0) {
        FailLock(errno);
        return false;
    }
    struct flock range;
    memset(&range, 0, sizeof range);
    range.l_type = static_cast<short>(lock == LOCK_EX ? F_WRLCK : F_RDLCK);
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end, however far the file grows
    int result;
    do {
        result = fcntl(fd, F_OFD_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    const int error = errno;
    if (error == EINVAL || error == ENOLCK || error == EOPNOTSUPP) return true;
    FailLock(error);
    return false;
}

// Opens with the flags and takes the locks (none when `lock` is 0); a
// directory is refused as CreateFileW refuses it.
OsHandle OpenLocked(const char* path, int flags, int lock) {
    int fd;
    // Opened without waiting: a FIFO (a path that a parent locator may name)
    // would otherwise block the open until a writer comes. The flag is
    // dropped again at once; for regular files it changes nothing.
    do {
        fd = open(path, flags | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        FailOpen(path);
        return kInvalidHandle;
    }
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        FailWithErrno();
        close(fd);
        return kInvalidHandle;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        FailWithErrno();
        close(fd);
        return kInvalidHandle;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        SetError(kErrorAccessDenied);
        return kInvalidHandle;
    }
    if (lock != 0 && !TakeLocks(fd, lock)) {
        close(fd);
        return kInvalidHandle;
    }
    return fd;
}

}  // namespace

uint32_t OsGetLastError() { return g_last_error; }
void OsSetLastError(uint32_t windows_error) { SetError(windows_error); }

// The native form is the UTF-8 text itself: one copy serves both.
OsPath::~OsPath() { free(utf8_); }

bool OsPath::Assign(const char* utf8_path) {
    free(utf8_);
    utf8_ = nullptr;
    native_ = nullptr;
    if (!utf8_path) {
        SetError(kErrorInvalidParameter);
        return false;
    }
    // Malformed UTF-8 fails here as it fails the conversion on Windows.
    size_t length = strlen(utf8_path);
    if (length != 0 && Utf8ToUtf16(utf8_path, length, nullptr, 0) == 0) return false;
    utf8_ = CopyText(utf8_path);
    native_ = utf8_;
    return utf8_ != nullptr;
}

namespace {

void* PosixHeapAlloc(size_t size) {
    return malloc(size == 0 ? 1 : size);
}

void* PosixPageAlloc(size_t size) {
    if (size == 0) return nullptr;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void PosixPageFree(void* memory, size_t size) {
    if (memory) munmap(memory, size);
}

void* PosixAlignedAlloc(size_t alignment, size_t size) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size == 0 ? alignment : size) == 0 ? memory : nullptr;
}

void PosixAlignedFree(void* memory) { free(memory); }

OsHandle PosixOpenFile(const OsPath& path, OsOpenMode mode) {
    const char* native = static_cast<const char*>(path.native());
    if (!native) {
        SetError(kErrorInvalidParameter);
        return kInvalidHandle;
    }
    int flags = 0;
    int lock = LOCK_SH;
    bool direct = false;
    switch (mode) {
    case OsOpenMode::kReadShared: flags = O_RDONLY; break;
    case OsOpenMode::kReadSharedUnbuffered: flags = O_RDONLY; direct = true; break;
    case OsOpenMode::kReadWriteExclusive: flags = O_RDWR; lock = LOCK_EX; break;
    case OsOpenMode::kReadWriteUnbuffered: flags = O_RDWR | O_DSYNC; lock = LOCK_EX; direct = true; break;
    case OsOpenMode::kReadUnlocked: flags = O_RDONLY; lock = 0; break;
    case OsOpenMode::kReadUnlockedUnbuffered: flags = O_RDONLY; lock = 0; direct = true; break;
    }
    if (direct) {
        OsHandle file = OpenLocked(native, flags | O_DIRECT, lock);
        // File systems without direct I/O (tmpfs) refuse O_DIRECT with
        // EINVAL: open cached; the aligner still shapes the transfers.
        if (file != kInvalidHandle || g_last_error != kErrorInvalidParameter) return file;
    }
    return OpenLocked(native, flags, lock);
}

OsHandle PosixCreateFile(const OsPath& path, OsCreateAccess access) {
    const char* native = static_cast<const char*>(path.native());
    if (!native) {
        SetError(kErrorInvalidParameter);
        return kInvalidHandle;
    }
    const int access_flag = access == OsCreateAccess::kReadWrite ? O_RDWR : O_WRONLY;
    int fd;
    do {
        // No O_TRUNC: a file that another opener holds must keep its bytes.
        fd = open(native, access_flag | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        FailOpen(native);
        return kInvalidHandle;
    }
    if (!TakeLocks(fd, LOCK_EX)) {
        close(fd);
        return kInvalidHandle;
    }
    if (ftruncate(fd, 0) != 0) {
        FailWithErrno();
        close(fd);
        return kInvalidHandle;
    }
    return fd;
}

void PosixCloseFile(OsHandle file) {
    if (file != kInvalidHandle) close(Fd(file));
}

bool PosixReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    *done = 0;
    ssize_t got;
    do {
        got = pread(Fd(file), buffer, length, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return FailWithErrno();
    *done = static_cast<uint32_t>(got);
    SetError(0);
    return true;
}

bool PosixWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
               uint32_t* done) {
    *done = 0;
    ssize_t put;
    do {
        put = pwrite(Fd(file), buffer, length, static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    if (put < 0) return FailWithErrno();
    *done = static_cast<uint32_t>(put);
    SetError(0);
    return true;
}

bool PosixWrite(OsHandle file, const void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    ssize_t put;
    do {
        put = write(Fd(file), buffer, length);
    } while (put < 0 && errno == EINTR);
    if (put < 0) return FailWithErrno();
    *done = static_cast<uint32_t>(put);
    SetError(0);
    return true;
}

bool PosixSetFileSize(OsHandle file, uint64_t size) {
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return FailWithErrno();
    uint64_t old_size = static_cast<uint64_t>(st.st_size);
    bool sized = size == old_size;
    if (size > old_size) {
        int result;
        do {
            result = posix_fallocate(Fd(file), static_cast<off_t>(old_size),
                                     static_cast<off_t>(size - old_size));
        } while (result == EINTR);
        // Without fallocate support the file grows sparse; a real failure
        // (no space) is reported as SetEndOfFile reports it.
        if (result != 0 && result != EOPNOTSUPP && result != ENOSYS && result != EINVAL) {
            errno = result;
            return FailWithErrno();
        }
        // A reservation past the end gives the file its new length.
        sized = result == 0;
    }
    if (!sized && ftruncate(Fd(file), static_cast<off_t>(size)) != 0) return FailWithErrno();
    if (lseek(Fd(file), static_cast<off_t>(size), SEEK_SET) < 0) return FailWithErrno();
    SetError(0);
    return true;
}

bool PosixGetFileSize(OsHandle file, uint64_t* size) {
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return FailWithErrno();
    *size = static_cast<uint64_t>(st.st_size);
    SetError(0);
    return true;
}

bool PosixFindData(OsHandle file, uint64_t offset, uint64_t* begin, uint64_t* end) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int fd = Fd(file);
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) return false;
    bool told = false;
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0) {
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole >= data) {
            *begin = static_cast<uint64_t>(data);
            *end = static_cast<uint64_t>(hole);
            told = true;
        }
    } else if (errno == ENXIO) {
        // Nothing holds data from here to the end of the file.
        *begin = UINT64_MAX;
        *end = UINT64_MAX;
        told = true;
    }
    // Positioned transfers ignore the position, but OsWrite continues at it.
    if (lseek(fd, position, SEEK_SET) != position) return false;
    return told;
#else
    (void)begin;
    (void)end;
    return false;
#endif
}

bool PosixFlushFile(OsHandle file) {
    if (fsync(Fd(file)) != 0) return FailWithErrno();
    SetError(0);
    return true;
}

bool PosixFlushFileData(OsHandle file) {
#if defined(__APPLE__)
    // No fdatasync here; fsync is the barrier the system offers.
    if (fsync(Fd(file)) != 0) return FailWithErrno();
#else
    if (fdatasync(Fd(file)) != 0) return FailWithErrno();
#endif
    g_last_error = 0;
    return true;
}

bool PosixFlushFileEntry(const OsPath& path) {
    const char* native = static_cast<const char*>(path.native());
    if (!native) {
        SetError(kErrorInvalidParameter);
        return false;
    }
    // The folder is what holds the entry: the path up to its last
    // separator ("/" for a file at the root, "." for a bare name).
    const char* slash = strrchr(native, '/');
    const size_t length = !slash ? 1 : slash == native ? 1 : static_cast<size_t>(slash - native);
    char* folder = static_cast<char*>(malloc(length + 1));
    if (!folder) {
        SetError(kErrorNotEnoughMemory);
        return false;
    }
    if (!slash)
        memcpy(folder, ".", 1);
    else
        memcpy(folder, slash == native ? "/" : native, length);
    folder[length] = '\0';
    int fd;
    do {
        fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    free(folder);
    if (fd < 0) return FailWithErrno();
    const int result = fsync(fd);
    const int error = errno;
    close(fd);
    // Some file systems (network and user-space ones among them) cannot
    // flush a folder; their entries are as durable as they can make them.
    if (result != 0 && error != EINVAL && error != ENOTSUP) {
        errno = error;
        return FailWithErrno();
    }
    SetError(0);
    return true;
}

bool PosixPathExists(const OsPath& path) {
    const char* native = static_cast<const char*>(path.native());
    if (!native) {
        SetError(kErrorInvalidParameter);
        return false;
    }
    struct stat st;
    if (stat(native, &st) != 0) {
        FailOpen(native);
        return false;
    }
    SetError(0);
    return true;
}

bool PosixGetFileIdentity(OsHandle file, OsFileIdentity* identity) {
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return FailWithErrno();
    identity->volume = static_cast<uint64_t>(st.st_dev);
    identity->file = static_cast<uint64_t>(st.st_ino);
    SetError(0);
    return true;
}

char* PosixVolumeMountPoint(const char* path) {
    if (!path) {
        SetError(kErrorInvalidParameter);
        return nullptr;
    }
    char* real = realpath(path, nullptr);
    if (!real) {
        FailWithErrno();
        return nullptr;
    }
    struct stat st;
    if (stat(real, &st) != 0) {
        FailWithErrno();
        free(real);
        return nullptr;
    }
    // Walk up while the directory above lies on the same device. realpath
    // gives no trailing "/" but for the root itself.
    size_t length = strlen(real);
    while (length > 1) {
        char* slash = static_cast<char*>(memrchr(real, '/', length));
        size_t parent_length = slash == real ? 1 : static_cast<size_t>(slash - real);
        char saved = real[parent_length];
        real[parent_length] = '\0';
        struct stat above;
        if (stat(real, &above) != 0) {
            FailWithErrno();
            free(real);
            return nullptr;
        }
        if (above.st_dev != st.st_dev) {
            real[parent_length] = saved;
            break;
        }
        length = parent_length;
    }
    bool root = length == 1;
    char* mount_point = static_cast<char*>(OsHeapAlloc(length + 2));
    if (!mount_point) {
        free(real);
        SetError(kErrorNotEnoughMemory);
        return nullptr;
    }
    memcpy(mount_point, real, length);
    if (!root) mount_point[length++] = '/';
    mount_point[length] = '\0';
    free(real);
    SetError(0);
    return mount_point;
}

char* PosixVolumeName(const char* mount_point) {
    if (!mount_point) {
        SetError(kErrorInvalidParameter);
        return nullptr;
    }
    char* name = CopyText(mount_point);
    SetError(name ? 0 : kErrorNotEnoughMemory);
    return name;
}

char* PosixGetEnvironment(const char* name) {
    const char* value = getenv(name);
    return value ? CopyText(value) : nullptr;
}

bool PosixNewGuid(uint8_t guid[16]) {
    size_t filled = 0;
    while (filled < 16) {
        ssize_t got = getrandom(guid + filled, 16 - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return FailWithErrno();
        }
        filled += static_cast<size_t>(got);
    }
    // Version 4 in the high nibble of the third field (stored little-endian,
    // so byte 7), the RFC 4122 variant in byte 8.
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
    return true;
}

char* PosixSystemErrorText(uint32_t windows_error) {
    // The errno behind the thread's last error speaks for that number; the
    // table's reverse map only for numbers set without one.
    int errno_value = windows_error != 0 && windows_error == g_last_error && g_last_errno != 0
                          ? g_last_errno
                          : ErrnoFromWindowsError(windows_error);
    if (errno_value < 0) return nullptr;
    char buffer[256];
    buffer[0] = '\0';
    const char* text = PickStrerror(strerror_r(errno_value, buffer, sizeof buffer), buffer);
    return text ? CopyText(text) : nullptr;
}

}  // namespace

extern const OsCalls kOsPlatformCalls = {
    .heap_alloc = PosixHeapAlloc,
    .page_alloc = PosixPageAlloc,
    .page_free = PosixPageFree,
    .aligned_alloc = PosixAlignedAlloc,
    .aligned_free = PosixAlignedFree,
    .open_file = PosixOpenFile,
    .create_file = PosixCreateFile,
    .close_file = PosixCloseFile,
    .read_at = PosixReadAt,
    .write_at = PosixWriteAt,
    .write = PosixWrite,
    .set_file_size = PosixSetFileSize,
    .get_file_size = PosixGetFileSize,
    .find_data = PosixFindData,
    .flush_file = PosixFlushFile,
    .flush_file_data = PosixFlushFileData,
    .flush_file_entry = PosixFlushFileEntry,
    .path_exists = PosixPathExists,
    .get_file_identity = PosixGetFileIdentity,
    .canonical_path = PlatformCanonicalPath,
    .volume_mount_point = PosixVolumeMountPoint,
    .volume_name = PosixVolumeName,
    .get_environment = PosixGetEnvironment,
    .new_guid = PosixNewGuid,
    .system_error_text = PosixSystemErrorText,
};

}  // namespace qv
