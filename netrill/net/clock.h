// The monotonic clock, the limit on a wait that runs on it, and the idle
// timeout.
#pragma once

#include <cstdint>

namespace netrill {

// Microseconds on a clock that only moves forward, from an arbitrary origin:
// every limit on a wait runs on it, so setting the wall clock moves none.
int64_t MonotonicMicros();

// The moment on the monotonic clock by which a wait must be over, or no limit
// at all. Immediate() is a limit that has passed before any wait: a socket
// wait under it does not even ask the system, and reports a timeout at once.
class Deadline {
public:
    static constexpr Deadline Unlimited() { return Deadline(UnlimitedAt); }
    static constexpr Deadline Immediate() { return Deadline(ImmediateAt); }
    static constexpr Deadline At(int64_t micros) { return Deadline(micros); }
    // `micros` (>= 0) from now.
    static Deadline In(int64_t micros);

    bool IsUnlimited() const { return at_ == UnlimitedAt; }
    bool IsImmediate() const { return at_ == ImmediateAt; }
    bool Passed() const;
    // Microseconds a wait may still block: 0 once the limit has passed, -1
    // without a limit.
    int64_t RemainingMicros() const;

private:
    static constexpr int64_t UnlimitedAt = INT64_MAX;
    static constexpr int64_t ImmediateAt = INT64_MIN;
    explicit constexpr Deadline(int64_t at) : at_(at) {}
    int64_t at_;
};

// The limit `timeoutMs` from now, a "timeout" setting of 0 being no limit.
Deadline DeadlineAfterMilliseconds(uint32_t timeoutMs);

// True when `elapsedMicros` in whole milliseconds (the microseconds cut off)
// is strictly more than timeoutMs; a timeout of 0 never expires.
bool TimeoutExpired(int64_t elapsedMicros, uint32_t timeoutMs);

// The idle timeout of sending and of the body transfer: it starts when it is
// made, progress restarts it, and it expires once more than `timeoutMs` whole
// milliseconds passed since then (0 never expires). It runs on the monotonic
// clock: a step of the wall clock, back or forward, neither ends nor
// stretches it.
class IdleTimer {
public:
    explicit IdleTimer(uint32_t timeoutMs);
    void Progress();  // restart at now
    bool Expired() const;
    // When it expires unless progress restarts it first: how long a wait for
    // progress may block.
    Deadline Limit() const;

private:
    uint32_t timeoutMs_;
    int64_t idleStart_;  // monotonic microseconds
};

}  // namespace netrill
