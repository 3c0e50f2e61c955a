// The work of a body transfer on bytes already received: one text line, a
// counted run of bytes, or a chunked body. No I/O, no lock, no sleep: the
// caller feeds whatever the receive buffer holds, in any pieces, and learns
// how much was consumed and whether the transfer is complete.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace netrill {

constexpr uint32_t ChunkLineSize = 1024;

// What a transfer takes: a counted run of bytes, one text line, a chunked
// body, or (TransferUntilClose) a body without length or chunks, ended by the
// server's close of the connection.
enum TransferMode : int32_t { TransferBytes = 0, TransferLine = 1, TransferChunked = 2, TransferUntilClose = 3 };

struct BodyParser {
    int32_t mode;     // the call's mode: TransferBytes, TransferLine, TransferChunked
    int32_t current;  // the work now: TransferBytes or TransferLine
    uint64_t count;   // bytes of the current run: a stream's counted run may pass 2^32
    uint64_t total;   // bytes counted so far: line characters or run bytes
    uint8_t* dest;    // line or run destination; null: run bytes go to the sink only
    uint32_t destSize;
    uint32_t destUsed;
    bool finished;
    bool expectChunkEnd;  // the line break after a chunk's data comes next
    bool chunkEndCr;      // of that break, the carriage return has come
    uint32_t chunkTotal;  // sum of the chunk sizes seen
    bool chunkedDone;     // the zero-size chunk has been read
    // A chunked part's exact length, as its Content-Range gave it; 0 when
    // the chunks alone tell where the body ends. `chunkedSum` counts the
    // chunk sizes against it.
    uint64_t chunkedLimit;
    uint64_t chunkedSum;
    uint32_t runBytes;  // run bytes consumed, for the caller's byte counters
    char line[ChunkLineSize];
};

// Where run bytes go. Stores up to n bytes and reports how many it took in
// *stored (fewer when a ring is full); returns Result::Ok or an error code.
using ByteSink = Result (*)(void* context, BodyParser* parser, const uint8_t* data, uint32_t n, uint32_t* stored);

// `count` is a counted run's length; for a chunked body, the exact length its
// chunks must add up to (a part's, from its Content-Range), 0 for none.
void BodyParserInit(BodyParser* parser, int32_t mode, uint64_t count, uint8_t* dest, uint32_t destSize);

// Works on `avail` bytes; *consumed tells how many were used. Returns Result::Ok,
// Result::Overrun (a line or run overruns its destination), Result::MalformedStatusLine (a bad
// chunk-size line), Result::NulInHead (a NUL byte in a line), Result::ChunkTooLong (a
// chunk's data goes on past its size: CR LF or LF must follow it),
// Result::PartEndedShort (the last chunk came before a chunked part's length),
// Result::PartTooLong (a chunk-size line takes a chunked part past its length) or
// the sink's error. Stops early when finished or when the sink took less than it
// was offered.
Result BodyParserWork(BodyParser* parser, const uint8_t* data, uint32_t avail, ByteSink sink, void* context,
                      uint32_t* consumed);

// The sink that copies run bytes to the parser's destination (or drops them
// when it has none): Result::Ok, or Result::Overrun when they do not fit (what fits
// is stored).
Result StoreInDestination(void* context, BodyParser* parser, const uint8_t* data, uint32_t n, uint32_t* stored);

// The run bytes the parser takes next without looking at them: the rest of a
// counted run or of a chunk's data, UINT64_MAX for a body ended by the close,
// 0 while it reads a line (a chunk-size line, the break after a chunk's data)
// or once finished. A caller may put up to that many bytes of the connection
// straight into its store and report them with BodyParserTookRun.
uint64_t BodyParserRunRoom(const BodyParser* parser);
// Counts n run bytes (at most BodyParserRunRoom) that the caller stored itself.
void BodyParserTookRun(BodyParser* parser, uint32_t n);

// Ends the line in the destination with a zero byte when line work is under way.
void BodyParserTerminateLine(BodyParser* parser);

// The size at the start of a chunk-size line, read as the C library's strtol
// reads base 16 in the "C" locale: leading white space, an optional sign, an
// optional "0x", then hexadecimal digits. False when no digit comes, or the
// number is negative or beyond 32 bits; what follows the digits (a chunk
// extension) does not count.
bool ParseChunkSize(const char* line, uint32_t* size);

}  // namespace netrill
