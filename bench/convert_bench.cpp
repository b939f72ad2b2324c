// `qvvhdx convert` beside `qemu-img convert`: a 1 GiB raw image with data in
// every other 2 MiB (pseudo-random bytes, then a 2 MiB hole, in turn) to a
// dynamic disk with 32 MiB blocks, and that disk back to a raw image, on a
// memory file system (/dev/shm, or the benchmark folder when there is none),
// so that the figure is the tools' own cost and not the disk's. Beside each,
// a floor: what the output's file alone costs when the plainest program
// writes it from memory on one thread, against the same qemu-img run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kImageSize = 1 * kGiB;
constexpr uint64_t kExtent = 2 * kMiB;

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

// The least a dynamic output with reserved blocks costs: the header area,
// then for every 32 MiB block its reservation (fallocate of the block, the
// file's size past it) and the block's data from memory, as the library
// grows a disk's file. `data` is the 2 MiB written into every other 2 MiB.
double TimedReservedBlocks(const std::string& output, const Buffer& data) {
    Remove(output);
    const double start = Now();
    const int fd = OpenOrDie(output, O_RDWR | O_CREAT | O_TRUNC);
    constexpr uint64_t kHeaderArea = 4 * kMiB;
    constexpr uint64_t kBlock = 32 * kMiB;
    if (ftruncate(fd, static_cast<off_t>(kHeaderArea)) != 0) Die("cannot size %s", output.c_str());
    for (uint64_t block = 0; block < kImageSize / kBlock; ++block) {
        const uint64_t base = kHeaderArea + block * kBlock;
        if (fallocate(fd, 0, static_cast<off_t>(base), static_cast<off_t>(kBlock)) != 0 ||
            ftruncate(fd, static_cast<off_t>(base + kBlock)) != 0)
            Die("cannot reserve a block of %s", output.c_str());
        for (uint64_t at = 0; at < kBlock; at += 2 * kExtent)
            PwriteOrDie(fd, data.data(), kExtent, base + at);
    }
    if (fdatasync(fd) != 0) Die("fdatasync failed");
    CloseOrDie(fd);
    return Now() - start;
}

// The least a sparse raw output costs: the data written from memory into a
// new file of the image's size, one thread.
double TimedSparseWrite(const std::string& output, const Buffer& data) {
    Remove(output);
    const double start = Now();
    const int fd = OpenOrDie(output, O_RDWR | O_CREAT | O_TRUNC);
    if (ftruncate(fd, static_cast<off_t>(kImageSize)) != 0) Die("cannot size %s", output.c_str());
    for (uint64_t at = 0; at < kImageSize; at += 2 * kExtent) PwriteOrDie(fd, data.data(), kExtent, at);
    if (fdatasync(fd) != 0) Die("fdatasync failed");
    CloseOrDie(fd);
    return Now() - start;
}

// Files on a memory file system have nothing to write back, so no sync()
// follows (it would only time the other programs' dirty pages).
double TimedConvert(const std::string& output, const std::vector<std::string>& argv) {
    Remove(output);
    const double start = Now();
    if (!RunQuiet(argv)) Die("convert failed");
    return Now() - start;
}

std::string MemoryFolder(const std::string& fallback) {
    struct stat info {};
    if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return fallback;
}

Figure NewFigure(const char* name, double goal = 1.5) {
    Figure figure;
    figure.section = "convert";
    figure.name = name;
    figure.unit = "converts/s";
    figure.goal = goal;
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
    const std::string folder = MemoryFolder(options.dir);
    // At most at once: the input and both raw outputs (512 MiB each), our
    // VHDX and a floor file (1028 MiB each), qemu-img's VHDX (513 MiB).
    RequireFree(folder, 9 * (kImageSize / 2) + 512 * kMiB, "the convert section");
    // Names of this run's own: /dev/shm is shared by whatever else runs.
    const std::string prefix =
        folder + "/qvvhdx_bench_convert_" + std::to_string(static_cast<long>(getpid())) + "_";
    const std::string raw = prefix + "in.raw";
    const std::string ours_vhdx = prefix + "ours.vhdx";
    const std::string theirs_vhdx = prefix + "qemu.vhdx";
    const std::string ours_raw = prefix + "ours.raw";
    const std::string theirs_raw = prefix + "qemu.raw";
    Note("convert: 1 GiB raw image, data in every other 2 MiB, in %s", folder.c_str());
    MakeHalfFilledImage(raw, options.seed + 11);

    Figure to_vhdx = NewFigure("convert raw -> dynamic VHDX");
    MeasureInto(
        &to_vhdx, std::max(options.reps, 7), 1.0,
        [&] {
            return TimedConvert(ours_vhdx,
                                {options.tool, "convert", "-O", "vhdx", "-t", "dynamic", "-b",
                                 "32M", raw, ours_vhdx});
        },
        [&] {
            return TimedConvert(theirs_vhdx,
                                {"qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o",
                                 "subformat=dynamic,block_size=32M", raw, theirs_vhdx});
        },
        true);
    to_vhdx.note = "32 MiB blocks both; ours " + std::to_string(AllocatedBytes(ours_vhdx) / kMiB) +
                   " MiB allocated, qemu-img's " +
                   std::to_string(AllocatedBytes(theirs_vhdx) / kMiB) + " MiB";
    context.figures.push_back(to_vhdx);
    const Buffer data(kExtent, options.seed + 12);
    const std::string floor_file = prefix + "floor";
    Figure vhdx_floor = NewFigure("floor: reserved blocks + data, vs raw -> VHDX", 0);
    MeasureInto(
        &vhdx_floor, std::max(options.reps, 7), 1.0,
        [&] { return TimedReservedBlocks(floor_file, data); },
        [&] {
            return TimedConvert(theirs_vhdx,
                                {"qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o",
                                 "subformat=dynamic,block_size=32M", raw, theirs_vhdx});
        },
        true);
    vhdx_floor.note = "1 GiB reserved in 32 MiB blocks and 512 MiB written from memory, "
                      "in this process, against qemu-img's whole convert";
    context.figures.push_back(vhdx_floor);
    bool same_vhdx = RunQuiet({"qemu-img", "compare", "-q", "-f", "raw", "-F", "vhdx", raw,
                               ours_vhdx});

    // Both read the disk our tool made.
    Figure to_raw = NewFigure("convert dynamic VHDX -> raw");
    MeasureInto(
        &to_raw, std::max(options.reps, 7), 1.0,
        [&] {
            return TimedConvert(ours_raw,
                                {options.tool, "convert", "-O", "raw", ours_vhdx, ours_raw});
        },
        [&] {
            return TimedConvert(theirs_raw,
                                {"qemu-img", "convert", "-f", "vhdx", "-O", "raw", ours_vhdx,
                                 theirs_raw});
        },
        true);
    to_raw.note = "input: our tool's disk; ours " + std::to_string(AllocatedBytes(ours_raw) / kMiB) +
                  " MiB allocated, qemu-img's " +
                  std::to_string(AllocatedBytes(theirs_raw) / kMiB) + " MiB";
    context.figures.push_back(to_raw);
    Figure raw_floor = NewFigure("floor: sparse data write, vs VHDX -> raw", 0);
    MeasureInto(
        &raw_floor, std::max(options.reps, 7), 1.0,
        [&] { return TimedSparseWrite(floor_file, data); },
        [&] {
            return TimedConvert(theirs_raw, {"qemu-img", "convert", "-f", "vhdx", "-O", "raw",
                                             ours_vhdx, theirs_raw});
        },
        true);
    raw_floor.note = "512 MiB written from memory into a new sparse file, one thread, in this "
                     "process, against qemu-img's whole convert";
    context.figures.push_back(raw_floor);
    Remove(floor_file);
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
