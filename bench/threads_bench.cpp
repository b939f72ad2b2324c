// One handle read by many threads at once: random 4 KiB reads through one
// read-only handle of a 1 GiB dynamic disk from 8 threads, against the same
// number of reads from 1 thread through the same kind of handle, with the
// disk's file wholly in the cache, so that the figure is the library's own
// parallelism (the file system serves cached pages to any number of readers).
#include <random>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kSize = kGiB;
constexpr uint32_t kBlockSize = 32 * kMiB;
constexpr uint64_t kCall = 4096;
constexpr int kThreads = 8;
constexpr uint64_t kReadsPerRun = 400000;

// Seconds of kReadsPerRun random reads shared out among `threads` threads,
// all through one handle opened for the run.
double RandomReads(Context& context, const std::string& path, int threads) {
    context.cache.Warm({path});
    QvVhdxDisk* disk = OpenDisk(path, true);
    const uint64_t per_thread = kReadsPerRun / threads;
    std::vector<std::thread> workers;
    const double start = Now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Buffer buffer(kCall, 0);
            std::mt19937_64 random(context.options.seed + t);
            for (uint64_t i = 0; i < per_thread; ++i) {
                const uint64_t offset = random() % (kSize / kCall) * kCall;
                CheckStatus(QvVhdxRead(disk, buffer.data(), offset, kCall), "QvVhdxRead");
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    const double seconds = Now() - start;
    QvVhdxClose(disk);
    return seconds;
}

}  // namespace

void RunThreadsSection(Context& context) {
    const Options& options = context.options;
    const std::string path = options.dir + "/threads.vhdx";
    RequireFree(options.dir, kSize + 64 * kMiB, "the threads section");
    CreateOrDie(path, QVVHDX_DISK_DYNAMIC, kSize, kBlockSize);
    {
        QvVhdxDisk* disk = OpenDisk(path, false);
        Buffer data(kMiB, options.seed + 21);
        FillDisk(disk, kSize, data);
        QvVhdxClose(disk);
    }
    Figure figure;
    figure.section = "threads";
    figure.name = "random 4 KiB reads, one handle, 8 threads vs 1";
    figure.unit = "reads/s";
    figure.goal = 4.0;
    figure.note = "1 GiB dynamic disk (32 MiB blocks, all written), read-only handle, file "
                  "wholly cached before each run";
    const double work = static_cast<double>(kReadsPerRun);
    MeasureInto(&figure, options.reps, work, [&] { return RandomReads(context, path, kThreads); },
                [&] { return RandomReads(context, path, 1); });
    context.figures.push_back(figure);
    if (!options.keep) Remove(path);
}

}  // namespace bench
