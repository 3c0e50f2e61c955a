// The connect race over addresses given to it directly: the order of the
// attempts, a refusal passed over at once, a silent address overtaken after
// the delay, the limit, and every socket but the winner's closed.
#include "net/connect_race.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/net_fixture.h"
#include "platform/faults.h"
#include "support/loopback.h"

namespace {

using netrill::ConnectRace;
using netrill_test::LoopbackFamily;

// Parses a numeric address and port, and fails the test with the text if it does not parse.
platform::SocketAddress Address(const char* text, uint16_t port) {
    platform::SocketAddress address{};
    EXPECT_TRUE(platform::ParseNumericAddress(text, port, &address)) << text;
    return address;
}

std::string TextOf(const platform::SocketAddress& address) {
    // 64 bytes are enough for the text of an IPv6 address.
    char text[64];
    return platform::SocketAddressText(address, text, sizeof text);
}

platform::AddressList ListOf(const std::vector<platform::SocketAddress>& addresses) {
    platform::AddressList list{};
    // Keeps the order given, which the ordering step takes as the resolver's.
    for (const platform::SocketAddress& address : addresses) list.addresses[list.count++] = address;
    return list;
}

class ConnectRaceTest : public netrill_test::NetTest {
protected:
    // Races `addresses` in the order given (the resolver's) under `limitMs`.
    int32_t Race(const std::vector<platform::SocketAddress>& addresses, uint32_t limitMs) {
        // The attempts are ordered first and then raced; the elapsed time covers only the race.
        netrill::OrderAttempts(ListOf(addresses), &race_);
        const auto start = Clock::now();
        // The limit goes through DeadlineAfterMilliseconds, so a limitMs of 0 would race with no
        // limit.
        const int32_t fd = netrill::RunConnectRace(socketIface_, &race_, netrill::DeadlineAfterMilliseconds(limitMs));
        elapsedMs_ = MillisecondsSince(start);
        return fd;
    }

    ConnectRace race_{};
    double elapsedMs_ = 0;
};

TEST(ConnectOrder, TheFamiliesTakeTurnsFromTheResolversFirst) {
    struct Case {
        std::vector<const char*> given;
        std::vector<const char*> tried;
    };
    const Case cases[] = {
        {{"::1", "::2", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"::1", "10.0.0.1", "::2", "10.0.0.2", "10.0.0.3"}},
        {{"10.0.0.1", "::1", "::2", "::3"}, {"10.0.0.1", "::1", "::2", "::3"}},
        {{"10.0.0.1", "10.0.0.2", "::1"}, {"10.0.0.1", "::1", "10.0.0.2"}},
        {{"::1", "::2"}, {"::1", "::2"}},
        {{"10.0.0.1"}, {"10.0.0.1"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<platform::SocketAddress> addresses;
        for (const char* text : c.given) addresses.push_back(Address(text, 80));
        ConnectRace race;
        netrill::OrderAttempts(ListOf(addresses), &race);
        std::vector<std::string> tried;
        for (uint32_t i = 0; i < race.count; ++i) tried.push_back(TextOf(race.attempts[i].address));
        EXPECT_EQ(tried, std::vector<std::string>(c.tried.begin(), c.tried.end())) << c.given.size() << " given";
        // No attempt has run, so there is no winner yet.
        EXPECT_EQ(race.winner, -1);
    }
}

TEST_F(ConnectRaceTest, ARefusalHandsOverAtOnce) {
    uint16_t port = 0;
    // The IPv6 attempt goes to a port that refuses it, and the IPv4 attempt reaches a real
    // listener.
    netrill_test::ScopedFd refusing = netrill_tools::BindLoopbackAt(LoopbackFamily::Ipv6, 0, &port);
    netrill_test::LoopbackListener listener;
    // Sockets are counted after both servers exist, so the difference is what the race leaves
    // open: the winner's socket alone.
    const int sockets = platform::LiveSocketCount();
    const int32_t fd = Race({Address("::1", port), Address("127.0.0.1", listener.Port())}, 2000);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(race_.winner, 1);
    EXPECT_EQ(race_.attempts[0].result, ECONNREFUSED);
    EXPECT_EQ(race_.attempts[0].fd, -1);
    EXPECT_EQ(platform::LiveSocketCount(), sockets + 1) << "only the winner's socket is open";
    // Finishing under 250 ms shows that the second attempt started on the refusal, before the
    // delay that the next test measures.
    EXPECT_LT(elapsedMs_, 250.0) << "the refusal did not wait for the delay";
    EXPECT_TRUE(listener.Accept().Valid());
    platform::CloseSocket(socketIface_, fd);
}

TEST_F(ConnectRaceTest, ASilentAddressIsOvertakenAfterTheDelay) {
    netrill_test::FullBacklogListener silent(LoopbackFamily::Ipv6);
    // A full backlog leaves the IPv6 connect pending without a refusal, so only the delay lets the
    // IPv4 attempt overtake it.
    ASSERT_TRUE(silent.Full());
    netrill_test::LoopbackListener listener;
    const int sockets = platform::LiveSocketCount();
    const int32_t fd = Race({Address("::1", silent.Port()), Address("127.0.0.1", listener.Port())}, 2000);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(race_.winner, 1);
    EXPECT_TRUE(race_.attempts[0].started);
    EXPECT_EQ(race_.attempts[0].fd, -1) << "the pending loser is closed";
    EXPECT_EQ(platform::LiveSocketCount(), sockets + 1);
    // At least 240 ms elapsed, which shows the second attempt waited for the delay.
    EXPECT_GE(elapsedMs_, 240.0);
    platform::CloseSocket(socketIface_, fd);
}

// Nothing answers: the limit ends the race, and each attempt started says "timeout".
TEST_F(ConnectRaceTest, TheLimitEndsEveryPendingAttempt) {
    netrill_test::FullBacklogListener silentSix(LoopbackFamily::Ipv6);
    netrill_test::FullBacklogListener silentFour;
    ASSERT_TRUE(silentSix.Full() && silentFour.Full());
    const int sockets = platform::LiveSocketCount();
    // The 400 ms limit outlasts the delay, so both attempts start before the limit ends.
    EXPECT_EQ(Race({Address("::1", silentSix.Port()), Address("127.0.0.1", silentFour.Port())}, 400), -1);
    EXPECT_EQ(race_.winner, -1);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(race_.attempts[i].started) << i;
        EXPECT_EQ(race_.attempts[i].result, netrill::TransportTimeout) << i;
    }
    EXPECT_EQ(platform::LiveSocketCount(), sockets);
    // At least 390 ms elapsed, which shows the race ran to its limit.
    EXPECT_GE(elapsedMs_, 390.0);
}

// A wait that fails ends what is pending with its error, not a timeout.
TEST_F(ConnectRaceTest, AFailedWaitEndsTheRaceWithItsError) {
    netrill_test::FullBacklogListener silent(LoopbackFamily::Ipv6);
    ASSERT_TRUE(silent.Full());
    // The failing wait reports ENOMEM. That error, not a timeout, lands on the pending attempt,
    // and its socket is closed.
    platform::ScopedFault fault(platform::Fault::SocketWait);
    const int sockets = platform::LiveSocketCount();
    EXPECT_EQ(Race({Address("::1", silent.Port())}, 2000), -1);
    EXPECT_EQ(race_.attempts[0].result, ENOMEM);
    EXPECT_EQ(platform::LiveSocketCount(), sockets);
}

}  // namespace
