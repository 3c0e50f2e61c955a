// The worker's delegated sequence: kestrel runs the whole transfer, and the
// worker only stores what it delivers.
#include "download/delegated.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/plugin_state.h"
#include "base/result.h"
#include "base/trace.h"
#include "download/end_reason.h"
#include "download/ending.h"
#include "download/parts.h"
#include "download/store.h"
#include "download/worker_handle.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr uint32_t KestrelPieceSize = 16384;
constexpr int32_t KestrelOpenMode = 123;
// Every tag BuildOpenTags may add, and the end item.
constexpr size_t OpenTagCapacity = 17;
static_assert(KestrelReasonSize == orvale::KestrelReasonSize);

struct Delegation {
    WorkerHandle* handle;
    HttpFile* file;
    const orvale::KestrelFunctions* kestrel;
    uint8_t* buffer;
    const uint8_t* cursor;
    uint32_t pending;
    bool ended;
    Result result;               // kestrel's error or the store's; `end.result` takes it at the end
    bool waitAsked;              // kestrel was asked for its wait, once per transfer
    orvale::KestrelWaitFn wait;  // null: kestrel has none, and is polled
    bool begun;                  // KestrelBegin said yes: the worker owes kestrel its KestrelEnd
    int32_t statusWord;
    orvale::TagItem tags[OpenTagCapacity];
    // A body fetched in parts (see RangedBody): the version the first answer
    // described, which every part is tied to; the running part's request,
    // which the open tags point at; and the worker's course through the parts.
    orvale::KestrelVersion version;
    orvale::KestrelPart part;
    bool inPart;      // the running transfer brings a part, not the first answer
    bool leave;       // the reader asked for a part: the running one is left
    bool finishFirst;  // the reader asked for a part, and the running one ends soon
    bool partAsked;   // the running part is one the reader asked for
    PartWindow window;
};

// The open's tags; with `part`, for that part of the version the first
// answer described, which then stands in for the offset and "rangesonly".
void BuildOpenTags(HttpFile* file, int32_t* statusWord, const orvale::KestrelPart* part, orvale::TagItem* tags) {
    int n = 0;
    auto add = [&](uint32_t tag, uintptr_t data) { tags[n++] = {tag, data}; };
    add(orvale::KestrelTagUrl, reinterpret_cast<uintptr_t>(file->request.url));
    add(orvale::KestrelTagStatus, reinterpret_cast<uintptr_t>(statusWord));
    add(orvale::KestrelTagTimeout, static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    add(orvale::KestrelTagVerbose, static_cast<uint32_t>(FileSetting(file, RowVerbose)));
    add(orvale::KestrelTagEncoded, static_cast<uint32_t>(FileSetting(file, RowEncoded)));
    // kestrel's one switch fails every status from 400 up: either setting asks for it.
    const bool failErrors = FileSetting(file, RowFail404) != 0 || FileSetting(file, RowFailErrors) != 0;
    add(orvale::KestrelTagFail404, failErrors ? 1u : 0u);
    add(orvale::KestrelTagRedirect, static_cast<uint32_t>(FileSetting(file, RowRedir)));
    // The proxy of each request is decided by its scheme and host, redirects
    // included, with the direct way's rules: "proxy" for http://,
    // "httpsproxy" for https:// and ftp://, none for a host in "noproxy".
    if (file->settings.proxy[0] != '\0')
        add(orvale::KestrelTagProxy, reinterpret_cast<uintptr_t>(file->settings.proxy));
    if (file->settings.httpsProxy[0] != '\0')
        add(orvale::KestrelTagHttpsProxy, reinterpret_cast<uintptr_t>(file->settings.httpsProxy));
    if (file->settings.noProxy[0] != '\0')
        add(orvale::KestrelTagNoProxy, reinterpret_cast<uintptr_t>(file->settings.noProxy));
    if (file->settings.userAgent[0] != '\0')
        add(orvale::KestrelTagUserAgent, reinterpret_cast<uintptr_t>(file->settings.userAgent));
    // A file that redirects handed over may follow only the redirects left;
    // kestrel's own bound is as many as an open follows, so others go without.
    if (file->request.redirectsLeft != orvale::KestrelDefaultMaxRedirects) {
        add(orvale::KestrelTagMaxRedirects, static_cast<uint32_t>(file->request.redirectsLeft));
    }
    // Resumes, the offset and "rangesonly" go only when set: a kestrel that
    // knows none of them sees the list it always saw. The offset is 64 bits
    // wide, so it goes by pointer; the file outlives the open.
    if (FileSetting(file, RowRetries) > 0) {
        add(orvale::KestrelTagRetries, static_cast<uint32_t>(FileSetting(file, RowRetries)));
    }
    if (part != nullptr) {
        add(orvale::KestrelTagPart, reinterpret_cast<uintptr_t>(part));
    } else {
        if (file->settings.offset != 0) {
            add(orvale::KestrelTagOffset, reinterpret_cast<uintptr_t>(&file->settings.offset));
        }
        if (FileSetting(file, RowRangesOnly) != 0) add(orvale::KestrelTagRangesOnly, 1);
    }
    add(orvale::TagEnd, 0);
}

int32_t ReadPiece(Delegation* d) {
    d->pending = 0;
    int32_t r = d->kestrel->KestrelRead(d->file->sync.kestrelHandle, d->buffer, KestrelPieceSize, &d->pending, 0);
    d->cursor = d->buffer;
    return r;
}

uint64_t QuerySize(Delegation* d) {
    uint64_t size = 0;
    orvale::TagItem query[] = {{orvale::KestrelTagSize, reinterpret_cast<uintptr_t>(&size)}, {orvale::TagEnd, 0}};
    d->kestrel->KestrelQuery(d->file->sync.kestrelHandle, query);
    return size;
}

// kestrel's words for how the transfer failed, as they may be shown (they
// may carry a server's text); "kestrel reported error N" when it gives none.
void QueryReason(Delegation* d, int32_t code, char* out) {
    out[0] = '\0';
    orvale::TagItem query[] = {{orvale::KestrelTagReason, reinterpret_cast<uintptr_t>(out)}, {orvale::TagEnd, 0}};
    d->kestrel->KestrelQuery(d->file->sync.kestrelHandle, query);
    out[KestrelReasonSize - 1] = '\0';
    ShowServerText(out, out, KestrelReasonSize);
    if (out[0] == '\0') std::snprintf(out, KestrelReasonSize, "kestrel reported error %d", static_cast<int>(code));
}

// kestrel's wait on the transfer, asked for the first time it is wanted. It
// comes through a query item, never from the function table: a kestrel's
// table may end after its six entries.
orvale::KestrelWaitFn KestrelWaitFor(Delegation* d) {
    if (!d->waitAsked) {
        d->waitAsked = true;
        orvale::TagItem query[] = {{orvale::KestrelTagWaitFunction, reinterpret_cast<uintptr_t>(&d->wait)},
                                   {orvale::TagEnd, 0}};
        d->kestrel->KestrelQuery(d->file->sync.kestrelHandle, query);
    }
    return d->wait;
}

// Nothing came from kestrel. Paced, the worker polls it again after a
// millisecond; at full speed it waits in kestrel's own wait for the transfer,
// which a stop request ends too. A kestrel without that wait is polled.
void WaitForKestrel(Delegation* d) {
    if (Paced(d->handle) || KestrelWaitFor(d) == nullptr) {
        WorkerSleep(d->handle, 1);
        return;
    }
    const uint64_t seen = WakeCount(d->handle);
    if (StopRequested(d->handle)) return;
    bool raised = false;
    const int32_t wakeFd = platform::BeginEventPoll(d->handle->wake, seen, &raised);
    if (wakeFd < 0) {
        if (!raised) WorkerSleep(d->handle, 1);
        return;
    }
    d->wait(d->file->sync.kestrelHandle, wakeFd, -1);
    platform::EndEventPoll(d->handle->wake, seen);
}

Result StorePending(Delegation* d) {
    int32_t left = static_cast<int32_t>(d->pending);
    Result code = StoreReceived(d->file, &d->cursor, &left);
    d->pending = static_cast<uint32_t>(left);
    return code;
}

// Whether far reads fetch their parts through kestrel: it must be able to
// tie each part to the version its first answer described, and that
// version must hold the whole content, from the offset on.
void SetUpDelegatedParts(Delegation* d) {
    HttpFile* file = d->file;
    if (!PartsWanted(file)) return;
    orvale::TagItem query[] = {{orvale::KestrelTagVersion, reinterpret_cast<uintptr_t>(&d->version)},
                               {orvale::TagEnd, 0}};
    d->kestrel->KestrelQuery(file->sync.kestrelHandle, query);
    d->version.validator[sizeof d->version.validator - 1] = '\0';
    const uint64_t length = file->framing.contentLength;
    const char* why = nullptr;
    if (length == 0) {
        why = "its length is not known";
    } else if (d->version.partsAllowed != 1) {
        why = "kestrel cannot fetch parts of it";
    } else if (d->version.total < length || d->version.total - length != file->settings.offset) {
        why = "kestrel's length of the resource does not match the content's";
    }
    SetUpParts(file, why);
}

// Waits for the first bytes (or the end) before the opener is released, so the
// open completes with the size known and the store chosen. The opener is
// blocked meanwhile, so the first store needs no lock.
bool FirstData(Delegation* d) {
    for (;;) {
        int32_t r = ReadPiece(d);
        if (r != orvale::KestrelReadRunning && r != orvale::KestrelReadEnded) {
            char reason[KestrelReasonSize];
            QueryReason(d, r, reason);
            FailReason(d->file, "%s", reason);
            return false;
        }
        if (d->pending != 0) {
            // As for a Content-Length: any size up to 2^63 - 1. The opener
            // waits until SignalStarted, so it sees the size written here.
            const uint64_t size = QuerySize(d);
            if (size > static_cast<uint64_t>(INT64_MAX)) {
                FailReason(d->file, "kestrel reports a size of %llu bytes, beyond 2^63 - 1",
                           static_cast<unsigned long long>(size));
                return false;
            }
            SetBodyLength(d->file, size);
            if (!ChooseStorage(d->file)) return false;  // it gives the reason
            SetUpDelegatedParts(d);
            const Result stored = StorePending(d);
            if (stored != Result::Ok) {
                char reason[TempFileNameSize + 64];
                DescribeDownloadEnd(d->file, stored, reason, sizeof reason);
                FailReason(d->file, "the first bytes could not be stored: %s", reason);
            }
            return stored == Result::Ok;
        }
        if (r == orvale::KestrelReadEnded) {
            d->file->end.done.store(true, std::memory_order_release);
            return true;
        }
        WaitForKestrel(d);
    }
}

// The running part could not be had: the read that needs it fails, and says
// which bytes and why.
[[gnu::format(printf, 2, 3)]] void PartFailed(Delegation* d, const char* format, ...) {
    char why[KestrelReasonSize + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    const uint64_t offset = d->file->settings.offset;
    host::Format(d->file->end.note, sizeof d->file->end.note, "bytes %llu-%llu: %s",
                 static_cast<unsigned long long>(d->part.from - offset),
                 static_cast<unsigned long long>(d->part.last - offset), why);
    d->result = Result::PartRefused;
}

// One pass of the main loop; false when the transfer is over.
bool MainPass(Delegation* d) {
    HttpFile* file = d->file;
    if (LeaveRunningPart(file, &d->finishFirst)) {
        d->leave = true;
        return false;
    }
    if (d->pending == 0) {
        if (d->ended) return false;
        int32_t r = ReadPiece(d);
        if (r == orvale::KestrelReadEnded) {
            d->ended = true;
        } else if (r != orvale::KestrelReadRunning) {
            char reason[KestrelReasonSize];
            QueryReason(d, r, reason);
            if (d->inPart) {
                PartFailed(d, "%s", reason);
            } else {
                d->result = Result::Kestrel;
                file->end.kestrelError = r;
                std::memcpy(file->end.kestrelReason, reason, sizeof reason);
            }
            return false;
        }
    }
    // The wake-up count comes before the look for a stop: a stop that lands
    // after the look is counted past it, and the wait below ends at once.
    const uint64_t seen = WakeCount(d->handle);
    if (StopRequested(d->handle)) return false;
    if (d->pending != 0) {
        // A full ring stores less, or nothing: the rest waits, and kestrel is
        // not read again until it is stored.
        const uint32_t pendingBefore = d->pending;
        PrepareRamAhead(file, static_cast<uint64_t>(file->store.ramFill) + d->pending);
        bool readerHasEnough;
        {
            LockGuard state(file->sync.stateLock);
            d->result = StorePending(d);
            readerHasEnough = ReaderHasEnough(file);
        }
        if (readerHasEnough) platform::RaiseEvent(file->sync.dataEvent);
        const bool full = d->pending == pendingBefore && d->result == Result::Ok;
        AfterStorePass(d->handle, full ? WaitForRoom::Yes : WaitForRoom::No, seen);
    } else if (!d->ended) {
        WaitForKestrel(d);
    }
    return !DownloadDone(file) && d->result == Result::Ok;
}

// The end of the delegated transfer: a known size that kestrel ended short of
// is an early end, though kestrel called it the end.
void FinishDelegated(Delegation* d) {
    HttpFile* file = d->file;
    Result result = d->result;
    if (result == Result::Ok && d->ended && d->pending == 0 && file->framing.contentLength != 0 &&
        file->counts.delegatedReceived < file->framing.contentLength) {
        result = Result::ConnectionClosed;
    }
    EndDownload(file, result, 0, Stopped::No);
}

// Ends the running transfer, whatever it is doing; kestrel keeps a
// connection that it left clean for the next one.
void CloseTransfer(Delegation* d) {
    if (d->file->sync.kestrelHandle == nullptr) return;
    d->kestrel->KestrelClose(d->file->sync.kestrelHandle);
    d->file->sync.kestrelHandle = nullptr;
}

// Opens kestrel's transfer: the first answer's (`part` null) or a part's.
bool OpenTransfer(Delegation* d, const orvale::KestrelPart* part) {
    BuildOpenTags(d->file, &d->statusWord, part, d->tags);
    d->file->sync.kestrelHandle = d->kestrel->KestrelOpen("foo", KestrelOpenMode, d->tags);
    d->pending = 0;
    d->ended = false;
    d->waitAsked = false;
    d->wait = nullptr;
    return d->file->sync.kestrelHandle != nullptr;
}

// After a pass that ended the running transfer: the next part of a body that
// arrives in parts, when the reader asked for one or holes are left. True
// when it runs; false when the download is over (done, failed or stopped).
bool NextPart(Delegation* d) {
    HttpFile* file = d->file;
    if (!file->ranged.on || d->result != Result::Ok || DownloadDone(file) || StopRequested(d->handle)) return false;
    const bool transferDone = d->ended && d->pending == 0;
    if (!d->leave && !transferDone) return false;
    if (transferDone) {
        uint64_t shortBy = 0;
        {
            LockGuard state(file->sync.stateLock);
            shortBy = file->ranged.partEnd - file->store.writeAt;
        }
        // kestrel said the end where bytes were still to come: no hole is
        // asked for again, lest a server that keeps ending short is asked
        // for ever. The first answer's early end is FinishDelegated's.
        if (shortBy != 0) {
            if (d->inPart) PartFailed(d, "kestrel ended it %llu bytes short", static_cast<unsigned long long>(shortBy));
            return false;
        }
    }
    CloseTransfer(d);
    uint64_t from = 0, to = 0;
    if (ChooseNextPart(file, &d->window, transferDone, &d->partAsked, &from, &to) != NextPartIs::Chosen) return false;
    BeginPart(file, from, to);
    const uint64_t offset = file->settings.offset;
    d->part = {offset + from, offset + to - 1, d->version.total, d->version.validatorKind, d->version.validator};
    d->inPart = true;
    d->leave = false;
    d->finishFirst = false;
    if (!OpenTransfer(d, &d->part)) {
        PartFailed(d, "kestrel could not start the transfer");
        return false;
    }
    return true;
}

void Teardown(Delegation* d) {
    CloseTransfer(d);
    if (d->begun) d->kestrel->KestrelEnd();
    host::Free(d->buffer);
}

}  // namespace

void RunDelegatedTransfer(WorkerHandle* handle, HttpFile* file) {
    Delegation d{};
    d.handle = handle;
    d.file = file;
    d.kestrel = thePlugin.kestrelFunctions;
    d.result = Result::Ok;
    d.buffer = static_cast<uint8_t*>(host::Alloc(KestrelPieceSize, host::Clear::No, "customio"));
    if (d.buffer == nullptr || d.kestrel == nullptr) {
        FailReason(file, d.buffer == nullptr ? "out of memory" : "kestrel is not loaded");
        return Teardown(&d);
    }

    if (d.kestrel->KestrelBegin() == 0) {
        FailReason(file, "kestrel refused to begin a transfer");
        return Teardown(&d);
    }
    d.begun = true;
    if (!OpenTransfer(&d, nullptr)) {
        FailReason(file, "kestrel could not start the transfer");
        return Teardown(&d);
    }
    AskKestrelSideBySide(file->sync.kestrelHandle);
    if (!FirstData(&d)) return Teardown(&d);
    SignalStarted(handle);

    if (!DownloadDone(file)) {
        do {
            while (MainPass(&d)) {
            }
        } while (NextPart(&d));
    }
    FinishDelegated(&d);
    WaitForCommand(handle);
    Teardown(&d);
}

}  // namespace netrill
