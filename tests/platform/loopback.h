// Small helpers for the platform tests: a socket-library handle that closes
// itself, and the platform's address of a loopback port. The listener the
// tests accept on directly is the shared one (loopback/listener.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "loopback/listener.h"
#include "platform/platform.h"

namespace netrill_test {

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

// The platform's address of a port on 127.0.0.1, as its sockets take it.
inline platform::SocketAddressIn LoopbackAddress(uint16_t port) {
    platform::SocketAddressIn address{};
    address.length = sizeof address;
    address.family = platform::SockAF_INET;
    address.port = htons(port);
    address.address = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace netrill_test
