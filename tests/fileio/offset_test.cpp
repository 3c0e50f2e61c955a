// An open from an offset: the request asks for the bytes from there, and
// whatever the server answers, the file's content is the resource from the
// offset on, or the open fails with the reason. Every answer in both modes.
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/open_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::Answer;
using netrill_test::ChunkedBody;
using netrill_test::OpenFails;
using netrill_test::OpenTest;
using netrill_test::Outcome;
using netrill_test::PatternBytes;
using netrill_test::Reads;
using netrill_test::ReadsThenFails;
using netrill_test::ScriptedServer;
using netrill_test::Step;

// The open starts 1000 bytes into a 5000-byte resource, so every case that succeeds reads 4000
// bytes, positions 1000 through 4999.
constexpr uint64_t Offset = 1000;
constexpr uint64_t Whole = 5000;
// The request asks from the byte before the offset, which tells whether the
// resource ends exactly at the offset on every server.
constexpr uint64_t Asked = Offset - 1;

// The content every successful case must yield: 4000 pattern bytes starting at position 1000.
std::string Rest() { return PatternBytes(Offset, Whole - Offset); }

// Content-Length is derived from the range, so it expects last >= first. For example, Partial(999,
// 4999, "5000") gives "bytes 999-4999/5000", Content-Length 4001, and 4001 pattern bytes from 999
// on. `total` is text so that "*" can stand for an unknown total.
std::string Partial(uint64_t first, uint64_t last, const std::string& total) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + total + "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
           PatternBytes(first, last - first + 1);
}

// A 206 from `first` for the range up to `last` (the resource's last byte
// unless given) whose chunks stop at `end`.
std::string ChunkedPartial(uint64_t first, uint64_t end, const std::string& total, uint64_t last = Whole - 1) {
    // The Content-Range always claims first to last, but the chunks carry bytes first through
    // end-1. ChunkedPartial(999, 3000, "5000") claims 4001 bytes but brings 2001, so after byte
    // 999 is dropped the reader gets 2000 and then fails. With end = 5010 it brings 4011, ten more
    // than claimed.
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + total + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           ChunkedBody(PatternBytes(first, end - first), 500);
}

// A full 200 answer from byte 0, which leaves the open to drop the first 1000 bytes itself.
// WholeBody(1000) leaves nothing to read, and WholeBody(600) ends before the offset.
std::string WholeBody(uint64_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + PatternBytes(0, size);
}

// One server answer to the single request and the outcome it must produce; rangesOnly is the
// setting of that name, 0 unless a case turns it on.
struct OffsetCase {
    const char* name;
    std::string answer;
    Outcome expect;
    int32_t rangesOnly = 0;
};

// Lets the test framework name a failing case by its name rather than dumping its answer bytes.
void PrintTo(const OffsetCase& c, std::ostream* out) { *out << c.name; }

// Each parameter pairs a case with the filemode value it runs under.
class OffsetTest : public OpenTest, public ::testing::WithParamInterface<std::tuple<OffsetCase, int32_t>> {};

// Every case runs with the offset set to 1000 and its own rangesonly value, and gets exactly one
// answer from the server.
TEST_P(OffsetTest, TheContentIsTheResourceFromTheOffset) {
    const auto& [c, fileMode] = GetParam();
    SetSetting("filemode", fileMode);
    SetSetting("offset", static_cast<int32_t>(Offset));
    SetSetting("rangesonly", c.rangesOnly);
    ExpectOutcome({Answer(c.answer)}, c.expect);
}

// The whole 5000-byte resource, chunked. ShortChunked holds only 600 bytes, so reading it ends
// 1000 - 600 = 400 bytes short of the offset. Unlike WholeBody(600), whose open is expected to
// fail outright, that case is expected to read nothing and then fail.
const std::string Chunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody(PatternBytes(0, Whole), 700);
const std::string ShortChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody(PatternBytes(0, 600), 256);

// Combine runs each of the 24 cases with filemode 1 and again with 0, giving 48 tests.
INSTANTIATE_TEST_SUITE_P(
    Answers, OffsetTest,
    ::testing::Combine(
        ::testing::Values(
            OffsetCase{"RangeFromTheOffset", Partial(Asked, Whole - 1, std::to_string(Whole)), Reads(Rest())},
            OffsetCase{"RangeOfUnknownTotal", Partial(Asked, Whole - 1, "*"), Reads(Rest())},
            OffsetCase{"ResourceEndingAtTheOffsetIsEmpty", Partial(Asked, Asked, std::to_string(Offset)), Reads("")},
            OffsetCase{"ChunkedRange", ChunkedPartial(Asked, Whole, std::to_string(Whole)), Reads(Rest())},
            OffsetCase{"ChunkedRangeEndingShort", ChunkedPartial(Asked, 3000, std::to_string(Whole)),
                       ReadsThenFails(PatternBytes(Offset, 2000),
                                      "the chunked body ended before the end its Content-Range gave")},
            OffsetCase{"ChunkedRangeOfUnknownTotalEndingShort", ChunkedPartial(Asked, 3000, "*", Whole - 1),
                       ReadsThenFails(PatternBytes(Offset, 2000),
                                      "the chunked body ended before the end its Content-Range gave")},
            OffsetCase{
                "ChunkedRangeBringingMore", ChunkedPartial(Asked, Whole + 10, std::to_string(Whole)),
                ReadsThenFails(PatternBytes(Offset, 3999), "the chunked body brings more than its Content-Range gave")},
            OffsetCase{
                "RangeOfUnknownTotalEndedByAnEarlyClose",
                "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 999-4999/*\r\n\r\n" + PatternBytes(Asked, 2001),
                ReadsThenFails(PatternBytes(Offset, 2000), "the body ended early after 2000 of 4000 bytes")},
            OffsetCase{"WholeBodyDroppedUpToTheOffset", WholeBody(Whole), Reads(Rest())},
            OffsetCase{"WholeChunkedBodyDroppedUpToTheOffset", Chunked, Reads(Rest())},
            OffsetCase{"WholeBodyEndedByTheClose", "HTTP/1.1 200 OK\r\n\r\n" + PatternBytes(0, Whole), Reads(Rest())},
            OffsetCase{"WholeBodyEndingAtTheOffsetIsEmpty", WholeBody(Offset), Reads("")},
            OffsetCase{"NothingAfterTheResourcesEnd",
                       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: "
                       "9\r\n\r\nnot here!",
                       Reads("")},
            OffsetCase{"RangesOnlyTakesTheRange", Partial(Asked, Whole - 1, std::to_string(Whole)), Reads(Rest()), 1},
            OffsetCase{"RangesOnlyRefusesTheWholeBody", WholeBody(Whole),
                       OpenFails("the server does not send ranges: it answered 200 OK to a request from byte 999"), 1},
            OffsetCase{
                "PastTheResourcesEnd", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */600\r\n\r\n",
                OpenFails("416 Range Not Satisfiable: the offset 1000 is past the end of the resource (600 bytes)")},
            OffsetCase{"RefusedWithoutATotal", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n",
                       OpenFails("416 Range Not Satisfiable: the offset 1000 is past the end of the resource")},
            OffsetCase{"WholeBodyShorterThanTheOffset", WholeBody(600),
                       OpenFails("the offset 1000 is past the end of the body (600 bytes)")},
            OffsetCase{"WholeChunkedBodyShorterThanTheOffset", ShortChunked,
                       ReadsThenFails("", "the whole body ended 400 bytes before the offset 1000")},
            OffsetCase{"RangeFromElsewhere", Partial(0, Whole - 1, std::to_string(Whole)),
                       OpenFails("the server sent bytes 0-4999/5000, not the rest from byte 999")},
            OffsetCase{"RangeFromTheOffsetItself", Partial(Offset, Whole - 1, std::to_string(Whole)),
                       OpenFails("the server sent bytes 1000-4999/5000, not the rest from byte 999")},
            OffsetCase{"RangeShortOfTheEnd", Partial(Asked, 1999, std::to_string(Whole)),
                       OpenFails("the server sent bytes 999-1999/5000, not the rest from byte 999")},
            OffsetCase{"PartialWithoutContentRange", "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\nabcd",
                       OpenFails("the 206 answer has no usable Content-Range")},
            OffsetCase{
                "LengthDisagreesWithTheRange",
                "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 999-4999/5000\r\nContent-Length: 10\r\n\r\n",
                OpenFails("the 206 answer's Content-Length disagrees with its Content-Range")}),
        ::testing::Values(1, 0)),
    [](const auto& info) {
        // Test names get "File" for filemode 1 and "Stream" for 0, as in RangeFromTheOffsetFile.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) != 0 ? "File" : "Stream");
    });

// The request names the range; without an offset it names none.
TEST_F(OpenTest, AnOffsetAsksForTheBytesFromIt) {
    SetSetting("offset", 1000);
    // The two answers serve the two opens in order: a 206 from byte 999 for the first, and a plain
    // 200 for the second.
    ScriptedServer server({Answer(Partial(Asked, Whole - 1, std::to_string(Whole))), Answer(WholeBody(10))});
    HttpFile* file = Open(server.Url("/a"));
    ASSERT_NE(file, nullptr) << Reason();
    // The size is the 4000 bytes past the offset, neither the 206's 4001 nor the total of 5000.
    EXPECT_EQ(SizeOf(file), static_cast<int32_t>(Whole - Offset));
    EXPECT_EQ(ReadAllOf(file), Rest());
    netrill::CloseFile(file);
    // With the offset back at 0, the second request must carry no Range line.
    SetSetting("offset", 0);
    file = Open(server.Url("/b"));
    ASSERT_NE(file, nullptr) << Reason();
    netrill::CloseFile(file);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The range is open-ended and starts at Asked, one byte before the offset.
    EXPECT_NE(requests[0].find("\r\nRange: bytes=999-\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1].find("Range:"), std::string::npos) << requests[1];
}

// A per-open offset is 64 bits wide: a stream may start far past 4 GiB, and
// its positions start at 0 there.
TEST_F(OpenTest, AStreamStartsPastFourGibibytes) {
    // Far lies past 2^32 = 4294967296, so it does not fit the 32-bit offset setting used above.
    constexpr uint64_t Far = 6000000000ull;
    const std::string total = std::to_string(Far + 300);
    const std::string rest = PatternBytes(7, 300);
    // The range 5999999999-6000000300 spans 301 bytes. The leading '?' is the byte before the
    // offset, which the open drops; the 300 pattern bytes after it are what the file must read.
    ScriptedServer server({Answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5999999999-6000000299/" +
                                  total + "\r\nContent-Length: 301\r\n\r\n?" + rest)});
    // The offset travels as a per-open option whose value is a double, which holds 6000000000
    // exactly. The stream option's first field points at it, chaining the two.
    orvale::OpenOption offset{nullptr, "offset", nullptr, 0, static_cast<double>(Far)};
    orvale::OpenOption stream{&offset, "filemode", nullptr, 0, 0.0};
    // The option chain reaches Open through a tag list, as a pointer cast to an integer and ended
    // by TagEnd.
    orvale::TagItem tags[] = {{orvale::TagOpenOptions, reinterpret_cast<uintptr_t>(&stream)}, {orvale::TagEnd, 0}};
    HttpFile* file = Open(server.Url("/"), tags);
    ASSERT_NE(file, nullptr) << Reason();
    EXPECT_EQ(ReadAllOf(file), rest);
    netrill::CloseFile(file);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request asks from Far - 1, the same one-byte lead that Asked gives for smaller offsets.
    EXPECT_NE(requests[0].find("\r\nRange: bytes=5999999999-\r\n"), std::string::npos) << requests[0];
}

}  // namespace
