// The HTTP/1.1 exchange of an open: one GET request, the status line and the
// header lines of the answer, and the policy that decides what the open does.
#pragma once

#include <cstdint>

namespace netrill {

struct HttpFile;

constexpr uint32_t HeadLineSize = 32768;
constexpr uint32_t StatusLineSize = 1024;

struct Credentials {
    const char* user;  // null: none
    const char* password;
};

// Sends the request line, then the header block: 0 or SendAll's result.
// `auth` goes out as Authorization, `proxyAuth` as Proxy-Authorization.
int32_t SendRequest(HttpFile* file, const char* target, const char* hostHeader, Credentials auth,
                    Credentials proxyAuth);
// Stores the status code (-1 on failure): 0, 1418 or the line reader's code.
int32_t ReadStatusLine(HttpFile* file, int32_t* status);
// Reads header lines up to the empty line into contentLength, chunked and the
// Location buffer (HeadLineSize bytes); 0, 1418 (a bad Content-Length, a head
// too large), 1419, or the line reader's code.
int32_t ReadResponseHeaders(HttpFile* file, char* lineBuffer, uint32_t* contentLength, int32_t* chunked,
                            char* location);

enum class HeadOutcome { Fail, Redirect, Accept };

// Reads the answer to one request and judges it. `credentialsSent` tells
// whether this request carried an Authorization; `redirects` how many were
// followed so far in this open.
HeadOutcome ExchangeHead(HttpFile* file, char* lineBuffer, char* location, bool credentialsSent, int redirects);

constexpr int MaxRedirects = 5;

}  // namespace netrill
