// The TCP connection: socket operations over the socket library handle of the
// thread that works on the connection now (`socketIface`), with their result
// codes.
#include "net/connection.h"

#include <algorithm>

#include "base/plugin_state.h"
#include "base/result.h"

namespace netrill {
namespace {

TcpConnection* ConnectionOf(void* userData) { return static_cast<TcpConnection*>(userData); }

enum class Direction { Send, Receive };

// The rest of a limit as the seconds and microseconds a readiness wait
// takes; both -1 when the wait has no limit.
void SplitRemaining(int64_t remaining, int64_t* seconds, int64_t* microseconds) {
    *seconds = remaining < 0 ? -1 : remaining / 1000000;
    *microseconds = remaining < 0 ? -1 : remaining % 1000000;
}

// One send or recv with the shared result rules: EINTR is retried at once, a
// socket that would block is waited for under the limit.
int32_t TransferOnce(TcpConnection* conn, Direction direction, uint8_t* data, uint32_t size, int32_t* count,
                     Deadline limit) {
    *count = 0;
    if (conn->socket == -1) return TransportClosed;
    for (;;) {
        const int32_t n = direction == Direction::Send ? platform::Send(conn->socketIface, conn->socket, data, size)
                                                       : platform::Recv(conn->socketIface, conn->socket, data, size);
        if (n > 0) {
            *count = n;
            return TransportOk;
        }
        const int32_t error = SocketErrno(conn->socketIface);
        if (n == 0) return TransportClosed;
        // A broken pipe on sending is a closed connection; on receiving it is
        // an error number like any other.
        if (direction == Direction::Send && error == platform::SockEPIPE) return TransportClosed;
        if (error == platform::SockEINTR) continue;
        if (error != platform::SockEWOULDBLOCK) return error;
        const int32_t waited = SocketWait(conn, direction == Direction::Send ? WaitWrite : WaitRead, limit);
        if (waited != 0) return waited;
    }
}

}  // namespace

void SocketClose(TcpConnection* conn) {
    if (conn->socket == -1) return;
    platform::SetNonBlocking(conn->socketIface, conn->socket, false);
    platform::CloseSocket(conn->socketIface, conn->socket);
    conn->socket = -1;
}

bool SocketIsQuiet(TcpConnection* conn) {
    if (conn->socket == -1) return false;
    bool readable = false;
    bool writable = false;
    const int32_t n = platform::WaitSocket(conn->socketIface, conn->socket, true, false, 0, 0, &readable, &writable);
    return n == 0;
}

int32_t SocketWait(TcpConnection* conn, int32_t flags, Deadline limit) {
    // "Do not wait": the socket was not ready.
    if (limit.IsImmediate()) return TransportTimeout;
    const bool wantRead = (flags & WaitRead) != 0;
    const bool wantWrite = (flags & WaitWrite) != 0;
    bool readable = false;
    bool writable = false;
    for (;;) {
        // Asked again after an interruption, so the wait does not outlast the limit.
        int64_t seconds = 0;
        int64_t microseconds = 0;
        SplitRemaining(limit.RemainingMicros(), &seconds, &microseconds);
        const int32_t n = platform::WaitSocket(conn->socketIface, conn->socket, wantRead, wantWrite, seconds,
                                               microseconds, &readable, &writable);
        if (n == -1) {
            const int32_t error = SocketErrno(conn->socketIface);
            if (error == platform::SockEINTR) continue;
            return error;
        }
        if (n == 0) return TransportTimeout;
        break;
    }
    if (!(wantRead && wantWrite)) return 0;
    // Both asked: a readable socket has something to say (data, end, or the
    // error of a failed connect), which the caller finds out.
    return readable ? TransportClosed : 0;
}

constexpr int64_t FailedWaitRestMicros = 1000;

bool StopSeen(Interrupt* interrupt, uint64_t* seen) {
    if (interrupt == nullptr) return false;
    *seen = platform::EventCount(interrupt->wake);
    if (interrupt->stopRequested(interrupt->context)) interrupt->stopped = true;
    return interrupt->stopped;
}

void SocketWaitForBytes(TcpConnection* conn, platform::Event* wake, uint64_t seen, Deadline limit) {
    // No socket, nothing to wait for: the next receive reports the close.
    if (conn->socket == -1) return;
    const int64_t timeoutMicros = limit.RemainingMicros();
    bool ready = false;
    bool other = false;
    int32_t waited;
    if (wake != nullptr) {
        waited = platform::WaitSocketOrEvent(conn->socketIface, conn->socket, true, false, wake, seen, timeoutMicros,
                                             &ready, &other);
    } else {
        // Without a limit the socket wait is given -1 for both parts, its "no limit".
        int64_t seconds = 0;
        int64_t micros = 0;
        SplitRemaining(timeoutMicros, &seconds, &micros);
        waited = platform::WaitSocket(conn->socketIface, conn->socket, true, false, seconds, micros, &ready, &other);
    }
    if (waited >= 0 || timeoutMicros == 0) return;
    // The wait itself failed, so nothing was waited for: rest a millisecond
    // before the caller tries again, or a wait that keeps failing turns its
    // caller into a busy loop. In the worker a stop still ends the rest; the
    // opener's waits are a millisecond long anyway.
    if (wake != nullptr) {
        const int64_t rest = timeoutMicros < 0 ? FailedWaitRestMicros : std::min(timeoutMicros, FailedWaitRestMicros);
        platform::WaitEvent(wake, seen, rest);
    } else {
        platform::PauseMilliseconds(1);
    }
}

int32_t SocketConnect(TcpConnection* conn, const platform::SocketAddressIn* address, uint32_t length, Deadline limit) {
    if (conn->socket == -1) return TransportClosed;
    int32_t error = 0;
    for (;;) {
        if (platform::Connect(conn->socketIface, conn->socket, address, length) == 0) return 0;
        error = SocketErrno(conn->socketIface);
        if (error != platform::SockEINTR) break;
    }
    if (error != platform::SockEWOULDBLOCK && error != platform::SockEINPROGRESS) return error;
    if (limit.IsImmediate()) return TransportTimeout;
    const int32_t waited = SocketWait(conn, WaitRead | WaitWrite, limit);
    // Writable and not readable: connected.
    if (waited != TransportClosed) return waited;
    // Readable as well: a zero-length read tells an established connection
    // (0) from one that failed, whose error it reports.
    uint8_t probe[4];
    if (platform::Recv(conn->socketIface, conn->socket, probe, 0) == 0) return 0;
    return SocketErrno(conn->socketIface);
}

int32_t TransportSend(TcpConnection*, void* userData, uint8_t* data, uint32_t size, int32_t* count, Deadline limit) {
    return TransferOnce(ConnectionOf(userData), Direction::Send, data, size, count, limit);
}

int32_t TransportReceive(TcpConnection*, void* userData, uint8_t* data, uint32_t size, int32_t* count, Deadline limit) {
    return TransferOnce(ConnectionOf(userData), Direction::Receive, data, size, count, limit);
}

const char* TransportCodeText(int32_t code) {
    switch (code) {
        case TransportOk: return nullptr;
        case TransportTimeout: return "timeout";
        case TransportClosed: return "closed";
        default: return "unknown error";
    }
}

const char* TransportErrorText(TcpConnection* conn, void*, int32_t code) {
    if (code <= 0) return TransportCodeText(code);
    // The library's text for its current error number, which is the one that
    // produced the code.
    return SocketErrnoText(conn->socketIface, SocketErrno(conn->socketIface));
}

int32_t SocketErrno(platform::Interface* iface) { return platform::Errno(iface); }

const char* SocketErrnoText(platform::Interface* iface, int32_t error) { return platform::ErrnoText(iface, error); }

Result ReceiveResultCode(int32_t status) {
    switch (status) {
        case TransportOk: return Result::Ok;
        case TransportTimeout: return Result::ReceiveTimeout;
        case TransportClosed: return Result::ConnectionClosed;
        default: return Result::ReceiveFailed;
    }
}

bool ReceiveBufferIsEmpty(const ReceiveBuffer* receive) { return receive->readPos >= receive->fill; }

void ReceiveBufferConsume(ReceiveBuffer* receive, uint32_t count) {
    receive->bytesConsumed += count;
    receive->readPos += count;
    if (receive->readPos >= receive->fill) {
        receive->readPos = 0;
        receive->fill = 0;
    }
}

int32_t ReceiveIntoBuffer(TcpConnection* conn, Deadline limit) {
    ReceiveBuffer& receive = conn->receive;
    int32_t count = 0;
    const int32_t status =
        receive.ops->receive(conn, receive.ops->userData, conn->buffer, ReceiveBufferSize, &count, limit);
    receive.readPos = 0;
    receive.fill = status == TransportOk ? static_cast<uint32_t>(count) : 0;
    return status;
}

int32_t ReceiveStraight(TcpConnection* conn, uint8_t* data, uint32_t size, uint32_t* got, Deadline limit) {
    ReceiveBuffer& receive = conn->receive;
    int32_t count = 0;
    const int32_t status = receive.ops->receive(conn, receive.ops->userData, data, size, &count, limit);
    *got = status == TransportOk && count > 0 ? static_cast<uint32_t>(count) : 0;
    receive.bytesConsumed += *got;
    return status;
}

void ConnectionDestroy(TcpConnection* conn) {
    if (conn == nullptr) return;
    // A socket handed over for the worker and never taken belongs to no
    // handle: it is closed through the library's table of released sockets,
    // which needs no handle (the worker's may never have been opened).
    if (conn->socket == -1 && conn->releasedId >= 0) {
        platform::DiscardReleasedSocket(conn->releasedId);
        conn->releasedId = -1;
    }
    SocketClose(conn);
    host::Free(conn);
}

}  // namespace netrill
