// The places where a test may hold the plugin at a chosen moment, or move a
// clock, to reach a window that timing alone would seldom show. Every hook is
// null, and the clock step 0, in use: each costs one atomic load where it sits.
#pragma once

#include <atomic>
#include <cstdint>

namespace netrill {

struct WorkerHandle;

namespace test_hooks {

// Called by a worker each time it looked for a stop request and found none,
// before it goes on: a test that holds it there can land a stop between the
// look and whatever the worker does next.
extern std::atomic<void (*)(WorkerHandle* worker)> afterStopLook;
// Called by a worker between resume attempts, after it looked for a stop and
// before it waits `micros`.
extern std::atomic<void (*)(WorkerHandle* worker, int64_t micros)> beforeBackoffWait;
// Moves the connection pool's clock on, so that idle limits pass without
// waiting; PoolClockStep is what the pool adds to the monotonic clock.
void AdvancePoolClock(int64_t micros);
int64_t PoolClockStep();

}  // namespace test_hooks
}  // namespace netrill
