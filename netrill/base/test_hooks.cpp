/*
 * Stores the test hooks: two worker callbacks, null until set, and the pool clock's step.
 */
#include "base/test_hooks.h"

namespace netrill::test_hooks {
namespace {

std::atomic<int64_t> poolClockStep{0};

}  // namespace

std::atomic<void (*)(WorkerHandle* worker)> afterStopLook{nullptr};
std::atomic<void (*)(WorkerHandle* worker, int64_t micros)> beforeBackoffWait{nullptr};

// Each call adds to the earlier steps; nothing here resets the sum.
void AdvancePoolClock(int64_t micros) { poolClockStep.fetch_add(micros, std::memory_order_relaxed); }

int64_t PoolClockStep() { return poolClockStep.load(std::memory_order_relaxed); }

}  // namespace netrill::test_hooks
