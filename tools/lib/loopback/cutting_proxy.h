// A TCP forwarder on loopback that cuts: each client connection gets its own
// connection to a fixed upstream, bytes pass both ways, and after every
// `cutAfter` bytes forwarded to the client both sides are closed. The client
// sees a server that drops in the middle of a body, whatever the server is.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "loopback/service.h"

namespace netrill_tools {

class CuttingProxy {
public:
    // `upstreamHost` is an IPv4 address in dotted form; `cutAfter` 0 never cuts.
    CuttingProxy(const std::string& upstreamHost, uint16_t upstreamPort, uint64_t cutAfter);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    // 0 when the proxy could not be set up (or the host is not an address).
    uint16_t Port() const { return upstreamValid_ ? service_.Port() : 0; }
    int Connections() const { return service_.Connections(); }
    // Connections ended by a cut so far.
    int Cuts() const { return cuts_.load(); }

private:
    void Forward(int client);

    sockaddr_in upstream_{};
    bool upstreamValid_ = false;
    uint64_t cutAfter_;
    std::atomic<int> cuts_{0};
    LoopbackService service_;  // last: its threads stop before the rest goes
};

}  // namespace netrill_tools
