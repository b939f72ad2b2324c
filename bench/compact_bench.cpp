// Compaction beside the user's alternative: a 4 GiB dynamic disk (16 MiB
// blocks, what qemu-img gives its own output of that size, so that both
// files hold blocks alike) holding an ext4 whose files (32 of 64 MiB) were
// written and then half deleted, the file system's free ranges discarded
// through the nbdkit plugin as fstrim in a guest would send them (dumpe2fs
// lists them, qemu-io sends them over NBD). Then `QvVhdxCompact` of that
// disk in place (as `qvvhdx compact`, and as `qvvhdx compact --zeros`)
// against `qemu-img convert -f vhdx -O vhdx` of the same disk into a new
// file renamed over it. The figures: time (goal: at least 3x faster), the
// resulting file's size (no larger than qemu-img's) and the temporary space
// each needs beyond the input (ours: at most one block; the file's size is
// watched during the compaction; qemu-img: its whole output).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

constexpr uint64_t kDiskSize = 4 * kGiB;
constexpr uint64_t kBlock = 16 * kMiB;
constexpr int kFiles = 32;
constexpr uint64_t kFileSize = 64 * kMiB;

bool Shell(const std::string& command) { return RunQuiet({"sh", "-c", command}); }

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The ext4 image: files of pseudo-random bytes made with mkfs.ext4 -d, half
// of them deleted with debugfs (which, as a guest's rm does, leaves their
// data in place).
void MakeFileSystem(const std::string& folder, const std::string& raw) {
    const std::string files = folder + "/files";
    Shell("rm -rf " + Quote(files));
    if (mkdir(files.c_str(), 0755) != 0) Die("cannot make %s", files.c_str());
    Buffer data(kMiB, 77);
    for (int f = 0; f < kFiles; ++f) {
        const std::string path = files + "/file" + std::to_string(f);
        const int fd = OpenOrDie(path, O_WRONLY | O_CREAT | O_TRUNC);
        for (uint64_t at = 0; at < kFileSize; at += kMiB) {
            const uint64_t mark = f * kFileSize + at;
            std::memcpy(data.data(), &mark, sizeof mark);
            PwriteOrDie(fd, data.data(), kMiB, at);
        }
        CloseOrDie(fd);
    }
    Remove(raw);
    if (!Shell("mkfs.ext4 -q -F -b 4096 -d " + Quote(files) + " " + Quote(raw) + " " +
               std::to_string(kDiskSize / kGiB) + "G"))
        Die("mkfs.ext4 failed");
    std::string commands;
    for (int f = 1; f < kFiles; f += 2) commands += "rm /file" + std::to_string(f) + "\n";
    const std::string script = folder + "/debugfs.cmds";
    std::ofstream(script) << commands;
    if (!Shell("debugfs -w -f " + Quote(script) + " " + Quote(raw))) Die("debugfs failed");
    Shell("rm -rf " + Quote(files) + " " + Quote(script));
}

// The discards fstrim would send: every free range of the file system, as
// qemu-io commands.
void WriteDiscards(const std::string& raw, const std::string& commands) {
    const std::string list = commands + ".free";
    if (!Shell("dumpe2fs " + Quote(raw) + " 2>/dev/null | sed -n 's/^ *Free blocks: //p' > " + Quote(list)))
        Die("dumpe2fs failed");
    std::ifstream in(list);
    std::ofstream out(commands);
    std::string line;
    uint64_t ranges = 0;
    while (std::getline(in, line)) {
        std::stringstream items(line);
        std::string item;
        while (std::getline(items, item, ',')) {
            unsigned long long first = 0, last = 0;
            const int n = std::sscanf(item.c_str(), " %llu-%llu", &first, &last);
            if (n < 1) continue;
            if (n == 1) last = first;
            out << "discard " << first * 4096 << " " << (last - first + 1) * 4096 << "\n";
            ++ranges;
        }
    }
    Remove(list);
    if (ranges == 0) Die("dumpe2fs listed no free ranges");
}

struct Watch {
    int fd;
    uint64_t start;
    uint64_t peak;
};

int WatchSize(void* context, uint64_t, uint64_t, uint64_t) {
    Watch* watch = static_cast<Watch*>(context);
    struct stat info {};
    if (fstat(watch->fd, &info) == 0 && static_cast<uint64_t>(info.st_size) > watch->peak)
        watch->peak = static_cast<uint64_t>(info.st_size);
    return 0;
}

}  // namespace

void RunCompactSection(Context& context) {
    const Options& options = context.options;
    for (const char* program : {"mkfs.ext4", "debugfs", "dumpe2fs", "nbdkit", "qemu-io", "qemu-img"}) {
        if (!Shell(std::string("command -v ") + program)) {
            context.skipped.push_back(std::string("compact: ") + program + " not found");
            return;
        }
    }
    if (options.tool.empty() || options.plugin.empty() || access(options.plugin.c_str(), R_OK) != 0) {
        context.skipped.push_back("compact: the qvvhdx tool or the nbdkit plugin was not found");
        return;
    }
    // The raw image (2 GiB of data), the trimmed disk, its copy and qemu-img's output.
    RequireFree(options.dir, 7 * kGiB, "the compact section");
    const std::string prefix = options.dir + "/compact-" + std::to_string(getpid());
    const std::string raw = prefix + ".img", trimmed = prefix + "-trimmed.vhdx";
    const std::string ours = prefix + "-ours.vhdx", theirs = prefix + "-qemu.vhdx";
    const std::string their_output = prefix + "-qemu-new.vhdx";
    const std::string commands = prefix + ".discards";
    Note("compact: an ext4 of %d files of %llu MiB, half of them deleted", kFiles,
         static_cast<unsigned long long>(kFileSize / kMiB));
    MakeFileSystem(options.dir, raw);
    WriteDiscards(raw, commands);
    Remove(trimmed);
    if (!RunQuiet({options.tool, "convert", "-b", std::to_string(kBlock / kMiB) + "M", raw, trimmed})) Die("qvvhdx convert failed");
    Remove(raw);
    const uint64_t untrimmed = FileSize(trimmed);
    if (!Shell("nbdkit -U - " + Quote(options.plugin) + " file=" + Quote(trimmed) + " --run 'qemu-io -f raw \"$uri\" < " +
               Quote(commands) + "'"))
        Die("the discards through the plugin failed");
    Remove(commands);
    const uint64_t input = FileSize(trimmed);

    Figure time;
    time.section = "compact";
    time.name = "compact 4 GiB ext4 half deleted, trimmed";
    time.unit = "runs/s";
    time.goal = 3;
    uint64_t our_size = 0, our_peak = 0, their_size = 0, zeros_size = 0;
    uint32_t flags = 0;
    auto run_ours = [&]() {
        if (!Shell("cp --sparse=always " + Quote(trimmed) + " " + Quote(ours))) Die("cp failed");
        context.cache.BeforeRunOn({ours});
        const double start = Now();
        QvVhdxDisk* disk = OpenDisk(ours, false);
        const int fd = OpenOrDie(ours, O_RDONLY);
        Watch watch{fd, FileSize(ours), FileSize(ours)};
        QvVhdxCompactParams params{};
        params.size = sizeof params;
        params.flags = flags;
        params.progress = &WatchSize;
        params.progress_context = &watch;
        CheckStatus(QvVhdxCompact(disk, &params), "compact");
        QvVhdxClose(disk);
        const double seconds = Now() - start;
        CloseOrDie(fd);
        (flags ? zeros_size : our_size) = FileSize(ours);
        if (watch.peak - watch.start > our_peak) our_peak = watch.peak - watch.start;
        return seconds;
    };
    // The user's alternative ends as ours does, with the smaller disk under
    // the disk's own name: the new file synced and renamed over the old one
    // (whose space the file system then frees, as our cut frees the tail).
    auto run_theirs = [&]() {
        Remove(their_output);
        if (!Shell("cp --sparse=always " + Quote(trimmed) + " " + Quote(theirs))) Die("cp failed");
        context.cache.BeforeRunOn({theirs});
        const double start = Now();
        if (!RunQuiet({"qemu-img", "convert", "-f", "vhdx", "-O", "vhdx", theirs, their_output}))
            Die("qemu-img convert failed");
        if (!Shell("sync -f " + Quote(their_output) + " && mv " + Quote(their_output) + " " + Quote(theirs)))
            Die("sync or mv failed");
        const double seconds = Now() - start;
        their_size = FileSize(theirs);
        return seconds;
    };
    MeasureInto(&time, options.reps, 1.0, run_ours, run_theirs);
    time.note = "QvVhdxCompact (qvvhdx compact) in place against qemu-img convert -O vhdx into a new "
                "file, synced and renamed over the disk (both disks copied before each run, untimed); "
                "the ext4's " +
                std::to_string(input / kMiB) + " MiB file (" + std::to_string(untrimmed / kMiB) +
                " MiB before the discards)";
    context.figures.push_back(time);
    // With the search for blocks of zeros (discards of pieces that together
    // cover a block leave it held with zeros; fstrim sends each free extent
    // of each block group alone): every held block is read in part.
    Figure zeros = time;
    zeros.name = "compact --zeros, the same disk";
    zeros.goal = 0;
    zeros.ours.clear();
    zeros.theirs.clear();
    flags = QVVHDX_COMPACT_ZEROS;
    MeasureInto(&zeros, options.reps, 1.0, run_ours, run_theirs, false);
    zeros.note = "QVVHDX_COMPACT_ZEROS (qvvhdx compact --zeros) against the same qemu-img run";
    context.figures.push_back(zeros);
    if (zeros_size > our_size) context.checks.push_back("compact: MISMATCH, --zeros left a larger file");

    Figure size;
    size.section = "compact";
    size.name = "file after compaction (smaller is better)";
    size.unit = "MiB";
    size.goal = 1;
    size.at_most = true;
    size.ours.push_back(static_cast<double>(our_size) / kMiB);
    size.theirs.push_back(static_cast<double>(their_size) / kMiB);
    size.note = "the compacted file beside qemu-img's new file";
    context.figures.push_back(size);

    Figure space;
    space.section = "compact";
    space.name = "temporary space (MiB; ours at most one block)";
    space.unit = "MiB";
    space.ours.push_back(static_cast<double>(our_peak) / kMiB);
    space.theirs.push_back(static_cast<double>(their_size) / kMiB);
    space.note = "growth of the file during the compaction (watched at each progress report) beside "
                 "qemu-img's whole output, which must fit beside the input; one block is " +
                 std::to_string(kBlock / kMiB) + " MiB";
    context.figures.push_back(space);
    context.checks.push_back(std::string("compact: temporary space ") + std::to_string(our_peak / kMiB) +
                             " MiB, " + (our_peak <= kBlock ? "within one block" : "MORE THAN ONE BLOCK"));
    if (!RunQuiet({"qemu-img", "compare", "-f", "vhdx", "-F", "vhdx", ours, theirs}))
        context.checks.push_back("compact: MISMATCH, the compacted disk does not read as qemu-img's copy");
    else
        context.checks.push_back("compact: qemu-img compare finds the compacted disk equal to qemu-img's copy");
    if (!options.keep) {
        Remove(ours);
        Remove(theirs);
        Remove(trimmed);
    }
}

}  // namespace bench
