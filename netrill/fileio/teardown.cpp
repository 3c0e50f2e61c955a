// Releasing what a file holds: one order for a failed open and for a close, so
// that whatever the open got to is undone the same way either time.
#include "fileio/teardown.h"

#include "base/lock.h"
#include "base/plugin_state.h"
#include "download/store.h"
#include "download/worker.h"
#include "download/worker_handle.h"
#include "net/connection.h"
#include "net/setup.h"
#include "record/http_file.h"

namespace netrill {

void ReleaseFile(HttpFile* file) {
    // Everything after the worker runs with no other thread touching the file.
    if (file->worker != nullptr) {
        StopWorker(file->worker);
        file->worker = nullptr;
    }
    if (file->client != nullptr) {
        ConnectionDestroy(file->client);
        file->client = nullptr;
    }
    FreeStorage(file);
    host::Free(file->reader.cache);
    file->reader.cache = nullptr;
    if (file->stateLock != nullptr) DeleteLock(file->stateLock);
    file->stateLock = nullptr;
    if (file->apiLock != nullptr) DeleteLock(file->apiLock);
    file->apiLock = nullptr;
    CloseSocketLibrary(&file->openerSocketBase, &file->openerSocketIface);
}

}  // namespace netrill
