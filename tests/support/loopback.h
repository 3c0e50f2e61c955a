// Loopback endpoints for tests beyond the shared listener (loopback/listener.h):
// a listener whose accept queue is full (connects to it cannot complete), a
// port that refuses connections, and small bounded helpers for the peer's
// side. Nothing here waits without a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loopback/listener.h"

namespace netrill_test {

// The shared listener and its descriptor, by their names in test support.
using netrill_tools::ConnectLoopback;
using netrill_tools::LoopbackFamily;
using netrill_tools::LoopbackListener;
using netrill_tools::ScopedFd;

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to Port() stays pending until the queue drains. The queue is filled
// with completed connections that nobody accepts; Drain() accepts them.
class FullBacklogListener {
public:
    // On the loopback address of `family`, on `port` (0: the system's choice);
    // the queue is filled at once unless `fill` is false (see Fill).
    explicit FullBacklogListener(LoopbackFamily family = LoopbackFamily::Ipv4, uint16_t port = 0, bool fill = true);
    uint16_t Port() const { return listener_.Port(); }
    // Fills the queue, for a listener that first served a connection of its own.
    void Fill();
    // True when a probe connect could not complete: the queue is full.
    bool Full() const { return full_; }
    // Accepts and closes every queued connection, so pending connects get in.
    void Drain();
    // Accepts one connection within `timeoutMs`, for the caller to serve.
    ScopedFd Accept(int timeoutMs) { return listener_.Accept(timeoutMs); }

private:
    LoopbackFamily family_;
    LoopbackListener listener_;
    std::vector<ScopedFd> fillers_;
    std::vector<ScopedFd> accepted_;
    bool full_ = false;
};

// A port on 127.0.0.1 that is bound and not listening: connects to it are
// refused, and no other test can take the port while this lives.
class RefusingPort {
public:
    RefusingPort();
    uint16_t Port() const { return port_; }

private:
    ScopedFd fd_;
    uint16_t port_ = 0;
};

// Waits until `fd` is readable (data or end), at most `timeoutMs`.
bool WaitReadable(int fd, int timeoutMs);
// Reads until `count` bytes have arrived, the peer closes, or `timeoutMs` has
// passed; returns what arrived.
std::string ReceiveUpTo(int fd, size_t count, int timeoutMs);
// Writes all of `data` (blocking). False on failure.
bool SendText(int fd, const std::string& data);
// Sets SO_SNDBUF or SO_RCVBUF of a descriptor.
void SetSendBuffer(int fd, int bytes);
void SetReceiveBuffer(int fd, int bytes);

// Number of descriptors this process has open, and of its threads.
int OpenDescriptorCount();
int ThreadCount();
// The count once it equals `expected`, or the last one seen within a second:
// a thread or descriptor just ended may stay listed for a moment.
int SettledCount(int (*count)(), int expected);
// Waits until `done` holds, looking every millisecond, at most `timeoutMs`;
// false when it never did.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Holds dups of /dev/null until the lowest free descriptor is above `floor`,
// so that the next socket gets a number above it; closes them at the end.
class DescriptorFloor {
public:
    explicit DescriptorFloor(int floor);
    ~DescriptorFloor();
    DescriptorFloor(const DescriptorFloor&) = delete;
    DescriptorFloor& operator=(const DescriptorFloor&) = delete;

private:
    std::vector<int> held_;
};

}  // namespace netrill_test
