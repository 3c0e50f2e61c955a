// The end of each request of a transfer. libcurl's own result is named
// again where it says too little (a head cut short, a part that brought less
// than its range); an early end is resumed with the judge of partial answers
// and the pace and words Netrill's own resumes use.
#include "transfer_end.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/resume_policy.h"
#include "redirect.h"

namespace kestrel {
namespace {

// The ways a body ends early that asking again for the rest may mend.
bool EndedEarly(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_COULDNT_CONNECT: return true;
        default: return false;
    }
}

// A head that began and did not end (libcurl hands over whole lines only,
// so a close inside the status line, or before any byte, is "nothing" to
// it), or a part shorter than its range, is an early end, whatever libcurl
// made of it; a silence keeps its own words.
CURLcode NameEarlyEnd(Transfer* t, CURLcode code) {
    if ((t->inHead || code == CURLE_GOT_NOTHING) && code != CURLE_OPERATION_TIMEDOUT) {
        std::snprintf(t->ownText, sizeof t->ownText, "%s", netrill::HeadEndedEarlyText);
        return code == CURLE_OK ? CURLE_RECV_ERROR : code;
    }
    if (code == CURLE_OK && t->partCounted && t->partLeft > 0) {
        std::snprintf(t->ownText, sizeof t->ownText, "%s", netrill::PartEndedShortText);
        return CURLE_PARTIAL_FILE;
    }
    return code;
}

// After an early end: the next resume is due once its wait is over, or the
// transfer ends, with `code`, when it cannot resume or no attempt is left.
void ScheduleResume(Transfer* t, CURLcode code) {
    if (!t->first.resumable) {
        Fail(t, code, "%s; %s", t->earlyText, netrill::CannotResumeText);
        return;
    }
    if (t->attempts >= t->retries) {
        char used[CURL_ERROR_SIZE];
        netrill::DescribeResumesUsed(t->retries, t->attempts, t->lastFailure, used, sizeof used);
        Fail(t, code, "%s; %s", t->earlyText, used);
        return;
    }
    // A resume that stored nothing is no better than one that failed.
    if (t->resuming) t->failedInRow = t->position > t->positionAtResume ? 0 : t->failedInRow + 1;
    const int64_t delayMicros = netrill::ResumeBackoffMicros(t->failedInRow);
    t->retryPending = true;
    t->retryAt = std::chrono::steady_clock::now() + std::chrono::microseconds(delayMicros);
    t->ownText[0] = '\0';
}

}  // namespace

// A resume's handle still holds the URL the redirects led to, and that URL's
// proxy (redirect.h); its answer is followed no further.
bool SetRangeRequest(Transfer* t) {
    CURL* easy = t->easy;
    bool ok = true;
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    if (t->first.validatorKind != netrill::ValidatorKind::None) {
        char field[netrill::EntityTagSize + 16];
        std::snprintf(field, sizeof field, "If-Range: %s", t->first.validator);
        t->headers = curl_slist_append(nullptr, field);
        ok = ok && t->headers != nullptr;
    }
    char range[48];
    if (t->part) {
        std::snprintf(range, sizeof range, "%" PRIu64 "-%" PRIu64, t->position, t->partLast);
    } else {
        std::snprintf(range, sizeof range, "%" PRIu64 "-", t->position);
    }
    return ok && curl_easy_setopt(easy, CURLOPT_RANGE, range) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers) == CURLE_OK;
}

void Fail(Transfer* t, CURLcode code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(t->ownText, sizeof t->ownText, format, args);
    va_end(args);
    t->finished = true;
    t->result = code;
}

const char* RequestText(const Transfer* t, CURLcode code) {
    if (t->ownText[0] != '\0') return t->ownText;
    return t->errorText[0] != '\0' ? t->errorText : curl_easy_strerror(code);
}

int RetryWaitLeftMs(const Transfer* t) {
    const auto left = t->retryAt - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EndRequest(Transfer* t, CURLcode code) {
    code = NameEarlyEnd(t, code);
    if (code == CURLE_OK && t->drop > 0) {
        Fail(t, CURLE_RANGE_ERROR, "the offset %" PRIu64 " is past the end of the %" PRIu64 " bytes the server has",
             t->offset, t->position);
        return;
    }
    const bool earlyEnd = t->retries > 0 && EndedEarly(code);
    if (earlyEnd && t->resuming && !t->answered) {
        std::snprintf(t->lastFailure, sizeof t->lastFailure, "%s", RequestText(t, code));
        ScheduleResume(t, code);
        return;
    }
    if (earlyEnd && t->answered) {
        std::snprintf(t->earlyText, sizeof t->earlyText, "%s", RequestText(t, code));
        ScheduleResume(t, code);
        return;
    }
    if (code != CURLE_OK && t->resuming && !t->answered) {
        char text[CURL_ERROR_SIZE];
        std::snprintf(text, sizeof text, "%s", RequestText(t, code));
        Fail(t, code, "%s; resume attempt %d of %d: %s", t->earlyText, t->attempts, t->retries, text);
        return;
    }
    t->finished = true;
    t->result = code;
}

void StartResume(Transfer* t) {
    t->retryPending = false;
    ++t->attempts;
    t->resuming = true;
    t->answered = false;
    t->partCounted = false;
    t->partLeft = 0;
    // Bytes still to be dropped before the content are not asked for again.
    t->position += t->drop;
    t->drop = 0;
    t->positionAtResume = t->position;
    ResetRequest(t);
    if (t->verbose) {
        std::fprintf(stderr, "kestrel: resuming at byte %" PRIu64 ", attempt %d of %d\n", t->position, t->attempts,
                     t->retries);
    }
    curl_multi_remove_handle(t->multi, t->easy);
    if (!SetRangeRequest(t) || curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
        Fail(t, CURLE_OUT_OF_MEMORY, "%s; the resume at byte %" PRIu64 " could not be set up", t->earlyText,
             t->position);
    }
}

}  // namespace kestrel
