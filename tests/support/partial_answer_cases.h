// One table of answers that may be partial: what a request asked of a
// resource of PartialTotal bytes, the answer's head and body, and the
// verdict. The same rows are judged by the pure function and sent by a
// scripted server to whole opens, so that the judgement and what the file
// gives cannot drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/partial_answer.h"
#include "support/scripted_server.h"

namespace netrill_test {

constexpr uint64_t PartialTotal = 3000;
// A resume's first answer ends after this many bytes.
constexpr uint64_t PartialCut = 1200;
constexpr uint64_t PartialOffset = 1000;

enum class Framing { Length, Chunked, Close };

struct PartialCase {
    const char* name;
    netrill::RangeAsked asked;
    // Resume: the first answer's validator fields (they go with it, after its
    // Content-Length); the rows of a resume are asked from PartialCut, those
    // from an offset from PartialOffset.
    std::string firstFields;
    int32_t status;
    std::string fields;  // of the answer, each line ended by CR LF
    Framing framing;
    // The answer's body: the resource's bytes from `bodyFirst`, `bodyLength`
    // of them; the length the head announces is `announced` (the body's own
    // when 0).
    uint64_t bodyFirst;
    uint64_t bodyLength;
    uint64_t announced = 0;
    bool rangesOnly = false;
    // The verdict: what is taken, and for a part its count and drop; for a
    // refusal a part of the reason.
    netrill::PartialTake take = netrill::PartialTake::Refuse;
    uint64_t count = 0;
    uint64_t drop = 0;
    std::string reason = "";
};

inline uint64_t AskedFrom(const PartialCase& c) {
    return c.asked == netrill::RangeAsked::Resume       ? PartialCut
           : c.asked == netrill::RangeAsked::FromOffset ? PartialOffset
                                                        : 0;
}

// The status code and reason phrase: "206 Partial Content".
inline std::string PartialStatusText(const PartialCase& c) {
    const char* phrase = c.status == 200 ? "OK" : c.status == 206 ? "Partial Content" : "Range Not Satisfiable";
    return std::to_string(c.status) + " " + phrase;
}

// The answer's bytes as a server sends them.
inline std::string PartialAnswerBytes(const PartialCase& c) {
    std::string head = "HTTP/1.1 " + PartialStatusText(c) + "\r\n" + c.fields;
    const std::string body = PatternBytes(c.bodyFirst, c.bodyLength);
    const uint64_t announced = c.announced != 0 ? c.announced : c.bodyLength;
    switch (c.framing) {
        case Framing::Length: return head + "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
        case Framing::Chunked: return head + "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(body, 700);
        case Framing::Close: return head + "Connection: close\r\n\r\n" + body;
    }
    return head;
}

// "Content-Range: bytes F-L/T\r\n".
inline std::string RangeLine(uint64_t first, uint64_t last, const std::string& total = std::to_string(PartialTotal)) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total + "\r\n";
}

inline std::vector<PartialCase> PartialCases() {
    using netrill::PartialTake;
    using netrill::RangeAsked;
    const std::string tag = "ETag: \"v1\"\r\n";
    const std::string modified = "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
    const std::string dated = modified + "Date: Tue, 15 Nov 1994 08:12:32 GMT\r\n";
    const uint64_t asked = PartialOffset - 1;  // an offset is asked from the byte before it
    const uint64_t last = PartialTotal - 1;
    const uint64_t rest = PartialTotal - PartialCut;
    return {
        // No Range asked.
        {"WholeBody", RangeAsked::Whole, "", 200, "", Framing::Length, 0, PartialTotal, 0, false, PartialTake::Whole},
        {"PartToTheWholeRequest", RangeAsked::Whole, "", 206, RangeLine(2990, last), Framing::Length, 2990, 10, 0,
         false, PartialTake::Refuse, 0, 0, "the server answered 206 to a request for the whole body"},
        // From an offset.
        {"OffsetPart", RangeAsked::FromOffset, "", 206, RangeLine(asked, last), Framing::Length, asked,
         PartialTotal - asked, 0, false, PartialTake::Part, PartialTotal - asked, 1},
        {"OffsetChunkedPart", RangeAsked::FromOffset, "", 206, RangeLine(asked, last), Framing::Chunked, asked,
         PartialTotal - asked, 0, false, PartialTake::Part, PartialTotal - asked, 1},
        {"OffsetPartOfUnknownTotal", RangeAsked::FromOffset, "", 206, RangeLine(asked, last, "*"), Framing::Close,
         asked, PartialTotal - asked, 0, false, PartialTake::Part, PartialTotal - asked, 1},
        {"OffsetAtTheEnd", RangeAsked::FromOffset, "", 206, RangeLine(asked, asked, std::to_string(PartialOffset)),
         Framing::Length, asked, 1, 0, false, PartialTake::Part, 1, 1},
        {"OffsetPartShortOfTheEnd", RangeAsked::FromOffset, "", 206, RangeLine(asked, 1999), Framing::Length, asked,
         1001, 0, false, PartialTake::Refuse, 0, 0, "the server sent bytes 999-1999/3000, not the rest from byte 999"},
        {"OffsetPartFromTheOffsetItself", RangeAsked::FromOffset, "", 206, RangeLine(PartialOffset, last),
         Framing::Length, PartialOffset, PartialTotal - PartialOffset, 0, false, PartialTake::Refuse, 0, 0,
         "the server sent bytes 1000-2999/3000, not the rest from byte 999"},
        {"OffsetPartWithoutContentRange", RangeAsked::FromOffset, "", 206, "", Framing::Length, asked, 10, 0, false,
         PartialTake::Refuse, 0, 0, "the 206 answer has no usable Content-Range"},
        {"OffsetPartLongerThanItsRange", RangeAsked::FromOffset, "", 206, RangeLine(asked, last), Framing::Length,
         asked, PartialTotal - asked, PartialTotal, false, PartialTake::Refuse, 0, 0,
         "the 206 answer's Content-Length disagrees with its Content-Range"},
        {"OffsetWholeBody", RangeAsked::FromOffset, "", 200, "", Framing::Length, 0, PartialTotal, 0, false,
         PartialTake::Whole, 0, PartialOffset},
        {"OffsetWholeBodyRefusedForRangesOnly", RangeAsked::FromOffset, "", 200, "", Framing::Length, 0, PartialTotal,
         0, true, PartialTake::Refuse, 0, 0,
         "the server does not send ranges: it answered 200 OK to a request from byte 999"},
        {"OffsetPastTheEnd", RangeAsked::FromOffset, "", 416, "Content-Range: bytes */600\r\n", Framing::Length, 0, 0,
         0, false, PartialTake::Refuse, 0, 0, "the offset 1000 is past the end of the resource (600 bytes)"},
        {"OffsetPastTheEndWithoutTotal", RangeAsked::FromOffset, "", 416, "", Framing::Length, 0, 0, 0, false,
         PartialTake::Refuse, 0, 0, "416 Range Not Satisfiable: the offset 1000 is past the end of the resource"},
        // The rest of a download.
        {"ResumeUnderTheTag", RangeAsked::Resume, tag, 206, RangeLine(PartialCut, last) + tag, Framing::Length,
         PartialCut, rest, 0, false, PartialTake::Part, rest},
        {"ResumeChunked", RangeAsked::Resume, tag, 206, RangeLine(PartialCut, last) + tag, Framing::Chunked, PartialCut,
         rest, 0, false, PartialTake::Part, rest},
        {"ResumeUnderTheDate", RangeAsked::Resume, dated, 206, RangeLine(PartialCut, last) + modified, Framing::Length,
         PartialCut, rest, 0, false, PartialTake::Part, rest},
        {"ResumeWithAWeakTag", RangeAsked::Resume, tag, 206, RangeLine(PartialCut, last) + "ETag: W/\"v1\"\r\n",
         Framing::Length, PartialCut, rest, 0, false, PartialTake::Refuse, 0, 0,
         "the resource changed on the server (its ETag is weak, malformed or given twice)"},
        {"ResumeWithoutTheTag", RangeAsked::Resume, tag, 206, RangeLine(PartialCut, last), Framing::Length, PartialCut,
         rest, 0, false, PartialTake::Refuse, 0, 0, "the resource changed on the server (its answer has no ETag)"},
        {"ResumeWithTwoTags", RangeAsked::Resume, tag, 206, RangeLine(PartialCut, last) + tag + "ETag: \"v2\"\r\n",
         Framing::Length, PartialCut, rest, 0, false, PartialTake::Refuse, 0, 0,
         "the resource changed on the server (its ETag is weak, malformed or given twice)"},
        {"ResumeUnderAnotherDate", RangeAsked::Resume, dated, 206,
         RangeLine(PartialCut, last) + "Last-Modified: Wed, 16 Nov 1994 08:12:31 GMT\r\n", Framing::Length, PartialCut,
         rest, 0, false, PartialTake::Refuse, 0, 0,
         "the resource changed on the server (its Last-Modified is not the same)"},
        {"ResumeFromElsewhere", RangeAsked::Resume, tag, 206, RangeLine(1000, last) + tag, Framing::Length, 1000,
         PartialTotal - 1000, 0, false, PartialTake::Refuse, 0, 0,
         "it sent bytes 1000-2999/3000, not the rest from byte 1200 of 3000"},
        {"ResumeOfAnotherTotal", RangeAsked::Resume, tag, 206, RangeLine(PartialCut, 3999, "4000") + tag,
         Framing::Length, PartialCut, 2800, 0, false, PartialTake::Refuse, 0, 0,
         "it sent bytes 1200-3999/4000, not the rest from byte 1200 of 3000"},
        {"ResumeAnsweredWithTheWholeBody", RangeAsked::Resume, tag, 200, tag, Framing::Length, 0, PartialTotal, 0,
         false, PartialTake::Refuse, 0, 0,
         "the server sent the whole body again instead of the rest (it answered 200 OK)"},
        {"ResumeAnsweredWithAnotherVersion", RangeAsked::Resume, tag, 200, "ETag: \"v2\"\r\n", Framing::Length, 0,
         PartialTotal, 0, false, PartialTake::Refuse, 0, 0, "the resource changed on the server (it answered 200 OK)"},
        {"ResumeAnsweredWith416", RangeAsked::Resume, tag, 416, "Content-Range: bytes */3000\r\n", Framing::Length, 0,
         0, 0, false, PartialTake::Refuse, 0, 0, "416 Range Not Satisfiable"},
    };
}

}  // namespace netrill_test
