// kestrel as its users meet it, through netrill-get --kestrel: https from a
// server with a CA of its own, redirects to other schemes, and the words
// each failure ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/https_server.h"
#include "support/program.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::HttpsServer;
using netrill_test::PatternBytes;
using netrill_test::ProgramResult;
using netrill_test::ScriptedServer;
using netrill_test::Step;

// Path of the netrill-get binary under the build directory; every test here runs this one program.
const std::string Get = std::string(NETRILL_BINARY_DIR) + "/tools/netrill-get";

// The three variables that can name a CA, each set to `given` or to nothing.
std::vector<std::string> CaEnvironment(const std::vector<std::string>& given = {}) {
    // Each environment starts with NETRILL_TRACE set to an empty value, before any CA variable.
    std::vector<std::string> environment{"NETRILL_TRACE="};
    // A prefix test, rfind(name, 0) == 0, finds whether `given` already sets a variable; each one
    // it doesn't set is listed empty. For example, given {"SSL_CERT_FILE=/x"} the result is
    // {"NETRILL_TRACE=", "CURL_CA_BUNDLE=", "SSL_CERT_DIR=", "SSL_CERT_FILE=/x"}.
    for (const std::string name : {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=", "SSL_CERT_DIR="}) {
        bool named = false;
        for (const std::string& entry : given) named |= entry.rfind(name, 0) == 0;
        if (!named) environment.push_back(name);
    }
    // The given entries go after the empty ones, so each of the three names appears once unless
    // `given` itself repeats a name.
    environment.insert(environment.end(), given.begin(), given.end());
    return environment;
}

ProgramResult GetThroughKestrel(const std::string& url, const std::vector<std::string>& environment,
                                std::vector<std::string> settings = {}) {
    // Every run gets --kestrel and a 3000 ms timeout first, then the caller's settings, and the
    // URL last.
    std::vector<std::string> arguments{"--kestrel", "-s", "timeout=3000"};
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    arguments.push_back(url);
    return netrill_test::RunProgram(Get, arguments, environment, 30000);
}

// Builds the whole stderr text of a failed open, trailing newline included, so tests can compare
// the error output exactly.
std::string CannotOpen(const std::string& url, const std::string& reason) {
    return "netrill-get: cannot open " + url + ": " + reason + "\n";
}

constexpr char NoIssuer[] = "SSL certificate problem: unable to get local issuer certificate";

class KestrelThroughNetrillGet : public ::testing::Test {
protected:
    // One HTTPS server serves the whole suite. secure.bin is added only when the server started;
    // otherwise SetUp fails each test with the server's own error.
    static void SetUpTestSuite() {
        https_ = new HttpsServer;
        if (https_->Running()) https_->AddFile("secure.bin", PatternBytes(0, 100000));
    }
    static void TearDownTestSuite() {
        delete https_;
        https_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(https_->Running()) << https_->Error(); }

    static HttpsServer* https_;
};

// Null until SetUpTestSuite runs, and again after TearDownTestSuite.
HttpsServer* KestrelThroughNetrillGet::https_ = nullptr;

TEST_F(KestrelThroughNetrillGet, ThePrivateCaIsTrustedWhereverTheEnvironmentNamesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string host;
        std::string reason;  // "" when the body arrives
    };
    // The first three rows each name the CA through a single variable. "no CA" leaves all three
    // empty, so verification stops at NoIssuer. The last row trusts the CA but asks for
    // "localhost", a name the certificate does not carry.
    const Case cases[] = {
        {"CURL_CA_BUNDLE", {"CURL_CA_BUNDLE=" + https_->CaFile()}, "127.0.0.1", ""},
        {"SSL_CERT_FILE", {"SSL_CERT_FILE=" + https_->CaFile()}, "127.0.0.1", ""},
        {"SSL_CERT_DIR", {"SSL_CERT_DIR=" + https_->CaDirectory()}, "127.0.0.1", ""},
        {"no CA", {}, "127.0.0.1", NoIssuer},
        {"a host name the certificate does not name",
         {"CURL_CA_BUNDLE=" + https_->CaFile()},
         "localhost",
         "SSL: no alternative certificate subject name matches target host name 'localhost'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = https_->Url("secure.bin", c.host);
        ProgramResult r = GetThroughKestrel(url, CaEnvironment(c.environment));
        // An empty reason means success: exit 0 and all 100000 pattern bytes. EXPECT_TRUE on ==
        // keeps a mismatch from printing the whole body; only its size is shown.
        if (c.reason.empty()) {
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            EXPECT_TRUE(r.out == PatternBytes(0, 100000)) << r.out.size() << " bytes";
        } else {
            EXPECT_EQ(r.exitStatus, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, CannotOpen(url, c.reason));
        }
    }
}

// A redirect may lead to http and https only; the URL the host opens may
// also be ftp or file.
TEST_F(KestrelThroughNetrillGet, ARedirectReachesOnlyHttpAndHttps) {
    // Host for the ftp, dict and gopher targets. The check after the loop, that it had no
    // connections, shows that no refused redirect reached the network.
    ScriptedServer listener({});  // no one should ever call here
    const std::string elsewhere = "127.0.0.1:" + std::to_string(listener.Port());
    char directory[] = "/tmp/netrill-redirect-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string local = std::string(directory) + "/local.txt";
    std::FILE* f = std::fopen(local.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("local secret\n", f);
    std::fclose(f);
    ScriptedServer plain({{Step::Send(netrill_test::OkResponse("plain body"))}});

    struct Case {
        std::string location;
        std::string body;  // "" when the redirect is refused
    };
    // Rows with an empty body must be refused; the https and plain http rows must be followed to
    // their bodies.
    const Case cases[] = {
        {"ftp://" + elsewhere + "/pub/x.txt", ""},
        {"file://" + local, ""},
        {"dict://" + elsewhere + "/d:word", ""},
        {"gopher://" + elsewhere + "/1", ""},
        {https_->Url("secure.bin"), PatternBytes(0, 100000)},
        {plain.Url("/plain"), "plain body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // Each case gets a fresh server that answers one 302 pointing at c.location.
        ScriptedServer server(
            {{Step::Send("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n")}});
        ProgramResult r = GetThroughKestrel(server.Url("/from"), CaEnvironment({"CURL_CA_BUNDLE=" + https_->CaFile()}));
        if (!c.body.empty()) {
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            EXPECT_TRUE(r.out == c.body) << r.out.size() << " bytes";
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        const std::string scheme = c.location.substr(0, c.location.find(':'));
        EXPECT_EQ(r.err,
                  CannotOpen(server.Url("/from"), "Protocol \"" + scheme + "\" not supported or disabled in libcurl"));
    }
    EXPECT_EQ(listener.Connections(), 0);
    // The file goes first because rmdir removes only an empty directory.
    std::remove(local.c_str());
    ::rmdir(directory);
}

// Every failure says why: libcurl's words, or kestrel's own where kestrel
// decides.
TEST_F(KestrelThroughNetrillGet, EachFailureSaysWhy) {
    // notFound sends a 404 with a four-byte body. silent stalls, so only the 300 ms timeout in its
    // row can end the read.
    ScriptedServer notFound({{Step::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")}});
    ScriptedServer silent({{Step::Stall()}});
    const uint16_t closedPort = netrill_test::FreeLoopbackPort();
    char directory[] = "/tmp/netrill-reasons-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string missing = std::string(directory) + "/missing.bin";
    struct Case {
        std::string url;
        std::vector<std::string> settings;
        std::string reason;  // the whole reason, or its start when it ends in "..."
    };
    const Case cases[] = {
        {https_->Url("secure.bin"), {}, NoIssuer},
        {notFound.Url("/x"), {}, "The requested URL returned error: 404"},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/x",
         {},
         "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort) + " after ..."},
        {silent.Url("/x"), {"-s", "timeout=300"}, "no data for 300 ms"},
        {"nosuchscheme://x/y", {}, "Protocol \"nosuchscheme\" not supported or disabled in libcurl"},
        {"file://" + missing, {}, "cannot open " + missing + ": No such file or directory"},
        {"file://" + std::string(directory), {}, std::string(directory) + " is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ProgramResult r = GetThroughKestrel(c.url, CaEnvironment(), c.settings);
        EXPECT_EQ(r.exitStatus, 1);
        const std::string line = CannotOpen(c.url, c.reason);
        // A reason ending in "..." is matched as a prefix. line ends "...\n", so dropping its last
        // 4 characters leaves text that r.err must start with. "port N after ..." therefore
        // matches any elapsed-time wording.
        if (c.reason.size() > 3 && c.reason.compare(c.reason.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(r.err.rfind(line.substr(0, line.size() - 4), 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, line);
        }
    }
    ::rmdir(directory);
}

TEST_F(KestrelThroughNetrillGet, AnEarlyEndGivesLibcurlsWords) {
    // The head promises 100 bytes but only 50 follow before the script ends.
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + PatternBytes(0, 50))}});
    ProgramResult r = GetThroughKestrel(server.Url("/x"), CaEnvironment(), {"--retry", "0"});  // libcurl's words alone
    // Exit 3, not the 1 of a failed open. The 50 bytes that did arrive are still written to
    // stdout.
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(
        r.err,
        "netrill-get: the body ended early after 50 of 100 bytes: transfer closed with 50 bytes remaining to read\n");
    EXPECT_TRUE(r.out == PatternBytes(0, 50));
}

// An http:// URL, asked for without --kestrel, whose server sends it to
// https:// is fetched through kestrel to the end; a failure there names both
// URLs.
TEST_F(KestrelThroughNetrillGet, AnHttpUrlRedirectedToHttpsGoesOnThroughKestrel) {
    const std::string secure = https_->Url("secure.bin");
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string reason;  // "" when the body arrives
    };
    const Case cases[] = {
        {"the CA trusted", {"CURL_CA_BUNDLE=" + https_->CaFile()}, ""},
        {"no CA", {}, NoIssuer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(netrill_test::FoundResponse(secure))}});
        // No --kestrel here, unlike GetThroughKestrel, so kestrel takes over only when the
        // redirect reaches https.
        ProgramResult r = netrill_test::RunProgram(Get, {"-s", "timeout=3000", server.Url("/from")},
                                                   CaEnvironment(c.environment), 30000);
        if (c.reason.empty()) {
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            EXPECT_TRUE(r.out == PatternBytes(0, 100000)) << r.out.size() << " bytes";
            // A followed redirect leaves stderr empty.
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        // The failure names the first URL, then "redirected to" the https URL, then libcurl's
        // reason.
        EXPECT_EQ(r.err, CannotOpen(server.Url("/from"), "redirected to " + secure + ": " + c.reason));
    }
}

}  // namespace
