// A body that arrives in parts (see RangedBody): the reader asks for the part
// its read needs when the worker's transfer would be long in bringing it,
// and the worker chooses which part it fetches next: the one asked for, its
// window growing while the reads go on in sequence, or else the first hole.
#pragma once

#include <cstdint>

namespace netrill {

struct HttpFile;

// The window of the parts fetched for the reader: it starts small, so that a
// scattered reader costs little on the wire, and doubles while each part
// asked for starts where the last one ended.
struct PartWindow {
    static constexpr uint64_t First = 256 * 1024;
    static constexpr uint64_t Most = 64 * 1024 * 1024;
    uint64_t size = 0;
    uint64_t lastEnd = 0;  // where the last part asked for ended
};

// Before the reader runs: whether a file may fetch far reads by parts at
// all ("seekrange" set, a temporary file for the store).
bool PartsWanted(const HttpFile* file);
// Then, for such a file: far reads fetch their parts unless `whyNot` says
// why they cannot (the trace tells which).
void SetUpParts(HttpFile* file, const char* whyNot);

// Worker: the part [from, to) is fetched next; the bytes that come are
// written from `from` on.
void BeginPart(HttpFile* file, uint64_t from, uint64_t to);

// Reader, under stateLock, for a read that waits for the byte at `position`,
// not held: asks the worker for a part from there when the transfer would
// not bring it soon (it lies behind the transfer, past the part it fetches,
// or more than "seekrange" ahead). True when it asked: the caller wakes the
// worker.
bool AskForPart(HttpFile* file, uint64_t position);

// Worker, between loads of the running part: whether to leave it now for a
// part the reader asked for. A part that ends within a short while is
// finished first (*finishFirst is set, and no request is looked at again
// until it ends), so that its connection serves the next part; a request
// the running part meets after all (its bytes came, or come soon) is dropped.
bool LeaveRunningPart(HttpFile* file, bool* finishFirst);

// Worker, once the running part has ended (`partDone`) or was left: the part
// to fetch next, [*from, *to): the one the reader asked for (*asked true),
// else the first hole. After a part the reader asked for, the holes wait a
// little first: a reader that reads here and there asks again soon, and the
// connection the part leaves serves that request best.
enum class NextPartIs { Chosen, Whole, Stopped };
constexpr int64_t AskGraceMicros = 100000;
NextPartIs ChooseNextPart(HttpFile* file, PartWindow* window, bool partDone, bool* asked, uint64_t* from,
                          uint64_t* to);

}  // namespace netrill
