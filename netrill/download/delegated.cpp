// The worker's delegated sequence: kestrel runs the whole transfer, and the
// worker only stores what it delivers.
#include "download/delegated.h"

#include "download/storage.h"
#include "download/worker_handle.h"
#include "http/http_file.h"
#include "plugin/host_errors.h"
#include "plugin/plugin_state.h"
#include "plugin/trace.h"

namespace netrill {
namespace {

constexpr uint32_t KestrelPieceSize = 16384;
constexpr int32_t KestrelOpenMode = 123;

struct Delegation {
    WorkerHandle* handle;
    HttpFile* file;
    const orvale::KestrelFunctions* kestrel;
    uint8_t* buffer;
    const uint8_t* cursor;
    uint32_t pending;
    bool ended;
};

void BuildOpenTags(HttpFile* file, int32_t* statusWord, orvale::TagItem* tags) {
    int n = 0;
    auto add = [&](uint32_t tag, uintptr_t data) { tags[n++] = {tag, data}; };
    add(orvale::KestrelTagUrl, reinterpret_cast<uintptr_t>(file->url));
    add(orvale::KestrelTagStatus, reinterpret_cast<uintptr_t>(statusWord));
    add(orvale::KestrelTagTimeout, static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    add(orvale::KestrelTagVerbose, static_cast<uint32_t>(FileSetting(file, RowVerbose)));
    add(orvale::KestrelTagEncoded, static_cast<uint32_t>(FileSetting(file, RowEncoded)));
    add(orvale::KestrelTagFail404, static_cast<uint32_t>(FileSetting(file, RowFail404)));
    add(orvale::KestrelTagRedirect, static_cast<uint32_t>(FileSetting(file, RowRedir)));
    if (file->proxy[0] != '\0') add(orvale::KestrelTagProxy, reinterpret_cast<uintptr_t>(file->proxy));
    if (file->userAgent[0] != '\0') add(orvale::KestrelTagUserAgent, reinterpret_cast<uintptr_t>(file->userAgent));
    add(orvale::TagEnd, 0);
}

int32_t ReadPiece(Delegation* d) {
    d->pending = 0;
    int32_t r = d->kestrel->KestrelRead(d->file->kestrelHandle, d->buffer, KestrelPieceSize, &d->pending, 0);
    d->cursor = d->buffer;
    return r;
}

uint32_t QuerySize(Delegation* d) {
    uint64_t size = 0;
    orvale::TagItem query[] = {{orvale::KestrelTagSize, reinterpret_cast<uintptr_t>(&size)}, {orvale::TagEnd, 0}};
    d->kestrel->KestrelQuery(d->file->kestrelHandle, query);
    return static_cast<uint32_t>(size);
}

int32_t StorePending(Delegation* d) {
    int32_t left = static_cast<int32_t>(d->pending);
    int32_t code = StoreReceived(d->file, &d->cursor, &left);
    d->pending = static_cast<uint32_t>(left);
    return code;
}

// Waits for the first bytes (or the end) before the opener is released, so the
// open completes with the size known and the store chosen. The opener is
// blocked meanwhile, so the first store needs no lock.
bool FirstData(Delegation* d) {
    for (;;) {
        int32_t r = ReadPiece(d);
        if (r != orvale::KestrelReadRunning && r != orvale::KestrelReadEnded) {
            Trace("kestrel failed before the first byte: %d", static_cast<int>(r));
            return false;
        }
        if (d->pending != 0) {
            d->file->contentLength = QuerySize(d);
            if (!ChooseStorage(d->file)) return false;
            return StorePending(d) == ErrNone;
        }
        if (r == orvale::KestrelReadEnded) {
            d->file->downloadDone.store(1, std::memory_order_release);
            return true;
        }
        WorkerSleep(d->handle, 1);
    }
}

// One pass of the main loop; false when the transfer is over.
bool MainPass(Delegation* d) {
    HttpFile* file = d->file;
    if (d->pending == 0) {
        if (d->ended) return false;
        int32_t r = ReadPiece(d);
        file->workerResult = r;
        if (r == orvale::KestrelReadEnded) {
            d->ended = true;
            file->workerResult = ErrNone;
        } else if (r != orvale::KestrelReadRunning) {
            return false;
        }
    }
    if (StopRequested(d->handle)) return false;
    if (d->pending != 0) {
        // A full ring stores less, or nothing: the rest waits, and kestrel is
        // not read again until it is stored.
        LockGuard state(file->stateLock);
        file->workerResult = StorePending(d);
    }
    WorkerSleep(d->handle, 1);
    return file->downloadDone.load(std::memory_order_acquire) == 0 && file->workerResult == ErrNone;
}

void Teardown(Delegation* d) {
    if (d->file->kestrelHandle != nullptr) {
        d->kestrel->KestrelClose(d->file->kestrelHandle);
        d->kestrel->KestrelEnd();
    }
    host::Free(d->buffer);
}

}  // namespace

void RunDelegatedTransfer(WorkerHandle* handle, HttpFile* file) {
    Delegation d{handle, file, thePlugin.kestrelFunctions, nullptr, nullptr, 0, false};
    d.buffer = static_cast<uint8_t*>(host::Alloc(KestrelPieceSize, host::Clear::No, "customio"));
    if (d.buffer == nullptr || d.kestrel == nullptr) return Teardown(&d);

    int32_t statusWord = 0;
    orvale::TagItem tags[10];
    BuildOpenTags(file, &statusWord, tags);
    if (d.kestrel->KestrelBegin() == 0) {
        Trace("kestrel refused to begin a transfer");
        return Teardown(&d);
    }
    file->kestrelHandle = d.kestrel->KestrelOpen("foo", KestrelOpenMode, tags);
    if (file->kestrelHandle == nullptr) {
        Trace("kestrel cannot open %s", file->shownUrl);
        d.kestrel->KestrelEnd();
        return Teardown(&d);
    }
    if (!FirstData(&d)) return Teardown(&d);
    SignalStarted(handle);

    if (file->downloadDone.load(std::memory_order_acquire) == 0 && file->workerResult == ErrNone) {
        while (MainPass(&d)) {
        }
    }
    {
        LockGuard state(file->stateLock);
        file->downloadDone.store(1, std::memory_order_release);
    }
    Trace("delegated download of %s ended: %d; %u bytes stored", file->shownUrl, static_cast<int>(file->workerResult),
          static_cast<unsigned>(file->delegatedReceived));
    WaitForCommand(handle);
    Teardown(&d);
}

}  // namespace netrill
