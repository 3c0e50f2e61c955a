// The proxy of each request. The host is read from the URL's text as
// written, not from libcurl's parse, which rewrites some addresses ("127.1")
// and keeps an IPv6 zone apart: the no-proxy list must see what Netrill's
// own connections see.
#include "proxy_choice.h"

#include <strings.h>

#include <cstring>

#include "http/no_proxy.h"

namespace kestrel {
namespace {

bool HasScheme(const char* url, const char* scheme) {
    const size_t length = std::strlen(scheme);
    return strncasecmp(url, scheme, length) == 0 && std::strncmp(url + length, "://", 3) == 0;
}

// The text between "[" and "]" of a bracketed host, its zone's "%25" as "%".
void CopyBracketed(const char* start, const char* end, char* out) {
    size_t n = 0;
    for (const char* p = start; p < end; ++p) {
        out[n++] = *p;
        if (*p == '%' && end - p > 2 && p[1] == '2' && p[2] == '5') p += 2;
    }
    out[n] = '\0';
}

}  // namespace

bool SplitHost(const char* url, char* out, size_t size) {
    const char* slashes = std::strstr(url, "://");
    if (slashes == nullptr || size <= std::strlen(url)) return false;
    const char* part = slashes + 3;
    const char* end = part + std::strcspn(part, "/?#");
    for (const char* p = part; p < end; ++p) {
        if (*p == '@') part = p + 1;
    }
    if (*part == '[') {
        const char* close = static_cast<const char*>(std::memchr(part, ']', static_cast<size_t>(end - part)));
        CopyBracketed(part + 1, close != nullptr ? close : end, out);
        return true;
    }
    const char* colon = static_cast<const char*>(std::memchr(part, ':', static_cast<size_t>(end - part)));
    const size_t length = static_cast<size_t>((colon != nullptr ? colon : end) - part);
    std::memcpy(out, part, length);
    out[length] = '\0';
    return true;
}

const char* ChooseProxy(const ProxySettings& settings, const char* url, char* hostBuffer, size_t size) {
    const char* proxy = nullptr;
    if (HasScheme(url, "http")) {
        proxy = settings.httpProxy;
    } else if (HasScheme(url, "https") || HasScheme(url, "ftp")) {
        proxy = settings.httpsProxy;
    }
    if (proxy == nullptr || proxy[0] == '\0' || !SplitHost(url, hostBuffer, size)) return "";
    return netrill::NoProxyMatches(settings.noProxy, hostBuffer) ? "" : proxy;
}

}  // namespace kestrel
