// The worker handle with its one message, the operations both sides use on it,
// and the two per-file locks. Lock order: apiLock before stateLock; the worker
// takes only stateLock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/lock.h"
#include "http/head_reader.h"
#include "net/clock.h"
#include "net/connection.h"
#include "platform/platform.h"

namespace netrill {

struct HttpFile;

enum WorkerCommand : int16_t { WorkerStart = -2, WorkerStop = -1 };

// The worker's pace, read once from the file's "pace" when the worker starts.
struct WorkerPace {
    int64_t paceMicros;  // from the start of one load to the start of the next; 0: full speed
    int64_t nextLoadAt;  // when the next load may start (monotonic microseconds), 0 before the first
};

struct WorkerHandle {
    platform::Process* process;
    platform::MsgPort* commandPort;  // made by the worker; every command after the start
    platform::MsgPort* replyPort;    // made by CreateWorker; the opener and the closer wait on it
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
    int32_t stopSeen;  // worker only: a command has arrived
    WorkerPace pace;   // worker only
};

// Opener: sends `command` and blocks until the worker replies; returns `result`.
int32_t SendWorkerCommand(WorkerHandle* handle, int16_t command, WorkerHandle* self);
// Worker: result 1 and reply the start message.
void SignalStarted(WorkerHandle* handle);
// Worker: waits for the next command and takes it off the port, unreplied.
void WaitForCommand(WorkerHandle* handle);
// Worker: true once a command has arrived (the message stays queued for
// WaitForCommand). Each look that finds none calls test_hooks::afterStopLook.
bool StopRequested(WorkerHandle* handle);
// Worker: pauses `ms` milliseconds on the worker's own timer request, less
// when a command arrives.
void WorkerSleep(WorkerHandle* handle, int32_t ms);
// Worker: the wake-up count to wait with. Note it before looking for work, so
// a wake-up in between ends the wait at once.
uint64_t WakeCount(WorkerHandle* handle);
// Worker: takes the pace of `paceMs` milliseconds (0 or less: full speed)
// for the whole download. Called once, when the worker starts.
void SetWorkerPace(WorkerHandle* handle, int32_t paceMs);
// Worker: true when its loads are paced.
bool Paced(const WorkerHandle* handle);
// The schedule of paced loads: when the next load may start, given when the
// load that just ran was due (`due`, 0 before the first load), the time now
// and the pace. A load late by no more than a whole pace keeps the schedule:
// the next is due one pace after this one was, so the rest before it is
// shorter by the delay, down to none at a whole pace. One later than that
// starts the schedule afresh one pace from now; what it lost is not made up.
//
// Every paced worker shares one clock: a schedule starts on the first whole
// millisecond of the monotonic clock at or after the time a pace from now,
// and since paces are whole milliseconds it stays on those ticks. So the
// timers of all the paced files fall due together, once per tick, and one
// expiry releases every worker that is due; each on a time of its own, a
// hundred files at the default pace were a hundred wake-ups of an idle
// processor every millisecond.
int64_t NextLoadAt(int64_t due, int64_t now, int64_t paceMicros);
constexpr int64_t PaceTickMicros = 1000;
// Worker: the paced rest after a load, until the next load is due
// (NextLoadAt). Wake-ups from the reader do not shorten it; a command ends it.
void WorkerRest(WorkerHandle* handle);
// Whether the store took none of a pass's bytes and waits for room (a full
// ring), rather than having taken some or having failed.
enum class WaitForRoom : bool { No = false, Yes = true };
// Worker: after a pass that had bytes for the store. Paced, it rests
// (WorkerRest); at full speed it goes straight on, unless the store waits for
// room: then it waits for the reader to take bytes, or for a command, past the
// wake-up count `seen` noted before the pass.
void AfterStorePass(WorkerHandle* handle, WaitForRoom waitForRoom, uint64_t seen);
// Worker: waits until woken past `seen` (room in the ring, a command), at
// most timeoutMicros (< 0: no limit).
void WorkerWaitForWake(WorkerHandle* handle, uint64_t seen, int64_t timeoutMicros);
// Worker: what lets a stop request end a wait for a head on the worker's own
// connection (its wake event, and StopRequested).
Interrupt StopInterrupt(WorkerHandle* handle);
// Opener or reader: ends whatever wait the worker is in.
void WakeWorker(WorkerHandle* handle);

// Worker: waits `micros`, or less when a stop request comes (false) or
// `ended()` turns true (true). The wake-up count is taken before the looks,
// so that a stop or a wake-up that comes after them ends the wait at once; a
// wake-up that leaves `ended()` false does not end it.
template <typename Ended>
bool WorkerWaitUntil(WorkerHandle* handle, int64_t micros, Ended ended) {
    const int64_t until = MonotonicMicros() + micros;
    Interrupt interrupt = StopInterrupt(handle);
    uint64_t seen = 0;
    for (;;) {
        if (StopSeen(&interrupt, &seen)) return false;
        if (ended()) return true;
        const int64_t left = until - MonotonicMicros();
        if (left <= 0) return true;
        WorkerWaitForWake(handle, seen, left);
    }
}

}  // namespace netrill
