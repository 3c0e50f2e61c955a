// Clocks, deadlines, idle timeouts and millisecond sleeps.
#pragma once

#include <cstdint>

#include "orvale/records.h"

namespace netrill {

// Seconds: `timeout` bounds one socket wait from `start` (negative: none; 0: do
// not wait); `limit` is an overall limit from `start` (negative: none). `start`
// is a reading of MonotonicClock, so setting the wall clock moves no deadline.
struct Deadline {
    double timeout;
    double limit;
    double start;
};

// Seconds since 1 January 1970 from the host clock, to the microsecond.
double WallClock();
// The same for a given host time value {seconds since 1978, microseconds}; the
// seconds wrap at 2^32 as the host's own do.
double WallClockFrom(const orvale::HostTime& time);
// Seconds on a clock that only moves forward, from an arbitrary origin, to the
// microsecond: deadlines and idle timeouts run on it.
double MonotonicClock();
Deadline* DeadlineRestart(Deadline* deadline);
// Seconds a wait may block now; -1.0 means without limit.
double DeadlineRemaining(const Deadline* deadline);
// True when `elapsed` in whole milliseconds is strictly more than timeoutMs; a
// timeout of 0 never expires.
bool TimeoutExpired(const orvale::HostTime* elapsed, uint32_t timeoutMs);
// Blocks the calling thread for about `ms` milliseconds on a timer of its own;
// returns at once when the timer cannot be had, or when `ms` is 0 or negative.
void SleepMilliseconds(int32_t ms);
// Microseconds on the monotonic clock, for schedules finer than Deadline's.
int64_t MonotonicMicros();
// The timer request's {seconds, microseconds} for a wait of `ms` (ms >= 0).
void SplitMilliseconds(int32_t ms, uint32_t* seconds, uint32_t* microseconds);

// The idle timeout shared by SendAll and the body transfer: it starts when it
// is made, progress restarts it, and Expired() asks whether more than
// `timeoutMs` passed since then (0 never expires). It runs on the monotonic
// clock: a step of the wall clock, back or forward, neither ends nor stretches it.
class IdleTimer {
public:
    explicit IdleTimer(uint32_t timeoutMs);
    void Progress();  // restart at now
    bool Expired() const;
    // Microseconds until it expires (0 once it has), or -1 without a timeout:
    // how long a wait for progress may block.
    int64_t RemainingMicros() const;

private:
    uint32_t timeoutMs_;
    orvale::HostTime idleStart_;
};

}  // namespace netrill
