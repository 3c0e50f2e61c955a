// The TCP connection of a file: the record with its transport table and receive
// buffer, and the socket operations beneath them. Socket results are 0, the
// negative codes below, or a positive error number of the socket library.
#pragma once

#include <cstdint>

#include "net/clock.h"
#include "platform/platform.h"

namespace netrill {

struct HttpFile;

enum TransportResult : int32_t {
    TransportOk = 0,
    TransportTimeout = -1,  // the wait ran out; with a deadline timeout of 0: not ready now
    TransportClosed = -2,   // peer closed, broken pipe, or no socket
    LookupFailed = -3,      // HostLookup only: no error number was set
};

enum WaitFlags : int32_t { WaitRead = 1, WaitWrite = 2 };

using TransportIoFn = int32_t (*)(HttpFile* file, void* userData, uint8_t* data, uint32_t size,
                                  int32_t* count, Deadline* deadline);
using TransportErrorTextFn = const char* (*)(HttpFile* file, void* userData, int32_t code);

struct TransportOps {
    void* userData;  // the TcpConnection
    TransportIoFn send;
    TransportIoFn receive;
    TransportErrorTextFn errorText;
};

constexpr uint32_t ReceiveBufferSize = 8192;

struct ReceiveBuffer {
    double createdAt;
    uint32_t bytesSent;
    uint32_t bytesConsumed;
    TransportOps* ops;
    Deadline* deadline;
    uint32_t readPos;
    uint32_t fill;
};

struct TcpConnection {
    int32_t socket;  // -1 when there is none
    TransportOps ops;
    ReceiveBuffer receive;
    uint8_t buffer[ReceiveBufferSize];
    Deadline deadline;
};

int32_t SocketCreate(HttpFile* file, TcpConnection* conn, int32_t domain, int32_t type, int32_t protocol);
void SocketSetNonBlocking(HttpFile* file, TcpConnection* conn);
void SocketSetBlocking(HttpFile* file, TcpConnection* conn);
void SocketClose(HttpFile* file, TcpConnection* conn);
int32_t SocketWait(HttpFile* file, TcpConnection* conn, int32_t flags, Deadline* deadline);
// Waits until the socket has something to read (bytes, its end, an error),
// `wake` is raised past `seen` (when given), or timeoutMicros passed (< 0: no
// limit). The caller's next receive tells which. A wait that fails rests up to
// a millisecond instead, so the caller's own limits still hold and a wait
// that keeps failing does not spin.
void SocketWaitForBytes(HttpFile* file, TcpConnection* conn, platform::Event* wake, uint64_t seen,
                        int64_t timeoutMicros);
int32_t SocketConnect(HttpFile* file, TcpConnection* conn, const platform::SocketAddressIn* address,
                      uint32_t length, Deadline* deadline);
int32_t TransportSend(HttpFile* file, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                      Deadline* deadline);
int32_t TransportReceive(HttpFile* file, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                         Deadline* deadline);
const char* TransportErrorText(HttpFile* file, void* userData, int32_t code);
const char* TransportCodeText(int32_t code);
int32_t SocketErrno(HttpFile* file);
const char* SocketErrnoText(HttpFile* file, int32_t error);
bool ReceiveBufferIsEmpty(const ReceiveBuffer* receive);
void ReceiveBufferConsume(ReceiveBuffer* receive, uint32_t count);
// Closes the socket and frees the record; null does nothing. When `conn` is the
// file's `client` connection and its socket was released and never obtained
// (see net/setup.h), the released socket is closed without a library handle.
void ConnectionDestroy(HttpFile* file, TcpConnection* conn);

}  // namespace netrill
