// kestrel.opx: a transfer plugin over libcurl. Netrill hands it whole
// transfers through a function table of six entries; each transfer runs on
// libcurl's multi interface, driven a little further by every read, so a read
// never blocks for long. http, https and ftp go through libcurl; file:// is
// read here, from one descriptor, so that pipes and devices work too.
//
// Any number of transfers may be open at once, each read and waited on from
// a thread of its own. Each has a multi handle of its own, so that its reads
// and waits drive only its own sockets. A multi handle keeps the connections
// its transfer leaves; when the transfer closes, the handle waits idle for
// the next transfer, which reuses a connection to the same server from it.
// So a connection is only ever driven by one thread at a time: libcurl does
// not support one connection cache shared between threads at once. TLS
// sessions and name lookups, which it does share safely under locks, are
// shared by all transfers.
//
// Every entry point is noexcept and the plugin is built without exceptions;
// its memory is its own (malloc), not the host's.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <poll.h>
#include <strings.h>

#include "connect_timeout.h"
#include "http/resume_policy.h"
#include "local_file.h"
#include "orvale/records.h"
#include "redirect.h"
#include "response_head.h"
#include "transfer.h"
#include "transfer_end.h"

namespace kestrel {
namespace {

constexpr size_t BufferCapacity = 1 << 20;  // bytes held between reads, at most
constexpr int WaitMs = 5;                   // the longest a read waits for data
// The schemes a URL the host opens may use (file:// is read by kestrel
// itself); a redirect may lead to fewer (redirect.cpp).
constexpr char CurlProtocols[] = "http,https,ftp";

[[gnu::used]] const char VersionString[] = "$VER: kestrel.opx 1.0 (11.12.26)";

// The most connections a multi handle keeps for a later transfer, and the
// most idle multi handles kept; past either, the oldest is closed.
constexpr long KeptConnections = 4;
constexpr size_t KeptMultiHandles = 16;

bool curlReady = false;  // set by InitPlugin, before any transfer

}  // namespace

// What transfers share: TLS sessions and name lookups through the share
// handle, whose locks libcurl calls from whichever thread drives a transfer,
// and the idle multi handles with the connections they keep. A cache that
// was dropped (DropKeptConnections) goes once its last transfer has closed.
struct SharedCache {
    CURLSH* share = nullptr;
    int users = 0;  // transfers attached to it, under cacheMutex
    CURLM* idle[KeptMultiHandles] = {};  // under cacheMutex; the newest last
    size_t idleCount = 0;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

std::mutex cacheMutex;  // guards currentCache and every cache's users
SharedCache* currentCache = nullptr;

void LockCache(CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<SharedCache*>(context)->locks[data].lock();
}

void UnlockCache(CURL*, curl_lock_data data, void* context) {
    static_cast<SharedCache*>(context)->locks[data].unlock();
}

void DestroyCache(SharedCache* cache) {
    if (cache == nullptr) return;
    // The connections first: their TLS sessions are the share's.
    for (size_t i = 0; i < cache->idleCount; ++i) curl_multi_cleanup(cache->idle[i]);
    cache->idleCount = 0;
    if (cache->share != nullptr) curl_share_cleanup(cache->share);
    cache->~SharedCache();
    std::free(cache);
}

// A new cache, or null when libcurl cannot make one: transfers then go on
// without sharing anything.
SharedCache* CreateCache() {
    void* memory = std::malloc(sizeof(SharedCache));
    if (memory == nullptr) return nullptr;
    auto* cache = new (memory) SharedCache;
    cache->share = curl_share_init();
    const bool ok = cache->share != nullptr &&
                    curl_share_setopt(cache->share, CURLSHOPT_LOCKFUNC, &LockCache) == CURLSHE_OK &&
                    curl_share_setopt(cache->share, CURLSHOPT_UNLOCKFUNC, &UnlockCache) == CURLSHE_OK &&
                    curl_share_setopt(cache->share, CURLSHOPT_USERDATA, cache) == CURLSHE_OK &&
                    curl_share_setopt(cache->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                    curl_share_setopt(cache->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
        DestroyCache(cache);
        return nullptr;
    }
    return cache;
}

// The cache for a new transfer, made when there is none; null without one.
SharedCache* AttachCache() {
    std::lock_guard lock(cacheMutex);
    if (currentCache == nullptr) currentCache = CreateCache();
    if (currentCache != nullptr) ++currentCache->users;
    return currentCache;
}

// A multi handle for a new transfer: the newest idle one of `cache`, with
// the connections it kept, else a new one; null when libcurl cannot make one.
CURLM* TakeMulti(SharedCache* cache) {
    if (cache != nullptr) {
        std::lock_guard lock(cacheMutex);
        if (cache->idleCount > 0) return cache->idle[--cache->idleCount];
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, KeptConnections);
    return multi;
}

// A transfer's multi handle, its easy handle removed: kept idle for the next
// transfer while its cache is the current one and has room, else closed
// with its connections. The oldest idle handle gives way to it.
void ReturnMulti(SharedCache* cache, CURLM* multi) {
    CURLM* closing = multi;
    if (cache != nullptr) {
        std::lock_guard lock(cacheMutex);
        if (cache == currentCache) {
            closing = nullptr;
            if (cache->idleCount == KeptMultiHandles) {
                closing = cache->idle[0];
                std::memmove(cache->idle, cache->idle + 1, (KeptMultiHandles - 1) * sizeof cache->idle[0]);
                --cache->idleCount;
            }
            cache->idle[cache->idleCount++] = multi;
        }
    }
    if (closing != nullptr) curl_multi_cleanup(closing);
}

// A transfer, its handles gone, leaves its cache; a dropped cache goes with
// its last transfer.
void DetachCache(SharedCache* cache) {
    if (cache == nullptr) return;
    bool last = false;
    {
        std::lock_guard lock(cacheMutex);
        last = --cache->users == 0 && cache != currentCache;
    }
    if (last) DestroyCache(cache);
}

// Closes the connections kept between transfers: at once when no transfer is
// open, else when the last of those now open closes. Later transfers start a
// new cache.
void DropCache() {
    SharedCache* unused = nullptr;
    CURLM* idle[KeptMultiHandles] = {};
    size_t idleCount = 0;
    {
        std::lock_guard lock(cacheMutex);
        if (currentCache != nullptr && currentCache->users == 0) {
            unused = currentCache;
        } else if (currentCache != nullptr) {
            // The idle handles go now; the open transfers' handles as they close.
            idleCount = currentCache->idleCount;
            std::memcpy(idle, currentCache->idle, idleCount * sizeof idle[0]);
            currentCache->idleCount = 0;
        }
        currentCache = nullptr;
    }
    for (size_t i = 0; i < idleCount; ++i) curl_multi_cleanup(idle[i]);
    DestroyCache(unused);
}




// Moves the unread bytes to the start of the buffer.
void Compact(Transfer* t) {
    if (t->readPos == 0) return;
    std::memmove(t->buffer, t->buffer + t->readPos, t->fill - t->readPos);
    t->fill -= t->readPos;
    t->readPos = 0;
}

// libcurl's write callback: keeps what fits; a full buffer pauses the
// transfer, and libcurl offers the same bytes again once it is resumed.
size_t Receive(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    size_t n = size * count;
    if (t->redirecting) return n;  // a redirect's own body is no content
    const bool tooLong = t->partCounted && n > t->partLeft;
    if (tooLong) n = static_cast<size_t>(t->partLeft);
    // The bytes before the offset, in a whole resource sent, are dropped;
    // nothing is dropped until the rest fits, since a pause offers them again.
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(n, t->drop));
    const size_t keep = n - skip;
    if (t->capacity - t->fill < keep) Compact(t);
    if (t->capacity - t->fill < keep) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->drop -= skip;
    t->position += n;
    if (t->partCounted) t->partLeft -= n;
    std::memcpy(t->buffer + t->fill, data + skip, keep);
    t->fill += keep;
    if (tooLong) {
        Fail(t, CURLE_WRITE_ERROR, "%s", netrill::PartTooLongText);
        return 0;
    }
    return n;
}

// The first answer's head: its body is taken as the content, or the
// transfer ends here, with an empty content or a failure. False stops libcurl.
bool TakeFirstAnswer(Transfer* t) {
    t->first = JudgeFirstAnswer(t->head, t->offset, t->rangesOnly, t->failErrors);
    t->judged = true;
    switch (t->first.verdict) {
        case Verdict::Content:
            t->answered = true;
            t->drop = t->first.drop;
            t->position = t->first.position;
            t->partCounted = t->first.partCount != 0;
            t->partLeft = t->first.partCount;
            return true;
        case Verdict::Empty:
            t->finished = true;
            t->result = CURLE_OK;
            return false;
        case Verdict::Fail: break;
    }
    Fail(t, t->first.rangeError ? CURLE_RANGE_ERROR : CURLE_HTTP_RETURNED_ERROR, "%s", t->first.reason);
    return false;
}

// A resume's head: only the rest of the same content goes on; anything else
// ends the transfer with the early end's words and the answer's.
bool TakeResumeAnswer(Transfer* t) {
    char why[VerdictSize];
    if (!JudgeResumeAnswer(t->head, t->first, t->position, &t->partLeft, why, sizeof why)) {
        Fail(t, CURLE_RANGE_ERROR, "%s; resume attempt %d of %d: %s", t->earlyText, t->attempts, t->retries, why);
        return false;
    }
    t->answered = true;
    t->partCounted = true;
    t->lastFailure[0] = '\0';
    return true;
}

// A final head (not a 1xx); false when it ends the transfer. A redirect to
// follow is passed by: the answer at its end is judged.
bool TakeHead(Transfer* t) {
    const long status = t->head.status;
    if (t->follow && !t->resuming && status >= 300 && status < 400 && t->head.location) return BeginRedirect(t);
    return t->resuming ? TakeResumeAnswer(t) : TakeFirstAnswer(t);
}

// libcurl's header callback: follows where response heads begin (their
// status line) and end (their empty line), for the words of a timeout, and
// reads the fields of each that its judgement needs.
size_t HeaderLine(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    const size_t n = size * count;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        const char* space = static_cast<const char*>(std::memchr(data, ' ', n));
        t->inHead = true;
        t->interim = space != nullptr && space + 1 < data + n && space[1] == '1';
        BeginHead(&t->head, data, n);
    } else if (n == 0 || data[0] == '\r' || data[0] == '\n') {
        const bool finalHead = t->inHead && !t->interim;
        t->inHead = t->interim;
        if (finalHead && !TakeHead(t)) return 0;
    } else if (t->inHead) {
        ReadHeaderLine(&t->head, data, n);
    }
    return n;
}

void Destroy(Transfer* t) {
    if (t->multi != nullptr && t->easy != nullptr) curl_multi_remove_handle(t->multi, t->easy);
    if (t->easy != nullptr) curl_easy_cleanup(t->easy);
    if (t->multi != nullptr) ReturnMulti(t->cache, t->multi);
    DetachCache(t->cache);
    CloseLocalFile(&t->local);
    curl_slist_free_all(t->headers);
    curl_url_cleanup(t->origin);
    std::free(const_cast<char*>(t->proxies.httpProxy));
    std::free(const_cast<char*>(t->proxies.httpsProxy));
    std::free(const_cast<char*>(t->proxies.noProxy));
    std::free(t->buffer);
    t->~Transfer();
    std::free(t);
}

struct OpenTags {
    const char* url = nullptr;
    int32_t* statusWord = nullptr;
    uint32_t timeoutMs = 10000;
    bool verbose = false;
    bool encoded = false;
    bool fail404 = true;
    bool redirect = true;
    long maxRedirects = orvale::KestrelDefaultMaxRedirects;
    const char* proxy = nullptr;
    const char* httpsProxy = nullptr;
    const char* noProxy = nullptr;
    const char* userAgent = nullptr;
    int32_t retries = 0;
    uint64_t offset = 0;
    bool rangesOnly = false;
};

OpenTags ReadOpenTags(const orvale::TagItem* tags) {
    OpenTags o;
    for (const orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        switch (item->tag) {
            case orvale::KestrelTagUrl: o.url = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagStatus:
                o.statusWord = reinterpret_cast<int32_t*>(item->data);
                if (o.statusWord != nullptr) *o.statusWord = 0;
                break;
            case orvale::KestrelTagTimeout: o.timeoutMs = static_cast<uint32_t>(item->data); break;
            case orvale::KestrelTagVerbose: o.verbose = item->data != 0; break;
            case orvale::KestrelTagEncoded: o.encoded = item->data != 0; break;
            case orvale::KestrelTagFail404: o.fail404 = item->data != 0; break;
            case orvale::KestrelTagRedirect: o.redirect = item->data != 0; break;
            // The value is a signed 32-bit count; libcurl reads -1 as no bound.
            case orvale::KestrelTagMaxRedirects:
                o.maxRedirects = std::max<long>(static_cast<int32_t>(item->data), -1);
                break;
            case orvale::KestrelTagProxy: o.proxy = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagHttpsProxy: o.httpsProxy = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagNoProxy: o.noProxy = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagUserAgent: o.userAgent = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagRetries: o.retries = static_cast<int32_t>(item->data); break;
            case orvale::KestrelTagOffset: {
                const auto* offset = reinterpret_cast<const uint64_t*>(item->data);
                o.offset = offset != nullptr ? *offset : 0;
                break;
            }
            case orvale::KestrelTagRangesOnly: o.rangesOnly = item->data != 0; break;
            default: break;
        }
    }
    return o;
}

// Sets the URL: as given when it comes encoded, otherwise with the bytes
// that cannot stand in a URL percent-encoded. A URL libcurl cannot parse
// fails the transfer. Its parse stays as the transfer's origin (for the
// credentials of redirects); an encoded URL libcurl alone reads has none.
bool SetUrl(Transfer* t, const OpenTags& o) {
    t->origin = curl_url();
    if (t->origin == nullptr) return false;
    if (o.encoded) {
        if (curl_url_set(t->origin, CURLUPART_URL, o.url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
            curl_url_cleanup(t->origin);
            t->origin = nullptr;
        }
        return curl_easy_setopt(t->easy, CURLOPT_URL, o.url) == CURLE_OK;
    }
    char* text = nullptr;
    CURLUcode code = curl_url_set(t->origin, CURLUPART_URL, o.url, CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
    if (code == CURLUE_OK) code = curl_url_get(t->origin, CURLUPART_URL, &text, 0);
    bool ok = code == CURLUE_OK && curl_easy_setopt(t->easy, CURLOPT_URL, text) == CURLE_OK;  // libcurl keeps a copy
    if (code != CURLUE_OK) Fail(t, CURLE_URL_MALFORMAT, "%s", curl_url_strerror(code));
    curl_free(text);
    return ok || t->finished;
}

const char* NonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Trusts the certificate authorities the user names, as the curl command
// does: CURL_CA_BUNDLE, or else SSL_CERT_DIR and SSL_CERT_FILE; without them,
// libcurl's own. Verification itself stays on whatever they say.
bool TrustNamedAuthorities(CURL* easy) {
    bool ok = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (const char* bundle = NonEmptyEnvironment("CURL_CA_BUNDLE")) {
        return ok && curl_easy_setopt(easy, CURLOPT_CAINFO, bundle) == CURLE_OK;
    }
    if (const char* directory = NonEmptyEnvironment("SSL_CERT_DIR")) {
        ok = ok && curl_easy_setopt(easy, CURLOPT_CAPATH, directory) == CURLE_OK;
    }
    if (const char* file = NonEmptyEnvironment("SSL_CERT_FILE")) {
        ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, file) == CURLE_OK;
    }
    return ok;
}

bool Configure(Transfer* t, const OpenTags& o) {
    CURL* easy = t->easy;
    if (!SetUrl(t, o)) return false;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Receive);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, o.verbose ? 1L : 0L);
    // Error statuses are judged with the head (TakeFirstAnswer): a 416 to an
    // offset may be an empty content, not a failure. A proxy's answer to
    // CONNECT is no answer to judge.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Redirects are followed here (redirect.h), each with its own proxy.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, CurlProtocols) != CURLE_OK || !TrustNamedAuthorities(easy)) {
        return false;
    }
    // "timeout" bounds connecting, and any silence afterwards (see Drive); 0
    // waits for ever in both. A refused value would leave libcurl's 300 s.
    if (curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs(o.timeoutMs)) != CURLE_OK) return false;
    // The URL as given decides its proxy, as Netrill splits it.
    if (!RouteRequest(t, o.url)) return false;
    if (o.userAgent != nullptr) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.userAgent);
    if (o.offset > 0) {
        char range[32];
        std::snprintf(range, sizeof range, "%" PRIu64 "-", netrill::RangeStartFor(o.offset));
        if (curl_easy_setopt(easy, CURLOPT_RANGE, range) != CURLE_OK) return false;
    }
    return true;
}

// The status word follows the HTTP status once a response head has come.
void ReportStatus(Transfer* t) {
    if (t->statusWord == nullptr || t->easy == nullptr) return;
    long code = 0;
    char* scheme = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(t->easy, CURLINFO_SCHEME, &scheme);
    if (code > 0 && scheme != nullptr && strncasecmp(scheme, "http", 4) == 0)
        *t->statusWord = static_cast<int32_t>(code);
}

void DriveCurl(Transfer* t, bool wait) {
    // A paused transfer keeps what it could not deliver, even once it has
    // finished: resuming hands it over, or as much of it as fits.
    if (t->paused && t->capacity - t->fill + t->readPos >= CURL_MAX_WRITE_SIZE) {
        t->paused = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    if (t->finished) return;
    if (t->retryPending) {
        if (wait) curl_multi_poll(t->multi, nullptr, 0, std::min(WaitMs, RetryWaitLeftMs(t)), nullptr);
        if (RetryWaitLeftMs(t) > 0) return;
        StartResume(t);
        if (t->finished) return;
        wait = false;
    }
    int running = 0;
    if (wait) curl_multi_wait(t->multi, nullptr, 0, WaitMs, nullptr);
    curl_multi_perform(t->multi, &running);
    ReportStatus(t);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(t->multi, &queued)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != t->easy) continue;
        if (t->finished) continue;  // a head judged may have ended it
        if (t->redirecting) {
            FollowRedirect(t, message->data.result);
        } else {
            EndRequest(t, message->data.result);
        }
    }
}

// A file:// transfer reads into whatever room the buffer has.
void DriveLocal(Transfer* t, bool wait) {
    Compact(t);
    if (t->finished || t->fill == t->capacity) return;
    size_t n = 0;
    switch (ReadLocalFile(&t->local, t->buffer + t->fill, t->capacity - t->fill, wait ? WaitMs : 0, &n, t->errorText,
                          sizeof t->errorText)) {
        case LocalRead::Bytes: {
            // A pipe's bytes before the offset are read and dropped.
            const size_t skip = static_cast<size_t>(std::min<uint64_t>(n, t->drop));
            std::memmove(t->buffer + t->fill, t->buffer + t->fill + skip, n - skip);
            t->drop -= skip;
            t->fill += n - skip;
            t->localReceived += static_cast<curl_off_t>(n);
            break;
        }
        case LocalRead::NothingYet: break;
        case LocalRead::End:
            if (t->drop > 0) {
                Fail(t, CURLE_RANGE_ERROR, "the offset %" PRIu64 " is past the end of the %" PRIu64 " bytes read",
                     t->offset, static_cast<uint64_t>(t->localReceived));
            }
            t->finished = true;
            break;
        case LocalRead::Failed:
            t->finished = true;
            t->result = CURLE_READ_ERROR;
            break;
    }
}

// Ends a transfer that has had nothing for longer than the timeout; one that
// waits for its reader is not idle.
void CheckIdle(Transfer* t) {
    if (t->finished || t->timeoutMs == 0 || t->retryPending) return;
    curl_off_t progress = t->localReceived;
    if (!t->isLocal) {
        long head = 0;
        curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &progress);
        curl_easy_getinfo(t->easy, CURLINFO_HEADER_SIZE, &head);
        progress += head;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress != t->progressSeen || t->paused || t->fill - t->readPos == t->capacity) {
        t->progressSeen = progress;
        t->lastProgress = now;
    } else if (now - t->lastProgress > std::chrono::milliseconds(t->timeoutMs)) {
        std::snprintf(t->ownText, sizeof t->ownText,
                      t->inHead ? "no complete response head: no data for %u ms" : "no data for %u ms",
                      static_cast<unsigned>(t->timeoutMs));
        EndRequest(t, CURLE_OPERATION_TIMEDOUT);
    }
}

// Lets the transfer work; waits up to WaitMs for data when `wait` is set.
void Drive(Transfer* t, bool wait) {
    if (t->isLocal) {
        DriveLocal(t, wait);
    } else {
        DriveCurl(t, wait);
    }
    CheckIdle(t);
}

// A regular file starts at the offset; anything else has the bytes before
// it read and dropped (DriveLocal).
void StartLocalAtOffset(Transfer* t) {
    if (t->offset == 0) return;
    if (!t->local.regular) {
        t->drop = t->offset;
        return;
    }
    const uint64_t size = static_cast<uint64_t>(t->local.size);
    if (size < t->offset) {
        Fail(t, CURLE_RANGE_ERROR, "the offset %" PRIu64 " is past the end of the %" PRIu64 " bytes of the file",
             t->offset, size);
    } else if (!SeekLocalFile(&t->local, t->offset, t->errorText, sizeof t->errorText)) {
        t->finished = true;
        t->result = CURLE_READ_ERROR;
    } else {
        t->local.size = static_cast<int64_t>(size - t->offset);
    }
}

// The transfer's own copies of the proxy settings, which outlive the open
// tags; false when memory is short.
bool CopyProxySettings(Transfer* t, const OpenTags& o) {
    const char* given[] = {o.proxy, o.httpsProxy, o.noProxy};
    const char** copies[] = {&t->proxies.httpProxy, &t->proxies.httpsProxy, &t->proxies.noProxy};
    for (size_t i = 0; i < 3; ++i) {
        if (given[i] == nullptr) continue;
        *copies[i] = strdup(given[i]);
        if (*copies[i] == nullptr) return false;
    }
    return true;
}

// Sets up a transfer of libcurl's, or a file:// transfer. A URL that cannot
// be fetched still gives a transfer, one that has failed with the reason;
// false only when memory is short.
bool Start(Transfer* t, const OpenTags& o) {
    t->timeoutMs = o.timeoutMs;
    t->lastProgress = std::chrono::steady_clock::now();
    t->statusWord = o.statusWord;
    t->offset = o.offset;
    t->rangesOnly = o.rangesOnly;
    t->failErrors = o.fail404;
    t->follow = o.redirect;
    t->maxRedirects = o.maxRedirects;
    t->verbose = o.verbose;
    t->retries = o.retries;
    if (t->isLocal) {
        if (!OpenLocalFile(o.url, o.encoded, &t->local, t->errorText, sizeof t->errorText)) {
            t->finished = true;
            t->result = CURLE_FILE_COULDNT_READ_FILE;
        } else {
            StartLocalAtOffset(t);
        }
        return true;
    }
    if (!CopyProxySettings(t, o)) return false;
    t->cache = AttachCache();
    t->multi = TakeMulti(t->cache);
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return false;
    if (!Configure(t, o)) return t->finished;
    if (t->cache != nullptr && curl_easy_setopt(t->easy, CURLOPT_SHARE, t->cache->share) != CURLE_OK) return false;
    return curl_multi_add_handle(t->multi, t->easy) == CURLM_OK;
}

// --- the function table --------------------------------------------------

// A transfer may begin whenever libcurl is ready, however many are open;
// kestrel keeps no state between the two brackets.
int32_t KestrelBegin() { return curlReady ? 1 : 0; }

int32_t KestrelEnd() { return 1; }

void* KestrelOpen(const char* /*name*/, int32_t /*mode*/, orvale::TagItem* tags) {
    OpenTags o = ReadOpenTags(tags);
    if (!curlReady || o.url == nullptr) return nullptr;
    void* memory = std::malloc(sizeof(Transfer));
    if (memory == nullptr) return nullptr;
    auto* t = new (memory) Transfer;
    t->buffer = static_cast<uint8_t*>(std::malloc(BufferCapacity));
    t->capacity = BufferCapacity;
    t->isLocal = strncasecmp(o.url, "file:", 5) == 0;
    if (t->buffer == nullptr || !Start(t, o)) {
        Destroy(t);
        return nullptr;
    }
    Drive(t, false);
    return t;
}

int32_t KestrelClose(void* handle) {
    if (handle != nullptr) Destroy(static_cast<Transfer*>(handle));
    return 1;
}

int32_t KestrelWait(void* handle, int32_t wakeFd, int32_t timeoutMs);

// The words for a failed transfer: kestrel's or libcurl's; "" until it fails.
const char* Reason(const Transfer* t) {
    if (!t->finished || t->result == CURLE_OK) return "";
    return RequestText(t, t->result);
}

// Without a transfer: what kestrel itself can do. Transfers run side by side.
int32_t QueryWithoutTransfer(orvale::TagItem* tags) {
    for (orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        if (item->data != 0 && item->tag == orvale::KestrelTagSideBySide) *reinterpret_cast<uint32_t*>(item->data) = 1;
    }
    return 1;
}

int32_t KestrelQuery(void* handle, orvale::TagItem* tags) {
    auto* t = static_cast<Transfer*>(handle);
    if (t == nullptr) return QueryWithoutTransfer(tags);
    for (orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        if (item->data == 0) continue;
        if (item->tag == orvale::KestrelTagReason) {
            std::snprintf(reinterpret_cast<char*>(item->data), orvale::KestrelReasonSize, "%s", Reason(t));
        } else if (item->tag == orvale::KestrelTagSize) {
            // The first answer tells the content's size once it is judged:
            // from the offset on, the same through every resume.
            curl_off_t length = t->local.size;
            if (t->judged) {
                length = t->first.contentSize;
            } else if (t->easy != nullptr && !t->redirecting) {
                curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            }
            *reinterpret_cast<uint64_t*>(item->data) = length > 0 ? static_cast<uint64_t>(length) : 0;
        } else if (item->tag == orvale::KestrelTagWaitFunction) {
            *reinterpret_cast<orvale::KestrelWaitFn*>(item->data) = &KestrelWait;
        } else if (item->tag == orvale::KestrelTagSideBySide) {
            // Every transfer has its own handle and libcurl's state of its own.
            *reinterpret_cast<uint32_t*>(item->data) = 1;
        }
    }
    return 1;
}

// 0 while the transfer runs, -1 once it has ended and everything was read,
// libcurl's error code (positive) when it failed, after the bytes before it.
int32_t KestrelRead(void* handle, void* buffer, uint32_t size, uint32_t* count, int32_t /*zero*/) {
    auto* t = static_cast<Transfer*>(handle);
    *count = 0;
    if (t == nullptr) return static_cast<int32_t>(CURLE_BAD_FUNCTION_ARGUMENT);
    if (t->readPos == t->fill) Drive(t, true);
    size_t n = std::min<size_t>(size, t->fill - t->readPos);
    if (n > 0) {
        std::memcpy(buffer, t->buffer + t->readPos, n);
        t->readPos += n;
        if (t->readPos == t->fill) t->readPos = t->fill = 0;
        *count = static_cast<uint32_t>(n);
    }
    if (!t->finished || t->paused || t->readPos != t->fill) return 0;
    if (t->result != CURLE_OK) return n > 0 ? 0 : static_cast<int32_t>(t->result);
    return -1;
}

// True when the caller's descriptor is readable now.
bool Woken(int32_t wakeFd) {
    if (wakeFd < 0) return false;
    pollfd entry{wakeFd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// Blocks until a read has something to give (bytes, the end, an error), the
// caller's descriptor becomes readable, or timeoutMs passed (< 0: no limit).
// The transfer is driven all the while, in waits of at most a second so that
// its idle timeout is checked; a local file, which kestrel reads itself, in
// its own short waits. 1 when a read has something, else 0.
int32_t KestrelWait(void* handle, int32_t wakeFd, int32_t timeoutMs) {
    auto* t = static_cast<Transfer*>(handle);
    if (t == nullptr) return 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (t->readPos != t->fill || t->finished) return 1;
        int waitMs = 1000;
        if (t->retryPending) waitMs = std::max(1, RetryWaitLeftMs(t));
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            waitMs = static_cast<int>(std::min<int64_t>(left.count(), waitMs));
        }
        if (t->isLocal) {
            if (Woken(wakeFd)) return 0;
            Drive(t, true);
            continue;
        }
        curl_waitfd wake{wakeFd, CURL_WAIT_POLLIN, 0};
        curl_multi_poll(t->multi, &wake, wakeFd >= 0 ? 1 : 0, waitMs, nullptr);
        if (wake.revents != 0) return 0;
        Drive(t, false);
    }
}

orvale::KestrelFunctions FunctionTable = {
    &KestrelBegin, &KestrelEnd, &KestrelOpen, &KestrelClose, &KestrelQuery, &KestrelRead,
};

// --- the plugin's own entry points --------------------------------------

int32_t InitPlugin(orvale::PluginInfo* info, orvale::HostApi* /*api*/) noexcept {
    info->capabilities = 0;
    info->version = 1;
    info->revision = 0;
    info->displayName = "kestrel";
    info->moduleName = "kestrel";
    info->author = "The Netrill developers";
    info->description = "Transfers for Netrill through libcurl";
    info->copyright = "";
    info->webAddress = "";
    info->date = "11.12.2026";
    if (!curlReady) curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return 1;
}

void ClosePlugin() noexcept {
    DropCache();
    if (curlReady) curl_global_cleanup();
    curlReady = false;
}

void* GetFunctionTable() noexcept { return &FunctionTable; }

// Closes the connections kept for later transfers (see DropCache); for a
// host, or a test, that wants none left open.
void DropKeptConnections() noexcept { DropCache(); }

struct EntryPair {
    const char* name;
    void* function;
};

const EntryPair Entries[] = {
    {"InitPlugin", reinterpret_cast<void*>(&InitPlugin)},
    {"ClosePlugin", reinterpret_cast<void*>(&ClosePlugin)},
    {"GetFunctionTable", reinterpret_cast<void*>(&GetFunctionTable)},
    {"DropKeptConnections", reinterpret_cast<void*>(&DropKeptConnections)},
    {nullptr, nullptr},
};

void* ResolveEntry(const char* name) noexcept {
    if (name == nullptr) return nullptr;
    for (const EntryPair* pair = Entries; pair->name != nullptr; ++pair) {
        if (std::strcmp(name, pair->name) == 0) return pair->function;
    }
    return nullptr;
}

}  // namespace

// The header the host finds by its magic; the magic is spelt out so that it
// occurs nowhere else in the image.
extern "C" [[gnu::used]] const orvale::PluginHeader KestrelImageHeader = {
    {'O', 'R', 'V', 'A', 'L', 'E', 'P', 'G'},
    orvale::PluginHeaderValue,
    &ResolveEntry,
};

}  // namespace kestrel
