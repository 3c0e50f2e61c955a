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
#include "download/store.h"
#include "download/worker.h"
#include "fileio/fileio.h"
#include "fileio/open_head.h"
#include "fileio/pool_key.h"
#include "fileio/teardown.h"
#include "http/head_reader.h"
#include "http/no_proxy.h"
#include "http/partial_answer.h"
#include "http/request.h"
#include "http/target.h"
#include "http/url.h"
#include "net/clock.h"
#include "net/connection.h"
#include "net/connection_pool.h"
#include "net/setup.h"
#include "record/http_file.h"
#include "record/resume_route.h"

namespace netrill {
namespace {

// The working state of one open attempt; every buffer is freed before FOpen
// returns.
struct OpenAttempt {
    HttpFile* file = nullptr;
    char* escapedUrl = nullptr;    // the working URL as the request line writes it
    char* headLines = nullptr;     // head lines (host block "workbuf1")
    char* locationText = nullptr;  // the Location value of the last answer
    // With "encoded", a name escaped as a whole, decoded: the working URL (host block "workbuf3").
    char* decodedUrl = nullptr;
    // The proxy of the whole open, split once before the first request.
    char* proxyUrl = nullptr;   // the "proxy" setting as a URL
    char* proxyHost = nullptr;  // its server part, split
    ServerPart proxy{};
    // One request's texts: made for it, freed when it was answered.
    char* host = nullptr;        // the working URL's server part, split
    char* hostHeader = nullptr;  // the Host header value (host block "realhost")
    char* requestUrl = nullptr;  // the absolute target, which a Location is resolved against
    char* proxiedTarget = nullptr;  // through the proxy: the target it is sent
    const char* workingUrl = nullptr;
    bool viaProxy = false;  // this request goes through the proxy
    bool reused = false;    // its connection was a kept one
    ServerPart target{};  // credentials of the target URL and where they belong
    char credentialHost[CredentialSize] = {};
    uint16_t credentialPort = 0;
    int redirects = 0;
    bool kestrelEndCalled = false;
    // The route of the last request, for a resume: where it went, with what.
    const char* peerHost = nullptr;  // in `host` or `proxyHost`
    uint16_t peerPort = 0;
    const char* requestTarget = nullptr;  // in `requestUrl`
    Credentials auth{};
    Credentials proxyAuth{};
    // The range fields and validators of the answer taken.
    RangeFields ranges{};
};

char* AllocText(size_t size, const char* label) {
    return static_cast<char*>(host::Alloc(size, host::Clear::No, label));
}

void FreeText(char** buffer) {
    host::Free(*buffer);
    *buffer = nullptr;
}

void FreeRequestTexts(OpenAttempt* a) {
    for (char** buffer : {&a->host, &a->hostHeader, &a->requestUrl, &a->proxiedTarget}) FreeText(buffer);
}

void FreeWorkingBuffers(OpenAttempt* a) {
    for (char** buffer :
         {&a->escapedUrl, &a->headLines, &a->locationText, &a->decodedUrl, &a->proxyUrl, &a->proxyHost}) {
        FreeText(buffer);
    }
    FreeRequestTexts(a);
}

constexpr char RedirectedTo[] = ": redirected to ";

// The reason goes to the host with the null handle: for a delegated open
// after the URL, so the host can tell which transfer failed. A name that is
// no URL of ours (no `why`) is declined, not failed: other adapters may take it.
void ReportFailure(HttpFile* file, const char* why) {
    if (why == nullptr) {
        Trace("%s is not a URL this plugin opens", file->shownUrl);
        return;
    }
    const char* reason = file->openReason[0] != '\0' ? file->openReason : why;
    Trace("open of %s failed: %s", file->shownUrl, reason);
    if (file->useKestrel == 0) {
        host::SetErrorString(reason);
        return;
    }
    // A file that a redirect handed to kestrel names where it was sent too.
    const char* redirected = file->shownRedirect;
    const size_t size = std::strlen(file->shownUrl) + std::strlen(reason) + 3 +
                        (redirected != nullptr ? std::strlen(RedirectedTo) + std::strlen(redirected) : 0);
    char* text = AllocText(size, "errortext");
    if (text == nullptr) {
        host::SetErrorString(file->shownUrl);
        return;
    }
    if (redirected != nullptr) {
        host::Format(text, size, "%s%s%s: %s", file->shownUrl, RedirectedTo, redirected, reason);
    } else {
        host::Format(text, size, "%s: %s", file->shownUrl, reason);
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
            int row = FindConfigRow(file->config, option->key);
            if (row < 0) {
                const bool showable = option->key != nullptr && !HasControlByte(option->key);
                FailReason(file, "no setting is called \"%s\"", showable ? option->key : "?");
                return false;
            }
            const double number = option->text == nullptr ? option->number : 0;
            if (ApplyConfigValue(&file->config[row], number, option->text, FileTextSettingSize, &file->offset) !=
                ErrNone) {
                FailReason(file, "the option \"%s\" has a value of the wrong kind or is too long",
                           file->config[row].name);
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
        file->store.ringSize = static_cast<uint32_t>(FileSetting(file, RowStreamBufSize));
    }
    return FileSetting(file, RowIoBufSize) >= 1;
}

// The request text and the working URL. A script's file name is no URL yet:
// every byte with a meaning of its own in a URL is escaped. With "encoded"
// the name is a URL as a person writes it, already percent-encoded: it goes
// out as written, with only the bytes that cannot stand in a request line
// escaped, so "%20" stays "%20" and an escaped "/" stays inside its part; the
// server part is split from the URL as written, so a control byte there is
// refused rather than escaped. A name whose scheme itself is escaped is
// decoded once first.
bool PrepareTexts(OpenAttempt* a) {
    HttpFile* file = a->file;
    size_t length = std::strlen(file->url);
    a->escapedUrl = AllocText(3 * length + 2, "location");
    if (a->escapedUrl == nullptr) return false;
    if (FileSetting(file, RowEncoded) == 0) {
        EscapeUrl(file->url, a->escapedUrl);
        a->workingUrl = file->url;
    } else {
        const char* written = file->url;
        if (HasEscapedPrefix(file->url)) {
            a->decodedUrl = AllocText(length + 1, "workbuf3");
            if (a->decodedUrl == nullptr || !DecodeUrl(file->url, a->decodedUrl)) return false;
            written = a->decodedUrl;
        }
        EscapeRequestLineBytes(written, a->escapedUrl);
        a->workingUrl = written;
    }
    a->headLines = AllocText(HeadLineSize, "workbuf1");
    a->locationText = AllocText(HeadLineSize, "workbuf2");
    return a->headLines != nullptr && a->locationText != nullptr;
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

// Splits `source` into a new block; `what` names the source in the reason.
bool Split(HttpFile* file, const char* source, const char* label, char** buffer, ServerPart* part,
           const char* what, size_t prefixLength = SchemePrefixLength) {
    const long length = ServerPartLength(source, prefixLength);
    if (length < 0) {
        FailReason(file, "no host in %s", what);
        return false;
    }
    *buffer = AllocText(static_cast<size_t>(length) + 2, label);
    if (*buffer == nullptr) {
        FailReason(file, "out of memory");
        return false;
    }
    const SplitResult split = SplitServerPart(source, *buffer, part, prefixLength);
    if (split != SplitResult::Ok) FailReason(file, "%s: %s", what, SplitResultText(split));
    return split == SplitResult::Ok;
}

// Through a proxy the Host header names the target as written, port
// included, without any user:password@ and without an IPv6 address's zone.
bool ProxiedHostHeader(OpenAttempt* a) {
    const long length = ServerPartLength(a->workingUrl);
    const char* part = a->workingUrl + SchemePrefixLength;
    const char* start = part;
    for (const char* p = part; p < part + length; ++p) {
        if (*p == '@') start = p + 1;
    }
    const size_t hostLength = static_cast<size_t>(part + length - start);
    a->hostHeader = AllocText(hostLength + 1, "realhost");
    if (a->hostHeader == nullptr) return false;
    std::memcpy(a->hostHeader, start, hostLength);
    a->hostHeader[hostLength] = '\0';
    DropZone(a->hostHeader);
    return true;
}

// Straight to the server the Host header names it with its port, unless that
// is http's own 80: a server that builds its redirects from Host would
// otherwise send the client to port 80.
bool DirectHostHeader(OpenAttempt* a, const ServerPart& server) {
    const size_t hostSize = std::strlen(server.host) + HostHeaderGrowth + 1;
    const size_t size = hostSize + sizeof ":65535";
    a->hostHeader = AllocText(size, "realhost");
    if (a->hostHeader == nullptr) return false;
    WriteHostForHeader(server, a->hostHeader, hostSize);
    if (server.port != 80) {
        const size_t used = std::strlen(a->hostHeader);
        host::Format(a->hostHeader + used, size - used, ":%u", static_cast<unsigned>(server.port));
    }
    return true;
}

// The proxy setting `name` (its text `setting`) as a URL in *url, split
// into *host and *part, both new blocks the caller frees; false with the
// reason given.
bool SplitProxySetting(HttpFile* file, const char* name, const char* setting, char** url, char** host,
                       ServerPart* part) {
    bool otherScheme = false;
    *url = ProxyUrl(setting, &otherScheme);
    if (*url == nullptr) {
        if (otherScheme) {
            FailReason(file, "the \"%s\" setting names a scheme other than http://", name);
        } else {
            FailReason(file, "out of memory");
        }
        return false;
    }
    char what[40];
    host::Format(what, sizeof what, "the \"%s\" setting", name);
    return Split(file, *url, "proxyhost", host, part, what);
}

// The proxy of this open, split once for every request.
bool SplitProxy(OpenAttempt* a) {
    return SplitProxySetting(a->file, "proxy", a->file->proxy, &a->proxyUrl, &a->proxyHost, &a->proxy);
}

// The proxy of the https:// and ftp:// requests kestrel makes: checked as
// "proxy" is, and not kept, since only kestrel connects to it.
bool CheckHttpsProxy(HttpFile* file) {
    char* url = nullptr;
    char* host = nullptr;
    ServerPart part;
    const bool clean = SplitProxySetting(file, "httpsproxy", file->httpsProxy, &url, &host, &part);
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
    } texts[] = {{"useragent", file->userAgent},
                 {"proxy", file->proxy},
                 {"noproxy", file->noProxy},
                 {"httpsproxy", file->httpsProxy}};
    for (const auto& setting : texts) {
        if (HasControlByte(setting.text)) {
            FailReason(file, "the \"%s\" setting holds a control character", setting.name);
            return false;
        }
    }
    if (file->httpsProxy[0] != '\0' && !CheckHttpsProxy(file)) return false;
    return file->proxy[0] == '\0' || SplitProxy(a);
}

// The credentials a request carries: the target's, and through the proxy the
// proxy's.
void RequestCredentials(const OpenAttempt* a, Credentials* auth, Credentials* proxyAuth) {
    *auth = {};
    *proxyAuth = {};
    if (a->target.credentials) *auth = {a->target.user, a->target.password};
    if (a->viaProxy && a->proxy.credentials) *proxyAuth = {a->proxy.user, a->proxy.password};
}

// With "keepalive", the file's pool key for the connection to `peer`; the
// key of an earlier request of the open (before a redirect) goes.
bool UpdatePoolKey(OpenAttempt* a, const ServerPart& peer) {
    HttpFile* file = a->file;
    FreeText(&file->poolKey);
    if (FileSetting(file, RowKeepAlive) == 0) return true;
    Credentials auth;
    Credentials proxyAuth;
    RequestCredentials(a, &auth, &proxyAuth);
    file->poolKey = MakePoolKey(a->viaProxy ? Peer::Proxy : Peer::Server, peer.host, peer.port, auth, proxyAuth);
    return file->poolKey != nullptr;
}

// Whether a request may go on a kept connection.
enum class Reuse { Allowed, No };

// Splits the working URL and connects to the server, or to the proxy unless
// "noproxy" names the server; the connection is attached to the file. With
// "keepalive" a kept connection to the same place with the same credentials
// is taken instead, when `reuse` allows.
bool Connect(OpenAttempt* a, const char** hostHeader, Reuse reuse) {
    HttpFile* file = a->file;
    ServerPart server;
    if (!Split(file, a->workingUrl, "host", &a->host, &server, a->redirects == 0 ? "the URL" : "the Location")) {
        return false;
    }
    UpdateTargetCredentials(a, server);
    const bool hasProxy = file->proxy[0] != '\0';
    const bool viaProxy = hasProxy && !NoProxyMatches(file->noProxy, server.host);
    if (hasProxy && !viaProxy) Trace("%s is in \"noproxy\": not through the proxy", server.host);
    a->viaProxy = viaProxy;
    if (!(viaProxy ? ProxiedHostHeader(a) : DirectHostHeader(a, server))) {
        FailReason(file, "out of memory");
        return false;
    }
    *hostHeader = a->hostHeader;
    const ServerPart& peer = viaProxy ? a->proxy : server;
    a->peerHost = peer.host;
    a->peerPort = peer.port;
    if (!UpdatePoolKey(a, peer)) {
        FailReason(file, "out of memory");
        return false;
    }
    a->reused = false;
    if (file->poolKey != nullptr && reuse == Reuse::Allowed) {
        file->client = TakeKeptConnection(file->poolKey, file->socketIface);
        a->reused = file->client != nullptr;
        if (a->reused) {
            Trace("a kept connection to %s port %u is used again", peer.host, static_cast<unsigned>(peer.port));
            return true;
        }
    }
    Trace("connecting to %s port %u%s", peer.host, static_cast<unsigned>(peer.port), viaProxy ? " (the proxy)" : "");
    // Attached: the connection is the file's from here on.
    char reason[OpenReasonSize];
    file->client = ConnectToHost(peer.host, peer.port, file->socketIface, viaProxy ? Peer::Proxy : Peer::Server,
                                 DeadlineAfterMilliseconds(static_cast<uint32_t>(FileSetting(file, RowTimeout))),
                                 reason, sizeof reason);
    if (file->client == nullptr) FailReason(file, "%s", reason);
    return file->client != nullptr;
}

// False when the request could not go out; *sendFailed tells a send that
// failed from a request that could not be made.
bool Request(OpenAttempt* a, const char* hostHeader, bool* originCredentialsSent, bool* sendFailed) {
    *sendFailed = false;
    HttpFile* file = a->file;
    const bool viaProxy = a->viaProxy;
    // The Location is resolved against the absolute target with its zone:
    // the zone still picks the interface of the next connection.
    a->requestUrl = RequestTargetOf(a->escapedUrl, TargetForm::Absolute);
    if (viaProxy && a->requestUrl != nullptr) a->proxiedTarget = RequestTargetOf(a->escapedUrl, TargetForm::Proxied);
    if (a->requestUrl == nullptr || (viaProxy && a->proxiedTarget == nullptr)) {
        FailReason(file, "out of memory");
        return false;
    }
    // The absolute target always has a path: the origin form is that path.
    const char* target =
        viaProxy ? a->proxiedTarget : a->requestUrl + SchemePrefixLength + ServerPartLength(a->requestUrl);
    Credentials auth;
    Credentials proxyAuth;
    RequestCredentials(a, &auth, &proxyAuth);
    *originCredentialsSent = auth.user != nullptr;
    a->requestTarget = target;
    a->auth = auth;
    a->proxyAuth = proxyAuth;
    // The content may start at an offset: only the bytes after it are asked for.
    char range[32];
    RequestTexts texts{target, hostHeader, file->userAgent, auth, proxyAuth};
    if (file->poolKey != nullptr) texts.connection = ConnectionUse::Keep;
    if (file->offset != 0) {
        host::Format(range, sizeof range, "bytes=%llu-", static_cast<unsigned long long>(RangeStartFor(file->offset)));
        texts.range = range;
        Trace("request: GET %s (Host: %s, Range: %s)", target, hostHeader, range);
    } else {
        Trace("request: GET %s (Host: %s)", target, hostHeader);
    }
    IdleTimer idle(static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    char reason[OpenReasonSize];
    const int32_t sent = SendRequest(file->client, texts, &idle, reason, sizeof reason);
    if (reason[0] != '\0') FailReason(file, "%s", reason);
    if (sent != ErrNone) FailReason(file, "sending the request failed (%d)", static_cast<int>(sent));
    *sendFailed = sent != ErrNone && reason[0] == '\0';
    return sent == ErrNone;
}

// A redirect to https:// leaves this plugin's own client: the file goes on as
// a delegated one, which kestrel fetches from the Location with the redirects
// left. Nothing of the URL opened goes with it: its credentials belong to its
// own server, and the Location carries only what its server gave.
bool HandOverToKestrel(OpenAttempt* a, const char* location) {
    HttpFile* file = a->file;
    if (thePlugin.kestrelFunctions == nullptr) {
        FailReason(file, "the redirect leads to https://, which needs kestrel");
        return false;
    }
    // Its server part is checked as an http:// one would be before connecting.
    char* server = nullptr;
    ServerPart part;
    const bool clean = Split(file, location, "host", &server, &part, "the Location", SecurePrefixLength);
    host::Free(server);
    if (!clean) return false;
    if (!SetRedirectUrl(file, location)) {
        FailReason(file, "out of memory");
        return false;
    }
    a->redirects += 1;
    file->redirectsLeft = MaxRedirects - a->redirects;
    file->useKestrel = 1;
    // The socket library served the connections that are closed now; a
    // delegated file has none.
    CloseSocketLibrary(&file->openerSocketBase, &file->openerSocketIface);
    file->socketBase = nullptr;
    file->socketIface = nullptr;
    Trace("redirect to %s continues through kestrel", file->shownRedirect);
    return true;
}

// Ends the answered connection and makes the Location, resolved against the
// request it answers, the next URL; an https:// one goes to kestrel.
bool FollowRedirect(OpenAttempt* a) {
    HttpFile* file = a->file;
    ConnectionDestroy(file->client);
    file->client = nullptr;
    char* next = nullptr;
    const LocationResult resolved = ResolveLocation(a->requestUrl, a->locationText, &next);
    FreeRequestTexts(a);
    if (resolved == LocationResult::Secure) {
        const bool handedOver = HandOverToKestrel(a, next);
        host::Free(next);
        return handedOver;
    }
    if (resolved != LocationResult::Ok) {
        FailReason(file, "cannot follow the redirect: the Location %s", LocationResultText(resolved));
        return false;
    }
    char* shown = AllocText(3 * std::strlen(next) + MaskGrowth + 1, "shownurl");
    if (shown == nullptr) {
        host::Free(next);
        FailReason(file, "out of memory");
        return false;
    }
    MaskPassword(next, shown);
    Trace("redirect to %s", shown);
    host::Free(shown);
    host::Free(a->escapedUrl);
    a->escapedUrl = next;
    // The next answer's Location lands in locationText, so the next URL is
    // the escaped URL itself.
    a->workingUrl = next;
    a->redirects += 1;
    return true;
}

// One request and its answer, judged. A kept connection that fails before
// any byte of the answer came (the server closed it as the request went out),
// or answers 408 (its idle timeout crossed the request), has the request sent
// once more, on a new connection; a new one that fails so is failed as any
// other, and its 408 is an answer like any other.
HeadOutcome Exchange(OpenAttempt* a) {
    HttpFile* file = a->file;
    for (Reuse reuse : {Reuse::Allowed, Reuse::No}) {
        const char* hostHeader = nullptr;
        bool originCredentialsSent = false;
        bool sendFailed = false;
        if (!Connect(a, &hostHeader, reuse)) return HeadOutcome::Fail;
        HeadOutcome outcome = HeadOutcome::Unanswered;
        if (Request(a, hostHeader, &originCredentialsSent, &sendFailed)) {
            const ConnectionKind kind = a->reused ? ConnectionKind::Kept : ConnectionKind::New;
            outcome = ExchangeHead(file, kind, a->headLines, a->locationText, originCredentialsSent, a->redirects,
                                   &a->ranges);
        } else if (!sendFailed) {
            return HeadOutcome::Fail;
        }
        if (outcome != HeadOutcome::Unanswered) return outcome;
        if (!a->reused) return HeadOutcome::Fail;
        Trace("the kept connection ended before an answer: the request goes again on a new connection");
        ConnectionDestroy(file->client);
        file->client = nullptr;
        file->openReason[0] = '\0';
        FreeRequestTexts(a);
    }
    return HeadOutcome::Fail;  // the second pass returns above: it takes no kept connection
}

// Steps from the first connection to an accepted head, following redirects,
// or to the hand-over of the file to kestrel.
bool ExchangeUntilAccepted(OpenAttempt* a) {
    for (;;) {
        switch (Exchange(a)) {
            case HeadOutcome::Fail:
            case HeadOutcome::Unanswered: return false;
            case HeadOutcome::Accept: return true;
            case HeadOutcome::Redirect:
                if (!FollowRedirect(a)) return false;
                if (a->file->useKestrel != 0) return true;
                break;
        }
    }
}

// With "retries", a download whose connection ends early goes back for the
// rest by the route of the request the answer came from, asking with the
// answer's validator that the resource is still the same one. Without a
// validator, a server that takes byte ranges and told the length will do; an
// answer that gives neither leaves nothing to resume with, which the worker
// says when the connection ends early.
bool KeepResumeRoute(OpenAttempt* a) {
    HttpFile* file = a->file;
    if (FileSetting(file, RowRetries) <= 0) return true;
    const RangeFields& ranges = a->ranges;
    ResumeRoute route{};
    route.peerHost = a->peerHost;
    route.peerPort = a->peerPort;
    route.peer = a->viaProxy ? Peer::Proxy : Peer::Server;
    route.target = a->requestTarget;
    route.hostHeader = a->hostHeader;
    route.auth = a->auth;
    route.proxyAuth = a->proxyAuth;
    const Validator validator = ChooseValidator(ranges);
    route.validator = validator.text;
    route.validatorKind = validator.kind;
    // A counted body tells the resource's whole length, the offset included.
    route.totalKnown = file->framing.chunked == 0 && file->framing.lengthAnnounced != 0;
    route.total = route.totalKnown ? file->offset + file->framing.announcedLength : 0;
    if (!CanResume(validator, ranges, route.totalKnown)) {
        Trace("the answer gives no way to resume: no validator, nor byte ranges with a known length");
        return true;
    }
    if (validator.kind == ValidatorKind::None) {
        Trace("the answer gives no validator: a resume relies on byte ranges and the known length");
    }
    file->resume = CopyResumeRoute(route);
    if (file->resume == nullptr) FailReason(file, "out of memory");
    return file->resume != nullptr;
}

bool OpenDirect(OpenAttempt* a) {
    HttpFile* file = a->file;
    if (!OpenSocketLibrary(&file->socketBase, &file->socketIface)) {
        FailReason(file, "the socket library cannot be opened");
        return false;
    }
    file->openerSocketBase = file->socketBase;
    file->openerSocketIface = file->socketIface;
    if (!PrepareTexts(a)) {
        FailReason(file, "out of memory, or a \"%%\" without a hexadecimal digit after it in the URL");
        return false;
    }
    if (!ExchangeUntilAccepted(a)) return false;
    // Handed to kestrel, the file chooses its store when the first bytes come.
    if (file->useKestrel != 0) return true;
    return KeepResumeRoute(a) && ChooseStorage(file);  // they give the reason
}

bool PrepareReading(HttpFile* file) {
    file->reader.cache = static_cast<uint8_t*>(
        host::Alloc(static_cast<size_t>(FileSetting(file, RowIoBufSize)), host::Clear::No, "iobuf"));
    if (file->reader.cache == nullptr) return false;
    file->stateLock = CreateLock();
    if (file->stateLock == nullptr) return false;
    file->apiLock = CreateLock();
    if (file->apiLock == nullptr) return false;
    file->dataEvent = platform::CreateEvent();
    return file->dataEvent != nullptr;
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
    } else if (!ReleaseConnectionSocket(file->client)) {
        return FailOpen(a, "the socket cannot be handed to the download worker");
    }
    file->worker = CreateWorker(WorkerName, WorkerMain, file, WorkerStackSize);
    // The worker, or kestrel in its hands, has said what failed.
    if (file->worker == nullptr) return FailOpen(a, "the download worker could not start");
    if (!delegated) CloseSocketLibrary(&file->openerSocketBase, &file->openerSocketIface);
    const int32_t pace = FileSetting(file, RowPace);
    char paceText[48];
    std::snprintf(paceText, sizeof paceText, pace > 0 ? "paced, %d ms per load" : "at full speed",
                  static_cast<int>(pace));
    if (file->framing.chunked != 0) {
        Trace("opened %s: chunked body, %s", file->shownUrl, paceText);
    } else if (file->framing.endsAtClose != 0) {
        Trace("opened %s: the body ends when the server closes, %s", file->shownUrl, paceText);
    } else {
        Trace("opened %s: %llu bytes, %s", file->shownUrl,
              static_cast<unsigned long long>(file->framing.announcedLength), paceText);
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
