// The fields of an HTTP response head that decide whether its body is the
// content a transfer asked for, read from the lines libcurl hands over, and
// the two decisions made on them with Netrill's own judge of partial answers
// (http/partial_answer.h): the first answer to a transfer (perhaps asked from
// an offset), and the answer to a resume. Pure: no I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/partial_answer.h"
#include "http/ranges.h"

namespace kestrel {

constexpr size_t VerdictSize = 400;
constexpr size_t StatusTextSize = 120;

struct ResponseHead {
    long status = 0;
    // The code and reason phrase as they may be shown ("206 Partial
    // Content"), control bytes as '?'.
    char statusText[StatusTextSize] = {};
    bool lengthGiven = false;  // a well-formed Content-Length
    uint64_t contentLength = 0;
    bool lengthsDisagree = false;
    bool chunked = false;
    bool spacedField = false;  // a framing field written with spaces before its colon
    netrill::RangeFields ranges{};
    bool location = false;
};

// Starts a head at its status line ("HTTP/1.1 206 Partial Content").
void BeginHead(ResponseHead* head, const char* line, size_t n);
// Reads one field line of the head; fields the decisions do not use are passed by.
void ReadHeaderLine(ResponseHead* head, const char* line, size_t n);

enum class Verdict { Content, Empty, Fail };

// What the first answer's body is, and what a resume of it needs.
struct FirstAnswer {
    Verdict verdict = Verdict::Fail;
    uint64_t drop = 0;         // body bytes before the content, dropped
    uint64_t position = 0;     // the resource's byte the body starts at
    uint64_t partCount = 0;    // a part's exact length, however it is framed; 0: not a part
    int64_t contentSize = -1;  // -1: unknown
    bool totalKnown = false;   // the resource's whole length
    uint64_t total = 0;
    bool resumable = false;  // a later resume can be asked for
    bool rangesAccepted = false;  // the server sends byte ranges (Accept-Ranges: bytes, or a 206)
    // What a resume sends in If-Range and asks the answer to carry.
    netrill::ValidatorKind validatorKind = netrill::ValidatorKind::None;
    char validator[netrill::EntityTagSize] = {};
    bool rangeError = false;  // a Fail about the range, not the status
    char reason[VerdictSize] = {};
};

// The first answer to a request for the content from `offset` on (0: all).
// `failErrors`: a status of 400 or above fails.
FirstAnswer JudgeFirstAnswer(const ResponseHead& head, uint64_t offset, bool rangesOnly, bool failErrors);

// The answer to a resume at byte `at` of the content `first` began: true
// when it is a 206 with the rest of the same version (up to `*last` when
// the request asked for a part ending there; null: to the end), *partCount
// its exact length; otherwise false, with the words in `reason`.
bool JudgeResumeAnswer(const ResponseHead& head, const FirstAnswer& first, uint64_t at, const uint64_t* last,
                       uint64_t* partCount, char* reason, size_t reasonSize);

}  // namespace kestrel
