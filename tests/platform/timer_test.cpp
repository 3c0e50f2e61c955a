// The platform's timer device, its sleeps and its clock: waits last at least
// the time asked and resume after a signal, requests are reusable, and the
// wall clock steps and counts from 1978.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/faults.h"
#include "platform/platform.h"

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

// Measured on the steady clock, so the wall-clock steps in the Clock test do not change it.
long ElapsedMicros(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
}

// Each test gets a port, a time request replying to it and the microsecond unit opened on that
// request; TearDown undoes these in reverse order.
class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        ClearAllFaults();
        port = CreateMsgPort();
        request = CreateTimeRequest(port);
        ASSERT_NE(request, nullptr);
        ASSERT_EQ(OpenTimerDevice(UNIT_MICROHZ, request), 0);
    }
    void TearDown() override {
        CloseTimerDevice(request);
        DeleteTimeRequest(request);
        DeleteMsgPort(port);
    }
    // Refills command and time on the same request each call and runs it with DoIO, returning its
    // result.
    int32_t Wait(uint32_t seconds, uint32_t micros) {
        request->command = TR_ADDREQUEST;
        request->seconds = seconds;
        request->microseconds = micros;
        return DoIO(request);
    }
    MsgPort* port = nullptr;
    TimeRequest* request = nullptr;
};

TEST_F(Timer, WaitsAtLeastTheTimeAsked) {
    struct Case {
        uint32_t seconds, micros;
    } cases[] = {{0, 1000}, {0, 25000}, {0, 150000}};
    // Only a lower bound is checked: {0, 25000} must take at least 0 × 1000000 + 25000 µs.
    for (const Case& c : cases) {
        auto start = Clock::now();
        EXPECT_EQ(Wait(c.seconds, c.micros), 0);
        EXPECT_GE(ElapsedMicros(start), static_cast<long>(c.seconds) * 1000000 + c.micros)
            << c.seconds << "s " << c.micros << "us";
    }
}

TEST_F(Timer, RequestIsReusable) {
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        EXPECT_EQ(Wait(0, 2000), 0);
        EXPECT_GE(ElapsedMicros(start), 2000);
    }
}

void IgnoreSignal(int) {}

TEST_F(Timer, WaitResumesAfterASignal) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: the sleep sees EINTR
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);

    std::atomic<bool> done{false};
    long elapsed = 0;
    // The main thread sends SIGUSR1 every 5 ms until the sleeper is done, about 16 signals across
    // the 80 ms wait; each interrupts the sleep, which must still last the whole time.
    std::thread sleeper([&] {
        auto start = Clock::now();
        Wait(0, 80000);
        elapsed = ElapsedMicros(start);
        done = true;
    });
    pthread_t target = sleeper.native_handle();
    while (!done.load()) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    // The old handler comes back only after join, so no signal from the loop meets the default
    // action, which would end the program.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(elapsed, 80000);
}

TEST(TimerDevice, OpenFailsOnFaultOrUnknownUnit) {
    ClearAllFaults();
    MsgPort* port = CreateMsgPort();
    TimeRequest* request = CreateTimeRequest(port);
    ASSERT_NE(request, nullptr);
    // Unit 7 is refused, as is the microsecond unit under the OpenTimerDevice fault.
    EXPECT_NE(OpenTimerDevice(7, request), 0);
    {
        ScopedFault fault(Fault::OpenTimerDevice);
        EXPECT_NE(OpenTimerDevice(UNIT_MICROHZ, request), 0);
    }
    // A request whose device is not open does nothing.
    request->command = TR_ADDREQUEST;
    request->seconds = 5;
    auto start = Clock::now();
    EXPECT_NE(DoIO(request), 0);
    // The 1 s bound is far under the 5 s asked, so a request that actually waited fails it.
    EXPECT_LT(ElapsedMicros(start), 1000000);
    DeleteTimeRequest(request);
    DeleteMsgPort(port);
}

TEST(TimerDevice, RequestNeedsAReplyPort) {
    ClearAllFaults();
    EXPECT_EQ(CreateTimeRequest(nullptr), nullptr);
}

TEST(Sleeps, DelayCountsFiftiethsOfASecond) {
    auto start = Clock::now();
    // Two fiftieths of a second are 40000 µs; zero and negative counts must return well under one
    // tick.
    Delay(nullptr, 2);
    EXPECT_GE(ElapsedMicros(start), 40000);
    start = Clock::now();
    Delay(nullptr, 0);
    Delay(nullptr, -5);
    EXPECT_LT(ElapsedMicros(start), 20000);
}

TEST(Sleeps, PauseMilliseconds) {
    auto start = Clock::now();
    PauseMilliseconds(15);
    EXPECT_GE(ElapsedMicros(start), 15000);
}

// Widens seconds before multiplying, so seconds times 1000000 cannot overflow 32 bits.
int64_t Microseconds(uint32_t seconds, uint32_t micros) { return int64_t{seconds} * 1000000 + micros; }

TEST(Clock, AStepMovesTheWallClockOnlyAndKeepsItsMicrosecondsInRange) {
    ClearAllFaults();
    // Steps in microseconds: -1 borrows a second when micros is 0, -1000000 is exactly one second,
    // -86400000001 a day and 1 µs, 3600500000 an hour and half a second.
    for (int64_t step : {-1LL, -999999LL, -1000000LL, -86400000001LL, 1LL, 3600500000LL}) {
        uint32_t wallBefore = 0, wallMicros = 0, steadyBefore = 0, steadyMicros = 0;
        CurrentTime(&wallBefore, &wallMicros);
        MonotonicTime(&steadyBefore, &steadyMicros);
        const int64_t wall0 = Microseconds(wallBefore, wallMicros), steady0 = Microseconds(steadyBefore, steadyMicros);
        StepWallClock(step);
        uint32_t seconds = 0, micros = 0;
        CurrentTime(&seconds, &micros);
        EXPECT_LT(micros, 1000000u) << step;
        // The wall reading must land within 50 ms of before plus step, while the monotonic one may
        // only have moved forward by less than 50 ms.
        EXPECT_NEAR(static_cast<double>(wall0 + step), static_cast<double>(Microseconds(seconds, micros)), 50000.0)
            << step;
        MonotonicTime(&seconds, &micros);
        EXPECT_LT(micros, 1000000u);
        EXPECT_GE(Microseconds(seconds, micros), steady0) << step;
        EXPECT_LT(Microseconds(seconds, micros), steady0 + 50000) << step;
        ClearAllFaults();
    }
}

TEST(Clock, CountsFrom1978) {
    uint32_t seconds = 0, micros = 0;
    const time_t before = time(nullptr);
    CurrentTime(&seconds, &micros);
    const time_t after = time(nullptr);
    // 252460800 is 2922 days of 86400 s, 1970 to 1978 with two leap days, so seconds must lie
    // between the two time() readings minus that offset.
    EXPECT_GE(static_cast<int64_t>(seconds), static_cast<int64_t>(before) - 252460800);
    EXPECT_LE(static_cast<int64_t>(seconds), static_cast<int64_t>(after) - 252460800);
    EXPECT_LT(micros, 1000000u);
}

}  // namespace
