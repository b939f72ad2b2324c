// qvvhdx COMMAND [options] FILE...: creates, inspects, checks, fills,
// converts, merges and compacts VHDX files through the qvvhdx library.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "library.h"
#include "options.h"
#include "platform.h"

namespace qvtool {
namespace {

// Built on the first call and kept until the process ends, so the pointer into it that Run holds
// stays valid. The usage text lists the commands in this order.
const std::vector<CommandDef>& AllCommands() {
    static const std::vector<CommandDef> commands = {
        CreateCommand(), InfoCommand(),  DumpCommand(),    CheckCommand(), MapCommand(),
        ReadCommand(),   WriteCommand(), ConvertCommand(), MergeCommand(), TrimCommand(),
        ResizeCommand(), SetParentCommand(),
        CompactCommand(),
#ifndef _WIN32
        MountCommand(),
#endif
    };
    return commands;
}

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was empty.
void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: qvvhdx COMMAND [options] FILE...\n"
                 "Creates, inspects, checks, fills, converts, merges, resizes and compacts VHDX\n"
                 "virtual disks.\n"
                 "\n"
                 "Commands:\n");
    for (const CommandDef& command : AllCommands())
        std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
    std::fprintf(out,
                 "\n"
                 "Sizes and offsets take the suffixes K, M, G, T (powers of 1024): 512, 64K,\n"
                 "32M, 10G, 64T. info, map, read, convert and mount take an NBD URI\n"
                 "(nbd://HOST/EXPORT, nbd+unix:///?socket=PATH) for FILE: a VHDX file the\n"
                 "server exports, or for convert any disk it decodes (qemu-nbd -f qcow2).\n"
                 "A differencing disk's parent is looked for beside it on the same server;\n"
                 "--parent PATH|URI names it instead.\n"
                 "Run 'qvvhdx COMMAND --help' for the options of a command.\n"
                 "Exit status: 0 success, 1 failure, 2 wrong usage; check also exits with 3\n"
                 "when it finds problems. 'qvvhdx --version' prints the version.\n");
}

// Turns the command line into the process's exit status. The exceptions that commands throw end
// here, each with its message and its status, so a command need only return a value when it runs
// to its end.
int Run(const std::vector<std::string>& words) {
    if (words.empty()) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string& name = words[0];
    if (name == "-h" || name == "--help" || name == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (name == "-V" || name == "--version") {
        std::printf("qvvhdx %s\n", QV_PROJECT_VERSION);
        return 0;
    }
    // Points into the static list, not at a copy. The loop does not stop at a match, so if two
    // entries shared a name the later one would win.
    const CommandDef* command = nullptr;
    for (const CommandDef& candidate : AllCommands())
        if (name == candidate.name) command = &candidate;
    if (!command) {
        PrintError("unknown command '" + name + "'");
        std::fprintf(stderr, "Try 'qvvhdx --help' for the list of commands.\n");
        return 2;
    }
    try {
        // Parsing stays inside the try so that a bad option gets the same hint and status 2 as a
        // UsageError from the command itself. The name is dropped first; words is not empty here,
        // so begin() + 1 is valid.
        ParsedArgs args = ParseArgs(std::vector<std::string>(words.begin() + 1, words.end()),
                                    command->options);
        // Looked at before the command runs, so --help works without the operands that the command
        // would demand.
        if (args.Has("help")) {
            std::fputs(command->help, stdout);
            return 0;
        }
        return command->run(args);
    } catch (const UsageError& error) {
        PrintError(error.what());
        std::fprintf(stderr, "Try 'qvvhdx %s --help' for more information.\n", command->name);
        return 2;
    } catch (const Failure& error) {
        PrintError(error.what());
        return 1;
    } catch (const Interrupted&) {
        PrintError("interrupted");
        // The shell's convention for a program ended by a signal: 128 plus SIGINT's number, 2.
        return 130;
    } catch (const std::bad_alloc&) {
        PrintError("out of memory");
        return 1;
    }
}

}  // namespace

// An empty result means the option was not given, as in OpenOptions::parent. An explicit empty
// value is therefore refused, or it would silently fall back to the parent locator.
std::string ParentOption(const ParsedArgs& args) {
    const std::string* parent = args.Get("parent");
    if (parent && parent->empty()) throw UsageError("--parent needs a path or an NBD URI");
    return parent ? *parent : std::string();
}

// Demands exactly `count` operands. With count 1 and operands "a b", the message names
// operands[1], 'b', the first one too many.
void RequireOperands(const ParsedArgs& args, size_t count, const char* names) {
    if (args.operands.size() < count) throw UsageError(std::string("missing operand: ") + names);
    if (args.operands.size() > count)
        throw UsageError("unexpected operand '" + args.operands[count] + "'");
}

}  // namespace qvtool

int main(int argc, char** argv) {
    const std::vector<std::string> words = qvtool::platform::CommandWords(argc, argv);
    qvtool::platform::InstallInterruptHandlers();
    const int status = qvtool::Run(words);
    // Output may still sit in the buffer, so a full disk or closed pipe can first show here. The
    // flush runs whatever the status, but a command's own failure status is kept.
    if (std::fflush(stdout) != 0 && status == 0) {
        qvtool::PrintError("cannot write to standard output");
        return 1;
    }
    return status;
}
