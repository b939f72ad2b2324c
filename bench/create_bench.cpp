// Creating disks beside `qemu-img create -f vhdx` of the same disk: a 16 GiB
// fixed disk and a 64 TiB dynamic disk with 1 MiB blocks. Both sides' times
// include a sync() afterwards, so neither gains by leaving the file's bytes in
// the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

// Times disk creation in pairs, one side making a VHDX file through the library or its tool, the
// other qemu-img or a bare fallocate. Each timing function deletes its target, calls sync() and
// returns the seconds of one creation, leaving the file in place. RunCreateSection hands these
// functions to MeasureInto as callbacks, then reads sizes from the files the last run left, so
// measuring, describing, checking and deleting must stay in that order. Results go into the shared
// Context as figures, checks and skipped notes.
struct CreateCase {
    const char* name;
    uint32_t disk_type;
    uint64_t size;
    uint32_t block_size;
    // The strings from here on repeat disk_type, size and block_size for the two command lines.
    // Nothing compares them with the numbers, so change both together, or the two sides make
    // different disks. qemu_size also feeds the tool's -s.
    const char* qemu_options;
    const char* qemu_size;
    const char* tool_type;
    const char* tool_block;
};

double OursOnce(const CreateCase& c, const std::string& path) {
    Remove(path);
    // Flushes what earlier runs left dirty before the clock starts; otherwise the sync() inside
    // the timed span would pay for it.
    sync();
    double start = Now();
    CheckStatus(TryCreate(path, c.disk_type, c.size, c.block_size, nullptr), "QvVhdxCreate");
    sync();
    return Now() - start;
}

// The same disk made by the qvvhdx tool: a program started as qemu-img is.
double ToolOnce(const CreateCase& c, const std::string& tool, const std::string& path) {
    Remove(path);
    sync();
    return RunTimed({tool, "create", "-t", c.tool_type, "-s", c.qemu_size, "-b", c.tool_block,
                     "--logical", "512", "--physical", "4096", path});
}

double TheirsOnce(const CreateCase& c, const std::string& path) {
    Remove(path);
    sync();
    return RunTimed({"qemu-img", "create", "-q", "-f", "vhdx", "-o", c.qemu_options, path,
                     c.qemu_size});
}

// The least a fixed disk's file costs: its space reserved and made durable.
double FallocateOnce(const std::string& path, uint64_t size) {
    Remove(path);
    sync();
    double start = Now();
    int fd = OpenOrDie(path, O_WRONLY | O_CREAT | O_TRUNC);
    // posix_fallocate returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    if (posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) Die("posix_fallocate failed");
    if (fsync(fd) != 0) Die("fsync failed");
    CloseOrDie(fd);
    return Now() - start;
}

// QvVhdxCreate returns with the new file durable: no sync() is added.
double OursDurableOnce(const std::string& path, uint64_t size) {
    Remove(path);
    sync();
    double start = Now();
    CheckStatus(TryCreate(path, QVVHDX_DISK_FIXED, size, 32 * kMiB, nullptr), "QvVhdxCreate");
    return Now() - start;
}

std::string MiBText(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    return text;
}

}  // namespace

void RunCreateSection(Context& context) {
    const Options& options = context.options;
    // Without qemu-img the whole section is skipped, including the fallocate comparison, which
    // does not use it.
    if (!RunQuiet({"qemu-img", "--version"})) {
        context.skipped.push_back("create: qemu-img not found");
        return;
    }
    const CreateCase cases[] = {
        {"create 16 GiB fixed", QVVHDX_DISK_FIXED, 16 * kGiB, 32 * kMiB,
         "subformat=fixed,block_size=32M", "16G", "fixed", "32M"},
        {"create 64 TiB dynamic, 1 MiB blocks", QVVHDX_DISK_DYNAMIC, 64 * kTiB, 1 * kMiB,
         "subformat=dynamic,block_size=1M", "64T", "dynamic", "1M"},
    };
    // The fallocate comparison holds two 8 GiB files at once, as each side removes only its own
    // path; the 16 GiB fixed case reserves about as much in one file. The last GiB is headroom.
    RequireFree(options.dir, 17 * kGiB, "the create section");
    const std::string ours_path = options.dir + "/qvvhdx_bench_create_ours.vhdx";
    const std::string theirs_path = options.dir + "/qvvhdx_bench_create_qemu.vhdx";
    {
        Figure fixed;
        fixed.section = "create";
        fixed.name = "create 8 GiB fixed vs fallocate + fsync";
        fixed.unit = "disks/s";
        // At 0.83 of the reference rate, a creation may take about 1.2 times as long as the
        // reference (1 / 0.83).
        fixed.goal = 0.83;
        const std::string raw_path = options.dir + "/qvvhdx_bench_create_raw";
        MeasureInto(&fixed, 3 * options.reps, 1.0, [&] { return OursDurableOnce(ours_path, 8 * kGiB); },
                    [&] { return FallocateOnce(raw_path, 8 * kGiB); });
        fixed.note = "QvVhdxCreate (32 MiB blocks; returns durable) vs posix_fallocate of an 8 GiB "
                     "file + fsync; file " + MiBText(FileSize(ours_path)) + " with " +
                     MiBText(AllocatedBytes(ours_path)) + " allocated";
        context.figures.push_back(fixed);
        Remove(raw_path);
        Remove(ours_path);
    }
    // An unset or non-executable tool path only drops the tool figures; the library cases still
    // run.
    const bool tool = !options.tool.empty() && access(options.tool.c_str(), X_OK) == 0;
    for (const CreateCase& c : cases) {
        // A fixed disk takes milliseconds: more runs steady its median.
        const int reps = c.disk_type == QVVHDX_DISK_FIXED ? 3 * options.reps : options.reps;
        Figure figure;
        figure.section = "create";
        figure.name = c.name;
        figure.unit = "disks/s";
        figure.goal = 1.0;
        MeasureInto(&figure, reps, 1.0, [&] { return OursOnce(c, ours_path); },
                    [&] { return TheirsOnce(c, theirs_path); });
        // Must come before the tool runs below, which replace the file at ours_path.
        figure.note = "QvVhdxCreate in this process vs a qemu-img run; file " +
                      MiBText(FileSize(ours_path)) + " with " + MiBText(AllocatedBytes(ours_path)) +
                      " allocated vs qemu-img's " + MiBText(FileSize(theirs_path)) + " with " +
                      MiBText(AllocatedBytes(theirs_path)) + " allocated";
        if (c.disk_type == QVVHDX_DISK_FIXED)
            figure.note += " (ours reserves the payload, qemu-img's fixed file is sparse)";
        // Checks the file QvVhdxCreate made, so this too has to precede the tool runs. A failure
        // is recorded as text and the section carries on.
        bool peer_ok = RunQuiet({"qemu-img", "check", "-q", "-f", "vhdx", ours_path});
        context.checks.push_back(std::string(c.name) + ": qemu-img check of our file: " +
                                 (peer_ok ? "no errors" : "FAILED"));
        context.figures.push_back(figure);
        if (tool) {
            Figure by_tool;
            by_tool.section = "create";
            by_tool.name = std::string(c.name) + ", qvvhdx tool";
            by_tool.unit = "disks/s";
            by_tool.goal = 1.0;
            MeasureInto(&by_tool, reps, 1.0, [&] { return ToolOnce(c, options.tool, ours_path); },
                        [&] { return TheirsOnce(c, theirs_path); });
            by_tool.note = "`qvvhdx create` vs `qemu-img create`, both started as programs";
            context.figures.push_back(by_tool);
        }
        // Frees the fixed disk's reserved 16 GiB before the next case starts.
        Remove(ours_path);
        Remove(theirs_path);
    }
}

}  // namespace bench
