// Which proxy a request of a transfer goes through: chosen by kestrel for
// each request, redirects included, by the request's scheme and the same
// no-proxy judge as Netrill's own connections (http/no_proxy.h), with the
// host split from the URL as Netrill splits it. libcurl is then handed the
// proxy to use as it is, or none. Pure: no I/O.
#pragma once

#include <cstddef>

namespace kestrel {

// The proxy settings of a transfer, as the open tags give them; null: absent.
struct ProxySettings {
    const char* httpProxy = nullptr;   // for http:// requests
    const char* httpsProxy = nullptr;  // for https:// and ftp:// requests
    const char* noProxy = nullptr;     // the hosts reached without either
};

// The host of `url`'s server part as Netrill's direct connections split it:
// after any "user:password@", before any ":port"; an IPv6 address without
// its brackets and with its zone's "%25" read as "%" ("[fe80::1%25lo]" gives
// "fe80::1%lo"). Written into `out` (at least strlen(url) + 1 bytes); false
// when `url` has no "scheme://".
bool SplitHost(const char* url, char* out, size_t size);

// The proxy for a request to `url`: the one of its scheme, unless that is
// absent or empty, or the no-proxy list names its host; "" for a direct
// request. Other schemes go direct. `hostBuffer` holds strlen(url) + 1 bytes.
const char* ChooseProxy(const ProxySettings& settings, const char* url, char* hostBuffer, size_t size);

}  // namespace kestrel
