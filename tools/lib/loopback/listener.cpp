/*
 * Builds loopback sockets from plain socket calls: LoopbackAddressOf fills the address for either
 * family, BindLoopbackAt binds and reads back the port, and both LoopbackListener constructors add
 * listen on top of it. Every descriptor travels in a ScopedFd, so each failure path returns an
 * invalid one and a partly set-up socket is closed by its destructor. A listener's port stays 0
 * unless every step succeeded.
 */
#include "loopback/listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace netrill_tools {

sockaddr_in LoopbackSockaddr(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // htonl and htons put the address and port in network byte order, as bind and connect expect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

namespace {

// The loopback address of `family` on `port`; its length.
socklen_t LoopbackAddressOf(LoopbackFamily family, uint16_t port, sockaddr_storage* out) {
    *out = sockaddr_storage{};
    // Any family other than Ipv4 is built as IPv6; the length returned is what bind, getsockname
    // and connect take.
    if (family == LoopbackFamily::Ipv4) {
        *reinterpret_cast<sockaddr_in*>(out) = LoopbackSockaddr(port);
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    return sizeof *in6;
}

int FamilyOf(LoopbackFamily family) { return family == LoopbackFamily::Ipv4 ? AF_INET : AF_INET6; }

}  // namespace

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
    // Reset closes the descriptor held so far before taking over the other's, and Release leaves
    // the other at -1 so its destructor closes nothing.
    if (this != &other) Reset(other.Release());
    return *this;
}

int ScopedFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void ScopedFd::Reset(int fd) {
    // Only non-negative descriptors are closed, so an invalid ScopedFd can be reset or destroyed
    // any number of times.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ScopedFd BindLoopback(uint16_t* port) { return BindLoopbackAt(LoopbackFamily::Ipv4, 0, port); }

ScopedFd BindLoopbackAt(LoopbackFamily family, uint16_t port, uint16_t* bound) {
    ScopedFd fd(::socket(FamilyOf(family), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fd;
    sockaddr_storage address;
    socklen_t length = LoopbackAddressOf(family, port, &address);
    // getsockname reads back what was bound, which is how a requested port of 0 becomes the real
    // port.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return ScopedFd();
    }
    // Both forms keep the port at the same place.
    *bound = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

LoopbackListener::LoopbackListener(LoopbackFamily family, int backlog, uint16_t port) {
    uint16_t bound = 0;
    fd_ = BindLoopbackAt(family, port, &bound);
    // On any failure the socket is closed and port_ stays 0, the sign callers test.
    if (fd_.Valid() && ::listen(fd_.Get(), backlog) == 0) {
        port_ = bound;
    } else {
        fd_.Reset();
    }
}

LoopbackListener::LoopbackListener(int backlog, int receiveBuffer) {
    uint16_t port = 0;
    fd_ = BindLoopback(&port);
    if (!fd_.Valid()) return;
    // SO_RCVBUF is set before listen; a failing setsockopt is ignored and the system's size kept.
    if (receiveBuffer > 0) ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::listen(fd_.Get(), backlog) != 0) {
        fd_.Reset();
        return;
    }
    port_ = port;
}

ScopedFd LoopbackListener::Accept(int timeoutMs) {
    pollfd entry{fd_.Get(), POLLIN, 0};
    // A timeout or poll error gives an invalid ScopedFd; a failed accept4 does too, since it
    // returns -1.
    if (::poll(&entry, 1, timeoutMs) != 1) return ScopedFd();
    return ScopedFd(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

ScopedFd ConnectLoopback(uint16_t port) {
    ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackSockaddr(port);
    if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return ScopedFd();
    return fd;
}

ScopedFd StartLoopbackConnect(LoopbackFamily family, uint16_t port) {
    ScopedFd fd(::socket(FamilyOf(family), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage address;
    const socklen_t length = LoopbackAddressOf(family, port, &address);
    // The socket is non-blocking, so connect normally fails with EINPROGRESS; only other errors
    // count as failure, and the caller must wait for writability to learn the outcome.
    if (!fd.Valid() ||
        (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS))
        return ScopedFd();
    return fd;
}

}  // namespace netrill_tools
