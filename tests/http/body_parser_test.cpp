// Lines, counted runs, chunked bodies and bodies ended by the close out of
// bytes that arrive in any pieces: every case is fed whole, split at every
// point, and in pieces of every size from one byte up.
#include "http/body_parser.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/netrill_fixture.h"

namespace {

using netrill::BodyParser;
using netrill_test::NetrillTest;

// Collects run bytes; `room` limits what one call takes (a ring that fills).
struct Collector {
    std::string bytes;
    uint32_t room = UINT32_MAX;
};

netrill::Result Collect(void* context, BodyParser*, const uint8_t* data, uint32_t n, uint32_t* stored) {
    auto* collector = static_cast<Collector*>(context);
    *stored = std::min(n, collector->room);
    collector->bytes.append(reinterpret_cast<const char*>(data), *stored);
    return netrill::Result::Ok;
}

using netrill::Result;

struct Outcome {
    Result code = Result::Ok;
    bool finished = false;
    std::string line;     // line mode: the text; otherwise the run bytes
    size_t leftOver = 0;  // input bytes not consumed
    uint32_t chunkTotal = 0;
    bool chunkedDone = false;
};

// Feeds `input` in pieces cut at `cuts` and works until finished, an error, or
// the input is used up.
Outcome Feed(int32_t mode, const std::string& input, const std::vector<size_t>& cuts, uint32_t lineSize = 1024,
             uint32_t count = 0) {
    std::vector<uint8_t> lineBuffer(lineSize);
    BodyParser parser;
    netrill::BodyParserInit(&parser, mode, count, mode == netrill::TransferLine ? lineBuffer.data() : nullptr,
                            mode == netrill::TransferLine ? lineSize : 0);
    Collector collector;
    Outcome outcome;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        while (at < end && !parser.finished) {
            uint32_t consumed = 0;
            outcome.code = (netrill::BodyParserWork(&parser, reinterpret_cast<const uint8_t*>(input.data()) + at,
                                                    static_cast<uint32_t>(end - at), Collect, &collector, &consumed));
            at += consumed;
            if (outcome.code != Result::Ok) break;
        }
        if (outcome.code != Result::Ok || parser.finished) break;
    }
    netrill::BodyParserTerminateLine(&parser);
    outcome.finished = parser.finished;
    outcome.line =
        mode == netrill::TransferLine ? std::string(reinterpret_cast<char*>(lineBuffer.data())) : collector.bytes;
    outcome.leftOver = input.size() - at;
    outcome.chunkTotal = parser.chunkTotal;
    outcome.chunkedDone = parser.chunkedDone;
    return outcome;
}

// Every way of cutting the input into two pieces, then pieces of every size
// from 1 byte (a byte at a time) to the whole input.
std::vector<std::vector<size_t>> Splits(const std::string& input) {
    std::vector<std::vector<size_t>> splits{{}};
    for (size_t i = 1; i < input.size(); ++i) splits.push_back({i});
    for (size_t size = 1; size < input.size(); ++size) {
        std::vector<size_t> cuts;
        for (size_t at = size; at < input.size(); at += size) cuts.push_back(at);
        splits.push_back(cuts);
    }
    return splits;
}

class BodyParserTest : public NetrillTest {};

TEST_F(BodyParserTest, Lines) {
    struct Case {
        std::string input;
        std::string line;
        size_t leftOver;
    };
    const Case cases[] = {
        {"Content-Length: 5\r\nnext", "Content-Length: 5", 4},
        {"a\rb\n", "ab", 0},
        {"\r\n", "", 0},
        {"\r\r\rx\r\r\n\r\n", "x", 2},
        {"no carriage return\nrest\n", "no carriage return", 5},
    };
    for (const Case& c : cases) {
        for (const auto& cuts : Splits(c.input)) {
            SCOPED_TRACE(testing::Message() << c.input << " in " << cuts.size() + 1 << " pieces");
            Outcome o = Feed(netrill::TransferLine, c.input, cuts);
            EXPECT_EQ(o.code, Result::Ok);
            EXPECT_TRUE(o.finished);
            EXPECT_EQ(o.line, c.line);
            EXPECT_EQ(o.leftOver, c.leftOver);
        }
    }
}

TEST_F(BodyParserTest, LineLengthLimit) {
    const std::string fits(1023, 'x'), over(1024, 'x');
    Outcome o = Feed(netrill::TransferLine, fits + "\r\n", {500});
    EXPECT_EQ(o.code, Result::Ok);
    EXPECT_EQ(o.line, fits);
    // Carriage returns do not count towards the limit.
    o = Feed(netrill::TransferLine, fits.substr(0, 600) + "\r\r\r" + fits.substr(600) + "\r\n", {});
    EXPECT_EQ(o.code, Result::Ok);
    EXPECT_EQ(o.line.size(), 1023u);
    o = Feed(netrill::TransferLine, over + "\r\n", {700});
    EXPECT_EQ(o.code, Result::LineTooLong);
    EXPECT_FALSE(o.finished);
}

TEST_F(BodyParserTest, CountedRuns) {
    struct Case {
        std::string input;
        uint32_t count;
        bool finished;
        std::string run;
        size_t leftOver;
    };
    const Case cases[] = {
        {"0123456789tail", 10, true, "0123456789", 4},
        {"exactly", 7, true, "exactly", 0},
        {"short", 9, false, "short", 0},
        {"nothing wanted", 0, true, "", 14},
        {std::string("\0\r\n\0", 4) + "x", 4, true, std::string("\0\r\n\0", 4), 1},
    };
    for (const Case& c : cases) {
        for (const auto& cuts : Splits(c.input)) {
            SCOPED_TRACE(testing::Message() << c.input << " (" << c.count << ") in " << cuts.size() + 1 << " pieces");
            Outcome o = Feed(netrill::TransferBytes, c.input, cuts, 0, c.count);
            EXPECT_EQ(o.code, Result::Ok);
            EXPECT_EQ(o.finished, c.finished);
            EXPECT_EQ(o.line, c.run);
            EXPECT_EQ(o.leftOver, c.leftOver);
            if (HasFailure()) return;
        }
    }
}

// A stream's counted run has no 32-bit bound: a count beyond 2^32 is neither
// cut to its low 32 bits nor passed, however the bytes are cut into pieces.
// Nothing moves 4 GiB: the run's total is set near its end, as if the rest had
// passed.
TEST_F(BodyParserTest, CountedRunsBeyond32BitsEndExactlyAtTheirCount) {
    const std::string input = "0123456789abcdefghij";
    for (uint64_t count : {(uint64_t{1} << 32) + 10, uint64_t{5368709120}, uint64_t{INT64_MAX}}) {
        for (uint64_t left : {count, uint64_t{10}}) {
            const bool ends = left < input.size();
            for (const auto& cuts : Splits(input)) {
                SCOPED_TRACE(testing::Message()
                             << "count " << count << ", " << left << " left, in " << cuts.size() + 1 << " pieces");
                BodyParser parser;
                netrill::BodyParserInit(&parser, netrill::TransferBytes, count, nullptr, 0);
                parser.total = count - left;
                Collector collector;
                size_t at = 0;
                std::vector<size_t> pieceEnds = cuts;
                pieceEnds.push_back(input.size());
                for (size_t end : pieceEnds) {
                    while (at < end && !parser.finished) {
                        uint32_t consumed = 0;
                        ASSERT_EQ(
                            netrill::BodyParserWork(&parser, reinterpret_cast<const uint8_t*>(input.data()) + at,
                                                    static_cast<uint32_t>(end - at), Collect, &collector, &consumed),
                            netrill::Result::Ok);
                        at += consumed;
                    }
                }
                EXPECT_EQ(parser.finished, ends);
                EXPECT_EQ(collector.bytes, ends ? input.substr(0, left) : input);
                EXPECT_EQ(at, ends ? left : input.size());
                EXPECT_EQ(parser.total, ends ? count : count - left + input.size());
                if (HasFailure()) return;
            }
        }
    }
}

// A body ended by the close takes every byte, line breaks, chunk-like text and
// zero bytes alike, and is never finished by what it reads.
TEST_F(BodyParserTest, BodiesEndedByTheClose) {
    const std::string cases[] = {
        "x",
        "plain text without a break",
        "5\r\nhello\r\n0\r\n\r\n",
        std::string("\0\0\r\n\0", 5),
        std::string(1500, 'b'),
    };
    for (const std::string& input : cases) {
        for (const auto& cuts : Splits(input)) {
            SCOPED_TRACE(testing::Message() << input.substr(0, 30) << " in " << cuts.size() + 1 << " pieces");
            Outcome o = Feed(netrill::TransferUntilClose, input, cuts);
            EXPECT_EQ(o.code, Result::Ok);
            EXPECT_FALSE(o.finished);
            EXPECT_EQ(o.line, input);
            EXPECT_EQ(o.leftOver, 0u);
            EXPECT_FALSE(o.chunkedDone);
            if (HasFailure()) return;
        }
    }
}

TEST_F(BodyParserTest, ChunkedBodies) {
    struct Case {
        const char* name;
        std::string input;
        Result code;
        std::string body;
        uint32_t chunkTotal;
        bool done;
        size_t leftOver;
    };
    const std::string chunk26(26, 'q');
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Result::Ok, "hello", 5, true, 2},
        {"two chunks, upper and lower hex", "3\r\nabc\r\na\r\n0123456789\r\n0\r\n", Result::Ok, "abc0123456789", 13,
         true, 0},
        {"extension", "1A;ext=1\r\n" + chunk26 + "\r\n0;last\r\n", Result::Ok, chunk26, 26, true, 0},
        {"leading blanks", "  4\r\nwxyz\r\n0\r\n", Result::Ok, "wxyz", 4, true, 0},
        {"line feeds only", "2\nhi\n0\n\n", Result::Ok, "hi", 2, true, 1},
        {"data holding line breaks", "4\r\n\r\n\r\n\r\n0\r\n", Result::Ok, "\r\n\r\n", 4, true, 0},
        // After a chunk's data comes its line break and nothing else: more
        // bytes there mean the chunk is longer than its size line says.
        {"data longer than its size", "5\r\nhelloEXTRA\r\n0\r\n\r\n", Result::ChunkTooLong, "hello", 5, false, 0},
        {"data running into the next size line", "5\r\nhello3\r\nxyz\r\n0\r\n", Result::ChunkTooLong, "hello", 5, false,
         0},
        {"a carriage return, then more data", "5\r\nhello\rX\n0\r\n", Result::ChunkTooLong, "hello", 5, false, 0},
        {"two carriage returns", "5\r\nhello\r\r\n0\r\n", Result::ChunkTooLong, "hello", 5, false, 0},
        {"a NUL after the data", std::string("2\r\nhi\0\r\n0\r\n", 11), Result::ChunkTooLong, "hi", 2, false, 0},
        {"a second chunk too long", "1\r\na\r\n1\nbc\n0\n", Result::ChunkTooLong, "ab", 2, false, 0},
        {"no digits", "zz\r\nxx\r\n", Result::MalformedChunkLine, "", 0, false, 0},
        {"empty size line", "\r\n", Result::MalformedChunkLine, "", 0, false, 0},
        {"negative size", "-5\r\nhello\r\n0\r\n", Result::MalformedChunkLine, "", 0, false, 0},
        {"beyond 32 bits", "100000000\r\n", Result::MalformedChunkLine, "", 0, false, 0},
        {"far beyond 32 bits", "ffffffffffffffffffff\r\n", Result::MalformedChunkLine, "", 0, false, 0},
        {"size line of 1024 characters", std::string(1023, '0') + "1\r\nx\r\n", Result::ChunkLineTooLong, "", 0, false,
         0},
    };
    for (const Case& c : cases) {
        for (const auto& cuts : Splits(c.input)) {
            SCOPED_TRACE(testing::Message() << c.name << " in " << cuts.size() + 1 << " pieces");
            Outcome o = Feed(netrill::TransferChunked, c.input, cuts);
            EXPECT_EQ(o.code, c.code);
            EXPECT_EQ(o.line, c.body);
            EXPECT_EQ(o.chunkTotal, c.chunkTotal);
            EXPECT_EQ(o.chunkedDone, c.done);
            EXPECT_EQ(o.finished, c.done);
            if (c.code == Result::Ok) {
                EXPECT_EQ(o.leftOver, c.leftOver);
            }
            if (HasFailure()) return;
        }
    }
}

// The chunk size is read as strtol reads base 16, without the host: the
// parser runs on its own. Each line gives the same size, or the same refusal
// (no digit, negative, beyond 32 bits), as the C library.
TEST(ChunkSizeTest, ReadsAsTheCLibraryReadsBase16) {
    const char* const lines[] = {
        "0",
        "5",
        "1A;ext=1",
        "  4",
        "\t\v\f\r\n7",
        "+5",
        "-5",
        "-0",
        "0x1f",
        "0X1F",
        "0x",
        "0xg",
        "-0x",
        "x1",
        "",
        ";",
        "zz",
        "ffffffff",
        "100000000",
        "00000000000000000000001",
        "ffffffffffffffffffff",
        "-ffffffffffffffffffff",
        "12 34",
        "7\0"
        "8",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(testing::Message() << '"' << line << '"');
        char* end = nullptr;
        errno = 0;
        const long expected = std::strtol(line, &end, 16);
        const bool accepted =
            end != line && errno != ERANGE && expected >= 0 && expected <= static_cast<long>(UINT32_MAX);
        uint32_t size = 12345;
        EXPECT_EQ(netrill::ParseChunkSize(line, &size), accepted);
        if (accepted) {
            EXPECT_EQ(size, static_cast<uint32_t>(expected));
        }
    }
}

TEST_F(BodyParserTest, SinkThatTakesLessStopsTheWork) {
    const std::string input = "8\r\nabcdefgh\r\n0\r\n";
    BodyParser parser;
    netrill::BodyParserInit(&parser, netrill::TransferChunked, 0, nullptr, 0);
    Collector collector;
    collector.room = 3;
    size_t at = 0;
    std::vector<size_t> consumedPerCall;
    while (!parser.finished) {
        uint32_t consumed = 0;
        ASSERT_EQ(netrill::BodyParserWork(&parser, reinterpret_cast<const uint8_t*>(input.data()) + at,
                                          static_cast<uint32_t>(input.size() - at), Collect, &collector, &consumed),
                  netrill::Result::Ok);
        consumedPerCall.push_back(consumed);
        at += consumed;
        ASSERT_LT(consumedPerCall.size(), 20u);
    }
    EXPECT_EQ(collector.bytes, "abcdefgh");
    // The size line and 3 bytes, then 3, then the last 2 and the rest.
    EXPECT_EQ(consumedPerCall[0], 6u);
    EXPECT_EQ(consumedPerCall[1], 3u);
    EXPECT_EQ(parser.runBytes, 8u);
}

}  // namespace

// A body ended by the close has no count: 4 GiB - 1 bytes into it, the
// parser's own counter must neither end the body (a silent cut at the
// limit, read as a clean end) nor stop taking bytes.
TEST_F(BodyParserTest, ABodyEndedByTheCloseRunsPastFourGiB) {
    for (uint32_t before : {UINT32_MAX - 16, UINT32_MAX - 1, UINT32_MAX}) {
        SCOPED_TRACE(testing::Message() << before << " bytes before");
        BodyParser parser;
        netrill::BodyParserInit(&parser, netrill::TransferUntilClose, 0, nullptr, 0);
        parser.total = before;  // as if that many bytes had passed
        parser.runBytes = before;
        Collector collector;
        const std::string input(64, 'w');
        uint32_t consumed = 0;
        EXPECT_EQ(netrill::BodyParserWork(&parser, reinterpret_cast<const uint8_t*>(input.data()), 64, Collect,
                                          &collector, &consumed),
                  netrill::Result::Ok);
        EXPECT_EQ(consumed, 64u);
        EXPECT_EQ(collector.bytes, input);
        EXPECT_FALSE(parser.finished);
    }
}
