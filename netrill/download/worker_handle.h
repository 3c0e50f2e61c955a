// The worker handle with its one message, the operations both sides use on it,
// and the two per-file locks. Lock order: apiLock before stateLock; the worker
// takes only stateLock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace netrill {

struct HttpFile;

enum WorkerCommand : int16_t { WorkerStart = -2, WorkerStop = -1 };

struct WorkerHandle {
    platform::Process* process;
    platform::MsgPort* commandPort;  // made by the worker; every command after the start
    platform::MsgPort* replyPort;    // the opener's port (the plugin-wide replyPort)
    platform::MsgPort* timerPort;    // made by the worker
    platform::TimeRequest* timerRequest;
    HttpFile* file;
    // The message record: message, command, self, result.
    platform::Message message;
    int16_t command;
    WorkerHandle* self;
    int32_t result;  // 1 started; 0 ended or failed
    int32_t timerOpen;
    // Raised by every command after the start and by the reader when it takes
    // bytes out of the ring: whatever the worker waits on, these end the wait.
    platform::Event* wake;
    int32_t stopSeen;    // worker only: a command has arrived
    int64_t nextLoadAt;  // worker only: when the next paced load may start (monotonic microseconds), 0 at first
};

// Opener: sends `command` and blocks until the worker replies; returns `result`.
int32_t SendWorkerCommand(WorkerHandle* handle, int16_t command, WorkerHandle* self);
// Worker: result 1 and reply the start message.
void SignalStarted(WorkerHandle* handle);
// Worker: waits for the next command and takes it off the port, unreplied.
void WaitForCommand(WorkerHandle* handle);
// Worker: true once a command has arrived (the message stays queued for
// WaitForCommand).
bool StopRequested(WorkerHandle* handle);
// A test hook, null in use. When set, StopRequested calls it on the worker's
// thread each time it has looked and found no command, before it returns.
// A test that holds the worker there can land a stop between the look and
// whatever the worker does next, such as a wait that only a wake-up ends.
extern std::atomic<void (*)(WorkerHandle* handle)> afterStopTestHook;
// Worker: pauses `ms` milliseconds on the worker's own timer request, less
// when a command arrives.
void WorkerSleep(WorkerHandle* handle, int32_t ms);
// Worker: the wake-up count to wait with. Note it before looking for work, so
// a wake-up in between ends the wait at once.
uint64_t WakeCount(WorkerHandle* handle);
// Worker: the paced rest after a load, so that loads start `paceMs` apart: a
// load that took long rests less, and one more than a whole rest behind
// starts the schedule afresh. Ends early when a command arrives.
void WorkerRest(WorkerHandle* handle, int32_t paceMs);
// Worker: waits until woken past `seen` (room in the ring, a command), at
// most timeoutMicros (< 0: no limit).
void WorkerWaitForWake(WorkerHandle* handle, uint64_t seen, int64_t timeoutMicros);
// Opener or reader: ends whatever wait the worker is in.
void WakeWorker(WorkerHandle* handle);

platform::SignalSemaphore* CreateLock();
void DeleteLock(platform::SignalSemaphore* lock);

// Holds a semaphore for a scope.
class LockGuard {
public:
    explicit LockGuard(platform::SignalSemaphore* lock) : lock_(lock) { platform::ObtainSemaphore(lock_); }
    ~LockGuard() { platform::ReleaseSemaphore(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    platform::SignalSemaphore* lock_;
};

}  // namespace netrill
