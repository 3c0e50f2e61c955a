// The one judgement of an answer that may be partial: what a request asked
// of the resource (all of it, the content from an offset, or the rest of a
// body already partly stored) against what the answer's head says (its
// status, Content-Range, length, framing and validators). Pure: no I/O, no
// record, no host call, so that the open, the resume and kestrel all take
// the same verdict from the same code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/ranges.h"

namespace netrill {

// What a request asked of the resource.
enum class RangeAsked : uint8_t {
    Whole,       // no Range: the whole body
    FromOffset,  // the content from `from` on; the Range asks from `from` - 1 (see RangeStartFor)
    Resume,      // the rest from `from`, the bytes before it already stored
};

// What ties a resume to the answer it continues (If-Range).
enum class ValidatorKind : uint8_t {
    None,       // nothing: only byte ranges and a known length allow a resume
    EntityTag,  // a strong entity tag, quotes included
    Date,       // a Last-Modified date that is strong (see ChooseValidator)
};

struct Validator {
    ValidatorKind kind = ValidatorKind::None;
    const char* text = nullptr;  // the tag or the date; null for None
};

struct PartialQuestion {
    RangeAsked asked = RangeAsked::Whole;
    uint64_t from = 0;        // FromOffset: the content's first byte; Resume: the first byte not stored
    bool rangesOnly = false;  // FromOffset: an answer with the whole body is refused
    // Resume: the last byte asked for, when the request asked for a part
    // ending there rather than for the rest.
    bool lastAsked = false;
    uint64_t last = 0;
    // Resume: what the answer that is being continued said.
    bool totalKnown = false;  // it told the resource's whole length
    uint64_t total = 0;
    Validator validator;
};

// The parts of an answer's head the judgement reads.
struct PartialAnswer {
    int32_t status = 0;
    bool lengthGiven = false;  // a well-formed Content-Length
    uint64_t contentLength = 0;
    bool chunked = false;  // framed in chunks: a Content-Length does not count
    // A field written with spaces before its colon, or Content-Length fields
    // that disagree: a part framed by such a head cannot be trusted.
    bool malformed = false;
    const RangeFields* ranges = nullptr;
};

enum class PartialTake : uint8_t {
    Part,    // a 206: the body brings exactly `count` bytes, the first `drop` of them before the content
    Whole,   // the whole resource: its first `drop` bytes come before the content
    Empty,   // the content is empty; the answer's body is none of it
    Refuse,  // not what was asked: `reason` says why
};

// Why an answer was refused, where the caller treats the kinds apart.
enum class Refusal : uint8_t {
    None,
    Mismatch,    // not the part asked for, or a head that cannot be trusted
    Changed,     // a resume's answer is of another version of the resource
    WholeAgain,  // a resume answered with the whole body, of the same version or of one not told
    NoResume,    // a resume answered with another status (a 416, a redirect, an error)
};

constexpr size_t PartialReasonSize = 200;

struct PartialVerdict {
    PartialTake take = PartialTake::Refuse;
    uint64_t count = 0;       // Part: the body's exact length, the dropped bytes included
    uint64_t drop = 0;        // Part, Whole: body bytes before the content
    bool totalKnown = false;  // the answer told the resource's whole length
    uint64_t total = 0;
    Refusal refusal = Refusal::None;
    char reason[PartialReasonSize] = {};
};

// The first byte a request for the content from `offset` asks for: one
// before the offset, so that a resource ending exactly at the offset answers
// with that last byte (a 206 of one byte, dropped) on every server, where a
// request from the offset itself gets a 416 that not every server gives
// with the resource's length. 0 for no offset (no Range at all).
uint64_t RangeStartFor(uint64_t offset);

// Judges the answer. `statusText` is the status line's code and reason
// phrase as they may be shown ("200 OK"), for the reasons.
PartialVerdict JudgePartialAnswer(const PartialQuestion& question, const PartialAnswer& answer, const char* statusText);

// What a resume of the answer whose fields are `ranges` sends in If-Range:
// its strong ETag; else, when it had no ETag at all, its Last-Modified date
// when that is strong, the answer's Date at least one second later; else
// nothing. The text points into `ranges`.
Validator ChooseValidator(const RangeFields& ranges);

// Whether a download that ends early can ask for the rest: with a validator,
// or without one when the server takes byte ranges (Accept-Ranges, or a part
// taken: see NoteRangesTaken) and the resource's length is known.
bool CanResume(const Validator& validator, const RangeFields& ranges, bool totalKnown);
// A 206 that was taken shows that the server sends byte ranges, unless its
// head said it does not.
void NoteRangesTaken(RangeFields* ranges);

}  // namespace netrill
