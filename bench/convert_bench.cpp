// `qvvhdx convert` beside `qemu-img convert`: a 4 GiB raw image half filled
// with data (64 MiB of pseudo-random bytes, then a 64 MiB hole, in turn) to a
// dynamic disk with 32 MiB blocks, and that disk back to a raw image. The
// input is uncached before each run where the cache can be dropped, and both
// sides' times include a sync() afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kImageSize = 4 * kGiB;
constexpr uint64_t kExtent = 64 * kMiB;

void MakeHalfFilledImage(const std::string& path, uint64_t seed) {
    Remove(path);
    int fd = OpenOrDie(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (ftruncate(fd, static_cast<off_t>(kImageSize)) != 0) Die("cannot size %s", path.c_str());
    Buffer data(kMiB, seed);
    for (uint64_t extent = 0; extent < kImageSize; extent += 2 * kExtent) {
        for (uint64_t offset = extent; offset < extent + kExtent; offset += kMiB) {
            // Every MiB differs from the others.
            std::memcpy(data.data(), &offset, sizeof offset);
            PwriteOrDie(fd, data.data(), kMiB, offset);
        }
    }
    if (fsync(fd) != 0) Die("fsync failed");
    CloseOrDie(fd);
}

double TimedConvert(Context& context, const std::string& input, const std::string& output,
                    const std::vector<std::string>& argv) {
    Remove(output);
    context.cache.BeforeRunOn({input});
    return RunTimed(argv);
}

Figure NewFigure(const char* name) {
    Figure figure;
    figure.section = "convert";
    figure.name = name;
    figure.unit = "converts/s";
    figure.goal = 1.0;
    return figure;
}

}  // namespace

void RunConvertSection(Context& context) {
    const Options& options = context.options;
    if (options.tool.empty() || access(options.tool.c_str(), X_OK) != 0) {
        context.skipped.push_back("convert: the qvvhdx tool was not found (--tool " +
                                  (options.tool.empty() ? std::string("not given") : options.tool) +
                                  ")");
        return;
    }
    if (!RunQuiet({"qemu-img", "--version"})) {
        context.skipped.push_back("convert: qemu-img not found");
        return;
    }
    RequireFree(options.dir, 4 * (kImageSize / 2) + 512 * kMiB, "the convert section");
    const std::string raw = options.dir + "/qvvhdx_bench_convert_in.raw";
    const std::string ours_vhdx = options.dir + "/qvvhdx_bench_convert_ours.vhdx";
    const std::string theirs_vhdx = options.dir + "/qvvhdx_bench_convert_qemu.vhdx";
    const std::string ours_raw = options.dir + "/qvvhdx_bench_convert_ours.raw";
    const std::string theirs_raw = options.dir + "/qvvhdx_bench_convert_qemu.raw";
    Note("convert: 4 GiB raw image half filled");
    MakeHalfFilledImage(raw, options.seed + 11);

    Figure to_vhdx = NewFigure("convert raw -> dynamic VHDX");
    MeasureInto(
        &to_vhdx, options.reps, 1.0,
        [&] {
            return TimedConvert(context, raw, ours_vhdx,
                                {options.tool, "convert", "-O", "vhdx", "-t", "dynamic", "-b",
                                 "32M", raw, ours_vhdx});
        },
        [&] {
            return TimedConvert(context, raw, theirs_vhdx,
                                {"qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o",
                                 "subformat=dynamic,block_size=32M", raw, theirs_vhdx});
        },
        false);
    to_vhdx.note = "32 MiB blocks both; ours " + std::to_string(AllocatedBytes(ours_vhdx) / kMiB) +
                   " MiB allocated, qemu-img's " +
                   std::to_string(AllocatedBytes(theirs_vhdx) / kMiB) + " MiB";
    context.figures.push_back(to_vhdx);
    bool same_vhdx = RunQuiet({"qemu-img", "compare", "-q", "-f", "raw", "-F", "vhdx", raw,
                               ours_vhdx});

    // Both read the disk our tool made.
    Figure to_raw = NewFigure("convert dynamic VHDX -> raw");
    MeasureInto(
        &to_raw, options.reps, 1.0,
        [&] {
            return TimedConvert(context, ours_vhdx, ours_raw,
                                {options.tool, "convert", "-O", "raw", ours_vhdx, ours_raw});
        },
        [&] {
            return TimedConvert(context, ours_vhdx, theirs_raw,
                                {"qemu-img", "convert", "-f", "vhdx", "-O", "raw", ours_vhdx,
                                 theirs_raw});
        },
        false);
    to_raw.note = "input: our tool's disk; ours " + std::to_string(AllocatedBytes(ours_raw) / kMiB) +
                  " MiB allocated, qemu-img's " +
                  std::to_string(AllocatedBytes(theirs_raw) / kMiB) + " MiB";
    context.figures.push_back(to_raw);
    bool same_raw = RunQuiet({"cmp", "-s", raw, ours_raw}) && RunQuiet({"cmp", "-s", raw, theirs_raw});
    context.checks.push_back(std::string("convert: our VHDX holds the raw image (qemu-img "
                                         "compare): ") +
                             (same_vhdx ? "yes" : "NO") +
                             "; both raw outputs equal the input: " + (same_raw ? "yes" : "NO"));

    if (!options.keep) {
        for (const std::string& path : {raw, ours_vhdx, theirs_vhdx, ours_raw, theirs_raw})
            Remove(path);
    }
}

}  // namespace bench
