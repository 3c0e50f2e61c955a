// The response head: its lines split by the body parser's line work from a
// connection's receive buffer, the status line, and the header fields the
// open uses.
#include "http/head_reader.h"

#include <algorithm>
#include <cstring>

#include "base/plugin_state.h"
#include "base/result.h"
#include "base/trace.h"
#include "http/ranges.h"
#include "http/url.h"

namespace netrill {
namespace {

constexpr uint32_t MaxHeadBytes = 1u << 20;
constexpr int MaxHeadLines = 10000;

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

// Calls `item` with each item of a comma-separated list, spaces and tabs
// around it dropped; empty items are skipped.
template <typename ItemFn>
void ForEachListItem(const char* value, size_t length, ItemFn item) {
    size_t start = 0;
    while (start < length) {
        const char* comma = static_cast<const char*>(std::memchr(value + start, ',', length - start));
        const size_t itemEnd = comma != nullptr ? static_cast<size_t>(comma - value) : length;
        size_t first = start, last = itemEnd;
        while (first < last && IsFieldSpace(value[first])) ++first;
        while (last > first && IsFieldSpace(value[last - 1])) --last;
        if (last > first) item(value + first, last - first);
        start = itemEnd + 1;
    }
}

bool IsChunked(const char* coding, size_t length) { return length == 7 && host::Strnicmp(coding, "chunked", 7) == 0; }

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
Result TransferEncodingField(const char* value, size_t length, HeadFields* fields) {
    fields->codingGiven = true;
    if (IsChunked(value, length)) {
        fields->chunked = 1;
        return Result::Ok;
    }
    if (length == 8 && host::Strnicmp(value, "identity", 8) == 0) return Result::Ok;
    const char* other = nullptr;
    size_t otherLength = 0;
    ForEachListItem(value, length, [&other, &otherLength](const char* item, size_t itemLength) {
        if (other != nullptr || IsChunked(item, itemLength)) return;
        other = item;
        otherLength = itemLength;
    });
    if (other != nullptr) {
        CopyShown(other, otherLength, fields->coding, sizeof fields->coding);
        return Result::TransferEncoding;
    }
    CopyShown(value, length, fields->coding, sizeof fields->coding);
    fields->codingIsWholeValue = true;
    return Result::TransferEncoding;
}

bool ItemIs(const char* item, size_t length, const char* token) {
    const size_t tokenLength = std::strlen(token);
    return length == tokenLength && host::Strnicmp(item, token, tokenLength) == 0;
}

// "close" and "keep-alive" among the Connection field's options.
void ConnectionField(const char* value, size_t length, HeadFields* fields) {
    ForEachListItem(value, length, [fields](const char* item, size_t itemLength) {
        if (ItemIs(item, itemLength, "close")) fields->connectionClose = true;
        if (ItemIs(item, itemLength, "keep-alive")) fields->connectionKeepAlive = true;
    });
}

// "timeout=N" among the Keep-Alive field's parameters, N in whole seconds; a
// value that is no plain number counts as 0, so such a connection is not kept.
void KeepAliveField(const char* value, size_t length, HeadFields* fields) {
    ForEachListItem(value, length, [fields](const char* item, size_t itemLength) {
        constexpr size_t NameLength = sizeof "timeout=" - 1;
        if (itemLength < NameLength || host::Strnicmp(item, "timeout=", NameLength) != 0) return;
        uint64_t seconds = 0;
        if (!ParseLengthNumber(item + NameLength, itemLength - NameLength, &seconds)) seconds = 0;
        fields->keepAliveGiven = true;
        fields->keepAliveSeconds = static_cast<uint32_t>(std::min<uint64_t>(seconds, UINT32_MAX));
    });
}

// The fields read here, by name.
enum class Known : uint8_t { ContentLength, TransferEncoding, Location, Range, Connection, KeepAlive };
struct KnownField {
    const char* name;
    Known known;
    RangeField range;  // for Known::Range
};
constexpr KnownField KnownFields[] = {
    {"Content-Length", Known::ContentLength, {}},
    {"Transfer-Encoding", Known::TransferEncoding, {}},
    {"Location", Known::Location, {}},
    {"Content-Range", Known::Range, RangeField::ContentRange},
    {"ETag", Known::Range, RangeField::EntityTag},
    {"Last-Modified", Known::Range, RangeField::LastModified},
    {"Accept-Ranges", Known::Range, RangeField::AcceptRanges},
    {"Date", Known::Range, RangeField::Date},
    {"Connection", Known::Connection, {}},
    {"Keep-Alive", Known::KeepAlive, {}},
};

// A known field's value: Result::Ok, or Result::TransferEncoding for a transfer coding
// other than chunked or identity.
Result KnownFieldValue(const KnownField& field, const char* value, size_t length, HeadFields* fields, char* location) {
    switch (field.known) {
        case Known::ContentLength:
            // Judged once the whole head is read: beside chunked coding it does not count.
            ContentLengthField(value, length, fields);
            return Result::Ok;
        case Known::TransferEncoding: return TransferEncodingField(value, length, fields);
        case Known::Location:
            std::memcpy(location, value, length);  // both buffers hold HeadLineSize bytes
            location[length] = '\0';
            return Result::Ok;
        case Known::Range: FoldRangeField(field.range, value, length, &fields->ranges); return Result::Ok;
        case Known::Connection: ConnectionField(value, length, fields); return Result::Ok;
        case Known::KeepAlive: KeepAliveField(value, length, fields); return Result::Ok;
    }
    return Result::Ok;
}

// One header line: Result::Ok, or KnownFieldValue's code. A resuming field
// written with spaces before its colon refuses only that field: nothing
// depends on those fields yet to fail the head for.
Result HeaderLine(const char* line, HeadFields* fields, char* location) {
    for (const KnownField& field : KnownFields) {
        const char* value = nullptr;
        size_t length = 0;
        const Field match = MatchField(line, field.name, &value, &length);
        if (match == Field::Other) continue;
        if (match == Field::Found) return KnownFieldValue(field, value, length, fields, location);
        if (field.known == Known::Range) {
            RefuseSpacedRangeField(field.range, field.name, &fields->ranges);
        } else if (field.known == Known::Connection || field.known == Known::KeepAlive) {
            // Nothing else depends on them: the connection is just not kept.
            fields->connectionClose = true;
        } else if (fields->spacedField == nullptr) {
            fields->spacedField = field.name;
        }
        return Result::Ok;
    }
    return Result::Ok;
}

// An interim status whose head is skipped: 101 would switch protocols, which
// this client cannot, so it ends the skipping.
bool IsSkipped(int32_t status) { return status >= 100 && status <= 199 && status != 101; }

}  // namespace

bool HeadIsMalformed(const HeadFields& fields) {
    return fields.spacedField != nullptr || fields.lengthsDisagree || fields.ranges.spacedField != nullptr;
}

bool FramingIsAmbiguous(const char* statusLine, const HeadFields& fields) {
    const bool lengthField = fields.lengthGiven || fields.lengthMalformed;
    return fields.codingGiven && (lengthField || std::strncmp(statusLine, "HTTP/1.0", 8) == 0);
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

Result ParseFromConnection(TcpConnection* conn, BodyParser* parser, Deadline limit, Interrupt* interrupt) {
    ReceiveBuffer& receive = conn->receive;
    int32_t status = TransportOk;
    uint64_t seen = 0;  // the wake-up count before the last look for bytes
    while (!parser->finished) {
        // Checked before every receive: bytes that keep coming a few at a
        // time do not stretch the limit.
        if (limit.Passed()) {
            status = TransportTimeout;
            break;
        }
        if (status == TransportTimeout) {
            SocketWaitForBytes(conn, interrupt != nullptr ? interrupt->wake : nullptr, seen, limit);
        } else if (status != TransportOk) {
            break;
        }
        if (StopSeen(interrupt, &seen)) return Result::ConnectionClosed;
        // The receive itself never waits; the wait above does, and knows the limit.
        status = TransportOk;
        if (ReceiveBufferIsEmpty(&receive)) status = ReceiveIntoBuffer(conn, Deadline::Immediate());
        if (ReceiveBufferIsEmpty(&receive)) continue;
        uint32_t consumed = 0;
        const Result code = BodyParserWork(parser, conn->buffer + receive.readPos, receive.fill - receive.readPos,
                                           StoreInDestination, nullptr, &consumed);
        ReceiveBufferConsume(&receive, consumed);
        if (code != Result::Ok) return code;
    }
    BodyParserTerminateLine(parser);
    return ReceiveResultCode(status);
}

Result SkipTrailerSection(TcpConnection* conn, Deadline limit, Interrupt* interrupt) {
    char line[TrailerLineSize];
    for (int lines = 0; lines < MaxTrailerLines; ++lines) {
        BodyParser parser;
        BodyParserInit(&parser, TransferLine, 0, reinterpret_cast<uint8_t*>(line), sizeof line);
        const Result code = ParseFromConnection(conn, &parser, limit, interrupt);
        if (code != Result::Ok) return code;
        if (line[0] == '\0') return Result::Ok;
    }
    return Result::HeadTooLarge;
}

HeadReader::HeadReader(TcpConnection* conn, Deadline limit, char* lineBuffer, char* location, Interrupt* interrupt)
    : conn_(conn), limit_(limit), lineBuffer_(lineBuffer), location_(location), interrupt_(interrupt) {}

Result HeadReader::ReadLine(char* line, uint32_t size) {
    BodyParser parser;
    BodyParserInit(&parser, TransferLine, 0, reinterpret_cast<uint8_t*>(line), size);
    return ParseFromConnection(conn_, &parser, limit_, interrupt_);
}

// Reads a status line; the text stays in head->statusLine for the reason.
Result HeadReader::NextStatus(ResponseHead* head) {
    head->statusLine[0] = '\0';
    const Result code = ReadLine(head->statusLine, StatusLineSize);
    if (code != Result::Ok) return code;
    char shown[StatusLineSize];
    Trace("status: %s", ShowServerText(head->statusLine, shown, sizeof shown));
    return ParseStatusLine(head->statusLine, &head->status) ? Result::Ok : Result::MalformedStatusLine;
}

Result HeadReader::ReadStatus(ResponseHead* head) {
    Result code = NextStatus(head);
    for (int skipped = 0; code == Result::Ok && IsSkipped(head->status) && skipped < MaxInterimHeads; ++skipped) {
        code = ReadHeaderLines(head);
        if (code == Result::Ok) code = NextStatus(head);
    }
    return code;
}

Result HeadReader::ReadHeaderLines(ResponseHead* head) {
    location_[0] = '\0';
    head->fields = HeadFields{};
    uint32_t headBytes = 0;
    for (int lines = 0;; ++lines) {
        Result code = ReadLine(lineBuffer_, HeadLineSize);
        if (code != Result::Ok) return code;
        if (lineBuffer_[0] == '\0') return Result::Ok;
        // A head without end must not hold the opener forever.
        headBytes += static_cast<uint32_t>(std::strlen(lineBuffer_));
        if (lines >= MaxHeadLines || headBytes > MaxHeadBytes) return Result::HeadTooLarge;
        code = HeaderLine(lineBuffer_, &head->fields, location_);
        if (code != Result::Ok) return code;
    }
}

}  // namespace netrill
