// Judging the answer to one request of an open: what its head says decides
// whether the open fails (with the reason), follows a redirect, or takes the
// body, whose framing it sets.
#include "fileio/open_head.h"

#include <cstring>

#include "base/plugin_state.h"
#include "base/result.h"
#include "base/trace.h"
#include "exchange/keep_alive.h"
#include "http/head_reader.h"
#include "http/partial_answer.h"
#include "http/resume_policy.h"
#include "http/url.h"
#include "record/http_file.h"

namespace netrill {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Verdict Refuse(HttpFile* file, const char* why) {
    FailReason(file, "%s", why);
    return Verdict::Refuse;
}

// Why a status line or header line could not be read.
Verdict HeadUnreadable(HttpFile* file, Result code, const char* what, uint32_t size) {
    switch (code) {
        case Result::LineTooLong: FailReason(file, "%s is longer than %u characters", what, size - 1); break;
        case Result::ReceiveTimeout: FailReason(file, "no complete response head within the timeout"); break;
        case Result::ConnectionClosed: FailReason(file, "%s", HeadEndedEarlyText); break;
        case Result::HeadTooLarge: FailReason(file, "the response head is larger than 1 MiB or 10000 lines"); break;
        case Result::NulInHead: FailReason(file, "a NUL byte in the response head"); break;
        default: FailReason(file, "receiving the response head failed"); break;
    }
    return Verdict::Refuse;
}

// Why the header lines of a head could not be read: a transfer coding that
// cannot be undone is named.
Verdict HeaderLinesUnreadable(HttpFile* file, Result code, const HeadFields& fields) {
    if (code != Result::TransferEncoding) return HeadUnreadable(file, code, "a header line", HeadLineSize);
    if (fields.codingIsWholeValue) {
        FailReason(file, "the Transfer-Encoding \"%s\" is not supported", fields.coding);
    } else {
        FailReason(file, "the transfer coding %s is not supported", fields.coding);
    }
    return Verdict::Refuse;
}

// "HTTP/<digit>.<digit> ": a status line of a version this client does not speak.
bool OtherVersion(const char* line) {
    const bool spoken = std::strncmp(line, "HTTP/1.0", 8) == 0 || std::strncmp(line, "HTTP/1.1", 8) == 0;
    return !spoken && std::strncmp(line, "HTTP/", 5) == 0 && IsDigit(line[5]) && line[6] == '.' && IsDigit(line[7]) &&
           line[8] == ' ';
}

Verdict StatusUnreadable(HttpFile* file, Result code, const char* line) {
    if (code == Result::MalformedStatusLine && OtherVersion(line)) {
        FailReason(file, "the server answered in HTTP/%.3s; only HTTP/1.0 and HTTP/1.1 are spoken here", line + 5);
        return Verdict::Refuse;
    }
    if (code == Result::MalformedStatusLine) {
        char shown[201];
        FailReason(file, "malformed status line: %s", ShowServerText(line, shown, sizeof shown));
        return Verdict::Refuse;
    }
    return HeadUnreadable(file, code, "the status line", StatusLineSize);
}

// Why a head could not be read, by the part where reading it stopped.
Verdict HeadUnreadableIn(HttpFile* file, Result code, HeadPart part, const ResponseHead& head) {
    if (part == HeadPart::HeaderLines) return HeaderLinesUnreadable(file, code, head.fields);
    return StatusUnreadable(file, code, head.statusLine);
}

// The status line's reason phrase as it may be shown, or "error".
void ReasonPhrase(const char* line, char* phrase, size_t size) {
    const char* text = std::strlen(line) > 13 ? line + 13 : "";  // after "HTTP/1.1 404 "
    ShowServerText(text, phrase, size);
    if (phrase[0] == '\0') std::strcpy(phrase, "error");
}

// With "failerrors" on, an error status fails the open and is named.
bool FailsAsError(HttpFile* file, int32_t status, const char* line, bool credentialsSent) {
    if (status < 400 || FileSetting(file, RowFailErrors) == 0) return false;
    char phrase[81];
    ReasonPhrase(line, phrase, sizeof phrase);
    FailReason(file, "%d %s%s", static_cast<int>(status), phrase,
               status == 401 && credentialsSent ? ": the credentials were refused" : "");
    return true;
}

// The Location as the trace shows it: any password as "***", as everywhere,
// and control bytes as "?", as in every text from a server.
void TraceLocation(const char* location) {
    char shown[1024];
    size_t start = 0;
    size_t end = 0;
    if (FindPassword(location, &start, &end)) {
        host::Format(shown, sizeof shown, "%.*s***%s", static_cast<int>(start), location, location + end);
    } else {
        host::Format(shown, sizeof shown, "%s", location);
    }
    Trace("location: %s", ShowServerText(shown, shown, sizeof shown));
}

bool IsRedirect(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the head's length fields make of the body, whose first `skip` bytes
// come before the content (the offset, when the server sent the whole body).
Verdict JudgeBody(HttpFile* file, int32_t status, const HeadFields& fields, uint64_t skip) {
    if (status == 204 || status == 304) {
        FailReason(file, "%d: the response has no body to open", static_cast<int>(status));
        return Verdict::Refuse;
    }
    file->framing.chunked = fields.chunked;
    file->framing.skipLeft = skip;
    if (fields.chunked != 0) return Verdict::Take;  // its own framing: a Content-Length does not count
    if (fields.lengthMalformed) return Refuse(file, "the Content-Length is not a number from 0 to 9223372036854775807");
    if (fields.lengthGiven && fields.contentLength < skip) {
        FailReason(file, "the offset %llu is past the end of the body (%llu bytes)",
                   static_cast<unsigned long long>(skip), static_cast<unsigned long long>(fields.contentLength));
        return Verdict::Refuse;
    }
    const uint64_t length = fields.lengthGiven ? fields.contentLength - skip : 0;
    SetBodyLength(file, length);
    file->framing.lengthAnnounced = fields.lengthGiven ? 1 : 0;
    // Neither length nor chunks: the body ends when the server closes.
    file->framing.endsAtClose = fields.lengthGiven ? 0 : 1;
    return Verdict::Take;
}

// The status code and reason phrase as a reason may show them: "416 Range Not Satisfiable".
void StatusText(int32_t status, const char* line, char* out, size_t size) {
    char phrase[81];
    ReasonPhrase(line, phrase, sizeof phrase);
    host::Format(out, size, "%d %s", static_cast<int>(status), phrase);
}

// What the head's fields make of a part: its exact length frames it,
// whatever the server framed it by.
Verdict TakePart(HttpFile* file, const HeadFields& fields, const PartialVerdict& verdict) {
    if (fields.chunked != 0) {
        // Its chunks must add up to the range.
        file->framing.partCount = verdict.count;
    } else if (!fields.lengthGiven) {
        // The server ends it by the close: the connection serves no other answer.
        file->link.keepSeconds = 0;
    }
    HeadFields framed = fields;
    framed.contentLength = verdict.count;
    framed.lengthGiven = true;
    framed.lengthMalformed = false;
    const Verdict outcome = JudgeBody(file, 206, framed, verdict.drop);
    // The byte before the offset, asked for to learn where the resource ends, is dropped.
    if (outcome == Verdict::Take && verdict.total == file->settings.offset && verdict.totalKnown) {
        Trace("the resource ends at the offset %llu: the file is empty",
              static_cast<unsigned long long>(file->settings.offset));
    }
    return outcome;
}

// Judges the answer against what the request asked: the whole body, or the
// content from the offset on.
Verdict JudgeAnswer(HttpFile* file, int32_t status, const char* line, const HeadFields& fields) {
    PartialQuestion question;
    question.asked = file->settings.offset != 0 ? RangeAsked::FromOffset : RangeAsked::Whole;
    question.from = file->settings.offset;
    question.rangesOnly = FileSetting(file, RowRangesOnly) != 0;
    PartialAnswer answer;
    answer.status = status;
    answer.lengthGiven = fields.lengthGiven;
    answer.contentLength = fields.contentLength;
    answer.chunked = fields.chunked != 0;
    answer.ranges = &fields.ranges;
    char statusText[120];
    StatusText(status, line, statusText, sizeof statusText);
    const PartialVerdict verdict = JudgePartialAnswer(question, answer, statusText);
    switch (verdict.take) {
        case PartialTake::Refuse: return Refuse(file, verdict.reason);
        case PartialTake::Part: return TakePart(file, fields, verdict);
        case PartialTake::Empty:
            Trace("the resource ends at the offset %llu: the file is empty",
                  static_cast<unsigned long long>(file->settings.offset));
            // The answer's body is not read: the connection cannot serve again.
            file->link.keepSeconds = 0;
            SetBodyLength(file, 0);
            file->framing.lengthAnnounced = 1;
            return Verdict::Take;
        case PartialTake::Whole: break;
    }
    const Verdict outcome = JudgeBody(file, status, fields, verdict.drop);
    if (outcome == Verdict::Take && verdict.drop != 0) {
        Trace("the server sent the whole body: the first %llu bytes are dropped",
              static_cast<unsigned long long>(verdict.drop));
    }
    return outcome;
}

}  // namespace

Verdict OpenJudge::JudgeUnreadable(Result code, HeadPart part, const ResponseHead& head) {
    return HeadUnreadableIn(file_, code, part, head);
}

Verdict OpenJudge::JudgeStatus(const ResponseHead& head, const Route& route) {
    HttpFile* file = file_;
    credentialsSent_ = route.auth.user != nullptr;
    const int32_t status = head.status;
    // 101 would switch protocols, which this client cannot.
    if (status == 101) return Refuse(file, "101 switching protocols: only HTTP/1.1 is spoken here");
    if (status >= 100 && status <= 199) return Refuse(file, "too many interim responses");
    if (status == 401 && !credentialsSent_)
        return Refuse(file, "401: the server wants credentials and none were given");
    if (status == 404 && FileSetting(file, RowFail404) != 0) return Refuse(file, "404 not found");
    // A 416 to a request from an offset may say the content is empty.
    const bool fromOffset = file->settings.offset != 0;
    if (!(fromOffset && status == 416) && FailsAsError(file, status, head.statusLine, credentialsSent_)) {
        return Verdict::Refuse;
    }
    return Verdict::ReadOn;
}

Verdict OpenJudge::JudgeHead(const ResponseHead& head, const char* location) {
    HttpFile* file = file_;
    const int32_t status = head.status;
    const HeadFields& fields = head.fields;
    if (fields.spacedField != nullptr) {
        FailReason(file, "a malformed %s field: spaces before its colon", fields.spacedField);
        return Verdict::Refuse;
    }
    if (location[0] != '\0' && IsRedirect(status) && FileSetting(file, RowRedir) != 0) {
        TraceLocation(location);
        return Verdict::Redirect;
    }
    if (fields.lengthsDisagree) return Refuse(file, "the response has Content-Length fields that disagree");
    ranges_ = fields.ranges;
    file->link.keepSeconds = KeepSecondsOf(head.statusLine, fields);
    const Verdict verdict = JudgeAnswer(file, status, head.statusLine, fields);
    if (verdict == Verdict::Take && status == 206) NoteRangesTaken(&ranges_);
    return verdict;
}

}  // namespace netrill
