// Small helpers for the platform tests: a socket-library handle that closes
// itself, and a loopback listener the tests accept on directly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

namespace platform_test {

class SocketLibrary {
public:
    SocketLibrary() {
        base_ = platform::OpenLibrary("bsdsocket.library", 0);
        if (base_) iface_ = platform::GetInterface(base_, "main", 1);
    }
    ~SocketLibrary() {
        platform::DropInterface(iface_);
        platform::CloseLibrary(base_);
    }
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;

    platform::Interface* Iface() const { return iface_; }

private:
    platform::Library* base_ = nullptr;
    platform::Interface* iface_ = nullptr;
};

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing.
class Listener {
public:
    explicit Listener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, backlog);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return port_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The next connection, or -1 when none arrives within `timeoutMs`.
    int Accept(int timeoutMs = 2000) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    platform::SocketAddressIn Address() const {
        platform::SocketAddressIn address{};
        address.length = sizeof address;
        address.family = platform::SockAF_INET;
        address.port = htons(port_);
        address.address = htonl(INADDR_LOOPBACK);
        return address;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace platform_test
