// A log sink for tests: keeps every line it receives with its level.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "qvvhdx.h"

namespace qvtest {

struct LogLine {
    uint32_t level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* out) {
    *out << line.level << ":\"" << line.text << "\"";
}

class LogRecorder {
public:
    QvVhdxLogSink sink() {
        return QvVhdxLogSink{[](void* context, uint32_t level, const char* text) {
                                 static_cast<LogRecorder*>(context)->lines_.push_back({level, text});
                             },
                             this};
    }
    const std::vector<LogLine>& lines() const { return lines_; }
    // The texts of the lines at the level, in order.
    std::vector<std::string> At(uint32_t level) const {
        std::vector<std::string> texts;
        for (const LogLine& line : lines_)
            if (line.level == level) texts.push_back(line.text);
        return texts;
    }
    // Every text, in order.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const LogLine& line : lines_) texts.push_back(line.text);
        return texts;
    }
    // The texts at level 2.
    std::vector<std::string> Errors() const { return At(2); }
    void Clear() { lines_.clear(); }

private:
    std::vector<LogLine> lines_;
};

}  // namespace qvtest
