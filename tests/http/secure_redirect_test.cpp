// An http:// open that a server redirects to https://: the file goes on as a
// delegated open of the Location, against a scripted kestrel that shows
// exactly what it is handed, or fails with a reason when kestrel is absent.
#include <memory>
#include <string>
#include <vector>

#include "base/plugin_state.h"
#include "http/open_fixture.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::FoundResponse;
using netrill_test::KestrelFailure;
using netrill_test::KestrelScript;
using netrill_test::PatternBytes;
using netrill_test::Script;
using netrill_test::ScriptedKestrel;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using Calls = std::vector<std::string>;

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
        EXPECT_EQ(file->streamBuffer != nullptr, c.fileMode == 0);
        EXPECT_EQ(ReadAllOf(file), body);
        EXPECT_EQ(netrill::CloseFile(file), 1);
        EXPECT_EQ(kestrel.Calls(), (Calls{"End", "Begin", "Open", "Read*", "Query", "Close", "End", "Begin"}));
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
