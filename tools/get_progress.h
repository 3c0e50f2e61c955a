// netrill-get's progress line: redrawn on its own clock, several times a
// second, whether or not bytes arrive, and ended by a summary line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace netrill_get {

// A byte count with its unit: "512 B", "195.3 KiB".
std::string Bytes(double n);

class Progress {
public:
    // Draws on standard error while `on`; `total` is -1 when unknown.
    Progress(bool on, int64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Add(uint64_t bytes) { done_.fetch_add(bytes); }
    // Stops redrawing and writes the last line: size, time and mean rate.
    void Finish();

private:
    using Clock = std::chrono::steady_clock;
    void Redraw();
    void Draw(const std::string& text, bool last);
    std::string Line(Clock::time_point now);

    const bool on_;
    const int64_t total_;
    const Clock::time_point start_;
    std::atomic<uint64_t> done_{0};
    // Only the drawing thread uses these two.
    uint64_t lastDone_ = 0;
    Clock::time_point lastChange_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // under mutex_
    std::thread drawer_;
};

}  // namespace netrill_get
