// The HTTP/1.1 exchange of an open: one GET request, the status line and the
// header lines of the answer, and the policy that decides what the open does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/clock.h"
#include "net/connection.h"

namespace netrill {

struct HttpFile;

constexpr uint32_t HeadLineSize = 32768;
constexpr uint32_t StatusLineSize = 1024;

struct Credentials {
    const char* user;  // null: none
    const char* password;
};

// What one GET request says besides its fixed header lines.
struct RequestTexts {
    const char* target;      // the request target
    const char* hostHeader;  // the Host header's value
    const char* userAgent;
    Credentials auth;        // goes out as Authorization
    Credentials proxyAuth;   // goes out as Proxy-Authorization
};

// Sends the request line, then the header block, through SendAll under the
// idle timeout `idle`: ErrNone or SendAll's result, or ErrSendFailed with
// "out of memory" in `reason` (`reasonSize` bytes) when its buffers cannot be
// had; `reason` is "" for any other result.
int32_t SendRequest(TcpConnection* conn, const RequestTexts& texts, IdleTimer* idle, char* reason,
                    size_t reasonSize);

// "HTTP/1.0" or "HTTP/1.1", a space, three digits 100-599, then the end or a
// space and a reason phrase. Read byte by byte, whatever the process's locale.
bool ParseStatusLine(const char* line, int32_t* status);
// Stores the status code (-1 on failure): 0, 1418 or the line reader's code.
int32_t ReadStatusLine(HttpFile* file, int32_t* status);

// The fields of a head that the open uses. Field names are matched ignoring
// letter case, with any spaces and tabs around the value dropped.
struct HeadFields {
    uint64_t contentLength;  // up to 2^63 - 1; whether the body may be that long is the open's question
    bool lengthGiven;        // a well-formed Content-Length was there
    bool lengthMalformed;    // a Content-Length that is no plain number from 0 to 2^63 - 1
    bool lengthsDisagree;    // Content-Length fields (or list items) with different numbers
    int32_t chunked;
    // A field read here written with spaces before its colon ("Location :"),
    // which no server may send: its name, else null.
    const char* spacedField;
    // A Transfer-Encoding that cannot be undone (1419): the first coding in
    // it other than chunked, or the whole value when all are chunked
    // (`codingIsWholeValue`), control bytes shown as "?".
    char coding[64];
    bool codingIsWholeValue;
};
// Reads header lines up to the empty line into `fields` and the Location
// buffer (HeadLineSize bytes): 0, 1418 (a head too large), 1419, or the line
// reader's code.
int32_t ReadResponseHeaders(HttpFile* file, char* lineBuffer, HeadFields* fields, char* location);

enum class HeadOutcome { Fail, Redirect, Accept };

// Reads the answer to one request and judges it; on Fail the file's reason
// says why. `originCredentialsSent` tells whether this request carried an
// Authorization for the origin; `redirects` how many were followed so far in
// this open. The whole head must arrive within the file's "timeout" (0: no
// bound).
HeadOutcome ExchangeHead(HttpFile* file, char* lineBuffer, char* location, bool originCredentialsSent,
                         int redirects);

}  // namespace netrill
