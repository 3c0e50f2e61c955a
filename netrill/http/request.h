// The request of an open: one GET, asking the server to close the connection
// after its answer, or, for a connection that may be kept, to keep it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "net/clock.h"
#include "net/connection.h"

namespace netrill {

struct Credentials {
    const char* user;  // null: none
    const char* password;
};

// Whether the request asks the server to close the connection after its
// answer ("Connection: close, TE") or lets it stay open ("Connection: TE").
enum class ConnectionUse { Close, Keep };

// What one GET request says besides its fixed header lines.
struct RequestTexts {
    const char* target;      // the request target
    const char* hostHeader;  // the Host header's value
    const char* userAgent;
    Credentials auth;       // goes out as Authorization
    Credentials proxyAuth;  // goes out as Proxy-Authorization
    // The Range and If-Range values, for a body asked for from a byte on;
    // null: no such line. Both are the caller's checked texts.
    const char* range = nullptr;
    const char* ifRange = nullptr;
    ConnectionUse connection = ConnectionUse::Close;
};

// Sends the request line, then the header block, through SendAll under the
// idle timeout `idle`: Result::Ok or SendAll's result, or Result::SendFailed with
// "out of memory" in `reason` (`reasonSize` bytes) when its buffers cannot be
// had; `reason` is "" for any other result. An `interrupt` that asks to stop
// ends a send the socket holds up (see SendAll).
Result SendRequest(TcpConnection* conn, const RequestTexts& texts, IdleTimer* idle, char* reason, size_t reasonSize,
                   Interrupt* interrupt = nullptr);

}  // namespace netrill
