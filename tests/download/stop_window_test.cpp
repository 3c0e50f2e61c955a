// A stop that lands at the worst moment: right after the worker looked for a
// command and found none, while its ring is full. The worker must still see
// it, or the close waits for a worker that waits for a wake-up already spent.
// The moment is held open with the hook after a look for a stop, not found by chance.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/test_hooks.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill::WorkerHandle;
using netrill_test::NetrillTest;
using netrill_test::PatternBytes;
using netrill_test::ScriptedKestrel;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using Clock = std::chrono::steady_clock;

constexpr uint32_t RingSize = 1000;
constexpr size_t BodySize = 100000;
// Far more than a close takes; a close still running then has hung.
constexpr auto CloseBound = std::chrono::seconds(2);

// Armed, the hook holds the first worker that looks with a full ring, once.
std::atomic<bool> armed{false};
std::atomic<bool> held{false};

// Called by the worker after a look that found no command. With the ring
// full it tells the test, then holds on until the stop's wake-up has been
// counted: the worker goes on as though the stop came just after its look.
void HoldUntilTheStopLands(WorkerHandle* handle) {
    if (!armed.load() || held.load()) return;
    HttpFile* file = handle->file;
    {
        netrill::LockGuard state(file->sync.stateLock);
        if (file->store.ringUsed < static_cast<int32_t>(file->store.ringSize)) return;
    }
    const uint64_t before = platform::EventCount(handle->wake);
    held.store(true);
    const auto until = Clock::now() + CloseBound;
    while (platform::EventCount(handle->wake) == before && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class StopWindowTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", 2000);
        SetSetting("filemode", 0);
        SetSetting("streambufsize", static_cast<int32_t>(RingSize));
    }
    void TearDown() override {
        netrill::test_hooks::afterStopLook.store(nullptr);
        armed.store(false);
        NetrillTest::TearDown();
    }

    // Opens `url` with the hook armed: the worker is held at its first look
    // with a full ring, which may come before the open returns.
    static HttpFile* OpenArmed(const std::string& url) {
        held.store(false);
        armed.store(true);
        netrill::test_hooks::afterStopLook.store(&HoldUntilTheStopLands);
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }

    // Once the worker is held, closes the file and tells whether the close
    // came back in time.
    static void CloseInTheWindow(HttpFile* file) {
        const auto until = Clock::now() + CloseBound;
        while (!held.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        armed.store(false);
        if (!held.load()) {
            ADD_FAILURE() << "the worker never looked for a command with its ring full";
            netrill::CloseFile(file);
            return;
        }
        WorkerHandle* worker = file->sync.worker;
        auto closed = std::async(std::launch::async, [file] { return netrill::CloseFile(file); });
        const bool inTime = closed.wait_for(CloseBound) == std::future_status::ready;
        EXPECT_TRUE(inTime) << "the close hangs: the worker missed the stop";
        // Let a worker that missed it go, so that the test can end.
        if (!inTime) netrill::WakeWorker(worker);
        EXPECT_EQ(closed.get(), 1);
    }
};

TEST_F(StopWindowTest, AStopRightAfterTheLookIsSeenWithAFullRing) {
    const std::string body = PatternBytes(0, BodySize);
    for (bool delegated : {false, true}) {
        for (int32_t pace : {0, 1}) {
            SCOPED_TRACE(testing::Message() << (delegated ? "delegated" : "direct") << ", pace " << pace);
            SetSetting("pace", pace);
            SetSetting("usekestrel", delegated ? 1 : 0);
            ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body)}});
            ScriptedKestrel kestrel({1, false, BodySize, {{0, body}}});
            const std::string url = delegated ? "https://example.invalid/body" : server.Url();
            HttpFile* file = OpenArmed(url);
            ASSERT_NE(file, nullptr);
            CloseInTheWindow(file);
        }
    }
}

}  // namespace
