#include "loopback/listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netrill_tools {

sockaddr_in LoopbackSockaddr(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int ScopedFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void ScopedFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ScopedFd BindLoopback(uint16_t* port) {
    ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fd;
    sockaddr_in address = LoopbackSockaddr(0);
    socklen_t length = sizeof address;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return ScopedFd();
    }
    *port = ntohs(address.sin_port);
    return fd;
}

LoopbackListener::LoopbackListener(int backlog, int receiveBuffer) {
    uint16_t port = 0;
    fd_ = BindLoopback(&port);
    if (!fd_.Valid()) return;
    if (receiveBuffer > 0) ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::listen(fd_.Get(), backlog) != 0) {
        fd_.Reset();
        return;
    }
    port_ = port;
}

ScopedFd LoopbackListener::Accept(int timeoutMs) {
    pollfd entry{fd_.Get(), POLLIN, 0};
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

}  // namespace netrill_tools
