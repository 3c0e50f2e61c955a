// The body parser on any bytes, in every mode: fed in pieces of sizes the
// input chooses, through a sink that may take fewer bytes than it is offered,
// it must end exactly as when the same bytes come in one piece.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "http/body_parser.h"

namespace {

constexpr size_t MaxPieceSizes = 8;
constexpr uint32_t MaxDestSize = 4096;

struct Collector {
    std::string bytes;
    uint32_t limit;  // the most one call takes, at least 1: a ring that fills
};

netrill::Result Collect(void* context, netrill::BodyParser*, const uint8_t* data, uint32_t n, uint32_t* stored) {
    auto* collector = static_cast<Collector*>(context);
    *stored = n < collector->limit ? n : collector->limit;
    collector->bytes.append(reinterpret_cast<const char*>(data), *stored);
    return netrill::Result::Ok;
}

struct Setup {
    int32_t mode;
    uint32_t count;
    uint32_t destSize;
    bool toDestination;  // the parser's own sink into `dest` instead of the collector
    uint32_t sinkLimit;
};

struct Outcome {
    int32_t code = 0;
    size_t consumed = 0;
    bool finished = false;
    std::string collected;
    std::string dest;
    uint32_t chunkTotal = 0;
    bool chunkedDone = false;
    uint32_t runBytes = 0;
};

// Feeds `body` in pieces of the sizes given (cycled; empty: one piece), each
// piece offered again while the sink leaves some of it.
Outcome Run(const Setup& setup, const uint8_t* body, size_t size, const std::vector<uint32_t>& pieces) {
    std::vector<uint8_t> dest(setup.destSize + 1, 0);
    Collector collector{{}, setup.sinkLimit};
    netrill::BodyParser parser;
    netrill::BodyParserInit(&parser, setup.mode, setup.count, dest.data(), setup.destSize);
    const netrill::ByteSink sink = setup.toDestination ? netrill::StoreInDestination : Collect;
    Outcome out;
    size_t piece = 0;
    while (out.consumed < size && !parser.finished && out.code == 0) {
        size_t end = pieces.empty() ? size : out.consumed + pieces[piece++ % pieces.size()];
        if (end > size) end = size;
        while (out.consumed < end && !parser.finished) {
            uint32_t used = 0;
            const uint32_t avail = static_cast<uint32_t>(end - out.consumed);
            out.code = static_cast<int32_t>(
                netrill::BodyParserWork(&parser, body + out.consumed, avail, sink, &collector, &used));
            FUZZ_CHECK(used <= avail);
            out.consumed += used;
            if (out.code != 0) break;
            // Work that takes nothing from a non-empty offer must be finished.
            FUZZ_CHECK(used > 0 || parser.finished);
        }
    }
    netrill::BodyParserTerminateLine(&parser);
    // Chunked work keeps its size lines in the parser; the destination is
    // the caller's in line and counted work only.
    if (setup.mode == netrill::TransferLine || setup.mode == netrill::TransferBytes) {
        FUZZ_CHECK(parser.destUsed <= setup.destSize);
        out.dest.assign(reinterpret_cast<const char*>(dest.data()), parser.destUsed);
    }
    out.finished = parser.finished;
    out.collected = std::move(collector.bytes);
    out.chunkTotal = parser.chunkTotal;
    out.chunkedDone = parser.chunkedDone;
    out.runBytes = parser.runBytes;
    return out;
}

Setup ReadSetup(fuzz::Input& input) {
    Setup setup;
    const uint8_t modes[] = {netrill::TransferBytes, netrill::TransferLine, netrill::TransferChunked,
                             netrill::TransferUntilClose};
    setup.mode = modes[input.Byte() % 4];
    setup.count = input.Number(65536);
    setup.destSize = 1 + input.Number(MaxDestSize);
    setup.toDestination = input.Byte() % 2 == 0 || setup.mode == netrill::TransferLine;
    setup.sinkLimit = 1 + input.Number(65536);
    return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartPlugin();
    fuzz::Input input(data, size);
    const Setup setup = ReadSetup(input);
    std::vector<uint32_t> pieces;
    const size_t pieceCount = 1 + input.Byte() % MaxPieceSizes;
    for (size_t i = 0; i < pieceCount; ++i) pieces.push_back(1 + input.Byte() % 64);
    const uint8_t* body = input.Rest();
    const size_t bodySize = input.Left();

    const Outcome whole = Run(setup, body, bodySize, {});
    const Outcome split = Run(setup, body, bodySize, pieces);
    FUZZ_CHECK(whole.code == split.code);
    FUZZ_CHECK(whole.finished == split.finished);
    FUZZ_CHECK(whole.collected == split.collected);
    FUZZ_CHECK(whole.chunkTotal == split.chunkTotal);
    FUZZ_CHECK(whole.chunkedDone == split.chunkedDone);
    FUZZ_CHECK(whole.runBytes == split.runBytes);
    // A failed line's bytes may sit in earlier pieces; what was taken compares
    // only when the work went well.
    if (whole.code == 0) {
        FUZZ_CHECK(whole.consumed == split.consumed);
        FUZZ_CHECK(whole.dest == split.dest);
    }
    // A finished run took exactly what it counted; a finished chunked body
    // delivered exactly the sum of its chunk sizes.
    if (whole.finished && setup.mode == netrill::TransferBytes) FUZZ_CHECK(whole.runBytes == setup.count);
    if (whole.finished && setup.mode == netrill::TransferChunked) FUZZ_CHECK(whole.runBytes == whole.chunkTotal);
    return 0;
}
