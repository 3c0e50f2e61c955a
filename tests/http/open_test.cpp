// Opening URLs against a scripted server: the exact request, the response
// policy, redirects, options and reply flags, and an allocation sweep.
#include <cstring>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "http/http_file.h"
#include "plugin/entry.h"
#include "platform/platform.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::OkResponse;
using netrill_test::ScriptedServer;
using netrill_test::Step;

struct OpenOptions {
    std::vector<orvale::OpenOption> records;
    std::vector<std::string> keys, texts;
};

// Each test starts with a timeout setting of 2000. OptionsAndReplyFlagsAreThisFilesOnly shows that
// an open file keeps that value.
class OpenTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", 2000);
    }
    // FOpen is asked for read mode, and its result is cast to HttpFile so the tests can read
    // fields such as contentLength and fileMode.
    static HttpFile* Open(const std::string& url, orvale::TagItem* tags = nullptr) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, tags));
    }
};

TEST_F(OpenTest, SendsTheExactRequestAndReadsTheBody) {
    ScriptedServer server({{Step::Send(OkResponse("hello"))}});
    // The space in the path goes out as %20 in the request line, and Host is sent without the
    // server's port.
    HttpFile* file = Open(server.Url("/a b"));
    ASSERT_NE(file, nullptr);
    // The length comes from the Content-Length line of the five-byte body.
    EXPECT_EQ(file->contentLength, 5u);
    EXPECT_EQ(ReadAllOf(file), "hello");
    netrill::CloseFile(file);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0],
              "GET /a%20b HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\nHost: 127.0.0.1\r\n"
              "User-Agent: Netrill.opx\r\n\r\n");
}

TEST_F(OpenTest, CredentialsGoAsBasicAuthorization) {
    ScriptedServer server({{Step::Send("HTTP/1.1 401 No\r\nContent-Length: 3\r\n\r\nabc")}});
    // The password part holds a second colon. The request must carry exactly the one Basic value
    // that follows.
    std::string url = "http://user:pa:ss@127.0.0.1:" + std::to_string(server.Port()) + "/x";
    HttpFile* file = Open(url);
    ASSERT_NE(file, nullptr);  // a 401 after credentials were sent is opened like a 200
    netrill::CloseFile(file);
    EXPECT_NE(server.Requests()[0].find("Authorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos);
}

TEST_F(OpenTest, ResponsePolicy) {
    struct Case {
        const char* name;
        std::string response;
        bool opens;
        // fail404 is 1 in every case but one, so a 404 fails the open unless the setting is turned
        // off.
        int32_t fail404 = 1;
    };
    // A length of 4294967296 refuses, so a length must fit in 32 bits. A 200 with neither a length
    // nor a chunked coding refuses, while a chunked 200 after a 100 opens. A 302 without Location
    // and a 303 with one both open as their own body.
    const Case cases[] = {
        {"200 with length", OkResponse("12345"), true},
        {"lower-case HTTP", "http/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
        {"no version number", "HTTP/x 200\r\nContent-Length: 1\r\n\r\nx", false},
        {"tab after version", "HTTP/1.1\t200\r\nContent-Length: 1\r\n\r\nx", false},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nabc", false},
        {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nx", false},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1\r\n\r\nx", false},
        {"401 without credentials", "HTTP/1.1 401 No\r\nContent-Length: 1\r\n\r\nx", false},
        {"404 with fail404", "HTTP/1.1 404 No\r\nContent-Length: 1\r\n\r\nx", false},
        {"404 without fail404", "HTTP/1.1 404 No\r\nContent-Length: 1\r\n\r\nx", true, 0},
        {"500 with length", "HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nx", true},
        {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false},
        {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", false},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false},
        {"100 then 200 chunked",
         "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", true},
        {"302 without Location", "HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nok", true},
        {"303 not followed", "HTTP/1.1 303 See\r\nLocation: /b\r\nContent-Length: 2\r\n\r\nok", true},
        {"status line of 1024 characters", "HTTP/1.1 200 " + std::string(1020, 'x') + "\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        // The setting is written on every pass, so the 0 from one case never carries over to the
        // next.
        SetSetting("fail404", c.fail404);
        ScriptedServer server({{Step::Send(c.response)}});
        HttpFile* file = Open(server.Url("/"));
        EXPECT_EQ(file != nullptr, c.opens) << c.name;
        // Only an open that succeeded has a file to close.
        if (file != nullptr) netrill::CloseFile(file);
    }
}

TEST_F(OpenTest, RedirectChainUsesANewConnectionForEachStep) {
    // The 302 has no Content-Length yet is still followed. From /b, the reference ../c?q=1
    // resolves to /c?q=1, because the step up from the root stays at the root.
    ScriptedServer server({
        {Step::Send("HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")},
        {Step::Send("HTTP/1.1 302 Found\r\nLocation: ../c?q=1\r\n\r\n")},
        {Step::Send(OkResponse("0123456789"))},
    });
    HttpFile* file = Open(server.Url("/dir/a"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAllOf(file), "0123456789");
    netrill::CloseFile(file);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Each prefix is cut to its own length: 21 is the whole first request line, and the later two
    // stop at their \r. Only the request lines are compared.
    EXPECT_EQ(requests[0].substr(0, 21), "GET /dir/a HTTP/1.1\r\n");
    EXPECT_EQ(requests[1].substr(0, 16), "GET /b HTTP/1.1\r");
    EXPECT_EQ(requests[2].substr(0, 20), "GET /c?q=1 HTTP/1.1\r");
}

TEST_F(OpenTest, SixthRedirectIsOpenedWithItsBody) {
    std::vector<netrill_test::Script> scripts;
    // Each 302 points on to /r0 through /r5 with the body r0! through r5!. The file reads r5!, so
    // five redirects were followed and the sixth response was opened as it stands.
    for (int i = 0; i < 6; ++i) {
        scripts.push_back({Step::Send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i) +
                                      "\r\nContent-Length: 3\r\n\r\nr" + std::to_string(i) + "!")});
    }
    ScriptedServer server(scripts);
    HttpFile* file = Open(server.Url("/"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAllOf(file), "r5!");
    netrill::CloseFile(file);
    // One connection for each of the six answers.
    EXPECT_EQ(server.Connections(), 6);
}

TEST_F(OpenTest, RedirectToAnotherSchemeFails) {
    // A Location with another scheme makes the open fail instead of opening the 302's body.
    ScriptedServer server({{Step::Send("HTTP/1.1 302 Found\r\nLocation: https://x/\r\nContent-Length: 1\r\n\r\nx")}});
    EXPECT_EQ(Open(server.Url("/")), nullptr);
}

TEST_F(OpenTest, ProxyGetsTheAbsoluteTargetAndProxyCredentials) {
    ScriptedServer proxy({{Step::Send(OkResponse("via"))}});
    // The proxy URL carries its own user and password, and they go out as Proxy-Authorization.
    SetSetting("proxy", ("http://pu:pp@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    HttpFile* file = Open("http://example.com:81/p?q=1");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAllOf(file), "via");
    netrill::CloseFile(file);
    const std::string request = proxy.Requests().at(0);
    // 42 is the length of the absolute-form request line, including its CRLF.
    EXPECT_EQ(request.substr(0, 42), "GET http://example.com:81/p?q=1 HTTP/1.1\r\n");
    EXPECT_NE(request.find("Host: example.com:81\r\n"), std::string::npos);
    EXPECT_NE(request.find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos);
    // The search includes the leading CRLF so that it cannot match the tail of the
    // Proxy-Authorization line.
    EXPECT_EQ(request.find("\r\nAuthorization:"), std::string::npos);
}

TEST_F(OpenTest, OptionsAndReplyFlagsAreThisFilesOnly) {
    ScriptedServer server({{Step::Send(OkResponse("abc"))}, {Step::Send(OkResponse("abc"))}});
    // mode heads the option chain and links to agent. The key USERAGENT, written in capitals,
    // still sets the User-Agent line.
    orvale::OpenOption agent{nullptr, "USERAGENT", "probe/1", 0, 0};
    orvale::OpenOption mode{&agent, "filemode", nullptr, 0, 0.0};
    // flags starts at 99, so the test can see that the open overwrote it.
    uint32_t flags = 99;
    orvale::TagItem tags[] = {{orvale::TagOpenOptions, reinterpret_cast<uintptr_t>(&mode)},
                              {orvale::TagReplyFlags, reinterpret_cast<uintptr_t>(&flags)},
                              {orvale::TagEnd, 0}};
    HttpFile* file = Open(server.Url("/"), tags);
    ASSERT_NE(file, nullptr);
    // The open with options leaves 3 in flags, while the plain open below leaves 1.
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(file->fileMode, 0);
    EXPECT_EQ(file->streamSize, 524288u);
    SetSetting("timeout", 1234);  // does not reach the open file
    EXPECT_EQ(netrill::FileSetting(file, netrill::RowTimeout), 2000);
    EXPECT_EQ(ReadAllOf(file), "abc");
    netrill::CloseFile(file);
    EXPECT_NE(server.Requests()[0].find("User-Agent: probe/1\r\n"), std::string::npos);

    // tags + 1 skips the options entry, keeping only the reply flags and the end tag. The second
    // script then gets the default User-Agent.
    HttpFile* plain = Open(server.Url("/"), tags + 1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(flags, 1u);
    netrill::CloseFile(plain);
    EXPECT_NE(server.Requests()[1].find("User-Agent: Netrill.opx\r\n"), std::string::npos);
}

TEST_F(OpenTest, BadOptionsAndGateDecline) {
    ScriptedServer server({});
    // An unknown key, a text for the numeric timeout and a number for the text proxy each make the
    // open decline.
    orvale::OpenOption unknown{nullptr, "foo", nullptr, 0, 1};
    orvale::OpenOption textForNumber{nullptr, "timeout", "5", 0, 0};
    orvale::OpenOption numberForText{nullptr, "proxy", nullptr, 0, 1};
    for (orvale::OpenOption* option : {&unknown, &textForNumber, &numberForText}) {
        orvale::TagItem tags[] = {{orvale::TagOpenOptions, reinterpret_cast<uintptr_t>(option)}, {orvale::TagEnd, 0}};
        EXPECT_EQ(Open(server.Url("/"), tags), nullptr) << option->key;
    }
    // Mode 0 in place of OpenModeRead declines, and so does a URL with the ftp scheme.
    EXPECT_EQ(netrill::FOpen(server.Url("/").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(Open("ftp://example.com/x"), nullptr);
    // No open got as far as connecting, since the server saw no connections.
    EXPECT_EQ(server.Connections(), 0);
}

// Every allocation of an open that goes through one redirect, made to fail in
// turn: each failing open returns nothing and leaves nothing behind.
TEST_F(OpenTest, AllocationSweep) {
    // k counts up from 1, and each pass fails the kth allocation of a fresh open. The sweep ends
    // with the first open that makes fewer than k allocations and succeeds.
    for (uint64_t k = 1;; ++k) {
        ScriptedServer server({{Step::Send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")},
                               {Step::Send(OkResponse("body"))}});
        // Blocks are counted before the fault is set, so any block a failing open leaves behind
        // shows in the comparison below.
        const size_t blocksBefore = Host().LiveBlocks();
        Host().ResetAllocationFaults();
        Host().FailNthAllocation(k);
        HttpFile* file = Open(server.Url("/a"));
        // Whether the kth allocation was reached is read before the faults are reset.
        const bool failed = Host().FailedAllocationCount() > 0;
        Host().ResetAllocationFaults();
        // No fault was hit, so this open must work fully, body included, and the sweep stops.
        if (!failed) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(ReadAllOf(file), "body");
            netrill::CloseFile(file);
            break;
        }
        EXPECT_EQ(file, nullptr) << "allocation " << k;
        if (file != nullptr) netrill::CloseFile(file);
        EXPECT_EQ(Host().LiveBlocks(), blocksBefore) << "allocation " << k;
        // No process started for the open may still be live.
        EXPECT_EQ(platform::LiveProcessCount(), 0) << "allocation " << k;
        // The bound of 100 stops the sweep if the open never gets through.
        ASSERT_LT(k, 100u);
    }
}

}  // namespace
