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

// 0 with *entry set, a resolver error number, an error number, or LookupFailed.
int32_t HostLookup(HttpFile* file, const char* name, const platform::HostEntry** entry);
int32_t ResolverErrno(HttpFile* file);

// A connected, non-blocking connection to host:port, or null (nothing left behind).
// The host "*" connects to address 0 with family 0 without a lookup.
TcpConnection* ConnectToHost(HttpFile* file, const char* host, uint16_t port);

// Attach: a "clientinfo" record for `conn` becomes the file's `client`, and the
// deadline stops blocking (timeout and limit 0). On failure the connection is
// destroyed and false returned.
bool AttachConnection(HttpFile* file, TcpConnection* conn);
// Release the attached socket for the worker through the opener's handle;
// false when the library refuses.
bool ReleaseConnectionSocket(HttpFile* file);
// Obtain, in the worker: the socket of `client` under the worker's handle.
bool ObtainConnectionSocket(HttpFile* file);

// Sends all `length` bytes under the idle timeout: 0, 1410 or 1420.
int32_t SendAll(HttpFile* file, const uint8_t* data, uint32_t length);

}  // namespace netrill
