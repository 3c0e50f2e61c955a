// Going back for the rest of a body whose connection ended early: the wait
// between attempts, the connection and request by the route the open kept,
// and the judging of the answer, which must be the rest of the same resource.
#pragma once

#include <cstdint>

namespace netrill {

struct HttpFile;
struct TcpConnection;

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
    bool keep = false;   // framed by its length, on a connection the server keeps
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

// Worker, for a body that arrives in parts: asks for the part [from, to) of
// the body on `reuse` (the file's connection, clean after its last part; the
// request's own from here on) or a new connection, on the condition that the
// resource is still the one the first answer gave. Only a 206 of exactly
// that part is taken: it becomes the part the worker stores, at `from`. An
// attempt that fails on the way is resumed as an early end is, within
// "retries"; an answer that is not the part ends the download, the file's
// `end.note` saying why.
ResumeResult FetchPart(HttpFile* file, uint64_t from, uint64_t to, TcpConnection* reuse, ResumeState* state,
                       ResumedBody* body);

}  // namespace netrill
