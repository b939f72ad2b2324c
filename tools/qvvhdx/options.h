// Command-line parsing of the qvvhdx tool: sizes with binary suffixes and a
// small GNU-style option parser (options anywhere among the operands, "--"
// ends them, "-t fixed", "-tfixed", "--type fixed" and "--type=fixed" alike).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

// Wrong usage: the tool prints the message and a hint, and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed operation: the tool prints the message and exits with 1.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user interrupted the command (Windows; on POSIX the signal ends the
// process): it stops, removes what it made, and exits with 130.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// "512", "64K", "32M", "10G", "64T", "1.5G" (also "1P", "1E", lower-case
// suffixes and a trailing "B" or "iB": "64KiB"): binary multiples; a
// fraction before a unit is cut to whole bytes. Nothing for empty, signed,
// malformed or overflowing text, nor for a fraction without a unit.
std::optional<uint64_t> ParseSize(std::string_view text);

struct OptionDef {
    const char* long_name;  // without the dashes
    char short_name;        // 0 when the option has only the long form
    bool takes_value;
};

struct ParsedArgs {
    // Keyed by long name; a flag holds "". The last occurrence wins.
    std::map<std::string, std::string> values;
    std::vector<std::string> operands;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string* Get(const std::string& name) const;
};

// Parses args (the words after the command name). "-h" and "--help" are
// always known flags named "help". Throws UsageError for an unknown option or
// a missing value.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& defs);

// The value of the size option, or nullopt when it was not given; throws
// UsageError naming the option for text that ParseSize refuses.
std::optional<uint64_t> SizeOption(const ParsedArgs& args, const std::string& name);

// The value of an option that must be one of `choices`.
std::optional<std::string> ChoiceOption(const ParsedArgs& args, const std::string& name,
                                        const std::vector<std::string>& choices);

}  // namespace qvtool
