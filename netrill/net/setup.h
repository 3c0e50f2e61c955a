// Connection set-up, the hand-over of a socket from the opener to the worker,
// and sending.
#pragma once

#include <cstdint>

#include "net/connection.h"

namespace netrill {

struct HttpFile;

bool OpenSocketLibrary(HttpFile* file);          // into socketBase/socketIface
bool CloseSocketLibrary(HttpFile* file);         // socketBase/socketIface; may repeat
bool CloseOpenerSocketLibrary(HttpFile* file);   // openerSocketBase/openerSocketIface; may repeat

// 0 with *entry set (it lists at least one address), a resolver error number
// (an entry without an address gives ResolverHOST_NOT_FOUND), an error number,
// or LookupFailed.
int32_t HostLookup(HttpFile* file, const char* name, const platform::HostEntry** entry);
int32_t ResolverErrno(HttpFile* file);

// A connected, non-blocking connection to host:port, or null (nothing left behind).
// The host "*" connects to address 0 with family 0 without a lookup; a dotted
// address is used without a lookup. The connect waits up to the file's
// "timeout" setting; with 0 it waits without limit. `peer` says in the reason
// of a failure whether the server itself or the proxy could not be reached.
enum class Peer { Server, Proxy };
TcpConnection* ConnectToHost(HttpFile* file, const char* host, uint16_t port, Peer peer = Peer::Server);

// Hand-over of the socket from the opener to the worker. ClientInfo.socketId
// tells where the socket is:
//   attached  socketId -1, conn->socket valid in the opener's handle;
//   released  socketId >= 0 (the library's id), conn->socket -1: the number is
//             valid in no handle, so the transport ops see a closed connection;
//   obtained  socketId -1 again, conn->socket valid in the worker's handle.
// ConnectionDestroy on the `client`'s connection in the released state closes
// the socket through platform::DiscardReleasedSocket, which needs no handle, so
// CloseClient is right in every state without knowing them.
//
// Attach: a "clientinfo" record for `conn` becomes the file's `client`, and the
// deadline stops blocking (timeout and limit 0). On failure the connection is
// destroyed and false returned.
bool AttachConnection(HttpFile* file, TcpConnection* conn);
// Release the attached socket for the worker through `socketIface`, which still
// holds the opener's handle; false (nothing changed) when the library refuses.
bool ReleaseConnectionSocket(HttpFile* file);
// Obtain, in the worker, through the worker's own `socketIface`: the released
// socket of `client` becomes conn->socket. False when the library refuses; the
// socket then stays released, and destroying the connection still closes it.
bool ObtainConnectionSocket(HttpFile* file);

// Sends all `length` bytes in pieces of at most 8192 through the connection's
// transport table, pausing with HostDelay(1) while the socket takes nothing:
// 0; 1410 when a send fails, one reports success but takes nothing, or nothing
// moved for longer than the file's "timeout" setting (0: never); 1420 when the
// bytes sent differ from `length`.
int32_t SendAll(HttpFile* file, const uint8_t* data, uint32_t length);

}  // namespace netrill
