// Sending through a scripted transport table, connecting by name, and a
// readiness wait without a limit.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/host_errors.h"
#include "net_fixture.h"
#include "platform/faults.h"

namespace {

using netrill::Deadline;
using netrill::TcpConnection;
using netrill::TransportClosed;
using netrill::TransportOk;
using netrill::TransportTimeout;
using netrill_test::NetTest;

// What one send call of the scripted transport does: take at most `take` bytes
// of what it is offered and give `status`; it claims `extra` bytes more than
// it took (a transport that lies about its count).
struct SendStep {
    int32_t status;
    uint32_t take;
    uint32_t extra = 0;
};

constexpr uint32_t Everything = UINT32_MAX;
// A transport that is asked this often has been asked in a loop that does not end.
constexpr size_t CallBound = 100000;

// Plays `steps` in turn; the last one repeats. It records every size offered
// and keeps the bytes it took.
struct ScriptedTransport {
    std::vector<SendStep> steps;
    std::vector<uint32_t> offered;
    std::string taken;

    static int32_t Send(TcpConnection*, void* userData, uint8_t* data, uint32_t size, int32_t* count, Deadline limit) {
        // SendAll pauses between tries itself: no send may wait.
        EXPECT_TRUE(limit.IsImmediate());
        auto* self = static_cast<ScriptedTransport*>(userData);
        const size_t call = self->offered.size();
        self->offered.push_back(size);
        *count = 0;
        if (call >= CallBound) return TransportClosed;
        const SendStep& step = self->steps[std::min(call, self->steps.size() - 1)];
        const uint32_t n = std::min(step.take, size);
        self->taken.append(reinterpret_cast<const char*>(data), n);
        *count = static_cast<int32_t>(n + step.extra);
        return step.status;
    }
};

class SendAllTest : public NetTest {
protected:
    // A connection without a socket whose sends go to `transport_`.
    void Attach() {
        auto* conn =
            static_cast<TcpConnection*>(netrill::host::Alloc(sizeof(TcpConnection), netrill::host::Clear::Yes, "tcp"));
        ASSERT_NE(nullptr, conn);
        conn->socket = -1;
        conn->releasedId = -1;
        conn->ops.userData = &transport_;
        conn->ops.send = ScriptedTransport::Send;
        conn->receive.ops = &conn->ops;
        client_ = conn;
        conn_ = conn;
    }

    // Under an idle timeout of the "timeout" set, started now.
    netrill::Result SendAll(const std::string& data) {
        netrill::IdleTimer idle(timeoutMs_);
        return netrill::SendAll(conn_, reinterpret_cast<const uint8_t*>(data.data()),
                                static_cast<uint32_t>(data.size()), &idle);
    }

    ScriptedTransport transport_;
    TcpConnection* conn_ = nullptr;
};

std::string Pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

TEST_F(SendAllTest, ZeroLengthSendsNothing) {
    Attach();
    transport_.steps = {{TransportClosed, 0}};
    netrill::IdleTimer idle(timeoutMs_);
    EXPECT_EQ(netrill::Result::Ok, netrill::SendAll(conn_, nullptr, 0, &idle));
    EXPECT_TRUE(transport_.offered.empty());
}

TEST_F(SendAllTest, OutcomesOfScriptedTransports) {
    SetTimeout(100);
    const int32_t reset = ECONNRESET;
    struct Case {
        const char* name;
        size_t length;
        std::vector<SendStep> steps;
        netrill::Result result;
        std::vector<uint32_t> offered;  // empty: not checked
        size_t takenBytes;
    };
    using enum netrill::Result;
    const Case cases[] = {
        {"takes everything, pieces of 8192", 20000, {{TransportOk, Everything}}, Ok, {8192, 8192, 3616}, 20000},
        {"one byte short of a piece", 8191, {{TransportOk, Everything}}, Ok, {8191}, 8191},
        {"exactly two pieces", 16384, {{TransportOk, Everything}}, Ok, {8192, 8192}, 16384},
        {"partial sends go on where they stopped", 20000, {{TransportOk, 5000}}, Ok, {8192, 8192, 8192, 5000}, 20000},
        {"accepts nothing until the timeout", 100, {{TransportTimeout, 0}}, SendFailed, {}, 0},
        {"refuses a while, then takes all",
         300,
         {{TransportTimeout, 0}, {TransportTimeout, 0}, {TransportOk, Everything}},
         Ok,
         {300, 300, 300},
         300},
        {"progress then not ready, then all",
         300,
         {{TransportTimeout, 100}, {TransportOk, Everything}},
         Ok,
         {300, 200},
         300},
        {"closed before progress", 300, {{TransportClosed, 0}}, SendFailed, {300}, 0},
        {"progress then closed", 300, {{TransportOk, 100}, {TransportClosed, 0}}, SendFailed, {300, 200}, 100},
        {"closed with bytes taken", 300, {{TransportClosed, 50}}, SendFailed, {300}, 50},
        {"error number before progress", 300, {{reset, 0}}, SendFailed, {300}, 0},
        {"error number after progress", 300, {{TransportOk, 100}, {reset, 0}}, SendFailed, {300, 200}, 100},
        {"error number after progress and a pause",
         300,
         {{TransportTimeout, 100}, {reset, 0}},
         SendFailed,
         {300, 200},
         100},
        // A transport that reports success without taking a byte makes no
        // progress: that ends like a refusal instead of asking it forever.
        {"ok without bytes", 300, {{TransportOk, 0}}, SendFailed, {}, 0},
        {"counts more than it was given", 300, {{TransportOk, Everything, 1}}, SendCount, {300}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport_ = ScriptedTransport{};
        transport_.steps = c.steps;
        Attach();
        const std::string data = Pattern(c.length);
        EXPECT_EQ(c.result, SendAll(data));
        if (!c.offered.empty()) {
            EXPECT_EQ(c.offered, transport_.offered);
        }
        EXPECT_LT(transport_.offered.size(), CallBound);
        EXPECT_EQ(data.substr(0, c.takenBytes), transport_.taken);
        if (c.result == netrill::Result::Ok) {
            EXPECT_EQ(c.length, conn_->receive.bytesSent);
        }
        DropClient();
    }
}

// With a "timeout" of 0 a socket that takes nothing for a while is waited for.
TEST_F(SendAllTest, NoTimeoutWaitsForASlowTransport) {
    SetTimeout(0);
    Attach();
    transport_.steps.assign(30, {TransportTimeout, 0});
    transport_.steps.push_back({TransportOk, Everything});
    const std::string data = Pattern(500);
    EXPECT_EQ(netrill::Result::Ok, SendAll(data));
    EXPECT_EQ(31u, transport_.offered.size());
    EXPECT_EQ(data, transport_.taken);
}

class ConnectByNameTest : public NetTest {
protected:
    // Leaves the handle with a failed lookup behind it: a lookup made later
    // clears or changes its resolver error number.
    void FailALookup() {
        platform::AddressList list{};
        ASSERT_NE(0, netrill::HostLookup(socketIface_, "nowhere.invalid", 80, &list));
        ASSERT_EQ(platform::ResolverHOST_NOT_FOUND, platform::ResolverErrno(socketIface_));
    }
};

TEST_F(ConnectByNameTest, DottedAddressConnectsWithoutALookup) {
    netrill_test::LoopbackListener listener;
    FailALookup();
    TcpConnection* conn = ConnectTo("127.0.0.1", listener.Port());
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(platform::ResolverHOST_NOT_FOUND, platform::ResolverErrno(socketIface_));
    EXPECT_TRUE(listener.Accept().Valid());
    netrill::ConnectionDestroy(conn);
}

TEST_F(ConnectByNameTest, StarFailsAtConnectingWithoutALookup) {
    netrill_test::LoopbackListener listener;
    FailALookup();
    const int sockets = platform::LiveSocketCount();
    EXPECT_EQ(nullptr, ConnectTo("*", listener.Port()));
    EXPECT_EQ(platform::ResolverHOST_NOT_FOUND, platform::ResolverErrno(socketIface_));
    EXPECT_NE(nullptr, std::strstr(reason_, "cannot connect to * port")) << reason_;
    EXPECT_EQ(sockets, platform::LiveSocketCount());
}

TEST_F(ConnectByNameTest, UnknownNameFailsWithNothingOpen) {
    const int sockets = platform::LiveSocketCount();
    EXPECT_EQ(nullptr, ConnectTo("no-such-host.invalid", 80));
    EXPECT_NE(nullptr, std::strstr(reason_, "cannot find the address of no-such-host.invalid")) << reason_;
    EXPECT_EQ(sockets, platform::LiveSocketCount());
}

TEST_F(ConnectByNameTest, LocalhostIsLookedUp) {
    netrill_test::LoopbackListener listener;
    FailALookup();
    TcpConnection* conn = ConnectTo("localhost", listener.Port());
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(0, platform::ResolverErrno(socketIface_));
    EXPECT_TRUE(listener.Accept().Valid());
    netrill::ConnectionDestroy(conn);
}

// Without a limit the wait lasts until the socket is ready.
TEST_F(NetTest, SocketWaitWithoutALimitWaitsForTheBytes) {
    netrill_test::LoopbackListener listener;
    TcpConnection* conn = ConnectAndHold(listener.Port());
    ASSERT_NE(nullptr, conn);
    netrill_test::ScopedFd peer = listener.Accept();
    ASSERT_TRUE(peer.Valid());
    const Deadline forever = Deadline::Unlimited();
    EXPECT_EQ(0, netrill::SocketWait(conn, netrill::WaitWrite, forever));
    std::thread later([&] {
        netrill_test::SleepMilliseconds(50);
        netrill_test::SendText(peer.Get(), "late");
    });
    const int32_t waited = netrill::SocketWait(conn, netrill::WaitRead, forever);
    later.join();
    EXPECT_EQ(0, waited);
    uint8_t buffer[8];
    int32_t count = 0;
    EXPECT_EQ(TransportOk,
              conn->ops.receive(conn, conn->ops.userData, buffer, sizeof buffer, &count, Deadline::Immediate()));
    EXPECT_EQ(4, count);
}

// The wait for bytes, run with no event and with an event that could also end it.
class WaitForBytesTest : public NetTest {
protected:
    // Runs `check`(listener, connection, event or null) once for each.
    template <typename Check>
    void WithAndWithoutAnEvent(Check check) {
        for (bool withEvent : {false, true}) {
            SCOPED_TRACE(withEvent ? "with an event" : "without an event");
            netrill_test::LoopbackListener listener;
            TcpConnection* conn = ConnectAndHold(listener.Port());
            ASSERT_NE(nullptr, conn);
            platform::Event* wake = withEvent ? platform::CreateEvent() : nullptr;
            check(listener, conn, wake);
            platform::DeleteEvent(wake);
            DropClient();
        }
    }
    void WaitForBytes(TcpConnection* conn, platform::Event* wake, Deadline limit) {
        netrill::SocketWaitForBytes(conn, wake, wake != nullptr ? platform::EventCount(wake) : 0, limit);
    }
    // A receive as the transfer makes it: without waiting.
    int32_t Receive(TcpConnection* conn, int32_t* count) {
        uint8_t buffer[8];
        return conn->ops.receive(conn, conn->ops.userData, buffer, sizeof buffer, count, Deadline::Immediate());
    }
};

// Without a limit the wait returns once the bytes are there, not before: the
// attached connection's receive does not wait, so it finds them or times out.
TEST_F(WaitForBytesTest, WithoutALimitWaitsForThem) {
    WithAndWithoutAnEvent([&](netrill_test::LoopbackListener& listener, TcpConnection* conn, platform::Event* wake) {
        netrill_test::ScopedFd peer = listener.Accept();
        ASSERT_TRUE(peer.Valid());
        std::thread later([&] {
            netrill_test::SleepMilliseconds(50);
            netrill_test::SendText(peer.Get(), "late");
        });
        WaitForBytes(conn, wake, Deadline::Unlimited());
        int32_t count = 0;
        const int32_t status = Receive(conn, &count);
        later.join();
        EXPECT_EQ(TransportOk, status);
        EXPECT_EQ(4, count);
    });
}

// A connection whose socket is gone has nothing to wait for: the wait returns
// at once without asking the system (whose poll would skip the descriptor and
// sit out the whole limit), and the next receive reports the close.
TEST_F(WaitForBytesTest, WithoutASocketReturnsAtOnce) {
    WithAndWithoutAnEvent([&](netrill_test::LoopbackListener&, TcpConnection* conn, platform::Event* wake) {
        netrill::SocketClose(conn);
        const int waitsBefore = platform::FaultCallCount(platform::Fault::SocketWait);
        WaitForBytes(conn, wake, Deadline::In(200000));
        EXPECT_EQ(waitsBefore, platform::FaultCallCount(platform::Fault::SocketWait)) << "the system was asked to wait";
        int32_t count = 0;
        EXPECT_EQ(TransportClosed, Receive(conn, &count));
    });
}

}  // namespace
