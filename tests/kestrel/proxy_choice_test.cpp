// The proxy of each request: kestrel decides it, for every hop of a
// redirect, by the hop's scheme (open tag 12 for http://, 26 for https://)
// and the same no-proxy judge as Netrill's own connections; the open goes
// the same way whether Netrill or kestrel carries it. Real servers on
// loopback: scripted peers that record what reaches them, nginx over TLS,
// and tinyproxy, whose log names each request line it was given.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrel/kestrel_fixture.h"
#include "kestrel/tls_one_answer.h"
#include "support/daemon.h"
#include "support/https_server.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::FoundResponse;
using netrill_test::HttpsServer;
using netrill_test::LoopbackFamily;
using netrill_test::OkResponse;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using netrill_test::TlsOneAnswer;
using netrill_test::TrustedCa;

constexpr char Tinyproxy[] = "/usr/bin/tinyproxy";
constexpr char OriginAuthorization[] = "Authorization: Basic dXNlcjpzZWNyZXQ=";  // user:secret

class KestrelProxyTest : public netrill_test::KestrelFileTest {
protected:
    struct Fetched {
        int32_t end = 0;  // KestrelRead's last result: -1 at a clean end
        std::string body;
        std::string reason;
    };

    // `url` through the real kestrel's table with these open tags, read to its end.
    static Fetched FetchThroughKestrel(const std::string& url, std::vector<orvale::TagItem> tags) {
        auto* table = static_cast<orvale::KestrelFunctions*>(
            orvale::Host::Instance().Find("kestrel")->EntryAs<void* (*)()>("GetFunctionTable")());
        tags.insert(tags.begin(), {orvale::KestrelTagUrl, reinterpret_cast<uintptr_t>(url.c_str())});
        tags.push_back({orvale::KestrelTagTimeout, 3000});
        tags.push_back({orvale::TagEnd, 0});
        Fetched fetched;
        if (table->KestrelBegin() != 1) return fetched;
        void* handle = table->KestrelOpen("proxy", 0, tags.data());
        if (handle == nullptr) {
            table->KestrelEnd();
            return fetched;
        }
        char buffer[4096];
        uint32_t count = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            fetched.end = table->KestrelRead(handle, buffer, sizeof buffer, &count, 0);
            fetched.body.append(buffer, count);
            if (fetched.end != 0) break;
        }
        char reason[orvale::KestrelReasonSize] = "";
        orvale::TagItem query[] = {{orvale::KestrelTagReason, reinterpret_cast<uintptr_t>(reason)},
                                   {orvale::TagEnd, 0}};
        table->KestrelQuery(handle, query);
        fetched.reason = reason;
        table->KestrelClose(handle);
        table->KestrelEnd();
        return fetched;
    }

    // The text must outlive the open.
    static orvale::TagItem Text(uint32_t tag, const char* text) { return {tag, reinterpret_cast<uintptr_t>(text)}; }
};

// Each "noproxy" row, through Netrill's own connection and through kestrel:
// a direct row reaches the server, credentials and all, and the proxy hears
// nothing; a proxied row reaches the proxy alone. An IPv6 zone is part of the
// host the list is matched against, so "::1" does not name "::1%lo".
TEST_F(KestrelProxyTest, EachNoProxyRowGoesTheSameWayThroughBothPaths) {
    struct Row {
        const char* noProxy;
        const char* host;  // "" for 127.0.0.1; otherwise written in the URL, "[::1]" with its port after
        bool viaProxy;
    };
    const Row rows[] = {
        {"[::1]", "[::1]", false},         {"::1", "[::1]", false},  {"0:0:0:0:0:0:0:1", "[::1]", false},
        {"example.invalid, *", "", false}, {"127.0.0.1", "", false}, {"example.invalid,.localhost.invalid", "", true},
        {"::1", "[::1%25lo]", true},
    };
    for (const Row& row : rows) {
        for (int32_t useKestrel : {0, 1}) {
            SCOPED_TRACE(std::string(row.noProxy) + " for " + row.host + (useKestrel ? ", through kestrel" : ""));
            const bool ipv6 = row.host[0] != '\0';
            ScriptedServer server({{Step::Send(OkResponse("from the server"))}},
                                  ipv6 ? LoopbackFamily::Ipv6 : LoopbackFamily::Ipv4);
            ScriptedServer proxy({{Step::Send(OkResponse("from the proxy"))}});
            const std::string url = std::string("http://user:secret@") + (ipv6 ? row.host : "127.0.0.1") + ":" +
                                    std::to_string(server.Port()) + "/";
            std::string reason;
            auto file = plugin_->Open(
                url,
                {Number("usekestrel", useKestrel),
                 Number("timeout", 3000),
                 {"proxy", orvale::ScriptValue::String("http://127.0.0.1:" + std::to_string(proxy.Port()))},
                 {"noproxy", orvale::ScriptValue::String(row.noProxy)}},
                nullptr, orvale::OpenModeRead, &reason);
            ASSERT_NE(file, nullptr) << reason;
            EXPECT_EQ(ReadAll(*file, 4096), row.viaProxy ? "from the proxy" : "from the server");
            file.reset();
            const std::vector<std::string> atProxy = proxy.Requests();
            const std::vector<std::string> atServer = server.Requests();
            EXPECT_EQ(atProxy.size(), row.viaProxy ? 1u : 0u);
            EXPECT_EQ(atServer.size(), row.viaProxy ? 0u : 1u);
            if (!atProxy.empty()) {
                EXPECT_EQ(atProxy[0].rfind("GET http://", 0), 0u) << atProxy[0];
            }
            if (!atServer.empty()) {
                EXPECT_EQ(atServer[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << atServer[0];
                EXPECT_NE(atServer[0].find(OriginAuthorization), std::string::npos) << atServer[0];
            }
        }
    }
}

// A tinyproxy on loopback whose log tells which request lines reached it.
class RecordingTinyproxy {
public:
    RecordingTinyproxy() {
        char pattern[] = "/tmp/netrill-kproxy-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        port_ = netrill_test::FreeLoopbackPort();
        std::ofstream(dir_ + "/tinyproxy.conf") << netrill_test::TinyproxyConfig(dir_, port_);
        daemon_ = std::make_unique<netrill_test::Daemon>(
            Tinyproxy, std::vector<std::string>{"-d", "-c", dir_ + "/tinyproxy.conf"}, dir_ + "/tinyproxy.out");
        running_ = daemon_->WaitForPort(port_);
    }
    ~RecordingTinyproxy() {
        daemon_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool Running() const { return running_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request lines logged so far.
    std::vector<std::string> RequestLines() const {
        std::vector<std::string> lines;
        std::istringstream log(netrill_test::FileText(dir_ + "/tinyproxy.log"));
        const std::string mark = "Request (file descriptor ";
        for (std::string line; std::getline(log, line);) {
            const size_t at = line.find(mark);
            const size_t start = at == std::string::npos ? at : line.find("): ", at);
            if (start != std::string::npos) lines.push_back(line.substr(start + 3));
        }
        return lines;
    }

private:
    std::string dir_;
    uint16_t port_ = 0;
    bool running_ = false;
    std::unique_ptr<netrill_test::Daemon> daemon_;
};

// The proxies of the environment, all pointing at `proxy`, while this lives.
class EnvironmentProxies {
public:
    explicit EnvironmentProxies(const std::string& proxy) {
        for (const char* name : Names) ::setenv(name, proxy.c_str(), 1);
    }
    ~EnvironmentProxies() {
        for (const char* name : Names) ::unsetenv(name);
    }
    EnvironmentProxies(const EnvironmentProxies&) = delete;
    EnvironmentProxies& operator=(const EnvironmentProxies&) = delete;

private:
    static constexpr const char* Names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
};

// Every hop of a redirect goes through the proxy of its own scheme, or
// direct when that scheme has none or the list names its host: an http://
// hop as an absolute request line at tag 12's proxy, an https:// hop as a
// CONNECT at tag 26's. The environment's proxies, the same tinyproxy here,
// never take a hop the tags send direct.
TEST_F(KestrelProxyTest, EachRedirectHopTakesTheProxyOfItsScheme) {
    ASSERT_EQ(::access(Tinyproxy, X_OK), 0) << Tinyproxy << " is missing: `make test` installs tinyproxy";
    RecordingTinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.Running());
    EnvironmentProxies environment(tinyproxy.Url());
    HttpsServer https;
    ASSERT_TRUE(https.Running()) << https.Error();
    ASSERT_TRUE(https.AddFile("secure.txt", "secure body"));
    TrustedCa ca(https.CaFile());
    struct Row {
        const char* name;
        bool startsSecure;  // https:// (a TLS peer) to http://, else http:// to https:// (nginx)
        bool httpProxy, httpsProxy;
        const char* noProxy;
        // What reaches the proxy: {S} is the http server's port, {H} nginx's, {T} the TLS peer's.
        std::vector<std::string> proxyLines;
    };
    const Row rows[] = {
        {"http to https, the http proxy alone", false, true, false, "", {"GET http://127.0.0.1:{S}/a HTTP/1.1"}},
        {"http to https, the https proxy alone", false, false, true, "", {"CONNECT 127.0.0.1:{H} HTTP/1.1"}},
        {"https to http, the http proxy alone", true, true, false, "", {"GET http://127.0.0.1:{S}/b HTTP/1.1"}},
        {"https to http, the https proxy alone", true, false, true, "", {"CONNECT 127.0.0.1:{T} HTTP/1.1"}},
        {"both proxies, the host in the list", false, true, true, "127.0.0.1", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(
            {{Step::Send(row.startsSecure ? OkResponse("plain body") : FoundResponse(https.Url("secure.txt")))}});
        TlsOneAnswer peer(https, FoundResponse(server.Url("/b")));
        const std::string url = row.startsSecure ? peer.Url() : server.Url("/a");
        const std::string proxy = tinyproxy.Url();
        std::vector<orvale::TagItem> tags;
        if (row.httpProxy) tags.push_back(Text(orvale::KestrelTagProxy, proxy.c_str()));
        if (row.httpsProxy) tags.push_back(Text(orvale::KestrelTagHttpsProxy, proxy.c_str()));
        if (row.noProxy[0] != '\0') tags.push_back(Text(orvale::KestrelTagNoProxy, row.noProxy));
        const size_t linesBefore = tinyproxy.RequestLines().size();
        const Fetched fetched = FetchThroughKestrel(url, tags);
        EXPECT_EQ(fetched.end, -1) << fetched.reason;
        EXPECT_EQ(fetched.body, row.startsSecure ? "plain body" : "secure body");
        std::vector<std::string> expected;
        for (std::string line : row.proxyLines) {
            for (const auto& [mark, port] : {std::pair<std::string, uint16_t>{"{S}", server.Port()},
                                             {"{H}", https.Port()},
                                             {"{T}", peer.Port()}}) {
                const size_t at = line.find(mark);
                if (at != std::string::npos) line.replace(at, mark.size(), std::to_string(port));
            }
            expected.push_back(line);
        }
        const std::vector<std::string> lines = tinyproxy.RequestLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()), expected);
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

// The credentials of the URL opened go to every hop on its own server, and
// to none elsewhere; a resume after redirects asks the server they led to,
// through the hop's own way there.
TEST_F(KestrelProxyTest, CredentialsStayWithTheirServerAndAResumeWithTheLastHop) {
    const std::string body = netrill_test::PatternBytes(0, 100);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"v1\"\r\n\r\n";
    ScriptedServer elsewhere({{Step::Send(head + body.substr(0, 40))},
                              {Step::Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\n"
                                          "Content-Length: 60\r\nETag: \"v1\"\r\n\r\n" +
                                          body.substr(40))}});
    ScriptedServer home(
        {{Step::Send(FoundResponse("/b")), Step::NextRequest(), Step::Send(FoundResponse(elsewhere.Url("/c")))}});
    const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(home.Port()) + "/a";
    const Fetched fetched = FetchThroughKestrel(url, {{orvale::KestrelTagRetries, 1}});
    EXPECT_EQ(fetched.end, -1) << fetched.reason;
    EXPECT_TRUE(fetched.body == body) << fetched.body.size() << " bytes";
    const std::vector<std::string> atHome = home.Requests();
    ASSERT_EQ(atHome.size(), 2u);
    EXPECT_EQ(atHome[0].rfind("GET /a ", 0), 0u) << atHome[0];
    EXPECT_EQ(atHome[1].rfind("GET /b ", 0), 0u) << atHome[1];
    for (const std::string& request : atHome)
        EXPECT_NE(request.find(OriginAuthorization), std::string::npos) << request;
    const std::vector<std::string> atElsewhere = elsewhere.Requests();
    ASSERT_EQ(atElsewhere.size(), 2u);
    EXPECT_NE(atElsewhere[1].find("Range: bytes=40-"), std::string::npos) << atElsewhere[1];
    for (const std::string& request : atElsewhere) {
        EXPECT_EQ(request.rfind("GET /c ", 0), 0u) << request;
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
    }
}

}  // namespace
