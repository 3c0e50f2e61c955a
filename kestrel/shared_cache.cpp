// The cache kestrel's transfers share (see shared_cache.h).
#include "shared_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrel {
namespace {

// One mutex guards the current pointer, each cache's users and idle handles. The per-kind locks in
// each cache are separate and serve only libcurl's share.
std::mutex cacheMutex;  // guards currentCache and every cache's users
SharedCache* currentCache = nullptr;

// libcurl passes the cache as userdata. Each kind of shared data has its own mutex, and the access
// mode is ignored, so shared readers also exclude each other.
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
    // The cache was built with placement new on malloc'd memory, so its destructor runs by hand
    // before free.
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
    // Any failed step, share creation included, destroys the half-made cache. A returned cache
    // therefore shares both TLS sessions and name lookups.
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

}  // namespace

SharedCache* AttachCache() {
    std::lock_guard lock(cacheMutex);
    // A failed creation leaves currentCache null, so the next attach tries again.
    if (currentCache == nullptr) currentCache = CreateCache();
    if (currentCache != nullptr) ++currentCache->users;
    return currentCache;
}

CURLM* TakeMulti(SharedCache* cache) {
    if (cache != nullptr) {
        std::lock_guard lock(cacheMutex);
        // The newest idle handle is popped from the end of the array.
        if (cache->idleCount > 0) return cache->idle[--cache->idleCount];
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, KeptConnections);
    return multi;
}

void ReturnMulti(SharedCache* cache, CURLM* multi) {
    CURLM* closing = multi;
    if (cache != nullptr) {
        std::lock_guard lock(cacheMutex);
        // A handle of a cache that was dropped is closed, not kept.
        if (cache == currentCache) {
            closing = nullptr;
            // When full, the oldest handle at idle[0] is closed and the rest shift down. With 16
            // kept, the 17th return closes the first one returned.
            if (cache->idleCount == KeptMultiHandles) {
                closing = cache->idle[0];
                std::memmove(cache->idle, cache->idle + 1, (KeptMultiHandles - 1) * sizeof cache->idle[0]);
                --cache->idleCount;
            }
            cache->idle[cache->idleCount++] = multi;
        }
    }
    // The handle is closed after the mutex is released, so other transfers do not wait on it.
    if (closing != nullptr) curl_multi_cleanup(closing);
}

void DetachCache(SharedCache* cache) {
    if (cache == nullptr) return;
    bool last = false;
    {
        std::lock_guard lock(cacheMutex);
        // Only a dropped cache goes with its last user. The current one stays even with no users,
        // keeping its idle handles.
        last = --cache->users == 0 && cache != currentCache;
    }
    if (last) DestroyCache(cache);
}

void DropCache() {
    SharedCache* unused = nullptr;
    CURLM* idle[KeptMultiHandles] = {};
    size_t idleCount = 0;
    {
        std::lock_guard lock(cacheMutex);
        // With no users, the whole cache goes now. Otherwise only its idle handles close here, and
        // the cache goes in DetachCache of its last user.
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
    // The copied handles are cleaned up outside the mutex, after the cache has stopped being
    // current.
    for (size_t i = 0; i < idleCount; ++i) curl_multi_cleanup(idle[i]);
    DestroyCache(unused);
}

}  // namespace kestrel
