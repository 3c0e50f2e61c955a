// The answer to one request of an open, read and judged.
#pragma once

namespace netrill {

struct HttpFile;

enum class HeadOutcome { Fail, Redirect, Accept };

// Reads the answer to one request from the file's `client` and judges it by
// the file's settings; on Fail the file's reason says why, on Accept the
// file's body framing (chunked, its length, or its end at the close) is set.
// `lineBuffer` and `location` hold HeadLineSize bytes each; on Redirect
// `location` holds the Location. `originCredentialsSent` tells whether this
// request carried an Authorization for the origin; `redirects` how many were
// followed so far in this open. The whole head must arrive within the file's
// "timeout" (0: no bound).
HeadOutcome ExchangeHead(HttpFile* file, char* lineBuffer, char* location, bool originCredentialsSent,
                         int redirects);

}  // namespace netrill
