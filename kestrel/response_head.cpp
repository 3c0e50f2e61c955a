// Reading the few fields of a response head that offsets and resumes depend
// on, through Netrill's readers of the resuming fields, and judging an answer
// by them with Netrill's judge, so that a delegated transfer takes exactly
// what a direct one takes.
#include "response_head.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "http/resume_policy.h"

namespace kestrel {
namespace {

using netrill::PartialTake;
using netrill::RangeField;

// Only space and tab count here; the line break is stripped separately at the end of a line in
// Trim.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The line without its line break and the spaces around it.
void Trim(const char** text, size_t* n) {
    while (*n > 0 && ((*text)[*n - 1] == '\r' || (*text)[*n - 1] == '\n' || IsSpace((*text)[*n - 1]))) --*n;
    // Only leading blanks are taken from the front, so a CR or LF there stays part of the text.
    while (*n > 0 && IsSpace(**text)) {
        ++*text;
        --*n;
    }
}

// Reads decimal digits at *text; false when there are none or they overflow.
bool ReadNumber(const char** text, const char* end, uint64_t* value) {
    // On a non-digit, *text stops there so callers can check what follows. On overflow, *text
    // stays mid-number and *value is left untouched.
    const char* start = *text;
    uint64_t n = 0;
    for (; *text < end && **text >= '0' && **text <= '9'; ++*text) {
        const uint64_t digit = static_cast<uint64_t>(**text - '0');
        // This is the exact test that n * 10 + digit fits. With n = 1844674407370955161 and digit
        // 5, (UINT64_MAX - 5) / 10 equals n, so UINT64_MAX itself is accepted. With digit 6 the
        // bound drops to ...160 and the number is refused.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    // No digits at all is false even though *value was set to 0.
    return *text != start;
}

bool NameIs(const char* name, size_t n, const char* expected) {
    // The length check makes this an exact, case-insensitive match: a name that is a prefix of
    // expected, or runs longer, fails.
    return std::strlen(expected) == n && strncasecmp(name, expected, n) == 0;
}

struct RangeFieldName {
    const char* name;
    RangeField field;
};

// These are the fields handed to Netrill's range reader. Names match without case, and the first
// match wins.
const RangeFieldName RangeFieldNames[] = {
    {"Content-Range", RangeField::ContentRange},
    {"ETag", RangeField::EntityTag},
    {"Last-Modified", RangeField::LastModified},
    {"Accept-Ranges", RangeField::AcceptRanges},
    {"Date", RangeField::Date},
};

const RangeFieldName* FindRangeField(const char* name, size_t n) {
    for (const RangeFieldName& known : RangeFieldNames) {
        if (NameIs(name, n, known.name)) return &known;
    }
    return nullptr;
}

void ReadContentLength(ResponseHead* head, const char* value, size_t n) {
    const char* at = value;
    uint64_t length = 0;
    // A value is whole only when it is all digits (not empty, no sign, nothing after) and within
    // Netrill's largest range number. A repeat with the same value is accepted; a different or
    // malformed one marks the head, and AnswerOf then calls the answer malformed.
    const bool whole = ReadNumber(&at, value + n, &length) && at == value + n && length <= netrill::LargestRangeNumber;
    if (!whole || (head->lengthGiven && head->contentLength != length)) {
        head->lengthsDisagree = true;
        return;
    }
    head->lengthGiven = true;
    head->contentLength = length;
}

// The last coding of a Transfer-Encoding tells whether chunks frame the body.
void ReadTransferEncoding(ResponseHead* head, const char* value, size_t n) {
    // chunked must close the value as a whole token: "gzip, chunked" sets it, "xchunked" and
    // "chunked, gzip" do not. Each Transfer-Encoding line overwrites the flag, so only the last
    // line counts.
    constexpr size_t Length = sizeof "chunked" - 1;
    head->chunked = n >= Length && strncasecmp(value + n - Length, "chunked", Length) == 0 &&
                    (n == Length || value[n - Length - 1] == ',' || IsSpace(value[n - Length - 1]));
}

netrill::PartialAnswer AnswerOf(const ResponseHead& head) {
    netrill::PartialAnswer answer;
    answer.status = static_cast<int32_t>(head.status);
    answer.lengthGiven = head.lengthGiven;
    answer.contentLength = head.contentLength;
    answer.chunked = head.chunked;
    // Any spaced framing field, conflicting lengths, or spaced range field makes the whole answer
    // malformed for the judge.
    answer.malformed = head.spacedField || head.lengthsDisagree || head.ranges.spacedField != nullptr;
    // The ranges point into head, so the answer must not outlive the head it was made from.
    answer.ranges = &head.ranges;
    return answer;
}

FirstAnswer Failed(bool rangeError, const char* reason) {
    FirstAnswer answer;
    answer.rangeError = rangeError;
    // A long reason is cut to the buffer, and the buffer is always terminated.
    std::snprintf(answer.reason, sizeof answer.reason, "%s", reason);
    return answer;
}

// How a later resume is tied to this answer: its validator, kept as text,
// and whether it can be asked for at all.
void NoteResume(const ResponseHead& head, bool partTaken, FirstAnswer* answer) {
    // This is a copy, so noting the taken part leaves the head itself unchanged.
    netrill::RangeFields ranges = head.ranges;
    if (partTaken) netrill::NoteRangesTaken(&ranges);
    const netrill::Validator validator = netrill::ChooseValidator(ranges);
    answer->validatorKind = validator.kind;
    // A validator without text leaves answer->validator as it started, zeroed.
    if (validator.text != nullptr) std::snprintf(answer->validator, sizeof answer->validator, "%s", validator.text);
    answer->resumable = netrill::CanResume(validator, ranges, answer->totalKnown);
    answer->rangesAccepted = ranges.byteRanges == netrill::ByteRanges::Accepted;
}

// The judge's verdict on an answer with a 200, 206 or 416.
FirstAnswer TakeVerdict(const netrill::PartialVerdict& verdict, const ResponseHead& head, uint64_t offset) {
    FirstAnswer answer;
    answer.totalKnown = verdict.totalKnown;
    answer.total = verdict.total;
    answer.drop = verdict.drop;
    switch (verdict.take) {
        // Refuse returns a fresh failed answer, discarding the total and drop set above.
        case PartialTake::Refuse: return Failed(true, verdict.reason);
        case PartialTake::Empty:
            answer.verdict = Verdict::Empty;
            answer.contentSize = 0;
            return answer;
        case PartialTake::Part:
            answer.position = netrill::RangeStartFor(offset);
            answer.partCount = verdict.count;
            // The size counts the content bytes delivered: a part of 1000 bytes with 200 dropped
            // before the content gives 800.
            answer.contentSize = static_cast<int64_t>(verdict.count - verdict.drop);
            break;
        case PartialTake::Whole:
            // A whole answer with an unknown total keeps contentSize at -1, so the verdict below
            // is Content.
            if (verdict.totalKnown) answer.contentSize = static_cast<int64_t>(verdict.total - verdict.drop);
            break;
    }
    // Content that is already whole needs no body at all.
    answer.verdict = answer.contentSize == 0 ? Verdict::Empty : Verdict::Content;
    NoteResume(head, verdict.take == PartialTake::Part, &answer);
    return answer;
}

}  // namespace

void BeginHead(ResponseHead* head, const char* line, size_t n) {
    *head = ResponseHead{};
    Trim(&line, &n);
    const char* end = line + n;
    const char* space = static_cast<const char*>(std::memchr(line, ' ', n));
    if (space == nullptr) return;
    const char* digits = space + 1;
    uint64_t status = 0;
    // The status must be exactly three digits right after the first space. In "HTTP/1.1 206
    // Partial Content" the digits stop 4 bytes past that space; "2060" or "20" fail.
    if (!ReadNumber(&digits, end, &status) || digits - space != 4) return;
    head->status = static_cast<long>(status);
    // "206 Partial Content", as much as fits, with no byte that could steer a terminal.
    size_t used = 0;
    // The copy starts at the code, not the protocol, and is cut to one byte short of the buffer
    // for the terminator.
    for (const char* at = space + 1; at < end && used + 1 < sizeof head->statusText; ++at) {
        const unsigned char c = static_cast<unsigned char>(*at);
        head->statusText[used++] = c < 0x20 || c == 0x7f ? '?' : *at;
    }
    head->statusText[used] = '\0';
}

void ReadHeaderLine(ResponseHead* head, const char* line, size_t n) {
    const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
    // A line without a colon, such as the blank line ending the head, is passed by.
    if (colon == nullptr) return;
    size_t nameLength = static_cast<size_t>(colon - line);
    // This notes whitespace between the name and the colon before it is trimmed off. For framing
    // fields it makes the answer malformed; for range fields Netrill refuses the field.
    const bool spaced = nameLength > 0 && IsSpace(line[nameLength - 1]);
    while (nameLength > 0 && IsSpace(line[nameLength - 1])) --nameLength;
    const char* value = colon + 1;
    // The value runs from after the colon to the line's end; Trim then drops the line break and
    // the blanks around it.
    size_t valueLength = n - static_cast<size_t>(colon - line) - 1;
    Trim(&value, &valueLength);
    if (const RangeFieldName* known = FindRangeField(line, nameLength)) {
        if (spaced) {
            netrill::RefuseSpacedRangeField(known->field, known->name, &head->ranges);
        } else {
            netrill::FoldRangeField(known->field, value, valueLength, &head->ranges);
        }
    } else if (NameIs(line, nameLength, "content-length")) {
        head->spacedField |= spaced;
        ReadContentLength(head, value, valueLength);
    } else if (NameIs(line, nameLength, "transfer-encoding")) {
        head->spacedField |= spaced;
        ReadTransferEncoding(head, value, valueLength);
    } else if (NameIs(line, nameLength, "location")) {
        // Only presence is kept, not the text, and a later empty Location line clears it again.
        head->location = valueLength > 0;
    }
}

FirstAnswer JudgeFirstAnswer(const ResponseHead& head, uint64_t offset, bool rangesOnly, bool failErrors) {
    // A 416 concerns the range only when an offset was asked; to a request for the whole content
    // it is an error like any other.
    const bool aboutRanges = head.status == 200 || head.status == 206 || (offset > 0 && head.status == 416);
    // A 404 with failErrors fails here with its code in the reason and rangeError false. A 416 to
    // an offset request goes to the judge instead.
    if (failErrors && head.status >= 400 && !aboutRanges) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "The requested URL returned error: %ld", head.status);
        return Failed(false, reason);
    }
    if (!aboutRanges) {
        // An answer that is not about the content (an error page asked to
        // be delivered): its body as it comes, nothing to resume.
        FirstAnswer answer;
        answer.verdict = Verdict::Content;
        // The size is known only from a Content-Length without chunked framing; otherwise it is
        // -1.
        answer.contentSize = head.lengthGiven && !head.chunked ? static_cast<int64_t>(head.contentLength) : -1;
        return answer;
    }
    netrill::PartialQuestion question;
    question.asked = offset > 0 ? netrill::RangeAsked::FromOffset : netrill::RangeAsked::Whole;
    question.from = offset;
    question.rangesOnly = rangesOnly;
    return TakeVerdict(netrill::JudgePartialAnswer(question, AnswerOf(head), head.statusText), head, offset);
}

bool JudgeResumeAnswer(const ResponseHead& head, const FirstAnswer& first, uint64_t at, const uint64_t* last,
                       uint64_t* partCount, char* reason, size_t reasonSize) {
    netrill::PartialQuestion question;
    question.asked = netrill::RangeAsked::Resume;
    question.from = at;
    question.lastAsked = last != nullptr;
    // With a null last, lastAsked is false and last is set to 0.
    question.last = last != nullptr ? *last : 0;
    question.totalKnown = first.totalKnown;
    question.total = first.total;
    question.validator = {first.validatorKind,
                          first.validatorKind == netrill::ValidatorKind::None ? nullptr : first.validator};
    const netrill::PartialVerdict verdict = netrill::JudgePartialAnswer(question, AnswerOf(head), head.statusText);
    // Any take but Part is a refusal, Whole and Empty included. Netrill words it into reason, and
    // *partCount is left as it was.
    if (verdict.take != PartialTake::Part) {
        netrill::DescribeResumeRefusal(verdict, reason, reasonSize);
        return false;
    }
    *partCount = verdict.count;
    return true;
}

}  // namespace kestrel
