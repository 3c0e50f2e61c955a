// Where a request goes: the "proxy" setting as a URL, the request target in
// origin form ("/path?query") or absolute form ("http://host:port/path?query"),
// and a redirect's Location resolved against the request it answers. No
// fragment and no "user:password@" ever reaches a target.
#pragma once

namespace netrill {

// A proxy setting as a URL: "host:port" without a scheme is taken as
// "http://host:port". A new "proxyurl" block, or null: *otherScheme tells
// whether the setting names another scheme, else memory is short.
char* ProxyUrl(const char* setting, bool* otherScheme);

// Proxied: the absolute form as a proxy is sent it, without the zone of an
// IPv6 address, which names an interface of this machine only.
enum class TargetForm { Origin, Absolute, Proxied };

// The request target of a request text (a URL as it goes on the wire): the
// path and query after its server part, "/" when there is no path; in absolute
// form preceded by "http://" and the server part without credentials (and,
// proxied, without a zone). A new "target" block, or null when memory is
// short or the text is shorter than the scheme prefix.
char* RequestTargetOf(const char* requestText, TargetForm form);

enum class LocationResult { Ok, Secure, OtherScheme, BadServer, NoMemory };
const char* LocationResultText(LocationResult result);

// Resolves a Location value against `base`, the absolute target of the
// request it answers, the way a relative reference is resolved: dot segments
// are removed, a query or fragment alone keeps the base's path. Bytes that
// cannot stand in a request line become escapes; escapes already there are
// kept. An absolute https:// Location, which only kestrel can fetch, is
// checked and escaped the same way and gives Secure. On Ok and Secure,
// *resolved is a new "location" block; other schemes give OtherScheme.
LocationResult ResolveLocation(const char* base, const char* location, char** resolved);

}  // namespace netrill
