// The commands of the qvvhdx tool. Each one parses nothing itself: main picks
// the command by name, parses its words with the command's option table,
// answers --help, and calls `run` with what it parsed. A command returns its
// exit status (0 success, 3 for problems that check found) and throws
// UsageError (exit 2) or Failure (exit 1).
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace qvtool {

struct CommandDef {
    const char* name;
    const char* summary;  // one line for the command list
    const char* help;     // the whole text of "qvvhdx NAME --help"
    std::vector<OptionDef> options;
    int (*run)(const ParsedArgs& args);
};

CommandDef CreateCommand();
CommandDef InfoCommand();
CommandDef DumpCommand();
CommandDef CheckCommand();
CommandDef MapCommand();
CommandDef ReadCommand();
CommandDef WriteCommand();
CommandDef ConvertCommand();
CommandDef MergeCommand();
CommandDef TrimCommand();
CommandDef ResizeCommand();
CommandDef SetParentCommand();
CommandDef CompactCommand();
CommandDef MountCommand();  // not on Windows

// The value of --parent PATH|URI, the disk's parent in place of what its
// locator names; "" when the option is not given.
std::string ParentOption(const ParsedArgs& args);

// Exactly `count` operands, named in the message when some are missing.
void RequireOperands(const ParsedArgs& args, size_t count, const char* names);

}  // namespace qvtool
