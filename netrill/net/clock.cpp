// The wall clock, the monotonic clock under deadlines and the idle timeout,
// and millisecond sleeps.
#include "net/clock.h"

#include <algorithm>

#include "base/plugin_state.h"
#include "platform/platform.h"

namespace netrill {
namespace {

// Seconds from 1 January 1970 to 1 January 1978, where the host clock starts.
constexpr uint32_t HostEpochOffset = 252460800u;

// (limit or timeout) - (now - start), never below 0.
double RemainingFrom(double span, double now, double start) {
    const double r = (span - now) + start;
    return r > 0.0 ? r : 0.0;
}

}  // namespace

double WallClockFrom(const orvale::HostTime& time) {
    // The sum wraps like the host's own 32-bit seconds do.
    const uint32_t seconds = time.seconds + HostEpochOffset;
    return static_cast<double>(seconds) + static_cast<double>(time.microseconds) / 1000000.0;
}

double WallClock() {
    orvale::HostTime now{};
    host::GetSysTime(&now);
    return WallClockFrom(now);
}

double MonotonicClock() {
    uint32_t seconds = 0, microseconds = 0;
    platform::MonotonicTime(&seconds, &microseconds);
    return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000.0;
}

int64_t MonotonicMicros() {
    uint32_t seconds = 0, microseconds = 0;
    platform::MonotonicTime(&seconds, &microseconds);
    return static_cast<int64_t>(seconds) * 1000000 + microseconds;
}

Deadline* DeadlineRestart(Deadline* deadline) {
    deadline->start = MonotonicClock();
    return deadline;
}

double DeadlineRemaining(const Deadline* deadline) {
    const double timeout = deadline->timeout;
    const double limit = deadline->limit;
    if (timeout < 0.0 && limit < 0.0) return -1.0;
    const double now = MonotonicClock();
    if (timeout < 0.0) return RemainingFrom(limit, now, deadline->start);
    if (limit < 0.0) return RemainingFrom(timeout, now, deadline->start);
    // Both set: the overall limit caps the wait, but the per-wait timeout is
    // not shortened by the time already spent since `start`.
    const double r = RemainingFrom(limit, now, deadline->start);
    return r >= timeout ? timeout : r;
}

bool TimeoutExpired(const orvale::HostTime* elapsed, uint32_t timeoutMs) {
    if (timeoutMs == 0) return false;
    const uint32_t wholeSeconds = timeoutMs / 1000;
    if (elapsed->seconds > wholeSeconds) return true;
    if (elapsed->seconds < wholeSeconds) return false;
    // Same second: compare whole milliseconds, the microseconds cut off.
    return elapsed->microseconds / 1000 > timeoutMs - wholeSeconds * 1000;
}

void SplitMilliseconds(int32_t ms, uint32_t* seconds, uint32_t* microseconds) {
    const int32_t wholeSeconds = ms / 1000;
    *seconds = static_cast<uint32_t>(wholeSeconds);
    *microseconds = static_cast<uint32_t>((ms - wholeSeconds * 1000) * 1000);
}

void SleepMilliseconds(int32_t ms) {
    // Nothing to wait for; a negative time would turn into a huge unsigned one.
    if (ms <= 0) return;
    // A port and a timer request of this call's own, so that sleeps of
    // different threads never share a signal or a request.
    platform::MsgPort* port = platform::CreateMsgPort();
    if (port == nullptr) return;
    platform::TimeRequest* request = platform::CreateTimeRequest(port);
    if (request == nullptr) {
        platform::DeleteMsgPort(port);
        return;
    }
    if (platform::OpenTimerDevice(platform::UNIT_MICROHZ, request) != 0) {
        platform::DeleteTimeRequest(request);
        platform::DeleteMsgPort(port);
        return;
    }
    request->command = platform::TR_ADDREQUEST;
    SplitMilliseconds(ms, &request->seconds, &request->microseconds);
    platform::DoIO(request);
    platform::CloseTimerDevice(request);
    platform::DeleteTimeRequest(request);
    platform::DeleteMsgPort(port);
}

IdleTimer::IdleTimer(uint32_t timeoutMs) : timeoutMs_(timeoutMs), idleStart_{} { Progress(); }

void IdleTimer::Progress() { platform::MonotonicTime(&idleStart_.seconds, &idleStart_.microseconds); }

bool IdleTimer::Expired() const {
    orvale::HostTime elapsed{};
    platform::MonotonicTime(&elapsed.seconds, &elapsed.microseconds);
    // The same subtraction as the host's: this clock never runs back, so the
    // difference never wraps.
    host::SubTime(&elapsed, &idleStart_);
    return TimeoutExpired(&elapsed, timeoutMs_);
}

int64_t IdleTimer::RemainingMicros() const {
    if (timeoutMs_ == 0) return -1;
    const int64_t start = static_cast<int64_t>(idleStart_.seconds) * 1000000 + idleStart_.microseconds;
    // Expired() wants strictly more than the timeout in whole milliseconds.
    const int64_t end = start + (static_cast<int64_t>(timeoutMs_) + 1) * 1000;
    return std::max<int64_t>(end - MonotonicMicros(), 0);
}

}  // namespace netrill
