// The locks of a file's record: a semaphore made and deleted through the
// platform, and a guard that holds one for a scope.
#pragma once

#include "platform/platform.h"

namespace netrill {

inline platform::SignalSemaphore* CreateLock() { return platform::CreateSemaphore(); }
inline void DeleteLock(platform::SignalSemaphore* lock) { platform::DeleteSemaphore(lock); }

// Holds a semaphore for a scope.
class LockGuard {
public:
    explicit LockGuard(platform::SignalSemaphore* lock) : lock_(lock) { platform::ObtainSemaphore(lock_); }
    ~LockGuard() { platform::ReleaseSemaphore(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    platform::SignalSemaphore* lock_;
};

}  // namespace netrill
