/*
 * Draws a progress bar on standard error by rewriting one line in place. The constructor settles
 * whether the bar is shown, and Update, Finish and the destructor test that flag before they
 * write. Update drops calls that come too soon after the last drawing, while Finish draws
 * regardless of the time.
 */
#include "progress.h"

#include <cstdio>
#include <string>

#include "file_io.h"
#include "text.h"

namespace qvtool {

Progress::Progress(bool wanted, uint64_t total)
    : enabled_(wanted && StandardErrorIsTerminal()),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {
    if (enabled_) Draw(0);
}

Progress::~Progress() {
    // A failure ends the bar's line, so that the message starts on its own.
    if (enabled_ && !finished_) std::fputc('\n', stderr);
}

void Progress::Update(uint64_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    Draw(done);
}

void Progress::Finish() {
    if (!enabled_ || finished_) return;
    Draw(total_);
    std::fputc('\n', stderr);
    finished_ = true;
}

void Progress::Draw(uint64_t done) {
    constexpr int kWidth = 30;
    const double fraction = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    // Truncated, not rounded: 50 of 200 gives 0.25 * 30 = 7.5, so 7 marks and 23 dots.
    const int filled = static_cast<int>(fraction * kWidth);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const uint64_t rate = seconds > 0 ? static_cast<uint64_t>(static_cast<double>(done) / seconds) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    // The trailing blanks overwrite what a longer earlier line left behind, since the carriage
    // return erases nothing.
    std::fprintf(stderr, "\r[%s] %5.1f%%  %s of %s  %s/s   ", bar.c_str(), fraction * 100.0,
                 HumanSize(done).c_str(), HumanSize(total_).c_str(), HumanSize(rate).c_str());
    std::fflush(stderr);
}

}  // namespace qvtool
