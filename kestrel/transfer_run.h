// The life of one transfer: the open tag list read, the transfer started
// (libcurl's easy handle on a multi handle of its own, or a local file),
// driven a little further by every read and wait, and destroyed.
#pragma once

#include <cstdint>

#include "orvale/records.h"
#include "transfer.h"

namespace kestrel {

// What an open's tag list asks for.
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
    const orvale::KestrelPart* part = nullptr;
};

OpenTags ReadOpenTags(const orvale::TagItem* tags);
// Starts the transfer `o` asks for; false when it could not start (the
// transfer may still have failed on its own, with a reason, and be finished).
bool Start(Transfer* t, const OpenTags& o);
// Lets the transfer work; waits a few milliseconds for data when `wait` is set.
void Drive(Transfer* t, bool wait);
// Ends the transfer, whatever it is doing, and frees it.
void Destroy(Transfer* t);

}  // namespace kestrel
