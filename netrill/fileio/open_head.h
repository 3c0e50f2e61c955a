// The answer to one request of an open, read and judged.
#pragma once

namespace netrill {

struct HttpFile;
struct RangeFields;

// Unanswered: the open fails (the reason is set) as for Fail, but the
// connection ended, closed or reset, before any byte of the answer came, or,
// on a kept connection, the answer was a 408: the server's idle timeout
// crossed the request, which it never read.
enum class HeadOutcome { Fail, Redirect, Accept, Unanswered };

// Whether the request went on a new connection or on a kept one.
enum class ConnectionKind { New, Kept };

// Reads the answer to one request from the file's `client` and judges it by
// the file's settings; on Fail the file's reason says why, on Accept the
// file's body framing (chunked, its length, or its end at the close) is set.
// `lineBuffer` and `location` hold HeadLineSize bytes each; on Redirect
// `location` holds the Location. `originCredentialsSent` tells whether this
// request carried an Authorization for the origin; `redirects` how many were
// followed so far in this open. The whole head must arrive within the file's
// "timeout" (0: no bound). With an offset the answer must give the content
// from there: a 206 from the offset, the whole body (whose first bytes the
// worker drops, `skipLeft`), or a 416 saying the resource ends exactly at the
// offset, which makes an empty file. On Accept `ranges` holds the head's
// range fields and validators.
HeadOutcome ExchangeHead(HttpFile* file, ConnectionKind connection, char* lineBuffer, char* location,
                         bool originCredentialsSent, int redirects, RangeFields* ranges);

}  // namespace netrill
