/*
 * Formats sizes, numbers and GUIDs as text, and builds indented JSON in one growing string. The
 * writer keeps a stack with one flag per open container, from which BeforeValue decides on commas
 * and line breaks. Each End call needs a matching open Begin, because Close reads and pops the top
 * of that stack.
 */
#include "text.h"

#include <cctype>
#include <cstdio>

namespace qvtool {

std::string HumanSize(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Stopping at index 6 keeps the shift at 60 bits or less. For 1536, >> 10 leaves 1 and >> 20
    // leaves 0, so the unit is KiB and the text "1.50 KiB".
    unsigned unit = 0;
    while (unit < 6 && (bytes >> (10 * (unit + 1))) != 0) ++unit;
    char text[64];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes % (uint64_t{1} << (10 * unit)) == 0) {
        std::snprintf(text, sizeof text, "%llu %s",
                      static_cast<unsigned long long>(bytes >> (10 * unit)), kUnits[unit]);
    } else {
        const double value = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (10 * unit));
        std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
    }
    return text;
}

std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string NormalGuid(const std::string& text) {
    std::string inner = text;
    // Braces come off only as a pair, so "{AB}" and "AB" both end as "{ab}".
    if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}')
        inner = inner.substr(1, inner.size() - 2);
    for (char& c : inner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "{" + inner + "}";
}

std::string JsonQuote(const std::string& text) {
    std::string quoted = "\"";
    // Taken as unsigned, bytes from 0x80 up do not pass for control characters, and UTF-8
    // sequences are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                quoted += escape;
            } else {
                quoted += static_cast<char>(c);
            }
        }
    }
    return quoted + "\"";
}

void JsonWriter::Newline() {
    text_ += '\n';
    text_.append(2 * first_.size(), ' ');
}

void JsonWriter::BeforeValue() {
    // The key has already placed the comma and the indentation, so its value follows on the same
    // line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) text_ += ',';
        first_.back() = false;
        Newline();
    }
}

void JsonWriter::BeginObject() {
    BeforeValue();
    text_ += '{';
    first_.push_back(true);
}

void JsonWriter::Close(char bracket) {
    // The flag is read before the pop, and the pop comes before Newline so that the bracket lines
    // up with the parent's level. An empty container closes at once, as {} or [].
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) Newline();
    text_ += bracket;
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
    BeforeValue();
    text_ += '[';
    first_.push_back(true);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(const std::string& key) {
    BeforeValue();
    text_ += JsonQuote(key) + ": ";
    // Set only after BeforeValue has run for the key itself, which still needs its own comma and
    // line.
    after_key_ = true;
}

void JsonWriter::String(const std::string& value) {
    BeforeValue();
    text_ += JsonQuote(value);
}

void JsonWriter::Number(uint64_t value) {
    BeforeValue();
    text_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    text_ += value ? "true" : "false";
}

void JsonWriter::Null() {
    BeforeValue();
    text_ += "null";
}

}  // namespace qvtool
