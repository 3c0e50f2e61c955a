// The request-and-reply handshake between the opener and a file's worker over
// the one message of the worker handle, the worker's timer wait, and the
// per-file locks.
#include "download/worker_handle.h"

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
    platform::MsgPort* target =
        command == WorkerStart ? platform::ProcessPort(handle->process) : handle->commandPort;
    platform::PutMsg(target, &handle->message);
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

bool StopRequested(WorkerHandle* handle) { return platform::TestAndClearPortSignal(handle->commandPort); }

void WorkerSleep(WorkerHandle* handle, int32_t ms) {
    platform::TimeRequest* request = handle->timerRequest;
    request->command = platform::TR_ADDREQUEST;
    SplitMilliseconds(ms, &request->seconds, &request->microseconds);
    platform::DoIO(request);
}

platform::SignalSemaphore* CreateLock() { return platform::CreateSemaphore(); }

void DeleteLock(platform::SignalSemaphore* lock) { platform::DeleteSemaphore(lock); }

}  // namespace netrill
