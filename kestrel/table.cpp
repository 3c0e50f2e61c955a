// kestrel's function table and the plugin's own entry points: what the host
// and Netrill call. Every entry point is noexcept.
#include <curl/curl.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "orvale/records.h"
#include "shared_cache.h"
#include "transfer.h"
#include "transfer_end.h"
#include "transfer_run.h"

namespace kestrel {
namespace {

// The bytes held between reads, at most: four of libcurl's largest writes.
// The reader takes 16 KiB at a time, and a full buffer only pauses the
// transfer until it does; a larger one held more memory for no gain (at
// 1 MiB each, twenty transfers held 20 MiB and ran slower, from the faults
// of filling fresh buffers).
constexpr size_t BufferCapacity = 4 * CURL_MAX_WRITE_SIZE;

[[gnu::used]] const char VersionString[] = "$VER: kestrel.opx 1.0 (11.12.26)";

bool curlReady = false;  // set by InitPlugin, before any transfer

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

// What a later transfer needs to fetch a part of the version this one's
// first answer described (KestrelTagPart): zeros unless the server sends
// byte ranges, told the whole length and gave a strong validator.
void FillVersion(const Transfer* t, orvale::KestrelVersion* version) {
    *version = {};
    const FirstAnswer& first = t->first;
    if (!t->judged || t->isLocal || first.verdict != Verdict::Content || !first.totalKnown || !first.rangesAccepted ||
        first.validatorKind == netrill::ValidatorKind::None) {
        return;
    }
    version->partsAllowed = 1;
    version->validatorKind = first.validatorKind == netrill::ValidatorKind::EntityTag ? orvale::KestrelValidatorEntityTag
                                                                                     : orvale::KestrelValidatorDate;
    version->total = first.total;
    std::snprintf(version->validator, sizeof version->validator, "%s", first.validator);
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
        } else if (item->tag == orvale::KestrelTagVersion) {
            FillVersion(t, reinterpret_cast<orvale::KestrelVersion*>(item->data));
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
