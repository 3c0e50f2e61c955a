// End to end through a real proxy to a real web server that wants Basic
// credentials: tinyproxy and nginx, both on loopback, run as this user from
// configurations written to a fresh directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/program.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::Daemon;
using netrill_test::FileText;
using netrill_test::ProgramResult;
using netrill_test::TinyproxyConfig;

// Absolute paths of the two system daemons; SetUp fails the test at once when either is not
// executable.
constexpr char Nginx[] = "/usr/sbin/nginx";
constexpr char Tinyproxy[] = "/usr/bin/tinyproxy";
// The tool under test, taken from the build directory that NETRILL_BINARY_DIR names.
const std::string Get = std::string(NETRILL_BINARY_DIR) + "/tools/netrill-get";

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// One nginx server on the loopback port, serving dir/www, where everything under /secret/ needs
// Basic credentials checked against dir/htpasswd.
std::string WebConfig(const std::string& dir, uint16_t port) {
    return netrill_test::NginxConfig(dir, "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " +
                                              dir + "/www;\n    location /secret/ {\n      auth_basic \"netrill\";\n" +
                                              "      auth_basic_user_file " + dir + "/htpasswd;\n    }\n  }\n");
}

// Each test gets a fresh directory, a web server and a proxy in front of it, all torn down
// afterwards.
class ProxyEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(Nginx, X_OK), 0) << Nginx << " is missing: `make test` installs nginx-light";
        ASSERT_EQ(::access(Tinyproxy, X_OK), 0) << Tinyproxy << " is missing: `make test` installs tinyproxy";
        // mkdtemp rewrites the XXXXXX in place, so after the call the pattern holds the created
        // directory's path.
        char pattern[] = "/tmp/netrill-proxy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/www/secret");
        body_ = netrill_test::PatternBytes(0, 20000);
        WriteFile(dir_ + "/www/secret/file.bin", body_);
        // nginx ends a password at ":"; "@" shows the escape being decoded.
        WriteFile(dir_ + "/htpasswd", "alice:{PLAIN}" + std::string(Password) + "\n");
        // Both ports are picked before either daemon starts, because the configurations written
        // next must name them.
        webPort_ = netrill_test::FreeLoopbackPort();
        proxyPort_ = netrill_test::FreeLoopbackPort();
        WriteFile(dir_ + "/nginx.conf", WebConfig(dir_, webPort_));
        WriteFile(dir_ + "/tinyproxy.conf", TinyproxyConfig(dir_, proxyPort_));
        // "-g daemon off;" and tinyproxy's "-d" keep both programs in the foreground, so each
        // stays the process that its Daemon started.
        web_ = std::make_unique<Daemon>(Nginx,
                                        std::vector<std::string>{"-p", dir_, "-c", dir_ + "/nginx.conf", "-e",
                                                                 dir_ + "/nginx-error.log", "-g", "daemon off;"},
                                        dir_ + "/nginx.out");
        proxy_ = std::make_unique<Daemon>(Tinyproxy, std::vector<std::string>{"-d", "-c", dir_ + "/tinyproxy.conf"},
                                          dir_ + "/tinyproxy.out");
        // A daemon that never listens fails the test with its captured output and logs attached.
        ASSERT_TRUE(web_->WaitForPort(webPort_))
            << FileText(dir_ + "/nginx.out") << FileText(dir_ + "/nginx-error.log");
        ASSERT_TRUE(proxy_->WaitForPort(proxyPort_)) << FileText(dir_ + "/tinyproxy.out");
    }
    // The proxy stops before the origin; the directory is removed only if SetUp got as far as
    // creating it.
    void TearDown() override {
        proxy_.reset();
        web_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // `userInfo` is placed straight before the host, so it must be empty or end in "@"; the
    // "#part" fragment lets a test check that the fragment never leaves the client.
    ProgramResult Fetch(const std::string& userInfo) {
        const std::string url =
            "http://" + userInfo + "127.0.0.1:" + std::to_string(webPort_) + "/secret/file.bin#part";
        return netrill_test::RunProgram(
            Get,
            {"-s", "timeout=5000", "-s", "proxy=127.0.0.1:" + std::to_string(proxyPort_), "-o", dir_ + "/out", url},
            {"NETRILL_TRACE="});
    }

    // Holds an "@", which a URL must carry as "%40", so the test exercises the client's decoding.
    static constexpr char Password[] = "s3cr@t";
    std::string dir_;
    std::string body_;
    uint16_t webPort_ = 0;
    uint16_t proxyPort_ = 0;
    std::unique_ptr<Daemon> web_;
    std::unique_ptr<Daemon> proxy_;
};

TEST_F(ProxyEndToEndTest, OriginCredentialsPassTheProxyUnseen) {
    // "s3cr%40t" decodes to "s3cr@t", which matches the htpasswd line.
    ProgramResult r = Fetch("alice:s3cr%40t@");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string written = FileText(dir_ + "/out");
    EXPECT_EQ(written.size(), body_.size());
    EXPECT_TRUE(written == body_);

    const std::string proxyLog = FileText(dir_ + "/tinyproxy.log");
    // The proxy must have seen the absolute-form request line with neither user part nor fragment.
    EXPECT_NE(proxyLog.find("GET http://127.0.0.1:" + std::to_string(webPort_) + "/secret/file.bin HTTP/1.1"),
              std::string::npos)
        << proxyLog;
    // Neither the decoded nor the encoded password, the "alice:" user part or the fragment may
    // reach the proxy's log.
    for (const char* secret : {Password, "s3cr%40t", "alice:", "#part"}) {
        EXPECT_EQ(proxyLog.find(secret), std::string::npos) << secret << " in the proxy's log:\n" << proxyLog;
    }
    // The origin saw the user, so the Authorization reached it.
    EXPECT_NE(FileText(dir_ + "/nginx-access.log").find(" alice ["), std::string::npos)
        << FileText(dir_ + "/nginx-access.log");
}

// With no user part, the tool must exit with status 1 and report the 401 against the URL as given,
// fragment included.
TEST_F(ProxyEndToEndTest, WithoutCredentialsTheOpenFailsWithTheReason) {
    ProgramResult r = Fetch("");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("/secret/file.bin#part: 401: the server wants credentials and none were given\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
