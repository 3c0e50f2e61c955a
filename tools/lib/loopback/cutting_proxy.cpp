// The cutting proxy: one thread per client polls the client and its upstream
// connection and copies what is readable on one to the other. The downstream
// copy takes no more than the bytes left before the next cut, so a cut falls
// exactly `cutAfter` bytes in.
#include "loopback/cutting_proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace netrill_tools {

CuttingProxy::CuttingProxy(const std::string& upstreamHost, uint16_t upstreamPort, uint64_t cutAfter)
    : cutAfter_(cutAfter) {
    upstream_ = LoopbackSockaddr(upstreamPort);
    upstreamValid_ = ::inet_pton(AF_INET, upstreamHost.c_str(), &upstream_.sin_addr) == 1;
    if (upstreamValid_) service_.Start([this](int fd, int) { Forward(fd); });
}

CuttingProxy::~CuttingProxy() { service_.Stop(); }

void CuttingProxy::Forward(int client) {
    ScopedFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!upstream.Valid() ||
        ::connect(upstream.Get(), reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        return;
    }
    const uint64_t budget = cutAfter_ > 0 ? cutAfter_ : std::numeric_limits<uint64_t>::max();
    uint64_t downstream = 0;
    std::vector<char> buffer(256 * 1024);
    bool upstreamOpen = true;
    while (!service_.Stopping()) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream.Get(), static_cast<short>(upstreamOpen ? POLLIN : 0), 0}};
        if (::poll(fds, 2, 20) <= 0) continue;
        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;  // the client went: so does its upstream
            if (!service_.SendAll(upstream.Get(), buffer.data(), static_cast<size_t>(n))) return;
        }
        if (fds[1].revents != 0) {
            const size_t room = static_cast<size_t>(std::min<uint64_t>(buffer.size(), budget - downstream));
            const ssize_t n = ::recv(upstream.Get(), buffer.data(), room, 0);
            if (n <= 0) {
                // The server's end passes to the client as it came.
                ::shutdown(client, SHUT_WR);
                upstreamOpen = false;
                continue;
            }
            if (!service_.SendAll(client, buffer.data(), static_cast<size_t>(n))) return;
            downstream += static_cast<uint64_t>(n);
            if (downstream >= budget) {
                ++cuts_;
                return;  // both descriptors close on the way out
            }
        }
    }
}

}  // namespace netrill_tools
