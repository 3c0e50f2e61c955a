// How a download ended, in words: for the reader's error text once the stored
// bytes are read, and for the trace line of the download's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace netrill {

struct HttpFile;

// The body bytes the download stored: what kestrel delivered for a delegated
// file, the bytes taken from the connection otherwise.
uint64_t StoredBytes(const HttpFile* file);

// Writes the reason a download ended with `code` (a transfer result, or
// kestrel's error for a delegated file) into `out`, e.g. "the connection
// closed" or "no data for 300 ms"; "complete" for 0. Reads the file's settings,
// the download's end (`end.systemError`, `end.kestrelReason`, `end.note`) and
// the store's `tempFileName`, which are final when the worker ends.
void DescribeDownloadEnd(const HttpFile* file, Result code, char* out, size_t size);

// "the body ended early after 50 of 100 bytes: <reason>", or "after 50 bytes"
// when the length is unknown, for a download that ended with `end.result`.
void DescribeEarlyEnd(const HttpFile* file, char* out, size_t size);

// "<what> in /tmp: <system's words>" for a temporary file that could not be
// made or opened: the directory from the store's `tempFileName` (left out when it is
// empty), the words for the system's error number `error` (left out when 0).
void DescribeTempFileFailure(const HttpFile* file, const char* what, int32_t error, char* out, size_t size);

// "the temporary file in /dev/shm could not be read: <system's words>" for a
// read of the stored body that failed with the system's error number `error`.
void DescribeStoreReadFailure(const HttpFile* file, int32_t error, char* out, size_t size);

}  // namespace netrill
