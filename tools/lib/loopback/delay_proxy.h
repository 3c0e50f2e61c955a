// A TCP forwarder on loopback that delays: each client connection gets its own
// connection to a fixed upstream, and every byte, in either direction, is
// passed on a fixed time after it arrived. It is a delay line, not a pause:
// bytes keep arriving while earlier ones wait, so the rate is not bounded by
// the delay. A delay of d gives a request and its answer a round trip of 2d
// on top of the loopback's own; the end of a stream is passed on late too.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "loopback/service.h"

namespace netrill_tools {

class DelayProxy {
public:
    // `upstreamHost` is an IPv4 address in dotted form; `delay` is one way.
    DelayProxy(const std::string& upstreamHost, uint16_t upstreamPort, std::chrono::milliseconds delay);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // 0 when the proxy could not be set up (or the host is not an address).
    uint16_t Port() const { return upstreamValid_ ? service_.Port() : 0; }
    int Connections() const { return service_.Connections(); }

private:
    void Forward(int client);

    sockaddr_in upstream_{};
    bool upstreamValid_ = false;
    std::chrono::milliseconds delay_;
    LoopbackService service_;  // last: its threads stop before the rest goes
};

}  // namespace netrill_tools
