// The end of a download: how it ended is recorded before downloadDone, for
// the reader that looks without the lock, and the trace tells it.
#include "download/ending.h"

#include "base/host_errors.h"
#include "base/trace.h"
#include "download/end_reason.h"
#include "download/worker_handle.h"
#include "net/connection.h"
#include "record/http_file.h"

namespace netrill {

int32_t EndDownload(HttpFile* file, int32_t code, int32_t systemError, Stopped stopped) {
    {
        LockGuard state(file->stateLock);
        if (file->client != nullptr) {
            ConnectionDestroy(file->client);
            file->client = nullptr;
        }
        // A transfer that completed may have set downloadDone already, and its
        // result is the ErrNone the record started with.
        if (code != ErrNone) file->workerResult = code;
        if (systemError != 0) file->workerError = systemError;
        file->downloadDone.store(1, std::memory_order_release);
    }
    platform::RaiseEvent(file->dataEvent);
    // Only this thread writes what the trace reads; the reader need not wait for it.
    char reason[TempFileNameSize + 64];
    DescribeDownloadEnd(file, code, reason, sizeof reason);
    const bool delegated = file->useKestrel != 0;
    Trace("%sdownload of %s ended: %d, %s; %llu bytes %s", delegated ? "delegated " : "", file->shownUrl,
          static_cast<int>(code), stopped == Stopped::Yes ? "stopped by the close" : reason,
          static_cast<unsigned long long>(WholeCount(file, StoredBytes(file))), delegated ? "stored" : "received");
    return code;
}

}  // namespace netrill
