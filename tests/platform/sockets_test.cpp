// The platform's socket library over real loopback connections: connect,
// send and receive, readiness waits, error numbers per handle, descriptors
// above 1024, handing a socket from one thread to another (release, obtain,
// discard), name lookups and dotted addresses.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "loopback.h"
#include "platform/faults.h"
#include "platform/platform.h"

using namespace platform;
using netrill_test::LoopbackAddress;
using netrill_test::SocketLibrary;
using netrill_tools::LoopbackListener;
using Clock = std::chrono::steady_clock;

namespace {

// Each test must close or hand off every socket it makes: SetUp records LiveSocketCount and
// TearDown fails if the count differs. Faults are cleared on both sides so one left set cannot
// reach the next test.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        ClearAllFaults();
        ASSERT_NE(library.Iface(), nullptr);
        liveBefore = LiveSocketCount();
    }
    void TearDown() override {
        ClearAllFaults();
        EXPECT_EQ(LiveSocketCount(), liveBefore) << "a socket was left open";
    }
    Interface* Iface() const { return library.Iface(); }

    // A blocking socket connected to `listener`, or -1.
    int32_t ConnectTo(const LoopbackListener& listener) {
        int32_t fd = Socket(Iface(), SockAF_INET, SockSOCK_STREAM, 0);
        if (fd < 0) return -1;
        SocketAddressIn address = LoopbackAddress(listener.Port());
        // A failed connect closes the socket itself, so the caller's -1 leaves nothing open for
        // TearDown to count.
        if (Connect(Iface(), fd, &address, sizeof address) != 0) {
            CloseSocket(Iface(), fd);
            return -1;
        }
        return fd;
    }

    SocketLibrary library;
    int liveBefore = 0;
};

TEST_F(Sockets, ConnectRefusedGivesTheErrorNumber) {
    SocketAddressIn address;
    {
        LoopbackListener gone;
        address = LoopbackAddress(gone.Port());
    }  // closed: nothing listens on that port now
    int32_t fd = Socket(Iface(), SockAF_INET, SockSOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Connect(Iface(), fd, &address, sizeof address), -1);
    // The failure is read back through the handle's own error number, and ErrnoText must give the
    // same words as the C library's strerror.
    EXPECT_EQ(Errno(Iface()), ECONNREFUSED);
    EXPECT_STREQ(ErrnoText(Iface(), ECONNREFUSED), std::strerror(ECONNREFUSED));
    EXPECT_EQ(CloseSocket(Iface(), fd), 0);
}

TEST_F(Sockets, EachHandleKeepsItsOwnErrorNumber) {
    SocketLibrary other;
    ASSERT_NE(other.Iface(), nullptr);
    char byte;
    // 999999 is no socket of this handle, so Recv fails with EBADF there, while the other handle,
    // opened fresh, still reads 0.
    EXPECT_EQ(Recv(Iface(), 999999, &byte, 1), -1);
    EXPECT_EQ(Errno(Iface()), EBADF);
    EXPECT_EQ(Errno(other.Iface()), 0);
    // Texts live in each handle's own buffer.
    const char* mine = ErrnoText(Iface(), EPIPE);
    const char* theirs = ErrnoText(other.Iface(), EINTR);
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, std::strerror(EPIPE));
}

TEST_F(Sockets, SocketFaultGivesEMFILEAndMakesNothing) {
    // The SocketCreate fault lasts for this test's scope: Socket must report EMFILE and leave the
    // live count where it was.
    ScopedFault fault(Fault::SocketCreate);
    EXPECT_EQ(Socket(Iface(), SockAF_INET, SockSOCK_STREAM, 0), -1);
    EXPECT_EQ(Errno(Iface()), EMFILE);
    EXPECT_EQ(LiveSocketCount(), liveBefore);
}

TEST_F(Sockets, SendAndReceiveOverLoopback) {
    LoopbackListener listener;
    int32_t fd = ConnectTo(listener);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LiveSocketCount(), liveBefore + 1);
    // Release takes the accepted descriptor out of its wrapper, so the test closes it itself with
    // ::close.
    int peer = listener.Accept().Release();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(Send(Iface(), fd, "ping", 4), 4);
    char buffer[8] = {};
    ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 4);
    EXPECT_STREQ(buffer, "ping");
    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    EXPECT_EQ(Recv(Iface(), fd, buffer, sizeof buffer), 4);
    ::close(peer);
    EXPECT_EQ(Recv(Iface(), fd, buffer, sizeof buffer), 0) << "the peer closed";
    EXPECT_EQ(CloseSocket(Iface(), fd), 0);
}

TEST_F(Sockets, NonBlockingRecvWithNothingToReadWouldBlock) {
    LoopbackListener listener;
    int32_t fd = ConnectTo(listener);
    ASSERT_GE(fd, 0);
    int peer = listener.Accept().Release();
    // Non-blocking with nothing sent by the peer, a one-byte Recv must fail at once with
    // SockEWOULDBLOCK instead of waiting.
    ASSERT_EQ(SetNonBlocking(Iface(), fd, true), 0);
    char byte;
    EXPECT_EQ(Recv(Iface(), fd, &byte, 1), -1);
    EXPECT_EQ(Errno(Iface()), SockEWOULDBLOCK);
    ::close(peer);
    CloseSocket(Iface(), fd);
}

TEST_F(Sockets, SendToAClosedPeerFailsWithoutRaisingSigpipe) {
    LoopbackListener listener;
    int32_t fd = ConnectTo(listener);
    ASSERT_GE(fd, 0);
    ::close(listener.Accept().Release());
    // The first sends may still be taken; the peer's reset then breaks the
    // pipe. A SIGPIPE would end this test program.
    int32_t error = 0;
    // Up to 200 sends 2 ms apart, about 400 ms, give the reset time to arrive; the loop stops at
    // the first SockEPIPE, and a run that never sees it fails the check below.
    for (int i = 0; i < 200 && error != SockEPIPE; ++i) {
        if (Send(Iface(), fd, "data", 4) < 0)
            error = Errno(Iface());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(error, SockEPIPE);
    CloseSocket(Iface(), fd);
}

TEST_F(Sockets, WaitReportsReadinessAndTimesOut) {
    LoopbackListener listener;
    int32_t fd = ConnectTo(listener);
    ASSERT_GE(fd, 0);
    int peer = listener.Accept().Release();
    // Both flags start true so each wait is seen to write false into a flag it does not report
    // ready.
    bool readable = true, writable = true;

    auto start = Clock::now();
    // The two numbers after the wanted flags are seconds and microseconds: 0 and 30000 must time
    // out after at least 30 ms, return 0 and leave readable false.
    EXPECT_EQ(WaitSocket(Iface(), fd, true, false, 0, 30000, &readable, &writable), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_FALSE(readable);

    // A zero timeout returns at once; an idle connected socket is writable, and readable, not
    // asked for, comes back false.
    EXPECT_EQ(WaitSocket(Iface(), fd, false, true, 0, 0, &readable, &writable), 1);
    EXPECT_TRUE(writable);
    EXPECT_FALSE(readable);

    ::send(peer, "x", 1, 0);
    EXPECT_EQ(WaitSocket(Iface(), fd, true, false, -1, -1, &readable, &writable), 1);
    EXPECT_TRUE(readable);
    char byte;
    EXPECT_EQ(Recv(Iface(), fd, &byte, 1), 1);

    // A hang-up shows as ready, so that the caller's recv finds out.
    ::close(peer);
    // After the peer closes, readiness comes within the 2 s limit and Recv then returns 0 for end
    // of stream.
    EXPECT_EQ(WaitSocket(Iface(), fd, true, false, 2, 0, &readable, &writable), 1);
    EXPECT_TRUE(readable);
    EXPECT_EQ(Recv(Iface(), fd, &byte, 1), 0);
    CloseSocket(Iface(), fd);
}

TEST_F(Sockets, WaitOnAClosedDescriptorIsAnError) {
    bool readable, writable;
    int spare = ::dup(0);
    ::close(spare);  // a number that is surely not open now
    // On a closed number the wait must fail with -1 and EBADF rather than time out after its 1 ms.
    EXPECT_EQ(WaitSocket(Iface(), spare, true, true, 0, 1000, &readable, &writable), -1);
    EXPECT_EQ(Errno(Iface()), EBADF);
}

TEST_F(Sockets, HighDescriptorNumbersConnectAndWait) {
    // 1500 lies above 1024, the most descriptors a standard fd_set can hold.
    constexpr int kHigh = 1500;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A soft limit of 1500 or less is raised to the hard limit or 1516, whichever is smaller; the
    // test is skipped if that still does not pass 1500 or setrlimit refuses.
    if (limit.rlim_cur <= kHigh) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, kHigh + 16);
        if (raised.rlim_cur <= kHigh || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot have descriptor " << kHigh;
    }
    LoopbackListener listener;
    int32_t low = Socket(Iface(), SockAF_INET, SockSOCK_STREAM, 0);
    ASSERT_GE(low, 0);
    // dup2 gives the same socket the number 1500 and the low number is closed, so every later call
    // in this test goes through the high one.
    ASSERT_EQ(::dup2(low, kHigh), kHigh);
    CloseSocket(Iface(), low);

    // A non-blocking connect on the high number, completed through the wait.
    ASSERT_EQ(SetNonBlocking(Iface(), kHigh, true), 0);
    SocketAddressIn address = LoopbackAddress(listener.Port());
    // A non-blocking connect either completes at once or reports SockEINPROGRESS; the writable
    // wait of up to 2 s then sees it finish.
    if (Connect(Iface(), kHigh, &address, sizeof address) != 0) {
        EXPECT_EQ(Errno(Iface()), SockEINPROGRESS);
    }
    bool readable = false, writable = false;
    EXPECT_EQ(WaitSocket(Iface(), kHigh, false, true, 2, 0, &readable, &writable), 1);
    EXPECT_TRUE(writable);

    int peer = listener.Accept().Release();
    ASSERT_GE(peer, 0);
    ::send(peer, "hi", 2, 0);
    EXPECT_EQ(WaitSocket(Iface(), kHigh, true, false, 2, 0, &readable, &writable), 1);
    EXPECT_TRUE(readable);
    char buffer[4] = {};
    EXPECT_EQ(Recv(Iface(), kHigh, buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "hi");
    ::close(peer);
    EXPECT_EQ(CloseSocket(Iface(), kHigh), 0);
}

TEST_F(Sockets, ReleasedInOneThreadObtainedInAnotherCarriesData) {
    LoopbackListener listener;
    int32_t fd = ConnectTo(listener);
    ASSERT_GE(fd, 0);
    int peer = listener.Accept().Release();
    ASSERT_GE(peer, 0);
    ::send(peer, "early", 5, 0);  // waiting in the socket while it changes hands

    // ReleaseSocket with -1 returns an id; from then on this handle no longer owns fd, yet the
    // socket stays open and counted, with the peer's five bytes still queued.
    const int32_t id = ReleaseSocket(Iface(), fd, -1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(CloseSocket(Iface(), fd), -1) << "a released socket is no longer this handle's";
    EXPECT_EQ(Errno(Iface()), EBADF);
    EXPECT_EQ(LiveSocketCount(), liveBefore + 1);

    char received[8] = {};
    int32_t sent = 0;
    std::thread taker([&] {
        SocketLibrary own;  // every thread that uses sockets opens its own handle
        // The taker turns the id into a descriptor of its own handle, reads the early bytes,
        // replies and closes it, which brings the count back for TearDown.
        int32_t mine = ObtainSocket(own.Iface(), id, SockAF_INET, SockSOCK_STREAM, 0);
        if (mine < 0) return;
        Recv(own.Iface(), mine, received, 5);
        sent = Send(own.Iface(), mine, "reply", 5);
        CloseSocket(own.Iface(), mine);
    });
    taker.join();
    EXPECT_STREQ(received, "early");
    EXPECT_EQ(sent, 5);
    char buffer[8] = {};
    EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "reply");
    ::close(peer);
}

TEST_F(Sockets, ReleaseIdsAreNeverReused) {
    std::set<int32_t> seen;
    // Each round creates, releases, obtains and closes: every id must be new, obtaining in the
    // same handle gives back the same descriptor number, and a second obtain of a spent id fails.
    for (int i = 0; i < 5; ++i) {
        int32_t fd = Socket(Iface(), SockAF_INET, SockSOCK_STREAM, 0);
        int32_t id = ReleaseSocket(Iface(), fd, -1);
        ASSERT_GE(id, 0);
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " given twice";
        ASSERT_EQ(ObtainSocket(Iface(), id, SockAF_INET, SockSOCK_STREAM, 0), fd);
        EXPECT_EQ(ObtainSocket(Iface(), id, SockAF_INET, SockSOCK_STREAM, 0), -1) << "obtained twice";
        CloseSocket(Iface(), fd);
    }
}

TEST_F(Sockets, ReleaseRefusesWhatItCannotTake) {
    // Three refusals: 999999 is no socket of the library, a second argument other than -1 is
    // refused, and the ReleaseSocket fault refuses while it lasts.
    EXPECT_EQ(ReleaseSocket(Iface(), 999999, -1), -1) << "not a socket of the library";
    int32_t fd = Socket(Iface(), SockAF_INET, SockSOCK_STREAM, 0);
    EXPECT_EQ(ReleaseSocket(Iface(), fd, 77), -1) << "only -1 asks for an id";
    {
        ScopedFault fault(Fault::ReleaseSocket);
        EXPECT_EQ(ReleaseSocket(Iface(), fd, -1), -1);
    }
    EXPECT_EQ(CloseSocket(Iface(), fd), 0) << "a socket whose release failed stays the handle's";
}

TEST_F(Sockets, ObtainFaultLeavesTheSocketReleased) {
    int32_t fd = Socket(Iface(), SockAF_INET, SockSOCK_STREAM, 0);
    int32_t id = ReleaseSocket(Iface(), fd, -1);
    ASSERT_GE(id, 0);
    {
        ScopedFault fault(Fault::ObtainSocket);
        // A refused obtain must leave the id released, so the obtain after the fault's scope still
        // succeeds and gives the original descriptor.
        EXPECT_EQ(ObtainSocket(Iface(), id, SockAF_INET, SockSOCK_STREAM, 0), -1);
    }
    EXPECT_EQ(ObtainSocket(Iface(), id, SockAF_INET, SockSOCK_STREAM, 0), fd);
    CloseSocket(Iface(), fd);
}

TEST_F(Sockets, DiscardClosesASocketNobodyObtained) {
    LoopbackListener listener;
    int32_t fd = ConnectTo(listener);
    ASSERT_GE(fd, 0);
    int peer = listener.Accept().Release();
    int32_t id = ReleaseSocket(Iface(), fd, -1);
    ASSERT_GE(id, 0);
    // Discarding an id nobody obtained closes its socket: the live count drops back, the peer
    // reads end of stream and the id can no longer be obtained.
    DiscardReleasedSocket(id);
    EXPECT_EQ(LiveSocketCount(), liveBefore);
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << "the peer sees the connection closed";
    EXPECT_EQ(ObtainSocket(Iface(), id, SockAF_INET, SockSOCK_STREAM, 0), -1);
    DiscardReleasedSocket(id);  // a second discard does nothing
    ::close(peer);
}

TEST_F(Sockets, LookupOfLocalhost) {
    AddressList list{};
    ASSERT_EQ(GetAddressInfo(Iface(), "localhost", 8080, &list), 0);
    EXPECT_EQ(ResolverErrno(Iface()), 0);
    ASSERT_GE(list.count, 1u);
    bool ipv4Loopback = false;
    for (uint32_t i = 0; i < list.count; ++i) {
        const SocketAddress& address = list.addresses[i];
        ASSERT_TRUE(address.header.family == SockAF_INET || address.header.family == SockAF_INET6);
        EXPECT_EQ(address.in.port, htons(8080)) << "each address carries the port asked for";
        ipv4Loopback =
            ipv4Loopback || (address.header.family == SockAF_INET && address.in.address == htonl(INADDR_LOOPBACK));
    }
    EXPECT_TRUE(ipv4Loopback);

    // A numeric address gives exactly one entry, as does the IPv6 loopback, whose text must
    // round-trip through SocketAddressText.
    ASSERT_EQ(GetAddressInfo(Iface(), "127.0.0.1", 1, &list), 0);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.addresses[0].in.address, htonl(INADDR_LOOPBACK));

    ASSERT_EQ(GetAddressInfo(Iface(), "::1", 1, &list), 0);
    ASSERT_EQ(list.count, 1u);
    ASSERT_EQ(list.addresses[0].header.family, SockAF_INET6);
    char text[64];
    EXPECT_STREQ(SocketAddressText(list.addresses[0], text, sizeof text), "::1");
}

TEST_F(Sockets, LookupOfUnknownNamesFails) {
    // This machine may have no name server: then the resolver answers "try
    // again" or "no recovery" instead of "not found". Any of them is a failure.
    AddressList list{};
    // A failed lookup must leave the list empty and still have a nonempty text for its code.
    const int32_t code = GetAddressInfo(Iface(), "no-such-host.invalid", 80, &list);
    EXPECT_NE(code, 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_STRNE(LookupErrorText(Iface(), code), "");
    const int32_t error = ResolverErrno(Iface());
    EXPECT_TRUE(error == ResolverHOST_NOT_FOUND || error == ResolverTRY_AGAIN || error == ResolverNO_RECOVERY) << error;
    // An empty name is never found, without asking anybody.
    EXPECT_NE(GetAddressInfo(Iface(), "", 80, &list), 0);
    EXPECT_EQ(ResolverErrno(Iface()), ResolverHOST_NOT_FOUND);
    // A success clears the resolver error number again.
    EXPECT_EQ(GetAddressInfo(Iface(), "127.0.0.1", 80, &list), 0);
    EXPECT_EQ(ResolverErrno(Iface()), 0);
}

TEST_F(Sockets, NumericAddressesAreDottedIpv4OrIpv6) {
    // For accepted texts the written-back form is canonical: upper-case hex is lowered and a run
    // of zero groups shortened, so 2001:DB8:0:0::1 reads 2001:db8::1.
    struct Case {
        const char* text;
        bool ok;
        const char* shown;  // the address as SocketAddressText writes it back
    } cases[] = {
        {.text = "127.0.0.1", .ok = true, .shown = "127.0.0.1"},
        {.text = "10.20.30.255", .ok = true, .shown = "10.20.30.255"},
        {.text = "0.0.0.0", .ok = true, .shown = "0.0.0.0"},
        {.text = "::1", .ok = true, .shown = "::1"},
        {.text = "2001:DB8:0:0::1", .ok = true, .shown = "2001:db8::1"},
        {.text = "::ffff:127.0.0.1", .ok = true, .shown = "::ffff:127.0.0.1"},
        {.text = "fe80::1%lo", .ok = true, .shown = "fe80::1%lo"},
        {.text = "fe80::1%no-such-interface", .ok = false, .shown = nullptr},
        {.text = "256.0.0.1", .ok = false, .shown = nullptr},
        {.text = "1.2.3", .ok = false, .shown = nullptr},
        {.text = "1.2.3.4.5", .ok = false, .shown = nullptr},
        {.text = "1.2.3.4 trailing", .ok = false, .shown = nullptr},
        {.text = "0x7f.0.0.1", .ok = false, .shown = nullptr},
        {.text = ":::1", .ok = false, .shown = nullptr},
        {.text = "[::1]", .ok = false, .shown = nullptr},
        {.text = "localhost", .ok = false, .shown = nullptr},
        {.text = "", .ok = false, .shown = nullptr},
    };
    // Only dotted quads of four decimal parts up to 255 and bare IPv6 text pass; a scope suffix
    // must name an existing interface, so %lo passes and an unknown one fails, while hex parts,
    // brackets, trailing text, host names and the empty string fail.
    for (const Case& c : cases) {
        SocketAddress address{};
        // The ASSERT stops the loop at the first case whose verdict differs; rejected cases are
        // not rendered, and accepted ones must also carry port 8080 in network order.
        ASSERT_EQ(ParseNumericAddress(c.text, 8080, &address), c.ok) << '"' << c.text << '"';
        if (!c.ok) continue;
        char text[64];
        EXPECT_STREQ(SocketAddressText(address, text, sizeof text), c.shown) << c.text;
        EXPECT_EQ(address.in.port, htons(8080)) << c.text;
    }
}

}  // namespace
