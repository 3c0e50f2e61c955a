// "keepalive": the request's Connection line, which answers leave their
// connection for the next open, the pool's keys and limits, idle limits, a
// kept connection the server closed, the request sent again when a kept
// connection ends before its answer, and the pool emptied at shut-down.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/plugin_state.h"
#include "base/test_hooks.h"
#include "exchange/keep_alive.h"
#include "net/connection_pool.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "plugin/entry.h"
#include "support/loopback.h"
#include "support/open_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::ChunkedBody;
using netrill_test::OkResponse;
using netrill_test::OpenTest;
using netrill_test::Script;
using netrill_test::ScriptedServer;
using netrill_test::Step;

class KeepAliveTest : public OpenTest {
protected:
    void SetUp() override {
        OpenTest::SetUp();
        SetSetting("keepalive", 1);
    }
    // Opens `url`, reads it whole and closes it once the worker let go of its
    // connection (kept or closed): the body read, or "<open failed>".
    static std::string Fetch(const std::string& url) {
        HttpFile* file = Open(url);
        if (file == nullptr) return "<open failed>";
        const std::string body = ReadAllOf(file);
        EXPECT_TRUE(WaitForDownloadEnd(file));
        netrill::CloseFile(file);
        return body;
    }
    static int Kept() { return netrill::KeptConnectionCount(nullptr); }
    static std::string ServerKey(uint16_t port, const char* user = nullptr, const char* password = nullptr) {
        char* key = netrill::MakePoolKey(netrill::Peer::Server, "127.0.0.1", port, {user, password}, {});
        std::string text = key != nullptr ? key : "";
        netrill::host::Free(key);
        return text;
    }
    // Waits, at most a second, until `server` has closed `n` connections.
    static bool ClosedBy(const ScriptedServer& server, int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (server.Closed() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return server.Closed() >= n;
    }
    // Waits, at most a second, until `server` holds `n` connections.
    static bool HeldBy(const ScriptedServer& server, int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (server.Held() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return server.Held() >= n;
    }
};

TEST_F(KeepAliveTest, TwoOpensInSequenceShareOneConnectionOnlyWithKeepAlive) {
    struct Case {
        int32_t keepalive;
        std::vector<Script> scripts;
        int connections;
        std::string connectionLine;
    };
    const Case cases[] = {
        {1,
         {{Step::Send(OkResponse("one")), Step::NextRequest(), Step::Send(OkResponse("two"))}},
         1,
         "\r\nConnection: TE\r\n"},
        {0, {{Step::Send(OkResponse("one"))}, {Step::Send(OkResponse("two"))}}, 2, "\r\nConnection: close, TE\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("keepalive " + std::to_string(c.keepalive));
        SetSetting("keepalive", c.keepalive);
        ScriptedServer server(c.scripts);
        EXPECT_EQ(Fetch(server.Url("/a")), "one");
        EXPECT_EQ(Fetch(server.Url("/b")), "two");
        EXPECT_EQ(server.Connections(), c.connections);
        const std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].substr(0, 17), "GET /b HTTP/1.1\r\n");
        for (const std::string& request : requests) {
            EXPECT_NE(request.find(c.connectionLine), std::string::npos) << request;
            EXPECT_NE(request.find("\r\nTE: trailers\r\n"), std::string::npos) << request;
        }
        netrill::EmptyConnectionPool();
    }
}

// Which answers leave their connection for the next open. A kept one serves
// the second request on the same connection; one that is not kept is held
// open by the server, silent, so only the open's own decision closes it.
TEST_F(KeepAliveTest, OnlyACleanlyEndedAnswerThatAllowsItIsKept) {
    struct Case {
        const char* name;
        std::string answer;
        bool kept;
        std::string body = "body";
        bool endsAtClose = false;  // the server closes to end the body
    };
    const Case cases[] = {
        {"counted", OkResponse("body"), true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody("body", 3), true},
        {"empty", OkResponse(""), true, ""},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nconnection: Keep-Alive\r\nContent-Length: 4\r\n\r\nbody",
         true},
        {"Keep-Alive with a timeout",
         "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5, max=100\r\nContent-Length: 4\r\n\r\nbody", true},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody", false},
        {"close in a list", "HTTP/1.1 200 OK\r\nConnection: keep-alive ,CLOSE\r\nContent-Length: 4\r\n\r\nbody", false},
        {"spaced Connection", "HTTP/1.1 200 OK\r\nConnection : keep-alive\r\nContent-Length: 4\r\n\r\nbody", false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", false},
        {"Keep-Alive: timeout=0", "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=0\r\nContent-Length: 4\r\n\r\nbody", false},
        {"a timeout that is no number", "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=x\r\nContent-Length: 4\r\n\r\nbody",
         false},
        {"bytes past the length", OkResponse("body") + "HTTP/1.1 200 OK\r\n", false},
        {"chunked with trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", true},
        {"ended by the close", "HTTP/1.1 200 OK\r\n\r\nbody", false, "body", true},
        {"Content-Length: 4, 4", "HTTP/1.1 200 OK\r\nContent-Length: 4, 4\r\n\r\nbody", true},
        // Heads that parties on the way may frame otherwise than we did.
        {"Content-Length beside chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody("body", 3), false},
        {"chunked beside a Content-Length that is no number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n" + ChunkedBody("body", 3), false},
        {"Transfer-Encoding: identity beside Content-Length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 4\r\n\r\nbody", false},
        {"HTTP/1.0 chunked with keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody("body", 3),
         false},
        {"a spaced ETag", "HTTP/1.1 200 OK\r\nETag : \"a\"\r\nContent-Length: 4\r\n\r\nbody", false},
        {"a spaced Last-Modified",
         "HTTP/1.1 200 OK\r\nLast-Modified : Tue, 01 Jan 2030 00:00:00 GMT\r\nContent-Length: 4\r\n\r\nbody", false},
        {"Content-Length fields that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody",
         false, "<open failed>"},
        {"a spaced Transfer-Encoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 4\r\n\r\nbody", false, "<open failed>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script first = {Step::Send(c.answer)};
        if (c.kept) {
            first.push_back(Step::NextRequest());
            first.push_back(Step::Send(OkResponse("next")));
        } else if (!c.endsAtClose) {
            first.push_back(Step::Hold());
        }
        ScriptedServer server({first, {Step::Send(OkResponse("next"))}});
        EXPECT_EQ(Fetch(server.Url("/")), c.body);
        EXPECT_EQ(Kept(), c.kept ? 1 : 0);
        EXPECT_EQ(Fetch(server.Url("/")), "next");
        EXPECT_EQ(server.Connections(), c.kept ? 1 : 2);
        netrill::EmptyConnectionPool();
    }
}

TEST_F(KeepAliveTest, AKeyKeepsAtMostFourAndThePoolSixtyFour) {
    // Five files open at once to one place: five connections, four kept.
    {
        std::vector<Script> scripts(5,
                                    Script{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n"), Step::Hold()});
        ScriptedServer server(scripts);
        std::vector<HttpFile*> files;
        for (int i = 0; i < 5; ++i) files.push_back(Open(server.Url("/")));
        // Their bodies end only once all five are open.
        EXPECT_TRUE(server.SendOnHeld("x"));
        for (HttpFile* file : files) {
            ASSERT_NE(file, nullptr) << Reason();
            EXPECT_EQ(ReadAllOf(file), "x");
            EXPECT_TRUE(WaitForDownloadEnd(file));
            netrill::CloseFile(file);
        }
        EXPECT_EQ(server.Connections(), 5);
        EXPECT_EQ(netrill::KeptConnectionCount(ServerKey(server.Port()).c_str()), 4);
        netrill::EmptyConnectionPool();
    }
    // 65 places (credentials make the key): the oldest goes.
    constexpr int Places = netrill::KeptInAll + 1;
    std::vector<Script> scripts(Places, Script{Step::Send(OkResponse("x")), Step::Hold()});
    ScriptedServer server(scripts);
    const int socketsBefore = platform::LiveSocketCount();
    for (int i = 0; i < Places; ++i) {
        const std::string user = "user" + std::to_string(i);
        ASSERT_EQ(Fetch("http://" + user + ":pw@127.0.0.1:" + std::to_string(server.Port()) + "/"), "x") << i;
    }
    EXPECT_EQ(Kept(), netrill::KeptInAll);
    EXPECT_EQ(platform::LiveSocketCount(), socketsBefore + netrill::KeptInAll);
    EXPECT_EQ(netrill::KeptConnectionCount(ServerKey(server.Port(), "user0", "pw").c_str()), 0);
    EXPECT_EQ(netrill::KeptConnectionCount(ServerKey(server.Port(), "user64", "pw").c_str()), 1);
}

// Each open below goes to the same server, but by a key of its own: none may
// take a connection another one kept (the server holds each silent, so a
// request on a wrong one would get no answer).
TEST_F(KeepAliveTest, ProxyAndCredentialsMakeKeysOfTheirOwn) {
    std::vector<Script> scripts(5, Script{Step::Send(OkResponse("x")), Step::Hold()});
    ScriptedServer server(scripts);
    const std::string port = std::to_string(server.Port());
    struct Case {
        const char* name;
        std::string proxy;
        std::string url;
    };
    const Case cases[] = {
        {"direct", "", "http://127.0.0.1:" + port + "/"},
        {"direct as a", "", "http://a:1@127.0.0.1:" + port + "/"},
        {"direct as b", "", "http://b:1@127.0.0.1:" + port + "/"},
        {"through the proxy", "127.0.0.1:" + port, "http://example.invalid/"},
        {"through the proxy as p", "http://p:1@127.0.0.1:" + port, "http://example.invalid/"},
    };
    int opened = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSetting("proxy", c.proxy.c_str());
        EXPECT_EQ(Fetch(c.url), "x") << Reason();
        opened += 1;
        EXPECT_EQ(server.Connections(), opened);
        EXPECT_EQ(Kept(), opened);
    }
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_NE(requests[4].find("\r\nProxy-Authorization: Basic cDox\r\n"), std::string::npos) << requests[4];
}

TEST_F(KeepAliveTest, AConnectionPastItsIdleLimitIsClosed) {
    struct Case {
        const char* name;
        std::string keepAlive;
        int64_t stillKeptAfter;  // microseconds
        int64_t closedAfter;
    };
    const Case cases[] = {
        {"the pool's 15 s", "", 14'900'000, 15'000'000},
        {"the server's 1 s", "Keep-Alive: timeout=1\r\n", 900'000, 1'000'000},
        {"15 s when the server allows more", "Keep-Alive: timeout=300\r\n", 14'900'000, 15'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            {{Step::Send("HTTP/1.1 200 OK\r\n" + c.keepAlive + "Content-Length: 1\r\n\r\nx"), Step::Hold()}});
        const int socketsBefore = platform::LiveSocketCount();
        EXPECT_EQ(Fetch(server.Url("/")), "x");
        netrill::test_hooks::AdvancePoolClock(c.stillKeptAfter);
        EXPECT_EQ(Kept(), 1);
        netrill::test_hooks::AdvancePoolClock(c.closedAfter - c.stillKeptAfter);
        EXPECT_EQ(Kept(), 0);
        EXPECT_EQ(platform::LiveSocketCount(), socketsBefore);
    }
}

TEST_F(KeepAliveTest, AKeptConnectionTheServerClosedIsNotUsed) {
    ScriptedServer server({{Step::Send(OkResponse("one")), Step::Await()}, {Step::Send(OkResponse("two"))}});
    EXPECT_EQ(Fetch(server.Url("/")), "one");
    EXPECT_EQ(Kept(), 1);
    server.Release();
    ASSERT_TRUE(ClosedBy(server, 1));
    EXPECT_EQ(Fetch(server.Url("/")), "two");
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A kept connection that ends before any byte of the answer has the request
// sent again on a new one; once a byte came, its end fails the open.
TEST_F(KeepAliveTest, AKeptConnectionThatEndsBeforeTheAnswerIsReplacedOnce) {
    struct Case {
        const char* name;
        Script first;
        bool failSend;
        std::string second;  // what the second open reads
        int connections;
    };
    const Case cases[] = {
        {"closed after the request", {Step::Send(OkResponse("one")), Step::NextRequest()}, false, "two", 2},
        {"the send fails", {Step::Send(OkResponse("one")), Step::NextRequest()}, true, "two", 2},
        {"closed within the status line",
         {Step::Send(OkResponse("one")), Step::NextRequest(), Step::Send("HTTP/1.1 2")},
         false,
         "<open failed>",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        ScriptedServer server({c.first, {Step::Send(OkResponse("two"))}});
        EXPECT_EQ(Fetch(server.Url("/")), "one");
        ASSERT_EQ(Kept(), 1);
        if (c.failSend) platform::FailNth(platform::Fault::SocketSend, 1);
        EXPECT_EQ(Fetch(server.Url("/")), c.second);
        platform::ClearFault(platform::Fault::SocketSend);
        EXPECT_EQ(server.Connections(), c.connections);
        if (c.connections == 1) {
            EXPECT_NE(Reason().find("the connection closed before the response head ended"), std::string::npos)
                << Reason();
        }
        netrill::EmptyConnectionPool();
    }
}

// A kept connection on which the server spoke unasked (its idle timeout's
// 408, then the close; any answer) is not used, and a 408 that comes back on
// a kept connection, which a server sends when its idle timeout crosses the
// request, has the request sent once more on a new connection: once only.
TEST_F(KeepAliveTest, AKeptConnectionThatSpeaksUnaskedIsReplacedOnce) {
    const std::string timedOut =
        "HTTP/1.1 408 Request Timeout\r\nContent-Length: 7\r\nConnection: close\r\n\r\ntimeout";
    // The answer on the new connection closes it, so that no connection of
    // the row stays kept whenever the server's close arrives.
    const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo";
    enum class Before { Nothing, Closed, Held };  // what the test waits for before the second open
    struct Case {
        const char* name;
        Script first;
        Before before;
        std::string secondAnswer;  // on the new connection
        std::string second;        // what the second open reads
        size_t requests;
    };
    const Case cases[] = {
        {"a 408 and the close before the next open",
         {Step::Send(OkResponse("one")), Step::Await(), Step::Send(timedOut)},
         Before::Closed,
         two,
         "two",
         2},
        {"an answer unasked before the next open",
         {Step::Send(OkResponse("one")), Step::Await(), Step::Send(OkResponse("stray")), Step::Hold()},
         Before::Held,
         two,
         "two",
         2},
        {"a 408 to the request on the kept connection",
         {Step::Send(OkResponse("one")), Step::NextRequest(), Step::Send(timedOut)},
         Before::Nothing,
         two,
         "two",
         3},
        {"a 408 on the new connection too",
         {Step::Send(OkResponse("one")), Step::NextRequest(), Step::Send(timedOut)},
         Before::Nothing,
         timedOut,
         "timeout",
         3},
    };
    SetSetting("failerrors", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.first, {Step::Send(c.secondAnswer)}});
        EXPECT_EQ(Fetch(server.Url("/")), "one");
        ASSERT_EQ(Kept(), 1);
        server.Release();
        if (c.before == Before::Closed) {
            ASSERT_TRUE(ClosedBy(server, 1));
        } else if (c.before == Before::Held) {
            ASSERT_TRUE(HeldBy(server, 1));
        }
        EXPECT_EQ(Fetch(server.Url("/")), c.second) << Reason();
        EXPECT_EQ(server.Connections(), 2);
        EXPECT_EQ(server.Requests().size(), c.requests);
        EXPECT_EQ(Kept(), 0);
        netrill::EmptyConnectionPool();
    }
}

TEST_F(KeepAliveTest, ShutDownClosesEveryKeptConnection) {
    ScriptedServer server({{Step::Send(OkResponse("x")), Step::Hold()}});
    const int socketsBefore = platform::LiveSocketCount();
    EXPECT_EQ(Fetch(server.Url("/")), "x");
    EXPECT_EQ(platform::LiveSocketCount(), socketsBefore + 1);
    // The server's end of the connection stays open: only the plugin's goes.
    const int descriptorsKept = netrill_test::OpenDescriptorCount();
    netrill::ClosePlugin();
    EXPECT_EQ(platform::LiveSocketCount(), socketsBefore);
    EXPECT_EQ(netrill_test::OpenDescriptorCount(), descriptorsKept - 1);
    static orvale::PluginInfo info{};
    info = orvale::PluginInfo{};
    info.hostVersion = 6;
    ASSERT_EQ(netrill::InitPlugin(&info, Host().Api()), 1);
    EXPECT_EQ(Kept(), 0);
}

}  // namespace
