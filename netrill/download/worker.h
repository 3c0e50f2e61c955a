// The download worker: one thread per open file that receives the body into
// the file's store while Orvale reads.
#pragma once

#include <cstddef>

#include "download/worker_handle.h"

namespace netrill {

constexpr const char* WorkerName = "Netrill plugin";
constexpr size_t WorkerStackSize = 262144;

// Starts the worker and returns once it has reported its start (it owns the
// socket, or, delegated, has the first bytes); null when it could not start,
// with nothing left behind and the reason recorded in the file (FailReason).
// The handle has a reply port of its own, on which the opener (and later the
// closer) waits for this worker alone.
WorkerHandle* CreateWorker(const char* name, platform::ProcessEntry entry, HttpFile* file, size_t stackSize);
// Stops the worker, waits until it has ended, and frees the handle.
void StopWorker(WorkerHandle* handle);

void WorkerMain();
WorkerHandle* WorkerStartup();
void WorkerShutdown(WorkerHandle* handle);

}  // namespace netrill
