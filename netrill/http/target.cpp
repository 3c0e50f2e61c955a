// Request targets, the proxy setting and redirect Locations. Every text made
// here is a new host block that the caller frees.
#include "http/target.h"

#include <cstring>

#include "base/plugin_state.h"
#include "http/url.h"

namespace netrill {
namespace {

constexpr char HttpPrefix[] = "http://";
constexpr char HttpsPrefix[] = "https://";

bool StartsWithHttp(const char* text) { return host::Strnicmp(text, HttpPrefix, SchemePrefixLength) == 0; }
bool StartsWithHttps(const char* text) { return host::Strnicmp(text, HttpsPrefix, SecurePrefixLength) == 0; }

// The scheme prefix of an absolute URL made here: "https://" or "http://".
size_t PrefixLengthOf(const char* url) { return StartsWithHttps(url) ? SecurePrefixLength : SchemePrefixLength; }

char* AllocText(size_t size, const char* label) {
    return static_cast<char*>(host::Alloc(size, host::Clear::No, label));
}

// Length of a scheme ("http", "ftp", ...) at the start of a reference, or 0.
size_t SchemeLength(const char* text) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return 0;
    size_t i = 1;
    while (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '-' || text[i] == '.') {
        ++i;
    }
    return text[i] == ':' ? i : 0;
}

bool PathHas(const char* path, size_t in, size_t length, const char* piece) {
    const size_t n = std::strlen(piece);
    return length - in >= n && std::memcmp(path + in, piece, n) == 0;
}

bool PathEndsWith(const char* path, size_t in, size_t length, const char* piece) {
    return length - in == std::strlen(piece) && PathHas(path, in, length, piece);
}

// Removes "." and ".." segments from the `length` bytes of an absolute path,
// in place; the new length.
size_t RemoveDotSegments(char* path, size_t length) {
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        if (PathHas(path, in, length, "/./")) {
            in += 2;
        } else if (PathEndsWith(path, in, length, "/.")) {
            path[out++] = '/';
            in = length;
        } else if (PathHas(path, in, length, "/../") || PathEndsWith(path, in, length, "/..")) {
            const bool last = PathEndsWith(path, in, length, "/..");
            in += 3;
            // Drop the last segment written, with its "/".
            while (out > 0 && path[out - 1] != '/') --out;
            if (out > 0) --out;
            if (last) path[out++] = '/';
        } else {
            do {
                path[out++] = path[in++];
            } while (in < length && path[in] != '/');
        }
    }
    return out;
}

// The dot segments of the path of an absolute http or https URL go; query
// and fragment stay as written.
void NormalisePath(char* url) {
    const size_t prefix = PrefixLengthOf(url);
    char* path = url + prefix + ServerPartLength(url, prefix);
    const size_t length = std::strcspn(path, "?#");
    const size_t kept = RemoveDotSegments(path, length);
    std::memmove(path + kept, path + length, std::strlen(path + length) + 1);
}

// Bytes that cannot stand in a request line become escapes; escapes already
// there are kept.
char* EscapeForRequestLine(const char* text) {
    char* out = AllocText(3 * std::strlen(text) + 1, "location");
    if (out != nullptr) EscapeRequestLineBytes(text, out);
    return out;
}

// A relative reference (no scheme, no "//") merged with the base, which is an
// absolute target: "http://server/path?query".
void MergeRelative(const char* base, const char* reference, char* merged, size_t size) {
    const size_t originLength = SchemePrefixLength + static_cast<size_t>(ServerPartLength(base));
    const char* basePath = base + originLength;
    const int pathLength = static_cast<int>(std::strcspn(basePath, "?#"));
    const int origin = static_cast<int>(originLength);
    if (reference[0] == '/') {
        host::Format(merged, size, "%.*s%s", origin, base, reference);
    } else if (reference[0] == '?') {
        host::Format(merged, size, "%.*s%.*s%s", origin, base, pathLength, basePath, reference);
    } else if (reference[0] == '#' || reference[0] == '\0') {
        host::Format(merged, size, "%.*s%.*s%s", origin, base, static_cast<int>(std::strcspn(basePath, "#")), basePath,
                     reference);
    } else {
        int directory = pathLength;
        while (directory > 0 && basePath[directory - 1] != '/') --directory;
        host::Format(merged, size, "%.*s%.*s%s%s", origin, base, directory, basePath, directory == 0 ? "/" : "",
                     reference);
    }
}

// A server part with a byte no host name holds would put that byte into a
// Host header or a proxy's request line.
bool ServerPartIsClean(const char* url) {
    const size_t prefix = PrefixLengthOf(url);
    const long length = ServerPartLength(url, prefix);
    for (long i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(url[prefix + static_cast<size_t>(i)]);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return length > 0;
}

}  // namespace

char* ProxyUrl(const char* setting, bool* otherScheme) {
    const bool schemeGiven = std::strstr(setting, "://") != nullptr;
    *otherScheme = schemeGiven && !StartsWithHttp(setting);
    if (*otherScheme) return nullptr;
    const size_t size = std::strlen(setting) + SchemePrefixLength + 1;
    char* url = AllocText(size, "proxyurl");
    if (url != nullptr) host::Format(url, size, "%s%s", schemeGiven ? "" : HttpPrefix, setting);
    return url;
}

char* RequestTargetOf(const char* requestText, TargetForm form) {
    const long serverLength = ServerPartLength(requestText);
    if (serverLength < 0) return nullptr;
    const char* server = requestText + SchemePrefixLength;
    const char* rest = server + serverLength;
    const int pathAndQuery = static_cast<int>(std::strcspn(rest, "#"));
    const char* slash = rest[0] == '/' ? "" : "/";
    const size_t size = SchemePrefixLength + static_cast<size_t>(serverLength) + pathAndQuery + 2;
    char* target = AllocText(size, "target");
    if (target == nullptr) return nullptr;
    if (form == TargetForm::Origin) {
        host::Format(target, size, "%s%.*s", slash, pathAndQuery, rest);
        return target;
    }
    // The credentials go in their own header, never in the request line.
    const char* hostStart = server;
    for (const char* p = server; p < rest; ++p) {
        if (*p == '@') hostStart = p + 1;
    }
    host::Format(target, size, "%s%.*s%s%.*s", HttpPrefix, static_cast<int>(rest - hostStart), hostStart, slash,
                 pathAndQuery, rest);
    if (form == TargetForm::Proxied) DropZone(target + SchemePrefixLength);
    return target;
}

const char* LocationResultText(LocationResult result) {
    switch (result) {
        case LocationResult::Ok: return "fine";
        case LocationResult::Secure: return "leads to https://";
        case LocationResult::OtherScheme: return "is not an http:// URL";
        case LocationResult::BadServer: return "has a host part that is empty or holds a control character or space";
        case LocationResult::NoMemory: return "cannot be resolved: out of memory";
    }
    return "refused";
}

LocationResult ResolveLocation(const char* base, const char* location, char** resolved) {
    *resolved = nullptr;
    const bool absolute = SchemeLength(location) != 0;
    const bool secure = absolute && StartsWithHttps(location);
    if (absolute && !secure && !StartsWithHttp(location)) return LocationResult::OtherScheme;
    const size_t size = std::strlen(base) + std::strlen(location) + SchemePrefixLength + 2;
    char* merged = AllocText(size, "location");
    if (merged == nullptr) return LocationResult::NoMemory;
    if (absolute) {
        host::Format(merged, size, "%s", location);
    } else if (location[0] == '/' && location[1] == '/') {
        host::Format(merged, size, "http:%s", location);
    } else {
        MergeRelative(base, location, merged, size);
    }
    LocationResult result = LocationResult::BadServer;
    if (ServerPartIsClean(merged)) {
        NormalisePath(merged);
        *resolved = EscapeForRequestLine(merged);
        if (*resolved == nullptr) {
            result = LocationResult::NoMemory;
        } else {
            result = secure ? LocationResult::Secure : LocationResult::Ok;
        }
    }
    host::Free(merged);
    return result;
}

}  // namespace netrill
