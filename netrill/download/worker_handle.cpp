// The request-and-reply handshake between the opener and a file's worker over
// the one message of the worker handle, the worker's timer wait, and the
// per-file locks.
#include "download/worker_handle.h"

#include "base/test_hooks.h"
#include "net/clock.h"

namespace netrill {

int32_t SendWorkerCommand(WorkerHandle* handle, int16_t command, WorkerHandle* self) {
    handle->message.replyPort = handle->replyPort;
    handle->message.length = static_cast<uint16_t>(sizeof(platform::Message) + sizeof(handle->command) +
                                                   sizeof(handle->self) + sizeof(handle->result));
    handle->result = 0;
    handle->self = self;
    handle->command = command;
    // The worker has no command port until it has started.
    platform::MsgPort* target = command == WorkerStart ? platform::ProcessPort(handle->process) : handle->commandPort;
    platform::PutMsg(target, &handle->message);
    if (command != WorkerStart) WakeWorker(handle);
    platform::WaitPort(handle->replyPort);
    platform::GetMsg(handle->replyPort);
    return handle->result;
}

void SignalStarted(WorkerHandle* handle) {
    handle->result = 1;
    platform::ReplyMsg(&handle->message);
}

void WaitForCommand(WorkerHandle* handle) {
    platform::WaitPort(handle->commandPort);
    platform::GetMsg(handle->commandPort);
}

bool StopRequested(WorkerHandle* handle) {
    // The port's signal is read once; the answer is kept, since the rest and
    // the loop around it both ask.
    if (handle->stopSeen == 0 && platform::TestAndClearPortSignal(handle->commandPort)) handle->stopSeen = 1;
    if (handle->stopSeen == 0) {
        if (auto hook = test_hooks::afterStopLook.load(std::memory_order_acquire)) hook(handle);
    }
    return handle->stopSeen != 0;
}

namespace {

// One timer wait of `micros`, cut short by a wake-up past `seen`.
void TimedWait(WorkerHandle* handle, uint64_t seen, int64_t micros) {
    platform::TimeRequest* request = handle->timerRequest;
    request->command = platform::TR_ADDREQUEST;
    request->seconds = static_cast<uint32_t>(micros / 1000000);
    request->microseconds = static_cast<uint32_t>(micros % 1000000);
    platform::WaitTimerOrEvent(request, handle->wake, seen);
}

}  // namespace

void WorkerSleep(WorkerHandle* handle, int32_t ms) {
    const uint64_t seen = WakeCount(handle);
    if (StopRequested(handle) || ms <= 0) return;
    TimedWait(handle, seen, static_cast<int64_t>(ms) * 1000);
}

uint64_t WakeCount(WorkerHandle* handle) { return platform::EventCount(handle->wake); }

void SetWorkerPace(WorkerHandle* handle, int32_t paceMs) {
    handle->pace.paceMicros = paceMs > 0 ? static_cast<int64_t>(paceMs) * 1000 : 0;
    handle->pace.nextLoadAt = 0;
}

bool Paced(const WorkerHandle* handle) { return handle->pace.paceMicros > 0; }

int64_t NextLoadAt(int64_t due, int64_t now, int64_t paceMicros) {
    if (due == 0 || now - due > paceMicros) due = now;
    // Paces are whole milliseconds: a schedule that starts on a tick stays on the ticks.
    const int64_t next = due + paceMicros;
    return (next + PaceTickMicros - 1) / PaceTickMicros * PaceTickMicros;
}

void WorkerRest(WorkerHandle* handle) {
    WorkerPace& pace = handle->pace;
    pace.nextLoadAt = NextLoadAt(pace.nextLoadAt, MonotonicMicros(), pace.paceMicros);
    // Wake-ups from the reader do not shorten a rest; only a command ends it.
    for (;;) {
        const uint64_t seen = WakeCount(handle);
        if (StopRequested(handle)) return;
        const int64_t left = pace.nextLoadAt - MonotonicMicros();
        if (left <= 0) return;
        TimedWait(handle, seen, left);
    }
}

void AfterStorePass(WorkerHandle* handle, WaitForRoom waitForRoom, uint64_t seen) {
    if (Paced(handle)) {
        WorkerRest(handle);
    } else if (waitForRoom == WaitForRoom::Yes) {
        WorkerWaitForWake(handle, seen, -1);
    }
}

void WorkerWaitForWake(WorkerHandle* handle, uint64_t seen, int64_t timeoutMicros) {
    platform::WaitEvent(handle->wake, seen, timeoutMicros);
}

Interrupt StopInterrupt(WorkerHandle* handle) {
    return {handle->wake, [](void* worker) { return StopRequested(static_cast<WorkerHandle*>(worker)); }, handle};
}

void WakeWorker(WorkerHandle* handle) { platform::RaiseEvent(handle->wake); }

}  // namespace netrill
