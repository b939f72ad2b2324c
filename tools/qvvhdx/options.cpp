/*
 * Turns command words into a map of option values and a list of operands, then reads typed values
 * out of that map. ParseArgs does the first step against the caller's option table, storing each
 * value as plain text. SizeOption and ChoiceOption do the second through ParsedArgs::Get: an
 * absent option gives nullopt, while text that does not fit throws UsageError. ParseSize reports
 * bad text only by an empty result, so its caller words the error.
 */
#include "options.h"

#include <limits>

namespace qvtool {

std::optional<uint64_t> ParseSize(std::string_view text) {
    size_t pos = 0;
    uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently: value * 10 +
        // digit fits exactly when value is at most (max - digit) / 10.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++pos;
    }
    // At least one leading digit is required, so "", "-1" and ".5G" all stop here.
    if (pos == 0) return std::nullopt;

    // A fraction ("1.5G"), as qemu-img takes it: only before a unit, with at
    // most 18 digits; the byte count is cut to a whole number.
    uint64_t fraction = 0;
    uint64_t fraction_scale = 1;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const size_t first = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Eighteen digits keep both fraction and fraction_scale (at most 10^18) within 64
            // bits.
            if (pos - first == 18) return std::nullopt;
            fraction = fraction * 10 + static_cast<uint64_t>(text[pos] - '0');
            fraction_scale *= 10;
            ++pos;
        }
        if (pos == first) return std::nullopt;
    }

    std::string_view suffix = text.substr(pos);
    unsigned shift = 0;
    if (!suffix.empty()) {
        switch (suffix[0]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        case 'p': case 'P': shift = 50; break;
        case 'e': case 'E': shift = 60; break;
        case 'b': case 'B': break;
        default: return std::nullopt;
        }
        // With a unit letter, rest is what follows it; for plain bytes it is the whole suffix, so
        // "512B" passes while "512BB" does not.
        std::string_view rest = shift ? suffix.substr(1) : suffix;
        if (!(rest.empty() || rest == "B" || rest == "b" || (shift && (rest == "iB" || rest == "ib"))))
            return std::nullopt;
        if (!shift && rest.empty()) return std::nullopt;
    }
    if (fraction_scale > 1 && shift == 0) return std::nullopt;  // no fractions of a byte
    // Bits shifted out would be lost unnoticed. For "E" the limit is max >> 60 = 15, so "15E"
    // passes and "16E" is refused.
    if (shift && value > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
    const uint64_t whole = value << shift;
    // The shifted fraction can need about 120 bits, hence the 128-bit step. "1.5G" has value 1,
    // fraction 5 and scale 10: whole is 1073741824, part is 5 * 2^30 / 10 = 536870912, and the sum
    // is 1610612736.
    const uint64_t part = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(fraction) << shift) / fraction_scale);
    if (whole > std::numeric_limits<uint64_t>::max() - part) return std::nullopt;
    return whole + part;
}

// Null means the option was not given, which differs from a flag's "". The pointer refers into
// values, so it must not outlive this object or the entry.
const std::string* ParsedArgs::Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& defs) {
    std::vector<OptionDef> all = defs;
    // Added last, and the lookups return the first match, so a caller's own "help" or 'h' takes
    // precedence. The lookups hand out pointers into this vector, so it must not grow after this.
    all.push_back({"help", 'h', false});

    auto by_long = [&](std::string_view name) -> const OptionDef* {
        for (const OptionDef& def : all)
            if (name == def.long_name) return &def;
        return nullptr;
    };
    auto by_short = [&](char name) -> const OptionDef* {
        // The zero test keeps options that have only a long form from matching a NUL character.
        for (const OptionDef& def : all)
            if (def.short_name && def.short_name == name) return &def;
        return nullptr;
    };

    ParsedArgs parsed;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // "-" alone is an operand (standard input/output), and so is a
        // negative number ("resize disk.vhdx -10G").
        if (options_ended || word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9')) {
            parsed.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        const OptionDef* def = nullptr;
        std::optional<std::string> inline_value;
        std::string shown;
        if (word[1] == '-') {
            std::string name = word.substr(2);
            // Only the first "=" splits, so a value may contain more of them. "--name=" gives an
            // empty value that is still present, so the next word is not consumed.
            const size_t equals = name.find('=');
            if (equals != std::string::npos) {
                inline_value = name.substr(equals + 1);
                name.resize(equals);
            }
            def = by_long(name);
            shown = "--" + name;
        } else {
            def = by_short(word[1]);
            shown = word.substr(0, 2);
            if (word.size() > 2) {
                // "-tfixed" carries its value; "-qp" is two flags only when
                // every letter is a known flag.
                if (def && def->takes_value) {
                    inline_value = word.substr(2);
                } else if (def) {
                    // Stores the second and later letters; the first is stored by the common code
                    // at the end of the loop. An option that takes a value is refused here, so it
                    // cannot end a group of flags.
                    for (size_t k = 2; k < word.size(); ++k) {
                        const OptionDef* flag = by_short(word[k]);
                        if (!flag || flag->takes_value)
                            throw UsageError("unknown option '" + word + "'");
                        parsed.values[flag->long_name] = "";
                    }
                }
            }
        }
        if (!def) throw UsageError("unknown option '" + shown + "'");
        if (def->takes_value) {
            if (!inline_value) {
                if (i + 1 >= args.size()) throw UsageError("option '" + shown + "' needs a value");
                // The next word is taken whatever it looks like, even "--" or one starting with a
                // dash, and the loop then skips it.
                inline_value = args[++i];
            }
            parsed.values[def->long_name] = *inline_value;
        } else {
            if (inline_value && word[1] == '-')
                throw UsageError("option '" + shown + "' takes no value");
            parsed.values[def->long_name] = "";
        }
    }
    return parsed;
}

std::optional<uint64_t> SizeOption(const ParsedArgs& args, const std::string& name) {
    const std::string* text = args.Get(name);
    if (!text) return std::nullopt;
    std::optional<uint64_t> value = ParseSize(*text);
    // An option given with an empty value also ends here, since ParseSize needs a digit.
    if (!value) throw UsageError("invalid size for --" + name + ": '" + *text + "'");
    return value;
}

std::optional<std::string> ChoiceOption(const ParsedArgs& args, const std::string& name,
                                        const std::vector<std::string>& choices) {
    const std::string* text = args.Get(name);
    if (!text) return std::nullopt;
    // The match is exact, including case.
    for (const std::string& choice : choices)
        if (*text == choice) return *text;
    std::string list;
    for (const std::string& choice : choices) list += (list.empty() ? "" : ", ") + choice;
    throw UsageError("invalid value for --" + name + ": '" + *text + "' (one of " + list + ")");
}

}  // namespace qvtool
