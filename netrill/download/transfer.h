// Body transfer: the one routine that takes bytes out of a file's connection,
// as a line, a counted run, or a chunked body.
#pragma once

#include <cstdint>

namespace netrill {

struct HttpFile;

// TransferUntilClose: a body without length or chunks, ended by the server's
// close of the connection.
enum TransferMode : int32_t { TransferBytes = 0, TransferLine = 1, TransferChunked = 2, TransferUntilClose = 3 };
enum class InWorker : bool { No = false, Yes = true };

// Results: 0, 1000, 1005, 1410, 1418, 1422, 1423, 1425. In the worker the connection
// is closed, the result stored in workerResult and downloadDone set when it
// returns, whatever the result. A counted run (TransferBytes) takes exactly
// `count` bytes, which for a stream may pass 2^32.
int32_t TransferBody(HttpFile* file, int32_t mode, uint64_t count, uint8_t* dest, uint32_t destSize,
                     InWorker inWorker);

}  // namespace netrill
