// The monotonic clock under every limit on a wait and under the idle timeout.
#include "net/clock.h"

#include <algorithm>

#include "platform/platform.h"

namespace netrill {
namespace {

// The idle time after which a timeout of `timeoutMs` (not 0) has expired:
// one whole millisecond more than the timeout.
int64_t ExpiryMicros(uint32_t timeoutMs) { return (static_cast<int64_t>(timeoutMs) + 1) * 1000; }

}  // namespace

int64_t MonotonicMicros() {
    uint32_t seconds = 0, microseconds = 0;
    platform::MonotonicTime(&seconds, &microseconds);
    return static_cast<int64_t>(seconds) * 1000000 + microseconds;
}

Deadline Deadline::In(int64_t micros) { return Deadline(MonotonicMicros() + micros); }

bool Deadline::Passed() const {
    if (IsUnlimited()) return false;
    return IsImmediate() || MonotonicMicros() >= at_;
}

int64_t Deadline::RemainingMicros() const {
    if (IsUnlimited()) return -1;
    if (IsImmediate()) return 0;
    return std::max<int64_t>(at_ - MonotonicMicros(), 0);
}

Deadline DeadlineAfterMilliseconds(uint32_t timeoutMs) {
    return timeoutMs == 0 ? Deadline::Unlimited() : Deadline::In(static_cast<int64_t>(timeoutMs) * 1000);
}

bool TimeoutExpired(int64_t elapsedMicros, uint32_t timeoutMs) {
    return timeoutMs != 0 && elapsedMicros >= ExpiryMicros(timeoutMs);
}

IdleTimer::IdleTimer(uint32_t timeoutMs) : timeoutMs_(timeoutMs), idleStart_(0) { Progress(); }

void IdleTimer::Progress() { idleStart_ = MonotonicMicros(); }

// This clock never runs back, so the difference is never negative.
bool IdleTimer::Expired() const { return TimeoutExpired(MonotonicMicros() - idleStart_, timeoutMs_); }

Deadline IdleTimer::Limit() const {
    return timeoutMs_ == 0 ? Deadline::Unlimited() : Deadline::At(idleStart_ + ExpiryMicros(timeoutMs_));
}

}  // namespace netrill
