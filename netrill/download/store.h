// The store of a body, one of three: a RAM buffer (a file of known length up
// to "tmpfilethreshold"), a temporary file (any other file), or a ring of
// "streambufsize" bytes (a stream). ChooseStorage picks it once and names it
// in the store's `kind`; every other call goes by that kind. The worker
// appends what it receives, the reader reads at its position; the ring's read
// takes the bytes out.
//
// Who calls what, under which lock:
//   ChooseStorage  the opener, before the worker starts; or, delegated, the
//                  worker before it releases the opener (SignalStarted).
//   StoreReceived  the worker, under stateLock, for every piece of both the
//                  direct and the delegated transfer. The one call without it
//                  is a delegated transfer's first store, made while the
//                  opener is still blocked. It changes the fill counters
//                  (`ramFill`, `ringUsed`, the temporary file's end), the
//                  worker's count (`bytesReceived`, or `delegatedReceived`),
//                  and, delegated, may set `end.done`.
//   WriteStaged    the worker, without stateLock: a straight load's write
//                  into the temporary file, which StoreWindowFilled marks
//                  held under it. The worker writes through `tempFile`, the
//                  reader reads through `readerFile`, each with its own
//                  position, and the worker writes no byte that is held.
//   ReaderHasEnough the worker, under stateLock, after a store.
//   ReadStored     the reader, under apiLock; also under stateLock while the
//   TakeFromRing   download runs, without it once `end.done` is seen. A
//                  failed read of the temporary file sets the reader's own
//                  `storeReadError`.
//   ReadHeld       the reader, under apiLock, for a temporary file while the
//                  download runs: stateLock only to learn what is held.
//   FreeStorage    the close or a failed open, once no worker is left.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace netrill {

struct HttpFile;

// Creates the store for the file and sets its `kind`; false when it cannot be
// had, with the kind left None and the reason recorded (FailReason): "no store
// for the body: " and what failed.
bool ChooseStorage(HttpFile* file);

// Appends *n bytes from *source to the store, advancing *source and lowering
// *n by what was stored. The worker's count of stored bytes (`bytesReceived`
// for a direct transfer, `delegatedReceived` for a delegated one) takes what
// was stored, even when the store then fails. Results:
//   Result::Ok        all was stored; or, for a ring, what fits (maybe nothing),
//                  and for a delegated body of known size no byte beyond it.
//   Result::Overrun     a RAM buffer would pass its length (nothing is stored).
//   Result::ShortWrite  the temporary file took fewer bytes than written (those it
//                  took are stored), with the system's error in `end.systemError`.
// A delegated file of known size that is complete (its count against
// `contentLength`) sets `end.done`; a direct transfer's
// end is its body framing's to tell.
Result StoreReceived(HttpFile* file, const uint8_t** source, int32_t* n);

// Where the worker may put the next bytes of the body itself, at full speed:
// the ring's free bytes that follow each other from its write position, the
// RAM buffer from its fill point to the length, or the temporary file's
// staging block (`stageBlock`). No room: `room` 0 (a full ring, or no staging
// block). The worker asks under stateLock and fills the window without it: the
// reader never looks past what is stored.
struct StoreWindow {
    uint8_t* data;
    uint32_t room;
};
StoreWindow StoreRoom(HttpFile* file);
// Worker, with or without stateLock: a fresh RAM buffer's pages, each faulted
// in by the first write into it, cost more in faults than in the copy (most
// of all where the system runs under a hypervisor). So the worker makes them
// ready ahead of its writes, a step at a time, in one call each: up to
// `upTo` bytes into the buffer at least. Any other store is left as it is.
void PrepareRamAhead(HttpFile* file, uint64_t upTo);
// Worker, when its transfer ends, and FreeStorage: frees the staging block.
void ReleaseStageBlock(HttpFile* file);
constexpr uint32_t RamPreparedStep = 1024 * 1024;
// A write into the temporary file: the bytes asked and written, and the
// system's error number when fewer went in.
struct TempWrite {
    uint32_t asked;
    uint32_t written;
    int32_t error;
};
// The worker, without stateLock: writes the n bytes a straight load put into
// a temporary file's staging window at the frontier, holding none of them yet.
TempWrite WriteStaged(HttpFile* file, uint32_t n);
// Counts n bytes the worker put into the window StoreRoom gave as stored (for
// a temporary file, what `staged` wrote of them is marked held): the results
// and counting of StoreReceived. Under stateLock.
Result StoreWindowFilled(HttpFile* file, uint32_t n, const TempWrite* staged);

// Reads up to *wanted bytes of the body from *offset on into *destination,
// advancing *destination and *offset and lowering *wanted by the bytes read.
// A RAM buffer and a temporary file give what is stored from *offset on and
// keep it; a ring takes its oldest bytes (TakeFromRing), which are those at
// *offset. A temporary file gives the bytes it holds one after another from
// *offset (its body may arrive in parts, see RangedBody). A read of it that
// fails gives no bytes and sets the reader's `storeReadError` to the system's
// error number.
void ReadStored(HttpFile* file, uint8_t** destination, int32_t* wanted, uint64_t* offset);
// The same for a temporary file while the download runs, the reader under
// apiLock only: stateLock is taken just to learn how far the held bytes go,
// and they are read through the reader's own handle without it.
void ReadHeld(HttpFile* file, uint8_t** destination, int32_t* wanted, uint64_t* offset);

// The ring's read: takes up to *wanted bytes out of the ring into
// *destination, advancing *destination and *offset and lowering *wanted by
// the bytes taken. The room they leave is the worker's again.
void TakeFromRing(HttpFile* file, uint8_t** destination, int32_t* wanted, uint64_t* offset);

// True when a reader waiting for bytes has what it waits for: the store
// holds them from `readerWakeFrom` up to `readerWakeAt`.
bool ReaderHasEnough(const HttpFile* file);
// True when a worker waiting for room in the ring has it: `roomWanted` free
// bytes, or any when that is 0. Under stateLock.
bool WorkerHasRoom(const HttpFile* file);

// Closes and deletes the temporary file and frees the RAM buffer, the ring
// and the staging block, whichever exist; the fields are left null and the
// kind None.
void FreeStorage(HttpFile* file);

}  // namespace netrill
