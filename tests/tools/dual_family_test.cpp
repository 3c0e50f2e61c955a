// Names with addresses of both families, through real runs of netrill-get:
// each run is a child in a mount namespace of its own, in which a hosts file
// of the test's stands over /etc/hosts, so "dual.test" is ::1 and then
// 127.0.0.1, and "six.test" is ::1 alone. The connect order shows in the
// trace; the servers are real loopback listeners.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/program.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::LoopbackFamily;
using netrill_test::OkResponse;
using netrill_test::ProgramResult;
using netrill_test::ScriptedServer;
using netrill_test::Step;

const std::string Get = std::string(NETRILL_BINARY_DIR) + "/tools/netrill-get";
constexpr char Unshare[] = "/usr/bin/unshare";
// Binds the hosts file given as $1 over /etc/hosts, then runs the rest.
constexpr char WithHosts[] = "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"";

// Runs `attempt`, which takes a fresh port on ::1 and the same number on
// 127.0.0.1, until it gets both: another test may hold that number there.
template <typename Attempt>
bool OnOnePortOfBothFamilies(Attempt attempt) {
    for (int i = 0; i < 20; ++i) {
        if (attempt()) return true;
    }
    return false;
}

class DualFamilyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream hosts(hostsPath_);
        hosts << "127.0.0.1 localhost\n::1 six.test\n::1 dual.test\n127.0.0.1 dual.test\n";
        hosts.close();
        const ProgramResult probe =
            netrill_test::RunProgram(Unshare, {"-m", "sh", "-c", WithHosts, "sh", hostsPath_, "true"});
        if (probe.exitStatus != 0) GTEST_SKIP() << "no mount namespace for a hosts file: " << probe.err;
    }
    void TearDown() override { std::remove(hostsPath_.c_str()); }

    // netrill-get -v on `url` under the test's hosts file; *seconds: how long it ran.
    ProgramResult RunGet(const std::string& url, double* seconds = nullptr) const {
        const auto start = std::chrono::steady_clock::now();
        ProgramResult r = netrill_test::RunProgram(
            Unshare, {"-m", "sh", "-c", WithHosts, "sh", hostsPath_, Get, "-v", "-s", "timeout=3000", url},
            {"NETRILL_TRACE="});
        if (seconds != nullptr) {
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        return r;
    }

    // The trace lines of the connect attempts, in order.
    static std::vector<std::string> ConnectLines(const std::string& err) {
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = err.substr(at, end - at);
            if (line.rfind("netrill: connect", 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    const std::string hostsPath_ = "/tmp/netrill-hosts-" + std::to_string(::getpid());
};

TEST_F(DualFamilyTest, ANameOnIpv6AloneIsReached) {
    ScriptedServer server({{Step::Send(OkResponse("six"))}}, LoopbackFamily::Ipv6);
    const std::string port = std::to_string(server.Port());
    const ProgramResult r = RunGet("http://six.test:" + port + "/");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "six");
    const std::vector<std::string> expected = {"netrill: connecting to six.test port " + port,
                                               "netrill: connecting to ::1 port " + port,
                                               "netrill: connected to ::1 port " + port};
    EXPECT_EQ(ConnectLines(r.err), expected) << r.err;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("\r\nHost: six.test:" + port + "\r\n"), std::string::npos);
}

// ::1 refuses; the next address starts at once and its answer is the body,
// with nothing of the refusal in the outcome.
TEST_F(DualFamilyTest, ARefusedFirstFamilyIsPassedOver) {
    uint16_t port = 0;
    netrill_test::ScopedFd refusing;
    std::unique_ptr<ScriptedServer> listening;
    ASSERT_TRUE(OnOnePortOfBothFamilies([&] {
        refusing = netrill_tools::BindLoopbackAt(LoopbackFamily::Ipv6, 0, &port);
        listening = std::make_unique<ScriptedServer>(
            std::vector<netrill_test::Script>{{Step::Send(OkResponse("four"))}}, LoopbackFamily::Ipv4, port);
        return refusing.Valid() && listening->Port() != 0;
    }));
    const std::string p = std::to_string(port);
    double seconds = 0;
    const ProgramResult r = RunGet("http://dual.test:" + p + "/", &seconds);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "four");
    EXPECT_EQ(listening->Requests().size(), 1u);
    const std::vector<std::string> expected = {
        "netrill: connecting to dual.test port " + p, "netrill: connecting to ::1 port " + p,
        "netrill: connecting to 127.0.0.1 port " + p, "netrill: connected to 127.0.0.1 port " + p};
    EXPECT_EQ(ConnectLines(r.err), expected) << r.err;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    std::printf("refused ::1, then 127.0.0.1: the run took %.3f s\n", seconds);
}

TEST_F(DualFamilyTest, WhenBothRefuseTheReasonNamesBoth) {
    uint16_t port = 0;
    netrill_test::ScopedFd six;
    netrill_test::ScopedFd four;
    ASSERT_TRUE(OnOnePortOfBothFamilies([&] {
        six = netrill_tools::BindLoopbackAt(LoopbackFamily::Ipv6, 0, &port);
        uint16_t same = 0;
        four = netrill_tools::BindLoopbackAt(LoopbackFamily::Ipv4, port, &same);
        return six.Valid() && four.Valid();
    }));
    const std::string p = std::to_string(port);
    const ProgramResult r = RunGet("http://dual.test:" + p + "/x");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("cannot connect to dual.test port " + p +
                         ": ::1: Connection refused; 127.0.0.1: Connection refused"),
              std::string::npos)
        << r.err;
}

// ::1 takes no connection (its accept queue is full and nobody accepts), so
// its connect hangs; after the delay 127.0.0.1 starts beside it and wins.
TEST_F(DualFamilyTest, ASilentFirstAddressLetsTheSecondWinAfterTheDelay) {
    std::unique_ptr<netrill_test::FullBacklogListener> silent;
    std::unique_ptr<ScriptedServer> listening;
    ASSERT_TRUE(OnOnePortOfBothFamilies([&] {
        silent = std::make_unique<netrill_test::FullBacklogListener>(LoopbackFamily::Ipv6);
        listening =
            std::make_unique<ScriptedServer>(std::vector<netrill_test::Script>{{Step::Send(OkResponse("second"))}},
                                             LoopbackFamily::Ipv4, silent->Port());
        return silent->Port() != 0 && listening->Port() != 0;
    }));
    ASSERT_TRUE(silent->Full()) << "the ::1 accept queue could not be filled";
    const std::string p = std::to_string(silent->Port());
    double seconds = 0;
    const ProgramResult r = RunGet("http://dual.test:" + p + "/", &seconds);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "second");
    const std::vector<std::string> expected = {
        "netrill: connecting to dual.test port " + p, "netrill: connecting to ::1 port " + p,
        "netrill: connecting to 127.0.0.1 port " + p, "netrill: connected to 127.0.0.1 port " + p};
    EXPECT_EQ(ConnectLines(r.err), expected) << r.err;
    // The second address waited for the first: the run cannot be shorter
    // than the delay, whatever else it took.
    EXPECT_GE(seconds, 0.25);
    std::printf("silent ::1, then 127.0.0.1: the run took %.3f s\n", seconds);
}

}  // namespace
