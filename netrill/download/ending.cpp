// The end of a download: how it ended is recorded before `end.done`, for
// the reader that looks without the lock, and the trace tells it.
#include "download/ending.h"

#include "base/result.h"
#include "base/trace.h"
#include "download/end_reason.h"
#include "download/worker_handle.h"
#include "http/head_reader.h"
#include "net/clock.h"
#include "net/connection.h"
#include "record/http_file.h"

namespace netrill {
namespace {

// The last chunk leaves the trailer section, at least its empty line, on
// the connection; it normally came with the chunk. A stop ends the wait.
bool ChunkedBodyEnded(HttpFile* file) {
    if (!file->framing.chunked) return true;
    Interrupt interrupt = StopInterrupt(file->sync.workerSelf);
    const Deadline limit = IdleTimer(static_cast<uint32_t>(FileSetting(file, RowTimeout))).Limit();
    return SkipTrailerSection(file->link.client, limit, &interrupt) == Result::Ok;
}

}  // namespace

void KeepConnectionIfClean(HttpFile* file, AnswerEnd end) {
    if (file->link.route == nullptr || file->useKestrel != 0) return;
    const char* key = file->link.route->route.poolKey;
    if (!MayKeep(key, file->link.keepSeconds, end)) return;
    if (file->link.client == nullptr || !ChunkedBodyEnded(file)) return;
    TcpConnection* conn = nullptr;
    {
        LockGuard state(file->sync.stateLock);
        conn = file->link.client;
        if (!ConnectionIsClean(conn)) return;
        file->link.client = nullptr;
    }
    ReturnToPool(key, conn, file->link.keepSeconds, file->request.shownUrl);
}

Result EndDownload(HttpFile* file, Result code, int32_t systemError, Stopped stopped) {
    {
        LockGuard state(file->sync.stateLock);
        if (file->link.client != nullptr) {
            ConnectionDestroy(file->link.client);
            file->link.client = nullptr;
        }
        // A transfer that completed may have set `end.done` already, and its
        // result is the Result::Ok the record started with.
        if (code != Result::Ok) file->end.result = code;
        if (systemError != 0) file->end.systemError = systemError;
        file->end.done.store(true, std::memory_order_release);
    }
    platform::RaiseEvent(file->sync.dataEvent);
    // Only this thread writes what the trace reads; the reader need not wait for it.
    char reason[TempFileNameSize + 64];
    DescribeDownloadEnd(file, code, reason, sizeof reason);
    const bool delegated = file->useKestrel;
    Trace("%sdownload of %s ended: %d, %s; %llu bytes %s", delegated ? "delegated " : "", file->request.shownUrl,
          static_cast<int>(code), stopped == Stopped::Yes ? "stopped by the close" : reason,
          static_cast<unsigned long long>(StoredBytes(file)), delegated ? "stored" : "received");
    return code;
}

}  // namespace netrill
