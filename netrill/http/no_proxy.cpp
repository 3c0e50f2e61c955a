// Matching a host against a no_proxy list. Names match by their end, since a
// domain covers its subdomains; addresses never do: "0.0.1" must not send
// 127.0.0.1 past the proxy the way ".example.com" sends a.example.com. Pure
// logic over the two texts, with no allocation.
#include "http/no_proxy.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/ipv6_literal.h"

namespace netrill {
namespace {

struct Text {
    const char* start;
    size_t length;
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SameIgnoringCase(Text a, Text b) {
    if (a.length != b.length) return false;
    for (size_t i = 0; i < a.length; ++i) {
        if (Lower(a.start[i]) != Lower(b.start[i])) return false;
    }
    return true;
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Without the brackets of an IPv6 address, or the one dot a fully qualified
// name may end with ("example.com.").
Text Bare(Text text) {
    if (text.length >= 2 && text.start[0] == '[' && text.start[text.length - 1] == ']') {
        return {text.start + 1, text.length - 2};
    }
    if (text.length > 1 && text.start[text.length - 1] == '.') return {text.start, text.length - 1};
    return text;
}

// A decimal number of at most `maxDigits` digits and no leading zero, which
// a resolver would read as octal.
bool ParseDecimal(Text text, size_t maxDigits, uint32_t* value) {
    if (text.length == 0 || text.length > maxDigits || (text.length > 1 && text.start[0] == '0')) return false;
    uint32_t n = 0;
    for (size_t i = 0; i < text.length; ++i) {
        if (!IsDigit(text.start[i])) return false;
        n = n * 10 + static_cast<uint32_t>(text.start[i] - '0');
    }
    *value = n;
    return true;
}

// Four decimal numbers from 0 to 255 between dots, and nothing else.
bool ParseIpv4(Text text, uint32_t* address) {
    uint32_t value = 0;
    size_t partStart = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = partStart;
        while (end < text.length && text.start[end] != '.') ++end;
        uint32_t number = 0;
        if (!ParseDecimal({text.start + partStart, end - partStart}, 3, &number) || number > 255) return false;
        value = value << 8 | number;
        if (part < 3 && end == text.length) return false;
        partStart = end + 1;
    }
    if (partStart != text.length + 1) return false;
    *address = value;
    return true;
}

// A host is an address rather than a name when it holds a ":" (IPv6) or its
// last label begins with a digit: no top-level domain does, and a resolver
// reads such hosts ("127.1", "0x7f.0.0.1") as addresses.
bool IsAddress(Text host) {
    if (std::memchr(host.start, ':', host.length) != nullptr) return true;
    size_t last = host.length;
    while (last > 0 && host.start[last - 1] != '.') --last;
    return last < host.length && IsDigit(host.start[last]);
}

// "a.b.c.d/n", split at its "/": whether the host, a dotted address, lies in
// that range.
bool InRange(Text entry, size_t slash, Text host) {
    uint32_t network = 0;
    uint32_t address = 0;
    uint32_t bits = 0;
    if (!ParseIpv4({entry.start, slash}, &network) || !ParseIpv4(host, &address)) return false;
    if (!ParseDecimal({entry.start + slash + 1, entry.length - slash - 1}, 2, &bits) || bits > 32) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (network & mask) == (address & mask);
}

// Two IPv6 addresses are the same whichever way each is written ("::1",
// "0:0::1").
bool SameIpv6Address(Text a, Text b) {
    uint8_t first[16];
    uint8_t second[16];
    return ParseIpv6Literal(a.start, a.length, first) && ParseIpv6Literal(b.start, b.length, second) &&
           std::memcmp(first, second, sizeof first) == 0;
}

bool EntryMatches(Text entry, Text host) {
    if (entry.length == 1 && entry.start[0] == '*') return true;
    const char* slash = static_cast<const char*>(std::memchr(entry.start, '/', entry.length));
    if (slash != nullptr) return InRange(entry, static_cast<size_t>(slash - entry.start), host);
    entry = Bare(entry);
    if (SameIpv6Address(entry, host)) return true;
    if (entry.length > 0 && entry.start[0] == '.') entry = {entry.start + 1, entry.length - 1};
    if (entry.length == 0) return false;
    if (SameIgnoringCase(entry, host)) return true;
    if (IsAddress(host) || host.length <= entry.length) return false;
    const size_t dot = host.length - entry.length - 1;
    return host.start[dot] == '.' && SameIgnoringCase({host.start + dot + 1, entry.length}, entry);
}

}  // namespace

bool NoProxyMatches(const char* list, const char* host) {
    if (list == nullptr || host == nullptr) return false;
    const Text bareHost = Bare({host, std::strlen(host)});
    for (const char* p = list; *p != '\0';) {
        while (IsSeparator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && !IsSeparator(*p)) ++p;
        if (p > start && EntryMatches({start, static_cast<size_t>(p - start)}, bareHost)) return true;
    }
    return false;
}

}  // namespace netrill
