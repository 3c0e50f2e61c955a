// kestrel.opx: a transfer plugin over libcurl; this file runs one transfer
// (table.cpp holds the function table Netrill calls, shared_cache.cpp what
// transfers share). Each transfer runs on libcurl's multi interface, driven
// a little further by every read, so a read never blocks for long. http,
// https and ftp go through libcurl; file:// is read here, from one
// descriptor, so that pipes and devices work too.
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
#include <poll.h>
#include <strings.h>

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

#include "connect_timeout.h"
#include "http/resume_policy.h"
#include "local_file.h"
#include "orvale/records.h"
#include "redirect.h"
#include "response_head.h"
#include "shared_cache.h"
#include "transfer.h"
#include "transfer_end.h"
#include "transfer_run.h"

namespace kestrel {
namespace {

constexpr int WaitMs = 5;  // the longest a read waits for data
// The schemes a URL the host opens may use (file:// is read by kestrel
// itself); a redirect may lead to fewer (redirect.cpp).
constexpr char CurlProtocols[] = "http,https,ftp";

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

// A resume's head, or a part's: only the rest of the same content (or the
// part asked for) goes on; anything else ends the transfer with the answer's
// words, after a resume's early end's.
bool TakeResumeAnswer(Transfer* t) {
    char why[VerdictSize];
    const uint64_t* last = t->part ? &t->partLast : nullptr;
    if (!JudgeResumeAnswer(t->head, t->first, t->position, last, &t->partLeft, why, sizeof why)) {
        if (t->resuming) {
            Fail(t, CURLE_RANGE_ERROR, "%s; resume attempt %d of %d: %s", t->earlyText, t->attempts, t->retries, why);
        } else {
            Fail(t, CURLE_RANGE_ERROR, "%s", why);
        }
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
    return t->resuming || t->part ? TakeResumeAnswer(t) : TakeFirstAnswer(t);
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

}  // namespace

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
            case orvale::KestrelTagPart: o.part = reinterpret_cast<const orvale::KestrelPart*>(item->data); break;
            default: break;
        }
    }
    return o;
}

namespace {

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
    if (t->part) return SetRangeRequest(t);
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

}  // namespace

// Lets the transfer work; waits up to WaitMs for data when `wait` is set.
void Drive(Transfer* t, bool wait) {
    if (t->isLocal) {
        DriveLocal(t, wait);
    } else {
        DriveCurl(t, wait);
    }
    CheckIdle(t);
}

namespace {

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

// Takes the part `part` asks for as this transfer's content: its first
// answer is the one given, already judged. False for a part no request may
// ask for: an empty or reversed range, one past the total, or a validator
// that is missing, too long or holds a control byte, which must not reach
// a header.
bool TakePart(Transfer* t, const orvale::KestrelPart& part) {
    static_assert(orvale::KestrelValidatorSize == netrill::EntityTagSize);
    if (part.from > part.last || part.last >= part.total || part.validator == nullptr) return false;
    const size_t n = strnlen(part.validator, orvale::KestrelValidatorSize);
    if (n == 0 || n == orvale::KestrelValidatorSize) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(part.validator[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    FirstAnswer& first = t->first;
    switch (part.validatorKind) {
        case orvale::KestrelValidatorEntityTag: first.validatorKind = netrill::ValidatorKind::EntityTag; break;
        case orvale::KestrelValidatorDate: first.validatorKind = netrill::ValidatorKind::Date; break;
        default: return false;
    }
    std::memcpy(first.validator, part.validator, n + 1);
    first.verdict = Verdict::Content;
    first.totalKnown = true;
    first.total = part.total;
    first.contentSize = static_cast<int64_t>(part.last - part.from + 1);
    first.resumable = true;
    first.rangesAccepted = true;
    t->part = true;
    t->partLast = part.last;
    t->position = part.from;
    t->judged = true;
    return true;
}

}  // namespace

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
    if (o.part != nullptr && (t->isLocal || !TakePart(t, *o.part))) {
        Fail(t, CURLE_BAD_FUNCTION_ARGUMENT, "the part asked for cannot be fetched");
        return true;
    }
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

}  // namespace kestrel
