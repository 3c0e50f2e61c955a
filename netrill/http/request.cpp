#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "base/trace.h"
#include "download/transfer.h"
#include "http/url.h"
#include "net/clock.h"
#include "net/setup.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr size_t CredentialTextSize = 1024;
constexpr size_t Base64Size = 4096;
constexpr int MaxInterimHeads = 100;
constexpr uint32_t MaxHeadBytes = 1u << 20;
constexpr int MaxHeadLines = 10000;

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

int32_t SendText(TcpConnection* conn, const char* text, IdleTimer* idle) {
    return SendAll(conn, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)), idle);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsFieldSpace(char c) { return c == ' ' || c == '\t'; }

// The value of a header line when its field name is `name`, letter case
// ignored: spaces and tabs after the colon and at the end of the line do not
// belong to it. A line whose name is `name` followed by spaces or tabs before
// the colon is malformed; such a line must not pass for an unknown field, or
// a server's "Transfer-Encoding : chunked" would frame the body as ended by
// the close.
enum class Field { Other, Found, SpaceBeforeColon };
Field MatchField(const char* line, const char* name, const char** value, size_t* length) {
    const size_t nameLength = std::strlen(name);
    if (host::Strnicmp(line, name, nameLength) != 0) return Field::Other;
    const char* colon = line + nameLength;
    if (*colon != ':') {
        while (IsFieldSpace(*colon)) ++colon;
        return *colon == ':' && colon != line + nameLength ? Field::SpaceBeforeColon : Field::Other;
    }
    const char* start = colon + 1;
    while (IsFieldSpace(*start)) ++start;
    const char* end = start + std::strlen(start);
    while (end > start && IsFieldSpace(end[-1])) --end;
    *value = start;
    *length = static_cast<size_t>(end - start);
    return Field::Found;
}

// One number of a Content-Length: decimal digits only, at most 2^63 - 1.
bool ParseLengthNumber(const char* text, size_t length, uint64_t* number) {
    constexpr uint64_t Largest = static_cast<uint64_t>(INT64_MAX);
    if (length == 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!IsDigit(text[i])) return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (Largest - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *number = value;
    return true;
}

// A Content-Length value is one number, or a list of numbers separated by
// commas ("5, 5"), as a server may send when it merged repeated fields. Every
// number, here and in earlier Content-Length fields of the head, must be the
// same: a head with two lengths cannot say where its body ends.
void ContentLengthField(const char* value, size_t length, HeadFields* fields) {
    const char* end = value + length;
    for (const char* item = value; item <= end; ++item) {
        const char* comma = static_cast<const char*>(std::memchr(item, ',', static_cast<size_t>(end - item)));
        const char* itemEnd = comma != nullptr ? comma : end;
        while (item < itemEnd && IsFieldSpace(*item)) ++item;
        const char* last = itemEnd;
        while (last > item && IsFieldSpace(last[-1])) --last;
        uint64_t number = 0;
        if (!ParseLengthNumber(item, static_cast<size_t>(last - item), &number)) {
            fields->lengthMalformed = true;
        } else if (fields->lengthGiven && number != fields->contentLength) {
            fields->lengthsDisagree = true;
        } else {
            fields->contentLength = number;
            fields->lengthGiven = true;
        }
        item = itemEnd;
    }
}

bool IsChunked(const char* coding, size_t length) {
    return length == 7 && host::Strnicmp(coding, "chunked", 7) == 0;
}

// `length` bytes of `text` for a reason, as much as fits, control bytes as "?".
void CopyShown(const char* text, size_t length, char* out, size_t size) {
    size_t n = 0;
    for (; n < length && n + 1 < size; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
}

// "chunked" or "identity" alone; any other coding (or a list of codings)
// cannot be undone here. The reason names the first coding of the list that
// is not chunked, or the whole value when there is none.
int32_t TransferEncodingField(const char* value, size_t length, HeadFields* fields) {
    if (IsChunked(value, length)) {
        fields->chunked = 1;
        return ErrNone;
    }
    if (length == 8 && host::Strnicmp(value, "identity", 8) == 0) return ErrNone;
    size_t start = 0;
    while (start < length) {
        const char* comma = static_cast<const char*>(std::memchr(value + start, ',', length - start));
        const size_t itemEnd = comma != nullptr ? static_cast<size_t>(comma - value) : length;
        size_t first = start, last = itemEnd;
        while (first < last && IsFieldSpace(value[first])) ++first;
        while (last > first && IsFieldSpace(value[last - 1])) --last;
        if (last > first && !IsChunked(value + first, last - first)) {
            CopyShown(value + first, last - first, fields->coding, sizeof fields->coding);
            return ErrTransferEncoding;
        }
        start = itemEnd + 1;
    }
    CopyShown(value, length, fields->coding, sizeof fields->coding);
    fields->codingIsWholeValue = true;
    return ErrTransferEncoding;
}

// One header line: 0, or 1419 for a transfer coding other than chunked.
int32_t HeaderLine(const char* line, HeadFields* fields, char* location) {
    static const char* const Names[] = {"Content-Length", "Transfer-Encoding", "Location"};
    for (const char* name : Names) {
        const char* value = nullptr;
        size_t length = 0;
        const Field match = MatchField(line, name, &value, &length);
        if (match == Field::Other) continue;
        if (match == Field::SpaceBeforeColon) {
            if (fields->spacedField == nullptr) fields->spacedField = name;
            return ErrNone;
        }
        if (name == Names[0]) {
            // Judged once the whole head is read: beside chunked coding it does not count.
            ContentLengthField(value, length, fields);
            return ErrNone;
        }
        if (name == Names[1]) return TransferEncodingField(value, length, fields);
        std::memcpy(location, value, length);  // both buffers hold HeadLineSize bytes
        location[length] = '\0';
        return ErrNone;
    }
    return ErrNone;
}

HeadOutcome Refuse(HttpFile* file, const char* why) {
    FailReason(file, "%s", why);
    return HeadOutcome::Fail;
}

// Why a status line or header line could not be read.
HeadOutcome HeadUnreadable(HttpFile* file, int32_t code, const char* what, uint32_t size) {
    switch (code) {
        case ErrOverrun: FailReason(file, "%s is longer than %u characters", what, size - 1); break;
        case ErrReceiveTimeout: FailReason(file, "no complete response head within the timeout"); break;
        case ErrConnectionClosed: FailReason(file, "the connection closed before the response head ended"); break;
        case ErrMalformed: FailReason(file, "the response head is larger than 1 MiB or 10000 lines"); break;
        case ErrNulInHead: FailReason(file, "a NUL byte in the response head"); break;
        default: FailReason(file, "receiving the response head failed"); break;
    }
    return HeadOutcome::Fail;
}

// Why the header lines of a head could not be read: a transfer coding that
// cannot be undone is named.
HeadOutcome HeaderLinesUnreadable(HttpFile* file, int32_t code, const HeadFields& fields) {
    if (code != ErrTransferEncoding) return HeadUnreadable(file, code, "a header line", HeadLineSize);
    if (fields.codingIsWholeValue) {
        FailReason(file, "the Transfer-Encoding \"%s\" is not supported", fields.coding);
    } else {
        FailReason(file, "the transfer coding %s is not supported", fields.coding);
    }
    return HeadOutcome::Fail;
}

// "HTTP/<digit>.<digit> ": a status line of a version this client does not speak.
bool OtherVersion(const char* line) {
    const bool spoken = std::strncmp(line, "HTTP/1.0", 8) == 0 || std::strncmp(line, "HTTP/1.1", 8) == 0;
    return !spoken && std::strncmp(line, "HTTP/", 5) == 0 && IsDigit(line[5]) && line[6] == '.' &&
           IsDigit(line[7]) && line[8] == ' ';
}

HeadOutcome StatusUnreadable(HttpFile* file, int32_t code, const char* line) {
    if (code == ErrMalformed && OtherVersion(line)) {
        FailReason(file, "the server answered in HTTP/%.3s; only HTTP/1.0 and HTTP/1.1 are spoken here", line + 5);
        return HeadOutcome::Fail;
    }
    if (code == ErrMalformed) {
        char shown[201];
        FailReason(file, "malformed status line: %s", ShowServerText(line, shown, sizeof shown));
        return HeadOutcome::Fail;
    }
    return HeadUnreadable(file, code, "the status line", StatusLineSize);
}

// The status line's reason phrase as it may be shown, or "error".
void ReasonPhrase(const char* line, char* phrase, size_t size) {
    const char* text = std::strlen(line) > 13 ? line + 13 : "";  // after "HTTP/1.1 404 "
    ShowServerText(text, phrase, size);
    if (phrase[0] == '\0') std::strcpy(phrase, "error");
}

// With "failerrors" on, an error status fails the open and is named.
bool FailsAsError(HttpFile* file, int32_t status, const char* line, bool credentialsSent) {
    if (status < 400 || FileSetting(file, RowFailErrors) == 0) return false;
    char phrase[81];
    ReasonPhrase(line, phrase, sizeof phrase);
    FailReason(file, "%d %s%s", static_cast<int>(status), phrase,
               status == 401 && credentialsSent ? ": the credentials were refused" : "");
    return true;
}

// The Location as the trace shows it: any password as "***", as everywhere,
// and control bytes as "?", as in every text from a server.
void TraceLocation(const char* location) {
    char shown[1024];
    size_t start = 0;
    size_t end = 0;
    if (FindPassword(location, &start, &end)) {
        host::Format(shown, sizeof shown, "%.*s***%s", static_cast<int>(start), location, location + end);
    } else {
        host::Format(shown, sizeof shown, "%s", location);
    }
    Trace("location: %s", ShowServerText(shown, shown, sizeof shown));
}

bool IsRedirect(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The bound on the whole head lives while the head is read.
class HeadTimer {
public:
    explicit HeadTimer(HttpFile* file)
        : file_(file), timer_(static_cast<uint32_t>(FileSetting(file, RowTimeout))) {
        file_->headTimer = &timer_;
    }
    ~HeadTimer() { file_->headTimer = nullptr; }

private:
    HttpFile* file_;
    IdleTimer timer_;
};

// Reads a status line; the text stays in `line` for the reason.
int32_t NextStatus(HttpFile* file, int32_t* status, char* line) {
    line[0] = '\0';
    int32_t code = TransferBody(file, TransferLine, 0, reinterpret_cast<uint8_t*>(line), StatusLineSize,
                                InWorker::No);
    if (code != ErrNone) return code;
    char shown[StatusLineSize];
    Trace("status: %s", ShowServerText(line, shown, sizeof shown));
    return ParseStatusLine(line, status) ? ErrNone : ErrMalformed;
}

// Skips interim (1xx) heads; 101 would switch protocols, which this client cannot.
HeadOutcome SkipInterimHeads(HttpFile* file, char* lineBuffer, char* location, int32_t* status, char* line) {
    for (int interim = 0; *status >= 100 && *status <= 199; ++interim) {
        if (*status == 101) return Refuse(file, "101 switching protocols: only HTTP/1.1 is spoken here");
        if (interim >= MaxInterimHeads) return Refuse(file, "too many interim responses");
        HeadFields ignored{};
        int32_t code = ReadResponseHeaders(file, lineBuffer, &ignored, location);
        if (code != ErrNone) return HeaderLinesUnreadable(file, code, ignored);
        code = NextStatus(file, status, line);
        if (code != ErrNone) return StatusUnreadable(file, code, line);
    }
    return HeadOutcome::Accept;
}

// What the head's length fields make of the body.
HeadOutcome JudgeBody(HttpFile* file, int32_t status, const HeadFields& fields) {
    if (status == 204 || status == 304) {
        FailReason(file, "%d: the response has no body to open", static_cast<int>(status));
        return HeadOutcome::Fail;
    }
    file->chunked = fields.chunked;
    if (fields.chunked != 0) return HeadOutcome::Accept;  // its own framing: a Content-Length does not count
    // A file's positions have 32 bits; a stream has none, so no bound but the parser's.
    const bool stream = file->fileMode == 0;
    if (fields.lengthMalformed) {
        return Refuse(file, stream ? "the Content-Length is not a number from 0 to 9223372036854775807"
                                   : "the Content-Length is not a number from 0 to 4294967295");
    }
    if (!stream && fields.lengthGiven && fields.contentLength > UINT32_MAX) {
        return Refuse(file, "the Content-Length is not a number from 0 to 4294967295; stream mode takes any length");
    }
    SetBodyLength(file, fields.lengthGiven ? fields.contentLength : 0);
    file->lengthAnnounced = fields.lengthGiven ? 1 : 0;
    // Neither length nor chunks: the body ends when the server closes.
    file->endsAtClose = fields.lengthGiven ? 0 : 1;
    return HeadOutcome::Accept;
}

}  // namespace

int32_t SendRequest(TcpConnection* conn, const RequestTexts& texts, IdleTimer* idle, char* reason,
                    size_t reasonSize) {
    reason[0] = '\0';
    size_t lengths = std::strlen(texts.userAgent) + std::strlen(texts.hostHeader);
    size_t size = std::max(lengths, std::strlen(texts.target)) + 1025 + 2 * Base64Size;
    char* request = static_cast<char*>(host::Alloc(size, host::Clear::No, "mytmpstr2"));
    if (request == nullptr) {
        host::Format(reason, reasonSize, "out of memory");
        return ErrSendFailed;
    }

    host::Format(request, size, "%s %s HTTP/1.1\r\n", "GET", texts.target);
    int32_t result = SendText(conn, request, idle);
    if (result == ErrNone) {
        int used = host::Format(request, size, "TE: trailers\r\nConnection: close, TE\r\nHost: %s\r\nUser-Agent: %s\r\n",
                                texts.hostHeader, texts.userAgent);
        bool ok = true;
        if (Has(texts.auth)) ok = AppendBasic(request + used, size - used, "Authorization", texts.auth);
        used = static_cast<int>(std::strlen(request));
        if (ok && Has(texts.proxyAuth)) {
            ok = AppendBasic(request + used, size - used, "Proxy-Authorization", texts.proxyAuth);
        }
        std::strcat(request, "\r\n");
        if (!ok) host::Format(reason, reasonSize, "out of memory");
        result = ok ? SendText(conn, request, idle) : ErrSendFailed;
    }
    host::Free(request);
    return result;
}

bool ParseStatusLine(const char* line, int32_t* status) {
    if (std::strncmp(line, "HTTP/1.0 ", 9) != 0 && std::strncmp(line, "HTTP/1.1 ", 9) != 0) return false;
    const char* code = line + 9;
    if (!IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) return false;
    if (code[3] != '\0' && code[3] != ' ') return false;
    const int32_t value = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (value < 100 || value > 599) return false;
    *status = value;
    return true;
}

int32_t ReadStatusLine(HttpFile* file, int32_t* status) {
    *status = -1;
    char line[StatusLineSize];
    return NextStatus(file, status, line);
}

int32_t ReadResponseHeaders(HttpFile* file, char* lineBuffer, HeadFields* fields, char* location) {
    location[0] = '\0';
    *fields = HeadFields{};
    uint32_t headBytes = 0;
    for (int lines = 0;; ++lines) {
        int32_t code = TransferBody(file, TransferLine, 0, reinterpret_cast<uint8_t*>(lineBuffer), HeadLineSize,
                                    InWorker::No);
        if (code != ErrNone) return code;
        if (lineBuffer[0] == '\0') return ErrNone;
        // A head without end must not hold the opener forever.
        headBytes += static_cast<uint32_t>(std::strlen(lineBuffer));
        if (lines >= MaxHeadLines || headBytes > MaxHeadBytes) return ErrMalformed;
        code = HeaderLine(lineBuffer, fields, location);
        if (code != ErrNone) return code;
    }
}

HeadOutcome ExchangeHead(HttpFile* file, char* lineBuffer, char* location, bool originCredentialsSent,
                         int redirects) {
    HeadTimer headTimer(file);
    int32_t status = -1;
    char line[StatusLineSize];
    int32_t code = NextStatus(file, &status, line);
    if (code != ErrNone) return StatusUnreadable(file, code, line);
    if (SkipInterimHeads(file, lineBuffer, location, &status, line) == HeadOutcome::Fail) return HeadOutcome::Fail;
    if (status == 401 && !originCredentialsSent) {
        return Refuse(file, "401: the server wants credentials and none were given");
    }
    if (status == 404 && FileSetting(file, RowFail404) != 0) return Refuse(file, "404 not found");
    if (FailsAsError(file, status, line, originCredentialsSent)) return HeadOutcome::Fail;
    HeadFields fields{};
    code = ReadResponseHeaders(file, lineBuffer, &fields, location);
    if (code != ErrNone) return HeaderLinesUnreadable(file, code, fields);
    if (fields.spacedField != nullptr) {
        FailReason(file, "a malformed %s field: spaces before its colon", fields.spacedField);
        return HeadOutcome::Fail;
    }
    if (location[0] != '\0' && IsRedirect(status) && FileSetting(file, RowRedir) != 0) {
        TraceLocation(location);
        if (redirects >= MaxRedirects) return Refuse(file, "more than five redirects");
        return HeadOutcome::Redirect;
    }
    if (fields.lengthsDisagree) return Refuse(file, "the response has Content-Length fields that disagree");
    return JudgeBody(file, status, fields);
}

}  // namespace netrill
