// The worker's body transfer over real loopback connections: how each kind of
// end is recorded, what stays readable, and how the worker starts and stops.
#include <chrono>
#include <string>
#include <thread>

#include "base/lock.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::NetrillTest;
using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using Clock = std::chrono::steady_clock;

class TransferTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", 2000);
    }
    static HttpFile* Open(const std::string& url) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }
};

std::string Head(const std::string& extra) { return "HTTP/1.1 200 OK\r\n" + extra + "\r\n"; }

TEST_F(TransferTest, HowTheBodyEnds) {
    const std::string body = PatternBytes(0, 200);
    struct Case {
        const char* name;
        netrill_test::Script script;
        netrill::Result result;
        std::string stored;
        int32_t chunkedDone;
    };
    using enum netrill::Result;
    const Case cases[] = {
        {"complete, in small pieces", {Step::Send(Head("Content-Length: 200\r\n") + body, 7, 1)}, Ok, body, 0},
        {"closed after 100 of 200",
         {Step::Send(Head("Content-Length: 200\r\n") + body.substr(0, 100))},
         ConnectionClosed,
         body.substr(0, 100),
         0},
        {"reset after 100 of 200",
         {Step::Send(Head("Content-Length: 200\r\n") + body.substr(0, 100)), Step::Pause(20), Step::Reset()},
         ReceiveFailed,
         body.substr(0, 100),
         0},  // a reset is a transport error, not a close
        {"chunked, sizes split over loads",
         {Step::Send(Head("Transfer-Encoding: chunked\r\n") + "6"), Step::Pause(20),
          Step::Send("4;x=y\r\n" + body.substr(0, 100) + "\r\n"), Step::Pause(20),
          Step::Send("6" + std::string("4\r\n") + body.substr(100, 100) + "\r\n0\r\n\r\n", 9, 1)},
         Ok,
         body,
         1},
        {"chunked, bad size line",
         {Step::Send(Head("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\nzz\r\nmore")},
         MalformedChunkLine,
         "abc",
         0},
        {"chunked, closed in a chunk",
         {Step::Send(Head("Transfer-Encoding: chunked\r\n") + "a\r\n01234")},
         ConnectionClosed,
         "01234",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.script});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, c.result);
        EXPECT_EQ(file->link.client, nullptr);
        EXPECT_EQ(file->framing.lengthMeasured.load(), c.chunkedDone);
        EXPECT_EQ(file->counts.bytesReceived, c.stored.size());
        EXPECT_EQ(ReadAllOf(file), c.stored);
        EXPECT_EQ(netrill::CloseFile(file), 1);
    }
}

// At full speed a RAM body comes through a staging block: the worker holds
// one while its transfer runs and lets it go when the transfer ends, before
// the file is closed. Without memory for one, the body still comes whole,
// straight into the buffer.
TEST_F(TransferTest, AtFullSpeedARamBodyComesThroughAStagingBlockHeldWhileItRuns) {
    SetSetting("pace", 0);
    constexpr size_t Length = 600000, Half = 300000;
    const std::string body = PatternBytes(0, Length);
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "no memory for a staging block" : "with a staging block");
        if (refused) Host().FailAllocationsLabelled("stageblock");
        ScriptedServer server({{Step::Send(Head("Content-Length: 600000\r\n") + body.substr(0, Half)), Step::Await(),
                                Step::Send(body.substr(Half))}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->store.kind, netrill::StoreKind::Ram);
        const auto limit = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                netrill::LockGuard state(file->sync.stateLock);
                if (file->counts.bytesReceived >= Half) break;
            }
            ASSERT_LT(Clock::now(), limit) << "the first half never came";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(Host().LiveBlocks("stageblock"), refused ? 0u : 1u);
        server.Release();
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, netrill::Result::Ok);
        EXPECT_EQ(Host().LiveBlocks("stageblock"), 0u);
        EXPECT_EQ(ReadAllOf(file), body);
        EXPECT_EQ(netrill::CloseFile(file), 1);
        Host().ResetAllocationFaults();
    }
}

TEST_F(TransferTest, IdleTimeoutEndsASilentTransfer) {
    SetSetting("timeout", 150);
    ScriptedServer server({{Step::Send(Head("Content-Length: 1000\r\n") + PatternBytes(0, 10)), Step::Stall()}});
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    const auto start = Clock::now();
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(file->end.result, netrill::Result::ReceiveTimeout);
    EXPECT_EQ(ReadAllOf(file), PatternBytes(0, 10));
    netrill::CloseFile(file);
}

// A socket wait that keeps failing (the system short of memory, say) must not
// turn the worker's waits into a busy loop: it still ends at the idle timeout,
// having waited between its tries rather than spinning through them.
TEST_F(TransferTest, AFailingSocketWaitNeitherSpinsNorOutlastsTheTimeout) {
    SetSetting("timeout", 150);
    for (int32_t pace : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "pace " << pace);
        SetSetting("pace", pace);
        ScriptedServer server({{Step::Send(Head("Content-Length: 1000\r\n") + PatternBytes(0, 10)), Step::Stall()}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        platform::ScopedFault failingWaits(platform::Fault::SocketWait);
        const int callsBefore = platform::FaultCallCount(platform::Fault::SocketWait);
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, netrill::Result::ReceiveTimeout);
        // One try per millisecond of the timeout would be 150; a spinning
        // worker makes hundreds of thousands.
        EXPECT_LT(platform::FaultCallCount(platform::Fault::SocketWait) - callsBefore, 2000);
        EXPECT_EQ(ReadAllOf(file), PatternBytes(0, 10));
        netrill::CloseFile(file);
    }
}

// Paced or not, a worker waiting on a silent socket without a timeout waits
// on the socket and on a stop request at once: the close ends the wait.
TEST_F(TransferTest, WithoutTimeoutTheWorkerWaitsUntilStopped) {
    SetSetting("timeout", 0);
    for (int32_t pace : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "pace " << pace);
        SetSetting("pace", pace);
        ScriptedServer server({{Step::Send(Head("Content-Length: 1000\r\n") + "x"), Step::Stall()}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(file->end.done.load(), 0);
        EXPECT_EQ(netrill::CloseFile(file), 1);  // stops the waiting worker
    }
}

// A stop request ends the worker's paced rest, however long: with a rest of a
// minute after each load, the close does not wait it out.
TEST_F(TransferTest, ACloseEndsAPacedRest) {
    SetSetting("pace", 60000);
    SetSetting("iobufsize", 100);  // the first read needs only the first load
    ScriptedServer server({{Step::Send(Head("Content-Length: 100000\r\n")), Step::Pattern(100000)}});
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    char buffer[100];
    netrill::ReadFile(file, buffer, sizeof buffer);  // the first load is in: the worker rests
    const auto start = Clock::now();
    EXPECT_EQ(netrill::CloseFile(file), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(TransferTest, TestCloseConnectionEndsAfterTheCrossingPass) {
    SetSetting("testcloseconnection", 1000);
    const std::string body = PatternBytes(0, 5000);
    ScriptedServer server({{Step::Send(Head("Content-Length: 5000\r\n") + body, 300, 5)}});
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(file->end.result, netrill::Result::ConnectionClosed);
    EXPECT_GE(file->counts.bytesReceived, 1000u);
    EXPECT_LT(file->counts.bytesReceived, 5000u);
    // The pass that crossed the limit was stored.
    EXPECT_EQ(ReadAllOf(file), body.substr(0, file->counts.bytesReceived));
    netrill::CloseFile(file);
}

// At "pace" 0 a worker with a full ring waits for the reader to take bytes;
// a wake-up lost on the way would leave this read waiting for ever.
TEST_F(TransferTest, AFullRingHoldsTheWorkerBackWithoutTimingOut) {
    SetSetting("timeout", 100);
    SetSetting("filemode", 0);
    SetSetting("streambufsize", 1000);
    const std::string body = PatternBytes(0, 100000);
    for (int32_t pace : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "pace " << pace);
        SetSetting("pace", pace);
        ScriptedServer server({{Step::Send(Head("Content-Length: 100000\r\n") + body)}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        // Three timeouts' worth with nobody reading: the ring stays full and the
        // waiting bytes keep counting as progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(file->end.done.load(), 0);
        EXPECT_EQ(ReadAllOf(file), body);
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, netrill::Result::Ok);
        netrill::CloseFile(file);
    }
}

TEST_F(TransferTest, CloseWhileBytesArriveStopsTheWorkerPromptly) {
    for (int32_t fileMode : {1, 0}) {
        for (int32_t pace : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "filemode " << fileMode << ", pace " << pace);
            SetSetting("filemode", fileMode);
            SetSetting("pace", pace);
            ScriptedServer server({{Step::Send(Head("Content-Length: 200000000\r\n")), Step::Pattern(200000000)}});
            HttpFile* file = Open(server.Url());
            ASSERT_NE(file, nullptr);
            char buffer[4096];
            ASSERT_GT(netrill::ReadFile(file, buffer, sizeof buffer), 0);
            EXPECT_EQ(file->end.done.load(), 0);
            const auto start = Clock::now();
            EXPECT_EQ(netrill::CloseFile(file), 1);
            // Closing waits for the worker; it ends within a pass or two.
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
            EXPECT_EQ(platform::LiveProcessCount(), 0);
        }
    }
}

TEST_F(TransferTest, AWorkerThatCannotStartLeavesNothing) {
    // Faults on the worker's side only: the opener has made its connection and
    // its own socket-library handle before the worker is asked to start.
    struct Case {
        const char* name;
        platform::Fault fault;
        int nth;
    };
    const Case cases[] = {
        {"no timer", platform::Fault::OpenTimerDevice, 1},
        {"no timer request", platform::Fault::CreateIORequest, 1},
        {"no socket handed over", platform::Fault::ObtainSocket, 1},
        {"no socket library", platform::Fault::OpenSocketLibrary, 2},
        {"no thread", platform::Fault::CreateProcess, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(OkResponse("abc"))}});
        platform::ClearAllFaults();
        platform::ScopedFault fault(c.fault, c.nth);
        EXPECT_EQ(Open(server.Url()), nullptr);
        EXPECT_EQ(platform::FaultCallCount(c.fault), c.nth);
        EXPECT_EQ(platform::LiveProcessCount(), 0);
        EXPECT_EQ(platform::LiveSocketCount(), 0);
    }
}

}  // namespace

// Each step of the worker's start-up, and the events made for it, failing in
// turn. Which call is the step's is learnt from an open that succeeds: the
// worker's calls are the last of their kind an open makes.
TEST_F(TransferTest, EachStartUpStepOfTheWorkerCanFail) {
    using platform::Fault;
    struct Case {
        const char* name;
        Fault fault;
        int fromLast;  // 0: the last call of its kind, 1: the one before it
    };
    const Case cases[] = {
        {"the worker's handle", Fault::AllocVec, 0},
        {"the reply port the opener waits on", Fault::CreateMsgPort, 2},
        {"the command port", Fault::CreateMsgPort, 1},
        {"the timer port", Fault::CreateMsgPort, 0},
        {"the timer request", Fault::CreateIORequest, 0},
        {"the timer device", Fault::OpenTimerDevice, 0},
        {"the worker's socket-library interface", Fault::GetSocketInterface, 0},
        {"the data event", Fault::CreateEvent, 1},
        {"the worker's wake-up event", Fault::CreateEvent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        {
            ScriptedServer server({{Step::Send(OkResponse("abc"))}});
            platform::ClearAllFaults();
            HttpFile* file = Open(server.Url());
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(ReadAllOf(file), "abc");
            netrill::CloseFile(file);
            calls = platform::FaultCallCount(c.fault);
        }
        ASSERT_GT(calls, c.fromLast);
        ScriptedServer server({{Step::Send(OkResponse("abc"))}});
        platform::ClearAllFaults();
        platform::ScopedFault fault(c.fault, calls - c.fromLast);
        EXPECT_EQ(Open(server.Url()), nullptr);
        // Nothing of its kind was attempted after the failure.
        EXPECT_EQ(platform::FaultCallCount(c.fault), calls - c.fromLast);
        EXPECT_EQ(platform::LiveProcessCount(), 0);
        EXPECT_EQ(platform::LiveSocketCount(), 0);
    }
}
