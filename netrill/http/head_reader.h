// Reading a response head from a connection: status lines, interim (1xx)
// heads, and the header lines of the final head, under one limit on the
// whole head. The lines are split by the body parser's line work; what the
// head means for the open is the open's to judge.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "http/body_parser.h"
#include "http/ranges.h"
#include "net/clock.h"
#include "net/connection.h"

namespace netrill {

constexpr uint32_t HeadLineSize = 32768;
constexpr uint32_t StatusLineSize = 1024;
// Interim heads skipped at most before the final one.
constexpr int MaxInterimHeads = 100;

// "HTTP/1.0" or "HTTP/1.1", a space, three digits 100-599, then the end or a
// space and a reason phrase. Read byte by byte, whatever the process's locale.
bool ParseStatusLine(const char* line, int32_t* status);

// The fields of a head that the open uses. Field names are matched ignoring
// letter case, with any spaces and tabs around the value dropped.
struct HeadFields {
    uint64_t contentLength;  // up to 2^63 - 1; whether the body may be that long is the open's question
    bool lengthGiven;        // a well-formed Content-Length was there
    bool lengthMalformed;    // a Content-Length that is no plain number from 0 to 2^63 - 1
    bool lengthsDisagree;    // Content-Length fields (or list items) with different numbers
    int32_t chunked;
    bool codingGiven;  // a Transfer-Encoding field was there, "identity" included
    // A field read here written with spaces before its colon ("Location :"),
    // which no server may send: its name, else null.
    const char* spacedField;
    // A Transfer-Encoding that cannot be undone (Result::TransferEncoding): the
    // first coding in it other than chunked, or the whole value when all are
    // chunked (`codingIsWholeValue`), control bytes shown as "?".
    char coding[64];
    bool codingIsWholeValue;
    // Content-Range, ETag, Last-Modified, Accept-Ranges and Date, for resuming a
    // download; a line of one of them with spaces before its colon refuses
    // that field (ranges.spacedField) and leaves spacedField above alone.
    RangeFields ranges;
    // Whether the connection may stay open after this answer: a Connection
    // field listing "close" (or a Connection or Keep-Alive field written with
    // spaces before its colon, which cannot be trusted either way) sets
    // `connectionClose`; one listing "keep-alive" sets `connectionKeepAlive`,
    // which an HTTP/1.0 answer needs. A Keep-Alive field's "timeout=N" gives
    // the seconds the server keeps an idle connection (`keepAliveSeconds`,
    // `keepAliveGiven`); a timeout that is no number counts as 0.
    bool connectionClose;
    bool connectionKeepAlive;
    bool keepAliveGiven;
    uint32_t keepAliveSeconds;
};

// A head with a field written with spaces before its colon, resuming fields
// included, or with Content-Length fields that disagree: parties on the way
// may have read it otherwise than we did.
bool HeadIsMalformed(const HeadFields& fields);
// A head whose body another reader may frame otherwise: a Transfer-Encoding
// beside a Content-Length, or in an HTTP/1.0 answer (`statusLine`), which
// may not carry one. Its connection must end with its body.
bool FramingIsAmbiguous(const char* statusLine, const HeadFields& fields);

// Where a head that could not be read stopped.
enum class HeadPart { StatusLine, HeaderLines };

// What the head reader read of one response.
struct ResponseHead {
    int32_t status = -1;  // of the last status line read; -1 until one was
    // That status line as received (as far as it was read), for reasons.
    char statusLine[StatusLineSize] = {};
    // Of the header lines read last: an interim head's when reading them failed.
    HeadFields fields{};
};

// Feeds the connection's bytes to `parser` until it finishes, receiving
// without waiting and waiting for more bytes while none are there, all until
// `limit`, or until `interrupt` (when given) asks to stop. Its line is ended
// with a zero byte unless the parser failed. Result::Ok; Result::ReceiveTimeout when
// `limit` passed first; Result::ConnectionClosed, also for a stop; Result::ReceiveFailed
// for an error number of a receive; or the parser's code.
Result ParseFromConnection(TcpConnection* conn, BodyParser* parser, Deadline limit, Interrupt* interrupt = nullptr);

// Reads the trailer section that follows a chunked body's last chunk, up to
// and including its empty line, so that nothing of this answer is left on
// the connection; the trailer fields are not used. Result::Ok;
// ParseFromConnection's code (Result::Overrun for a line of TrailerLineSize bytes
// or more); or Result::HeadTooLarge past MaxTrailerLines lines.
constexpr uint32_t TrailerLineSize = 1024;
constexpr int MaxTrailerLines = 100;
Result SkipTrailerSection(TcpConnection* conn, Deadline limit, Interrupt* interrupt);

// Reads one response head from `conn`: first its status, then, when the open
// wants them, its header lines. The whole head must arrive before `limit`.
// `lineBuffer` and `location` are the caller's, HeadLineSize bytes each.
class HeadReader {
public:
    // `interrupt`, when given, may end the reading early (see ParseFromConnection).
    HeadReader(TcpConnection* conn, Deadline limit, char* lineBuffer, char* location, Interrupt* interrupt = nullptr);

    // Reads status lines, skipping every interim head (with its header lines),
    // up to a status that is not interim, 101 (which would switch protocols),
    // or the status read after MaxInterimHeads interim heads; head->status is
    // the last read. Result::Ok; Result::MalformedStatusLine for a line that is no status line;
    // Result::TransferEncoding for an interim head's header lines as
    // ReadHeaderLines gives it; or ParseFromConnection's code.
    Result ReadStatus(ResponseHead* head);
    // Reads the header lines up to the empty line into head->fields, and the
    // Location value into `location` ("" without one). Result::Ok;
    // Result::HeadTooLarge past 1 MiB or 10000 lines; Result::TransferEncoding for a
    // transfer coding other than chunked or identity; or
    // ParseFromConnection's code (Result::Overrun for a line of HeadLineSize bytes
    // or more).
    Result ReadHeaderLines(ResponseHead* head);

private:
    Result ReadLine(char* line, uint32_t size);
    Result NextStatus(ResponseHead* head);

    TcpConnection* conn_;
    Deadline limit_;
    char* lineBuffer_;
    char* location_;
    Interrupt* interrupt_;
};

}  // namespace netrill
