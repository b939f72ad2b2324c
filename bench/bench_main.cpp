// qvvhdx_bench: every speed figure of the library and its tool in one run,
// each as a ratio to a reference measured in the same run on the same
// machine: pread/pwrite of a plain file, `qemu-img create`, the same read on
// a single disk, a dynamic disk, `qemu-img convert`.
//
// Usage: qvvhdx_bench [--dir DIR] [--tool PATH] [--size-mib N] [--reps N]
//                     [--random-ops N] [--seed N] [--plugin PATH]
//                     [--sections io,create,chain,convert,scale,threads,resize,compact]
//                     [--warm] [--keep]
//
// Run as root, the page cache is dropped before every timed run (and the
// reads are measured once more with both sides wholly cached); otherwise, or
// with --warm, both sides' files are read into the cache before each run.
#include <sys/utsname.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "sections.h"

namespace bench {
namespace {

// Reads a whole string as a decimal number above zero, or dies naming the option it came from.
// Refusing zero keeps --reps at one run or more, so a measured figure has a value to take the
// median of.
uint64_t ParseNumber(const char* text, const char* name) {
    char* end = nullptr;
    // strtoull sets errno on overflow but leaves it alone on success, so a value left from an
    // earlier call would make a good number look bad.
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // An end still at the start means no digits were found, as with an empty string. A character
    // left at the end refuses input such as "64M", where parsing stops at the M.
    if (errno != 0 || end == text || *end != '\0' || value == 0)
        Die("bad value for %s: %s", name, text);
    return value;
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: qvvhdx_bench [--dir DIR] [--tool PATH] [--size-mib N] [--reps N]\n"
                 "                    [--random-ops N] [--seed N] [--plugin PATH]\n"
                 "                    [--sections io,create,chain,convert,scale,threads,resize,compact]\n"
                 "                    [--warm] [--keep]\n");
    std::exit(2);
}

// Starts from the defaults in Options, where every section is on, and lets each argument overwrite
// its field, so the last of a repeated option wins.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the option by advancing the loop's own i, so the loop does not
        // then read the value as an option. An option at the end of the line with no value ends in
        // Usage.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (arg == "--dir") {
            options.dir = value();
        } else if (arg == "--tool") {
            options.tool = value();
        } else if (arg == "--plugin") {
            options.plugin = value();
        } else if (arg == "--size-mib") {
            options.size_mib = ParseNumber(value(), "--size-mib");
            // The differencing section's base disk has 32 MiB blocks, so this keeps it a whole
            // number of them: the default 2048 MiB is 64 blocks.
            if (options.size_mib % 32 != 0) Die("--size-mib must be a multiple of 32");
        } else if (arg == "--reps") {
            options.reps = static_cast<int>(ParseNumber(value(), "--reps"));
        } else if (arg == "--random-ops") {
            options.random_ops = ParseNumber(value(), "--random-ops");
        } else if (arg == "--seed") {
            options.seed = ParseNumber(value(), "--seed");
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--warm") {
            options.warm = true;
        } else if (arg == "--sections") {
            // Commas at both ends let each search match a whole name only: "io,scale" becomes
            // ",io,scale,", which holds ",io," and ",scale,". All eight flags are assigned, so
            // sections left out of the list are switched off.
            std::string list = std::string(",") + value() + ",";
            options.io = list.find(",io,") != std::string::npos;
            options.create = list.find(",create,") != std::string::npos;
            options.chain = list.find(",chain,") != std::string::npos;
            options.convert = list.find(",convert,") != std::string::npos;
            options.scale = list.find(",scale,") != std::string::npos;
            options.threads = list.find(",threads,") != std::string::npos;
            options.resize = list.find(",resize,") != std::string::npos;
            options.compact = list.find(",compact,") != std::string::npos;
        } else {
            Usage();
        }
    }
    return options;
}

void PrintHeader(const Context& context) {
    const Options& options = context.options;
    char date[64] = "";
    time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
    utsname name;
    uname(&name);
    std::printf("qvvhdx benchmark, %s, %s %s, files in %s\n", date, name.sysname, name.release,
                options.dir.c_str());
    // Asks the cache for the mode in force and not the --warm option, since dropping can also be
    // refused for lack of permission; the other branch then says which of the two applied.
    if (context.cache.drops())
        std::printf("page cache: dropped before every timed run (sync; echo 3 > "
                    "/proc/sys/vm/drop_caches); the \"cached\" rows read wholly cached files\n");
    else
        std::printf("page cache: not dropped (%s); both sides' files are read into the cache "
                    "before every read or rewrite run\n",
                    options.warm ? "--warm" : "not permitted");
    std::printf("runs: %d per side after one uncounted pair (convert: none), alternating which "
                "goes first, median shown; disk %llu MiB; "
                "random: %llu calls of 4 KiB, seed %llu\n\n",
                options.reps, static_cast<unsigned long long>(options.size_mib),
                static_cast<unsigned long long>(options.random_ops),
                static_cast<unsigned long long>(options.seed));
}

// Goes over the figures three times: medians with verdicts, then notes, then the single runs
// behind each median.
void PrintTable(const Context& context) {
    std::printf("%-13s %-46s %11s %11s %-10s %6s %5s %s\n", "section", "measurement", "qvvhdx",
                "reference", "unit", "ratio", "goal", "");
    for (const Figure& figure : context.figures) {
        // Median takes its vector by value, so the runs stay in the order measured for the list
        // printed further down.
        double ours = Median(figure.ours);
        double theirs = Median(figure.theirs);
        // A zero reference gives a ratio of 0 instead of a division by zero.
        double ratio = theirs > 0 ? ours / theirs : 0;
        char goal[16] = "-";
        const char* verdict = "";
        if (figure.goal > 0) {
            std::snprintf(goal, sizeof goal, "%.2f", figure.goal);
            // A speed goal of 0.80 is met from that ratio upwards, a cost goal of 1.00 from it
            // downwards. The unrounded ratio is compared, so 0.7996 prints as 0.800 and still
            // counts as missed.
            const bool met = figure.at_most ? ratio <= figure.goal : ratio >= figure.goal;
            verdict = met ? "met" : "MISSED";
        }
        std::printf("%-13s %-46s %11.2f %11.2f %-10s %6.3f %5s %s\n", figure.section.c_str(),
                    figure.name.c_str(), ours, theirs, figure.unit.c_str(), ratio, goal, verdict);
    }
    std::printf("\nreferences and notes:\n");
    for (const Figure& figure : context.figures)
        std::printf("  %s: %s\n", figure.name.c_str(), figure.note.c_str());
    std::printf("\nevery run (qvvhdx; reference):\n");
    for (const Figure& figure : context.figures) {
        std::printf("  %s:", figure.name.c_str());
        for (double value : figure.ours) std::printf(" %.2f", value);
        std::printf(";");
        for (double value : figure.theirs) std::printf(" %.2f", value);
        std::printf(" %s\n", figure.unit.c_str());
    }
    if (!context.checks.empty()) std::printf("\nchecks:\n");
    for (const std::string& check : context.checks) std::printf("  %s\n", check.c_str());
    if (!context.skipped.empty()) std::printf("\nnot measured:\n");
    for (const std::string& reason : context.skipped) std::printf("  %s\n", reason.c_str());
}

}  // namespace
}  // namespace bench

// The exit status is 0 even when goals are missed, so a script has to read the verdicts from the
// table.
int main(int argc, char** argv) {
    using namespace bench;
    Options options = ParseOptions(argc, argv);
    // The empty braces are the figures, the skipped sections and the checks, which the sections
    // append to and PrintTable reads at the end.
    Context context{options, PageCache(options.warm), {}, {}, {}};
    PrintHeader(context);
    // Redirected output is buffered, so without this the header could stay unseen until the table
    // is printed.
    std::fflush(stdout);
    // Sections run in this fixed order whatever the order in --sections, and their figures appear
    // in the table in the same order.
    if (options.io) RunIoSection(context);
    if (options.create) RunCreateSection(context);
    if (options.chain) RunChainSection(context);
    if (options.convert) RunConvertSection(context);
    if (options.scale) RunScaleSection(context);
    if (options.threads) RunThreadsSection(context);
    if (options.resize) RunResizeSection(context);
    if (options.compact) RunCompactSection(context);
    PrintTable(context);
    return 0;
}
