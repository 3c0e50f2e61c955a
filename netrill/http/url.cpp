#include "http/url.h"

#include <cstring>

#include "plugin/plugin_state.h"

namespace netrill {
namespace {

constexpr char HttpPrefix[] = "http://";
constexpr char EscapedHttpPrefix[] = "http%3A%2F%2F";
constexpr char Hex[] = "0123456789abcdef";

bool StartsWithIgnoringCase(const char* text, const char* prefix) {
    return host::Strnicmp(text, prefix, std::strlen(prefix)) == 0;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool CopyCredential(char* out, const char* from, size_t length) {
    if (length >= CredentialSize) return false;
    std::memcpy(out, from, length);
    out[length] = '\0';
    return true;
}

// "user:password@" in front of the host; the password may itself hold ":" and "@".
bool SplitCredentials(char* part, ServerPart* out, char** rest) {
    char* at = std::strrchr(part, '@');
    *rest = part;
    if (at == nullptr) return true;
    char* colon = std::strchr(part, ':');
    if (colon == nullptr || colon == part || colon > at || colon[1] == '@') return false;
    if (!CopyCredential(out->user, part, static_cast<size_t>(colon - part))) return false;
    if (!CopyCredential(out->password, colon + 1, static_cast<size_t>(at - colon - 1))) return false;
    out->credentials = true;
    *rest = at + 1;
    return true;
}

bool SplitPort(char* hostAndPort, ServerPart* out) {
    out->host = hostAndPort;
    char* colon = std::strchr(hostAndPort, ':');
    if (colon == nullptr) {
        out->port = 80;
        return true;
    }
    if (colon[1] < '0' || colon[1] > '9') return false;
    out->port = static_cast<uint16_t>(host::Strtol(colon + 1, nullptr, 10));
    *colon = '\0';
    return true;
}

// Length of a scheme ("http", "ftp", ...) at the start of a reference, or 0.
size_t SchemeLength(const char* text) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return 0;
    size_t i = 1;
    while (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '-' ||
           text[i] == '.') {
        ++i;
    }
    return text[i] == ':' ? i : 0;
}

// Removes "." and ".." segments from a path in place.
void RemoveDotSegments(char* path) {
    char* out = path;
    const char* in = path;
    while (*in != '\0') {
        if (std::strncmp(in, "/./", 3) == 0) {
            in += 2;
        } else if (std::strcmp(in, "/.") == 0) {
            *out++ = '/';
            break;
        } else if (std::strncmp(in, "/../", 4) == 0 || std::strcmp(in, "/..") == 0) {
            bool last = in[3] == '\0';
            in += 3;
            // Drop the last segment written, with its "/".
            while (out > path && *(out - 1) != '/') --out;
            if (out > path) --out;
            if (last) {
                *out++ = '/';
                break;
            }
        } else {
            do {
                *out++ = *in++;
            } while (*in != '\0' && *in != '/');
        }
    }
    *out = '\0';
}

// Bytes that cannot stand in a request line become escapes; escapes already
// there are kept.
char* EscapeForRequestLine(const char* text) {
    size_t length = std::strlen(text);
    char* out = static_cast<char*>(host::Alloc(3 * length + 2, host::Clear::No, "location"));
    if (out == nullptr) return nullptr;
    char* cursor = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p <= 0x20 || *p >= 0x7F) {
            *cursor++ = '%';
            *cursor++ = Hex[*p >> 4];
            *cursor++ = Hex[*p & 15];
        } else {
            *cursor++ = static_cast<char>(*p);
        }
    }
    *cursor = '\0';
    return out;
}

}  // namespace

bool AcceptsUrl(const char* url, int32_t useKestrel) {
    if (useKestrel == 0) {
        return StartsWithIgnoringCase(url, HttpPrefix) || StartsWithIgnoringCase(url, EscapedHttpPrefix);
    }
    bool named = std::strstr(url, "://") != nullptr || std::strstr(url, "%3A%2F%2F") != nullptr;
    return named && thePlugin.kestrelFunctions != nullptr;
}

bool NeedsEscape(uint8_t b) {
    if (b <= 0x20 || b > 0x7A) return true;
    return std::strchr("\"<>%\\^[]`+$,", b) != nullptr;
}

void EscapeUrl(const char* url, char* out) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p != 0; ++p) {
        if (NeedsEscape(*p)) {
            host::Format(out, 4, "%%%02x", *p);
            out += 3;
        } else {
            *out++ = static_cast<char>(*p);
        }
    }
    *out = '\0';
}

bool DecodeUrl(const char* url, char* out) {
    size_t i = 0;
    while (url[i] != '\0') {
        if (url[i] != '%') {
            *out++ = url[i++];
            continue;
        }
        // At most two characters, and a sign or blank is no hexadecimal digit.
        char digits[3] = {0, 0, 0};
        size_t n = 0;
        while (n < 2 && IsHexDigit(url[i + 1 + n])) {
            digits[n] = url[i + 1 + n];
            ++n;
        }
        if (n == 0) return false;
        long value = host::Strtol(digits, nullptr, 16);
        if (NeedsEscape(static_cast<uint8_t>(value))) {
            std::memcpy(out, url + i, n + 1);
            out += n + 1;
        } else {
            *out++ = static_cast<char>(value);
        }
        i += n + 1;
    }
    *out = '\0';
    return true;
}

long ServerPartLength(const char* source) {
    if (strnlen(source, SchemePrefixLength) < SchemePrefixLength) return -1;
    const char* part = source + SchemePrefixLength;
    const char* slash = std::strchr(part, '/');
    return slash != nullptr ? slash - part : static_cast<long>(std::strlen(part));
}

bool SplitServerPart(const char* source, char* buffer, ServerPart* out) {
    out->user[0] = '\0';
    out->password[0] = '\0';
    out->credentials = false;
    long length = ServerPartLength(source);
    if (length < 0) return false;
    std::memcpy(buffer, source + SchemePrefixLength, static_cast<size_t>(length));
    buffer[length] = '\0';
    char* rest = nullptr;
    if (!SplitCredentials(buffer, out, &rest)) return false;
    return SplitPort(rest, out);
}

const char* RequestTarget(const char* requestText) {
    if (strnlen(requestText, SchemePrefixLength) < SchemePrefixLength) return nullptr;
    return std::strchr(requestText + SchemePrefixLength, '/');
}

char* ResolveLocation(const char* base, const char* location) {
    size_t scheme = SchemeLength(location);
    if (scheme != 0) {
        // Absolute: only http is ours.
        return StartsWithIgnoringCase(location, HttpPrefix) ? EscapeForRequestLine(location) : nullptr;
    }
    long authority = ServerPartLength(base);
    if (authority < 0) return nullptr;
    const size_t originLength = SchemePrefixLength + static_cast<size_t>(authority);  // "http://host:port"
    const char* basePath = base + originLength;  // "/dir/name?query" or ""
    size_t size = std::strlen(base) + std::strlen(location) + 3;
    char* merged = static_cast<char*>(host::Alloc(size, host::Clear::No, "location"));
    if (merged == nullptr) return nullptr;

    if (location[0] == '/' && location[1] == '/') {
        host::Format(merged, size, "http:%s", location);
    } else if (location[0] == '/') {
        host::Format(merged, size, "%.*s%s", static_cast<int>(originLength), base, location);
    } else if (location[0] == '?' || location[0] == '#' || location[0] == '\0') {
        size_t keep = std::strcspn(basePath, location[0] == '#' ? "#" : "?#");
        host::Format(merged, size, "%.*s%s", static_cast<int>(originLength + keep), base, location);
    } else {
        // Relative path: merge with the directory of the base path.
        size_t pathLength = std::strcspn(basePath, "?#");
        size_t directory = pathLength;
        while (directory > 0 && basePath[directory - 1] != '/') --directory;
        if (directory == 0) {
            host::Format(merged, size, "%.*s/%s", static_cast<int>(originLength), base, location);
        } else {
            host::Format(merged, size, "%.*s%s", static_cast<int>(originLength + directory), base, location);
        }
    }
    if (!(location[0] == '/' && location[1] == '/')) {
        char* path = merged + originLength;
        size_t pathEnd = std::strcspn(path, "?#");
        char saved = path[pathEnd];
        if (saved == '\0') {
            RemoveDotSegments(path);
        } else {
            // Only the path takes part; the query stays as written.
            size_t restLength = std::strlen(path + pathEnd);
            char* rest = static_cast<char*>(host::Alloc(restLength + 1, host::Clear::No, "location"));
            if (rest == nullptr) {
                host::Free(merged);
                return nullptr;
            }
            std::memcpy(rest, path + pathEnd, restLength + 1);
            path[pathEnd] = '\0';
            RemoveDotSegments(path);
            std::strcat(path, rest);
            host::Free(rest);
        }
    }
    char* escaped = EscapeForRequestLine(merged);
    host::Free(merged);
    return escaped;
}

}  // namespace netrill
