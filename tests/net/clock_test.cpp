// The clocks under every wait: the monotonic clock, deadlines on it, the idle
// timeout and its millisecond rule, and that a step of the wall clock moves
// none of them.
#include "net/clock.h"

#include <chrono>
#include <cstdint>

#include "base/plugin_state.h"
#include "fileio/fileio.h"
#include "platform/faults.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"
#include "support/sleep.h"

namespace {

using netrill::Deadline;
using Clock = std::chrono::steady_clock;
using netrill_test::NetrillTest;

class ClockTest : public NetrillTest {};

// Reads the steady clock, which no wall-clock step moves, and gives fractional milliseconds, so
// the timing checks below stay valid across the steps the later tests make.
double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One row of the table: a way to build a limit relative to a single clock reading, and the
// remaining time that limit must show right after it is built.
struct RemainingCase {
    const char* name;
    Deadline (*make)(int64_t now);  // the limit, from a reading of the monotonic clock
    int64_t expected;               // microseconds; -1: no limit
};

TEST_F(ClockTest, RemainingTimeOfALimit) {
    // Rows built with At place the limit at start plus length. For 10 s from 4 s ago that is now -
    // 4000000 + 10000000, so 6000000 remain. For 10 s from 12 s ago the limit lies 2000000 in the
    // past and must read 0, not a negative number. DeadlineAfterMilliseconds maps 0 to no limit
    // and 2500 to 2500000 microseconds.
    const RemainingCase cases[] = {
        {"10 s from 4 s ago", [](int64_t now) { return Deadline::At(now - 4000000 + 10000000); }, 6000000},
        {"10 s from 12 s ago", [](int64_t now) { return Deadline::At(now - 12000000 + 10000000); }, 0},
        {"3 s from 1 s ago", [](int64_t now) { return Deadline::At(now - 1000000 + 3000000); }, 2000000},
        {"3 s from 5 s ago", [](int64_t now) { return Deadline::At(now - 5000000 + 3000000); }, 0},
        {"do not wait", [](int64_t) { return Deadline::Immediate(); }, 0},
        {"no limit", [](int64_t) { return Deadline::Unlimited(); }, -1},
        {"a timeout setting of 0", [](int64_t) { return netrill::DeadlineAfterMilliseconds(0); }, -1},
        {"a timeout setting of 2500", [](int64_t) { return netrill::DeadlineAfterMilliseconds(2500); }, 2500000},
    };
    for (const RemainingCase& c : cases) {
        // The clock is read once per row, just before the limit is built, so the table's offsets
        // are measured from nearly the moment RemainingMicros is asked.
        const Deadline limit = c.make(netrill::MonotonicMicros());
        const int64_t remaining = limit.RemainingMicros();
        if (c.expected < 0) {
            EXPECT_EQ(-1, remaining) << c.name;
        } else {
            // The 50000 microseconds of slack absorb the time between building the limit and
            // reading it on a slow machine.
            EXPECT_NEAR(static_cast<double>(c.expected), static_cast<double>(remaining), 50000.0) << c.name;
        }
        // Passed must be true for exactly the rows that read 0, Immediate included. It must be
        // false for no limit, which reads -1.
        EXPECT_EQ(c.expected == 0, limit.Passed()) << c.name;
        EXPECT_EQ(c.expected < 0, limit.IsUnlimited()) << c.name;
    }
}

// A limit one microsecond in the past has passed, and so has one set zero from now. Neither is
// Immediate: only the value Immediate returns carries that flag.
TEST_F(ClockTest, OnlyImmediateSkipsTheWaitOfALimitThatPassed) {
    EXPECT_TRUE(Deadline::Immediate().IsImmediate());
    EXPECT_FALSE(Deadline::At(netrill::MonotonicMicros() - 1).IsImmediate());
    EXPECT_FALSE(Deadline::In(0).IsImmediate());
    EXPECT_FALSE(Deadline::Unlimited().IsImmediate());
}

TEST_F(ClockTest, ALimitInSomeTimeCountsFromNow) {
    // In measures from the moment of the call, so a 10 s limit reads close to 10000000 at once and
    // has not passed.
    const Deadline limit = Deadline::In(10000000);
    EXPECT_NEAR(10000000.0, static_cast<double>(limit.RemainingMicros()), 50000.0);
    EXPECT_FALSE(limit.Passed());
}

// Elapsed time as whole seconds plus leftover microseconds, a timeout in milliseconds, and whether
// TimeoutExpired must report the timeout as over.
struct ExpiryCase {
    uint32_t seconds;
    uint32_t microseconds;
    uint32_t timeoutMs;
    bool expired;
};

TEST_F(ClockTest, TimeoutExpiresOnlyAfterMoreWholeMillisecondsThanTheTimeout) {
    // Elapsed time is cut to whole milliseconds, and it expires only when strictly above the
    // timeout. 10 s 999 us gives 10000 ms, which is not above 10000, so it runs on; 10 s 1000 us
    // gives 10001 and expires. The last two rows sit at UINT32_MAX, which is 4294967295 ms:
    // 4294967296 ms expires and 4294967295 ms does not, so the comparison must not wrap in 32
    // bits.
    const ExpiryCase cases[] = {
        {10, 0, 10000, false},
        {10, 1000, 10000, true},
        {10, 999, 10000, false},
        {9, 999999, 10000, false},
        {11, 0, 10000, true},
        {1, 999, 1000, false},  // 999 us are cut: 1000 ms is not more than 1000
        {1, 999, 999, true},
        {1, 500999, 1500, false},
        {1, 501000, 1500, true},
        {0, 200999, 200, false},
        {0, 201000, 200, true},
        {0, 1000, 0, false},  // 0 never expires
        {4000000000u, 999999, 0, false},
        {0, 0, 1, false},
        {4294967, 296000, UINT32_MAX, true},
        {4294967, 295000, UINT32_MAX, false},
    };
    for (const ExpiryCase& c : cases) {
        // Seconds are widened before the multiply, because rows go up to 4000000000 s, whose count
        // in microseconds overflows 32 bits.
        const int64_t elapsed = static_cast<int64_t>(c.seconds) * 1000000 + c.microseconds;
        EXPECT_EQ(c.expired, netrill::TimeoutExpired(elapsed, c.timeoutMs))
            << c.seconds << " s " << c.microseconds << " us against " << c.timeoutMs << " ms";
    }
}

// Splits a millisecond count for the timer request: 1500 ms becomes 1 s and 500000 us, and 999 ms
// becomes 0 s and 999000 us.
TEST_F(ClockTest, SleepRequestSplitsMillisecondsIntoSecondsAndMicroseconds) {
    struct {
        int32_t ms;
        uint32_t seconds;
        uint32_t microseconds;
    } const cases[] = {{1000, 1, 0}, {10, 0, 10000}, {1500, 1, 500000}, {999, 0, 999000}, {0, 0, 0}};
    for (const auto& c : cases) {
        // Both outputs start at 99, so the 0 ms row proves that each output is written rather than
        // left alone.
        uint32_t seconds = 99;
        uint32_t microseconds = 99;
        netrill_test::SplitMilliseconds(c.ms, &seconds, &microseconds);
        EXPECT_EQ(c.seconds, seconds) << c.ms;
        EXPECT_EQ(c.microseconds, microseconds) << c.ms;
    }
}

TEST_F(ClockTest, SleepBlocksForTheTimeAsked) {
    const auto start = Clock::now();
    netrill_test::SleepMilliseconds(40);
    const double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 40.0);
    EXPECT_LT(elapsed, 2000.0);
    // The 40 ms sleep is counted as exactly one open of the timer device.
    EXPECT_EQ(1, platform::FaultCallCount(platform::Fault::OpenTimerDevice));
}

TEST_F(ClockTest, SleepReturnsAtOnceWhenItsTimerCannotBeHad) {
    using platform::Fault;
    // Each of the three setup steps of the timer is failed in turn. A 500 ms sleep must then
    // return in under 250 ms instead of sleeping.
    for (Fault fault : {Fault::CreateMsgPort, Fault::CreateIORequest, Fault::OpenTimerDevice}) {
        // Clears what the previous pass left before this pass sets its own failure.
        platform::ClearAllFaults();
        platform::ScopedFault failing(fault);
        const auto start = Clock::now();
        netrill_test::SleepMilliseconds(500);
        EXPECT_LT(MillisecondsSince(start), 250.0) << static_cast<int>(fault);
        // Nothing after the failing step was tried.
        if (fault == Fault::CreateMsgPort) {
            EXPECT_EQ(0, platform::FaultCallCount(Fault::CreateIORequest));
        }
        if (fault != Fault::OpenTimerDevice) {
            EXPECT_EQ(0, platform::FaultCallCount(Fault::OpenTimerDevice));
        }
    }
}

// Zero and negative counts, down to INT32_MIN, return at once. The unchanged message-port count
// shows that no timer setup began.
TEST_F(ClockTest, SleepOfNothingOrLessReturnsWithoutTakingATimer) {
    const int portsBefore = platform::FaultCallCount(platform::Fault::CreateMsgPort);
    for (int32_t ms : {0, -1, -1000, INT32_MIN}) {
        const auto start = Clock::now();
        netrill_test::SleepMilliseconds(ms);
        EXPECT_LT(MillisecondsSince(start), 250.0) << ms;
    }
    EXPECT_EQ(portsBefore, platform::FaultCallCount(platform::Fault::CreateMsgPort));
}

TEST_F(ClockTest, IdleTimerExpiresAfterItsTimeoutAndProgressRestartsIt) {
    // A 60 ms idle timer is polled every 5 ms. The 2 s cap makes a timer that never expires fail
    // the test instead of hanging it.
    netrill::IdleTimer idle(60);
    auto start = Clock::now();
    EXPECT_FALSE(idle.Expired());
    while (!idle.Expired() && MillisecondsSince(start) < 2000) netrill_test::SleepMilliseconds(5);
    EXPECT_TRUE(idle.Expired());
    // Expiry needs more than 60 whole milliseconds, so the elapsed time must be strictly above 60.
    EXPECT_GT(MillisecondsSince(start), 60.0);

    // Progress restarts the count from now, so the timer is running again at once.
    idle.Progress();
    EXPECT_FALSE(idle.Expired());
}

TEST_F(ClockTest, IdleTimerOfZeroNeverExpires) {
    // A timeout of 0 gives an unlimited limit, which no elapsed time ends.
    netrill::IdleTimer idle(0);
    netrill_test::SleepMilliseconds(20);
    EXPECT_FALSE(idle.Expired());
    EXPECT_TRUE(idle.Limit().IsUnlimited());
}

// A wait until the timer's limit ends just when the timer expires: a wait
// that ends sooner would come back to a timer still running, one that ends
// later outlasts the timeout.
// The limit of a timer of 50 ms lies 51 ms after its start, which came
// between the clock readings `before` and `after`. Its remaining time is read
// between two more readings, so the check holds however slowly the test runs.
void ExpectLimitAt51Ms(const Deadline& limit, int64_t before, int64_t after) {
    const int64_t readBefore = netrill::MonotonicMicros();
    const int64_t remaining = limit.RemainingMicros();
    const int64_t readAfter = netrill::MonotonicMicros();
    // Remaining was read no later than readAfter, so remaining + readAfter is at least the limit,
    // which is at least before + 51000. Likewise remaining + readBefore is at most the limit,
    // which is at most after + 51000. The 51 ms follows from the millisecond rule: 50 ms and 999
    // us still cut to 50, and 51000 us is the first value above 50 whole milliseconds.
    EXPECT_GE(remaining + readAfter, before + 51000);
    EXPECT_LE(remaining + readBefore, after + 51000);
}

TEST_F(ClockTest, IdleTimerLimitIsWhereItExpiresAndProgressMovesIt) {
    // The timer is built between two readings, so its start is known to lie between them.
    int64_t before = netrill::MonotonicMicros();
    netrill::IdleTimer idle(50);
    int64_t after = netrill::MonotonicMicros();
    const Deadline first = idle.Limit();
    ExpectLimitAt51Ms(first, before, after);
    // Time runs on between two readings, so each direction is checked with
    // its readings in the order that makes it hold whenever the two agree:
    // expired before means passed after, and passed before means expired after.
    const auto start = Clock::now();
    // Polls every millisecond until the first limit passes, with 2 s as a cap.
    for (bool passed = false; !passed && MillisecondsSince(start) < 2000;) {
        const bool expiredBefore = idle.Expired();
        passed = first.Passed();
        const bool expiredAfter = idle.Expired();
        EXPECT_TRUE(!expiredBefore || passed);
        EXPECT_TRUE(!passed || expiredAfter);
        if (!passed) netrill_test::SleepMilliseconds(1);
    }
    EXPECT_TRUE(idle.Expired());
    // Progress is made between two fresh readings, and its new limit must again lie 51 ms after
    // it.
    before = netrill::MonotonicMicros();
    idle.Progress();
    after = netrill::MonotonicMicros();
    ExpectLimitAt51Ms(idle.Limit(), before, after);
}

// Steps of the wall clock, as a time service or an administrator makes them.
const int64_t StepsInMicroseconds[] = {-1000000, -3600000000LL, 3600000000LL, -1};

// A 60 s timer and a 50 ms timer go through each step. A step back must not keep the short timer
// running, and a step forward must not end the long one. The -1 row checks a step of a single
// microsecond.
TEST_F(ClockTest, AWallClockStepNeitherEndsNorStretchesAnIdleTimeout) {
    for (int64_t step : StepsInMicroseconds) {
        SCOPED_TRACE(step);
        netrill::IdleTimer patient(60000);
        netrill::IdleTimer brief(50);
        // The step comes after both timers started, so it falls inside the spans they measure.
        platform::StepWallClock(step);
        EXPECT_FALSE(patient.Expired());
        const auto start = Clock::now();
        while (!brief.Expired() && MillisecondsSince(start) < 2000) netrill_test::SleepMilliseconds(5);
        EXPECT_TRUE(brief.Expired()) << "still running " << MillisecondsSince(start) << " ms after the step";
        EXPECT_FALSE(patient.Expired());
        // Resets the platform state before the next row's step.
        platform::ClearAllFaults();
    }
}

TEST_F(ClockTest, AWallClockStepDoesNotMoveADeadline) {
    for (int64_t step : StepsInMicroseconds) {
        SCOPED_TRACE(step);
        // One deadline is made before the step and one between the step and its reversal; each
        // must still read its full length.
        const Deadline deadline = Deadline::In(10000000);
        platform::StepWallClock(step);
        EXPECT_NEAR(10000000.0, static_cast<double>(deadline.RemainingMicros()), 50000.0);
        const Deadline overall = Deadline::In(3000000);
        platform::StepWallClock(-step);
        EXPECT_NEAR(3000000.0, static_cast<double>(overall.RemainingMicros()), 50000.0);
        platform::ClearAllFaults();
    }
}

TEST_F(ClockTest, TheWallClockFollowsAStepAndKeepsItsOrigin) {
    // The wall clock is set back 7.25 s, and both the system clock and the host time must show the
    // change.
    platform::StepWallClock(-7250000);
    const auto system = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    orvale::HostTime now{};
    netrill::host::GetSysTime(&now);
    // The host's seconds count from 1 January 1978.
    const double host = 252460800.0 + now.seconds + now.microseconds / 1000000.0;
    // The 50 ms tolerance covers the gap between the two readings.
    EXPECT_NEAR(system - 7.25, host, 0.05);
}

// With a 2000 ms timeout, the server sends half the body, pauses 300 ms and sends the rest. The
// step comes while the transfer waits, and the body must still arrive whole with an Ok result: a
// step forward of an hour must end nothing early.
TEST_F(ClockTest, ATransferWaitingForMoreBytesOutlastsAWallClockStep) {
    SetSetting("timeout", 2000);
    const std::string body = netrill_test::PatternBytes(0, 200);
    for (int64_t step : {-1000000LL, 3600000000LL}) {
        SCOPED_TRACE(step);
        netrill_test::ScriptedServer server({{
            netrill_test::Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + body.substr(0, 100)),
            netrill_test::Step::Pause(300),
            netrill_test::Step::Send(body.substr(100)),
        }});
        auto* file =
            static_cast<netrill::HttpFile*>(netrill::FOpen(server.Url().c_str(), orvale::OpenModeRead, nullptr));
        ASSERT_NE(file, nullptr);
        platform::StepWallClock(step);
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, netrill::Result::Ok);
        EXPECT_TRUE(ReadAllOf(file) == body);
        EXPECT_EQ(netrill::CloseFile(file), 1);
        platform::ClearAllFaults();
    }
}

}  // namespace
