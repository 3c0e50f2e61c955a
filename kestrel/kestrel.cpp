// kestrel.opx: a transfer plugin over libcurl. Netrill hands it whole
// transfers through a function table of six entries; each transfer runs on
// libcurl's multi interface, driven a little further by every read, so a read
// never blocks for long and libcurl fetches whatever it supports (http, https,
// ftp, file, ...).
//
// Every entry point is noexcept and the plugin is built without exceptions;
// its memory is its own (malloc), not the host's.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include "connect_timeout.h"
#include "orvale/records.h"

namespace kestrel {
namespace {

constexpr size_t BufferCapacity = 1 << 20;  // bytes held between reads, at most
constexpr curl_off_t FileWindow = 256 * 1024;  // one piece of a file:// transfer
constexpr int WaitMs = 5;                   // the longest a read waits for data
constexpr long MaxRedirects = 5;

[[gnu::used]] const char VersionString[] = "$VER: kestrel.opx 1.0 (11.12.26)";

bool curlReady = false;  // set by InitPlugin, before any transfer

struct Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    uint8_t* buffer = nullptr;  // received bytes not read yet: [readPos, fill)
    size_t capacity = 0;
    size_t readPos = 0;
    size_t fill = 0;
    bool paused = false;
    // libcurl cannot pause a file:// transfer: it reads the whole file in one
    // go, and fails a transfer that pauses. Such a file is read in windows of
    // FileWindow bytes instead, the next one only once the buffer has room.
    bool windowed = false;
    bool windowPending = false;  // the next window waits for room
    curl_off_t windowStart = 0;
    curl_off_t windowReceived = 0;
    curl_off_t fileSize = -1;  // of a windowed file, when known
    bool finished = false;
    CURLcode result = CURLE_OK;
    // The idle timeout: no byte (head or body) for this long ends the
    // transfer; 0 waits forever. A paused transfer waits for its reader, not
    // for the server, and does not count as idle.
    uint32_t timeoutMs = 0;
    std::chrono::steady_clock::time_point lastProgress;
    curl_off_t progressSeen = 0;
};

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
        // A window only starts when it fits, so only a pausable transfer gets here.
        if (t->windowed) return 0;  // libcurl fails the transfer
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    std::memcpy(t->buffer + t->fill, data, n);
    t->fill += n;
    t->windowReceived += static_cast<curl_off_t>(n);
    return n;
}

void Destroy(Transfer* t) {
    if (t->multi != nullptr && t->easy != nullptr) curl_multi_remove_handle(t->multi, t->easy);
    if (t->easy != nullptr) curl_easy_cleanup(t->easy);
    if (t->multi != nullptr) curl_multi_cleanup(t->multi);
    std::free(t->buffer);
    t->~Transfer();
    std::free(t);
}

struct OpenTags {
    const char* url = nullptr;
    uint32_t timeoutMs = 10000;
    bool verbose = false;
    bool encoded = false;
    bool fail404 = true;
    bool redirect = true;
    const char* proxy = nullptr;
    const char* userAgent = nullptr;
};

OpenTags ReadOpenTags(const orvale::TagItem* tags) {
    OpenTags o;
    for (const orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        switch (item->tag) {
            case orvale::KestrelTagUrl: o.url = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagStatus:
                if (item->data != 0) *reinterpret_cast<int32_t*>(item->data) = 0;
                break;
            case orvale::KestrelTagTimeout: o.timeoutMs = static_cast<uint32_t>(item->data); break;
            case orvale::KestrelTagVerbose: o.verbose = item->data != 0; break;
            case orvale::KestrelTagEncoded: o.encoded = item->data != 0; break;
            case orvale::KestrelTagFail404: o.fail404 = item->data != 0; break;
            case orvale::KestrelTagRedirect: o.redirect = item->data != 0; break;
            case orvale::KestrelTagProxy: o.proxy = reinterpret_cast<const char*>(item->data); break;
            case orvale::KestrelTagUserAgent: o.userAgent = reinterpret_cast<const char*>(item->data); break;
            default: break;
        }
    }
    return o;
}

// Sets the URL: as given when it comes encoded, otherwise with the bytes
// that cannot stand in a URL percent-encoded. False when libcurl cannot
// parse it.
bool SetUrl(CURL* easy, const OpenTags& o) {
    if (o.encoded) return curl_easy_setopt(easy, CURLOPT_URL, o.url) == CURLE_OK;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    char* text = nullptr;
    bool ok = curl_url_set(parsed, CURLUPART_URL, o.url, CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK &&
              curl_easy_setopt(easy, CURLOPT_URL, text) == CURLE_OK;  // libcurl keeps a copy
    curl_free(text);
    curl_url_cleanup(parsed);
    return ok;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The size of a file:// URL, from a transfer of its head only; -1 when
// libcurl cannot tell (the file is missing: the transfer itself then fails).
curl_off_t ProbeSize(CURL* configured) {
    CURL* probe = curl_easy_duphandle(configured);
    if (probe == nullptr) return -1;
    curl_easy_setopt(probe, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(probe, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(probe, CURLOPT_HEADERFUNCTION, &Discard);
    curl_off_t size = -1;
    if (curl_easy_perform(probe) == CURLE_OK) curl_easy_getinfo(probe, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    curl_easy_cleanup(probe);
    return size;
}

void SetWindow(Transfer* t) {
    char range[64];
    std::snprintf(range, sizeof range, "%" CURL_FORMAT_CURL_OFF_T "-%" CURL_FORMAT_CURL_OFF_T, t->windowStart,
                  t->windowStart + FileWindow - 1);
    curl_easy_setopt(t->easy, CURLOPT_RANGE, range);
    t->windowReceived = 0;
}

// A window that came in whole is followed by the next, unless the file ends there.
bool MoreWindows(const Transfer* t) {
    if (t->windowReceived < FileWindow) return false;
    return t->fileSize < 0 || t->windowStart + FileWindow < t->fileSize;
}

// Starts the next window once the buffer has room for all of it.
void StartPendingWindow(Transfer* t) {
    if (!t->windowPending || t->capacity - (t->fill - t->readPos) < static_cast<size_t>(FileWindow)) return;
    Compact(t);
    curl_multi_remove_handle(t->multi, t->easy);
    t->windowStart += FileWindow;
    SetWindow(t);
    t->windowPending = false;
    if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
        t->finished = true;
        t->result = CURLE_OUT_OF_MEMORY;
    }
}

bool Configure(Transfer* t, const OpenTags& o) {
    CURL* easy = t->easy;
    if (!SetUrl(easy, o)) return false;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Receive);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, o.verbose ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, o.fail404 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, o.redirect ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxRedirects);
    // "timeout" bounds connecting, and any silence afterwards (see Drive); 0
    // waits for ever in both. A refused value would leave libcurl's 300 s.
    if (curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs(o.timeoutMs)) != CURLE_OK) return false;
    t->timeoutMs = o.timeoutMs;
    t->lastProgress = std::chrono::steady_clock::now();
    curl_easy_setopt(easy, CURLOPT_PROXY, o.proxy != nullptr ? o.proxy : "");
    if (o.userAgent != nullptr) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.userAgent);
    if (t->windowed) {
        t->fileSize = ProbeSize(easy);
        SetWindow(t);
    }
    return true;
}

// Lets libcurl work; waits up to WaitMs for the sockets when `wait` is set.
void Drive(Transfer* t, bool wait) {
    // A paused transfer keeps what it could not deliver, even once it has
    // finished (a file:// transfer reads the whole file in one go): resuming
    // hands it over, or as much of it as fits.
    if (t->paused && t->capacity - t->fill + t->readPos >= CURL_MAX_WRITE_SIZE) {
        t->paused = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    StartPendingWindow(t);
    if (t->finished || t->windowPending) return;
    int running = 0;
    if (wait) curl_multi_wait(t->multi, nullptr, 0, WaitMs, nullptr);
    curl_multi_perform(t->multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(t->multi, &queued)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != t->easy) continue;
        if (message->data.result == CURLE_OK && t->windowed && MoreWindows(t)) {
            t->windowPending = true;
            StartPendingWindow(t);
        } else {
            t->finished = true;
            t->result = message->data.result;
        }
    }
    if (t->finished || t->timeoutMs == 0) return;
    curl_off_t body = 0;
    long head = 0;
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
    curl_easy_getinfo(t->easy, CURLINFO_HEADER_SIZE, &head);
    const auto now = std::chrono::steady_clock::now();
    if (body + head != t->progressSeen || t->paused || t->windowPending) {
        t->progressSeen = body + head;
        t->lastProgress = now;
    } else if (now - t->lastProgress > std::chrono::milliseconds(t->timeoutMs)) {
        t->finished = true;
        t->result = CURLE_OPERATION_TIMEDOUT;
    }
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
    t->windowed = strncasecmp(o.url, "file:", 5) == 0;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->buffer == nullptr || t->multi == nullptr || t->easy == nullptr || !Configure(t, o) ||
        curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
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

int32_t KestrelQuery(void* handle, orvale::TagItem* tags) {
    auto* t = static_cast<Transfer*>(handle);
    if (t == nullptr) return 0;
    for (orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        if (item->tag != orvale::KestrelTagSize || item->data == 0) continue;
        curl_off_t length = t->fileSize;
        if (!t->windowed) curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        *reinterpret_cast<uint64_t*>(item->data) = length > 0 ? static_cast<uint64_t>(length) : 0;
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
