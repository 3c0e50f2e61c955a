// The worker's delegated sequence: the whole transfer through kestrel.
#pragma once

namespace netrill {

struct HttpFile;
struct WorkerHandle;

// Runs in the worker for a file with useKestrel set; returns when the worker
// must tear down (after WaitForCommand, or before SignalStarted on failure).
void RunDelegatedTransfer(WorkerHandle* handle, HttpFile* file);

}  // namespace netrill
