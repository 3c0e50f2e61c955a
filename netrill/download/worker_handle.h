// The worker handle with its one message, the operations both sides use on it,
// and the two per-file locks. Lock order: apiLock before stateLock; the worker
// takes only stateLock.
#pragma once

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
};

// Opener: sends `command` and blocks until the worker replies; returns `result`.
int32_t SendWorkerCommand(WorkerHandle* handle, int16_t command, WorkerHandle* self);
// Worker: result 1 and reply the start message.
void SignalStarted(WorkerHandle* handle);
// Worker: waits for the next command and takes it off the port, unreplied.
void WaitForCommand(WorkerHandle* handle);
// Worker: true when a command has arrived (clears the signal, leaves the message).
bool StopRequested(WorkerHandle* handle);
// Worker: pauses `ms` milliseconds on the worker's own timer request.
void WorkerSleep(WorkerHandle* handle, int32_t ms);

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
