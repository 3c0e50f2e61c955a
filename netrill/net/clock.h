// Clocks, deadlines, idle timeouts and millisecond sleeps.
#pragma once

#include <cstdint>

#include "orvale/records.h"

namespace netrill {

// Seconds: `timeout` bounds one socket wait from `start` (negative: none; 0: do
// not wait); `limit` is an overall limit from `start` (negative: none).
struct Deadline {
    double timeout;
    double limit;
    double start;
};

// Seconds since 1 January 1970 from the host clock, to the microsecond.
double WallClock();
Deadline* DeadlineRestart(Deadline* deadline);
// Seconds a wait may block now; -1.0 means without limit.
double DeadlineRemaining(const Deadline* deadline);
// True when `elapsed` in whole milliseconds is strictly more than timeoutMs; a
// timeout of 0 never expires.
bool TimeoutExpired(const orvale::HostTime* elapsed, uint32_t timeoutMs);
// Blocks the calling thread for about `ms` milliseconds on a timer of its own;
// returns at once when the timer cannot be had.
void SleepMilliseconds(int32_t ms);

// The idle timeout shared by SendAll and the body transfer: progress restarts
// it, and Expired() asks whether more than `timeoutMs` passed since then.
class IdleTimer {
public:
    explicit IdleTimer(uint32_t timeoutMs);
    void Progress();  // restart at now
    bool Expired() const;

private:
    uint32_t timeoutMs_;
    orvale::HostTime idleStart_;
};

}  // namespace netrill
