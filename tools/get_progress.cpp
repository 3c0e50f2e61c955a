/*
 * Draws netrill-get's progress line on standard error. When on, the constructor starts a drawing
 * thread that wakes every 200 ms, or when Finish sets stop_, and renders a line from the atomic
 * count that Add raises from the downloading side. Finish, also run by the destructor, stops and
 * joins that thread once, then writes a summary line ended by a newline. The state for stall
 * detection is touched only by the drawing thread.
 */
#include "get_progress.h"

#include <cstdio>

namespace netrill_get {
namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(200);
constexpr auto StallAfter = std::chrono::seconds(1);
// Clears the terminal's whole line before each drawing.
constexpr char ClearLine[] = "\r\x1b[K";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Divides by 1024 until below it or at TiB, showing bytes whole and larger units to one decimal:
// 200000 gives "195.3 KiB".
std::string Bytes(double n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (n >= 1024 && unit < 4) {
        n /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", n, units[unit]);
    return text;
}

Progress::Progress(bool on, int64_t total) : on_(on), total_(total), start_(Clock::now()), lastChange_(start_) {
    if (on_) drawer_ = std::thread(&Progress::Redraw, this);
}

Progress::~Progress() { Finish(); }

void Progress::Redraw() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes wait_for return false on a timeout while stop_ is unset, which triggers
    // a drawing, and true once Finish sets it; drawing happens with mutex_ held.
    while (!wake_.wait_for(lock, RedrawInterval, [this] { return stop_; })) {
        Draw(Line(Clock::now()), false);
    }
}

std::string Progress::Line(Clock::time_point now) {
    const uint64_t done = done_.load();
    // The stall clock restarts only when the count has moved since the last drawing.
    if (done != lastDone_) {
        lastDone_ = done;
        lastChange_ = now;
    }
    const double elapsed = Seconds(now - start_);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string line = Bytes(static_cast<double>(done));
    if (total_ > 0) {
        char share[16];
        std::snprintf(share, sizeof share, " (%.0f%%)",
                      100.0 * static_cast<double>(done) / static_cast<double>(total_));
        line += " of " + Bytes(static_cast<double>(total_)) + share;
    }
    // After a second with no new bytes, the stall time replaces the rate and the estimate.
    if (now - lastChange_ >= StallAfter) {
        char stalled[48];
        std::snprintf(stalled, sizeof stalled, ", stalled for %.0f s", Seconds(now - lastChange_));
        return line + stalled;
    }
    line += ", " + Bytes(rate) + "/s";
    // An estimate needs a known total, a positive rate and bytes still to come: a total of
    // 1000000, 250000 done and 50000 B/s give "15 s left".
    if (total_ > 0 && rate > 0 && static_cast<uint64_t>(total_) > done) {
        char left[32];
        std::snprintf(left, sizeof left, ", %.0f s left",
                      static_cast<double>(static_cast<uint64_t>(total_) - done) / rate);
        line += left;
    }
    return line;
}

void Progress::Draw(const std::string& text, bool last) {
    std::fprintf(stderr, "%s%s%s", ClearLine, text.c_str(), last ? "\n" : "");
    std::fflush(stderr);
}

void Progress::Finish() {
    if (!on_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call, such as the destructor's after an explicit Finish, returns here without
        // joining or printing again.
        if (stop_) return;
        stop_ = true;
    }
    wake_.notify_all();
    // The join comes before the summary so that no periodic drawing can land after it.
    drawer_.join();
    const double elapsed = Seconds(Clock::now() - start_);
    const double done = static_cast<double>(done_.load());
    char summary[96];
    std::snprintf(summary, sizeof summary, " in %.1f s, %s/s", elapsed,
                  Bytes(elapsed > 0 ? done / elapsed : 0).c_str());
    Draw(Bytes(done) + summary, true);
}

}  // namespace netrill_get
