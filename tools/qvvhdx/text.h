// Text output of the tool: sizes for people, GUID spelling, and a small JSON
// writer for the --output json forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtool {

// "64 MiB", "1.5 GiB", "512 B": the largest binary unit that leaves a value
// of at least 1, with up to two decimals when it is not whole.
std::string HumanSize(uint64_t bytes);

// "0x" and lower-case hexadecimal digits.
std::string Hex(uint64_t value);

// A GUID as the dump spells it, braced or not, in braced lower case.
std::string NormalGuid(const std::string& text);

// Builds indented JSON text. Values are added in order; Key must come before
// each value of an object.
class JsonWriter {
public:
    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(const std::string& key);
    void String(const std::string& value);
    void Number(uint64_t value);
    void Bool(bool value);
    void Null();

    // The text, ending with a line break.
    std::string Text() const { return text_ + "\n"; }

private:
    void BeforeValue();
    void Newline();
    void Close(char bracket);

    std::string text_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

// The JSON form of a string, quotes included.
std::string JsonQuote(const std::string& text);

}  // namespace qvtool
