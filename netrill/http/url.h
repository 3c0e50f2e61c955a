// URL preparation: the scheme test, escaping, decoding, splitting a server
// part into credentials, host and port, and masking a password for display.
// The request targets, the proxy setting and redirect Locations are in
// http/target.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netrill {

constexpr size_t CredentialSize = 256;    // 255 characters and a terminating zero
constexpr size_t SchemePrefixLength = 7;  // "http://"
constexpr size_t SecurePrefixLength = 8;  // "https://", of a Location kestrel fetches

bool AcceptsUrl(const char* url, int32_t useKestrel);
bool NeedsEscape(uint8_t byte);
// Writes the escaped copy; `out` holds 3 * strlen(url) + 1 bytes. The
// brackets of an http:// URL's server part, and a "%" between them, stay as
// written: they frame an IPv6 address (and its zone), which SplitServerPart
// checks byte by byte.
void EscapeUrl(const char* url, char* out);
// Writes the decoded copy (never longer than the URL); false when a "%" is not
// followed by a hexadecimal digit.
bool DecodeUrl(const char* url, char* out);
// Writes a copy of a URL that is already percent-encoded, with only the bytes
// that cannot stand in a request line escaped: controls, space, DEL and bytes
// from 0x80 up. Every other byte, "%" and its escapes included, stays as
// written. `out` holds 3 * strlen(url) + 1 bytes.
void EscapeRequestLineBytes(const char* url, char* out);
// True when `url` begins with the escaped prefix "http%3A%2F%2F" (letter case
// ignored): a name escaped as a whole.
bool HasEscapedPrefix(const char* url);

// True when `text` holds a byte below 0x20 or the byte 0x7F: such a text
// must never reach a request line or a header.
bool HasControlByte(const char* text);

struct ServerPart {
    char user[CredentialSize];      // percent-escapes decoded
    char password[CredentialSize];  // percent-escapes decoded
    bool credentials;
    // Points into the caller's buffer. An IPv6 address written in brackets is
    // given without them, its zone's "%25" as the "%" a resolver reads
    // ("[fe80::1%25lo]" gives "fe80::1%lo").
    const char* host;
    bool bracketed;  // the host was an IPv6 address in brackets
    uint16_t port;
};

// How splitting a server part ended. A user name and a password are judged
// once their percent-escapes are decoded: the limit of 255 characters and the
// control bytes are those of the decoded text.
enum class SplitResult {
    Ok,
    TooShort,         // the source is shorter than the scheme prefix
    NoPassword,       // "user@": a user name without a password
    EmptyUser,        // ":password@"
    EmptyPassword,    // "user:@"
    UserTooLong,      // longer than 255 characters
    PasswordTooLong,  // longer than 255 characters
    UserControl,      // holds a control byte (a decoded NUL included)
    PasswordControl,  // holds a control byte (a decoded NUL included)
    Port,             // not 1 to 65535 in decimal digits only
    Host,             // empty, or a byte that no host name holds (control bytes, space)
    HostBracket,      // "[" or "]" in a host that is no address in brackets
    LiteralUnclosed,  // "[" without its "]"
    LiteralJunk,      // after "]" something other than ":port"
    LiteralEmpty,     // "[]"
    LiteralInvalid,   // the text in brackets is no IPv6 address (with an optional "%25zone")
};
const char* SplitResultText(SplitResult result);

// The server part of `source`: the text after its scheme prefix (the first
// `prefixLength` characters), up to the first "/", "?" or "#". Its length, or
// -1 when the source is shorter than the prefix.
long ServerPartLength(const char* source, size_t prefixLength = SchemePrefixLength);
// Copies the server part of `source` into `buffer` (ServerPartLength + 1 bytes)
// and splits it in place into credentials, host and port. The host may be an
// IPv6 address in brackets ("[::1]", "[::1]:8080", "u:p@[fe80::1%25eth0]"):
// the port is then the one after "]".
SplitResult SplitServerPart(const char* source, char* buffer, ServerPart* out,
                            size_t prefixLength = SchemePrefixLength);

// The host as a Host header writes it: an IPv6 address in brackets again,
// without its zone, which names an interface of this machine only and means
// nothing to the server. Into `out` of `size` bytes (at least strlen(host) +
// 3), cut to fit.
void WriteHostForHeader(const ServerPart& part, char* out, size_t size);
constexpr size_t HostHeaderGrowth = 2;  // "[" and "]"
// Removes, in place, the zone ("%25eth0") of an IPv6 address in brackets from
// the server part at the start of `text` (up to the first "/", "?" or "#"):
// what is left names the server as a Host header or a proxy reads it.
void DropZone(char* text);

// Where the password of the server part of `url` (of any scheme) lies: the
// bytes [*start, *end) between the first ":" of its user information and the
// last "@". False when it has none, or an empty one, which hides nothing.
bool FindPassword(const char* url, size_t* start, size_t* end);

// MaskPassword writes at most this many bytes more than the URL holds.
constexpr size_t MaskGrowth = 3;
// Copies `url` into `out` (3 * strlen(url) + MaskGrowth + 1 bytes) with the
// password of its server part, if any, written as "***" and control bytes as
// percent-escapes, so that the copy is safe to show.
void MaskPassword(const char* url, char* out);

}  // namespace netrill
