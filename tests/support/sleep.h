// A sleep for tests on the system timer: a port and a timer request of each
// call's own, so that sleeps of different threads never share a signal or a
// request.
#pragma once

#include <cstdint>

namespace netrill_test {

// Blocks the calling thread for about `ms` milliseconds on a timer of its own;
// returns at once when the timer cannot be had, or when `ms` is 0 or negative.
void SleepMilliseconds(int32_t ms);
// The timer request's {seconds, microseconds} for a wait of `ms` (ms >= 0).
void SplitMilliseconds(int32_t ms, uint32_t* seconds, uint32_t* microseconds);

}  // namespace netrill_test
