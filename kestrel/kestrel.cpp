// kestrel.opx: a transfer plugin over libcurl. Netrill hands it whole
// transfers through a function table of seven entries; each transfer runs on
// libcurl's multi interface, driven a little further by every read, so a read
// never blocks for long. http, https and ftp go through libcurl; file:// is
// read here, from one descriptor, so that pipes and devices work too.
//
// Every entry point is noexcept and the plugin is built without exceptions;
// its memory is its own (malloc), not the host's.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <poll.h>
#include <strings.h>

#include "connect_timeout.h"
#include "local_file.h"
#include "orvale/records.h"

namespace kestrel {
namespace {

constexpr size_t BufferCapacity = 1 << 20;  // bytes held between reads, at most
constexpr int WaitMs = 5;                   // the longest a read waits for data
// The schemes a URL the host opens may use (file:// is read by kestrel
// itself), and the narrower set a redirect may lead to: a server's answer
// must not reach into other protocols or the local files.
constexpr char CurlProtocols[] = "http,https,ftp";
constexpr char RedirectProtocols[] = "http,https";

[[gnu::used]] const char VersionString[] = "$VER: kestrel.opx 1.0 (11.12.26)";

bool curlReady = false;  // set by InitPlugin, before any transfer

struct Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;     // null for a file:// transfer
    LocalFile local;          // a file:// transfer's file
    bool isLocal = false;
    uint8_t* buffer = nullptr;  // received bytes not read yet: [readPos, fill)
    size_t capacity = 0;
    size_t readPos = 0;
    size_t fill = 0;
    bool paused = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    // Why the transfer failed: libcurl's words, or kestrel's own.
    char errorText[CURL_ERROR_SIZE] = {};
    int32_t* statusWord = nullptr;  // the open list's status word, when given
    // The idle timeout: no byte (head or body) for this long ends the
    // transfer; 0 waits forever. A paused transfer waits for its reader, not
    // for the server, and does not count as idle.
    uint32_t timeoutMs = 0;
    std::chrono::steady_clock::time_point lastProgress;
    curl_off_t progressSeen = 0;
    curl_off_t localReceived = 0;
    // A response head has begun and not ended: a silence then is named as
    // one in the head. `interim` tells that the head under way is a 1xx one,
    // which another head follows.
    bool inHead = false;
    bool interim = false;
};

// Ends the transfer with `code` and kestrel's own words for it.
[[gnu::format(printf, 3, 4)]] void Fail(Transfer* t, CURLcode code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(t->errorText, sizeof t->errorText, format, args);
    va_end(args);
    t->finished = true;
    t->result = code;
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
    const size_t n = size * count;
    if (t->capacity - t->fill < n) Compact(t);
    if (t->capacity - t->fill < n) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    std::memcpy(t->buffer + t->fill, data, n);
    t->fill += n;
    return n;
}

// libcurl's header callback: follows where response heads begin (their
// status line) and end (their empty line), for the words of a timeout.
size_t HeaderLine(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    const size_t n = size * count;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        const char* space = static_cast<const char*>(std::memchr(data, ' ', n));
        t->inHead = true;
        t->interim = space != nullptr && space + 1 < data + n && space[1] == '1';
    } else if (n == 0 || data[0] == '\r' || data[0] == '\n') {
        t->inHead = t->interim;
    }
    return n;
}

void Destroy(Transfer* t) {
    if (t->multi != nullptr && t->easy != nullptr) curl_multi_remove_handle(t->multi, t->easy);
    if (t->easy != nullptr) curl_easy_cleanup(t->easy);
    if (t->multi != nullptr) curl_multi_cleanup(t->multi);
    CloseLocalFile(&t->local);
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
    const char* noProxy = nullptr;
    const char* userAgent = nullptr;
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
            case orvale::KestrelTagNoProxy: o.noProxy = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagUserAgent: o.userAgent = reinterpret_cast<const char*>(item->data); break;
            default: break;
        }
    }
    return o;
}

// Sets the URL: as given when it comes encoded, otherwise with the bytes
// that cannot stand in a URL percent-encoded. A URL libcurl cannot parse
// fails the transfer.
bool SetUrl(Transfer* t, const OpenTags& o) {
    if (o.encoded) return curl_easy_setopt(t->easy, CURLOPT_URL, o.url) == CURLE_OK;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    char* text = nullptr;
    CURLUcode code = curl_url_set(parsed, CURLUPART_URL, o.url, CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
    if (code == CURLUE_OK) code = curl_url_get(parsed, CURLUPART_URL, &text, 0);
    bool ok = code == CURLUE_OK && curl_easy_setopt(t->easy, CURLOPT_URL, text) == CURLE_OK;  // libcurl keeps a copy
    if (code != CURLUE_OK) Fail(t, CURLE_URL_MALFORMAT, "%s", curl_url_strerror(code));
    curl_free(text);
    curl_url_cleanup(parsed);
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
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, o.fail404 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, o.redirect ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, o.maxRedirects);
    if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, CurlProtocols) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols) != CURLE_OK ||
        !TrustNamedAuthorities(easy)) {
        return false;
    }
    // "timeout" bounds connecting, and any silence afterwards (see Drive); 0
    // waits for ever in both. A refused value would leave libcurl's 300 s.
    if (curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs(o.timeoutMs)) != CURLE_OK) return false;
    // Both are set even when absent, so that libcurl reads no proxy and no
    // exceptions from the environment: the plugin's settings alone decide.
    curl_easy_setopt(easy, CURLOPT_PROXY, o.proxy != nullptr ? o.proxy : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, o.noProxy != nullptr ? o.noProxy : "");
    if (o.userAgent != nullptr) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.userAgent);
    return true;
}

// The status word follows the HTTP status once a response head has come.
void ReportStatus(Transfer* t) {
    if (t->statusWord == nullptr || t->easy == nullptr) return;
    long code = 0;
    char* scheme = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(t->easy, CURLINFO_SCHEME, &scheme);
    if (code > 0 && scheme != nullptr && strncasecmp(scheme, "http", 4) == 0) *t->statusWord = static_cast<int32_t>(code);
}

void DriveCurl(Transfer* t, bool wait) {
    // A paused transfer keeps what it could not deliver, even once it has
    // finished: resuming hands it over, or as much of it as fits.
    if (t->paused && t->capacity - t->fill + t->readPos >= CURL_MAX_WRITE_SIZE) {
        t->paused = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    if (t->finished) return;
    int running = 0;
    if (wait) curl_multi_wait(t->multi, nullptr, 0, WaitMs, nullptr);
    curl_multi_perform(t->multi, &running);
    ReportStatus(t);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(t->multi, &queued)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != t->easy) continue;
        t->finished = true;
        t->result = message->data.result;
    }
}

// A file:// transfer reads into whatever room the buffer has.
void DriveLocal(Transfer* t, bool wait) {
    Compact(t);
    if (t->finished || t->fill == t->capacity) return;
    size_t n = 0;
    switch (ReadLocalFile(&t->local, t->buffer + t->fill, t->capacity - t->fill, wait ? WaitMs : 0, &n, t->errorText,
                          sizeof t->errorText)) {
        case LocalRead::Bytes:
            t->fill += n;
            t->localReceived += static_cast<curl_off_t>(n);
            break;
        case LocalRead::NothingYet: break;
        case LocalRead::End: t->finished = true; break;
        case LocalRead::Failed:
            t->finished = true;
            t->result = CURLE_READ_ERROR;
            break;
    }
}

// Ends a transfer that has had nothing for longer than the timeout; one that
// waits for its reader is not idle.
void CheckIdle(Transfer* t) {
    if (t->finished || t->timeoutMs == 0) return;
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
        Fail(t, CURLE_OPERATION_TIMEDOUT, t->inHead ? "no complete response head: no data for %u ms" : "no data for %u ms",
             static_cast<unsigned>(t->timeoutMs));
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

// Sets up a transfer of libcurl's, or a file:// transfer. A URL that cannot
// be fetched still gives a transfer, one that has failed with the reason;
// false only when memory is short.
bool Start(Transfer* t, const OpenTags& o) {
    t->timeoutMs = o.timeoutMs;
    t->lastProgress = std::chrono::steady_clock::now();
    t->statusWord = o.statusWord;
    if (t->isLocal) {
        if (!OpenLocalFile(o.url, o.encoded, &t->local, t->errorText, sizeof t->errorText)) {
            t->finished = true;
            t->result = CURLE_FILE_COULDNT_READ_FILE;
        }
        return true;
    }
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return false;
    if (!Configure(t, o)) return t->finished;
    return curl_multi_add_handle(t->multi, t->easy) == CURLM_OK;
}

// --- the function table --------------------------------------------------

// A transfer may begin whenever libcurl is ready; kestrel keeps no state
// between the two brackets.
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
    return t->errorText[0] != '\0' ? t->errorText : curl_easy_strerror(t->result);
}

int32_t KestrelQuery(void* handle, orvale::TagItem* tags) {
    auto* t = static_cast<Transfer*>(handle);
    if (t == nullptr) return 0;
    for (orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        if (item->data == 0) continue;
        if (item->tag == orvale::KestrelTagReason) {
            std::snprintf(reinterpret_cast<char*>(item->data), orvale::KestrelReasonSize, "%s", Reason(t));
        } else if (item->tag == orvale::KestrelTagSize) {
            curl_off_t length = t->local.size;
            if (t->easy != nullptr) curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            *reinterpret_cast<uint64_t*>(item->data) = length > 0 ? static_cast<uint64_t>(length) : 0;
        } else if (item->tag == orvale::KestrelTagWaitFunction) {
            *reinterpret_cast<orvale::KestrelWaitFn*>(item->data) = &KestrelWait;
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
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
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
    if (curlReady) curl_global_cleanup();
    curlReady = false;
}

void* GetFunctionTable() noexcept { return &FunctionTable; }

struct EntryPair {
    const char* name;
    void* function;
};

const EntryPair Entries[] = {
    {"InitPlugin", reinterpret_cast<void*>(&InitPlugin)},
    {"ClosePlugin", reinterpret_cast<void*>(&ClosePlugin)},
    {"GetFunctionTable", reinterpret_cast<void*>(&GetFunctionTable)},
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
