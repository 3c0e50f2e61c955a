// What kestrel's transfers share: TLS sessions and name lookups through one
// share handle, and the idle multi handles with the connections they keep
// for later transfers.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <mutex>

namespace kestrel {

// The most connections a multi handle keeps for a later transfer, and the
// most idle multi handles kept; past either, the oldest is closed.
constexpr long KeptConnections = 4;
constexpr size_t KeptMultiHandles = 16;

// What transfers share: TLS sessions and name lookups through the share
// handle, whose locks libcurl calls from whichever thread drives a transfer,
// and the idle multi handles with the connections they keep. A cache that
// was dropped (DropKeptConnections) goes once its last transfer has closed.
struct SharedCache {
    CURLSH* share = nullptr;
    int users = 0;                       // transfers attached to it, under cacheMutex
    CURLM* idle[KeptMultiHandles] = {};  // under cacheMutex; the newest last
    size_t idleCount = 0;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

// The cache for a new transfer, made when there is none; null without one.
SharedCache* AttachCache();
// A multi handle for a new transfer: the newest idle one of `cache`, with
// the connections it kept, else a new one; null when libcurl cannot make one.
CURLM* TakeMulti(SharedCache* cache);
// A transfer's multi handle, its easy handle removed: kept idle for the next
// transfer while its cache is the current one and has room, else closed
// with its connections. The oldest idle handle gives way to it.
void ReturnMulti(SharedCache* cache, CURLM* multi);
// A transfer, its handles gone, leaves its cache; a dropped cache goes with
// its last transfer.
void DetachCache(SharedCache* cache);
// Closes the connections kept between transfers: at once when no transfer is
// open, else when the last of those now open closes. Later transfers start a
// new cache.
void DropCache();

}  // namespace kestrel
