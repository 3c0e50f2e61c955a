// The fields of an HTTP response head that decide whether its body is the
// content a transfer asked for, read from the lines libcurl hands over, and
// the two decisions made on them: the first answer to a transfer (perhaps
// asked from an offset), and the answer to a resume. Pure: no I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

// A validator is sent back in If-Range, so only one of printable ASCII that
// fits here is kept.
constexpr size_t ValidatorSize = 128;
constexpr size_t VerdictSize = 200;

// "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or "bytes */TOTAL".
struct ContentRange {
    bool present = false;      // the field was there and could be read
    bool unsatisfied = false;  // "bytes */TOTAL"
    uint64_t first = 0;
    uint64_t last = 0;
    bool totalKnown = false;
    uint64_t total = 0;
};

struct ResponseHead {
    long status = 0;
    int64_t contentLength = -1;  // -1: none, or not a number
    ContentRange range;
    char strongEtag[ValidatorSize] = {};  // "" when none, weak or unfit to send back
    char lastModified[ValidatorSize] = {};
    bool acceptsByteRanges = false;
    bool location = false;
};

// Starts a head at its status line ("HTTP/1.1 206 Partial Content").
void BeginHead(ResponseHead* head, const char* line, size_t n);
// Reads one field line of the head; fields the decisions do not use are passed by.
void ReadHeaderLine(ResponseHead* head, const char* line, size_t n);
// False when the text is not a Content-Range of bytes.
bool ParseContentRange(const char* text, size_t n, ContentRange* range);

enum class Verdict { Content, Empty, Fail };

// What the first answer's body is.
struct FirstAnswer {
    Verdict verdict = Verdict::Fail;
    uint64_t drop = 0;         // body bytes before the content, dropped
    uint64_t position = 0;     // the resource's byte the body starts at
    int64_t contentSize = -1;  // -1: unknown
    bool totalKnown = false;   // the resource's whole length
    uint64_t total = 0;
    bool resumable = false;    // a later resume can be asked for
    char ifRange[ValidatorSize] = {};  // what a resume sends in If-Range; "" for none
    bool rangeError = false;   // a Fail about the range, not the status
    char reason[VerdictSize] = {};
};

// The first answer to a request for the bytes from `offset` on (0: all).
// `failErrors`: a status of 400 or above fails.
FirstAnswer JudgeFirstAnswer(const ResponseHead& head, uint64_t offset, bool rangesOnly, bool failErrors);

// True when the answer to a resume at byte `at` carries the rest of the same
// content: a 206 from `at` whose total agrees with the one known. Otherwise
// false, with the words in `reason`.
bool JudgeResumeAnswer(const ResponseHead& head, uint64_t at, bool totalKnown, uint64_t total, char* reason,
                       size_t reasonSize);

}  // namespace kestrel
