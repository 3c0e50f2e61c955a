// Real loopback endpoints for tests, over POSIX sockets directly: listeners on
// 127.0.0.1 with a port of the system's choosing, a listener whose accept queue
// is full (connects to it cannot complete), a port that refuses connections,
// and small bounded helpers for the peer's side. Nothing here waits without a
// bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace netrill_test {

// Owns one descriptor; closes it at the end of its scope.
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() { Reset(); }
    ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept;
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A listening TCP socket on 127.0.0.1.
class LoopbackListener {
public:
    // `receiveBuffer` > 0 sets SO_RCVBUF, which accepted connections inherit.
    explicit LoopbackListener(int backlog = 16, int receiveBuffer = 0);

    uint16_t Port() const { return port_; }
    int Fd() const { return fd_.Get(); }
    // The next connection within `timeoutMs`, or an invalid ScopedFd.
    ScopedFd Accept(int timeoutMs = 2000);
    void Close() { fd_.Reset(); }

private:
    ScopedFd fd_;
    uint16_t port_ = 0;
};

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to Port() stays pending until the queue drains. The queue is filled
// with completed connections that nobody accepts; Drain() accepts them.
class FullBacklogListener {
public:
    FullBacklogListener();
    uint16_t Port() const { return listener_.Port(); }
    // True when a probe connect could not complete: the queue is full.
    bool Full() const { return full_; }
    // Accepts and closes every queued connection, so pending connects get in.
    void Drain();

private:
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

// A blocking client connection to 127.0.0.1:port, or an invalid ScopedFd.
ScopedFd ConnectLoopback(uint16_t port);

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
