// Opening a URL: the record and its settings, the per-open options, the
// scheme test, then (for a direct transfer) connect, request, head and
// redirects, the store, the locks and the hand-over to the worker. A failed
// open undoes everything in a fixed order and returns no handle.
#include <cstdio>
#include <cstring>

#include "base/host_errors.h"
#include "base/lock.h"
#include "base/plugin_state.h"
#include "base/trace.h"
#include "download/parts.h"
#include "download/store.h"
#include "download/worker.h"
#include "exchange/conversation.h"
#include "exchange/route.h"
#include "fileio/fileio.h"
#include "fileio/open_head.h"
#include "fileio/teardown.h"
#include "http/partial_answer.h"
#include "http/url.h"
#include "net/clock.h"
#include "net/connection.h"
#include "net/setup.h"
#include "record/http_file.h"

namespace netrill {
namespace {

// The working state of one open attempt; every buffer is freed before FOpen
// returns.
struct OpenAttempt {
    HttpFile* file = nullptr;
    // The proxy of the whole open, split once before the first request.
    char* proxyUrl = nullptr;   // the "proxy" setting as a URL
    char* proxyHost = nullptr;  // its server part, split
    ServerPart proxy{};
    bool kestrelEndCalled = false;
};

char* AllocText(size_t size, const char* label) {
    return static_cast<char*>(host::Alloc(size, host::Clear::No, label));
}

void FreeWorkingBuffers(OpenAttempt* a) {
    for (char** buffer : {&a->proxyUrl, &a->proxyHost}) {
        host::Free(*buffer);
        *buffer = nullptr;
    }
}

ReasonText OpenReason(HttpFile* file) { return {file->request.openReason, sizeof file->request.openReason}; }

constexpr char RedirectedTo[] = ": redirected to ";

// The reason goes to the host with the null handle: for a delegated open
// after the URL, so the host can tell which transfer failed. A name that is
// no URL of ours (no `why`) is declined, not failed: other adapters may take it.
void ReportFailure(HttpFile* file, const char* why) {
    if (why == nullptr) {
        Trace("%s is not a URL this plugin opens", file->request.shownUrl);
        return;
    }
    const char* reason = file->request.openReason[0] != '\0' ? file->request.openReason : why;
    Trace("open of %s failed: %s", file->request.shownUrl, reason);
    if (file->useKestrel == 0) {
        host::SetErrorString(reason);
        return;
    }
    // A file that a redirect handed to kestrel names where it was sent too.
    const char* redirected = file->request.shownRedirect;
    const size_t size = std::strlen(file->request.shownUrl) + std::strlen(reason) + 3 +
                        (redirected != nullptr ? std::strlen(RedirectedTo) + std::strlen(redirected) : 0);
    char* text = AllocText(size, "errortext");
    if (text == nullptr) {
        host::SetErrorString(file->request.shownUrl);
        return;
    }
    if (redirected != nullptr) {
        host::Format(text, size, "%s%s%s: %s", file->request.shownUrl, RedirectedTo, redirected, reason);
    } else {
        host::Format(text, size, "%s: %s", file->request.shownUrl, reason);
    }
    host::SetErrorString(text);
    host::Free(text);
}

// Ends a failed open: passes the reason on, then undoes everything in order.
void* FailOpen(OpenAttempt* a, const char* why) {
    HttpFile* file = a->file;
    FreeWorkingBuffers(a);
    ReleaseFile(file);
    ReportFailure(file, why);
    if (a->kestrelEndCalled) thePlugin.kestrelFunctions->KestrelBegin();
    if (file->holdsOpenGate != 0) ReleaseOpenGate();
    FreeHttpFile(file);
    return nullptr;
}

// Per-open options (tag 6) override this file's copy of the settings. A key
// that names no setting, a value of the wrong kind, or a text that does not
// fit fails the open.
bool ApplyOpenOptions(HttpFile* file, const orvale::TagItem* tags) {
    for (const orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        if (item->tag != orvale::TagOpenOptions || item->data == 0) continue;
        for (auto* option = reinterpret_cast<const orvale::OpenOption*>(item->data); option != nullptr;
             option = option->next) {
            int row = FindConfigRow(file->settings.config, option->key);
            if (row < 0) {
                const bool showable = option->key != nullptr && !HasControlByte(option->key);
                FailReason(file, "no setting is called \"%s\"", showable ? option->key : "?");
                return false;
            }
            const double number = option->text == nullptr ? option->number : 0;
            if (ApplyConfigValue(&file->settings.config[row], number, option->text, FileTextSettingSize,
                                 &file->settings.offset) != ErrNone) {
                FailReason(file, "the option \"%s\" has a value of the wrong kind or is too long",
                           file->settings.config[row].name);
                return false;
            }
        }
    }
    return true;
}

void WriteReplyFlags(HttpFile* file, const orvale::TagItem* tags) {
    for (const orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        if (item->tag != orvale::TagReplyFlags || item->data == 0) continue;
        auto* word = reinterpret_cast<uint32_t*>(item->data);
        *word = 0;
        if (FileSetting(file, RowSetStreaming) != 0) *word = orvale::ReplyFlagStreaming;
        if (FileSetting(file, RowSetNoSeek) != 0) *word |= orvale::ReplyFlagNoSeek;
    }
}

// A read cache or ring of no bytes could never fill: such an open is refused.
bool FillRecord(HttpFile* file) {
    file->fileMode = FileSetting(file, RowFileMode);
    file->useKestrel = FileSetting(file, RowUseKestrel);
    if (file->fileMode == 0) {
        file->settings.config[RowSetNoSeek].value = 1;
        file->settings.config[RowSetStreaming].value = 1;
        if (FileSetting(file, RowStreamBufSize) < 1) return false;
        file->store.ringSize = static_cast<uint32_t>(FileSetting(file, RowStreamBufSize));
    }
    return FileSetting(file, RowIoBufSize) >= 1;
}

// The proxy of the https:// and ftp:// requests kestrel makes: checked as
// "proxy" is, and not kept, since only kestrel connects to it.
bool CheckHttpsProxy(HttpFile* file) {
    char* url = nullptr;
    char* host = nullptr;
    ServerPart part;
    ReasonText reason = OpenReason(file);
    const bool clean = SplitProxySetting("httpsproxy", file->settings.httpsProxy, &url, &host, &part, &reason);
    host::Free(host);
    host::Free(url);
    return clean;
}

// The texts of the settings that reach a request, or kestrel, are checked
// before either way starts, with one set of reasons: a control byte could end
// a header line and begin another, and a proxy the direct way cannot use is
// no better in kestrel's hands. The proxy is split once, for every request.
bool CheckSettingTexts(OpenAttempt* a) {
    HttpFile* file = a->file;
    const struct {
        const char* name;
        const char* text;
    } texts[] = {{"useragent", file->settings.userAgent},
                 {"proxy", file->settings.proxy},
                 {"noproxy", file->settings.noProxy},
                 {"httpsproxy", file->settings.httpsProxy}};
    for (const auto& setting : texts) {
        if (HasControlByte(setting.text)) {
            FailReason(file, "the \"%s\" setting holds a control character", setting.name);
            return false;
        }
    }
    if (file->settings.httpsProxy[0] != '\0' && !CheckHttpsProxy(file)) return false;
    ReasonText reason = OpenReason(file);
    return file->settings.proxy[0] == '\0' ||
           SplitProxySetting("proxy", file->settings.proxy, &a->proxyUrl, &a->proxyHost, &a->proxy, &reason);
}

// A redirect to https:// leaves this plugin's own client: the file goes on as
// a delegated one, which kestrel fetches from the Location with the redirects
// left. Nothing of the URL opened goes with it: its credentials belong to its
// own server, and the Location carries only what its server gave.
bool HandOverToKestrel(HttpFile* file, const char* location, int redirects) {
    if (thePlugin.kestrelFunctions == nullptr) {
        FailReason(file, "the redirect leads to https://, which needs kestrel");
        return false;
    }
    // Its server part is checked as an http:// one would be before connecting.
    char* server = nullptr;
    ServerPart part;
    ReasonText reason = OpenReason(file);
    const bool clean = SplitServer(location, "host", &server, &part, "the Location", &reason, SecurePrefixLength);
    host::Free(server);
    if (!clean) return false;
    if (!SetRedirectUrl(file, location)) {
        FailReason(file, "out of memory");
        return false;
    }
    file->request.redirectsLeft = MaxRedirects - redirects;
    file->useKestrel = 1;
    // The socket library served the connections that are closed now; a
    // delegated file has none.
    CloseSocketLibrary(&file->link.openerSocketBase, &file->link.openerSocketIface);
    file->link.socketBase = nullptr;
    file->link.socketIface = nullptr;
    Trace("redirect to %s continues through kestrel", file->request.shownRedirect);
    return true;
}

// The route of the answer taken is kept for the worker: its pool key, and,
// with "retries", the way back for the rest of a download whose connection
// ends early, asking with the answer's validator that the resource is still
// the same one. Without a validator, a server that takes byte ranges and told
// the length will do; an answer that gives neither leaves nothing to resume
// with, which the worker says when the connection ends early.
bool KeepTakenRoute(HttpFile* file, const Route& route, const RangeFields& ranges) {
    Identity identity;
    identity.validator = ChooseValidator(ranges);
    // A counted body tells the resource's whole length, the offset included.
    identity.totalKnown = file->framing.chunked == 0 && file->framing.lengthAnnounced != 0;
    identity.total = identity.totalKnown ? file->settings.offset + file->framing.contentLength : 0;
    bool resumable = false;
    if (FileSetting(file, RowRetries) > 0) {
        resumable = CanResume(identity.validator, ranges, identity.totalKnown);
        if (!resumable) {
            Trace("the answer gives no way to resume: no validator, nor byte ranges with a known length");
        } else if (identity.validator.kind == ValidatorKind::None) {
            Trace("the answer gives no validator: a resume relies on byte ranges and the known length");
        }
    }
    file->link.route = KeepRoute(route, identity, resumable);
    if (file->link.route == nullptr) FailReason(file, "out of memory");
    return file->link.route != nullptr;
}

// With "seekrange", a file whose server sends ranges of a resource of known
// length under a strong validator fetches a far read's bytes by a range of
// their own (see RangedBody); any other waits for the transfer, and the trace
// says why.
void SetUpRanges(HttpFile* file, const RangeFields& ranges) {
    if (!PartsWanted(file)) return;
    const char* why = nullptr;
    if (!file->framing.lengthAnnounced || file->framing.chunked || file->framing.contentLength == 0) {
        why = "its length is not known";
    } else if (ranges.byteRanges != ByteRanges::Accepted) {
        why = "the server does not say it sends byte ranges";
    } else if (file->link.route->identity.validator.kind == ValidatorKind::None) {
        why = "the answer has no strong validator";
    }
    SetUpParts(file, why);
}

// The conversation with the server, to the answer taken or to a Location on
// https://, which hands the file to kestrel.
bool OpenDirect(OpenAttempt* a) {
    HttpFile* file = a->file;
    if (!OpenSocketLibrary(&file->link.socketBase, &file->link.socketIface)) {
        FailReason(file, "the socket library cannot be opened");
        return false;
    }
    file->link.openerSocketBase = file->link.socketBase;
    file->link.openerSocketIface = file->link.socketIface;
    // The content may start at an offset: only the bytes after it are asked for.
    char range[32];
    if (file->settings.offset != 0) {
        host::Format(range, sizeof range, "bytes=%llu-",
                     static_cast<unsigned long long>(RangeStartFor(file->settings.offset)));
    }
    ConversationSettings settings;
    settings.url = file->request.url;
    settings.encoded = FileSetting(file, RowEncoded) != 0;
    settings.userAgent = file->settings.userAgent;
    settings.proxy = {file->settings.proxy[0] != '\0' ? &a->proxy : nullptr, file->settings.noProxy};
    settings.keepAlive = FileSetting(file, RowKeepAlive) != 0;
    settings.range = file->settings.offset != 0 ? range : nullptr;
    settings.iface = file->link.socketIface;
    settings.timeout = static_cast<uint32_t>(FileSetting(file, RowTimeout));
    ReasonText reason = OpenReason(file);
    Conversation conversation(settings, &reason);
    OpenJudge judge(file);
    // The connection is the file's from here on, whatever the end.
    switch (conversation.Run(&judge, &file->link.client)) {
        case Conversation::End::Failed: return false;
        case Conversation::End::Secure:
            // Handed to kestrel, the file chooses its store when the first bytes come.
            return HandOverToKestrel(file, conversation.SecureLocation(), conversation.Redirects());
        case Conversation::End::Taken: break;
    }
    if (!KeepTakenRoute(file, conversation.TakenRoute(), judge.Ranges()) || !ChooseStorage(file)) return false;
    SetUpRanges(file, judge.Ranges());
    return true;
}

bool PrepareReading(HttpFile* file) {
    file->reader.cache = static_cast<uint8_t*>(
        host::Alloc(static_cast<size_t>(FileSetting(file, RowIoBufSize)), host::Clear::No, "iobuf"));
    if (file->reader.cache == nullptr) return false;
    file->sync.stateLock = CreateLock();
    if (file->sync.stateLock == nullptr) return false;
    file->sync.apiLock = CreateLock();
    if (file->sync.apiLock == nullptr) return false;
    file->sync.dataEvent = platform::CreateEvent();
    return file->sync.dataEvent != nullptr;
}

constexpr char GateShutText[] = "kestrel runs one transfer at a time, and another file is open through it";

// Lets the open through the gate, taking it for a delegated open when kestrel
// has not said its transfers run side by side. A gate shut by the first
// delegated transfer before kestrel was asked (or until its opener has
// heard the answer) may be shut for that question only: the open waits for
// the answer, within its timeout, rather than be turned away. False when a
// delegated file keeps it out.
bool PassOpenGate(HttpFile* file, bool delegated) {
    const Deadline limit = DeadlineAfterMilliseconds(static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    for (;;) {
        if (delegated && KestrelRunsSideBySide()) return true;
        if (thePlugin.openGate.load() == 1) {
            if (!delegated) return true;
            if (TakeOpenGate()) {
                file->holdsOpenGate = 1;
                return true;
            }
            continue;
        }
        if (OpenGateKeepsOut() || limit.Passed()) return false;
        host::Delay();
    }
}

}  // namespace

void* FOpen(const char* name, uint32_t mode, orvale::TagItem* tags) {
    if (OpenGateKeepsOut() || (mode & orvale::OpenModeRead) == 0 || name == nullptr) return nullptr;
    OpenAttempt attempt;
    OpenAttempt* a = &attempt;
    a->file = CreateHttpFile(name);
    if (a->file == nullptr) {
        // Without the record there are no per-open options to read: any name
        // this plugin could take, through kestrel or not, is failed with the
        // reason, and other names are declined as usual.
        if (AcceptsUrl(name, 0) || AcceptsUrl(name, 1)) host::SetErrorString("out of memory");
        return nullptr;
    }
    HttpFile* file = a->file;

    if (!ApplyOpenOptions(file, tags)) return FailOpen(a, "a per-open option was refused");
    if (!AcceptsUrl(name, FileSetting(file, RowUseKestrel))) return FailOpen(a, nullptr);
    if (!FillRecord(file)) return FailOpen(a, "\"iobufsize\" or, in stream mode, \"streambufsize\" is below 1");
    if (!CheckSettingTexts(a)) return FailOpen(a, "a setting was refused");
    // A kestrel that runs one transfer at a time gets no other open, direct
    // or delegated, from the moment an open is to be delegated until that
    // file is closed; the gate is taken before kestrel is asked for anything.
    if (!PassOpenGate(file, file->useKestrel != 0)) return FailOpen(a, GateShutText);
    // A direct open that a redirect handed to kestrel goes on as a delegated one.
    if (file->useKestrel == 0 && !OpenDirect(a)) return FailOpen(a, "the open failed");
    const bool delegated = file->useKestrel != 0;
    if (delegated && file->holdsOpenGate == 0 && !PassOpenGate(file, true)) return FailOpen(a, GateShutText);

    WriteReplyFlags(file, tags);
    if (!PrepareReading(file)) return FailOpen(a, "out of memory");
    if (delegated) {
        thePlugin.kestrelFunctions->KestrelEnd();
        a->kestrelEndCalled = true;
    } else if (!ReleaseConnectionSocket(file->link.client)) {
        return FailOpen(a, "the socket cannot be handed to the download worker");
    }
    file->sync.worker = CreateWorker(WorkerName, WorkerMain, file, WorkerStackSize);
    // The worker, or kestrel in its hands, has said what failed.
    if (file->sync.worker == nullptr) return FailOpen(a, "the download worker could not start");
    if (!delegated) CloseSocketLibrary(&file->link.openerSocketBase, &file->link.openerSocketIface);
    const int32_t pace = FileSetting(file, RowPace);
    char paceText[48];
    std::snprintf(paceText, sizeof paceText, pace > 0 ? "paced, %d ms per load" : "at full speed",
                  static_cast<int>(pace));
    if (file->framing.chunked != 0) {
        Trace("opened %s: chunked body, %s", file->request.shownUrl, paceText);
    } else if (file->framing.endsAtClose != 0) {
        Trace("opened %s: the body ends when the server closes, %s", file->request.shownUrl, paceText);
    } else {
        Trace("opened %s: %llu bytes, %s", file->request.shownUrl,
              static_cast<unsigned long long>(file->framing.contentLength), paceText);
    }
    FreeWorkingBuffers(a);
    // The first delegated transfer asked kestrel: one that runs transfers side
    // by side needs no gate.
    if (file->holdsOpenGate != 0 && KestrelRunsSideBySide()) {
        file->holdsOpenGate = 0;
        ReleaseOpenGate();
    }
    return file;
}

}  // namespace netrill
