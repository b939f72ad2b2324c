/*
 * Does the groundwork for the timed runs: it measures elapsed time, starts other programs, moves
 * bytes to and from plain files and disks, and brings the page cache to a known state. Helpers
 * that cannot go on end the process through Die, so their callers have no error to check, while
 * RunQuiet and TryCreate hand the outcome back for callers that can skip a measurement. PageCache
 * decides once, when built, whether caches can be dropped, and the calls made before a timed run
 * follow that decision.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace bench {

// Flushes standard output first, so lines already printed come out ahead of the message when both
// streams share a terminal. Leaving through exit skips the clean-up at the end of a section, so
// its files stay on disk.
void Die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fflush(stdout);
    std::fputs("qvvhdx_bench: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

void Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// The monotonic clock is not moved by setting the date. Its starting point is arbitrary, so only
// the difference of two calls means anything.
double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both ways of filling write to the memory here, so the page faults of first use fall outside a
// timing that starts after the buffer is built.
Buffer::Buffer(uint64_t size, uint64_t seed) : size_(size) {
    void* memory = nullptr;
    if (posix_memalign(&memory, 4096, size) != 0) Die("out of memory");
    data_ = static_cast<uint8_t*>(memory);
    if (seed == 0) {
        std::memset(data_, 0, size);
        return;
    }
    Random random(seed);
    for (uint64_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word = random.Next();
        std::memcpy(data_ + i, &word, 8);
    }
}

Buffer::~Buffer() { std::free(data_); }

bool RunQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // Searches PATH, so a bare "qemu-img" works, and returns its error instead of setting errno. A
    // program that cannot be started gives false, which lets callers use this to test whether it
    // is installed.
    int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return false;
    int status = 0;
    // A signal may interrupt the wait; giving up then would report a failure and leave the child
    // unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child killed by a signal has no exit code, so WIFEXITED is tested first and such a death
    // counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double RunTimed(const std::vector<std::string>& argv) {
    double start = Now();
    if (!RunQuiet(argv)) {
        std::string line;
        for (const std::string& arg : argv) line += " " + arg;
        Die("failed:%s", line.c_str());
    }
    sync();
    return Now() - start;
}

// The mode matters only when flags contain O_CREAT. O_CLOEXEC keeps the descriptor out of programs
// started by RunQuiet.
int OpenOrDie(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot open %s: %s", path.c_str(), std::strerror(errno));
    return fd;
}

// A short write is a failure and is not continued, so length must fit in one call.
void PwriteOrDie(int fd, const void* buffer, uint64_t length, uint64_t offset) {
    ssize_t put = pwrite(fd, buffer, length, static_cast<off_t>(offset));
    if (put != static_cast<ssize_t>(length))
        Die("pwrite at %llu failed", static_cast<unsigned long long>(offset));
}

// Reaching the end of the file early also counts as failure.
void PreadOrDie(int fd, void* buffer, uint64_t length, uint64_t offset) {
    ssize_t got = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(length))
        Die("pread at %llu failed", static_cast<unsigned long long>(offset));
}

void CloseOrDie(int fd) {
    if (close(fd) != 0) Die("close failed: %s", std::strerror(errno));
}

// A missing file is fine, so callers can clear a path before knowing whether anything is there.
void Remove(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        Die("cannot remove %s: %s", path.c_str(), std::strerror(errno));
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) Die("cannot stat %s", path.c_str());
    return static_cast<uint64_t>(st.st_size);
}

// Holes are not counted: a sparse 1 GiB file with 512 MiB of data gives about 512 MiB here, but 1
// GiB from FileSize.
uint64_t AllocatedBytes(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) Die("cannot stat %s", path.c_str());
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

uint64_t FreeBytes(const std::string& dir) {
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0) Die("cannot reach %s", dir.c_str());
    // f_bavail leaves out blocks reserved for root and is counted in units of f_frsize, not
    // f_bsize.
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void RequireFree(const std::string& dir, uint64_t bytes, const char* what) {
    uint64_t available = FreeBytes(dir);
    // Keeps 256 MiB spare beyond the request: the chain section with a 2048 MiB disk asks for 6144
    // MiB and needs 6400 free.
    if (available < bytes + 256 * kMiB)
        Die("%s has %llu MiB free; %s needs %llu MiB", dir.c_str(),
            static_cast<unsigned long long>(available / kMiB), what,
            static_cast<unsigned long long>(bytes / kMiB + 256));
}

namespace {

void PrintToStderr(void*, uint32_t level, const char* text) {
    if (level >= QVVHDX_LEVEL_WARNING) std::fprintf(stderr, "qvvhdx[%u]: %s\n", level, text);
}

}  // namespace

void CheckStatus(const QvVhdxStatus& status, const char* what) {
    if (status.code != QVVHDX_OK)
        Die("%s failed: code %d (%.18s line %u)", what, status.code, status.file, status.line);
}

// Fields not set here reach the library as zero. The caller owns the handle and must end it with
// QvVhdxClose.
QvVhdxDisk* OpenDisk(const std::string& path, bool read_only) {
    QvVhdxOpenParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = read_only ? 1 : 0;
    params.log_sink.callback = PrintToStderr;
    QvVhdxDisk* disk = nullptr;
    CheckStatus(QvVhdxOpen(path.c_str(), &params, &disk), "QvVhdxOpen");
    return disk;
}

// Returns the status instead of dying, so the chain section can record a refused child as not
// measured.
QvVhdxStatus TryCreate(const std::string& path, uint32_t disk_type, uint64_t size,
                       uint32_t block_size, const char* parent_path) {
    QvVhdxCreateParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.disk_type = disk_type;
    params.block_size = block_size;
    params.virtual_disk_size = size;
    params.logical_sector_size = 512;
    params.physical_sector_size = 4096;
    params.parent_path = parent_path;
    return QvVhdxCreate(path.c_str(), &params);
}

// Whatever lies at path is deleted first, so leftovers of an earlier run do not get in the way.
void CreateOrDie(const std::string& path, uint32_t disk_type, uint64_t size, uint32_t block_size,
                 const char* parent_path) {
    Remove(path);
    CheckStatus(TryCreate(path, disk_type, size, block_size, parent_path), "QvVhdxCreate");
}

void FillDisk(QvVhdxDisk* disk, uint64_t size, const Buffer& buffer) {
    // Each call writes a full buffer, so size must be a multiple of buffer.size(), or the last
    // write would run past it.
    for (uint64_t offset = 0; offset < size; offset += buffer.size())
        CheckStatus(QvVhdxWrite(disk, buffer.data(), offset, buffer.size()), "QvVhdxWrite");
    CheckStatus(QvVhdxFlush(disk), "QvVhdxFlush");
}

// Opening the file for writing is the whole test; nothing is written, so nothing is dropped yet.
PageCache::PageCache(bool warm) {
    if (warm) return;
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        drop_ = true;
        close(fd);
    }
}

namespace {

void DropCaches() {
    // The kernel drops only clean pages, so dirty ones have to be written back first.
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "3", 1) != 1) Die("cannot drop the page cache");
    close(fd);
}

}  // namespace

void PageCache::BeforeWriteRun() {
    // Without dropping, this still keeps the write-back of an earlier run out of the next timing.
    sync();
    if (drop_) DropCaches();
}

void PageCache::BeforeRunOn(const std::vector<std::string>& paths) {
    if (drop_) {
        DropCaches();
        return;
    }
    Warm(paths);
}

void PageCache::Warm(const std::vector<std::string>& paths) {
    if (drop_)
        DropCaches();
    else
        sync();
    // The bytes read are thrown away; reading them is what fills the cache.
    Buffer buffer(kMiB, 0);
    for (const std::string& path : paths) {
        int fd = OpenOrDie(path, O_RDONLY);
        while (read(fd, buffer.data(), kMiB) > 0) {
        }
        close(fd);
    }
}

// Takes a copy, so sorting leaves the figure's own runs in measured order for PrintTable. For an
// even count it averages the middle two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
