// URL preparation: the scheme test, escaping, decoding, splitting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netrill {

constexpr size_t CredentialSize = 256;  // 255 characters and a terminating zero

bool AcceptsUrl(const char* url, int32_t useKestrel);
bool NeedsEscape(uint8_t byte);
// Writes the escaped copy; `out` holds 3 * strlen(url) + 1 bytes.
void EscapeUrl(const char* url, char* out);
// Writes the decoded copy; false when a "%" is not followed by a hex digit.
bool DecodeUrl(const char* url, char* out);

struct ServerPart {
    char user[CredentialSize];
    char password[CredentialSize];
    bool credentials;
    const char* host;  // points into the caller's buffer
    uint16_t port;
};

// Splits `source` (its first seven characters are a scheme prefix) in place in
// `buffer` (a copy of the server part the caller made); false on failure.
bool SplitServerPart(char* serverPart, ServerPart* out);

}  // namespace netrill
