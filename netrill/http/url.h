// URL preparation: the scheme test, escaping, decoding, splitting a server
// part into credentials, host and port, and masking a password for display.
// The request targets, the proxy setting and redirect Locations are in
// http/target.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netrill {

constexpr size_t CredentialSize = 256;  // 255 characters and a terminating zero
constexpr size_t SchemePrefixLength = 7;  // "http://"
constexpr size_t SecurePrefixLength = 8;  // "https://", of a Location kestrel fetches

bool AcceptsUrl(const char* url, int32_t useKestrel);
bool NeedsEscape(uint8_t byte);
// Writes the escaped copy; `out` holds 3 * strlen(url) + 1 bytes.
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
    const char* host;  // points into the caller's buffer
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
};
const char* SplitResultText(SplitResult result);

// The server part of `source`: the text after its scheme prefix (the first
// `prefixLength` characters), up to the first "/", "?" or "#". Its length, or
// -1 when the source is shorter than the prefix.
long ServerPartLength(const char* source, size_t prefixLength = SchemePrefixLength);
// Copies the server part of `source` into `buffer` (ServerPartLength + 1 bytes)
// and splits it in place into credentials, host and port.
SplitResult SplitServerPart(const char* source, char* buffer, ServerPart* out,
                            size_t prefixLength = SchemePrefixLength);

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
