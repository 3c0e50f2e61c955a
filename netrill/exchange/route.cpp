// Making the route of a request, and keeping the one a file's answer came by.
#include "exchange/route.h"

#include <cstring>
#include <new>

#include "base/plugin_state.h"
#include "exchange/keep_alive.h"
#include "http/no_proxy.h"
#include "http/target.h"

namespace netrill {
namespace {

char* AllocText(size_t size, const char* label) {
    return static_cast<char*>(host::Alloc(size, host::Clear::No, label));
}

void FreeText(char** buffer) {
    host::Free(*buffer);
    *buffer = nullptr;
}

// Through a proxy the Host header names the target as written, port
// included, without any user:password@ and without an IPv6 address's zone.
char* ProxiedHostHeader(const char* writtenUrl) {
    // The server part is measured on the URL as written and taken from just after the scheme
    // prefix.
    const long length = ServerPartLength(writtenUrl);
    const char* part = writtenUrl + SchemePrefixLength;
    const char* start = part;
    for (const char* p = part; p < part + length; ++p) {
        if (*p == '@') start = p + 1;
    }
    const size_t hostLength = static_cast<size_t>(part + length - start);
    char* header = AllocText(hostLength + 1, "realhost");
    if (header == nullptr) return nullptr;
    std::memcpy(header, start, hostLength);
    header[hostLength] = '\0';
    DropZone(header);
    return header;
}

// Straight to the server the Host header names it with its port, unless that
// is http's own 80: a server that builds its redirects from Host would
// otherwise send the client to port 80.
char* DirectHostHeader(const ServerPart& server) {
    // Room for the host as WriteHostForHeader writes it, HostHeaderGrowth bytes more than the bare
    // host, plus the NUL; `size` then adds room for ":65535".
    const size_t hostSize = std::strlen(server.host) + HostHeaderGrowth + 1;
    const size_t size = hostSize + sizeof ":65535";
    char* header = AllocText(size, "realhost");
    if (header == nullptr) return nullptr;
    WriteHostForHeader(server, header, hostSize);
    // Port 8080 gives "host:8080"; port 80 gives just "host".
    if (server.port != 80) {
        const size_t used = std::strlen(header);
        host::Format(header + used, size - used, ":%u", static_cast<unsigned>(server.port));
    }
    return header;
}

// A null text takes no room in the block, and a present one takes its NUL as well.
size_t TextSize(const char* text) { return text != nullptr ? std::strlen(text) + 1 : 0; }

// Copies `text` to *cursor and moves the cursor past it; null stays null.
const char* Place(const char* text, char** cursor) {
    // Null stays null, so an absent credential or pool key in the copy stays absent.
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = *cursor;
    std::memcpy(copy, text, size);
    *cursor += size;
    return copy;
}

}  // namespace

void CredentialScope::Update(const ServerPart& server) {
    // A URL carrying user:password sets the scope: its credentials, host and port become the ones
    // later requests use.
    if (server.credentials) {
        target = server;
        std::strncpy(host, server.host, CredentialSize - 1);
        port = server.port;
        return;
    }
    if (target.credentials && (host::Stricmp(host, server.host) != 0 || port != server.port)) {
        target.credentials = false;
    }
}

void FreeRouteTexts(RouteTexts* texts) {
    // Each pointer is set to null once freed, so the texts can be filled again by the next
    // MakeRoute.
    for (char** buffer :
         {&texts->host, &texts->hostHeader, &texts->absoluteUrl, &texts->proxiedTarget, &texts->poolKey}) {
        FreeText(buffer);
    }
}

bool SplitServer(const char* source, const char* label, char** buffer, ServerPart* part, const char* what,
                 ReasonText* reason, size_t prefixLength) {
    const long length = ServerPartLength(source, prefixLength);
    // A negative length means the source has no server part to split.
    if (length < 0) {
        reason->Give("no host in %s", what);
        return false;
    }
    *buffer = AllocText(static_cast<size_t>(length) + 2, label);
    if (*buffer == nullptr) {
        reason->Give("out of memory");
        return false;
    }
    const SplitResult split = SplitServerPart(source, *buffer, part, prefixLength);
    // The reason names `what`, so a failure says whether the URL, the Location or a proxy setting
    // was at fault.
    if (split != SplitResult::Ok) reason->Give("%s: %s", what, SplitResultText(split));
    return split == SplitResult::Ok;
}

bool SplitProxySetting(const char* name, const char* setting, char** url, char** host, ServerPart* part,
                       ReasonText* reason) {
    bool otherScheme = false;
    *url = ProxyUrl(setting, &otherScheme);
    if (*url == nullptr) {
        if (otherScheme) {
            reason->Give("the \"%s\" setting names a scheme other than http://", name);
        } else {
            reason->Give("out of memory");
        }
        return false;
    }
    char what[40];
    host::Format(what, sizeof what, "the \"%s\" setting", name);
    // The proxy's host is split into its own buffer, separate from the URL ProxyUrl returned.
    return SplitServer(*url, "proxyhost", host, part, what, reason);
}

bool MakeRoute(const RouteFrom& from, CredentialScope* scope, RouteTexts* texts, Route* route, ReasonText* reason) {
    ServerPart server;
    if (!SplitServer(from.writtenUrl, "host", &texts->host, &server, from.what, reason)) return false;
    scope->Update(server);
    const ServerPart* proxy = from.proxy.proxy;
    // A server host matched by the noproxy setting is reached directly even though a proxy is set.
    const bool viaProxy = proxy != nullptr && !NoProxyMatches(from.proxy.noProxy, server.host);
    if (proxy != nullptr && !viaProxy) Trace("%s is in \"noproxy\": not through the proxy", server.host);
    texts->hostHeader = viaProxy ? ProxiedHostHeader(from.writtenUrl) : DirectHostHeader(server);
    // The Location is resolved against the absolute target with its zone:
    // the zone still picks the interface of the next connection.
    texts->absoluteUrl = RequestTargetOf(from.escapedUrl, TargetForm::Absolute);
    // Only a request through a proxy needs the proxied form of the target.
    if (viaProxy) texts->proxiedTarget = RequestTargetOf(from.escapedUrl, TargetForm::Proxied);
    if (texts->hostHeader == nullptr || texts->absoluteUrl == nullptr ||
        (viaProxy && texts->proxiedTarget == nullptr)) {
        reason->Give("out of memory");
        return false;
    }
    const ServerPart& peer = viaProxy ? *proxy : server;
    *route = {};
    route->peer = viaProxy ? Peer::Proxy : Peer::Server;
    route->peerHost = peer.host;
    route->peerPort = peer.port;
    // The absolute target always has a path: the origin form is that path.
    route->target = viaProxy ? texts->proxiedTarget
                             : texts->absoluteUrl + SchemePrefixLength + ServerPartLength(texts->absoluteUrl);
    route->hostHeader = texts->hostHeader;
    // The origin's credentials come from the scope rather than this URL, so they follow redirects
    // that stay on the same host and port.
    if (scope->target.credentials) route->auth = {scope->target.user, scope->target.password};
    if (viaProxy && proxy->credentials) route->proxyAuth = {proxy->user, proxy->password};
    if (from.keepAlive) {
        // The key names the peer actually connected to, the proxy when there is one, with both
        // credentials, so a pooled connection is shared only by requests to that peer with those
        // same credentials.
        texts->poolKey = MakePoolKey(route->peer, peer.host, peer.port, route->auth, route->proxyAuth);
        if (texts->poolKey == nullptr) {
            reason->Give("out of memory");
            return false;
        }
        route->poolKey = texts->poolKey;
    }
    return true;
}

KeptRoute* KeepRoute(const Route& route, const Identity& identity, bool resumable) {
    const char* const texts[] = {route.peerHost,           route.target,        route.hostHeader,
                                 route.auth.user,          route.auth.password, route.proxyAuth.user,
                                 route.proxyAuth.password, route.poolKey,       identity.validator.text};
    // The KeptRoute and copies of all its texts share one block, the texts packed right after the
    // struct in the order placed below.
    size_t size = sizeof(KeptRoute);
    for (const char* text : texts) size += TextSize(text);
    void* block = host::Alloc(size, host::Clear::Yes, "route");
    if (block == nullptr) return nullptr;
    // The struct is first built with the caller's pointers; each Place below repoints one of them
    // into the block, so the kept route outlives the RouteTexts the route came from.
    auto* kept = new (block) KeptRoute{route, identity, resumable};
    char* cursor = static_cast<char*>(block) + sizeof(KeptRoute);
    Route& copy = kept->route;
    copy.peerHost = Place(route.peerHost, &cursor);
    copy.target = Place(route.target, &cursor);
    copy.hostHeader = Place(route.hostHeader, &cursor);
    copy.auth.user = Place(route.auth.user, &cursor);
    copy.auth.password = Place(route.auth.password, &cursor);
    copy.proxyAuth.user = Place(route.proxyAuth.user, &cursor);
    copy.proxyAuth.password = Place(route.proxyAuth.password, &cursor);
    copy.poolKey = Place(route.poolKey, &cursor);
    kept->identity.validator.text = Place(identity.validator.text, &cursor);
    return kept;
}

// One free releases the struct and every text placed after it, since all share the block.
void FreeKeptRoute(KeptRoute* kept) { host::Free(kept); }

}  // namespace netrill
