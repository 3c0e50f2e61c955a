// The plugin-wide pool of kept connections: a connection whose answer ended
// cleanly waits here, its socket released, for the next open to the same
// place. Workers put connections in, openers take them out; every call is
// safe from any thread once StartConnectionPool has run.
//
// A key names where a connection goes and with what: the caller makes it
// (the peer, its port, whether it is a proxy, and the credentials the
// requests on it carried), and the pool compares keys byte for byte, so two
// opens share a connection only when they would have made the same one.
#pragma once

#include <cstdint>

#include "net/connection.h"

namespace netrill {

constexpr int KeptPerKey = 4;
constexpr int KeptInAll = 64;
// The longest a kept connection waits for its next request.
constexpr uint32_t KeptIdleSeconds = 15;

// Makes the pool's lock. False when it cannot be had: the pool then keeps
// nothing and every connection is closed as without it.
bool StartConnectionPool();
// Closes every kept connection and frees the lock. No thread may use the
// pool by then (ClosePlugin: every file is closed).
void StopConnectionPool();
// Closes every kept connection; the pool stays usable.
void EmptyConnectionPool();

// Keeps `conn` under `key` for at most `idleSeconds` (and never more than
// KeptIdleSeconds). The connection must be attached to the calling thread's
// socket handle, with nothing unread; its socket is released, so any thread
// may take it. When the key has KeptPerKey connections its oldest is closed,
// and when the pool holds KeptInAll the oldest of all; a connection that
// cannot be kept (no pool, no memory, the release refused, an idle time of
// 0) is closed. Either way the caller no longer owns `conn`.
void KeepConnection(const char* key, TcpConnection* conn, uint32_t idleSeconds);

// The most recently kept connection under `key` that is still quiet (open,
// nothing to read), obtained into `iface` and attached to it with its
// counters cleared; null when there is none. Every connection looked at on
// the way and found unfit, and every one past its idle time, is closed.
TcpConnection* TakeKeptConnection(const char* key, platform::Interface* iface);

// For tests: the connections kept under `key` (null: in all). The pool's
// clock moves on with test_hooks::AdvancePoolClock.
int KeptConnectionCount(const char* key);

}  // namespace netrill
