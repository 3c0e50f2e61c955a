// Going back for the rest of a body whose connection ended early: the wait
// between attempts, the connection and request by the route the open kept,
// and the judging of the answer, which must be the rest of the same resource.
#pragma once

#include <cstdint>

namespace netrill {

struct HttpFile;

// The attempts of one download, over all its early ends.
struct ResumeState {
    int32_t attempts = 0;  // made so far
    // Since the last attempt whose connection stored a byte.
    int32_t failedInRow = 0;
    bool resumed = false;         // an attempt has resumed
    uint64_t storedAtResume = 0;  // bytes stored when the last one did
};

// How the answer to a resume frames the part it sends.
struct ResumedBody {
    int32_t mode = 0;    // TransferBytes or TransferChunked
    uint64_t count = 0;  // TransferBytes: the part's length
};

enum class ResumeResult {
    Resumed,  // the file's client is a new connection, its body framed as *body says
    Stopped,  // a stop request came first
    Final,    // the early end stands; the file's `end.note` says why, when there is more to say
};

// Worker: after the file's connection ended before the body did. Within the
// file's "retries" (counted in *state over the whole download), connects again
// by the file's resume route, waiting 100 ms before a second attempt and
// twice as long before each further one (at most 5 s), a resumed connection
// that stored nothing counting as a failed attempt, and asks for the
// bytes from the first one not stored, on the condition that the resource is
// still the one the first answer gave. Only a 206 from that byte, agreeing
// with the length known, resumes.
ResumeResult ResumeDownload(HttpFile* file, ResumeState* state, ResumedBody* body);

}  // namespace netrill
