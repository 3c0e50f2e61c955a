// The key under which a connection is kept for the next open: where it goes
// and with which credentials its requests went.
#pragma once

#include <cstdint>

#include "http/request.h"
#include "net/setup.h"

namespace netrill {

// A "poolkey" block naming the peer (a server or a proxy), its host and port,
// and the credentials of the request: the origin's (Authorization) and the
// proxy's (Proxy-Authorization). Every part is written with its length, so
// no two different sets of parts make the same key. Null when memory is short.
//
// Both credentials belong in it: a proxy may tie its authentication to the
// connection, and so may a server, so a connection that carried one user's
// credentials never carries another user's request, nor one without any.
char* MakePoolKey(Peer peer, const char* host, uint16_t port, Credentials auth, Credentials proxyAuth);

}  // namespace netrill
