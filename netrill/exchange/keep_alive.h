// Kept connections, as the exchange decides them: how long an answer lets
// its connection wait for another request, the key it is kept under, and
// whether, once the body was read, it goes back to the pool.
#pragma once

#include <cstdint>

#include "http/head_reader.h"
#include "http/request.h"
#include "net/connection.h"
#include "net/setup.h"

namespace netrill {

// How long the answer lets its connection wait for another request: 0 when
// the server closes it (Connection: close, or HTTP/1.0 without keep-alive),
// or when its head is malformed or frames its body ambiguously, since a party
// on the way may then see the next request elsewhere in the stream; else its
// Keep-Alive timeout, or the pool's own limit without one.
uint32_t KeepSecondsOf(const char* statusLine, const HeadFields& fields);

// A "poolkey" block naming the peer (a server or a proxy), its host and port,
// and the credentials of the request: the origin's (Authorization) and the
// proxy's (Proxy-Authorization). Every part is written with its length, so
// no two different sets of parts make the same key. Null when memory is short.
//
// Both credentials belong in it: a proxy may tie its authentication to the
// connection, and so may a server, so a connection that carried one user's
// credentials never carries another user's request, nor one without any.
char* MakePoolKey(Peer peer, const char* host, uint16_t port, Credentials auth, Credentials proxyAuth);

// How the download on a connection ended, as far as keeping it goes.
struct AnswerEnd {
    bool complete;  // the body ended where its framing said, without an error
    bool resumed;   // it came in more than one answer: the last was a part of another
};

// Whether a connection (kept under `poolKey`, null for none) whose answer let
// it wait `keepSeconds` may go back to the pool after `end`: only after a
// complete body of the first answer. The connection must then also be
// clean (ConnectionIsClean), its chunked body's trailer read.
bool MayKeep(const char* poolKey, uint32_t keepSeconds, AnswerEnd end);

// Nothing waits on the connection: bytes past the body's end belong to no
// answer asked for, so whatever they are, the connection would be out of
// step with its requests.
bool ConnectionIsClean(TcpConnection* conn);

// Hands `conn` to the pool under `key` for `keepSeconds` (at most the pool's
// own limit); `shownUrl` names the file in the trace.
void ReturnToPool(const char* key, TcpConnection* conn, uint32_t keepSeconds, const char* shownUrl);

}  // namespace netrill
