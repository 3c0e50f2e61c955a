// The pool of kept connections: a fixed table of KeptInAll slots under one
// lock. Connections past their idle time are closed lazily, on every call
// that looks at the table; StopConnectionPool, at shut-down, closes the rest,
// so no thread is needed to watch the clock.
#include "net/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/plugin_state.h"
#include "base/test_hooks.h"
#include "net/clock.h"
#include "net/setup.h"

namespace netrill {
namespace {

struct KeptSlot {
    char* key = nullptr;  // "keptkey"; null: the slot is free
    TcpConnection* conn = nullptr;
    uint64_t order = 0;     // larger: kept later
    int64_t expiresAt = 0;  // on the pool's clock
};

struct Pool {
    platform::SignalSemaphore* lock = nullptr;
    KeptSlot slots[KeptInAll];
    uint64_t nextOrder = 1;
};

Pool thePool;

int64_t PoolNow() { return MonotonicMicros() + test_hooks::PoolClockStep(); }

class PoolGuard {
public:
    PoolGuard() { platform::ObtainSemaphore(thePool.lock); }
    ~PoolGuard() { platform::ReleaseSemaphore(thePool.lock); }
    PoolGuard(const PoolGuard&) = delete;
    PoolGuard& operator=(const PoolGuard&) = delete;
};

// Closes the slot's connection (its socket is released: no handle is
// needed) and frees the slot. Under the lock.
void CloseSlot(KeptSlot* slot) {
    ConnectionDestroy(slot->conn);
    host::Free(slot->key);
    *slot = KeptSlot{};
}

// Under the lock.
void CloseExpired() {
    const int64_t now = PoolNow();
    for (KeptSlot& slot : thePool.slots) {
        if (slot.key != nullptr && slot.expiresAt <= now) CloseSlot(&slot);
    }
}

bool Matches(const KeptSlot& slot, const char* key) {
    return slot.key != nullptr && (key == nullptr || std::strcmp(slot.key, key) == 0);
}

// The oldest slot in use under `key` (null: any key), and how many there are.
KeptSlot* OldestOf(const char* key, int* count) {
    KeptSlot* oldest = nullptr;
    *count = 0;
    for (KeptSlot& slot : thePool.slots) {
        if (!Matches(slot, key)) continue;
        *count += 1;
        if (oldest == nullptr || slot.order < oldest->order) oldest = &slot;
    }
    return oldest;
}

// Under the lock: a free slot, once the key and the pool are below their limits.
KeptSlot* MakeRoom(const char* key) {
    int count = 0;
    KeptSlot* oldest = OldestOf(key, &count);
    if (count >= KeptPerKey) CloseSlot(oldest);
    oldest = OldestOf(nullptr, &count);
    if (count >= KeptInAll) CloseSlot(oldest);
    for (KeptSlot& slot : thePool.slots) {
        if (slot.key == nullptr) return &slot;
    }
    return nullptr;  // cannot happen: a slot was freed above when all were in use
}

// Takes the most recently kept connection under `key` out of the table.
TcpConnection* TakeNewest(const char* key) {
    PoolGuard guard;
    CloseExpired();
    KeptSlot* newest = nullptr;
    for (KeptSlot& slot : thePool.slots) {
        if (Matches(slot, key) && (newest == nullptr || slot.order > newest->order)) newest = &slot;
    }
    if (newest == nullptr) return nullptr;
    TcpConnection* conn = newest->conn;
    newest->conn = nullptr;
    CloseSlot(newest);
    return conn;
}

}  // namespace

bool StartConnectionPool() {
    if (thePool.lock == nullptr) thePool.lock = platform::CreateSemaphore();
    return thePool.lock != nullptr;
}

void StopConnectionPool() {
    EmptyConnectionPool();
    platform::DeleteSemaphore(thePool.lock);
    thePool.lock = nullptr;
}

void EmptyConnectionPool() {
    if (thePool.lock == nullptr) return;
    PoolGuard guard;
    for (KeptSlot& slot : thePool.slots) {
        if (slot.key != nullptr) CloseSlot(&slot);
    }
}

void KeepConnection(const char* key, TcpConnection* conn, uint32_t idleSeconds) {
    const uint32_t seconds = std::min(idleSeconds, KeptIdleSeconds);
    char* keyCopy = nullptr;
    if (thePool.lock != nullptr && seconds > 0) {
        const size_t size = std::strlen(key) + 1;
        keyCopy = static_cast<char*>(host::Alloc(size, host::Clear::No, "keptkey"));
        if (keyCopy != nullptr) std::memcpy(keyCopy, key, size);
    }
    // Released, the socket belongs to no thread's handle until one obtains it.
    if (keyCopy == nullptr || !ReleaseConnectionSocket(conn)) {
        host::Free(keyCopy);
        ConnectionDestroy(conn);
        return;
    }
    PoolGuard guard;
    CloseExpired();
    KeptSlot* slot = MakeRoom(keyCopy);
    slot->key = keyCopy;
    slot->conn = conn;
    slot->order = thePool.nextOrder++;
    slot->expiresAt = PoolNow() + static_cast<int64_t>(seconds) * 1000000;
}

TcpConnection* TakeKeptConnection(const char* key, platform::Interface* iface) {
    if (thePool.lock == nullptr) return nullptr;
    for (;;) {
        TcpConnection* conn = TakeNewest(key);
        if (conn == nullptr) return nullptr;
        // A server that closed a kept connection, or sent on it unasked, has
        // made it unfit for a request: it is closed, and the next one tried.
        if (ObtainConnectionSocket(conn, iface) && SocketIsQuiet(conn)) {
            conn->receive.bytesSent = 0;
            conn->receive.bytesConsumed = 0;
            return conn;
        }
        ConnectionDestroy(conn);
    }
}

int KeptConnectionCount(const char* key) {
    if (thePool.lock == nullptr) return 0;
    PoolGuard guard;
    CloseExpired();
    int count = 0;
    OldestOf(key, &count);
    return count;
}

}  // namespace netrill
