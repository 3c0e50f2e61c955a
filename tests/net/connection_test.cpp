// The transport over real loopback connections: result codes, readiness
// waits, the receive buffer and the error texts.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "net_fixture.h"

namespace {

using netrill::Deadline;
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

    // A connection through the opener's handle, and the server's end of it.
    void Open() {
        // The connection is held in client_, so NetTest::TearDown destroys it; conn_ only points
        // at it.
        conn_ = ConnectAndHold(listener_.Port());
        ASSERT_NE(nullptr, conn_);
        peer_ = listener_.Accept();
        ASSERT_TRUE(peer_.Valid());
    }

    // Lets socket waits block, for up to `seconds` from now.
    void WaitUpTo(double seconds) { limit_ = Deadline::In(static_cast<int64_t>(seconds * 1000000.0)); }

    int32_t Receive(uint8_t* buffer, uint32_t size, int32_t* count) {
        // Goes through the connection's own operation table with limit_, which stays Immediate
        // unless WaitUpTo changes it.
        return conn_->ops.receive(conn_, conn_->ops.userData, buffer, size, count, limit_);
    }

    int32_t Send(const char* text, int32_t* count) {
        // send takes a non-const pointer, and strlen keeps the terminator out of what is sent.
        auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
        return conn_->ops.send(conn_, conn_->ops.userData, data, static_cast<uint32_t>(std::strlen(text)), count,
                               limit_);
    }

    // A record without a socket on the opener's handle.
    TcpConnection Bare() {
        TcpConnection conn{};
        // A socket of -1 marks that no socket is attached, and the rest of the record is zeroed.
        // The fixture's handle is shared, so error texts read that handle's error number.
        conn.socket = -1;
        conn.releasedId = -1;
        conn.socketIface = socketIface_;
        return conn;
    }

    LoopbackListener listener_;
    TcpConnection* conn_ = nullptr;
    ScopedFd peer_;
    // What the open's own sends and receives wait: nothing.
    Deadline limit_ = Deadline::Immediate();
};

TEST_F(ConnectionTest, ErrorTextsOfTheResultCodes) {
    // 0 means no error and has no text, and the timeout and closed codes have texts of their own.
    // Any other negative code, LookupFailed included, reads as unknown error.
    TcpConnection bare = Bare();
    EXPECT_EQ(nullptr, netrill::TransportErrorText(&bare, nullptr, 0));
    EXPECT_STREQ("timeout", netrill::TransportErrorText(&bare, nullptr, TransportTimeout));
    EXPECT_STREQ("closed", netrill::TransportErrorText(&bare, nullptr, TransportClosed));
    EXPECT_STREQ("unknown error", netrill::TransportErrorText(&bare, nullptr, netrill::LookupFailed));
    EXPECT_STREQ("unknown error", netrill::TransportErrorText(&bare, nullptr, -77));
}

TEST_F(ConnectionTest, ErrorTextOfAnErrorNumberIsTheTextOfTheCurrentOne) {
    netrill_test::RefusingPort refusing;
    // A refused connect leaves ECONNREFUSED as the handle's error number.
    ASSERT_EQ(nullptr, ConnectTo("127.0.0.1", refusing.Port()));
    ASSERT_EQ(ECONNREFUSED, netrill::SocketErrno(socketIface_));
    // The code given is not looked up; the handle's current number is.
    TcpConnection bare = Bare();
    // 12345 is not used: the text returned is that of ECONNREFUSED, the handle's current number.
    EXPECT_STREQ(std::strerror(ECONNREFUSED), netrill::TransportErrorText(&bare, nullptr, 12345));
    // SocketErrnoText, unlike TransportErrorText, looks up the number it is given.
    EXPECT_STREQ(std::strerror(EPIPE), netrill::SocketErrnoText(socketIface_, EPIPE));
}

TEST_F(ConnectionTest, ConsumingTheLastPendingByteEmptiesTheBuffer) {
    struct {
        uint32_t readPos, fill, consume;
        uint32_t readPosAfter, fillAfter;
        bool emptyAfter;
    } const cases[] = {
        {0, 10, 4, 4, 10, false},    {4, 10, 6, 0, 0, true},
        {0, 8192, 8192, 0, 0, true}, {9, 10, 5, 0, 0, true},  // past the end: still emptied
        {0, 0, 0, 0, 0, true},
    };
    // Consume moves readPos forward, and once readPos reaches or passes fill, both go back to 0
    // and the buffer reads empty. From readPos 4 with fill 10, consuming 6 lands on 10 and empties
    // the buffer. From 9, consuming 5 lands past the end and empties it too.
    for (const auto& c : cases) {
        netrill::ReceiveBuffer receive{};
        receive.readPos = c.readPos;
        receive.fill = c.fill;
        // Starting bytesConsumed at 100 shows that it grows by the amount consumed in every row,
        // whether the buffer empties or not.
        receive.bytesConsumed = 100;
        netrill::ReceiveBufferConsume(&receive, c.consume);
        EXPECT_EQ(c.readPosAfter, receive.readPos);
        EXPECT_EQ(c.fillAfter, receive.fill);
        EXPECT_EQ(100 + c.consume, receive.bytesConsumed);
        EXPECT_EQ(c.emptyAfter, netrill::ReceiveBufferIsEmpty(&receive));
    }
}

TEST_F(ConnectionTest, ARecordWithoutSocketIsClosedForEveryOperation) {
    TcpConnection conn = Bare();
    const Deadline limit = Deadline::In(1000000);
    uint8_t byte = 'x';
    // Counts start at 7, so the checks show that each call sets them to 0.
    int32_t count = 7;
    EXPECT_EQ(TransportClosed, netrill::TransportSend(&conn, &conn, &byte, 1, &count, limit));
    EXPECT_EQ(0, count);
    count = 7;
    EXPECT_EQ(TransportClosed, netrill::TransportReceive(&conn, &conn, &byte, 1, &count, limit));
    EXPECT_EQ(0, count);
    const platform::SocketAddressIn address = platform::SocketAddressIn{};
    EXPECT_EQ(TransportClosed, netrill::SocketConnect(&conn, &address, sizeof address, limit));
    // Closing a record that has no socket leaves socket at -1.
    netrill::SocketClose(&conn);
    EXPECT_EQ(-1, conn.socket);
}

TEST_F(ConnectionTest, AttachedReceiveWithNothingWaitingGivesTimeoutAtOnce) {
    Open();
    uint8_t buffer[16];
    int32_t count = 5;
    const auto start = Clock::now();
    // limit_ is Immediate, so with nothing sent the receive reports timeout within 100 ms and a
    // count of 0.
    EXPECT_EQ(TransportTimeout, Receive(buffer, sizeof buffer, &count));
    EXPECT_LT(MillisecondsSince(start), 100.0);
    EXPECT_EQ(0, count);
}

TEST_F(ConnectionTest, ReceiveTakesWhatIsWaiting) {
    Open();
    ASSERT_TRUE(netrill_test::SendText(peer_.Get(), "hello"));
    // The receive here does not wait, so the test waits for the bytes first.
    ASSERT_TRUE(netrill_test::WaitReadable(conn_->socket, 2000));
    uint8_t buffer[16];
    int32_t count = 0;
    EXPECT_EQ(0, Receive(buffer, sizeof buffer, &count));
    ASSERT_EQ(5, count);
    EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(buffer), 5));
}

TEST_F(ConnectionTest, ReceiveOfTheEndGivesClosed) {
    Open();
    // The server's end is closed, so the receive then reads the end of the stream.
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
    // Up to 100 tries, 2 ms apart, so a reset that arrives slowly still shows within the loop.
    for (int attempt = 0; attempt < 100 && result == 0; ++attempt) {
        int32_t count = 0;
        result = Send("x", &count);
        if (result == 0) netrill_test::SleepMilliseconds(2);
    }
    EXPECT_EQ(TransportClosed, result);
}

TEST_F(ConnectionTest, ReceiveWaitsUnderADeadlineForDataThatComesLater) {
    Open();
    // Five seconds of waiting let the receive block until the thread sends, 60 ms later.
    WaitUpTo(5.0);
    std::thread late([&] {
        netrill_test::SleepMilliseconds(60);
        netrill_test::SendText(peer_.Get(), "late");
    });
    uint8_t buffer[16];
    int32_t count = 0;
    const auto start = Clock::now();
    const int32_t result = Receive(buffer, sizeof buffer, &count);
    const double elapsed = MillisecondsSince(start);
    // The thread is joined before the checks, so it ends while peer_ is still open.
    late.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(4, count);
    // At least 50 ms shows that the receive waited for the late bytes instead of returning early.
    EXPECT_GE(elapsed, 50.0);
    EXPECT_LT(elapsed, 4000.0);
}

TEST_F(ConnectionTest, ReceiveUnderADeadlineTimesOutWhenItRunsOut) {
    Open();
    // The start is read before the deadline is set, so the time elapsed from it is at least the
    // deadline's 200 ms.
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
    // No wait at all.
    EXPECT_EQ(TransportTimeout, netrill::SocketWait(conn_, netrill::WaitRead, Deadline::Immediate()));
    WaitUpTo(2.0);
    EXPECT_EQ(0, netrill::SocketWait(conn_, netrill::WaitWrite, limit_));
    // Writable and nothing to read: both directions asked gives 0.
    EXPECT_EQ(0, netrill::SocketWait(conn_, netrill::WaitRead | netrill::WaitWrite, limit_));
    ASSERT_TRUE(netrill_test::SendText(peer_.Get(), "z"));
    // The wait for reading holds until the byte arrives, for up to 2 s.
    EXPECT_EQ(0, netrill::SocketWait(conn_, netrill::WaitRead, limit_));
    // Readable with both asked: -2, for the caller to find out what is there.
    EXPECT_EQ(TransportClosed, netrill::SocketWait(conn_, netrill::WaitRead | netrill::WaitWrite, limit_));
}

TEST_F(ConnectionTest, DestroyClosesTheSocketAndTheRecord) {
    Open();
    const int before = platform::LiveSocketCount();
    DropClient();
    // Destroying the held connection closes exactly one socket.
    EXPECT_EQ(before - 1, platform::LiveSocketCount());
    // The peer sees the end: the descriptor was really closed.
    EXPECT_EQ("", netrill_test::ReceiveUpTo(peer_.Get(), 1, 2000));
    EXPECT_TRUE(netrill_test::WaitReadable(peer_.Get(), 0));
}

// A process with hundreds of open files: the socket gets a number above 255,
// and connecting, waiting and receiving work on it as on any other.
class HighDescriptorTest : public ConnectionTest {
protected:
    // Keeps low descriptor numbers taken, so the socket opened next is numbered above 255.
    netrill_test::DescriptorFloor floor_{300};
};

TEST_F(HighDescriptorTest, ConnectsWaitsAndReceives) {
    Open();
    EXPECT_GT(conn_->socket, 255);
    WaitUpTo(2.0);
    std::thread later([&] {
        netrill_test::SleepMilliseconds(30);
        netrill_test::SendText(peer_.Get(), "high");
    });
    const int32_t waited = netrill::SocketWait(conn_, netrill::WaitRead, limit_);
    later.join();
    EXPECT_EQ(0, waited);
    // With "high" now buffered, asking for both directions reports TransportClosed, as it does for
    // any readable socket.
    EXPECT_EQ(TransportClosed, netrill::SocketWait(conn_, netrill::WaitRead | netrill::WaitWrite, limit_));
    uint8_t buffer[16];
    int32_t count = 0;
    EXPECT_EQ(0, Receive(buffer, sizeof buffer, &count));
    EXPECT_EQ(4, count);
}

TEST_F(HighDescriptorTest, ConnectThatCannotCompleteTimesOut) {
    netrill_test::FullBacklogListener full;
    ASSERT_TRUE(full.Full());
    // The 200 ms limit reaches ConnectTo through timeoutMs_. The full backlog keeps the connect
    // from completing, so it fails after at least 199 ms.
    SetTimeout(200);
    const auto start = Clock::now();
    EXPECT_EQ(nullptr, ConnectTo("127.0.0.1", full.Port()));
    const double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 199.0);
    EXPECT_LT(elapsed, 3000.0);
}

}  // namespace
