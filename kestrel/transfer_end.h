// How a request of a transfer ends: its words, an early end asked for again
// from where it stopped (with If-Range, after a wait that grows while
// resumes store nothing), or the end of the transfer.
#pragma once

#include <curl/curl.h>

#include "transfer.h"

namespace kestrel {

// The words of a request that failed: kestrel's own, or libcurl's.
const char* RequestText(const Transfer* t, CURLcode code);

// A request ended with `code`, its words in RequestText. A body that ended
// early once an answer was taken, or a resume that got no answer, is asked
// for again from where it stopped (retryPending, at retryAt), while resumes
// are left and the first answer allows them; any other end ends the
// transfer.
void EndRequest(Transfer* t, CURLcode code);

// Milliseconds until a resume is due, rounded up; 0 once it is.
int RetryWaitLeftMs(const Transfer* t);

// Sets the easy handle's range, and its If-Range when the first answer gave
// a validator: the rest from `position`, or up to `partLast` for a part.
// False when memory is short.
bool SetRangeRequest(Transfer* t);

// Sends the resume that is due: the rest from the byte reached, tied by
// If-Range to the first answer, at the URL the redirects led to.
void StartResume(Transfer* t);

}  // namespace kestrel
