// A small JSON reader for checking the tool's --output json: objects,
// arrays, strings (with escapes), non-negative and negative integers, true,
// false and null. Malformed text gives an invalid value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// Turns JSON text into a tree of values that a test can look into by key or index. ParseJson runs
// a reader once over the text; Value descends recursively through objects and arrays, and its
// helpers share one position that only moves forward. A nested value of the invalid kind makes
// each container around it invalid too, so one check at the top covers the tree.
struct JsonValue {
    enum class Kind { kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };
    // Tells which field below carries the result; the others keep their defaults, so the number of
    // a string value reads as 0.
    Kind kind = Kind::kInvalid;
    bool boolean = false;
    int64_t number = 0;
    std::string string;
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;

    bool valid() const { return kind != Kind::kInvalid; }
    // The member, or an invalid value when there is none.
    const JsonValue& operator[](const std::string& key) const {
        // Static, so the returned reference outlives the call. Its own object is empty, so a
        // chained lookup through an absent member ends in an invalid value again, and nothing is
        // inserted as std::map's own operator[] would do.
        static const JsonValue kMissing;
        auto it = object.find(key);
        return it == object.end() ? kMissing : it->second;
    }
    const JsonValue& operator[](size_t index) const {
        static const JsonValue kMissing;
        return index < array.size() ? array[index] : kMissing;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    // The whole text as one value; invalid unless only blanks follow it.
    JsonValue Parse() {
        JsonValue value = Value();
        Blank();
        // For 1.5 the value ends at the point; the leftover ".5" makes the whole text invalid
        // here.
        if (pos_ != text_.size()) return {};
        return value;
    }

private:
    void Blank() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }
    // Blanks stay skipped even when c does not follow, so a caller can try ',' and then the
    // closing bracket.
    bool Take(char c) {
        Blank();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        const std::string w(word);
        // compare shortens the range at the end of the text, so a cut-off "tru" is simply unequal.
        // pos_ must not lie past the end.
        if (text_.compare(pos_, w.size(), w) != 0) return false;
        pos_ += w.size();
        return true;
    }
    // On false, out may hold part of the string; the callers then discard it.
    bool String(std::string& out) {
        if (!Take('"')) return false;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return true;
            // Where char is signed, bytes of UTF-8 text from 0x80 up are negative; without the
            // cast they would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return false;
            c = text_[pos_++];
            switch (c) {
            case '"': case '\\': case '/': out += c; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (pos_ + 4 > text_.size()) return false;
                const unsigned long unit = std::stoul(text_.substr(pos_, 4), nullptr, 16);
                pos_ += 4;
                if (unit >= 0x80) return false;  // the tool escapes control characters only
                out += static_cast<char>(unit);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    JsonValue Value() {
        JsonValue value;
        Blank();
        if (pos_ >= text_.size()) return value;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            // The loop below demands a member first, so the empty object is settled here. For the
            // same reason {"a":1,} fails: no key follows the comma.
            if (Take('}')) return value.kind = JsonValue::Kind::kObject, value;
            do {
                std::string key;
                if (!String(key) || !Take(':')) return {};
                JsonValue member = Value();
                if (!member.valid()) return {};
                // A repeated key replaces the earlier member.
                value.object[key] = std::move(member);
            } while (Take(','));
            if (!Take('}')) return {};
            value.kind = JsonValue::Kind::kObject;
        } else if (c == '[') {
            ++pos_;
            if (Take(']')) return value.kind = JsonValue::Kind::kArray, value;
            do {
                JsonValue item = Value();
                if (!item.valid()) return {};
                value.array.push_back(std::move(item));
            } while (Take(','));
            if (!Take(']')) return {};
            value.kind = JsonValue::Kind::kArray;
        } else if (c == '"') {
            // The opening quote was only looked at, not consumed; String takes it itself.
            if (!String(value.string)) return {};
            value.kind = JsonValue::Kind::kString;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t used = 0;
            value.number = std::stoll(text_.substr(pos_), &used);
            pos_ += used;
            value.kind = JsonValue::Kind::kNumber;
        } else if (Word("true")) {
            value.kind = JsonValue::Kind::kBool, value.boolean = true;
        } else if (Word("false")) {
            value.kind = JsonValue::Kind::kBool;
        } else if (Word("null")) {
            value.kind = JsonValue::Kind::kNull;
        }
        // If no branch matched, kind is still kInvalid.
        return value;
    }

    // Not a copy: the text must outlive the reader.
    const std::string& text_;
    size_t pos_ = 0;
};

// A temporary argument is fine: it lives until the full expression ends, and the result owns its
// strings.
inline JsonValue ParseJson(const std::string& text) { return JsonReader(text).Parse(); }

}  // namespace qvtest
