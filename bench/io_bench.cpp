// qvvhdx_io_bench: the library's disk I/O beside pread/pwrite of a plain file.
//
// A dynamic disk (32 MiB blocks) made by qemu-img is written, read and
// rewritten through the exported C interface only, and a plain file of the
// same size takes the same calls with the same bytes at the same offsets in
// the same run. Each measurement is repeated and the median is printed with
// the ratio library/raw. The page cache is dropped before every timed run
// when the process may do so; otherwise both sides are made equally warm.
//
// Usage: qvvhdx_io_bench [--dir DIR] [--size-mib N] [--reps N] [--random-ops N]
//                        [--seed N] [--phases seqw,seqr,randr,randw] [--warm] [--keep]
//
// --warm keeps the page cache warm even where it could be dropped: the reads
// and rewrites then measure the library's own cost per call, not the device.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvvhdx.h"

extern char** environ;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kSequentialCall = kMiB;
constexpr uint64_t kRandomCall = 4096;

struct Options {
    std::string dir = ".";
    uint64_t size_mib = 2048;
    int reps = 5;
    uint64_t random_ops = 100000;
    uint64_t seed = 1;
    bool keep = false;
    bool warm = false;  // keep the cache warm even where it could be dropped
    bool sequential_write = true;
    bool sequential_read = true;
    bool random_read = true;
    bool random_write = true;
};

[[noreturn]] void Die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("qvvhdx_io_bench: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// xorshift64*: the same seed gives both sides the same offsets and bytes.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
};

// A page-aligned buffer filled with pseudo-random bytes: no zero-block or
// compression shortcut can favour either side.
struct Buffer {
    uint8_t* data = nullptr;
    Buffer(uint64_t size, uint64_t seed) {
        void* memory = nullptr;
        if (posix_memalign(&memory, 4096, size) != 0) Die("out of memory");
        data = static_cast<uint8_t*>(memory);
        Random random(seed);
        for (uint64_t i = 0; i < size; i += 8) {
            uint64_t word = random.Next();
            std::memcpy(data + i, &word, 8);
        }
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

// ---- processes and files -------------------------------------------------

// Runs argv with its output discarded; true when it exited with 0.
bool RunQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CreateVhdx(const std::string& path, uint64_t size) {
    unlink(path.c_str());
    if (!RunQuiet({"qemu-img", "create", "-f", "vhdx", "-o", "subformat=dynamic,block_size=32M",
                   path, std::to_string(size)}))
        Die("qemu-img create failed for %s", path.c_str());
}

int OpenOrDie(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot open %s: %s", path.c_str(), std::strerror(errno));
    return fd;
}

void PwriteOrDie(int fd, const void* buffer, uint64_t length, uint64_t offset) {
    ssize_t put = pwrite(fd, buffer, length, static_cast<off_t>(offset));
    if (put != static_cast<ssize_t>(length)) Die("pwrite at %llu failed", (unsigned long long)offset);
}

void PreadOrDie(int fd, void* buffer, uint64_t length, uint64_t offset) {
    ssize_t got = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(length)) Die("pread at %llu failed", (unsigned long long)offset);
}

// ---- the library side ----------------------------------------------------

void PrintToStderr(void*, uint32_t level, const char* text) {
    if (level >= QVVHDX_LEVEL_WARNING) std::fprintf(stderr, "qvvhdx[%u]: %s\n", level, text);
}

void CheckStatus(const QvVhdxStatus& status, const char* what) {
    if (status.code != QVVHDX_OK)
        Die("%s failed: code %d (%.18s line %u)", what, status.code, status.file, status.line);
}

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

// ---- the page cache ------------------------------------------------------

// Either every timed run starts with the cache dropped, or (when the process
// may not drop it) with the files of both sides wholly in it.
class PageCache {
public:
    explicit PageCache(bool warm) {
        if (warm) return;
        int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            drop_ = true;
            close(fd);
        }
    }

    bool drops() const { return drop_; }

    // Before a run that writes a new file: nothing of the old runs pending.
    void BeforeWriteRun() {
        sync();
        if (drop_) Drop();
    }

    // Before a run that reads or rewrites an existing file.
    void BeforeRunOn(const std::string& path) {
        sync();
        if (drop_) {
            Drop();
            return;
        }
        int fd = OpenOrDie(path, O_RDONLY);
        Buffer buffer(kSequentialCall, 0);
        while (read(fd, buffer.data, kSequentialCall) > 0) {
        }
        close(fd);
    }

private:
    void Drop() {
        int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "3", 1) != 1) Die("cannot drop the page cache");
        close(fd);
    }

    bool drop_ = false;
};

// ---- measurements --------------------------------------------------------

struct Setup {
    Options options;
    uint64_t size;
    std::string disk_path;
    std::string raw_path;
    std::vector<uint64_t> offsets;  // the random calls, 4 KiB aligned
    PageCache cache;
};

// Seconds for one run of one side.
using RunFn = double (*)(Setup&, const Buffer&);

double LibrarySequentialWrite(Setup& setup, const Buffer& data) {
    CreateVhdx(setup.disk_path, setup.size);
    setup.cache.BeforeWriteRun();
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, false);
    double start = Now();
    for (uint64_t offset = 0; offset < setup.size; offset += kSequentialCall)
        CheckStatus(QvVhdxWrite(disk, data.data, offset, kSequentialCall), "QvVhdxWrite");
    CheckStatus(QvVhdxFlush(disk), "QvVhdxFlush");
    QvVhdxClose(disk);
    return Now() - start;
}

double RawSequentialWrite(Setup& setup, const Buffer& data) {
    unlink(setup.raw_path.c_str());
    int fd = OpenOrDie(setup.raw_path, O_WRONLY | O_CREAT | O_TRUNC);
    setup.cache.BeforeWriteRun();
    double start = Now();
    for (uint64_t offset = 0; offset < setup.size; offset += kSequentialCall)
        PwriteOrDie(fd, data.data, kSequentialCall, offset);
    if (fsync(fd) != 0) Die("fsync failed");
    close(fd);
    return Now() - start;
}

double LibrarySequentialRead(Setup& setup, const Buffer&) {
    setup.cache.BeforeRunOn(setup.disk_path);
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, true);
    Buffer buffer(kSequentialCall, 0);
    double start = Now();
    for (uint64_t offset = 0; offset < setup.size; offset += kSequentialCall)
        CheckStatus(QvVhdxRead(disk, buffer.data, offset, kSequentialCall), "QvVhdxRead");
    double seconds = Now() - start;
    QvVhdxClose(disk);
    return seconds;
}

double RawSequentialRead(Setup& setup, const Buffer&) {
    setup.cache.BeforeRunOn(setup.raw_path);
    int fd = OpenOrDie(setup.raw_path, O_RDONLY);
    Buffer buffer(kSequentialCall, 0);
    double start = Now();
    for (uint64_t offset = 0; offset < setup.size; offset += kSequentialCall)
        PreadOrDie(fd, buffer.data, kSequentialCall, offset);
    double seconds = Now() - start;
    close(fd);
    return seconds;
}

double LibraryRandomRead(Setup& setup, const Buffer&) {
    setup.cache.BeforeRunOn(setup.disk_path);
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, true);
    Buffer buffer(kRandomCall, 0);
    double start = Now();
    for (uint64_t offset : setup.offsets)
        CheckStatus(QvVhdxRead(disk, buffer.data, offset, kRandomCall), "QvVhdxRead");
    double seconds = Now() - start;
    QvVhdxClose(disk);
    return seconds;
}

double RawRandomRead(Setup& setup, const Buffer&) {
    setup.cache.BeforeRunOn(setup.raw_path);
    int fd = OpenOrDie(setup.raw_path, O_RDONLY);
    Buffer buffer(kRandomCall, 0);
    double start = Now();
    for (uint64_t offset : setup.offsets) PreadOrDie(fd, buffer.data, kRandomCall, offset);
    double seconds = Now() - start;
    close(fd);
    return seconds;
}

// Random writes land in the page cache on both sides: QvVhdxFlush syncs the
// file only when it wrote the block table, which writes into present blocks
// never dirty, so neither side's time includes an fsync.
double LibraryRandomWrite(Setup& setup, const Buffer& data) {
    setup.cache.BeforeRunOn(setup.disk_path);
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, false);
    double start = Now();
    for (uint64_t offset : setup.offsets)
        CheckStatus(QvVhdxWrite(disk, data.data, offset, kRandomCall), "QvVhdxWrite");
    double seconds = Now() - start;
    CheckStatus(QvVhdxFlush(disk), "QvVhdxFlush");
    QvVhdxClose(disk);
    return seconds;
}

double RawRandomWrite(Setup& setup, const Buffer& data) {
    setup.cache.BeforeRunOn(setup.raw_path);
    int fd = OpenOrDie(setup.raw_path, O_WRONLY);
    double start = Now();
    for (uint64_t offset : setup.offsets) PwriteOrDie(fd, data.data, kRandomCall, offset);
    double seconds = Now() - start;
    close(fd);
    return seconds;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
    const char* phase;
    const char* unit;
    std::vector<double> library;  // rates, one per run
    std::vector<double> raw;
};

// Runs both sides `reps` times, alternating which goes first, and turns the
// seconds into rates (`work` units per second).
Row Measure(Setup& setup, const char* phase, const char* unit, double work, RunFn library,
            RunFn raw, const Buffer& data) {
    Row row{phase, unit, {}, {}};
    for (int rep = 0; rep < setup.options.reps; ++rep) {
        std::fprintf(stderr, "  %s, run %d of %d\n", phase, rep + 1, setup.options.reps);
        if (rep % 2 == 0) {
            row.library.push_back(work / library(setup, data));
            row.raw.push_back(work / raw(setup, data));
        } else {
            row.raw.push_back(work / raw(setup, data));
            row.library.push_back(work / library(setup, data));
        }
    }
    return row;
}

// ---- checks that the runs moved the right bytes --------------------------

void CheckContents(Setup& setup, const Buffer& sequential, const Buffer& random,
                   bool random_written) {
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, true);
    QvVhdxSizes sizes;
    CheckStatus(QvVhdxGetSize(disk, &sizes), "QvVhdxGetSize");
    if (sizes.sector_size * sizes.sector_count != setup.size)
        Die("the disk reports %llu sectors of %llu bytes", (unsigned long long)sizes.sector_count,
            (unsigned long long)sizes.sector_size);
    int fd = OpenOrDie(setup.raw_path, O_RDONLY);
    Buffer from_disk(kSequentialCall, 0);
    Buffer from_raw(kSequentialCall, 0);
    Random pick(setup.options.seed ^ 0x5555);
    for (int i = 0; i < 64; ++i) {
        uint64_t offset = (pick.Next() % (setup.size / kSequentialCall)) * kSequentialCall;
        CheckStatus(QvVhdxRead(disk, from_disk.data, offset, kSequentialCall), "QvVhdxRead");
        PreadOrDie(fd, from_raw.data, kSequentialCall, offset);
        if (std::memcmp(from_disk.data, from_raw.data, kSequentialCall) != 0)
            Die("disk and plain file differ in the MiB at %llu", (unsigned long long)offset);
        if (!random_written && std::memcmp(from_disk.data, sequential.data, kSequentialCall) != 0)
            Die("the disk does not hold the written bytes at %llu", (unsigned long long)offset);
    }
    if (random_written) {
        for (size_t i = 0; i < setup.offsets.size(); i += setup.offsets.size() / 64 + 1) {
            CheckStatus(QvVhdxRead(disk, from_disk.data, setup.offsets[i], kRandomCall),
                        "QvVhdxRead");
            if (std::memcmp(from_disk.data, random.data, kRandomCall) != 0)
                Die("a random write at %llu is missing", (unsigned long long)setup.offsets[i]);
        }
    }
    close(fd);
    QvVhdxClose(disk);
}

// ---- command line --------------------------------------------------------

uint64_t ParseNumber(const char* text, const char* name) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0) Die("bad value for %s: %s", name, text);
    return value;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: qvvhdx_io_bench [--dir DIR] [--size-mib N] [--reps N] [--random-ops N]\n"
                 "                       [--seed N] [--phases seqw,seqr,randr,randw] [--warm]\n"
                 "                       [--keep]\n");
    std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (arg == "--dir") {
            options.dir = value();
        } else if (arg == "--size-mib") {
            options.size_mib = ParseNumber(value(), "--size-mib");
        } else if (arg == "--reps") {
            options.reps = static_cast<int>(ParseNumber(value(), "--reps"));
        } else if (arg == "--random-ops") {
            options.random_ops = ParseNumber(value(), "--random-ops");
        } else if (arg == "--seed") {
            options.seed = ParseNumber(value(), "--seed");
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--warm") {
            options.warm = true;
        } else if (arg == "--phases") {
            std::string list = std::string(",") + value() + ",";
            options.sequential_write = list.find(",seqw,") != std::string::npos;
            options.sequential_read = list.find(",seqr,") != std::string::npos;
            options.random_read = list.find(",randr,") != std::string::npos;
            options.random_write = list.find(",randw,") != std::string::npos;
        } else {
            Usage();
        }
    }
    return options;
}

void PrintRow(const Row& row) {
    double library = Median(row.library);
    double raw = Median(row.raw);
    std::printf("%-28s %12.1f %12.1f %8.3f   %s\n", row.phase, library, raw, library / raw, row.unit);
}

void PrintRuns(const Row& row) {
    std::printf("  %-26s library", row.phase);
    for (double value : row.library) std::printf(" %.1f", value);
    std::printf("; raw");
    for (double value : row.raw) std::printf(" %.1f", value);
    std::printf(" (%s)\n", row.unit);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);
    if (!RunQuiet({"qemu-img", "--version"})) {
        std::printf("qvvhdx_io_bench: qemu-img was not found; it makes the test disk until the "
                    "library can create one. Nothing was measured.\n");
        return 0;
    }

    Setup setup{options, options.size_mib * kMiB, options.dir + "/qvvhdx_bench_disk.vhdx",
                options.dir + "/qvvhdx_bench_raw.img", {}, PageCache(options.warm)};
    struct statvfs fs;
    if (statvfs(options.dir.c_str(), &fs) != 0) Die("cannot reach %s", options.dir.c_str());
    uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (available < 2 * setup.size + 64 * kMiB)
        Die("%s has %llu MiB free; the two files need %llu MiB", options.dir.c_str(),
            (unsigned long long)(available / kMiB), (unsigned long long)(2 * setup.size / kMiB + 64));

    Random random(options.seed);
    setup.offsets.resize(options.random_ops);
    for (uint64_t& offset : setup.offsets)
        offset = (random.Next() % (setup.size / kRandomCall)) * kRandomCall;
    Buffer sequential(kSequentialCall, options.seed);
    Buffer rewrite(kRandomCall, options.seed + 1);

    std::printf("qvvhdx I/O benchmark: %llu MiB dynamic VHDX (32 MiB blocks, made by qemu-img) "
                "vs a plain file, in %s\n",
                (unsigned long long)options.size_mib, options.dir.c_str());
    if (setup.cache.drops())
        std::printf("page cache: dropped before every timed run (sync; echo 3 > "
                    "/proc/sys/vm/drop_caches)\n");
    else
        std::printf("page cache: not dropped (%s); both files are read once before "
                    "every timed read or rewrite run, so both sides are equally warm\n",
                    options.warm ? "--warm" : "not permitted");
    std::printf("runs: %d per side, median shown; random: %llu calls of 4 KiB, seed %llu\n",
                options.reps, (unsigned long long)options.random_ops,
                (unsigned long long)options.seed);
    std::fflush(stdout);

    const double mib = static_cast<double>(options.size_mib);
    const double ops = static_cast<double>(options.random_ops);
    std::vector<Row> rows;
    if (options.sequential_write) {
        rows.push_back(Measure(setup, "sequential write 1 MiB", "MiB/s, incl. flush+fsync", mib,
                               LibrarySequentialWrite, RawSequentialWrite, sequential));
    } else {
        LibrarySequentialWrite(setup, sequential);
        RawSequentialWrite(setup, sequential);
    }
    CheckContents(setup, sequential, rewrite, false);
    if (options.sequential_read)
        rows.push_back(Measure(setup, "sequential read 1 MiB", "MiB/s", mib, LibrarySequentialRead,
                               RawSequentialRead, sequential));
    if (options.random_read)
        rows.push_back(Measure(setup, "random read 4 KiB", "IOPS", ops, LibraryRandomRead,
                               RawRandomRead, sequential));
    if (options.random_write) {
        rows.push_back(Measure(setup, "random write 4 KiB", "IOPS, page cache, no fsync", ops,
                               LibraryRandomWrite, RawRandomWrite, rewrite));
        CheckContents(setup, sequential, rewrite, true);
    }
    bool peer_ok = RunQuiet({"qemu-img", "check", "-f", "vhdx", setup.disk_path});

    std::printf("\n%-28s %12s %12s %8s\n", "phase", "library", "raw", "lib/raw");
    for (const Row& row : rows) PrintRow(row);
    std::printf("\nevery run:\n");
    for (const Row& row : rows) PrintRuns(row);
    std::printf("contents: disk and plain file agree; qemu-img check: %s\n",
                peer_ok ? "no errors" : "FAILED");

    if (!options.keep) {
        unlink(setup.disk_path.c_str());
        unlink(setup.raw_path.c_str());
    }
    return peer_ok ? 0 : 1;
}
