// What a download that ended early may do about it, whoever resumes it (the
// worker's own connections or kestrel): how long to wait before the next
// attempt, and the words for a download whose attempts ran out or whose part
// did not bring its range. Pure: no I/O, no clock, no host call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/partial_answer.h"

namespace netrill {

// A connection that closed before its response head ended.
constexpr char HeadEndedEarlyText[] = "the connection closed before the response head ended";
// Why a download that ended early cannot ask for the rest at all.
constexpr char CannotResumeText[] =
    "the server cannot resume: its answer gave no ETag or Last-Modified, nor byte ranges with a known length";
// The words for a part framed in chunks (or by the close) that brings less,
// or more, than its Content-Range gave.
constexpr char PartEndedShortText[] = "the chunked body ended before the end its Content-Range gave";
constexpr char PartTooLongText[] = "the chunked body brings more than its Content-Range gave";

// The wait, in microseconds, before the next attempt after `failedInRow`
// attempts in a row failed or stored nothing: none before the first, then
// 100 ms, doubling, at most 5 s.
int64_t ResumeBackoffMicros(int32_t failedInRow);

// Why a download stopped resuming once `made` attempts of the `allowed` were
// made: "all N resume attempts were used" ("the one resume attempt was used")
// when the last one resumed and its body ended early again, else "N resume
// attempts made, the last failed: <lastFailure>" when `lastFailure` is not
// empty. Written to `out`, `size` bytes with the ending zero byte.
void DescribeResumesUsed(int32_t allowed, int32_t made, const char* lastFailure, char* out, size_t size);

// Why the answer to a resume was not taken, from the judge's refusal: a
// changed resource or the whole body again as the judge says it, anything
// else as "the server did not resume: <reason>".
void DescribeResumeRefusal(const PartialVerdict& verdict, char* out, size_t size);

}  // namespace netrill
