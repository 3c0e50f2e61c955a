// The worker's body transfer: the one routine that takes the body out of a
// file's connection into its store, as a counted run, a chunked body, or a
// body ended by the close.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "http/body_parser.h"

namespace netrill {

struct HttpFile;

// Receives the body of the file's `client` in `mode` (TransferBytes,
// TransferChunked or TransferUntilClose) into the file's store, under the
// file's "timeout" as an idle timeout. A counted run takes exactly `count`
// bytes, which may pass 2^32; in a RAM buffer `dest` of
// `destSize` bytes when the store is one. Whatever the result, when it
// returns the connection is closed, the result stored in `end.result` and
// `end.done` set. Results: Result::Ok, Result::Overrun, Result::ShortWrite,
// Result::ReceiveFailed, Result::MalformedStatusLine, Result::ReceiveTimeout, Result::ConnectionClosed,
// Result::ChunkTooLong.
Result TransferBody(HttpFile* file, int32_t mode, uint64_t count, uint8_t* dest, uint32_t destSize);

}  // namespace netrill
