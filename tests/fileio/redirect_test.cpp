// Redirects, in one place: the statuses followed and where each request then
// goes, the limit of five, the Locations refused and the reason each gives,
// what a redirect does in file mode and in stream mode, every allocation of an
// open through one, and a Location of https://, which the file follows as a
// delegated open of the Location against a scripted kestrel that shows
// exactly what it is handed, or fails with a reason when kestrel is absent.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/plugin_state.h"
#include "platform/platform.h"
#include "support/open_fixture.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::Answer;
using netrill_test::Fill;
using netrill_test::FoundResponse;
using netrill_test::KestrelFailure;
using netrill_test::KestrelScript;
using netrill_test::OkResponse;
using netrill_test::OpenFails;
using netrill_test::OpenTest;
using netrill_test::Outcome;
using netrill_test::PatternBytes;
using netrill_test::Reads;
using netrill_test::Script;
using netrill_test::ScriptedKestrel;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using Calls = std::vector<std::string>;

class RedirectTest : public OpenTest {};

TEST_F(RedirectTest, AChainUsesANewConnectionForEachStep) {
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
    EXPECT_EQ(requests[0].substr(0, 21), "GET /dir/a HTTP/1.1\r\n");
    EXPECT_EQ(requests[1].substr(0, 16), "GET /b HTTP/1.1\r");
    EXPECT_EQ(requests[2].substr(0, 20), "GET /c?q=1 HTTP/1.1\r");
}

// Five redirects are followed; a sixth fails the open, unless "redir" is off,
// when the first answer is the file.
TEST_F(RedirectTest, ASixthRedirectFailsTheOpen) {
    for (int32_t redir : {1, 0}) {
        SCOPED_TRACE(redir);
        SetSetting("redir", redir);
        std::vector<Script> scripts;
        for (int i = 0; i < 6; ++i) {
            scripts.push_back({Step::Send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i) +
                                          "\r\nContent-Length: 3\r\n\r\nr" + std::to_string(i) + "!")});
        }
        ScriptedServer server(scripts);
        HttpFile* file = Open(server.Url("/"));
        if (redir != 0) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(Reason(), "more than five redirects");
            EXPECT_EQ(server.Connections(), 6);
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ReadAllOf(file), "r0!");
        netrill::CloseFile(file);
        EXPECT_EQ(server.Connections(), 1);
    }
}

TEST_F(RedirectTest, ToAnotherSchemeFails) {
    ScriptedServer server({{Step::Send("HTTP/1.1 302 Found\r\nLocation: https://x/\r\nContent-Length: 1\r\n\r\nx")}});
    EXPECT_EQ(Open(server.Url("/")), nullptr);
}

struct RedirectCase {
    const char* name;
    std::string url;
    std::string first;       // the first answer's status line and Location
    std::string secondLine;  // the request line of the second request; empty: the open fails
    std::vector<std::string> present = {};
    std::vector<std::string> absent = {};
    std::string reason = "";
};

TEST_F(RedirectTest, EachRequestGoesWhereItsLocationPoints) {
    const RedirectCase cases[] = {
        {"301", "{o}/a", "301 Moved\r\nLocation: /b", "GET /b HTTP/1.1", {"\r\nHost: 127.0.0.1:{p}\r\n"}},
        {"a Location after a tab, spaces at its end", "{o}/a", "302 Found\r\nlocation:\t/b  ", "GET /b HTTP/1.1"},
        {"to another port, named in Host",
         "{o}/a",
         "302 Found\r\nLocation: {o}/b",
         "GET /b HTTP/1.1",
         {"\r\nHost: 127.0.0.1:{q}\r\n"}},
        {"302", "{o}/a", "302 Found\r\nLocation: /b", "GET /b HTTP/1.1"},
        {"303", "{o}/a", "303 See Other\r\nLocation: /b", "GET /b HTTP/1.1"},
        {"307", "{o}/a", "307 Temporary\r\nLocation: /b", "GET /b HTTP/1.1"},
        {"308", "{o}/a", "308 Permanent\r\nLocation: /b", "GET /b HTTP/1.1"},
        {"no fragment after a relative redirect", "{o}/a", "302 Found\r\nLocation: /x?q=1#frag", "GET /x?q=1 HTTP/1.1"},
        {"a fragment alone", "{o}/a/b?c", "302 Found\r\nLocation: #f", "GET /a/b?c HTTP/1.1"},
        {"resolved against the escaped request", "{o}/a~b/100%25/rel", "302 Found\r\nLocation: d",
         "GET /a%7eb/100%2525/d HTTP/1.1"},
        {"a query against a URL without path", "{o}", "302 Found\r\nLocation: ?x=1", "GET /?x=1 HTTP/1.1"},
        {"credentials stay with their server",
         "http://u:p@127.0.0.1:{p}/a",
         "303 See\r\nLocation: /b",
         "GET /b HTTP/1.1",
         {"\r\nAuthorization: Basic dTpw\r\n"}},
        {"the server part of a Location ends at ?",
         "{o}/a",
         "302 Found\r\nLocation: {o}?x=@127.0.0.1:9/",
         "GET /?x=@127.0.0.1:9/ HTTP/1.1",
         {},
         {"Authorization"}},
        {"a Location with a bad port",
         "{o}/a",
         "302 Found\r\nLocation: http://127.0.0.1:65537/",
         "",
         {},
         {},
         "the Location: the port"},
        {"a Location with a control byte in its host",
         "{o}/a",
         "302 Found\r\nLocation: http://a\x01z/",
         "",
         {},
         {},
         "cannot follow the redirect"},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        // "{o}" in a Location names a second server; a relative one leads
        // back to the first.
        ScriptedServer other({{Step::Send(OkResponse("end"))}});
        ScriptedServer target({
            {Step::Send(Fill("HTTP/1.1 " + c.first + "\r\nContent-Length: 0\r\n\r\n", other.Port()))},
            {Step::Send(OkResponse("end"))},
        });
        HttpFile* file = Open(Fill(c.url, target.Port()));
        if (c.secondLine.empty()) {
            EXPECT_EQ(file, nullptr);
            EXPECT_NE(Reason().find(c.reason), std::string::npos) << Reason();
            continue;
        }
        EXPECT_NE(file, nullptr) << Reason();
        if (file == nullptr) continue;
        EXPECT_EQ(ReadAllOf(file), "end");
        netrill::CloseFile(file);
        std::vector<std::string> requests = target.Requests();
        for (const std::string& request : other.Requests()) requests.push_back(request);
        EXPECT_EQ(requests.size(), 2u);
        if (requests.size() != 2u) continue;
        const std::string second = requests[1];
        EXPECT_EQ(second.substr(0, second.find("\r\n")), c.secondLine);
        // "{p}" in a text names the first server's port, "{q}" the second's.
        auto filled = [&](std::string text) {
            for (size_t at; (at = text.find("{q}")) != std::string::npos;) {
                text.replace(at, 3, std::to_string(other.Port()));
            }
            return Fill(text, target.Port());
        };
        for (const std::string& text : c.present) EXPECT_NE(second.find(filled(text)), std::string::npos) << second;
        for (const std::string& text : c.absent) EXPECT_EQ(second.find(filled(text)), std::string::npos) << second;
    }
}

// A redirect in file mode and in stream mode: each row is one situation, with
// what the open and the reads give for it in both.
struct OutcomeCase {
    const char* name;             // for the test's name
    std::vector<Script> scripts;  // one per connection
    Outcome expect;
};

// gtest shows a case by this in the test list, where ctest takes its name.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class RedirectOutcomeTest : public RedirectTest, public ::testing::WithParamInterface<OutcomeCase> {};

const std::string Body = "0123456789";

// `count` redirects to "/again", then `last`.
std::vector<Script> Redirects(int count, const Script& last) {
    std::vector<Script> scripts(static_cast<size_t>(count), Answer(FoundResponse("/again")));
    scripts.push_back(last);
    return scripts;
}

// A redirect to `location`, then the body.
std::vector<Script> RedirectThenBody(const std::string& location) {
    return {Answer(FoundResponse(location)), Answer(OkResponse(Body))};
}

TEST_P(RedirectOutcomeTest, InBothModes) {
    SetSetting("timeout", 300);
    ExpectOutcomeInBothModes(GetParam().scripts, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectOutcomeTest,
    ::testing::Values(
        OutcomeCase{"FiveRedirectsThenTheBody", Redirects(5, Answer(OkResponse(Body))), Reads(Body)},
        OutcomeCase{"ASixthRedirect", Redirects(6, Answer(OkResponse(Body))), OpenFails("more than five redirects")},
        OutcomeCase{"ARelativeLocation", RedirectThenBody("next"), Reads(Body)},
        OutcomeCase{"ALocationWithAFragment", RedirectThenBody("/b#frag"), Reads(Body)},
        OutcomeCase{"ALocationWithAControlByte", RedirectThenBody("/a\x01z"), Reads(Body)},
        OutcomeCase{"ALocationWithABadPort", {Answer(FoundResponse("http://127.0.0.1:65537/"))}, OpenFails("the port")},
        OutcomeCase{"ALocationOfAnotherScheme",
                    {Answer(FoundResponse("ftp://127.0.0.1/x"))},
                    OpenFails("cannot follow the redirect: the Location is not an http:// URL")},
        OutcomeCase{"A302WithoutLocationOpensWithItsBody",
                    {Answer("HTTP/1.1 302 Found\r\nContent-Length: 10\r\n\r\n" + Body)},
                    Reads(Body)},
        OutcomeCase{
            "ALocationWithoutASpace",
            {Answer("HTTP/1.1 302 Found\r\nLocation:/y\r\nContent-Length: 4\r\n\r\npage"), Answer(OkResponse(Body))},
            Reads(Body)},
        OutcomeCase{"ALocationAfterATabWithSpacesAtTheEnd",
                    {Answer("HTTP/1.1 301 Moved\r\nLOCATION:\t/y  \r\nContent-Length: 4\r\n\r\npage"),
                     Answer(OkResponse(Body))},
                    Reads(Body)}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// A Location is named as such in the reason for its own faults, apart from
// those of the URL that was opened.
TEST_F(RedirectTest, TheReasonNamesTheLocation) {
    SetSetting("timeout", 300);
    struct Case {
        const char* name;
        std::string location;
        std::string reason;  // the whole text the host gets
    };
    const Case cases[] = {
        {"a Location with a port beyond 65535", "http://127.0.0.1:99999/b",
         "the Location: the port is not a number from 1 to 65535"},
        {"a Location with a user but no password", "http://lu@127.0.0.1:1/b", "the Location: a password is needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        ScriptedServer server({{Step::Send(FoundResponse(c.location))}, {Step::Send(OkResponse("body"))}});
        HttpFile* file = Open(server.Url("/x"));
        EXPECT_EQ(file, nullptr) << server.Url("/x");
        if (file != nullptr) netrill::CloseFile(file);
        EXPECT_EQ(Reason(), c.reason);
    }
}

// Every allocation of an open that goes through one redirect, made to fail in
// turn: each failing open returns nothing and leaves nothing behind.
TEST_F(RedirectTest, EveryAllocationOfAnOpenThroughARedirectMayFail) {
    for (uint64_t k = 1;; ++k) {
        ScriptedServer server({{Step::Send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")},
                               {Step::Send(OkResponse("body"))}});
        const size_t blocksBefore = Host().LiveBlocks();
        Host().ResetAllocationFaults();
        Host().FailNthAllocation(k);
        HttpFile* file = Open(server.Url("/a"));
        const bool failed = Host().FailedAllocationCount() > 0;
        Host().ResetAllocationFaults();
        if (!failed) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(ReadAllOf(file), "body");
            netrill::CloseFile(file);
            break;
        }
        EXPECT_EQ(file, nullptr) << "allocation " << k;
        if (file != nullptr) netrill::CloseFile(file);
        EXPECT_EQ(Host().LiveBlocks(), blocksBefore) << "allocation " << k;
        EXPECT_EQ(platform::LiveProcessCount(), 0) << "allocation " << k;
        ASSERT_LT(k, 100u);
    }
}

// A Location of https://.

constexpr char NeedsKestrel[] = "the redirect leads to https://, which needs kestrel";
constexpr char SecureLocation[] = "https://example.invalid/b";

class SecureRedirectTest : public OpenTest {
protected:
    void TearDown() override {
        EXPECT_EQ(netrill::thePlugin.openGate, 1);
        OpenTest::TearDown();
    }
};

// kestrel is not there while this lives.
class WithoutKestrel {
public:
    WithoutKestrel() : saved_(netrill::thePlugin.kestrelFunctions) { netrill::thePlugin.kestrelFunctions = nullptr; }
    ~WithoutKestrel() { netrill::thePlugin.kestrelFunctions = saved_; }
    WithoutKestrel(const WithoutKestrel&) = delete;
    WithoutKestrel& operator=(const WithoutKestrel&) = delete;

private:
    orvale::KestrelFunctions* saved_;
};

// `httpRedirects` redirects on the scripted server itself, then one to `location`.
std::vector<Script> Chain(int httpRedirects, const std::string& location) {
    std::vector<Script> scripts;
    for (int i = 0; i < httpRedirects; ++i) scripts.push_back({Step::Send(FoundResponse("/r" + std::to_string(i)))});
    scripts.push_back({Step::Send(FoundResponse(location))});
    return scripts;
}

std::string UrlWith(const std::string& credentials, uint16_t port) {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port) + "/a";
}

TEST_F(SecureRedirectTest, TheFileGoesOnAsADelegatedOpenOfTheLocation) {
    struct Case {
        const char* name;
        std::string credentials;  // in the URL opened: "user:password@" or ""
        int httpRedirects;
        std::string location;
        int32_t fileMode;
        uintptr_t redirectsLeft;
    };
    const Case cases[] = {
        {"file mode", "", 0, SecureLocation, 1, 4},
        {"stream mode", "", 0, SecureLocation, 0, 4},
        {"the opened URL's credentials stay behind", "me:secret@", 0, SecureLocation, 1, 4},
        {"the Location's own credentials go", "me:secret@", 0, "https://lu:lp@example.invalid/b", 1, 4},
        {"after three http redirects", "", 3, SecureLocation, 1, 1},
        {"after four, none are left", "", 4, SecureLocation, 0, 0},
    };
    const std::string body = PatternBytes(0, 3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSetting("filemode", c.fileMode);
        ScriptedServer server(Chain(c.httpRedirects, c.location));
        ScriptedKestrel kestrel({1, false, body.size(), {{0, body}}});
        HttpFile* file = Open(UrlWith(c.credentials, server.Port()));
        ASSERT_NE(file, nullptr) << Reason();
        EXPECT_EQ(file->useKestrel, 1);
        EXPECT_EQ(netrill::thePlugin.openGate, 0);
        EXPECT_EQ(file->store.ring != nullptr, c.fileMode == 0);
        EXPECT_EQ(ReadAllOf(file), body);
        EXPECT_EQ(netrill::CloseFile(file), 1);
        EXPECT_EQ(kestrel.Calls(), (Calls{"End", "Begin", "Open", "Query", "Read*", "Query", "Close", "End", "Begin"}));
        EXPECT_EQ(kestrel.OpenUrl(), c.location);
        EXPECT_EQ(kestrel.OpenTagValue(orvale::KestrelTagMaxRedirects), c.redirectsLeft);
        const std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), static_cast<size_t>(c.httpRedirects + 1));
        // The credentials were there, and served the http server they name.
        const bool authorized = requests[0].find("\r\nAuthorization: Basic bWU6c2VjcmV0\r\n") != std::string::npos;
        EXPECT_EQ(authorized, !c.credentials.empty()) << requests[0];
    }
}

// What the open was given goes on to kestrel: the file's timeout, error
// policy, proxy (here the scripted server itself) and user agent.
TEST_F(SecureRedirectTest, TheSettingsOfTheOpenReachKestrel) {
    ScriptedServer proxy(Chain(0, SecureLocation));
    const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
    SetSetting("timeout", 777);
    SetSetting("fail404", 0);
    SetSetting("failerrors", 0);
    SetSetting("proxy", proxyText.c_str());
    SetSetting("useragent", "probe/7");
    ScriptedKestrel kestrel({1, false, 2, {{0, "ok"}}});
    HttpFile* file = Open("http://origin.invalid/a");
    ASSERT_NE(file, nullptr) << Reason();
    EXPECT_EQ(ReadAllOf(file), "ok");
    netrill::CloseFile(file);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].rfind("GET http://origin.invalid/a HTTP/1.1\r\n", 0), 0u) << proxy.Requests()[0];
    EXPECT_EQ(kestrel.OpenTagValue(orvale::KestrelTagTimeout), uintptr_t{777});
    EXPECT_EQ(kestrel.OpenTagValue(orvale::KestrelTagFail404), uintptr_t{0});
    EXPECT_EQ(kestrel.OpenProxy(), proxyText);
    EXPECT_EQ(kestrel.OpenUserAgent(), "probe/7");
}

// The reason names the URL opened and where it led, with both passwords
// masked, then kestrel's reason; the failed open gives everything back and
// opens the gate again.
TEST_F(SecureRedirectTest, AFailureOfTheDelegatedPartSaysWhereTheRedirectLed) {
    for (const KestrelFailure& c : netrill_test::KestrelFailures()) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        ScriptedServer server(Chain(0, "https://lu:lp@example.invalid/b"));
        ScriptedKestrel kestrel(c.script);
        EXPECT_EQ(Open(UrlWith("me:secret@", server.Port())), nullptr);
        EXPECT_EQ(Reason(), "http://me:***@127.0.0.1:" + std::to_string(server.Port()) +
                                "/a: redirected to https://lu:***@example.invalid/b: " + c.reason);
        EXPECT_EQ(kestrel.Calls(), c.calls);
        EXPECT_EQ(netrill::thePlugin.openGate, 1);
    }
}

// Only an https:// Location goes to kestrel, and only while redirects are
// left; without kestrel it cannot be followed, and the reason says so.
TEST_F(SecureRedirectTest, WhatIsNotFollowed) {
    struct Case {
        const char* name;
        int httpRedirects;
        std::string location;
        bool kestrelLoaded;
        std::string reason;
    };
    const Case cases[] = {
        {"https without kestrel", 0, SecureLocation, false, NeedsKestrel},
        {"HTTPS without kestrel", 0, "HTTPS://example.invalid/b", false, NeedsKestrel},
        {"ftp without kestrel", 0, "ftp://example.invalid/b", false,
         "cannot follow the redirect: the Location is not an http:// URL"},
        {"ftp with kestrel", 0, "ftp://example.invalid/b", true,
         "cannot follow the redirect: the Location is not an http:// URL"},
        {"https after five redirects", 5, SecureLocation, true, "more than five redirects"},
        {"https with a space in its host", 0, "https://a b/x", true,
         "cannot follow the redirect: the Location has a host part that is empty or holds a control character or "
         "space"},
        {"https with a user but no password", 0, "https://lu@example.invalid/b", true,
         "the Location: a password is needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        ScriptedServer server(Chain(c.httpRedirects, c.location));
        std::unique_ptr<ScriptedKestrel> kestrel;
        std::unique_ptr<WithoutKestrel> absent;
        if (c.kestrelLoaded) {
            kestrel = std::make_unique<ScriptedKestrel>(KestrelScript{1, false, 1, {{0, "x"}}});
        } else {
            absent = std::make_unique<WithoutKestrel>();
        }
        EXPECT_EQ(Open(UrlWith("", server.Port())), nullptr);
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_EQ(server.Connections(), c.httpRedirects + 1);
        if (kestrel) {
            EXPECT_EQ(kestrel->Calls(), Calls{});
        }
    }
}

}  // namespace
