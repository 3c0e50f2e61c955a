// The request of an open: one GET with its fixed header lines, the Host, the
// user agent and any credentials.
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "base/plugin_state.h"
#include "base/result.h"
#include "net/setup.h"

namespace netrill {
namespace {

constexpr size_t CredentialTextSize = 1024;
constexpr size_t Base64Size = 4096;

bool Has(Credentials c) { return c.user != nullptr; }

// Appends "<name>: Basic <base64 of user:password>\r\n" at `out`; false
// when memory is short (a user name and a password of 255 characters each
// always fit).
bool AppendBasic(char* out, size_t room, const char* name, Credentials c) {
    char plain[CredentialTextSize];
    int length = host::Format(plain, sizeof plain, "%s:%s", c.user, c.password);
    if (length < 0 || static_cast<size_t>(length) >= sizeof plain) return false;
    char* encoded = static_cast<char*>(host::Alloc(Base64Size, host::Clear::No, "anothertmp"));
    if (encoded == nullptr) return false;
    uint32_t encodedLength = 0;
    host::EncodeBase64(plain, static_cast<uint32_t>(length), encoded, &encodedLength);
    encoded[std::min<uint32_t>(encodedLength, Base64Size - 1)] = '\0';
    host::Format(out, room, "%s: Basic %s\r\n", name, encoded);
    host::Free(encoded);
    return true;
}

Result SendText(TcpConnection* conn, const char* text, IdleTimer* idle, Interrupt* interrupt) {
    return SendAll(conn, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)), idle,
                   interrupt);
}

}  // namespace

Result SendRequest(TcpConnection* conn, const RequestTexts& texts, IdleTimer* idle, char* reason, size_t reasonSize,
                   Interrupt* interrupt) {
    reason[0] = '\0';
    size_t size = std::strlen(texts.userAgent) + std::strlen(texts.hostHeader) + std::strlen(texts.target) + 1025 +
                  2 * Base64Size;
    // Room for the range lines: a position of at most 19 digits and a
    // validator of at most 255 bytes.
    size += 64 + (texts.ifRange != nullptr ? std::strlen(texts.ifRange) : 0);
    char* request = static_cast<char*>(host::Alloc(size, host::Clear::No, "mytmpstr2"));
    if (request == nullptr) {
        host::Format(reason, reasonSize, "out of memory");
        return Result::SendFailed;
    }

    // The whole request goes out in one piece: sent as two, the second would
    // wait for the server's acknowledgement of the first, which a kept
    // connection's server delays.
    const char* connection = texts.connection == ConnectionUse::Keep ? "TE" : "close, TE";
    int used = host::Format(request, size,
                            "GET %s HTTP/1.1\r\nTE: trailers\r\nConnection: %s\r\nHost: %s\r\nUser-Agent: %s\r\n",
                            texts.target, connection, texts.hostHeader, texts.userAgent);
    if (texts.range != nullptr) used += host::Format(request + used, size - used, "Range: %s\r\n", texts.range);
    if (texts.ifRange != nullptr) {
        used += host::Format(request + used, size - used, "If-Range: %s\r\n", texts.ifRange);
    }
    bool ok = true;
    if (Has(texts.auth)) ok = AppendBasic(request + used, size - used, "Authorization", texts.auth);
    used = static_cast<int>(std::strlen(request));
    if (ok && Has(texts.proxyAuth))
        ok = AppendBasic(request + used, size - used, "Proxy-Authorization", texts.proxyAuth);
    std::strcat(request, "\r\n");
    if (!ok) host::Format(reason, reasonSize, "out of memory");
    const Result result = ok ? SendText(conn, request, idle, interrupt) : Result::SendFailed;
    host::Free(request);
    return result;
}

}  // namespace netrill
