// What reaches the wire, and what does not: the server part and the request
// target of a URL, ports, fragments, credentials direct and through a proxy,
// the proxy chosen anew for every request, and the reason a refused open
// gives the host.
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/open_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::Fill;
using netrill_test::OkResponse;
using netrill_test::OpenTest;
using netrill_test::ScriptedServer;
using netrill_test::Step;

struct WireCase {
    const char* name;
    std::string url;
    std::string proxy = "";
    std::string userAgent = "Netrill.opx";
    int32_t encoded = 0;
    std::string requestLine = "";  // empty: the open fails without reaching the server
    std::vector<std::string> present = {};
    std::vector<std::string> absent = {};
    std::string reason = "";
};

class WireTest : public OpenTest {
protected:
    // Opens the case's URL against a server that answers 200, as the origin
    // or as the proxy, and checks the request it received.
    void Check(const WireCase& c) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        ScriptedServer server({{Step::Send(OkResponse("ok"))}});
        SetSetting("proxy", Fill(c.proxy, server.Port()).c_str());
        SetSetting("useragent", c.userAgent.c_str());
        SetSetting("encoded", c.encoded);
        HttpFile* file = Open(Fill(c.url, server.Port()));
        if (c.requestLine.empty()) {
            EXPECT_EQ(file, nullptr);
            if (file != nullptr) netrill::CloseFile(file);
            EXPECT_EQ(server.Connections(), 0);
            EXPECT_NE(Reason().find(Fill(c.reason, server.Port())), std::string::npos) << Reason();
            return;
        }
        ASSERT_NE(file, nullptr) << Reason();
        EXPECT_EQ(ReadAllOf(file), "ok");
        netrill::CloseFile(file);
        ASSERT_EQ(server.Requests().size(), 1u);
        const std::string request = server.Requests()[0];
        EXPECT_EQ(request.substr(0, request.find("\r\n") + 2), Fill(c.requestLine, server.Port()) + "\r\n");
        for (const std::string& text : c.present) {
            EXPECT_NE(request.find(Fill(text, server.Port())), std::string::npos) << text << " in\n" << request;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(request.find(Fill(text, server.Port())), std::string::npos) << text << " in\n" << request;
        }
    }
};

TEST_F(WireTest, NothingReachesTheWireThatTheUrlDidNotMean) {
    const WireCase cases[] = {
        {.name = "the server part ends at ?",
         .url = "{o}?x=@127.0.0.1:9/",
         .requestLine = "GET /?x=@127.0.0.1:9/ HTTP/1.1",
         .present = {"Host: 127.0.0.1:{p}\r\n"},
         .absent = {"Authorization"}},
        {.name = "the server part ends at #", .url = "{o}#x=@127.0.0.1:9/", .requestLine = "GET / HTTP/1.1"},
        {.name = "no fragment", .url = "{o}/p?q=1#frag", .requestLine = "GET /p?q=1 HTTP/1.1"},
        {.name = "escaped credentials are decoded",
         .url = "http://us%40r:p%3Aw%25@127.0.0.1:{p}/",
         .requestLine = "GET / HTTP/1.1",
         .present = {"\r\nAuthorization: Basic dXNAcjpwOncl\r\n", "Host: 127.0.0.1:{p}\r\n"}},
        {.name = "CR LF in the host", .url = "http://a\r\nX-Evil: 1/x", .reason = "the URL: the host name"},
        {.name = "CR LF in the host, through a proxy",
         .url = "http://a\r\nX-Evil: 1/x",
         .proxy = "{o}",
         .reason = "the URL: the host name"},
        {.name = "a control byte in the host", .url = "http://127.0.0.1\x01:{p}/", .reason = "host name"},
        {.name = "CR LF in the credentials", .url = "http://u:p%0d%0aX:%201@127.0.0.1:{p}/", .reason = "password"},
        {.name = "CR LF in the user agent", .url = "{o}/", .userAgent = "ua\r\nX: 1", .reason = "\"useragent\""},
        {.name = "port 88536", .url = "http://127.0.0.1:88536/", .reason = "port"},
        {.name = "port 65537", .url = "http://127.0.0.1:65537/", .reason = "port"},
        {.name = "port 0", .url = "http://127.0.0.1:0/", .reason = "port"},
        {.name = "port 80x", .url = "http://127.0.0.1:{p}x/", .reason = "port"},
        {.name = "the host *", .url = "http://*:{p}/", .reason = "cannot connect to * port {p}: "},
        {.name = "a proxy without a scheme",
         .url = "http://example.com/a#f",
         .proxy = "127.0.0.1:{p}",
         .requestLine = "GET http://example.com/a HTTP/1.1",
         .present = {"Host: example.com\r\n"}},
        {.name = "a proxy of another scheme",
         .url = "http://example.com/a",
         .proxy = "socks5://127.0.0.1:{p}",
         .reason = "the \"proxy\" setting names a scheme other than http://"},
        {.name = "a proxy with a bad port",
         .url = "http://example.com/a",
         .proxy = "127.0.0.1:99999",
         .reason = "the \"proxy\" setting: the port"},
        {.name = "CR LF in the proxy's path",
         .url = "http://example.com/a",
         .proxy = "http://127.0.0.1:{p}/\r\nX-Evil: 1",
         .reason = "the \"proxy\" setting holds a control character"},
        {.name = "origin and proxy credentials, each in its header",
         .url = "http://user:pw@example.com:81/p?q#f",
         .proxy = "http://pu:pp@127.0.0.1:{p}",
         .requestLine = "GET http://example.com:81/p?q HTTP/1.1",
         .present = {"\r\nHost: example.com:81\r\n", "\r\nAuthorization: Basic dXNlcjpwdw==\r\n",
                     "\r\nProxy-Authorization: Basic cHU6cHA=\r\n"},
         .absent = {"user:pw", "pw@", "#f"}},
    };
    for (const WireCase& c : cases) Check(c);
}

// A script's file name has every special byte escaped; with "encoded" the
// name is a URL as a person writes it, and goes out as written.
TEST_F(WireTest, TheRequestTargetForBothValuesOfEncoded) {
    struct Row {
        const char* url;
        const char* escaped;  // the request line's target with "encoded" 0
        const char* written;  // with "encoded" 1
    };
    const Row rows[] = {
        {"{o}/a%20b", "/a%2520b", "/a%20b"},
        {"{o}/?q=a+b", "/?q=a%2bb", "/?q=a+b"},
        {"{o}/%C3%BC", "/%25C3%25BC", "/%C3%BC"},
        {"{o}/a b", "/a%20b", "/a%20b"},
        {"{o}/\xc3\xbc\x7f", "/%c3%bc%7f", "/%c3%bc%7f"},
        {"{o}/x%23y%3Fz", "/x%2523y%253Fz", "/x%23y%3Fz"},
        {"{o}/a%2Fb/../c", "/a%252Fb/../c", "/a%2Fb/../c"},
        {"{o}/100%", "/100%25", "/100%"},
        {"{o}/~{x}$", "/%7e%7bx%7d%24", "/~{x}$"},
        {"{o}/p?q=1#frag", "/p?q=1", "/p?q=1"},
        {"{o}/p#a b", "/p", "/p"},
    };
    for (const Row& row : rows) {
        for (int32_t encoded : {0, 1}) {
            const std::string target = encoded != 0 ? row.written : row.escaped;
            Check({.name = row.url, .url = row.url, .encoded = encoded, .requestLine = "GET " + target + " HTTP/1.1"});
        }
    }
}

TEST_F(WireTest, AnEncodedUrlIsSplitAsWritten) {
    const WireCase cases[] = {
        {.name = "an escaped credential is decoded once",
         .url = "http://u:p%2Fw%2541@127.0.0.1:{p}/x",
         .encoded = 1,
         .requestLine = "GET /x HTTP/1.1",
         .present = {"\r\nAuthorization: Basic dTpwL3clNDE=\r\n", "\r\nHost: 127.0.0.1:{p}\r\n"}},
        {.name = "a name escaped as a whole",
         .url = "http%3A%2F%2F127.0.0.1%3A{p}%2Fa%3Fq",
         .encoded = 1,
         .requestLine = "GET /a?q HTTP/1.1"},
        {.name = "CR LF in the host is refused, not escaped",
         .url = "http://a\r\nX-Evil: 1/x",
         .encoded = 1,
         .reason = "the URL: the host name"},
        {.name = "a space in the host is refused",
         .url = "http://a b:{p}/x",
         .encoded = 1,
         .reason = "the URL: the host"},
        {.name = "CR LF in the path is escaped",
         .url = "{o}/x HTTP/1.1\r\nX-Evil: 1",
         .encoded = 1,
         .requestLine = "GET /x%20HTTP/1.1%0d%0aX-Evil:%201 HTTP/1.1",
         .absent = {"\r\nX-Evil"}},
    };
    for (const WireCase& c : cases) Check(c);
}

TEST_F(WireTest, ARefusedConnectionSaysSo) {
    netrill_test::RefusingPort refusing;
    const std::string port = std::to_string(refusing.Port());
    EXPECT_EQ(Open("http://127.0.0.1:" + port + "/x"), nullptr);
    EXPECT_EQ(Reason(), "cannot connect to 127.0.0.1 port " + port + ": Connection refused");
    SetSetting("proxy", ("127.0.0.1:" + port).c_str());
    EXPECT_EQ(Open("http://example.com/x"), nullptr);
    EXPECT_EQ(Reason(), "cannot connect to the proxy 127.0.0.1 port " + port + ": Connection refused");
}

struct NoProxyCase {
    const char* name;
    std::string url;
    std::string noProxy;
    // What each server answers, one answer per connection; "{o}" is the
    // origin's URL.
    std::vector<std::string> proxyAnswers = {};
    std::vector<std::string> originAnswers = {};
    // The request lines each received, in order.
    std::vector<std::string> proxyGot = {};
    std::vector<std::string> originGot = {};
};

// Whether a request goes through the proxy is decided for each request, the
// first and every redirect, from its own host: a host that "noproxy" names is
// reached directly, any other through the proxy.
TEST_F(WireTest, NoProxyIsDecidedForEveryRequest) {
    const std::string ok = OkResponse("ok");
    const NoProxyCase cases[] = {
        {.name = "a proxied host redirects to a noproxy host",
         .url = "http://example.com/a",
         .noProxy = "127.0.0.1",
         .proxyAnswers = {netrill_test::FoundResponse("{o}/b")},
         .originAnswers = {ok},
         .proxyGot = {"GET http://example.com/a HTTP/1.1"},
         .originGot = {"GET /b HTTP/1.1"}},
        {.name = "a noproxy host redirects to another host",
         .url = "{o}/a",
         .noProxy = "127.0.0.1",
         .proxyAnswers = {ok},
         .originAnswers = {netrill_test::FoundResponse("http://example.com/b")},
         .proxyGot = {"GET http://example.com/b HTTP/1.1"},
         .originGot = {"GET /a HTTP/1.1"}},
        {.name = "an address never matches by its end",
         .url = "{o}/a",
         .noProxy = "0.0.1",
         .proxyAnswers = {ok},
         .proxyGot = {"GET {o}/a HTTP/1.1"}},
        {.name = "an address range",
         .url = "{o}/a",
         .noProxy = "10.0.0.0/8, 127.0.0.0/8",
         .originAnswers = {ok},
         .originGot = {"GET /a HTTP/1.1"}},
        {.name = "a name with a leading dot covers itself",
         .url = "http://localhost:{q}/a",
         .noProxy = "example.com,.localhost",
         .originAnswers = {ok},
         .originGot = {"GET /a HTTP/1.1"}},
        {.name = "a name that only ends like the host",
         .url = "http://localhost:{q}/a",
         .noProxy = "host",
         .proxyAnswers = {ok},
         .proxyGot = {"GET http://localhost:{q}/a HTTP/1.1"}},
        {.name = "every host", .url = "{o}/a", .noProxy = "*", .originAnswers = {ok}, .originGot = {"GET /a HTTP/1.1"}},
    };
    // The origin's answers never name it; the proxy's are made once the
    // origin listens. "{q}" in a URL is the origin's port.
    auto scripts = [](const std::vector<std::string>& answers, uint16_t originPort) {
        std::vector<netrill_test::Script> out;
        for (const std::string& answer : answers) out.push_back({Step::Send(Fill(answer, originPort))});
        return out;
    };
    auto lines = [](const std::vector<std::string>& requests) {
        std::vector<std::string> out;
        for (const std::string& request : requests) out.push_back(request.substr(0, request.find("\r\n")));
        return out;
    };
    for (const NoProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        ScriptedServer origin(scripts(c.originAnswers, 0));
        ScriptedServer proxy(scripts(c.proxyAnswers, origin.Port()));
        auto filled = [&](std::string text) {
            for (size_t at; (at = text.find("{q}")) != std::string::npos;) {
                text.replace(at, 3, std::to_string(origin.Port()));
            }
            return Fill(text, origin.Port());
        };
        SetSetting("proxy", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
        SetSetting("noproxy", c.noProxy.c_str());
        HttpFile* file = Open(filled(c.url));
        EXPECT_NE(file, nullptr) << Reason();
        if (file != nullptr) {
            EXPECT_EQ(ReadAllOf(file), "ok");
            netrill::CloseFile(file);
        }
        std::vector<std::string> proxyGot, originGot;
        for (const std::string& line : c.proxyGot) proxyGot.push_back(filled(line));
        for (const std::string& line : c.originGot) originGot.push_back(filled(line));
        EXPECT_EQ(lines(proxy.Requests()), proxyGot);
        EXPECT_EQ(lines(origin.Requests()), originGot);
    }
}

// Proxy credentials alone do not make a 401 the file's content.
TEST_F(WireTest, A401CountsOnlyTheOriginsCredentials) {
    ScriptedServer proxy({{Step::Send("HTTP/1.1 401 Who\r\nContent-Length: 4\r\n\r\npage")}});
    SetSetting("proxy", ("http://pu:pp@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    EXPECT_EQ(Open("http://example.com/"), nullptr);
    EXPECT_NE(Reason().find("401"), std::string::npos) << Reason();
}

}  // namespace
