#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "download/transfer.h"
#include "http/http_file.h"
#include "net/setup.h"
#include "plugin/host_errors.h"
#include "plugin/plugin_state.h"
#include "plugin/trace.h"

namespace netrill {
namespace {

constexpr size_t CredentialTextSize = 1024;
constexpr size_t Base64Size = 4096;
constexpr int MaxInterimHeads = 100;
constexpr uint32_t MaxHeadBytes = 1u << 20;
constexpr int MaxHeadLines = 10000;

bool Has(Credentials c) { return c.user != nullptr; }

// Appends "<name>: Basic <base64 of user:password>\r\n" at `out`.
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

int32_t SendText(HttpFile* file, const char* text) {
    return SendAll(file, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

const char* SkipSpaces(const char* text) {
    while (*text == ' ') ++text;
    return text;
}

// A Content-Length must be a plain number that fits the 32-bit length: a
// truncated value would silently lose data.
bool ParseContentLength(const char* value, uint32_t* length) {
    if (*value < '0' || *value > '9') return false;
    char* end = nullptr;
    long number = host::Strtol(value, &end, 10);
    if (number < 0 || number > static_cast<long>(UINT32_MAX)) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    *length = static_cast<uint32_t>(number);
    return true;
}

// One header line; false for a line that fails the open.
int32_t HeaderLine(const char* line, uint32_t* contentLength, int32_t* chunked, char* location) {
    if (host::Strnicmp(line, "content-length: ", 16) == 0) {
        return ParseContentLength(SkipSpaces(line + 16), contentLength) ? ErrNone : ErrMalformed;
    }
    if (host::Strnicmp(line, "transfer-encoding: ", 19) == 0) {
        const char* value = SkipSpaces(line + 19);
        if (host::Strnicmp(value, "chunked", 7) == 0) {
            *chunked = 1;
        } else if (host::Strnicmp(value, "identity", 8) != 0) {
            return ErrTransferEncoding;
        }
        return ErrNone;
    }
    if (host::Strnicmp(line, "location: ", 10) == 0) {
        std::strcpy(location, SkipSpaces(line + 10));  // both buffers hold HeadLineSize bytes
    }
    return ErrNone;
}

HeadOutcome Refuse(const char* why) {
    Trace("%s", why);
    return HeadOutcome::Fail;
}

HeadOutcome HeadUnreadable(int32_t code) {
    Trace("the response head cannot be read: %s",
          code == ErrMalformed ? "malformed status line or head too large" : ResultText(code));
    return HeadOutcome::Fail;
}

}  // namespace

int32_t SendRequest(HttpFile* file, const char* target, const char* hostHeader, Credentials auth,
                    Credentials proxyAuth) {
    size_t texts = std::strlen(file->userAgent) + std::strlen(hostHeader);
    size_t size = std::max(texts, std::strlen(target)) + 1025 + 2 * Base64Size;
    char* request = static_cast<char*>(host::Alloc(size, host::Clear::No, "mytmpstr2"));
    if (request == nullptr) return ErrSendFailed;

    host::Format(request, size, "%s %s HTTP/1.1\r\n", "GET", target);
    int32_t result = SendText(file, request);
    if (result == ErrNone) {
        int used = host::Format(request, size, "TE: trailers\r\nConnection: close, TE\r\nHost: %s\r\nUser-Agent: %s\r\n",
                                hostHeader, file->userAgent);
        bool ok = true;
        if (Has(auth)) ok = AppendBasic(request + used, size - used, "Authorization", auth);
        used = static_cast<int>(std::strlen(request));
        if (ok && Has(proxyAuth)) ok = AppendBasic(request + used, size - used, "Proxy-Authorization", proxyAuth);
        std::strcat(request, "\r\n");
        result = ok ? SendText(file, request) : ErrSendFailed;
    }
    host::Free(request);
    return result;
}

int32_t ReadStatusLine(HttpFile* file, int32_t* status) {
    *status = -1;
    char line[StatusLineSize];
    int32_t code = TransferBody(file, TransferLine, 0, reinterpret_cast<uint8_t*>(line), sizeof line, InWorker::No);
    if (code != ErrNone) return code;
    Trace("status: %s", line);
    if (std::strncmp(line, "HTTP/", 5) != 0) return ErrMalformed;
    char* end = nullptr;
    host::Strtod(line + 5, &end);
    if (end == line + 5 || *end != ' ') return ErrMalformed;
    *status = static_cast<int32_t>(host::Strtol(end + 1, nullptr, 10));
    return ErrNone;
}

int32_t ReadResponseHeaders(HttpFile* file, char* lineBuffer, uint32_t* contentLength, int32_t* chunked,
                            char* location) {
    location[0] = '\0';
    *contentLength = 0;
    *chunked = 0;
    uint32_t headBytes = 0;
    for (int lines = 0;; ++lines) {
        int32_t code = TransferBody(file, TransferLine, 0, reinterpret_cast<uint8_t*>(lineBuffer), HeadLineSize,
                                    InWorker::No);
        if (code != ErrNone) return code;
        if (lineBuffer[0] == '\0') break;
        // A head without end must not hold the opener forever.
        headBytes += static_cast<uint32_t>(std::strlen(lineBuffer));
        if (lines >= MaxHeadLines || headBytes > MaxHeadBytes) return ErrMalformed;
        code = HeaderLine(lineBuffer, contentLength, chunked, location);
        if (code != ErrNone) return code;
    }
    // A chunked body carries its own framing; a Content-Length beside it is ignored.
    if (*chunked != 0) *contentLength = 0;
    return ErrNone;
}

HeadOutcome ExchangeHead(HttpFile* file, char* lineBuffer, char* location, bool credentialsSent, int redirects) {
    int32_t status = -1;
    int32_t code = ReadStatusLine(file, &status);
    if (code != ErrNone) return HeadUnreadable(code);
    for (int interim = 0; status == 100; ++interim) {
        uint32_t ignoredLength;
        int32_t ignoredChunked;
        if (interim >= MaxInterimHeads) return Refuse("too many interim responses");
        code = ReadResponseHeaders(file, lineBuffer, &ignoredLength, &ignoredChunked, location);
        if (code == ErrNone) code = ReadStatusLine(file, &status);
        if (code != ErrNone) return HeadUnreadable(code);
    }
    if (status == 401 && !credentialsSent) return Refuse("401: the server wants credentials and none were given");
    if (status == 404 && FileSetting(file, RowFail404) != 0) return Refuse("404: not found (\"fail404\" is on)");
    code = ReadResponseHeaders(file, lineBuffer, &file->contentLength, &file->chunked, location);
    if (code != ErrNone) {
        if (code == ErrTransferEncoding) return Refuse("a transfer coding other than chunked");
        if (code == ErrMalformed) return Refuse("a malformed header line, a bad Content-Length or a head too large");
        return HeadUnreadable(code);
    }
    if (location[0] != '\0' && (status == 301 || status == 302) && redirects < MaxRedirects &&
        FileSetting(file, RowRedir) != 0) {
        return HeadOutcome::Redirect;
    }
    if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
        return Refuse("the response has no body to open");
    }
    if (file->chunked == 0 && file->contentLength == 0) {
        return Refuse("the response gives no Content-Length and is not chunked");
    }
    return HeadOutcome::Accept;
}

}  // namespace netrill
