// When a connection is kept, and under which key.
#include "exchange/keep_alive.h"

#include <algorithm>
#include <cstring>

#include "base/plugin_state.h"
#include "base/trace.h"
#include "net/connection_pool.h"

namespace netrill {
namespace {

// "<length>:<text>;", or "-;" for no text; `out` has room (see MakePoolKey).
size_t AppendPart(char* out, size_t room, const char* text) {
    // A missing text is written as "-;" and an empty one as "0:;", so the key tells them apart;
    // "ab" becomes "2:ab;".
    if (text == nullptr) return static_cast<size_t>(host::Format(out, room, "-;"));
    return static_cast<size_t>(host::Format(out, room, "%zu:%s;", std::strlen(text), text));
}

}  // namespace

uint32_t KeepSecondsOf(const char* statusLine, const HeadFields& fields) {
    // A status line starting "HTTP/1.1" is persistent by default; any other version is persistent
    // only when the head carried Connection: keep-alive.
    const bool persistent = std::strncmp(statusLine, "HTTP/1.1", 8) == 0 || fields.connectionKeepAlive;
    if (fields.connectionClose || !persistent) return 0;
    // A head that is malformed or frames its body ambiguously is never kept, even when the server
    // asked to keep it.
    if (HeadIsMalformed(fields) || FramingIsAmbiguous(statusLine, fields)) return 0;
    // The server's Keep-Alive value is returned uncapped; only the trace in ReturnToPool shows it
    // bounded by KeptIdleSeconds.
    return fields.keepAliveGiven ? fields.keepAliveSeconds : KeptIdleSeconds;
}

char* MakePoolKey(Peer peer, const char* host, uint16_t port, Credentials auth, Credentials proxyAuth) {
    const char* parts[] = {host, auth.user, auth.password, proxyAuth.user, proxyAuth.password};
    size_t size = sizeof "proxy:65535;";
    // Each part gets its own length plus 24 bytes, room for a length of up to 20 digits, its ':'
    // and ';'; a null part needs only the 2 bytes of "-;".
    for (const char* part : parts) size += (part != nullptr ? std::strlen(part) : 0) + 24;
    char* key = static_cast<char*>(host::Alloc(size, host::Clear::No, "poolkey"));
    if (key == nullptr) return nullptr;
    size_t used = static_cast<size_t>(
        host::Format(key, size, "%s:%u;", peer == Peer::Proxy ? "proxy" : "server", static_cast<unsigned>(port)));
    // Each part is written where the last one ended, with `used` counting the bytes Format
    // reports.
    for (const char* part : parts) used += AppendPart(key + used, size - used, part);
    return key;
}

bool MayKeep(const char* poolKey, uint32_t keepSeconds, AnswerEnd end) {
    // A resumed download is never pooled, even when its last part ended cleanly.
    return poolKey != nullptr && keepSeconds != 0 && end.complete && !end.resumed;
}

bool ConnectionIsClean(TcpConnection* conn) {
    // A null connection counts as not clean, so a missing connection is never handed to the pool.
    return conn != nullptr && ReceiveBufferIsEmpty(&conn->receive) && SocketIsQuiet(conn);
}

void ReturnToPool(const char* key, TcpConnection* conn, uint32_t keepSeconds, const char* shownUrl) {
    Trace("the connection of %s is kept for %u s", shownUrl,
          static_cast<unsigned>(std::min(keepSeconds, KeptIdleSeconds)));
    KeepConnection(key, conn, keepSeconds);
}

}  // namespace netrill
