// Differencing disks: a sequential read through a chain three deep whose
// data all lies in the base, beside the same read on the base alone; and the
// first write of every block of a child, where each block first receives the
// parent's data, beside the same writes on a new dynamic disk.
#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kCall = kMiB;
constexpr uint32_t kBlockSize = 32 * kMiB;
// A new child takes 2 MiB blocks whatever the record asks for; the dynamic
// disk that takes the same writes gets the same blocks.
constexpr uint32_t kChildBlockSize = 2 * kMiB;

struct ChainSetup {
    Context* context;
    uint64_t size;
    std::string base;
    std::string middle;
    std::string top;
    std::string child;    // written child of the base
    std::string dynamic;  // the dynamic disk taking the same writes
    bool warm = false;

    void BeforeRun(const std::vector<std::string>& paths) {
        if (warm)
            context->cache.Warm(paths);
        else
            context->cache.BeforeRunOn(paths);
    }
};

double ReadWhole(ChainSetup& setup, const std::string& path,
                 const std::vector<std::string>& files) {
    setup.BeforeRun(files);
    QvVhdxDisk* disk = OpenDisk(path, true);
    Buffer buffer(kCall, 0);
    double start = Now();
    for (uint64_t offset = 0; offset < setup.size; offset += kCall)
        CheckStatus(QvVhdxRead(disk, buffer.data(), offset, kCall), "QvVhdxRead");
    double seconds = Now() - start;
    QvVhdxClose(disk);
    return seconds;
}

// A new disk (a child of the base, or a dynamic disk) written whole in 1 MiB
// calls, flushed and closed.
// With `parent_cached`, the base is read wholly into the cache first (on both
// sides, though only the child reads it), which leaves the library's own
// cost of composing each block.
double WriteWhole(ChainSetup& setup, const std::string& path, bool child, const Buffer& data,
                  bool parent_cached = false) {
    CreateOrDie(path, child ? QVVHDX_DISK_DIFFERENCING : QVVHDX_DISK_DYNAMIC, setup.size,
                kChildBlockSize, child ? setup.base.c_str() : nullptr);
    setup.context->cache.BeforeWriteRun();
    if (parent_cached) setup.context->cache.Warm({setup.base});
    QvVhdxDisk* disk = OpenDisk(path, false);
    double start = Now();
    FillDisk(disk, setup.size, data);
    QvVhdxClose(disk);
    return Now() - start;
}

// The top of the chain reads as the base, sampled a MiB at a time.
void CheckSameBytes(const std::string& a, const std::string& b, uint64_t size, uint64_t seed) {
    QvVhdxDisk* first = OpenDisk(a, true);
    QvVhdxDisk* second = OpenDisk(b, true);
    Buffer one(kCall, 0);
    Buffer two(kCall, 0);
    Random pick(seed);
    for (int i = 0; i < 64; ++i) {
        uint64_t offset = (pick.Next() % (size / kCall)) * kCall;
        CheckStatus(QvVhdxRead(first, one.data(), offset, kCall), "QvVhdxRead");
        CheckStatus(QvVhdxRead(second, two.data(), offset, kCall), "QvVhdxRead");
        if (std::memcmp(one.data(), two.data(), kCall) != 0)
            Die("%s and %s differ in the MiB at %llu", a.c_str(), b.c_str(),
                static_cast<unsigned long long>(offset));
    }
    QvVhdxClose(second);
    QvVhdxClose(first);
}

}  // namespace

void RunChainSection(Context& context) {
    const Options& options = context.options;
    ChainSetup setup{&context,
                     options.size_mib * kMiB,
                     options.dir + "/qvvhdx_bench_base.vhdx",
                     options.dir + "/qvvhdx_bench_middle.vhdx",
                     options.dir + "/qvvhdx_bench_top.vhdx",
                     options.dir + "/qvvhdx_bench_child.vhdx",
                     options.dir + "/qvvhdx_bench_dynamic.vhdx"};
    RequireFree(options.dir, 3 * setup.size, "the differencing section");

    Note("differencing: %llu MiB base, chain three deep",
         static_cast<unsigned long long>(options.size_mib));
    Buffer base_data(kCall, options.seed + 7);
    CreateOrDie(setup.base, QVVHDX_DISK_DYNAMIC, setup.size, kBlockSize);
    {
        QvVhdxDisk* base = OpenDisk(setup.base, false);
        FillDisk(base, setup.size, base_data);
        QvVhdxClose(base);
    }
    Remove(setup.middle);
    QvVhdxStatus status =
        TryCreate(setup.middle, QVVHDX_DISK_DIFFERENCING, setup.size, kBlockSize, setup.base.c_str());
    if (status.code != QVVHDX_OK) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "differencing: QvVhdxCreate of a child failed with %d; not measured",
                      status.code);
        context.skipped.push_back(reason);
        Remove(setup.base);
        Remove(setup.middle);
        return;
    }
    CreateOrDie(setup.top, QVVHDX_DISK_DIFFERENCING, setup.size, kBlockSize,
                setup.middle.c_str());
    CheckSameBytes(setup.top, setup.base, setup.size, options.seed ^ 0x77);

    const double mib = static_cast<double>(options.size_mib);
    const std::vector<std::string> chain_files{setup.top, setup.middle, setup.base};
    for (int pass = 0; pass < (context.cache.drops() ? 2 : 1); ++pass) {
        setup.warm = pass == 1;
        Figure read;
        read.section = "differencing";
        read.name = setup.warm ? "chain read 1 MiB, 3 deep, cached" : "chain read 1 MiB, 3 deep";
        read.unit = "MiB/s";
        read.goal = setup.warm ? 0 : 0.8;
        read.note = std::string("top of base<-middle<-top (32 MiB blocks, children 2 MiB) vs "
                                "the base alone; ") +
                    (setup.warm ? "files wholly cached"
                                : context.cache.drops() ? "cache dropped before each run"
                                                        : "files cached before each run");
        MeasureInto(&read, options.reps, mib,
                    [&] { return ReadWhole(setup, setup.top, chain_files); },
                    [&] { return ReadWhole(setup, setup.base, {setup.base}); });
        context.figures.push_back(read);
    }

    Buffer child_data(kCall, options.seed + 9);
    Figure write;
    write.section = "differencing";
    write.name = "first write of every block of a child";
    write.unit = "MiB/s";
    write.goal = 0.9;
    write.note = "new child of the base vs new dynamic disk, both 2 MiB blocks, whole disk in "
                 "1 MiB calls, incl. flush/fsync; each block first receives the parent's data "
                 "(cache dropped: the child reads its base from the device)";
    MeasureInto(&write, options.reps, mib,
                [&] { return WriteWhole(setup, setup.child, true, child_data); },
                [&] { return WriteWhole(setup, setup.dynamic, false, child_data); });
    context.figures.push_back(write);
    CheckSameBytes(setup.child, setup.dynamic, setup.size, options.seed ^ 0x99);
    if (context.cache.drops()) {
        Figure cached;
        cached.section = "differencing";
        cached.name = "first write of every block of a child, base cached";
        cached.unit = "MiB/s";
        cached.goal = 0.9;
        cached.note = "as above, with the base wholly in the cache before each run: the child "
                      "must read its parent's data, the dynamic disk reads nothing";
        MeasureInto(&cached, options.reps, mib,
                    [&] { return WriteWhole(setup, setup.child, true, child_data, true); },
                    [&] { return WriteWhole(setup, setup.dynamic, false, child_data, true); });
        context.figures.push_back(cached);
    }
    context.checks.push_back("differencing: the chain's top reads as the base, the written "
                             "child as the dynamic disk (sampled)");

    if (!options.keep) {
        for (const std::string& path :
             {setup.top, setup.middle, setup.base, setup.child, setup.dynamic})
            Remove(path);
    }
}

}  // namespace bench
