// The frame shared by the loopback peers of the tools, the benchmarks and the
// tests that serve many connections: a listener, a thread that accepts, one
// thread per accepted connection (so a connection that goes silent never holds
// up the next one), and a stop that is bounded. Beside it the steps every
// connection thread takes: reading a request head, sending under the stop,
// waiting in silence, and ending a connection by close or reset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "loopback/listener.h"

namespace netrill_tools {

// How a peer ends a connection before its reply is complete.
enum class ConnectionEnd {
    Close,   // an orderly close: the client sees the end of the stream
    Reset,   // SO_LINGER 0, then close: the client sees a reset
    Silent,  // nothing more is sent; held open until the client closes or the peer stops
};

class LoopbackService {
public:
    // `serve` runs on a thread of its own for each connection, with the
    // connection's descriptor and its number (1 for the first accepted). It
    // must return soon after Stopping() turns true; the service closes the
    // descriptor afterwards.
    using Serve = std::function<void(int fd, int connection)>;

    explicit LoopbackService(int backlog = 128);
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    // Starts accepting; call once, after the owner is ready to serve.
    void Start(Serve serve);
    // Stops accepting, waits for every connection thread to return, and
    // closes the listener. The owner calls it before its own members go.
    void Stop();

    uint16_t Port() const { return listener_.Port(); }
    int Connections() const { return connections_.load(); }
    bool Stopping() const { return stopping_.load(); }

    // The request head, up to and including its empty line; bounded by five
    // seconds, the stop, and 64 KiB. Empty when the client sent none. Bytes
    // read past the empty line (the start of a next request on a kept
    // connection) go to `*carry`, which the next call reads first; without a
    // `carry` they are dropped.
    std::string ReadHead(int fd, std::string* carry = nullptr) const;
    // Sends all of `data`, waiting for room in steps so that a stop is seen.
    // False when the peer went away or the service stops. `*sent` (when
    // given) gets the bytes that went out, all or fewer.
    bool SendAll(int fd, const char* data, size_t n, size_t* sent = nullptr) const;
    // Ends the connection as `end` says; Silent returns only once the client
    // has closed or the service stops. The descriptor is closed by the caller.
    void End(int fd, ConnectionEnd end) const;

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void Run();
    void ReapFinished();

    LoopbackListener listener_;
    int wakeFds_[2] = {-1, -1};
    Serve serve_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::list<Worker> workers_;
    std::thread acceptor_;
};

}  // namespace netrill_tools
