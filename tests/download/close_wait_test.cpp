// A close while the worker waits on its way to resume: for the connect of a
// resume that the server never answers, for its request that the socket
// does not take, and for the back-off between attempts. Each wait is long
// ("timeout" 6 s, back-offs of seconds); the close must end it at once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/test_hooks.h"
#include "download/resume.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "platform/faults.h"
#include "record/http_file.h"
#include "support/loopback.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill::WorkerHandle;
using netrill_test::NetrillTest;
using netrill_test::PatternBytes;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using netrill_test::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int32_t TimeoutMs = 6000;
constexpr uint64_t BodySize = 100000;
constexpr uint64_t Sent = 1000;
// A close that ends its wait takes milliseconds; one that waits out any of
// the waits above takes seconds. The bound sits well between the two.
constexpr auto CloseBound = std::chrono::milliseconds(1000);

std::string FirstPart() {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BodySize) + "\r\nETag: \"v1\"\r\n\r\n" +
           PatternBytes(0, Sent);
}

class CloseWaitTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", TimeoutMs);
        SetSetting("pace", 0);
        SetSetting("retries", 20);
    }
    void TearDown() override {
        netrill::test_hooks::beforeBackoffWait.store(nullptr);
        NetrillTest::TearDown();
    }
    static HttpFile* Open(const std::string& url) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }
    // Closes the file, and tells how long the close took.
    static std::chrono::milliseconds TimedClose(HttpFile* file) {
        const auto start = Clock::now();
        netrill::CloseFile(file);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
};

// The first connection brings part of the body, then closes once the listen
// queue is full: the resume's connect goes unanswered.
TEST_F(CloseWaitTest, EndsAResumeConnectThatIsNeverAnswered) {
    netrill_test::FullBacklogListener listener(netrill_test::LoopbackFamily::Ipv4, 0, false);
    ASSERT_NE(listener.Port(), 0);
    HttpFile* file = nullptr;
    {
        std::thread open([&] { file = Open("http://127.0.0.1:" + std::to_string(listener.Port()) + "/body"); });
        netrill_test::ScopedFd served = listener.Accept(5000);
        ASSERT_TRUE(served.Valid());
        netrill_test::ReceiveUpTo(served.Get(), 1, 5000);
        ASSERT_TRUE(netrill_test::SendText(served.Get(), FirstPart()));
        open.join();
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        const int connects = platform::FaultCallCount(platform::Fault::SocketConnect);
        listener.Fill();
        ASSERT_TRUE(listener.Full());
        // The early end: the worker connects again, and nobody answers.
        served = netrill_test::ScopedFd();
        ASSERT_TRUE(WaitUntil([&] { return platform::FaultCallCount(platform::Fault::SocketConnect) > connects; }));
    }
    const auto took = TimedClose(file);
    EXPECT_LT(took, CloseBound) << "the close waited for the connect";
    RecordProperty("close_ms", static_cast<int>(took.count()));
}

// The resume connects, and its request is never taken by the socket.
TEST_F(CloseWaitTest, EndsAResumeRequestTheSocketDoesNotTake) {
    ScriptedServer server({{Step::Send(FirstPart()), Step::Await()}, {Step::Stall()}});
    HttpFile* file = Open(server.Url("/body"));
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    const int sends = platform::FaultCallCount(platform::Fault::SocketSendBlocked);
    platform::FailAlways(platform::Fault::SocketSendBlocked);
    server.Release();  // the first connection ends early
    ASSERT_TRUE(WaitUntil([&] { return server.Connections() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return platform::FaultCallCount(platform::Fault::SocketSendBlocked) > sends; }));
    const auto took = TimedClose(file);
    EXPECT_LT(took, CloseBound) << "the close waited for the send";
    RecordProperty("close_ms", static_cast<int>(took.count()));
}

// The hook holds the worker in the first back-off of a second or more,
// after it looked for a stop, until the close has raised its wake event:
// the stop lands between the look and the wait.
std::atomic<bool> held{false};

void HoldUntilTheStopLands(WorkerHandle* worker, int64_t micros) {
    if (micros < 1000000 || held.exchange(true)) return;
    const uint64_t before = platform::EventCount(worker->wake);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (platform::EventCount(worker->wake) == before && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Every resume is answered by the rest's head and a close, bringing nothing:
// the back-offs grow, and the close comes during one of a second or more.
TEST_F(CloseWaitTest, EndsABackoffWhenTheStopLandsAfterTheLook) {
    const std::string restHead = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(Sent) + "-" +
                                 std::to_string(BodySize - 1) + "/" + std::to_string(BodySize) +
                                 "\r\nContent-Length: " + std::to_string(BodySize - Sent) + "\r\nETag: \"v1\"\r\n\r\n";
    std::vector<netrill_test::Script> scripts{{Step::Send(FirstPart())}};
    for (int i = 0; i < 8; ++i) scripts.push_back({Step::Send(restHead)});
    ScriptedServer server(scripts);
    held.store(false);
    netrill::test_hooks::beforeBackoffWait.store(&HoldUntilTheStopLands);
    HttpFile* file = Open(server.Url("/body"));
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    const auto took = TimedClose(file);
    EXPECT_LT(took, CloseBound) << "the close waited for the back-off";
    RecordProperty("close_ms", static_cast<int>(took.count()));
}

}  // namespace
