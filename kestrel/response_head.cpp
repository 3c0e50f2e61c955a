// Reading the few fields of a response head that offsets and resumes depend
// on, and judging an answer by them. A server's bytes are kept only where
// they are sent back (the validators), and only when every one is printable.
#include "response_head.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kestrel {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The line without its line break and the spaces around it.
void Trim(const char** text, size_t* n) {
    while (*n > 0 && ((*text)[*n - 1] == '\r' || (*text)[*n - 1] == '\n' || IsSpace((*text)[*n - 1]))) --*n;
    while (*n > 0 && IsSpace(**text)) {
        ++*text;
        --*n;
    }
}

// Reads decimal digits at *text; false when there are none or they overflow.
bool ReadNumber(const char** text, const char* end, uint64_t* value) {
    const char* start = *text;
    uint64_t n = 0;
    for (; *text < end && **text >= '0' && **text <= '9'; ++*text) {
        const uint64_t digit = static_cast<uint64_t>(**text - '0');
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    return *text != start;
}

bool Printable(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < 0x20 || text[i] > 0x7e) return false;
    }
    return true;
}

// Keeps a validator that can be sent back as it came; leaves "" otherwise.
void KeepValidator(const char* value, size_t n, char* out) {
    out[0] = '\0';
    if (n == 0 || n >= ValidatorSize || !Printable(value, n)) return;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

bool NameIs(const char* name, size_t n, const char* expected) {
    return std::strlen(expected) == n && strncasecmp(name, expected, n) == 0;
}

// Whether the request can be asked again for a later part, and how to tie
// that request to this answer: a strong ETag, else the Last-Modified date,
// else nothing, which only a server that announces byte ranges and a known
// length can go without.
void ChooseValidator(const ResponseHead& head, FirstAnswer* answer) {
    const char* validator = head.strongEtag[0] != '\0' ? head.strongEtag : head.lastModified;
    std::snprintf(answer->ifRange, sizeof answer->ifRange, "%s", validator);
    answer->resumable = validator[0] != '\0' || (head.acceptsByteRanges && answer->totalKnown);
}

FirstAnswer Failed(bool rangeError, const char* format, uint64_t a, uint64_t b = 0) {
    FirstAnswer answer;
    answer.rangeError = rangeError;
    std::snprintf(answer.reason, sizeof answer.reason, format, a, b);
    return answer;
}

// A 206 to a request for the bytes from `offset` on.
FirstAnswer JudgePartial(const ResponseHead& head, uint64_t offset) {
    const ContentRange& range = head.range;
    if (!range.present || range.unsatisfied) {
        return Failed(true, "the server answered 206 without a usable Content-Range to a request from byte %" PRIu64,
                      offset);
    }
    if (range.first != offset) {
        return Failed(true, "the server sent the bytes from %" PRIu64 " for a request from byte %" PRIu64,
                      range.first, offset);
    }
    FirstAnswer answer;
    answer.verdict = Verdict::Content;
    answer.position = offset;
    answer.contentSize = static_cast<int64_t>(range.last - range.first + 1);
    answer.totalKnown = range.totalKnown;
    answer.total = range.total;
    return answer;
}

// A 200 to a request for the bytes from `offset` on: the whole resource.
FirstAnswer JudgeWhole(const ResponseHead& head, uint64_t offset, bool rangesOnly) {
    if (rangesOnly) {
        return Failed(true, "the server does not send ranges: it answered 200 to a request from byte %" PRIu64,
                      offset);
    }
    FirstAnswer answer;
    answer.verdict = Verdict::Content;
    answer.drop = offset;
    if (head.contentLength >= 0) {
        const uint64_t length = static_cast<uint64_t>(head.contentLength);
        if (length < offset) {
            return Failed(true, "the offset %" PRIu64 " is past the end of the %" PRIu64 " bytes the server has",
                          offset, length);
        }
        answer.totalKnown = true;
        answer.total = length;
        answer.contentSize = static_cast<int64_t>(length - offset);
        if (length == offset) answer.verdict = Verdict::Empty;
    }
    return answer;
}

// A 416 to a request from `offset`: the content is already whole when the
// resource ends exactly there.
FirstAnswer JudgeUnsatisfiable(const ResponseHead& head, uint64_t offset) {
    const ContentRange& range = head.range;
    if (range.present && range.unsatisfied && range.totalKnown && range.total == offset) {
        FirstAnswer answer;
        answer.verdict = Verdict::Empty;
        answer.contentSize = 0;
        return answer;
    }
    if (range.present && range.totalKnown) {
        return Failed(true, "416 Range Not Satisfiable: the resource has %" PRIu64
                            " bytes, which the offset %" PRIu64 " does not end",
                      range.total, offset);
    }
    return Failed(true, "416 Range Not Satisfiable: the server has no bytes from %" PRIu64, offset);
}

}  // namespace

void BeginHead(ResponseHead* head, const char* line, size_t n) {
    *head = ResponseHead{};
    const char* end = line + n;
    const char* space = static_cast<const char*>(std::memchr(line, ' ', n));
    if (space == nullptr) return;
    const char* digits = space + 1;
    uint64_t status = 0;
    if (ReadNumber(&digits, end, &status) && digits - space == 4) head->status = static_cast<long>(status);
}

void ReadHeaderLine(ResponseHead* head, const char* line, size_t n) {
    const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
    if (colon == nullptr) return;
    const size_t nameLength = static_cast<size_t>(colon - line);
    const char* value = colon + 1;
    size_t valueLength = n - nameLength - 1;
    Trim(&value, &valueLength);
    if (NameIs(line, nameLength, "content-length")) {
        const char* at = value;
        uint64_t length = 0;
        const bool whole = ReadNumber(&at, value + valueLength, &length) && at == value + valueLength;
        head->contentLength = whole && length <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(length) : -1;
    } else if (NameIs(line, nameLength, "content-range")) {
        head->range = ContentRange{};
        ParseContentRange(value, valueLength, &head->range);
    } else if (NameIs(line, nameLength, "etag")) {
        // A weak ETag ("W/...") cannot tie a range to its resource.
        const bool strong = valueLength >= 2 && value[0] == '"' && value[valueLength - 1] == '"';
        if (strong) KeepValidator(value, valueLength, head->strongEtag);
    } else if (NameIs(line, nameLength, "last-modified")) {
        KeepValidator(value, valueLength, head->lastModified);
    } else if (NameIs(line, nameLength, "accept-ranges")) {
        head->acceptsByteRanges = NameIs(value, valueLength, "bytes");
    } else if (NameIs(line, nameLength, "location")) {
        head->location = valueLength > 0;
    }
}

bool ParseContentRange(const char* text, size_t n, ContentRange* range) {
    *range = ContentRange{};
    const char* end = text + n;
    if (n < 6 || strncasecmp(text, "bytes", 5) != 0 || !IsSpace(text[5])) return false;
    const char* at = text + 6;
    while (at < end && IsSpace(*at)) ++at;
    ContentRange read;
    if (at < end && *at == '*') {
        read.unsatisfied = true;
        ++at;
    } else if (!ReadNumber(&at, end, &read.first) || at == end || *at++ != '-' ||
               !ReadNumber(&at, end, &read.last) || read.last < read.first) {
        return false;
    }
    if (at == end || *at++ != '/') return false;
    if (at < end && *at == '*' && !read.unsatisfied) {
        ++at;
    } else {
        if (!ReadNumber(&at, end, &read.total)) return false;
        read.totalKnown = true;
        if (!read.unsatisfied && read.last >= read.total) return false;
    }
    if (at != end) return false;
    read.present = true;
    *range = read;
    return true;
}

FirstAnswer JudgeFirstAnswer(const ResponseHead& head, uint64_t offset, bool rangesOnly, bool failErrors) {
    FirstAnswer answer;
    if (offset > 0 && head.status == 416) {
        answer = JudgeUnsatisfiable(head, offset);
    } else if (failErrors && head.status >= 400) {
        answer = Failed(false, "The requested URL returned error: %" PRIu64, static_cast<uint64_t>(head.status));
    } else if (offset > 0 && head.status == 206) {
        answer = JudgePartial(head, offset);
    } else if (offset > 0 && head.status == 200) {
        answer = JudgeWhole(head, offset, rangesOnly);
    } else {
        // No range asked, or an answer that is not about one (an error page
        // asked to be delivered): the body as it comes.
        answer.verdict = Verdict::Content;
        answer.contentSize = head.contentLength;
        answer.totalKnown = head.status == 200 && head.contentLength >= 0;
        answer.total = answer.totalKnown ? static_cast<uint64_t>(head.contentLength) : 0;
        if (head.status != 200) return answer;  // nothing to resume
    }
    if (answer.verdict == Verdict::Content) ChooseValidator(head, &answer);
    return answer;
}

bool JudgeResumeAnswer(const ResponseHead& head, uint64_t at, bool totalKnown, uint64_t total, char* reason,
                       size_t reasonSize) {
    const ContentRange& range = head.range;
    if (head.status == 200) {
        std::snprintf(reason, reasonSize, "the resource changed on the server (200 instead of 206)");
        return false;
    }
    if (head.status != 206) {
        std::snprintf(reason, reasonSize, "the server answered %ld", head.status);
        return false;
    }
    const bool totalAgrees = !totalKnown || (range.totalKnown && range.total == total);
    if (!range.present || range.unsatisfied || range.first != at || !totalAgrees) {
        std::snprintf(reason, reasonSize, "the server's 206 does not hold the bytes from %" PRIu64 " of the same resource",
                      at);
        return false;
    }
    return true;
}

}  // namespace kestrel
