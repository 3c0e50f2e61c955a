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
    if (file->sync.worker != nullptr) {
        StopWorker(file->sync.worker);
        file->sync.worker = nullptr;
    }
    if (file->link.client != nullptr) {
        ConnectionDestroy(file->link.client);
        file->link.client = nullptr;
    }
    FreeStorage(file);
    host::Free(file->reader.cache);
    file->reader.cache = nullptr;
    if (file->sync.stateLock != nullptr) DeleteLock(file->sync.stateLock);
    file->sync.stateLock = nullptr;
    if (file->sync.apiLock != nullptr) DeleteLock(file->sync.apiLock);
    file->sync.apiLock = nullptr;
    CloseSocketLibrary(&file->link.openerSocketBase, &file->link.openerSocketIface);
}

}  // namespace netrill
