// qvvhdx compact: gives back the space of a disk's file that the disk does
// not use, through QvVhdxCompact.
#include <cstdio>
#include <string>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "platform.h"
#include "progress.h"
#include "text.h"

namespace qvtool {
namespace {

// Run makes one pass: it opens the disk, hands the chosen flags and a callback to a single
// QvVhdxCompact call, then flushes, closes and prints the result. The parameter struct carries
// data both ways, since the sizes and block counts printed at the end are read from the struct
// that held the flags. During the call OnProgress moves the bar, which it reaches through a Watch
// passed as the context pointer. Failures leave Run as exceptions, so the report is reached only
// after a compaction or dry run that went through.
const char kHelp[] =
    "Usage: qvvhdx compact FILE [--zeros] [--parent] [--dry-run] [-p]\n"
    "Gives back the space of the file that the disk does not use: blocks that lie\n"
    "behind free places move into them, and the file is cut behind its last block.\n"
    "Discarded blocks (qvvhdx trim, or fstrim inside the guest through the nbdkit\n"
    "plugin) and space left by an interrupted session come back this way. What the\n"
    "disk reads does not change, and neither does its identity: children of the\n"
    "disk still open. A crash or an interrupt at any moment leaves a sound disk with\n"
    "the same data; running compact again goes on. Needs no free space beyond one\n"
    "block. A fixed disk keeps its full size and is refused. The disk must not be in\n"
    "use by another program (stop the virtual machine or WSL distribution first).\n"
    "\n"
    "      --zeros     also free blocks that read all zeros (reads every block)\n"
    "      --parent    in a differencing disk, also free blocks that read as the\n"
    "                  parent does (the parent shows through there again)\n"
    "  -n, --dry-run   change nothing; print how much would be given back\n"
    "  -p, --progress  show a progress bar (on a terminal)\n"
    "  -v, --verbose   show the library's warnings\n"
    "\n"
    "Examples:\n"
    "  qvvhdx compact disk.vhdx\n"
    "  qvvhdx compact --zeros --dry-run disk.vhdx\n"
    "  wsl --shutdown, then: qvvhdx compact ext4.vhdx   (a WSL distribution's disk)\n";

struct Watch {
    // Borrowed from Run's stack, where the bar is declared before the Watch and outlives the
    // compaction call.
    Progress* bar;
};

// The library's progress report: the bar follows, and an interrupt (on
// Windows, where the handler only raises a flag) asks the compaction to
// stop at its next step.
int OnProgress(void* context, uint64_t examined, uint64_t moved, uint64_t total) {
    Progress* bar = static_cast<Watch*>(context)->bar;
    bar->SetTotal(total);
    // Both kinds of work count against one total: 30 examined and 10 moved of 80 shows as 40 of
    // 80.
    bar->Update(examined + moved);
    return platform::InterruptRequested() ? 1 : 0;
}

int Run(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string& path = args.operands[0];
    const bool dry_run = args.Has("dry-run");
    // A dry run writes nothing, so it is let through on a file without write permission.
    if (!dry_run && WithoutWritePermission(path)) throw Failure("'" + path + "' is read-only");
    Messages messages(args.Has("verbose"));
    QvVhdxOpenParams open{};
    open.size = sizeof open;
    open.read_only = dry_run ? 1 : 0;
    open.log_sink = messages.Sink();
    QvVhdxDisk* raw = nullptr;
    const QvVhdxStatus opened = QvVhdxOpen(path.c_str(), &open, &raw);
    // The handle takes over the pointer before the status is looked at, so the throws below cannot
    // leak an open disk.
    DiskHandle disk(raw);
    // Tested ahead of the general check, whose message would not tell the user what to close.
    if (opened.code == QVVHDX_E_SHARING_VIOLATION)
        throw Failure("'" + path + "' is in use by another program; close it (stop the virtual machine or "
                      "the WSL distribution) and compact again");
    Check(opened, "cannot open '" + path + "'");

    // The total is unknown here; OnProgress sets it at each report.
    Progress bar(args.Has("progress"), 0);
    Watch watch{&bar};
    // Zeroed first, because the flags are built up with |= and unset options must stay 0.
    QvVhdxCompactParams params{};
    params.size = sizeof params;
    if (args.Has("zeros")) params.flags |= QVVHDX_COMPACT_ZEROS;
    if (args.Has("parent")) params.flags |= QVVHDX_COMPACT_PARENT;
    if (dry_run) params.flags |= QVVHDX_COMPACT_DRY_RUN;
    params.progress = &OnProgress;
    params.progress_context = &watch;
    Check(QvVhdxCompact(disk.get(), &params), "cannot compact '" + path + "'");
    // A dry run holds a read-only handle and has nothing to flush.
    if (!dry_run) FlushDisk(disk.get(), path);
    disk.reset();
    bar.Finish();
    // Tested after the flush and close, so blocks already moved are written out before the command
    // ends as interrupted.
    if (platform::InterruptRequested()) throw Interrupted();

    const uint64_t before = params.file_size_before;
    const uint64_t after = params.file_size_after;
    // The sizes are unsigned: a file going from 10 to 12 MiB would wrap to a huge number, so
    // growth is reported as 0.
    const uint64_t back = before > after ? before - after : 0;
    std::printf("%s: %s bytes (%s) %s; the file %s from %s to %s bytes\n", path.c_str(),
                std::to_string(back).c_str(), HumanSize(back).c_str(),
                dry_run ? "can be given back" : "given back", dry_run ? "would go" : "went",
                std::to_string(before).c_str(), std::to_string(after).c_str());
    if (params.blocks_freed || params.blocks_moved)
        std::printf("%s blocks %s freed, %s %s moved\n", std::to_string(params.blocks_freed).c_str(),
                    dry_run ? "would be" : "were", std::to_string(params.blocks_moved).c_str(),
                    dry_run ? "would be" : "were");
    return 0;
}

}  // namespace

CommandDef CompactCommand() {
    return {"compact", "give back the space a dynamic or differencing disk does not use", kHelp,
            {{"zeros", 0, false},
             {"parent", 0, false},
             {"dry-run", 'n', false},
             {"progress", 'p', false},
             {"verbose", 'v', false}},
            &Run};
}

}  // namespace qvtool
