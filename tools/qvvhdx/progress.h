// The progress bar of convert: percentage, bytes done and rate, redrawn on
// one line of standard error at most ten times a second. It draws nothing
// unless asked for and standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvtool {

class Progress {
public:
    Progress(bool wanted, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(uint64_t done);
    // A total that became known (or changed) while the work goes on.
    void SetTotal(uint64_t total) { total_ = total; }
    // Draws the final state and ends the line.
    void Finish();

private:
    void Draw(uint64_t done);

    bool enabled_;
    bool finished_ = false;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace qvtool
