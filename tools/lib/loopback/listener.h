// The one loopback listener of the tests, the tools and the benchmarks: a TCP
// socket bound to 127.0.0.1 (or ::1) on a port of the system's choosing, listening, with
// a bounded accept. Beside it the small pieces every loopback peer needs: a
// descriptor that closes itself, a bound port that does not listen, and a
// blocking client connection.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace netrill_tools {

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

// The address of a port on 127.0.0.1, for bind and connect.
sockaddr_in LoopbackSockaddr(uint16_t port);

// Which loopback address: 127.0.0.1 or ::1.
enum class LoopbackFamily { Ipv4, Ipv6 };

// A TCP socket bound to 127.0.0.1 on a port of the system's choosing, not
// listening; `*port` gets the port. Invalid when the bind fails.
ScopedFd BindLoopback(uint16_t* port);
// A TCP socket bound to the loopback address of `family` on `port` (0: the
// system's choice), not listening; `*bound` gets the port. Invalid when the
// bind fails, e.g. because the port is taken.
ScopedFd BindLoopbackAt(LoopbackFamily family, uint16_t port, uint16_t* bound);

// A listening TCP socket on 127.0.0.1 (or ::1). Port() is 0 when it could not
// be set up.
class LoopbackListener {
public:
    // `receiveBuffer` > 0 sets SO_RCVBUF, which accepted connections inherit.
    explicit LoopbackListener(int backlog = 16, int receiveBuffer = 0);
    // On the loopback address of `family`, on `port` (0: the system's choice).
    LoopbackListener(LoopbackFamily family, int backlog, uint16_t port = 0);

    uint16_t Port() const { return port_; }
    int Fd() const { return fd_.Get(); }
    // The next connection within `timeoutMs`, or an invalid ScopedFd.
    ScopedFd Accept(int timeoutMs = 2000);
    void Close() { fd_.Reset(); }

private:
    ScopedFd fd_;
    uint16_t port_ = 0;
};

// A blocking client connection to 127.0.0.1:port, or an invalid ScopedFd.
ScopedFd ConnectLoopback(uint16_t port);
// A client socket of `family` whose connect to the loopback address on `port`
// has been started without waiting; invalid when it failed at once.
ScopedFd StartLoopbackConnect(LoopbackFamily family, uint16_t port);

}  // namespace netrill_tools
