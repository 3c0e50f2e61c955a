// The host clock and plain sleeps.
#include <cerrno>
#include <ctime>

#include "internal.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace platform {

namespace {
// Seconds from 1 January 1970 to 1 January 1978, where the system's clock starts.
constexpr int64_t kEpochOffset = 252460800;
}  // namespace

namespace detail {

void SleepFor(int64_t seconds, int64_t nanoseconds) {
    if (seconds < 0 || (seconds == 0 && nanoseconds <= 0)) return;
    seconds += nanoseconds / 1000000000;
    nanoseconds %= 1000000000;
    // Sleep to an absolute point on the monotonic clock, so a signal that
    // interrupts the wait does not stretch it when it is resumed.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(seconds);
    until.tv_nsec += static_cast<long>(nanoseconds);
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace detail

void CurrentTime(uint32_t* seconds, uint32_t* microseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A test may have stepped the clock; floor division keeps the
    // microseconds in 0..999999 for a step back.
    const int64_t micros = static_cast<int64_t>(now.tv_nsec / 1000) + WallClockStep();
    const int64_t carry = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
    if (seconds) *seconds = static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) + carry - kEpochOffset);
    if (microseconds) *microseconds = static_cast<uint32_t>(micros - carry * 1000000);
}

void MonotonicTime(uint32_t* seconds, uint32_t* microseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (seconds) *seconds = static_cast<uint32_t>(now.tv_sec);
    if (microseconds) *microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
}

void PauseMilliseconds(int32_t ms) {
    if (ms <= 0) return;
    detail::SleepFor(ms / 1000, static_cast<int64_t>(ms % 1000) * 1000000);
}

}  // namespace platform
