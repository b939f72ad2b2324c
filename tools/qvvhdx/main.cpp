// qvvhdx COMMAND [options] FILE...: creates, inspects, checks, fills,
// converts and merges VHDX files through the qvvhdx library.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "library.h"
#include "options.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace qvtool {
namespace {

const std::vector<CommandDef>& AllCommands() {
    static const std::vector<CommandDef> commands = {
        CreateCommand(), InfoCommand(),  DumpCommand(),    CheckCommand(), MapCommand(),
        ReadCommand(),   WriteCommand(), ConvertCommand(), MergeCommand(), TrimCommand(),
    };
    return commands;
}

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: qvvhdx COMMAND [options] FILE...\n"
                 "Creates, inspects, checks, fills, converts and merges VHDX virtual disks.\n"
                 "\n"
                 "Commands:\n");
    for (const CommandDef& command : AllCommands())
        std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
    std::fprintf(out,
                 "\n"
                 "Sizes and offsets take the suffixes K, M, G, T (powers of 1024): 512, 64K,\n"
                 "32M, 10G, 64T. Run 'qvvhdx COMMAND --help' for the options of a command.\n"
                 "Exit status: 0 success, 1 failure, 2 wrong usage; check also exits with 3\n"
                 "when it finds problems.\n");
}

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
    const CommandDef* command = nullptr;
    for (const CommandDef& candidate : AllCommands())
        if (name == candidate.name) command = &candidate;
    if (!command) {
        PrintError("unknown command '" + name + "'");
        std::fprintf(stderr, "Try 'qvvhdx --help' for the list of commands.\n");
        return 2;
    }
    try {
        ParsedArgs args = ParseArgs(std::vector<std::string>(words.begin() + 1, words.end()),
                                    command->options);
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
    } catch (const std::bad_alloc&) {
        PrintError("out of memory");
        return 1;
    }
}

}  // namespace

void RequireOperands(const ParsedArgs& args, size_t count, const char* names) {
    if (args.operands.size() < count) throw UsageError(std::string("missing operand: ") + names);
    if (args.operands.size() > count)
        throw UsageError("unexpected operand '" + args.operands[count] + "'");
}

}  // namespace qvtool

namespace {

// The words after the program name, as UTF-8 (on Windows from the wide
// command line, since argv holds the ANSI code page there).
std::vector<std::string> Words(int argc, char** argv) {
    std::vector<std::string> words;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide && i < count; ++i) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string word(bytes > 0 ? static_cast<size_t>(bytes) : 1, '\0');
        if (bytes > 0)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, word.data(), bytes, nullptr, nullptr);
        word.resize(word.size() - 1);
        words.push_back(word);
    }
    if (wide) LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
#endif
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words = Words(argc, argv);
    const int status = qvtool::Run(words);
    if (std::fflush(stdout) != 0 && status == 0) {
        qvtool::PrintError("cannot write to standard output");
        return 1;
    }
    return status;
}
