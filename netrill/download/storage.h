// The three stores of a body: RAM buffer, temporary file, stream ring.
#pragma once

#include <cstdint>

namespace netrill {

struct HttpFile;

// Creates the store for the file; false when it cannot be had, with the
// reason recorded (FailReason): "no store for the body: " and what failed.
bool ChooseStorage(HttpFile* file);
// Appends n bytes from *source, advancing *source and lowering *n by what was
// stored: 0; 1000 when a RAM buffer would overrun (nothing stored) or a
// temporary file would pass 4 GiB - 1 bytes (what fits is stored); 1005 on a
// short write (what was written is stored, `workerError` holds the system's
// error number). A ring stores what fits, and for a delegated file of known
// size no byte beyond it. A delegated file counts what was stored in
// `delegatedReceived`, and a known size complete (the whole count, wraps
// included, against `announcedLength`) sets downloadDone.
int32_t StoreReceived(HttpFile* file, const uint8_t** source, int32_t* n);
// Adds `stored` to the worker's byte count `count` of the file, noting in
// storedWraps when the count passes 2^32. Under stateLock.
void CountStored(HttpFile* file, uint32_t* count, uint32_t stored);
// Appends n bytes to the temporary file, which already holds `storedBefore`:
// 0, 1000 when they would take it past 4 GiB - 1 bytes (what fits is written),
// or 1005 on a short write (with `workerError` set). *stored: bytes written.
int32_t AppendToTempFile(HttpFile* file, const uint8_t* data, uint32_t n, uint32_t storedBefore, uint32_t* stored);
// Takes up to *wanted bytes out of the ring into *destination, advancing
// *destination and *offset and lowering *wanted by the bytes taken.
void TakeFromRing(HttpFile* file, uint8_t** destination, int32_t* wanted, uint32_t* offset);
// Under stateLock, after storing: true when a reader waiting for bytes has
// what it waits for (the store reached `readerWakeAt`).
bool ReaderHasEnough(const HttpFile* file);
// Closes and deletes the temporary file and frees the RAM buffer and the ring,
// whichever exist; the fields are left null.
void FreeStorage(HttpFile* file);

}  // namespace netrill
