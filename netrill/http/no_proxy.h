// The hosts a request reaches without the proxy: the "noproxy" setting, a
// list written the way the no_proxy environment variable is.
#pragma once

namespace netrill {

// True when `list` names `host`, a URL's host as split from its server part.
// The entries of the list are separated by commas or spaces:
//  - "*" names every host;
//  - a name names itself and every name below it: "example.com" and
//    ".example.com" both cover "example.com" and "a.example.com";
//  - an address names itself alone, written whole: "127.0.0.1", "::1" or
//    "[::1]"; it never matches by its end, so "0.0.1" names no host;
//  - an IPv4 range in CIDR form, "127.0.0.0/8", names the dotted addresses in
//    it. IPv6 ranges ("::1/128") are not understood and name nothing.
// Letter case is ignored. An empty or null list names no host.
bool NoProxyMatches(const char* list, const char* host);

}  // namespace netrill
