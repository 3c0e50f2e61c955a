// HTTP/1.1 framing as pure parsing over bytes: text lines, counted runs and
// chunked bodies, fed in whatever pieces the connection delivers. Nothing here
// waits, locks or calls the host, so tests and fuzzers run it on its own.
#include "http/body_parser.h"

#include <algorithm>
#include <cstring>

#include "base/result.h"
#include "http/hex_digit.h"

namespace netrill {
namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void StartLine(BodyParser* parser, uint8_t* dest, uint32_t destSize) {
    parser->current = TransferLine;
    parser->dest = dest;
    parser->destSize = destSize;
    parser->total = 0;
    parser->destUsed = 0;
}

void StartRun(BodyParser* parser, uint64_t count, uint8_t* dest, uint32_t destSize) {
    parser->current = TransferBytes;
    parser->count = count;
    parser->dest = dest;
    parser->destSize = destSize;
    parser->total = 0;
    parser->destUsed = 0;
}

// A chunk-size line: hexadecimal digits, then anything (an extension) is
// ignored. A line without digits, a negative size or one beyond 32 bits would
// misframe the rest of the body, so all of them end the transfer.
Result ChunkSizeLine(BodyParser* parser) {
    uint32_t size = 0;
    if (!ParseChunkSize(parser->line, &size)) return Result::MalformedChunkLine;
    const uint64_t limit = parser->chunkedLimit;
    if (size == 0) {
        // A part that stops short is no end of the body: the rest is missing.
        if (limit != 0 && parser->chunkedSum != limit) return Result::PartEndedShort;
        parser->chunkedDone = true;
        parser->count = 0;
        parser->finished = true;
        return Result::Ok;
    }
    if (limit != 0 && size > limit - parser->chunkedSum) return Result::PartTooLong;
    parser->chunkedSum += size;
    parser->chunkTotal += size;
    StartRun(parser, size, nullptr, 0);
    return Result::Ok;
}

Result LineComplete(BodyParser* parser) {
    if (parser->mode == TransferLine) {
        parser->finished = true;
        return Result::Ok;
    }
    parser->line[parser->destUsed] = '\0';
    return ChunkSizeLine(parser);
}

// The line break after a chunk's data: CR LF, or LF alone as the head reader
// takes it, and nothing else. Any other byte there belongs to a chunk longer
// than its size line said, and reading on would take data for a size line.
Result ChunkEndWork(BodyParser* parser, const uint8_t* data, uint32_t avail, uint32_t* used) {
    for (uint32_t i = 0; i < avail; ++i) {
        if (data[i] == '\r' && !parser->chunkEndCr) {
            parser->chunkEndCr = true;
            continue;
        }
        if (data[i] != '\n') {
            *used = i;
            return Result::ChunkTooLong;
        }
        *used = i + 1;
        parser->expectChunkEnd = false;
        parser->chunkEndCr = false;
        return Result::Ok;
    }
    *used = avail;
    return Result::Ok;
}

// Line work: carriage returns are dropped wherever they stand, the line feed
// ends the line. A NUL byte would end the text early and hide what follows it
// (junk after a Content-Length, say): a head line must not hold one, and a
// chunk-size line holding one is malformed.
Result LineWork(BodyParser* parser, const uint8_t* data, uint32_t avail, uint32_t* used) {
    for (uint32_t i = 0; i < avail; ++i) {
        uint8_t byte = data[i];
        if (byte == '\r') continue;
        if (byte == '\0') {
            *used = i;
            return parser->mode == TransferLine ? Result::NulInHead : Result::MalformedChunkLine;
        }
        if (byte == '\n') {
            *used = i + 1;
            return LineComplete(parser);
        }
        parser->total += 1;
        if (parser->destUsed + 1 >= parser->destSize) {
            return parser->mode == TransferLine ? Result::LineTooLong : Result::ChunkLineTooLong;
        }
        parser->dest[parser->destUsed++] = byte;
    }
    *used = avail;
    return Result::Ok;
}

// Counts `stored` run bytes as taken, and moves on when the run is complete:
// to the line break after a chunk's data, or to the end.
void RunTook(BodyParser* parser, uint32_t stored) {
    parser->total += stored;
    parser->runBytes += stored;
    if (parser->mode == TransferUntilClose || parser->total < parser->count) return;
    if (parser->mode == TransferChunked) {
        parser->expectChunkEnd = true;
        StartLine(parser, reinterpret_cast<uint8_t*>(parser->line), ChunkLineSize);
    } else {
        parser->finished = true;
    }
}

Result RunWork(BodyParser* parser, const uint8_t* data, uint32_t avail, ByteSink sink, void* context, uint32_t* used,
               bool* sinkFull) {
    // A body ended by the close has no count: its run takes all that comes,
    // and its counters may wrap; the store decides where it must end. A
    // counted run takes no byte beyond its count, which may pass 2^32.
    const bool counted = parser->mode != TransferUntilClose;
    const uint32_t n =
        counted ? static_cast<uint32_t>(std::min<uint64_t>(parser->count - parser->total, avail)) : avail;
    uint32_t stored = 0;
    Result code = sink(context, parser, data, n, &stored);
    *used = stored;
    if (code != Result::Ok) {
        // What a failing sink took is stored all the same and counts.
        parser->total += stored;
        parser->runBytes += stored;
        return code;
    }
    RunTook(parser, stored);
    *sinkFull = stored < n;
    return Result::Ok;
}

}  // namespace

void BodyParserInit(BodyParser* parser, int32_t mode, uint64_t count, uint8_t* dest, uint32_t destSize) {
    *parser = BodyParser{};
    parser->mode = mode;
    if (mode == TransferChunked) {
        parser->chunkedLimit = count;
        StartLine(parser, reinterpret_cast<uint8_t*>(parser->line), ChunkLineSize);
    } else if (mode == TransferLine) {
        StartLine(parser, dest, destSize);
    } else if (mode == TransferUntilClose) {
        StartRun(parser, 0, nullptr, 0);  // the close, not a count, ends it
    } else {
        StartRun(parser, count, dest, destSize);
        parser->finished = count == 0;
    }
}

Result BodyParserWork(BodyParser* parser, const uint8_t* data, uint32_t avail, ByteSink sink, void* context,
                      uint32_t* consumed) {
    *consumed = 0;
    while (*consumed < avail && !parser->finished) {
        uint32_t used = 0;
        bool sinkFull = false;
        const uint8_t* rest = data + *consumed;
        const uint32_t left = avail - *consumed;
        Result code;
        if (parser->expectChunkEnd) {
            code = ChunkEndWork(parser, rest, left, &used);
        } else if (parser->current == TransferLine) {
            code = LineWork(parser, rest, left, &used);
        } else {
            code = RunWork(parser, rest, left, sink, context, &used, &sinkFull);
        }
        *consumed += used;
        if (code != Result::Ok) return code;
        if (sinkFull) break;
    }
    return Result::Ok;
}

// What fits is stored before an overrun is reported, as line work does, so
// that the bytes taken do not depend on how the input was cut into pieces.
Result StoreInDestination(void*, BodyParser* parser, const uint8_t* data, uint32_t n, uint32_t* stored) {
    if (parser->dest == nullptr) {
        *stored = n;
        return Result::Ok;
    }
    const uint32_t room = parser->destSize > parser->destUsed ? parser->destSize - parser->destUsed : 0;
    *stored = std::min(n, room);
    std::memcpy(parser->dest + parser->destUsed, data, *stored);
    parser->destUsed += *stored;
    return *stored < n ? Result::Overrun : Result::Ok;
}

uint64_t BodyParserRunRoom(const BodyParser* parser) {
    if (parser->finished || parser->expectChunkEnd || parser->current != TransferBytes ||
        parser->mode == TransferLine) {
        return 0;
    }
    return parser->mode == TransferUntilClose ? UINT64_MAX : parser->count - parser->total;
}

void BodyParserTookRun(BodyParser* parser, uint32_t n) { RunTook(parser, n); }

void BodyParserTerminateLine(BodyParser* parser) {
    if (parser->current == TransferLine && parser->dest != nullptr && parser->destSize > 0) {
        parser->dest[parser->destUsed] = '\0';
    }
}

bool ParseChunkSize(const char* line, uint32_t* size) {
    const char* p = line;
    while (IsCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" counts as a prefix only when a digit follows it; else the 0 is the number.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigitValue(p[2]) >= 0) p += 2;
    if (HexDigitValue(*p) < 0) return false;
    uint64_t value = 0;
    for (; HexDigitValue(*p) >= 0; ++p) {
        value = value * 16 + static_cast<uint64_t>(HexDigitValue(*p));
        if (value > UINT32_MAX) return false;
    }
    if (negative && value != 0) return false;
    *size = static_cast<uint32_t>(value);
    return true;
}

}  // namespace netrill
