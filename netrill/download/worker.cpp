// Starting and stopping a file's worker, and the worker's own life: start-up,
// the plain download, and shut-down.
#include "download/worker.h"

#include <cstddef>

#include "download/delegated.h"
#include "download/transfer.h"
#include "net/setup.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr char CouldNotStart[] = "the download worker could not start: %s";

// The worker's own ports and timer request, made once and reused for every
// pause: null, or what could not be had.
const char* OpenWorkerResources(WorkerHandle* handle) {
    handle->commandPort = platform::CreateMsgPort();
    if (handle->commandPort == nullptr) return "no message port";
    handle->timerPort = platform::CreateMsgPort();
    if (handle->timerPort == nullptr) return "no message port";
    handle->timerRequest = platform::CreateTimeRequest(handle->timerPort);
    if (handle->timerRequest == nullptr) return "the timer cannot be opened";
    if (platform::OpenTimerDevice(platform::UNIT_MICROHZ, handle->timerRequest) != 0) {
        return "the timer cannot be opened";
    }
    handle->timerOpen = 1;
    return nullptr;
}

void RunPlainDownload(WorkerHandle* handle, HttpFile* file) {
    // Until now the socket fields hold the opener's handle; a socket is only
    // usable through a handle of the thread that uses it.
    file->link.socketBase = nullptr;
    file->link.socketIface = nullptr;
    if (!OpenSocketLibrary(&file->link.socketBase, &file->link.socketIface)) {
        FailReason(file, CouldNotStart, "the socket library cannot be opened");
        return;
    }
    if (!ObtainConnectionSocket(file->link.client, file->link.socketIface)) {
        FailReason(file, CouldNotStart, "the socket cannot be taken over");
        return;
    }
    SignalStarted(handle);
    // The transfer records its result in `end.result` as it ends.
    if (file->framing.chunked) {
        TransferBody(file, TransferChunked, file->framing.partCount, nullptr, 0);
    } else if (file->framing.endsAtClose) {
        TransferBody(file, TransferUntilClose, 0, nullptr, 0);
    } else {
        // The whole announced length: the run stores no byte beyond it. A RAM
        // buffer, when the store is one, holds all of it.
        const bool ram = file->store.kind == StoreKind::Ram;
        TransferBody(file, TransferBytes, file->framing.contentLength, file->store.ramBuffer,
                     ram ? static_cast<uint32_t>(file->framing.contentLength) : 0);
    }
    WaitForCommand(handle);
}

}  // namespace

namespace {

// What the opener made for the handle, and the handle; the worker is gone.
void FreeWorkerHandle(WorkerHandle* handle) {
    platform::DeleteMsgPort(handle->replyPort);
    platform::DeleteEvent(handle->wake);
    platform::FreeVec(handle);
}

}  // namespace

WorkerHandle* CreateWorker(const char* name, platform::ProcessEntry entry, HttpFile* file, size_t stackSize) {
    auto* handle = static_cast<WorkerHandle*>(
        platform::AllocVec(sizeof(WorkerHandle), platform::MEMF_PUBLIC | platform::MEMF_CLEAR));
    if (handle == nullptr) {
        FailReason(file, "out of memory");
        return nullptr;
    }
    handle->file = file;
    handle->wake = platform::CreateEvent();
    // Opens and closes of different files may run on different threads at
    // once: a reply port shared by them would hand one another's reply.
    if (handle->wake != nullptr) handle->replyPort = platform::CreateMsgPort();
    if (handle->replyPort != nullptr) handle->process = platform::CreateNewProc(entry, name, stackSize);
    if (handle->process == nullptr) {
        const char* missing = handle->wake == nullptr        ? "no wake-up event"
                              : handle->replyPort == nullptr ? "no message port"
                                                             : "no process";
        FailReason(file, CouldNotStart, missing);
        FreeWorkerHandle(handle);
        return nullptr;
    }
    if (SendWorkerCommand(handle, WorkerStart, handle) != 0) return handle;
    // The worker replied from its shut-down: the handle is freed once it is gone.
    platform::WaitForProcessEnd(handle->process);
    FreeWorkerHandle(handle);
    return nullptr;
}

void StopWorker(WorkerHandle* handle) {
    SendWorkerCommand(handle, WorkerStop, handle);
    platform::WaitForProcessEnd(handle->process);
    FreeWorkerHandle(handle);
}

WorkerHandle* WorkerStartup() {
    platform::MsgPort* port = platform::ProcessPort(platform::FindTask());
    platform::WaitPort(port);
    platform::Message* message = platform::GetMsg(port);
    // The message is the first member of the handle's message record.
    auto* record = reinterpret_cast<WorkerHandle*>(reinterpret_cast<char*>(message) - offsetof(WorkerHandle, message));
    WorkerHandle* handle = record->self;
    if (const char* missing = OpenWorkerResources(handle)) {
        // The opener waits for the reply, and reads the reason after it.
        FailReason(handle->file, CouldNotStart, missing);
        WorkerShutdown(handle);  // replies the start message with result 0
        return nullptr;
    }
    return handle;
}

void WorkerMain() {
    WorkerHandle* handle = WorkerStartup();
    if (handle == nullptr) return;
    HttpFile* file = handle->file;
    file->sync.workerSelf = handle;
    // The file's settings are its own copy, fixed at the open: one reading of
    // the pace serves the whole download.
    SetWorkerPace(handle, FileSetting(file, RowPace));
    if (file->useKestrel) {
        RunDelegatedTransfer(handle, file);
    } else {
        RunPlainDownload(handle, file);
        CloseSocketLibrary(&file->link.socketBase, &file->link.socketIface);
    }
    WorkerShutdown(handle);
}

void WorkerShutdown(WorkerHandle* handle) {
    if (handle->timerOpen != 0) platform::CloseTimerDevice(handle->timerRequest);
    platform::DeleteTimeRequest(handle->timerRequest);
    platform::DeleteMsgPort(handle->timerPort);
    platform::DeleteMsgPort(handle->commandPort);
    // The last touch of the handle: the opener frees it once this thread has ended.
    handle->result = 0;
    platform::ReplyMsg(&handle->message);
}

}  // namespace netrill
