// The key of a kept connection.
#include "fileio/pool_key.h"

#include <cstring>

#include "base/plugin_state.h"

namespace netrill {
namespace {

// "<length>:<text>;", or "-;" for no text; `out` has room (see MakePoolKey).
size_t AppendPart(char* out, size_t room, const char* text) {
    if (text == nullptr) return static_cast<size_t>(host::Format(out, room, "-;"));
    // For example, host "a.b" gives "3:a.b;". The length prefix keeps a text that contains ';' or
    // ':' from running into the next part.
    return static_cast<size_t>(host::Format(out, room, "%zu:%s;", std::strlen(text), text));
}

}  // namespace

char* MakePoolKey(Peer peer, const char* host, uint16_t port, Credentials auth, Credentials proxyAuth) {
    const char* parts[] = {host, auth.user, auth.password, proxyAuth.user, proxyAuth.password};
    // Each part gets room for its text plus 24 bytes, enough for a length of up to 20 decimal
    // digits with its colon and semicolon; a null part only needs "-;".
    size_t size = sizeof "proxy:65535;";
    for (const char* part : parts) size += (part != nullptr ? std::strlen(part) : 0) + 24;
    char* key = static_cast<char*>(host::Alloc(size, host::Clear::No, "poolkey"));
    if (key == nullptr) return nullptr;
    size_t used = static_cast<size_t>(host::Format(key, size, "%s:%u;", peer == Peer::Proxy ? "proxy" : "server",
                                                   static_cast<unsigned>(port)));
    // The parts go in a fixed order: host, origin user and password, then proxy user and password.
    // Each is written where the last one ended, in the room left.
    for (const char* part : parts) used += AppendPart(key + used, size - used, part);
    return key;
}

}  // namespace netrill
