// The pace of resuming and the words for its end, shared by the worker's
// resumes and kestrel's, so that both wait and speak alike.
#include "http/resume_policy.h"

#include <algorithm>
#include <cstdio>

namespace netrill {
namespace {

constexpr int64_t FirstBackoffMicros = 100 * 1000;
constexpr int64_t LongestBackoffMicros = 5 * 1000 * 1000;

}  // namespace

int64_t ResumeBackoffMicros(int32_t failedInRow) {
    if (failedInRow <= 0) return 0;
    int64_t wait = FirstBackoffMicros;
    for (int32_t i = 1; i < failedInRow && wait < LongestBackoffMicros; ++i) wait *= 2;
    return std::min(wait, LongestBackoffMicros);
}

void DescribeResumesUsed(int32_t allowed, int32_t made, const char* lastFailure, char* out, size_t size) {
    if (lastFailure != nullptr && lastFailure[0] != '\0') {
        std::snprintf(out, size, "%d resume attempt%s made, the last failed: %s", static_cast<int>(made),
                      made == 1 ? "" : "s", lastFailure);
    } else if (allowed == 1) {
        std::snprintf(out, size, "the one resume attempt was used");
    } else {
        std::snprintf(out, size, "all %d resume attempts were used", static_cast<int>(allowed));
    }
}

void DescribeResumeRefusal(const PartialVerdict& verdict, char* out, size_t size) {
    const bool said = verdict.refusal == Refusal::Changed || verdict.refusal == Refusal::WholeAgain;
    std::snprintf(out, size, "%s%s", said ? "" : "the server did not resume: ", verdict.reason);
}

}  // namespace netrill
