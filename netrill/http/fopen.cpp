// Opening a URL: the record and its settings, the per-open options, the
// scheme test, then (for a direct transfer) connect, request, head and
// redirects, the store, the locks and the hand-over to the worker. A failed
// open undoes everything in a fixed order and returns no handle.
#include <cstring>

#include "download/storage.h"
#include "download/transfer.h"
#include "download/worker.h"
#include "http/http_file.h"
#include "http/request.h"
#include "http/url.h"
#include "net/setup.h"
#include "plugin/entry.h"
#include "plugin/host_errors.h"
#include "plugin/plugin_state.h"
#include "plugin/trace.h"

namespace netrill {
namespace {

// The working state of one open attempt; every buffer is freed before FOpen
// returns.
struct OpenAttempt {
    HttpFile* file = nullptr;
    char* location = nullptr;  // the request text
    char* workbuf1 = nullptr;  // head lines
    char* workbuf2 = nullptr;  // the Location value of the last answer
    char* workbuf3 = nullptr;  // with "encoded": the decoded URL, the working URL
    char* host = nullptr;
    char* realhost = nullptr;
    const char* workingUrl = nullptr;
    ServerPart target{};  // credentials of the target URL and where they belong
    char credentialHost[CredentialSize] = {};
    uint16_t credentialPort = 0;
    ServerPart proxy{};
    int redirects = 0;
    bool kestrelEndCalled = false;
};

char* AllocText(size_t size, const char* label) {
    return static_cast<char*>(host::Alloc(size, host::Clear::No, label));
}

void FreeWorkingBuffers(OpenAttempt* a) {
    for (char** buffer : {&a->location, &a->workbuf1, &a->workbuf2, &a->workbuf3, &a->host, &a->realhost}) {
        host::Free(*buffer);
        *buffer = nullptr;
    }
}

// Ends a failed open: tells why when tracing, then undoes everything in order.
void* FailOpen(OpenAttempt* a, const char* why) {
    HttpFile* file = a->file;
    Trace("open of %s failed: %s", file->url, why);
    FreeWorkingBuffers(a);
    FreeStorage(file);
    host::Free(file->ioBuffer);
    if (file->client != nullptr) {
        CloseClient(file);
        file->client = nullptr;
    }
    if (file->stateLock != nullptr) DeleteLock(file->stateLock);
    if (file->apiLock != nullptr) DeleteLock(file->apiLock);
    CloseOpenerSocketLibrary(file);
    if (file->useKestrel != 0) host::SetErrorString(file->url);
    if (a->kestrelEndCalled) thePlugin.kestrelFunctions->KestrelBegin();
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
            int row = FindConfigRow(file->config, option->key);
            if (row < 0) {
                Trace("no setting is called \"%s\"", option->key != nullptr ? option->key : "");
                return false;
            }
            int32_t number = option->text == nullptr ? ScriptNumberToInt32(option->number) : 0;
            if (ApplyConfigValue(&file->config[row], number, option->text, FileTextSettingSize) != ErrNone) {
                Trace("the option \"%s\" has a value of the wrong kind or is too long", option->key);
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
        file->config[RowSetNoSeek].value = 1;
        file->config[RowSetStreaming].value = 1;
        if (FileSetting(file, RowStreamBufSize) < 1) return false;
        file->streamSize = static_cast<uint32_t>(FileSetting(file, RowStreamBufSize));
    }
    return FileSetting(file, RowIoBufSize) >= 1;
}

// The request text (escaped, or decoded with "encoded") and the working URL.
bool PrepareTexts(OpenAttempt* a) {
    HttpFile* file = a->file;
    size_t length = std::strlen(file->url);
    a->location = AllocText(3 * length + 2, "location");
    if (a->location == nullptr) return false;
    if (FileSetting(file, RowEncoded) == 0) {
        EscapeUrl(file->url, a->location);
        a->workingUrl = file->url;
    } else {
        if (!DecodeUrl(file->url, a->location)) return false;
        a->workbuf3 = AllocText(std::strlen(a->location) + 1, "workbuf3");
        if (a->workbuf3 == nullptr) return false;
        std::strcpy(a->workbuf3, a->location);
        a->workingUrl = a->workbuf3;
    }
    a->workbuf1 = AllocText(HeadLineSize, "workbuf1");
    a->workbuf2 = AllocText(HeadLineSize, "workbuf2");
    return a->workbuf1 != nullptr && a->workbuf2 != nullptr;
}

// Credentials written in a URL go only to the host and port they were written
// for; a redirect elsewhere drops them unless it carries its own.
void UpdateTargetCredentials(OpenAttempt* a, const ServerPart& target) {
    if (target.credentials) {
        a->target = target;
        std::strncpy(a->credentialHost, target.host, CredentialSize - 1);
        a->credentialPort = target.port;
        return;
    }
    if (a->target.credentials &&
        (host::Stricmp(a->credentialHost, target.host) != 0 || a->credentialPort != target.port)) {
        a->target.credentials = false;
    }
}

// Splits the connect source (and, through a proxy, the working URL) and
// connects; the connection is attached to the file.
bool Connect(OpenAttempt* a, const char** hostHeader) {
    HttpFile* file = a->file;
    const bool viaProxy = file->proxy[0] != '\0';
    const char* source = viaProxy ? file->proxy : a->workingUrl;
    long length = ServerPartLength(source);
    if (length < 0) {
        Trace("no host in %s", source);
        return false;
    }
    a->host = AllocText(static_cast<size_t>(length) + 2, "host");
    if (a->host == nullptr) return false;
    ServerPart server;
    if (!SplitServerPart(source, a->host, &server)) {
        Trace("cannot read host, port or credentials of %s", source);
        return false;
    }
    Trace("connecting to %s port %u%s", server.host, static_cast<unsigned>(server.port),
          viaProxy ? " (the proxy)" : "");
    if (viaProxy) {
        a->proxy = server;
        long realLength = ServerPartLength(a->workingUrl);
        if (realLength < 0) return false;
        a->realhost = AllocText(static_cast<size_t>(realLength) + 1, "realhost");
        if (a->realhost == nullptr) return false;
        std::memcpy(a->realhost, a->workingUrl + SchemePrefixLength, static_cast<size_t>(realLength));
        a->realhost[realLength] = '\0';
        // The Host header names the target as written, without any user:password@.
        const char* at = std::strrchr(a->realhost, '@');
        *hostHeader = at != nullptr ? at + 1 : a->realhost;
    } else {
        UpdateTargetCredentials(a, server);
        *hostHeader = server.host;
    }
    TcpConnection* conn = ConnectToHost(file, server.host, server.port);
    return conn != nullptr && AttachConnection(file, conn);
}

bool Request(OpenAttempt* a, const char* hostHeader, bool* credentialsSent) {
    // A request text without a path gets one.
    if (RequestTarget(a->location) == nullptr) std::strcat(a->location, "/");
    const char* target = a->file->proxy[0] != '\0' ? a->location : RequestTarget(a->location);
    if (target == nullptr) return false;
    const bool viaProxy = a->file->proxy[0] != '\0';
    Credentials auth{};
    Credentials proxyAuth{};
    if (!viaProxy && a->target.credentials) auth = {a->target.user, a->target.password};
    if (viaProxy && a->proxy.credentials) proxyAuth = {a->proxy.user, a->proxy.password};
    *credentialsSent = auth.user != nullptr || proxyAuth.user != nullptr;
    Trace("request: GET %s (Host: %s)", target, hostHeader);
    const int32_t sent = SendRequest(a->file, target, hostHeader, auth, proxyAuth);
    if (sent != ErrNone) Trace("sending the request failed (%d)", static_cast<int>(sent));
    return sent == ErrNone;
}

// Ends the answered connection and makes the Location the next URL.
bool FollowRedirect(OpenAttempt* a) {
    CloseClient(a->file);
    a->file->client = nullptr;
    host::Free(a->host);
    host::Free(a->realhost);
    a->host = a->realhost = nullptr;
    char* next = ResolveLocation(a->workingUrl, a->workbuf2);
    if (next == nullptr) {
        Trace("cannot follow the redirect to %s", a->workbuf2);
        return false;
    }
    Trace("redirect to %s", next);
    host::Free(a->location);
    a->location = next;
    // The next answer's Location lands in workbuf2, so the URL it is resolved
    // against is the request text itself.
    a->workingUrl = next;
    a->redirects += 1;
    return true;
}

// Steps from the first connection to an accepted head, following redirects.
bool ExchangeUntilAccepted(OpenAttempt* a) {
    for (;;) {
        const char* hostHeader = nullptr;
        bool credentialsSent = false;
        if (!Connect(a, &hostHeader)) return false;
        if (!Request(a, hostHeader, &credentialsSent)) return false;
        switch (ExchangeHead(a->file, a->workbuf1, a->workbuf2, credentialsSent, a->redirects)) {
            case HeadOutcome::Fail: return false;
            case HeadOutcome::Accept: return true;
            case HeadOutcome::Redirect:
                if (!FollowRedirect(a)) return false;
                break;
        }
    }
}

bool OpenDirect(OpenAttempt* a) {
    HttpFile* file = a->file;
    if (!OpenSocketLibrary(file)) {
        Trace("the socket library cannot be opened");
        return false;
    }
    file->openerSocketBase = file->socketBase;
    file->openerSocketIface = file->socketIface;
    if (!PrepareTexts(a)) {
        Trace("out of memory, or an invalid escape in the URL");
        return false;
    }
    return ExchangeUntilAccepted(a) && ChooseStorage(file);
}

bool PrepareReading(HttpFile* file) {
    file->ioBuffer = static_cast<uint8_t*>(
        host::Alloc(static_cast<size_t>(FileSetting(file, RowIoBufSize)), host::Clear::No, "iobuf"));
    if (file->ioBuffer == nullptr) return false;
    file->stateLock = CreateLock();
    if (file->stateLock == nullptr) return false;
    file->apiLock = CreateLock();
    return file->apiLock != nullptr;
}

}  // namespace

void* FOpen(const char* name, uint32_t mode, orvale::TagItem* tags) {
    if (thePlugin.openGate == 0 || (mode & orvale::OpenModeRead) == 0 || name == nullptr) return nullptr;
    OpenAttempt attempt;
    OpenAttempt* a = &attempt;
    a->file = CreateHttpFile(name);
    if (a->file == nullptr) return nullptr;
    HttpFile* file = a->file;

    if (!ApplyOpenOptions(file, tags)) return FailOpen(a, "a per-open option was refused");
    if (!AcceptsUrl(name, FileSetting(file, RowUseKestrel))) return FailOpen(a, "not a URL this plugin opens");
    if (!FillRecord(file)) return FailOpen(a, "\"iobufsize\" or, in stream mode, \"streambufsize\" is below 1");
    const bool delegated = file->useKestrel != 0;
    if (!delegated && !OpenDirect(a)) return FailOpen(a, "see the reason above");

    WriteReplyFlags(file, tags);
    if (!PrepareReading(file)) return FailOpen(a, "out of memory");
    if (delegated) {
        thePlugin.kestrelFunctions->KestrelEnd();
        a->kestrelEndCalled = true;
    } else if (!ReleaseConnectionSocket(file)) {
        return FailOpen(a, "the socket cannot be handed to the download worker");
    }
    file->worker = CreateWorker(WorkerName, WorkerMain, file, thePlugin.replyPort, WorkerStackSize);
    if (file->worker == nullptr) return FailOpen(a, "the download worker could not start");
    if (!delegated) CloseOpenerSocketLibrary(file);
    if (file->chunked != 0) {
        Trace("opened %s: chunked body", file->url);
    } else {
        Trace("opened %s: %u bytes", file->url, static_cast<unsigned>(file->contentLength));
    }
    FreeWorkingBuffers(a);
    if (delegated) thePlugin.openGate = 0;
    return file;
}

}  // namespace netrill
