#include <chrono>
#include <cmath>
#include <cstdint>

#include "fileio/fileio.h"
#include "net/clock.h"
#include "platform/faults.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::Deadline;
using Clock = std::chrono::steady_clock;
using netrill_test::NetrillTest;

class ClockTest : public NetrillTest {};

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct RemainingCase {
    double timeout;
    double limit;
    double startedAgo;  // seconds before now
    double expected;
};

TEST_F(ClockTest, DeadlineRemainingFollowsTimeoutAndLimit) {
    const RemainingCase cases[] = {
        {.timeout = 10.0, .limit = -1.0, .startedAgo = 4.0, .expected = 6.0},
        {.timeout = 10.0, .limit = -1.0, .startedAgo = 12.0, .expected = 0.0},
        {.timeout = 0.0, .limit = -1.0, .startedAgo = 0.0, .expected = 0.0},
        {.timeout = -1.0, .limit = 3.0, .startedAgo = 1.0, .expected = 2.0},
        {.timeout = -1.0, .limit = 3.0, .startedAgo = 5.0, .expected = 0.0},
        // Both set: the limit caps, the timeout is not shortened by time spent.
        {.timeout = 5.0, .limit = 20.0, .startedAgo = 18.0, .expected = 2.0},
        {.timeout = 5.0, .limit = 20.0, .startedAgo = 1.0, .expected = 5.0},
        {.timeout = 5.0, .limit = 20.0, .startedAgo = 25.0, .expected = 0.0},
        {.timeout = 0.0, .limit = 0.0, .startedAgo = 0.0, .expected = 0.0},
    };
    for (const RemainingCase& c : cases) {
        const Deadline deadline{c.timeout, c.limit, netrill::MonotonicClock() - c.startedAgo};
        EXPECT_NEAR(c.expected, netrill::DeadlineRemaining(&deadline), 0.05)
            << "timeout " << c.timeout << " limit " << c.limit << " started " << c.startedAgo << " s ago";
    }
}

TEST_F(ClockTest, DeadlineWithoutTimeoutOrLimitWaitsWithoutLimitWhateverItsStart) {
    for (double start : {0.0, -1e9, 1e12, static_cast<double>(NAN)}) {
        const Deadline deadline{-1.0, -1.0, start};
        EXPECT_EQ(-1.0, netrill::DeadlineRemaining(&deadline)) << start;
    }
}

TEST_F(ClockTest, DeadlineRestartSetsStartToNow) {
    Deadline deadline{10.0, -1.0, 0.0};
    EXPECT_EQ(&deadline, netrill::DeadlineRestart(&deadline));
    EXPECT_NEAR(netrill::MonotonicClock(), deadline.start, 0.05);
    EXPECT_NEAR(10.0, netrill::DeadlineRemaining(&deadline), 0.05);
}

struct ExpiryCase {
    uint32_t seconds;
    uint32_t microseconds;
    uint32_t timeoutMs;
    bool expired;
};

TEST_F(ClockTest, TimeoutExpiresOnlyAfterMoreWholeMillisecondsThanTheTimeout) {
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
        const orvale::HostTime elapsed{c.seconds, c.microseconds};
        EXPECT_EQ(c.expired, netrill::TimeoutExpired(&elapsed, c.timeoutMs))
            << c.seconds << " s " << c.microseconds << " us against " << c.timeoutMs << " ms";
    }
}

struct WallClockCase {
    uint32_t seconds;
    uint32_t microseconds;
    double expected;
};

TEST_F(ClockTest, WallClockCountsFrom1970AndWrapsWithTheHostSeconds) {
    const WallClockCase cases[] = {
        {0, 250, 252460800.00025},
        {0, 0, 252460800.0},
        {1, 999999, 252460801.999999},
        {4042506495u, 0, 4294967295.0},  // the last second before the sum wraps
        {4042506496u, 500000, 0.5},      // wrapped
    };
    for (const WallClockCase& c : cases) {
        EXPECT_DOUBLE_EQ(c.expected, netrill::WallClockFrom({c.seconds, c.microseconds}))
            << c.seconds << " s " << c.microseconds << " us";
    }
}

TEST_F(ClockTest, WallClockAgreesWithTheSystemClock) {
    const double system = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(system, netrill::WallClock(), 1.0);
}

TEST_F(ClockTest, SleepRequestSplitsMillisecondsIntoSecondsAndMicroseconds) {
    struct {
        int32_t ms;
        uint32_t seconds;
        uint32_t microseconds;
    } const cases[] = {{1000, 1, 0}, {10, 0, 10000}, {1500, 1, 500000}, {999, 0, 999000}, {0, 0, 0}};
    for (const auto& c : cases) {
        uint32_t seconds = 99;
        uint32_t microseconds = 99;
        netrill::SplitMilliseconds(c.ms, &seconds, &microseconds);
        EXPECT_EQ(c.seconds, seconds) << c.ms;
        EXPECT_EQ(c.microseconds, microseconds) << c.ms;
    }
}

TEST_F(ClockTest, SleepBlocksForTheTimeAsked) {
    const auto start = Clock::now();
    netrill::SleepMilliseconds(40);
    const double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 40.0);
    EXPECT_LT(elapsed, 2000.0);
    EXPECT_EQ(1, platform::FaultCallCount(platform::Fault::OpenTimerDevice));
}

TEST_F(ClockTest, SleepReturnsAtOnceWhenItsTimerCannotBeHad) {
    using platform::Fault;
    for (Fault fault : {Fault::CreateMsgPort, Fault::CreateIORequest, Fault::OpenTimerDevice}) {
        platform::ClearAllFaults();
        platform::ScopedFault failing(fault);
        const auto start = Clock::now();
        netrill::SleepMilliseconds(500);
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

TEST_F(ClockTest, SleepOfNothingOrLessReturnsWithoutTakingATimer) {
    const int portsBefore = platform::FaultCallCount(platform::Fault::CreateMsgPort);
    for (int32_t ms : {0, -1, -1000, INT32_MIN}) {
        const auto start = Clock::now();
        netrill::SleepMilliseconds(ms);
        EXPECT_LT(MillisecondsSince(start), 250.0) << ms;
    }
    EXPECT_EQ(portsBefore, platform::FaultCallCount(platform::Fault::CreateMsgPort));
}

TEST_F(ClockTest, IdleTimerExpiresAfterItsTimeoutAndProgressRestartsIt) {
    netrill::IdleTimer idle(60);
    auto start = Clock::now();
    EXPECT_FALSE(idle.Expired());
    while (!idle.Expired() && MillisecondsSince(start) < 2000) netrill::SleepMilliseconds(5);
    EXPECT_TRUE(idle.Expired());
    EXPECT_GT(MillisecondsSince(start), 60.0);

    idle.Progress();
    EXPECT_FALSE(idle.Expired());
}

TEST_F(ClockTest, IdleTimerOfZeroNeverExpires) {
    netrill::IdleTimer idle(0);
    netrill::SleepMilliseconds(20);
    EXPECT_FALSE(idle.Expired());
}

// Steps of the wall clock, as a time service or an administrator makes them.
const int64_t StepsInMicroseconds[] = {-1000000, -3600000000LL, 3600000000LL, -1};

TEST_F(ClockTest, AWallClockStepNeitherEndsNorStretchesAnIdleTimeout) {
    for (int64_t step : StepsInMicroseconds) {
        SCOPED_TRACE(step);
        netrill::IdleTimer patient(60000);
        netrill::IdleTimer brief(50);
        platform::StepWallClock(step);
        EXPECT_FALSE(patient.Expired());
        const auto start = Clock::now();
        while (!brief.Expired() && MillisecondsSince(start) < 2000) netrill::SleepMilliseconds(5);
        EXPECT_TRUE(brief.Expired()) << "still running " << MillisecondsSince(start) << " ms after the step";
        EXPECT_FALSE(patient.Expired());
        platform::ClearAllFaults();
    }
}

TEST_F(ClockTest, AWallClockStepDoesNotMoveADeadline) {
    for (int64_t step : StepsInMicroseconds) {
        SCOPED_TRACE(step);
        Deadline deadline{10.0, -1.0, 0.0};
        netrill::DeadlineRestart(&deadline);
        platform::StepWallClock(step);
        EXPECT_NEAR(10.0, netrill::DeadlineRemaining(&deadline), 0.05);
        Deadline overall{-1.0, 3.0, 0.0};
        netrill::DeadlineRestart(&overall);
        platform::StepWallClock(-step);
        EXPECT_NEAR(3.0, netrill::DeadlineRemaining(&overall), 0.05);
        platform::ClearAllFaults();
    }
}

TEST_F(ClockTest, TheWallClockFollowsAStepAndKeepsItsOrigin) {
    platform::StepWallClock(-7250000);
    const auto system = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(system - 7.25, netrill::WallClock(), 0.05);
}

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
        auto* file = static_cast<netrill::HttpFile*>(netrill::FOpen(server.Url().c_str(), orvale::OpenModeRead, nullptr));
        ASSERT_NE(file, nullptr);
        platform::StepWallClock(step);
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->workerResult, 0);
        EXPECT_TRUE(ReadAllOf(file) == body);
        EXPECT_EQ(netrill::CloseFile(file), 1);
        platform::ClearAllFaults();
    }
}

}  // namespace
