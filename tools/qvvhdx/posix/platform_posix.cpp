// POSIX side of the tool's platform services.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform.h"

namespace qvtool::platform {

int Open(const std::string& path, OpenKind kind) {
    int flags = O_RDONLY;
    switch (kind) {
    case OpenKind::kRead: flags = O_RDONLY; break;
    case OpenKind::kCreate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case OpenKind::kCreateNew: flags = O_RDWR | O_CREAT | O_EXCL; break;
    case OpenKind::kReadWrite: flags = O_RDWR; break;
    case OpenKind::kWriteDirect:
#if defined(__linux__)
        flags = O_WRONLY | O_DIRECT;
        break;
#else
        errno = EINVAL;
        return -1;
#endif
    }
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
#if defined(__linux__)
    // A memory file system accepts the flag but copies into its pages all
    // the same, one writer at a time: the mapped writes are faster there.
    struct statfs volume;
    if (fd >= 0 && kind == OpenKind::kWriteDirect && ::fstatfs(fd, &volume) == 0 &&
        (volume.f_type == TMPFS_MAGIC || volume.f_type == RAMFS_MAGIC)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
#endif
    return fd;
}

int Close(int fd) { return ::close(fd); }

long long ReadAt(int fd, void* buffer, size_t length, uint64_t offset) {
    ssize_t got;
    do got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

long long WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) {
    ssize_t put;
    do put = ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
    while (put < 0 && errno == EINTR);
    return put;
}

long long Read(int fd, void* buffer, size_t length) {
    ssize_t got;
    do got = ::read(fd, buffer, length);
    while (got < 0 && errno == EINTR);
    return got;
}

long long Write(int fd, const void* buffer, size_t length) {
    ssize_t put;
    do put = ::write(fd, buffer, length);
    while (put < 0 && errno == EINTR);
    return put;
}

void* MapForWriting(int fd, uint64_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (size == 0) return nullptr;
    void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : map;
#else
    (void)fd;
    (void)size;
    return nullptr;
#endif
}

void UnmapForWriting(void* map, uint64_t size) {
    if (map) ::munmap(map, static_cast<size_t>(size));
}

bool WriteIntoMapping(void* map, const void* buffer, size_t length, uint64_t offset) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset - offset % page;
    unsigned char* base = static_cast<unsigned char*>(map);
    // Every page is made present and writable first, so that a file system
    // that cannot give one says so here (the copy would take SIGBUS).
    if (::madvise(base + start, static_cast<size_t>(offset - start) + length, MADV_POPULATE_WRITE) != 0)
        return false;
    std::memcpy(base + offset, buffer, length);
    return true;
#else
    (void)map;
    (void)buffer;
    (void)length;
    (void)offset;
    return false;
#endif
}

void EnlargePipe(int fd) {
#if defined(__linux__) && defined(F_SETPIPE_SZ)
    constexpr int kPipeBytes = 1 << 20;  // the unprivileged limit by default
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
#else
    (void)fd;
#endif
}

bool Stat(int fd, uint64_t* size, bool* regular) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    *regular = S_ISREG(info.st_mode);
    return true;
}

bool BlockDeviceSize(int fd, uint64_t* size) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) return false;
    // fstat gives a device no size; its end does, and the reads go on from
    // where they were.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (position < 0 || end < 0 || ::lseek(fd, position, SEEK_SET) != position) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

bool Resize(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool LockWhole(int fd, bool exclusive) {
    int result;
    do result = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) return false;
    // Programs that lock images with fcntl range locks (qemu among them) see
    // only this one. Where the system or file system has none, flock stands
    // alone.
    struct flock range {};
    range.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
    range.l_whence = SEEK_SET;
    do result = ::fcntl(fd, F_OFD_SETLK, &range);
    while (result != 0 && errno == EINTR);
    if (result == 0 || errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return true;
    if (errno == EAGAIN || errno == EACCES) errno = EWOULDBLOCK;
    return false;
}

bool Sync(int fd) {
    int result;
    do result = ::fdatasync(fd);
    while (result != 0 && errno == EINTR);
    // Pipes and terminals have nothing to make durable.
    return result == 0 || errno == EINVAL || errno == EROFS;
}

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd;
    do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // File systems that cannot flush a folder keep their names as they can.
    return result == 0 || error == EINVAL || error == ENOTSUP;
}

long long Position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

void BinaryMode(int) {}

uint64_t NextData(int fd, uint64_t offset, uint64_t end) {
    const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? end : offset;
    return static_cast<uint64_t>(data) < end ? static_cast<uint64_t>(data) : end;
}

uint64_t NextHole(int fd, uint64_t offset, uint64_t end) {
    const off_t hole = ::lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole < 0) return end;
    return static_cast<uint64_t>(hole) < end ? static_cast<uint64_t>(hole) : end;
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

std::vector<std::string> CommandWords(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return words;
}

namespace {

// Fixed storage, so that the handler touches nothing that may be changing.
constexpr size_t kMaxPath = 4096;
char g_paths[kMaxRemovals][kMaxPath];
std::atomic<bool> g_active[kMaxRemovals];
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flags");

void RemoveAndDie(int signal_number) {
    const int saved = errno;
    for (int slot = 0; slot < kMaxRemovals; ++slot)
        if (g_active[slot].load()) ::unlink(g_paths[slot]);
    errno = saved;
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RemoveAndDie;
    sigemptyset(&action.sa_mask);
    // Both signals wait while the handler removes the files.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction previous;
        // A signal that the parent set to be ignored stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal_number, &action, nullptr);
    }
    // A copy into a mapped file (WriteIntoMapping) whose page the file system
    // takes away and then cannot give back raises SIGBUS: the files go too,
    // and the signal then ends the process as it would have.
    ::sigaction(SIGBUS, &action, nullptr);
}

int RegisterRemoval(const std::string& path) {
    if (path.size() >= kMaxPath) return -1;
    for (int slot = 0; slot < kMaxRemovals; ++slot) {
        if (g_active[slot].load()) continue;
        std::memcpy(g_paths[slot], path.c_str(), path.size() + 1);
        g_active[slot].store(true);
        return slot;
    }
    return -1;
}

void UnregisterRemoval(int slot) {
    if (slot >= 0 && slot < kMaxRemovals) g_active[slot].store(false);
}

bool InterruptRequested() { return false; }

}  // namespace qvtool::platform
