// The one undoing of everything a file holds, for a failed open and a close.
#pragma once

namespace netrill {

struct HttpFile;

// Undoes what an open set up on `file`, whichever parts it got to, in one
// order: the worker is stopped first (it writes into the store and takes the
// locks), then the connection, the store, the read cache, the locks and the
// opener's socket library go; each field is left so that nothing is undone
// twice. What remains is the record itself, which the caller frees with
// FreeHttpFile once it has said what it has to say. Orvale's task only.
void ReleaseFile(HttpFile* file);

}  // namespace netrill
