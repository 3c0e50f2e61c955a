// Where one request goes and what it carries: the peer it connects to (the
// server, or the proxy), the target and Host header it names, the
// credentials for each, and the key under which its connection may be kept.
// A route is made for each request of an open, redirects included; the one
// whose answer the file took is kept for the requests that come later for
// the same resource (a resume).
#pragma once

#include <cstdint>

#include "base/trace.h"
#include "http/partial_answer.h"
#include "http/request.h"
#include "http/url.h"
#include "net/setup.h"

namespace netrill {

struct Route {
    Peer peer = Peer::Server;
    const char* peerHost = nullptr;
    uint16_t peerPort = 0;
    const char* target = nullptr;      // the request target as it goes out
    const char* hostHeader = nullptr;  // the Host header's value
    Credentials auth{};                // the origin's, as Authorization
    Credentials proxyAuth{};           // the proxy's, as Proxy-Authorization
    // With "keepalive", the key of the connections this route makes
    // (MakePoolKey); null: its connection is not kept.
    const char* poolKey = nullptr;
};

// The credentials written in a URL and the server they were written for:
// they go only to that host and port, and a redirect elsewhere drops them
// unless it carries its own.
struct CredentialScope {
    ServerPart target{};
    char host[CredentialSize] = {};
    uint16_t port = 0;

    void Update(const ServerPart& server);
};

// The proxy a route may go through: null `proxy` for none; "noproxy"'s text
// names the hosts reached without it.
struct ProxyChoice {
    const ServerPart* proxy = nullptr;
    const char* noProxy = "";
};

// What a route is made from.
struct RouteFrom {
    const char* writtenUrl;  // the URL as written: its server part and, through a proxy, its Host
    const char* escapedUrl;  // the URL as the request line writes it
    const char* what;        // the URL's name in reasons: "the URL", "the Location"
    ProxyChoice proxy;
    bool keepAlive;
};

// The blocks a made route points into; FreeRouteTexts frees them.
struct RouteTexts {
    char* host = nullptr;           // the URL's server part, split ("host")
    char* hostHeader = nullptr;     // "realhost"
    char* absoluteUrl = nullptr;    // the absolute target, which a Location is resolved against
    char* proxiedTarget = nullptr;  // through the proxy: the target it is sent
    char* poolKey = nullptr;        // "poolkey"
};
void FreeRouteTexts(RouteTexts* texts);

// Makes the route of a request for `from`'s URL: split, the proxy chosen by
// "noproxy", the Host header, the target, the credentials in `scope`
// (updated by the URL's own) and, with "keepalive", the pool key. False with
// the reason given; `texts` are the caller's to free either way.
bool MakeRoute(const RouteFrom& from, CredentialScope* scope, RouteTexts* texts, Route* route, ReasonText* reason);

// Splits the server part of `source` (after `prefixLength` bytes of scheme)
// into a new block `*buffer` ("host" or `label`) and `part`; `what` names the
// source in the reason. The caller frees `*buffer` either way.
bool SplitServer(const char* source, const char* label, char** buffer, ServerPart* part, const char* what,
                 ReasonText* reason, size_t prefixLength = SchemePrefixLength);

// A proxy setting (`name`, its text `setting`) as a URL in *url, split into
// *host and *part; both are new blocks the caller frees. False with the
// reason given, which names the setting.
bool SplitProxySetting(const char* name, const char* setting, char** url, char** host, ServerPart* part,
                       ReasonText* reason);

// What tells the resource apart from another version of it: the validator of
// the answer taken, and the resource's whole length (the part before an
// offset included), 0 with `totalKnown` false when the answer did not tell.
struct Identity {
    Validator validator{};
    uint64_t total = 0;
    bool totalKnown = false;
};

// A route and the identity of the resource it reached, kept beyond the open
// for the later requests of the file: one block ("route"), the texts behind
// the record. `resumable` says whether a request for the rest may be made.
struct KeptRoute {
    Route route;
    Identity identity;
    bool resumable;
};
KeptRoute* KeepRoute(const Route& route, const Identity& identity, bool resumable);
// Null: nothing.
void FreeKeptRoute(KeptRoute* kept);

}  // namespace netrill
