// The transport over real loopback connections: result codes, readiness
// waits, the receive buffer and the error texts.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "net_fixture.h"

namespace {

using netrill::TcpConnection;
using netrill::TransportClosed;
using netrill::TransportTimeout;
using netrill_test::LoopbackListener;
using netrill_test::NetTest;
using netrill_test::ScopedFd;

class ConnectionTest : public NetTest {
protected:
    // The server's end is the test's own descriptor: it goes before the
    // fixture counts what is left open.
    void TearDown() override {
        peer_.Reset();
        NetTest::TearDown();
    }

    // A connection attached to the file, and the server's end of it.
    void Open() {
        conn_ = ConnectAndAttach(listener_.Port());
        ASSERT_NE(nullptr, conn_);
        peer_ = listener_.Accept();
        ASSERT_TRUE(peer_.Valid());
    }

    // Lets socket waits block again, for up to `seconds` from now.
    void WaitUpTo(double seconds) {
        conn_->deadline = {seconds, -1.0, 0.0};
        netrill::DeadlineRestart(&conn_->deadline);
    }

    int32_t Receive(uint8_t* buffer, uint32_t size, int32_t* count) {
        return conn_->ops.receive(file_, conn_->ops.userData, buffer, size, count, &conn_->deadline);
    }

    int32_t Send(const char* text, int32_t* count) {
        auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
        return conn_->ops.send(file_, conn_->ops.userData, data, static_cast<uint32_t>(std::strlen(text)), count,
                               &conn_->deadline);
    }

    LoopbackListener listener_;
    TcpConnection* conn_ = nullptr;
    ScopedFd peer_;
};

TEST_F(ConnectionTest, ErrorTextsOfTheResultCodes) {
    EXPECT_EQ(nullptr, netrill::TransportErrorText(file_, nullptr, 0));
    EXPECT_STREQ("timeout", netrill::TransportErrorText(file_, nullptr, TransportTimeout));
    EXPECT_STREQ("closed", netrill::TransportErrorText(file_, nullptr, TransportClosed));
    EXPECT_STREQ("unknown error", netrill::TransportErrorText(file_, nullptr, netrill::LookupFailed));
    EXPECT_STREQ("unknown error", netrill::TransportErrorText(file_, nullptr, -77));
}

TEST_F(ConnectionTest, ErrorTextOfAnErrorNumberIsTheTextOfTheCurrentOne) {
    netrill_test::RefusingPort refusing;
    ASSERT_EQ(nullptr, netrill::ConnectToHost(file_, "127.0.0.1", refusing.Port()));
    ASSERT_EQ(ECONNREFUSED, netrill::SocketErrno(file_));
    // The code given is not looked up; the handle's current number is.
    EXPECT_STREQ(std::strerror(ECONNREFUSED), netrill::TransportErrorText(file_, nullptr, 12345));
    EXPECT_STREQ(std::strerror(EPIPE), netrill::SocketErrnoText(file_, EPIPE));
}

TEST_F(ConnectionTest, ConsumingTheLastPendingByteEmptiesTheBuffer) {
    struct {
        uint32_t readPos, fill, consume;
        uint32_t readPosAfter, fillAfter;
        bool emptyAfter;
    } const cases[] = {
        {0, 10, 4, 4, 10, false},
        {4, 10, 6, 0, 0, true},
        {0, 8192, 8192, 0, 0, true},
        {9, 10, 5, 0, 0, true},  // past the end: still emptied
        {0, 0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        netrill::ReceiveBuffer receive{};
        receive.readPos = c.readPos;
        receive.fill = c.fill;
        receive.bytesConsumed = 100;
        netrill::ReceiveBufferConsume(&receive, c.consume);
        EXPECT_EQ(c.readPosAfter, receive.readPos);
        EXPECT_EQ(c.fillAfter, receive.fill);
        EXPECT_EQ(100 + c.consume, receive.bytesConsumed);
        EXPECT_EQ(c.emptyAfter, netrill::ReceiveBufferIsEmpty(&receive));
    }
}

TEST_F(ConnectionTest, ARecordWithoutSocketIsClosedForEveryOperation) {
    TcpConnection conn{};
    conn.socket = -1;
    conn.deadline = {1.0, -1.0, netrill::MonotonicClock()};
    uint8_t byte = 'x';
    int32_t count = 7;
    EXPECT_EQ(TransportClosed, netrill::TransportSend(file_, &conn, &byte, 1, &count, &conn.deadline));
    EXPECT_EQ(0, count);
    count = 7;
    EXPECT_EQ(TransportClosed, netrill::TransportReceive(file_, &conn, &byte, 1, &count, &conn.deadline));
    EXPECT_EQ(0, count);
    const platform::SocketAddressIn address = platform::SocketAddressIn{};
    EXPECT_EQ(TransportClosed, netrill::SocketConnect(file_, &conn, &address, sizeof address, &conn.deadline));
    netrill::SocketClose(file_, &conn);
    EXPECT_EQ(-1, conn.socket);
}

TEST_F(ConnectionTest, AttachedReceiveWithNothingWaitingGivesTimeoutAtOnce) {
    Open();
    uint8_t buffer[16];
    int32_t count = 5;
    const auto start = Clock::now();
    EXPECT_EQ(TransportTimeout, Receive(buffer, sizeof buffer, &count));
    EXPECT_LT(MillisecondsSince(start), 100.0);
    EXPECT_EQ(0, count);
}

TEST_F(ConnectionTest, ReceiveTakesWhatIsWaiting) {
    Open();
    ASSERT_TRUE(netrill_test::SendText(peer_.Get(), "hello"));
    ASSERT_TRUE(netrill_test::WaitReadable(conn_->socket, 2000));
    uint8_t buffer[16];
    int32_t count = 0;
    EXPECT_EQ(0, Receive(buffer, sizeof buffer, &count));
    ASSERT_EQ(5, count);
    EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(buffer), 5));
}

TEST_F(ConnectionTest, ReceiveOfTheEndGivesClosed) {
    Open();
    peer_.Reset();
    ASSERT_TRUE(netrill_test::WaitReadable(conn_->socket, 2000));
    uint8_t buffer[16];
    int32_t count = 3;
    EXPECT_EQ(TransportClosed, Receive(buffer, sizeof buffer, &count));
    EXPECT_EQ(0, count);
}

TEST_F(ConnectionTest, SendAfterThePeerClosedGivesClosed) {
    Open();
    peer_.Reset();
    ASSERT_TRUE(netrill_test::WaitReadable(conn_->socket, 2000));
    // The first send may still be taken; the peer's reset then breaks the pipe.
    int32_t result = 0;
    for (int attempt = 0; attempt < 100 && result == 0; ++attempt) {
        int32_t count = 0;
        result = Send("x", &count);
        if (result == 0) netrill::SleepMilliseconds(2);
    }
    EXPECT_EQ(TransportClosed, result);
}

TEST_F(ConnectionTest, ReceiveWaitsUnderADeadlineForDataThatComesLater) {
    Open();
    WaitUpTo(5.0);
    std::thread late([&] {
        netrill::SleepMilliseconds(60);
        netrill_test::SendText(peer_.Get(), "late");
    });
    uint8_t buffer[16];
    int32_t count = 0;
    const auto start = Clock::now();
    const int32_t result = Receive(buffer, sizeof buffer, &count);
    const double elapsed = MillisecondsSince(start);
    late.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(4, count);
    EXPECT_GE(elapsed, 50.0);
    EXPECT_LT(elapsed, 4000.0);
}

TEST_F(ConnectionTest, ReceiveUnderADeadlineTimesOutWhenItRunsOut) {
    Open();
    const auto start = Clock::now();
    WaitUpTo(0.2);
    uint8_t buffer[16];
    int32_t count = 0;
    EXPECT_EQ(TransportTimeout, Receive(buffer, sizeof buffer, &count));
    const double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 199.0);
    EXPECT_LT(elapsed, 3000.0);
}

TEST_F(ConnectionTest, WaitReportsReadinessByDirection) {
    Open();
    // Deadline timeout 0: no wait at all.
    EXPECT_EQ(TransportTimeout, netrill::SocketWait(file_, conn_, netrill::WaitRead, &conn_->deadline));
    WaitUpTo(2.0);
    EXPECT_EQ(0, netrill::SocketWait(file_, conn_, netrill::WaitWrite, &conn_->deadline));
    // Writable and nothing to read: both directions asked gives 0.
    EXPECT_EQ(0, netrill::SocketWait(file_, conn_, netrill::WaitRead | netrill::WaitWrite, &conn_->deadline));
    ASSERT_TRUE(netrill_test::SendText(peer_.Get(), "z"));
    EXPECT_EQ(0, netrill::SocketWait(file_, conn_, netrill::WaitRead, &conn_->deadline));
    // Readable with both asked: -2, for the caller to find out what is there.
    EXPECT_EQ(TransportClosed,
              netrill::SocketWait(file_, conn_, netrill::WaitRead | netrill::WaitWrite, &conn_->deadline));
}

TEST_F(ConnectionTest, DestroyClosesTheSocketAndTheRecord) {
    Open();
    const int before = platform::LiveSocketCount();
    DropClient();
    EXPECT_EQ(before - 1, platform::LiveSocketCount());
    // The peer sees the end: the descriptor was really closed.
    EXPECT_EQ("", netrill_test::ReceiveUpTo(peer_.Get(), 1, 2000));
    EXPECT_TRUE(netrill_test::WaitReadable(peer_.Get(), 0));
}

// A process with hundreds of open files: the socket gets a number above 255,
// and connecting, waiting and receiving work on it as on any other.
class HighDescriptorTest : public ConnectionTest {
protected:
    netrill_test::DescriptorFloor floor_{300};
};

TEST_F(HighDescriptorTest, ConnectsWaitsAndReceives) {
    Open();
    EXPECT_GT(conn_->socket, 255);
    WaitUpTo(2.0);
    std::thread later([&] {
        netrill::SleepMilliseconds(30);
        netrill_test::SendText(peer_.Get(), "high");
    });
    const int32_t waited = netrill::SocketWait(file_, conn_, netrill::WaitRead, &conn_->deadline);
    later.join();
    EXPECT_EQ(0, waited);
    EXPECT_EQ(TransportClosed,
              netrill::SocketWait(file_, conn_, netrill::WaitRead | netrill::WaitWrite, &conn_->deadline));
    uint8_t buffer[16];
    int32_t count = 0;
    EXPECT_EQ(0, Receive(buffer, sizeof buffer, &count));
    EXPECT_EQ(4, count);
}

TEST_F(HighDescriptorTest, ConnectThatCannotCompleteTimesOut) {
    netrill_test::FullBacklogListener full;
    ASSERT_TRUE(full.Full());
    SetTimeout(200);
    const auto start = Clock::now();
    EXPECT_EQ(nullptr, netrill::ConnectToHost(file_, "127.0.0.1", full.Port()));
    const double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 199.0);
    EXPECT_LT(elapsed, 3000.0);
}

}  // namespace
