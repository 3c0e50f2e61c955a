// The TCP connection: the record with its socket library handle, transport
// table and receive buffer, and the socket operations beneath them. Socket
// results are TransportOk, the negative TransportResult codes below, or a
// positive error number of the socket library.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "net/clock.h"
#include "platform/platform.h"

namespace netrill {

struct TcpConnection;

enum TransportResult : int32_t {
    TransportOk = 0,
    TransportTimeout = -1,  // the wait ran out; under Deadline::Immediate(): not ready now
    TransportClosed = -2,   // peer closed, broken pipe, or no socket
    LookupFailed = -3,      // HostLookup only: no error number was set
};

enum WaitFlags : int32_t { WaitRead = 1, WaitWrite = 2 };

// What may end a wait before its limit: a thread's wake-up event and the
// test of whether it was woken to stop. `stopped` is set when a wait ended
// for that.
struct Interrupt {
    platform::Event* wake;
    bool (*stopRequested)(void* context);
    void* context;
    bool stopped = false;
};

// Notes the wake-up count into *seen, then looks for a stop (setting
// `stopped`): in that order, so that a stop asked after the look still ends
// a wait made with *seen at once. False without an interrupt.
bool StopSeen(Interrupt* interrupt, uint64_t* seen);

using TransportIoFn = int32_t (*)(TcpConnection* conn, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                                  Deadline limit);
using TransportErrorTextFn = const char* (*)(TcpConnection* conn, void* userData, int32_t code);

struct TransportOps {
    void* userData;  // the TcpConnection
    TransportIoFn send;
    TransportIoFn receive;
    TransportErrorTextFn errorText;
};

constexpr uint32_t ReceiveBufferSize = 8192;

struct ReceiveBuffer {
    uint32_t bytesSent;
    uint32_t bytesConsumed;
    TransportOps* ops;
    uint32_t readPos;
    uint32_t fill;
};

// Hand-over of the socket from the opener to the worker. `releasedId` tells
// where the socket is:
//   attached  releasedId -1, `socket` valid in the opener's handle: the state
//             ConnectToHost leaves, in which the open sends and reads the head;
//   released  releasedId >= 0 (the library's id), `socket` -1: the number is
//             valid in no handle, so the transport ops see a closed connection;
//   obtained  releasedId -1 again, `socket` valid in the worker's handle.
// ConnectionDestroy in the released state closes the socket through
// platform::DiscardReleasedSocket, which needs no handle, so it is right in
// every state without its caller knowing them.
//
// `socketIface` is the socket library handle of the thread that works on the
// connection, and changes owner with the socket: ConnectToHost sets it to the
// opener's, and only the opener touches it until the worker starts (the
// release goes through it); ObtainConnectionSocket, in the worker, sets it to
// the worker's, and from then on only the worker touches it, until the worker
// destroys the connection as the download ends.
struct TcpConnection {
    int32_t socket;  // -1 when there is none
    int32_t releasedId;
    platform::Interface* socketIface;
    TransportOps ops;
    ReceiveBuffer receive;
    uint8_t buffer[ReceiveBufferSize];
};

void SocketClose(TcpConnection* conn);
// Waits for readiness in the directions of `flags` until `limit`: TransportOk,
// or TransportTimeout (at once under Deadline::Immediate()), or an error number;
// with both directions asked, TransportClosed when the socket is readable.
int32_t SocketWait(TcpConnection* conn, int32_t flags, Deadline limit);
// Waits until the socket has something to read (bytes, its end, an error),
// `wake` is raised past `seen` (when given), or `limit` passed. The caller's
// next receive tells which. A wait that fails rests up to a millisecond
// instead, so the caller's own limits still hold and a wait that keeps
// failing does not spin.
void SocketWaitForBytes(TcpConnection* conn, platform::Event* wake, uint64_t seen, Deadline limit);
// True when the socket is open and has nothing to read, asked without
// waiting: a kept connection on which the server sent bytes or its end, or
// whose readiness cannot be learnt, is no longer fit for a request.
bool SocketIsQuiet(TcpConnection* conn);
// TransportOk, TransportTimeout, TransportClosed (no socket) or an error number.
int32_t SocketConnect(TcpConnection* conn, const platform::SocketAddressIn* address, uint32_t length, Deadline limit);
// One send or receive of up to `size` bytes, waiting for readiness until
// `limit`: TransportOk with *count set, TransportTimeout, TransportClosed, or
// an error number. The transport table's functions; `userData` is the
// connection.
int32_t TransportSend(TcpConnection* conn, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                      Deadline limit);
int32_t TransportReceive(TcpConnection* conn, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                         Deadline limit);
// TransportCodeText for TransportOk or a negative code; for an error number, the library's
// text for the handle's current one.
const char* TransportErrorText(TcpConnection* conn, void* userData, int32_t code);
// Null for TransportOk, "timeout", "closed", else "unknown error".
const char* TransportCodeText(int32_t code);
int32_t SocketErrno(platform::Interface* iface);
const char* SocketErrnoText(platform::Interface* iface, int32_t error);
// The result of a receive as the transfer reports it: Result::Ok,
// Result::ReceiveTimeout, Result::ConnectionClosed, or Result::ReceiveFailed for an error
// number.
Result ReceiveResultCode(int32_t status);
bool ReceiveBufferIsEmpty(const ReceiveBuffer* receive);
void ReceiveBufferConsume(ReceiveBuffer* receive, uint32_t count);
// Receives into the empty buffer what one receive gives under `limit`; the
// receive's result.
int32_t ReceiveIntoBuffer(TcpConnection* conn, Deadline limit);
// Receives up to `size` bytes straight into `data`, past the receive buffer,
// which must be empty; *got: the bytes received (counted as consumed). The
// receive's result.
int32_t ReceiveStraight(TcpConnection* conn, uint8_t* data, uint32_t size, uint32_t* got, Deadline limit);
// Closes the socket, in whichever state of the hand-over it is, and frees the
// record; null does nothing. The caller clears its pointer.
void ConnectionDestroy(TcpConnection* conn);

}  // namespace netrill
