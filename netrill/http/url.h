// URL preparation: the scheme test, escaping, decoding, splitting a server
// part into credentials, host and port, and resolving a redirect's Location.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netrill {

constexpr size_t CredentialSize = 256;  // 255 characters and a terminating zero
constexpr size_t SchemePrefixLength = 7;  // "http://"

bool AcceptsUrl(const char* url, int32_t useKestrel);
bool NeedsEscape(uint8_t byte);
// Writes the escaped copy; `out` holds 3 * strlen(url) + 1 bytes.
void EscapeUrl(const char* url, char* out);
// Writes the decoded copy (never longer than the URL); false when a "%" is not
// followed by a hexadecimal digit.
bool DecodeUrl(const char* url, char* out);

struct ServerPart {
    char user[CredentialSize];
    char password[CredentialSize];
    bool credentials;
    const char* host;  // points into the caller's buffer
    uint16_t port;
};

// The server part of `source`: the text after its first seven characters, up
// to the first "/". Its length, or -1 when the source is shorter than the
// scheme prefix.
long ServerPartLength(const char* source);
// Copies the server part of `source` into `buffer` (ServerPartLength + 1 bytes)
// and splits it in place into credentials, host and port; false when it is
// malformed (user without password, empty password, no digit after ":", a
// credential longer than 255 characters, a source shorter than seven).
bool SplitServerPart(const char* source, char* buffer, ServerPart* out);

// Where the request target starts in a request text: its first "/" after the
// scheme prefix, or null when it has none (the caller appends one).
const char* RequestTarget(const char* requestText);

// Resolves a Location value against the URL of the request it answers, as a
// relative reference is resolved, and escapes the bytes that cannot stand in a
// request line. The result is a new "location" block with room for one more
// byte, or null: memory is short, or the Location names another scheme.
char* ResolveLocation(const char* base, const char* location);

}  // namespace netrill
