// The worker's last word on a download, the same for the direct and the
// delegated transfer.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "exchange/keep_alive.h"

namespace netrill {

struct HttpFile;

// Whether the worker ended the download because a command (the close) came.
enum class Stopped : bool { No = false, Yes = true };

// Ends the download with `code` (Result::Ok, a transfer's or a store's result, or
// kestrel's error): under stateLock the connection goes (if the file has one),
// a result other than Result::Ok goes to `end.result`, a `systemError` other
// than 0 to `end.systemError`, and only then is `end.done` set; the data event
// wakes any waiting reader after the lock is released. A reader that sees the
// download ended therefore also sees how. Traces the end and returns `code`.
// Worker only, once per transfer.
Result EndDownload(HttpFile* file, Result code, int32_t systemError, Stopped stopped);

// When the exchange's rules let the connection stay after `end` (MayKeep),
// its chunked body's trailer is read, and nothing is left unread on it (in
// the receive buffer or the socket), the connection goes to the pool of kept
// connections instead of being closed by EndDownload. Worker only, before
// EndDownload.
void KeepConnectionIfClean(HttpFile* file, AnswerEnd end);

}  // namespace netrill
