// The TCP connection: socket operations over the socket library handle of the
// thread that works on the file now (`socketIface`), with their result codes.
#include "net/connection.h"

#include <algorithm>

#include "base/plugin_state.h"
#include "record/http_file.h"

namespace netrill {
namespace {

platform::Interface* SocketInterface(HttpFile* file) { return file->socketIface; }

TcpConnection* ConnectionOf(void* userData) { return static_cast<TcpConnection*>(userData); }

enum class Direction { Send, Receive };

// The rest of a deadline as the seconds and microseconds a readiness wait
// takes; both -1 when the wait has no limit.
void WaitTimeout(const Deadline* deadline, int64_t* seconds, int64_t* microseconds) {
    const double remaining = DeadlineRemaining(deadline);
    if (remaining < 0.0) {
        *seconds = -1;
        *microseconds = -1;
        return;
    }
    *seconds = static_cast<int64_t>(remaining);
    *microseconds = static_cast<int64_t>((remaining - static_cast<double>(*seconds)) * 1000000.0);
}

// One send or recv with the shared result rules: EINTR is retried at once, a
// socket that would block is waited for under the deadline.
int32_t TransferOnce(HttpFile* file, TcpConnection* conn, Direction direction, uint8_t* data,
                     uint32_t size, int32_t* count, Deadline* deadline) {
    *count = 0;
    if (conn->socket == -1) return TransportClosed;
    for (;;) {
        const int32_t n = direction == Direction::Send
                              ? platform::Send(SocketInterface(file), conn->socket, data, size)
                              : platform::Recv(SocketInterface(file), conn->socket, data, size);
        if (n > 0) {
            *count = n;
            return TransportOk;
        }
        const int32_t error = SocketErrno(file);
        if (n == 0) return TransportClosed;
        // A broken pipe on sending is a closed connection; on receiving it is
        // an error number like any other.
        if (direction == Direction::Send && error == platform::SockEPIPE) return TransportClosed;
        if (error == platform::SockEINTR) continue;
        if (error != platform::SockEWOULDBLOCK) return error;
        const int32_t waited =
            SocketWait(file, conn, direction == Direction::Send ? WaitWrite : WaitRead, deadline);
        if (waited != 0) return waited;
    }
}

}  // namespace

int32_t SocketCreate(HttpFile* file, TcpConnection* conn, int32_t domain, int32_t type, int32_t protocol) {
    conn->socket = platform::Socket(SocketInterface(file), domain, type, protocol);
    if (conn->socket == -1) return SocketErrno(file);
    return 0;
}

void SocketSetNonBlocking(HttpFile* file, TcpConnection* conn) {
    platform::SetNonBlocking(SocketInterface(file), conn->socket, true);
}

void SocketSetBlocking(HttpFile* file, TcpConnection* conn) {
    platform::SetNonBlocking(SocketInterface(file), conn->socket, false);
}

void SocketClose(HttpFile* file, TcpConnection* conn) {
    if (conn->socket == -1) return;
    SocketSetBlocking(file, conn);
    platform::CloseSocket(SocketInterface(file), conn->socket);
    conn->socket = -1;
}

int32_t SocketWait(HttpFile* file, TcpConnection* conn, int32_t flags, Deadline* deadline) {
    // A timeout of exactly 0 means "do not wait": the socket was not ready.
    if (deadline->timeout == 0.0) return TransportTimeout;
    const bool wantRead = (flags & WaitRead) != 0;
    const bool wantWrite = (flags & WaitWrite) != 0;
    bool readable = false;
    bool writable = false;
    for (;;) {
        // Asked again after an interruption, so the wait does not outlast the deadline.
        int64_t seconds = 0;
        int64_t microseconds = 0;
        WaitTimeout(deadline, &seconds, &microseconds);
        const int32_t n = platform::WaitSocket(SocketInterface(file), conn->socket, wantRead, wantWrite,
                                               seconds, microseconds, &readable, &writable);
        if (n == -1) {
            const int32_t error = SocketErrno(file);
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

void SocketWaitForBytes(HttpFile* file, TcpConnection* conn, platform::Event* wake, uint64_t seen,
                        int64_t timeoutMicros) {
    // No socket, nothing to wait for: the next receive reports the close.
    if (conn->socket == -1) return;
    bool ready = false;
    bool other = false;
    int32_t waited;
    if (wake != nullptr) {
        waited = platform::WaitSocketOrEvent(SocketInterface(file), conn->socket, true, false, wake, seen,
                                             timeoutMicros, &ready, &other);
    } else {
        // Without a limit the socket wait is given -1 for both parts, its "no limit".
        const int64_t seconds = timeoutMicros < 0 ? -1 : timeoutMicros / 1000000;
        const int64_t micros = timeoutMicros < 0 ? -1 : timeoutMicros % 1000000;
        waited = platform::WaitSocket(SocketInterface(file), conn->socket, true, false, seconds, micros, &ready,
                                      &other);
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

int32_t SocketConnect(HttpFile* file, TcpConnection* conn, const platform::SocketAddressIn* address,
                      uint32_t length, Deadline* deadline) {
    if (conn->socket == -1) return TransportClosed;
    int32_t error = 0;
    for (;;) {
        if (platform::Connect(SocketInterface(file), conn->socket, address, length) == 0) return 0;
        error = SocketErrno(file);
        if (error != platform::SockEINTR) break;
    }
    if (error != platform::SockEWOULDBLOCK && error != platform::SockEINPROGRESS) return error;
    if (deadline->timeout == 0.0) return TransportTimeout;
    const int32_t waited = SocketWait(file, conn, WaitRead | WaitWrite, deadline);
    // Writable and not readable: connected.
    if (waited != TransportClosed) return waited;
    // Readable as well: a zero-length read tells an established connection
    // (0) from one that failed, whose error it reports.
    uint8_t probe[4];
    if (platform::Recv(SocketInterface(file), conn->socket, probe, 0) == 0) return 0;
    return SocketErrno(file);
}

int32_t TransportSend(HttpFile* file, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                      Deadline* deadline) {
    return TransferOnce(file, ConnectionOf(userData), Direction::Send, data, size, count, deadline);
}

int32_t TransportReceive(HttpFile* file, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                         Deadline* deadline) {
    return TransferOnce(file, ConnectionOf(userData), Direction::Receive, data, size, count, deadline);
}

const char* TransportCodeText(int32_t code) {
    switch (code) {
    case TransportOk: return nullptr;
    case TransportTimeout: return "timeout";
    case TransportClosed: return "closed";
    default: return "unknown error";
    }
}

const char* TransportErrorText(HttpFile* file, void*, int32_t code) {
    if (code <= 0) return TransportCodeText(code);
    // The library's text for its current error number, which is the one that
    // produced the code.
    return SocketErrnoText(file, SocketErrno(file));
}

int32_t SocketErrno(HttpFile* file) { return platform::Errno(SocketInterface(file)); }

const char* SocketErrnoText(HttpFile* file, int32_t error) {
    return platform::ErrnoText(SocketInterface(file), error);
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

void ConnectionDestroy(HttpFile* file, TcpConnection* conn) {
    if (conn == nullptr) return;
    // A socket handed over for the worker and never taken belongs to no
    // handle: it is closed through the library's table of released sockets,
    // which needs no handle (the worker's may never have been opened).
    ClientInfo* client = file->client;
    if (conn->socket == -1 && client != nullptr && client->conn == conn && client->socketId >= 0) {
        platform::DiscardReleasedSocket(client->socketId);
        client->socketId = -1;
    }
    SocketClose(file, conn);
    host::Free(conn);
}

}  // namespace netrill
