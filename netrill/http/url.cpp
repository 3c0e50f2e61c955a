// URL preparation: the scheme test, escaping, decoding, splitting the server
// part, and the password-masked form that messages show.
#include "http/url.h"

#include <cstring>

#include "base/plugin_state.h"
#include "http/ipv6_literal.h"

namespace netrill {
namespace {

constexpr char HttpPrefix[] = "http://";
constexpr char EscapedHttpPrefix[] = "http%3A%2F%2F";

bool StartsWithIgnoringCase(const char* text, const char* prefix) {
    // Compares exactly strlen(prefix) bytes without regard to letter case, so a text shorter than
    // the prefix stops at its own terminator and does not match.
    return host::Strnicmp(text, prefix, std::strlen(prefix)) == 0;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsControlByte(uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

// Decodes the percent-escapes of a credential, `length` bytes at `from`,
// into `out` (CredentialSize bytes); a "%" without two hexadecimal digits
// after it stands for itself. The limit and the control bytes (a decoded NUL
// included) are judged on the decoded text.
enum class Decoded { Ok, Empty, TooLong, Control };
// Counts decoded bytes in n, not source bytes, so "a%41" (4 source bytes) gives "aA" and n = 2. An
// escape counts only when both of its digits lie inside `length`: a "%4" at the end is copied as
// "%" and "4".
Decoded DecodeCredential(const char* from, size_t length, char* out) {
    size_t n = 0;
    for (size_t in = 0; in < length; ++n) {
        // Checked before each byte is written: at n = 255 no room is left beside the terminator,
        // so a 256th decoded byte gives TooLong.
        if (n + 1 >= CredentialSize) return Decoded::TooLong;
        if (from[in] == '%' && in + 2 < length && IsHexDigit(from[in + 1]) && IsHexDigit(from[in + 2])) {
            const char digits[3] = {from[in + 1], from[in + 2], '\0'};
            out[n] = static_cast<char>(host::Strtol(digits, nullptr, 16));
            in += 3;
        } else {
            out[n] = from[in++];
        }
        // Judged after decoding, so "%00" or "%0a" are refused here even though the source bytes
        // are printable.
        if (IsControlByte(static_cast<uint8_t>(out[n]))) return Decoded::Control;
    }
    out[n] = '\0';
    return n == 0 ? Decoded::Empty : Decoded::Ok;
}

// "user:password@" in front of the host; the password may itself hold ":" and "@".
SplitResult SplitCredentials(char* part, ServerPart* out, char** rest) {
    // The last "@" ends the user information and the first ":" ends the user name, so a password
    // may hold both ":" and "@" while a user name holds neither.
    char* at = std::strrchr(part, '@');
    *rest = part;
    if (at == nullptr) return SplitResult::Ok;
    char* colon = std::strchr(part, ':');
    // A ":" only after the "@" belongs to the port, as in "user@box:8080", which has a user and no
    // password.
    if (colon == nullptr || colon > at) return SplitResult::NoPassword;
    switch (DecodeCredential(part, static_cast<size_t>(colon - part), out->user)) {
        case Decoded::Ok: break;
        case Decoded::Empty: return SplitResult::EmptyUser;
        case Decoded::TooLong: return SplitResult::UserTooLong;
        case Decoded::Control: return SplitResult::UserControl;
    }
    switch (DecodeCredential(colon + 1, static_cast<size_t>(at - colon - 1), out->password)) {
        case Decoded::Ok: break;
        case Decoded::Empty: return SplitResult::EmptyPassword;
        case Decoded::TooLong: return SplitResult::PasswordTooLong;
        case Decoded::Control: return SplitResult::PasswordControl;
    }
    // Set only once both parts have decoded; a failure returns with `credentials` still false and
    // *rest at the start of the part.
    out->credentials = true;
    *rest = at + 1;
    return SplitResult::Ok;
}

// The port is decimal digits only, 1 to 65535: anything else would connect
// somewhere the URL does not name.
bool ParsePort(const char* digits, uint16_t* port) {
    // Five digits at most keeps Strtol far from overflow, and the terminator test refuses trailing
    // text: "8080" gives 8080, while "0", "65536" and "80x" all fail.
    const size_t count = std::strspn(digits, "0123456789");
    if (count == 0 || count > 5 || digits[count] != '\0') return false;
    const long value = host::Strtol(digits, nullptr, 10);
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

SplitResult SplitPort(char* hostAndPort, ServerPart* out) {
    out->host = hostAndPort;
    // The host and the default port are set before any check, so `out` stays usable whatever this
    // returns.
    out->port = 80;
    if (std::strpbrk(hostAndPort, "[]") != nullptr) return SplitResult::HostBracket;
    char* colon = std::strchr(hostAndPort, ':');
    if (colon == nullptr) return SplitResult::Ok;
    *colon = '\0';
    return ParsePort(colon + 1, &out->port) ? SplitResult::Ok : SplitResult::Port;
}

bool IsZoneByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The text between the brackets, in place: an IPv6 address, then optionally
// "%25" and a zone of letters, digits and "-._~", whose "%25" becomes "%".
SplitResult CheckLiteral(char* literal) {
    if (*literal == '\0') return SplitResult::LiteralEmpty;
    char* percent = std::strchr(literal, '%');
    const size_t addressLength = percent != nullptr ? static_cast<size_t>(percent - literal) : std::strlen(literal);
    if (!ParseIpv6Literal(literal, addressLength)) return SplitResult::LiteralInvalid;
    if (percent == nullptr) return SplitResult::Ok;
    // `zone` is read only after strncmp has matched all three bytes of "%25", so a "%" near the
    // end is never read past.
    char* zone = percent + 3;
    if (std::strncmp(percent, "%25", 3) != 0 || *zone == '\0') return SplitResult::LiteralInvalid;
    for (const char* p = zone; *p != '\0'; ++p) {
        if (!IsZoneByte(*p)) return SplitResult::LiteralInvalid;
    }
    // Shifts the zone and its terminator left over "25", in place: "::1%25eth0" becomes
    // "::1%eth0".
    std::memmove(percent + 1, zone, std::strlen(zone) + 1);
    return SplitResult::Ok;
}

// "[address]" or "[address]:port", in place.
SplitResult SplitBracketed(char* hostAndPort, ServerPart* out) {
    char* close = std::strchr(hostAndPort, ']');
    if (close == nullptr) return SplitResult::LiteralUnclosed;
    // Only the end of the part or a ":" may follow the first "]", so "[::1]x" and "[::1]]" are
    // refused here.
    if (close[1] != '\0' && close[1] != ':') return SplitResult::LiteralJunk;
    out->port = 80;
    // The port is parsed while the "]" is still in place; a bracketed host without ":port" keeps
    // 80.
    if (close[1] == ':' && !ParsePort(close + 2, &out->port)) return SplitResult::Port;
    *close = '\0';
    char* literal = hostAndPort + 1;
    out->host = literal;
    out->bracketed = true;
    // A second "[" inside is no address byte; CheckLiteral refuses it.
    return CheckLiteral(literal);
}

// Control bytes and spaces stand in no host name or port.
bool HostBytesOnly(const char* host) {
    // Run on everything after the credentials, so it covers the port as well as the host.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p != 0; ++p) {
        if (*p <= 0x20 || *p == 0x7F) return false;
    }
    return true;
}

// Copies `url` with every byte for which `escaped` holds written as "%" and
// two lower-case hexadecimal digits; `out` holds 3 * strlen(url) + 1 bytes.
template <typename Predicate>
void EscapeBytes(const char* url, char* out, Predicate escaped) {
    constexpr char Hex[] = "0123456789abcdef";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p != 0; ++p) {
        if (escaped(*p)) {
            *out++ = '%';
            *out++ = Hex[*p >> 4];
            *out++ = Hex[*p & 15];
        } else {
            *out++ = static_cast<char>(*p);
        }
    }
    *out = '\0';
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
    // Everything from 0x7B up is escaped, which covers "{", "|", "}", "~", DEL and all bytes from
    // 0x80.
    if (b <= 0x20 || b > 0x7A) return true;
    // "%" is in this list, so EscapeUrl escapes an existing escape again outside the brackets of
    // an IPv6 server part.
    return std::strchr("\"<>%\\^[]`+$,", b) != nullptr;
}

void EscapeUrl(const char* url, char* out) {
    // The server part of an http:// URL keeps the brackets of an IPv6
    // address, and the "%" of its zone between them, as written.
    const bool http = StartsWithIgnoringCase(url, HttpPrefix);
    // For any other scheme serverEnd is 0, so the bracket rule below never applies.
    const size_t serverEnd = http ? SchemePrefixLength + std::strcspn(url + SchemePrefixLength, "/?#") : 0;
    const char* p = url;
    bool inBrackets = false;
    EscapeBytes(url, out, [&](uint8_t byte) {
        // EscapeBytes calls the predicate once for each byte, in order, so `p` advancing here
        // keeps `at` equal to that byte's offset.
        const size_t at = static_cast<size_t>(p++ - url);
        if (at >= SchemePrefixLength && at < serverEnd) {
            if (byte == '[' || byte == ']') {
                // Only "[" opens and "]" closes, so a "%" before the "[" or after the "]" is
                // escaped as usual.
                inBrackets = byte == '[';
                return false;
            }
            if (byte == '%' && inBrackets) return false;
        }
        return NeedsEscape(byte);
    });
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
        // Takes one or two hexadecimal digits; the NUL after a trailing "%" stops the loop, so the
        // string end is never passed.
        while (n < 2 && IsHexDigit(url[i + 1 + n])) {
            digits[n] = url[i + 1 + n];
            ++n;
        }
        if (n == 0) return false;
        long value = host::Strtol(digits, nullptr, 16);
        // A byte that EscapeUrl would escape keeps its escape as written, so "%20" stays "%20"
        // while "%41" becomes "A"; output thus never grows.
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

void EscapeRequestLineBytes(const char* url, char* out) {
    EscapeBytes(url, out, [](uint8_t byte) { return byte <= 0x20 || byte >= 0x7F; });
}

bool HasEscapedPrefix(const char* url) { return StartsWithIgnoringCase(url, EscapedHttpPrefix); }

bool HasControlByte(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (IsControlByte(*p)) return true;
    }
    return false;
}

const char* SplitResultText(SplitResult result) {
    switch (result) {
        case SplitResult::Ok: return "fine";
        case SplitResult::TooShort: return "no host";
        case SplitResult::NoPassword: return "a password is needed";
        case SplitResult::EmptyUser: return "the user name is empty";
        case SplitResult::EmptyPassword: return "the password is empty";
        case SplitResult::UserTooLong: return "the user name is longer than 255 characters";
        case SplitResult::PasswordTooLong: return "the password is longer than 255 characters";
        case SplitResult::UserControl: return "the user name holds a control character";
        case SplitResult::PasswordControl: return "the password holds a control character";
        case SplitResult::Port: return "the port is not a number from 1 to 65535";
        case SplitResult::Host: return "the host name is empty or holds a control character or space";
        case SplitResult::HostBracket: return "a \"[\" or \"]\" stands outside an IPv6 address in brackets";
        case SplitResult::LiteralUnclosed: return "the IPv6 address has no closing \"]\"";
        case SplitResult::LiteralJunk: return "only \":port\" may follow the \"]\" of an IPv6 address";
        case SplitResult::LiteralEmpty: return "the brackets hold no IPv6 address";
        case SplitResult::LiteralInvalid: return "the text in brackets is no IPv6 address";
    }
    // Reached only for a value outside the enumerators listed.
    return "malformed";
}

long ServerPartLength(const char* source, size_t prefixLength) {
    // strnlen reads no further than the prefix, so a source shorter than it is detected without
    // running past its terminator.
    if (strnlen(source, prefixLength) < prefixLength) return -1;
    return static_cast<long>(std::strcspn(source + prefixLength, "/?#"));
}

SplitResult SplitServerPart(const char* source, char* buffer, ServerPart* out, size_t prefixLength) {
    // Every field is reset first, so a failed split leaves no credentials from an earlier call.
    out->user[0] = '\0';
    out->password[0] = '\0';
    out->credentials = false;
    out->bracketed = false;
    out->host = buffer;
    long length = ServerPartLength(source, prefixLength);
    if (length < 0) return SplitResult::TooShort;
    std::memcpy(buffer, source + prefixLength, static_cast<size_t>(length));
    buffer[length] = '\0';
    char* rest = nullptr;
    const SplitResult credentials = SplitCredentials(buffer, out, &rest);
    if (credentials != SplitResult::Ok) return credentials;
    if (!HostBytesOnly(rest)) return SplitResult::Host;
    // Credentials come off first, then the remaining bytes are checked, then brackets or port:
    // "u:p@box:8080" gives user "u", password "p", host "box", port 8080.
    const SplitResult split = rest[0] == '[' ? SplitBracketed(rest, out) : SplitPort(rest, out);
    if (split != SplitResult::Ok) return split;
    // Catches a part that splits fine but names no host, such as ":80" or "u:p@".
    return out->host[0] != '\0' ? SplitResult::Ok : SplitResult::Host;
}

void WriteHostForHeader(const ServerPart& part, char* out, size_t size) {
    if (!part.bracketed) {
        host::Format(out, size, "%s", part.host);
        return;
    }
    // The host here already has its zone as a single "%", so "fe80::1%lo" is written as
    // "[fe80::1]".
    const size_t address = std::strcspn(part.host, "%");
    host::Format(out, size, "[%.*s]", static_cast<int>(address), part.host);
}

void DropZone(char* text) {
    const size_t length = std::strcspn(text, "/?#");
    char* open = static_cast<char*>(std::memchr(text, '[', length));
    if (open == nullptr) return;
    char* close = static_cast<char*>(std::memchr(open, ']', length - static_cast<size_t>(open - text)));
    if (close == nullptr) return;
    char* zone = static_cast<char*>(std::memchr(open, '%', static_cast<size_t>(close - open)));
    // Moves the "]" and everything after it over the zone, so "[fe80::1%25eth0]:80/x" becomes
    // "[fe80::1]:80/x"; all searches stay within the server part.
    if (zone != nullptr) std::memmove(zone, close, std::strlen(close) + 1);
}

bool FindPassword(const char* url, size_t* start, size_t* end) {
    // The server part follows "://" of whatever scheme (kestrel takes any).
    const char* slashes = std::strstr(url, "://");
    // There is a server part only when the first "/", "?" or "#" is the first "/" of "://";
    // otherwise length stays 0, no "@" is found and the result is false.
    const bool hasServer = slashes != nullptr && std::strcspn(url, "/?#") == static_cast<size_t>(slashes - url) + 1;
    const char* part = hasServer ? slashes + 3 : url;
    const size_t length = hasServer ? std::strcspn(part, "/?#") : 0;
    const char* at = nullptr;
    for (size_t i = 0; i < length; ++i) {
        if (part[i] == '@') at = part + i;
    }
    const char* colon =
        at != nullptr ? static_cast<const char*>(std::memchr(part, ':', static_cast<size_t>(at - part))) : nullptr;
    // An empty password has nothing to hide.
    if (colon == nullptr || colon + 1 == at) return false;
    *start = static_cast<size_t>(colon + 1 - url);
    *end = static_cast<size_t>(at - url);
    return true;
}

void MaskPassword(const char* url, char* out) {
    size_t start = 0;
    size_t end = 0;
    const bool hidden = FindPassword(url, &start, &end);
    for (size_t i = 0; url[i] != '\0'; ++i) {
        if (hidden && i == start) {
            std::memcpy(out, "***", 3);
            out += 3;
            // Jumps to just before the "@", so the loop increment lands on it and the whole
            // password is skipped.
            i = end - 1;  // the loop steps on to the "@"
        } else if (IsControlByte(static_cast<uint8_t>(url[i]))) {
            // Format writes the three characters and a terminator; out advances by three, so the
            // next byte overwrites that terminator and the final one is written after the loop.
            host::Format(out, 4, "%%%02x", static_cast<unsigned char>(url[i]));
            out += 3;
        } else {
            *out++ = url[i];
        }
    }
    *out = '\0';
}

}  // namespace netrill
