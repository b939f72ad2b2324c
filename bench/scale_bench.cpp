// What a disk's size costs: opening a 64 TiB disk with 1 MiB blocks (a
// 513 MiB table) beside opening a 1 GiB one, the memory a read-only open of
// it holds, a read-write open beside one sequential read of its file, and a
// 4 KiB write into a new block followed by a flush beside the two barriers a
// plain file needs for the same. Through the exported C interface only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kLargeSize = 64 * kTiB;
constexpr uint64_t kSmallSize = kGiB;
constexpr uint32_t kLargeBlock = kMiB;
// Opens per timed run: each is short, so a run repeats it.
constexpr int kOpensPerRun = 20;
// Writes (each with its flush) per timed run.
constexpr int kFlushesPerRun = 50;

double OpenCloseRuns(const std::string& path, bool read_only, int count) {
    double start = Now();
    for (int i = 0; i < count; ++i) QvVhdxClose(OpenDisk(path, read_only));
    return Now() - start;
}

// One sequential read of the whole file in 1 MiB calls.
double ReadFileOnce(const std::string& path) {
    int fd = OpenOrDie(path, O_RDONLY);
    Buffer buffer(kMiB, 0);
    const uint64_t size = FileSize(path);
    double start = Now();
    for (uint64_t offset = 0; offset < size; offset += kMiB) {
        const uint64_t length = size - offset < kMiB ? size - offset : kMiB;
        PreadOrDie(fd, buffer.data(), length, offset);
    }
    double seconds = Now() - start;
    CloseOrDie(fd);
    return seconds;
}

// Resident memory of this process in bytes.
uint64_t ResidentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) Die("cannot read /proc/self/statm");
    unsigned long long total = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &total, &resident) != 2) Die("bad /proc/self/statm");
    std::fclose(statm);
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// What a read-only open of the disk holds once it has read one sector in
// each of `spread` places across the whole disk (each needs its own page of
// the table), in MiB.
double HeldByReadOnlyOpen(const std::string& path, int spread) {
    Buffer sector(4096, 0);
    const uint64_t before = ResidentBytes();
    QvVhdxDisk* disk = OpenDisk(path, true);
    for (int i = 0; i < spread; ++i) {
        const uint64_t offset = kLargeSize / spread * i;
        CheckStatus(QvVhdxRead(disk, sector.data(), offset, 4096), "QvVhdxRead");
    }
    const uint64_t after = ResidentBytes();
    QvVhdxClose(disk);
    return after > before ? static_cast<double>(after - before) / kMiB : 0.0;
}

// 4 KiB into a new block of the disk and a flush, `count` times, on an open
// handle whose first change of the session is already made.
double WriteAndFlushRuns(QvVhdxDisk* disk, uint64_t* next_block, int count, const Buffer& data) {
    double start = Now();
    for (int i = 0; i < count; ++i) {
        // Blocks far apart, so that each entry lands in a page of its own.
        const uint64_t offset = (*next_block)++ * 4099 % (kLargeSize / kLargeBlock) * kLargeBlock;
        CheckStatus(QvVhdxWrite(disk, data.data(), offset, 4096), "QvVhdxWrite");
        CheckStatus(QvVhdxFlush(disk), "QvVhdxFlush");
    }
    return Now() - start;
}

// The plain file's least for the same: the 4 KiB into new space behind its
// end, a barrier, 4 KiB in place (where a table would be), a barrier.
double PlainWriteAndFlushRuns(int fd, uint64_t* next, int count, const Buffer& data) {
    double start = Now();
    for (int i = 0; i < count; ++i) {
        PwriteOrDie(fd, data.data(), 4096, ++*next * kMiB);
        if (fdatasync(fd) != 0) Die("fdatasync failed");
        PwriteOrDie(fd, data.data(), 4096, 0);
        if (fdatasync(fd) != 0) Die("fdatasync failed");
    }
    return Now() - start;
}

}  // namespace

void RunScaleSection(Context& context) {
    const Options& options = context.options;
    RequireFree(options.dir, 4 * kGiB, "the scale section");
    const std::string large = options.dir + "/qvvhdx_bench_64tib.vhdx";
    const std::string small = options.dir + "/qvvhdx_bench_1gib.vhdx";
    const std::string plain = options.dir + "/qvvhdx_bench_flush.raw";
    Note("scale: a 64 TiB and a 1 GiB dynamic disk, 1 MiB blocks");
    CreateOrDie(large, QVVHDX_DISK_DYNAMIC, kLargeSize, kLargeBlock);
    CreateOrDie(small, QVVHDX_DISK_DYNAMIC, kSmallSize, kLargeBlock);
    // Some blocks in the large disk, so that its table is not all zeros.
    {
        QvVhdxDisk* disk = OpenDisk(large, false);
        Buffer data(4096, options.seed + 11);
        for (uint64_t i = 0; i < 64; ++i)
            CheckStatus(QvVhdxWrite(disk, data.data(), kLargeSize / 64 * i, 4096), "QvVhdxWrite");
        QvVhdxClose(disk);
    }

    Figure read_only;
    read_only.section = "scale";
    read_only.name = "read-only open+close, 64 TiB vs 1 GiB";
    read_only.unit = "opens/s";
    read_only.goal = 0.5;
    read_only.note = "both dynamic with 1 MiB blocks (513 MiB vs 1 MiB of table), " +
                     std::to_string(kOpensPerRun) + " opens per run";
    MeasureInto(&read_only, options.reps, kOpensPerRun,
                [&] {
                    context.cache.BeforeRunOn({large});
                    return OpenCloseRuns(large, true, kOpensPerRun);
                },
                [&] {
                    context.cache.BeforeRunOn({small});
                    return OpenCloseRuns(small, true, kOpensPerRun);
                });
    context.figures.push_back(read_only);

    Figure memory;
    memory.section = "scale";
    memory.name = "memory held by a read-only open of 64 TiB";
    memory.unit = "MiB";
    memory.goal = 1.0;
    memory.at_most = true;
    memory.note = "resident growth after the open and 256 reads spread over the disk, "
                  "against the bound of 16 MiB (ratio: held / bound)";
    for (int rep = 0; rep < options.reps; ++rep) {
        memory.ours.push_back(HeldByReadOnlyOpen(large, 256));
        memory.theirs.push_back(16.0);
    }
    context.figures.push_back(memory);

    Figure read_write;
    read_write.section = "scale";
    read_write.name = "read-write open+close 64 TiB vs reading its file";
    read_write.unit = "runs/s";
    read_write.goal = 0.5;
    read_write.note = "the open checks every entry of the 513 MiB table once; the reference "
                      "reads the whole file once in 1 MiB calls";
    MeasureInto(&read_write, options.reps, 1.0,
                [&] {
                    context.cache.BeforeRunOn({large});
                    return OpenCloseRuns(large, false, 1);
                },
                [&] {
                    context.cache.BeforeRunOn({large});
                    return ReadFileOnce(large);
                });
    context.figures.push_back(read_write);

    Figure flush;
    flush.section = "scale";
    flush.name = "4 KiB into a new block + flush, 64 TiB";
    flush.unit = "flushes/s";
    flush.goal = 0.5;
    flush.note = "1 MiB blocks; vs pwrite of 4 KiB behind a plain file's end + fdatasync + "
                 "pwrite of 4 KiB in place + fdatasync; " + std::to_string(kFlushesPerRun) +
                 " per run";
    {
        Buffer data(4096, options.seed + 13);
        QvVhdxDisk* disk = OpenDisk(large, false);
        uint64_t next_block = 1;
        WriteAndFlushRuns(disk, &next_block, 1, data);  // the session's first change
        Remove(plain);
        int fd = OpenOrDie(plain, O_RDWR | O_CREAT | O_TRUNC);
        PwriteOrDie(fd, data.data(), 4096, 0);
        if (fsync(fd) != 0) Die("fsync failed");
        uint64_t next_plain = 0;
        MeasureInto(&flush, options.reps, kFlushesPerRun,
                    [&] { return WriteAndFlushRuns(disk, &next_block, kFlushesPerRun, data); },
                    [&] { return PlainWriteAndFlushRuns(fd, &next_plain, kFlushesPerRun, data); });
        CloseOrDie(fd);
        QvVhdxClose(disk);
    }
    context.figures.push_back(flush);
    bool peer_ok = RunQuiet({"qemu-img", "check", "-q", "-f", "vhdx", large});
    context.checks.push_back(std::string("scale: qemu-img check of the 64 TiB disk after the "
                                         "flushes: ") + (peer_ok ? "no errors" : "FAILED"));

    if (!options.keep) {
        Remove(large);
        Remove(small);
        Remove(plain);
    }
}

}  // namespace bench
