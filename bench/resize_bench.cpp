// Growing a disk in place beside the user's way without it: a 64 GiB
// dynamic disk with 1 MiB blocks holding 4 GiB of data (64 MiB every GiB),
// `qvvhdx resize` to 2 TiB (its 1 MiB table is too small for 2 TiB and moves
// to the end of the file) against `qvvhdx convert` of the same disk into a
// new file. Each tool makes its result durable itself (the resize with its
// barriers, the convert with the flush of its new disk), so no sync()
// follows: on a shared machine it would time the other programs' writes.
// Every resize starts from a fresh copy of the disk, made and made durable
// before its clock starts.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kDiskSize = 64 * kGiB;
constexpr uint64_t kNewSize = 2 * kTiB;
constexpr uint64_t kDataPerGiB = 64 * kMiB;

void MakeDisk(const std::string& path, uint64_t seed) {
    Remove(path);
    CreateOrDie(path, QVVHDX_DISK_DYNAMIC, kDiskSize, static_cast<uint32_t>(kMiB));
    QvVhdxDisk* disk = OpenDisk(path, false);
    Buffer buffer(kMiB, seed);
    for (uint64_t gib = 0; gib < kDiskSize / kGiB; ++gib)
        for (uint64_t at = 0; at < kDataPerGiB; at += kMiB)
            CheckStatus(QvVhdxWrite(disk, buffer.data(), gib * kGiB + at, kMiB), "QvVhdxWrite");
    CheckStatus(QvVhdxFlush(disk), "QvVhdxFlush");
    QvVhdxClose(disk);
}

double TimedRun(const std::vector<std::string>& argv) {
    const double start = Now();
    if (!RunQuiet(argv)) Die("%s %s failed", argv[0].c_str(), argv[1].c_str());
    return Now() - start;
}

uint64_t TableOffset(const std::string& path) {
    QvVhdxDisk* disk = OpenDisk(path, true);
    QvVhdxInfo info{};
    info.size = sizeof info;
    CheckStatus(QvVhdxGetInfo(disk, &info), "QvVhdxGetInfo");
    QvVhdxClose(disk);
    return info.bat_offset;
}

}  // namespace

void RunResizeSection(Context& context) {
    const Options& options = context.options;
    if (options.tool.empty() || access(options.tool.c_str(), X_OK) != 0) {
        context.skipped.push_back("resize: the qvvhdx tool was not found (--tool " +
                                  (options.tool.empty() ? std::string("not given") : options.tool) + ")");
        return;
    }
    // The disk, its copy and the converted disk: 4 GiB of data each.
    RequireFree(options.dir, 13 * kGiB, "the resize section");
    const std::string prefix = options.dir + "/qvvhdx_bench_resize_" + std::to_string(static_cast<long>(getpid())) + "_";
    const std::string base = prefix + "base.vhdx";
    // The copy that is resized lies in a folder of its own: the tool opens
    // every other disk beside the one it resizes, to find its children.
    const std::string copy_folder = prefix + "alone";
    const std::string copy = copy_folder + "/copy.vhdx";
    if (!RunQuiet({"mkdir", "-p", copy_folder})) Die("cannot make %s", copy_folder.c_str());
    const std::string converted = prefix + "converted.vhdx";
    Note("resize: a 64 GiB dynamic disk (1 MiB blocks) holding 4 GiB of data");
    MakeDisk(base, options.seed + 21);

    Figure figure;
    figure.section = "resize";
    figure.name = "resize 64 GiB -> 2 TiB (table moved), vs convert";
    figure.unit = "runs/s";
    figure.goal = 50;
    MeasureInto(
        &figure, std::max(options.reps, 7), 1.0,
        [&] {
            Remove(copy);
            if (!RunQuiet({"cp", base, copy})) Die("cannot copy %s", base.c_str());
            sync();
            context.cache.BeforeRunOn({copy});
            return TimedRun({options.tool, "resize", "--force", copy, "2T"});
        },
        [&] {
            Remove(converted);
            context.cache.BeforeRunOn({base});
            return TimedRun({options.tool, "convert", base, converted});
        },
        false);
    figure.note = "table at " + std::to_string(TableOffset(base) / kMiB) + " MiB before, " +
                  std::to_string(TableOffset(copy) / kMiB) + " MiB after";
    context.figures.push_back(figure);
    const bool moved = TableOffset(copy) != TableOffset(base);
    const bool same = RunQuiet({options.tool, "check", copy});
    context.checks.push_back(std::string("resize: the table moved: ") + (moved ? "yes" : "NO") +
                             "; qvvhdx check of the resized disk: " + (same ? "clean" : "PROBLEMS"));
    if (RunQuiet({"qemu-img", "--version"})) {
        const bool qemu = RunQuiet({"qemu-img", "check", "-f", "vhdx", copy});
        context.checks.push_back(std::string("resize: qemu-img check of the resized disk: ") +
                                 (qemu ? "clean" : "PROBLEMS"));
    }
    if (!options.keep) {
        Remove(base);
        Remove(copy);
        Remove(converted);
        RunQuiet({"rmdir", copy_folder});
    }
}

}  // namespace bench
