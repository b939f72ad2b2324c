// Disk I/O beside pread/pwrite of a plain file.
//
// A dynamic disk (32 MiB blocks) made by QvVhdxCreate is written, read and
// rewritten through the exported C interface only, and a plain file of the
// same size takes the same calls with the same bytes at the same offsets in
// the same run. Where the page cache is dropped before the timed runs, the
// reads and rewrites are measured a second time with both sides' files
// wholly cached, which shows the library's own cost per call.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kSequentialCall = kMiB;
constexpr uint64_t kRandomCall = 4096;
constexpr uint32_t kBlockSize = 32 * kMiB;

struct IoSetup {
    Context* context;
    uint64_t size;
    std::string disk_path;
    std::string raw_path;
    std::vector<uint64_t> offsets;  // the random calls, 4 KiB aligned
    bool warm = false;              // this pass reads from a warm cache

    void BeforeRun(const std::string& path) {
        if (warm)
            context->cache.Warm({path});
        else
            context->cache.BeforeRunOn({path});
    }
};

double LibrarySequentialWrite(IoSetup& setup, const Buffer& data) {
    CreateOrDie(setup.disk_path, QVVHDX_DISK_DYNAMIC, setup.size, kBlockSize);
    setup.context->cache.BeforeWriteRun();
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, false);
    double start = Now();
    FillDisk(disk, setup.size, data);
    QvVhdxClose(disk);
    return Now() - start;
}

double RawSequentialWrite(IoSetup& setup, const Buffer& data) {
    Remove(setup.raw_path);
    int fd = OpenOrDie(setup.raw_path, O_WRONLY | O_CREAT | O_TRUNC);
    setup.context->cache.BeforeWriteRun();
    double start = Now();
    for (uint64_t offset = 0; offset < setup.size; offset += kSequentialCall)
        PwriteOrDie(fd, data.data(), kSequentialCall, offset);
    if (fsync(fd) != 0) Die("fsync failed");
    CloseOrDie(fd);
    return Now() - start;
}

// Sequential reads, both sides in one pass: 64 MiB of the disk and then the
// same 64 MiB of the plain file (the order turning each time), each file read
// front to back in 1 MiB calls, so that the device's changing speed falls on
// both sides alike. Adds each side's seconds.
constexpr uint64_t kSequentialStretch = 64 * kMiB;

void InterleavedSequentialReads(IoSetup& setup, double* library_seconds, double* raw_seconds) {
    if (setup.warm)
        setup.context->cache.Warm({setup.disk_path, setup.raw_path});
    else
        setup.context->cache.BeforeRunOn({setup.disk_path, setup.raw_path});
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, true);
    int fd = OpenOrDie(setup.raw_path, O_RDONLY);
    Buffer buffer(kSequentialCall, 0);
    *library_seconds = 0;
    *raw_seconds = 0;
    for (uint64_t first = 0, turn = 0; first < setup.size; first += kSequentialStretch, ++turn) {
        const uint64_t end = std::min(setup.size, first + kSequentialStretch);
        for (int side = 0; side < 2; ++side) {
            const bool library = (side == 0) == (turn % 2 == 0);
            double start = Now();
            if (library) {
                for (uint64_t offset = first; offset < end; offset += kSequentialCall)
                    CheckStatus(QvVhdxRead(disk, buffer.data(), offset, kSequentialCall),
                                "QvVhdxRead");
                *library_seconds += Now() - start;
            } else {
                for (uint64_t offset = first; offset < end; offset += kSequentialCall)
                    PreadOrDie(fd, buffer.data(), kSequentialCall, offset);
                *raw_seconds += Now() - start;
            }
        }
    }
    CloseOrDie(fd);
    QvVhdxClose(disk);
}

// Random reads, both sides in one pass: the calls go in batches of 1000,
// a batch on the disk and then the same offsets on the plain file (the
// order turning each batch), so that the device's changing speed on a
// shared machine falls on both sides alike. Adds each side's seconds.
constexpr size_t kRandomBatch = 1000;

void InterleavedRandomReads(IoSetup& setup, double* library_seconds, double* raw_seconds) {
    if (setup.warm)
        setup.context->cache.Warm({setup.disk_path, setup.raw_path});
    else
        setup.context->cache.BeforeRunOn({setup.disk_path, setup.raw_path});
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, true);
    int fd = OpenOrDie(setup.raw_path, O_RDONLY);
    Buffer buffer(kRandomCall, 0);
    *library_seconds = 0;
    *raw_seconds = 0;
    const std::vector<uint64_t>& offsets = setup.offsets;
    for (size_t first = 0, batch = 0; first < offsets.size(); first += kRandomBatch, ++batch) {
        const size_t end = std::min(offsets.size(), first + kRandomBatch);
        for (int side = 0; side < 2; ++side) {
            const bool library = (side == 0) == (batch % 2 == 0);
            double start = Now();
            if (library) {
                for (size_t i = first; i < end; ++i)
                    CheckStatus(QvVhdxRead(disk, buffer.data(), offsets[i], kRandomCall),
                                "QvVhdxRead");
                *library_seconds += Now() - start;
            } else {
                for (size_t i = first; i < end; ++i)
                    PreadOrDie(fd, buffer.data(), kRandomCall, offsets[i]);
                *raw_seconds += Now() - start;
            }
        }
    }
    CloseOrDie(fd);
    QvVhdxClose(disk);
}

// Random writes into present blocks, then made durable on both sides:
// QvVhdxFlush makes every write since the last flush durable (one barrier,
// the table unchanged), the plain file takes one fdatasync.
double LibraryRandomWrite(IoSetup& setup, const Buffer& data) {
    setup.BeforeRun(setup.disk_path);
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, false);
    double start = Now();
    for (uint64_t offset : setup.offsets)
        CheckStatus(QvVhdxWrite(disk, data.data(), offset, kRandomCall), "QvVhdxWrite");
    CheckStatus(QvVhdxFlush(disk), "QvVhdxFlush");
    double seconds = Now() - start;
    QvVhdxClose(disk);
    return seconds;
}

double RawRandomWrite(IoSetup& setup, const Buffer& data) {
    setup.BeforeRun(setup.raw_path);
    int fd = OpenOrDie(setup.raw_path, O_WRONLY);
    double start = Now();
    for (uint64_t offset : setup.offsets) PwriteOrDie(fd, data.data(), kRandomCall, offset);
    if (fdatasync(fd) != 0) Die("fdatasync failed");
    double seconds = Now() - start;
    CloseOrDie(fd);
    return seconds;
}

// The disk and the plain file hold the same bytes, and those are the ones
// written (sampled: 64 whole MiB and 64 of the random writes).
void CheckContents(IoSetup& setup, const Buffer& sequential, const Buffer& random,
                   bool random_written) {
    QvVhdxDisk* disk = OpenDisk(setup.disk_path, true);
    QvVhdxSizes sizes;
    CheckStatus(QvVhdxGetSize(disk, &sizes), "QvVhdxGetSize");
    if (sizes.sector_size * sizes.sector_count != setup.size)
        Die("the disk reports %llu sectors of %llu bytes",
            static_cast<unsigned long long>(sizes.sector_count),
            static_cast<unsigned long long>(sizes.sector_size));
    int fd = OpenOrDie(setup.raw_path, O_RDONLY);
    Buffer from_disk(kSequentialCall, 0);
    Buffer from_raw(kSequentialCall, 0);
    Random pick(setup.context->options.seed ^ 0x5555);
    for (int i = 0; i < 64; ++i) {
        uint64_t offset = (pick.Next() % (setup.size / kSequentialCall)) * kSequentialCall;
        CheckStatus(QvVhdxRead(disk, from_disk.data(), offset, kSequentialCall), "QvVhdxRead");
        PreadOrDie(fd, from_raw.data(), kSequentialCall, offset);
        if (std::memcmp(from_disk.data(), from_raw.data(), kSequentialCall) != 0)
            Die("disk and plain file differ in the MiB at %llu",
                static_cast<unsigned long long>(offset));
        if (!random_written &&
            std::memcmp(from_disk.data(), sequential.data(), kSequentialCall) != 0)
            Die("the disk does not hold the written bytes at %llu",
                static_cast<unsigned long long>(offset));
    }
    if (random_written) {
        for (size_t i = 0; i < setup.offsets.size(); i += setup.offsets.size() / 64 + 1) {
            CheckStatus(QvVhdxRead(disk, from_disk.data(), setup.offsets[i], kRandomCall),
                        "QvVhdxRead");
            if (std::memcmp(from_disk.data(), random.data(), kRandomCall) != 0)
                Die("a random write at %llu is missing",
                    static_cast<unsigned long long>(setup.offsets[i]));
        }
    }
    CloseOrDie(fd);
    QvVhdxClose(disk);
}

Figure NewFigure(const char* name, const char* unit, double goal, const std::string& note) {
    Figure figure;
    figure.section = "I/O";
    figure.name = name;
    figure.unit = unit;
    figure.goal = goal;
    figure.note = note;
    return figure;
}

// The reads and rewrites of one cache state.
void MeasureReadsAndRewrites(IoSetup& setup, const Buffer& rewrite, const std::string& note) {
    Context& context = *setup.context;
    const int reps = context.options.reps;
    const double mib = static_cast<double>(setup.size / kMiB);
    const double ops = static_cast<double>(setup.offsets.size());
    const double goal_read = setup.warm ? 0 : 0.9;
    const char* suffix = setup.warm ? ", cached" : "";

    Figure read = NewFigure((std::string("sequential read 1 MiB") + suffix).c_str(), "MiB/s",
                            goal_read, note + "; both sides in one pass, 64 MiB in turn");
    for (int rep = -1; rep < reps; ++rep) {
        Note("  %s, run %d of %d", read.name.c_str(), rep + 1, reps);
        double library = 0;
        double raw = 0;
        InterleavedSequentialReads(setup, &library, &raw);
        if (rep < 0) continue;  // the settling run
        read.ours.push_back(mib / library);
        read.theirs.push_back(mib / raw);
    }
    context.figures.push_back(read);

    Figure random_read =
        NewFigure((std::string("random read 4 KiB") + suffix).c_str(), "IOPS", goal_read,
                  note + "; both sides in one pass, batches of 1000 calls in turn");
    for (int rep = -1; rep < reps; ++rep) {
        Note("  %s, run %d of %d", random_read.name.c_str(), rep + 1, reps);
        double library = 0;
        double raw = 0;
        InterleavedRandomReads(setup, &library, &raw);
        if (rep < 0) continue;  // the settling run
        random_read.ours.push_back(ops / library);
        random_read.theirs.push_back(ops / raw);
    }
    context.figures.push_back(random_read);

    Figure random_write = NewFigure((std::string("random write 4 KiB") + suffix).c_str(), "IOPS",
                                    0, note + "; then made durable (QvVhdxFlush vs fdatasync)");
    MeasureInto(&random_write, reps, ops, [&] { return LibraryRandomWrite(setup, rewrite); },
                [&] { return RawRandomWrite(setup, rewrite); });
    context.figures.push_back(random_write);
}

}  // namespace

void RunIoSection(Context& context) {
    const Options& options = context.options;
    IoSetup setup{&context, options.size_mib * kMiB, options.dir + "/qvvhdx_bench_io.vhdx",
                  options.dir + "/qvvhdx_bench_io.raw", {}};
    RequireFree(options.dir, 2 * setup.size + 64 * kMiB, "the I/O section");

    Random random(options.seed);
    setup.offsets.resize(options.random_ops);
    for (uint64_t& offset : setup.offsets)
        offset = (random.Next() % (setup.size / kRandomCall)) * kRandomCall;
    Buffer sequential(kSequentialCall, options.seed);
    Buffer rewrite(kRandomCall, options.seed + 1);

    Note("I/O: %llu MiB dynamic disk (32 MiB blocks) vs a plain file",
         static_cast<unsigned long long>(options.size_mib));
    const std::string cold = context.cache.drops() ? "cache dropped before each run"
                                                   : "both files cached before each run";
    const double mib = static_cast<double>(options.size_mib);
    Figure write = NewFigure("sequential write 1 MiB", "MiB/s", 0.9,
                             "new disk vs new file, incl. flush/fsync; cache dropped before");
    MeasureInto(&write, options.reps, mib, [&] { return LibrarySequentialWrite(setup, sequential); },
                [&] { return RawSequentialWrite(setup, sequential); });
    context.figures.push_back(write);
    CheckContents(setup, sequential, rewrite, false);

    MeasureReadsAndRewrites(setup, rewrite, cold);
    if (context.cache.drops()) {
        setup.warm = true;
        MeasureReadsAndRewrites(setup, rewrite, "both files wholly cached");
    }
    CheckContents(setup, sequential, rewrite, true);

    bool peer_ok = RunQuiet({"qemu-img", "check", "-f", "vhdx", setup.disk_path});
    context.checks.push_back(std::string("I/O: disk and plain file agree (sampled); qemu-img "
                                         "check of the disk: ") +
                             (peer_ok ? "no errors" : "FAILED"));
    if (!options.keep) {
        Remove(setup.disk_path);
        Remove(setup.raw_path);
    }
}

}  // namespace bench
