// IPv6 addresses in brackets through whole opens, against servers that
// listen on ::1: the body in both modes, the Host header, a proxy named by
// its address, a redirect to one, "noproxy", and a refused connect.
#include <net/if.h>

#include <string>
#include <vector>

#include "net/connection_pool.h"
#include "support/loopback.h"
#include "support/open_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::LoopbackFamily;
using netrill_test::OkResponse;
using netrill_test::OpenTest;
using netrill_test::PatternBytes;
using netrill_test::ScriptedServer;
using netrill_test::Step;

class Ipv6Test : public OpenTest {
protected:
    // The request line and the Host line of a request head.
    static std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }
    static std::string HostLine(const std::string& request) {
        const size_t at = request.find("\r\nHost: ");
        if (at == std::string::npos) return "(none)";
        const size_t start = at + 2;
        return request.substr(start, request.find("\r\n", start) - start);
    }
    // Opens `url` and reads it whole; its body, or "(failed: <reason>)".
    static std::string Fetch(const std::string& url) {
        HttpFile* file = Open(url);
        if (file == nullptr) return "(failed: " + Reason() + ")";
        const std::string body = ReadAllOf(file);
        netrill::CloseFile(file);
        return body;
    }
};

TEST_F(Ipv6Test, ABodyFromAnIpv6AddressInBothModes) {
    const std::string body = PatternBytes(0, 100000);
    for (int32_t fileMode : {1, 0}) {
        SCOPED_TRACE(fileMode != 0 ? "file mode" : "stream mode");
        SetSetting("filemode", fileMode);
        ScriptedServer server({{Step::Send(OkResponse(body), 4096)}}, LoopbackFamily::Ipv6);
        ASSERT_NE(server.Port(), 0) << "no listener on ::1";
        const std::string port = std::to_string(server.Port());
        ASSERT_EQ(server.Url("/x"), "http://[::1]:" + port + "/x");
        HttpFile* file = Open(server.Url("/x"));
        ASSERT_NE(file, nullptr) << Reason();
        const std::string got = ReadAllOf(file);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << "bytes differ";
        netrill::CloseFile(file);
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(RequestLine(server.Requests()[0]), "GET /x HTTP/1.1");
        EXPECT_EQ(HostLine(server.Requests()[0]), "Host: [::1]:" + port);
    }
}

// Port 80 is left out of the Host header for an address as for a name; the
// credentials before the brackets still go in their own header.
TEST_F(Ipv6Test, CredentialsBeforeTheBracketsAndTheRequestSeen) {
    ScriptedServer server({{Step::Send(OkResponse("ok"))}}, LoopbackFamily::Ipv6);
    const std::string port = std::to_string(server.Port());
    EXPECT_EQ(Fetch("http://u:p@[::1]:" + port + "/a?b"), "ok");
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    EXPECT_EQ(RequestLine(request), "GET /a?b HTTP/1.1");
    EXPECT_EQ(HostLine(request), "Host: [::1]:" + port);
    EXPECT_NE(request.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << request;
}

TEST_F(Ipv6Test, AProxyNamedByItsIpv6Address) {
    const std::vector<std::string> settings = {"http://[::1]:{p}", "[::1]:{p}"};
    ScriptedServer proxy({{Step::Send(OkResponse("via proxy"))}, {Step::Send(OkResponse("via proxy"))}},
                         LoopbackFamily::Ipv6);
    for (size_t i = 0; i < settings.size(); ++i) {
        SCOPED_TRACE(settings[i]);
        SetSetting("proxy", netrill_test::Fill(settings[i], proxy.Port()).c_str());
        EXPECT_EQ(Fetch("http://example.com/x"), "via proxy");
        ASSERT_EQ(proxy.Requests().size(), i + 1);
        EXPECT_EQ(RequestLine(proxy.Requests()[i]), "GET http://example.com/x HTTP/1.1");
        EXPECT_EQ(HostLine(proxy.Requests()[i]), "Host: example.com");
    }
}

// Through a proxy the target keeps the brackets, in the request line and in
// the Host header.
TEST_F(Ipv6Test, AnIpv6TargetThroughAProxy) {
    ScriptedServer proxy({{Step::Send(OkResponse("ok"))}});
    SetSetting("proxy", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    EXPECT_EQ(Fetch("http://[2001:db8::1]:8080/p"), "ok");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(RequestLine(proxy.Requests()[0]), "GET http://[2001:db8::1]:8080/p HTTP/1.1");
    EXPECT_EQ(HostLine(proxy.Requests()[0]), "Host: [2001:db8::1]:8080");
}

// From an IPv4 server to an IPv6 address, then a relative Location there.
TEST_F(Ipv6Test, RedirectsToAndOnAnIpv6Address) {
    ScriptedServer target({{Step::Send(netrill_test::FoundResponse("/c?d"))}, {Step::Send(OkResponse("there"))}},
                          LoopbackFamily::Ipv6);
    const std::string port = std::to_string(target.Port());
    ScriptedServer origin({{Step::Send(netrill_test::FoundResponse("http://[::1]:" + port + "/b"))}});
    EXPECT_EQ(Fetch(origin.Url("/a")), "there");
    ASSERT_EQ(target.Requests().size(), 2u);
    EXPECT_EQ(RequestLine(target.Requests()[0]), "GET /b HTTP/1.1");
    EXPECT_EQ(RequestLine(target.Requests()[1]), "GET /c?d HTTP/1.1");
    EXPECT_EQ(HostLine(target.Requests()[1]), "Host: [::1]:" + port);
}

// "noproxy" names the address with or without brackets; any other address
// still goes through the proxy.
TEST_F(Ipv6Test, NoProxyNamesAnIpv6Address) {
    struct Case {
        const char* noProxy;
        bool direct;
    };
    const Case cases[] = {{"::1", true}, {"[::1]", true}, {"0:0::1", true}, {"::2, example.com", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noProxy);
        ScriptedServer origin({{Step::Send(OkResponse("direct"))}}, LoopbackFamily::Ipv6);
        ScriptedServer proxy({{Step::Send(OkResponse("proxied"))}});
        SetSetting("proxy", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
        SetSetting("noproxy", c.noProxy);
        EXPECT_EQ(Fetch(origin.Url("/n")), c.direct ? "direct" : "proxied");
        EXPECT_EQ(origin.Requests().size(), c.direct ? 1u : 0u);
        EXPECT_EQ(proxy.Requests().size(), c.direct ? 0u : 1u);
    }
}

// The kept connection's key and the resume's route carry the address as
// well as they carry a name.
TEST_F(Ipv6Test, KeptConnectionsAndResumesGoBackToTheAddress) {
    SetSetting("keepalive", 1);
    ScriptedServer kept({{Step::Send(OkResponse("one")), Step::NextRequest(), Step::Send(OkResponse("two"))}},
                        LoopbackFamily::Ipv6);
    HttpFile* file = Open(kept.Url("/a"));
    ASSERT_NE(file, nullptr) << Reason();
    EXPECT_EQ(ReadAllOf(file), "one");
    EXPECT_TRUE(WaitForDownloadEnd(file));
    netrill::CloseFile(file);
    EXPECT_EQ(Fetch(kept.Url("/b")), "two");
    EXPECT_EQ(kept.Connections(), 1);
    netrill::EmptyConnectionPool();
    SetSetting("keepalive", 0);

    SetSetting("retries", 2);
    ScriptedServer resumed(
        {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"v1\"\r\n\r\n01234")},
         {Step::Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n"
                     "ETag: \"v1\"\r\n\r\n56789")}},
        LoopbackFamily::Ipv6);
    EXPECT_EQ(Fetch(resumed.Url("/r")), "0123456789");
    const std::vector<std::string> requests = resumed.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(RequestLine(requests[1]), "GET /r HTTP/1.1");
    EXPECT_EQ(HostLine(requests[1]), "Host: [::1]:" + std::to_string(resumed.Port()));
    EXPECT_NE(requests[1].find("\r\nRange: bytes=5-\r\n"), std::string::npos) << requests[1];
}

// A zone picks the interface of the connect and never goes out: not in the
// Host header, not in the target a proxy is sent, not after a redirect or in
// a resume's request, while the redirect's next connect still takes it. The
// resolver takes a zone on ::1 only as the loopback interface's number.
TEST_F(Ipv6Test, AZoneNeverGoesOut) {
    const std::string loopback = "[::1%25" + std::to_string(if_nametoindex("lo")) + "]";
    struct Case {
        const char* name;
        bool viaProxy;
        std::vector<netrill_test::Script> scripts;
        std::string url;                 // {p}: the server's port
        std::vector<std::string> lines;  // each request's line; {p}: the server's port
        const char* host;                // every request's Host line
    };
    const std::string twoParts = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nETag: \"v1\"\r\n\r\nbo";
    const std::string rest =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-3/4\r\nContent-Length: 2\r\nETag: \"v1\"\r\n\r\ndy";
    const Case cases[] = {
        {"direct, then a relative redirect",
         false,
         {{Step::Send(netrill_test::FoundResponse("/c"))}, {Step::Send(OkResponse("body"))}},
         "http://" + loopback + ":{p}/z",
         {"GET /z HTTP/1.1", "GET /c HTTP/1.1"},
         "Host: [::1]:{p}"},
        {"direct, resumed",
         false,
         {{Step::Send(twoParts)}, {Step::Send(rest)}},
         "http://" + loopback + ":{p}/r",
         {"GET /r HTTP/1.1", "GET /r HTTP/1.1"},
         "Host: [::1]:{p}"},
        {"through a proxy",
         true,
         {{Step::Send(OkResponse("body"))}},
         "http://[fe80::1%25eth0]:81/p",
         {"GET http://[fe80::1]:81/p HTTP/1.1"},
         "Host: [fe80::1]:81"},
        {"through a proxy, resumed",
         true,
         {{Step::Send(twoParts)}, {Step::Send(rest)}},
         "http://u:p@[fe80::1%25lo]/r?q",
         {"GET http://[fe80::1]/r?q HTTP/1.1", "GET http://[fe80::1]/r?q HTTP/1.1"},
         "Host: [fe80::1]"},
    };
    SetSetting("retries", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.scripts, c.viaProxy ? LoopbackFamily::Ipv4 : LoopbackFamily::Ipv6);
        ASSERT_NE(server.Port(), 0);
        SetSetting("proxy", c.viaProxy ? ("127.0.0.1:" + std::to_string(server.Port())).c_str() : "");
        EXPECT_EQ(Fetch(netrill_test::Fill(c.url, server.Port())), "body");
        const std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), c.lines.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(RequestLine(requests[i]), netrill_test::Fill(c.lines[i], server.Port())) << i;
            EXPECT_EQ(HostLine(requests[i]), netrill_test::Fill(c.host, server.Port())) << i;
        }
    }
}

TEST_F(Ipv6Test, ARefusedIpv6ConnectSaysSo) {
    uint16_t port = 0;
    netrill_test::ScopedFd bound = netrill_tools::BindLoopbackAt(LoopbackFamily::Ipv6, 0, &port);
    ASSERT_TRUE(bound.Valid());
    const std::string text = std::to_string(port);
    EXPECT_EQ(Open("http://[::1]:" + text + "/x"), nullptr);
    EXPECT_EQ(Reason(), "cannot connect to ::1 port " + text + ": Connection refused");
    SetSetting("proxy", ("http://[::1]:" + text).c_str());
    EXPECT_EQ(Open("http://example.com/x"), nullptr);
    EXPECT_EQ(Reason(), "cannot connect to the proxy ::1 port " + text + ": Connection refused");
}

TEST_F(Ipv6Test, MalformedAddressesAreRefusedWithTheirReason) {
    struct Case {
        std::string url;
        std::string reason;
    };
    const Case cases[] = {
        {"http://[::1:8080/", "the URL: the IPv6 address has no closing \"]\""},
        {"http://[::1]x:8080/", "the URL: only \":port\" may follow the \"]\" of an IPv6 address"},
        {"http://[]/", "the URL: the brackets hold no IPv6 address"},
        {"http://[::g]/", "the URL: the text in brackets is no IPv6 address"},
        {"http://[::1]:99999/", "the URL: the port is not a number from 1 to 65535"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Open(c.url), nullptr) << c.url;
        EXPECT_EQ(Reason(), c.reason) << c.url;
    }
    SetSetting("proxy", "[::1");
    EXPECT_EQ(Open("http://example.com/"), nullptr);
    EXPECT_EQ(Reason(), "the \"proxy\" setting: the IPv6 address has no closing \"]\"");
}

}  // namespace
