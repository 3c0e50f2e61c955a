// A scripted HTTP peer on 127.0.0.1 for tests. Each accepted connection, in
// turn, follows the next script: it reads the request (up to the empty line
// that ends the head), records its bytes, then performs the script's steps:
// send bytes (optionally cut into pieces), pause, stream a generated body,
// stall, close or reset; read the next request on the same connection, as a
// server that keeps connections does; or hold the connection open while
// serving the next ones. A connection with no script left is closed at once.
// The server runs on its own thread; the destructor stops it, bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace netrill_test {

struct Step {
    enum class Kind { Send, Pause, Pattern, Stall, Reset, NextRequest, Hold, Await } kind = Kind::Send;
    std::string bytes;          // Send
    size_t pieceSize = 0;       // Send: 0 sends in one go, otherwise in pieces of this size
    int pauseMs = 0;            // Pause, and between pieces of Send
    uint64_t patternBytes = 0;  // Pattern: this many bytes of PatternByte(i)

    static Step Of(Kind kind) {
        Step s;
        s.kind = kind;
        return s;
    }
    static Step Send(std::string b, size_t piece = 0, int pauseMs = 0) {
        Step s;
        s.bytes = std::move(b);
        s.pieceSize = piece;
        s.pauseMs = pauseMs;
        return s;
    }
    static Step Pause(int ms) {
        Step s;
        s.kind = Kind::Pause;
        s.pauseMs = ms;
        return s;
    }
    static Step Pattern(uint64_t n) {
        Step s;
        s.kind = Kind::Pattern;
        s.patternBytes = n;
        return s;
    }
    // Keeps the connection open without sending, until the client closes or
    // the server stops.
    static Step Stall() { return Of(Kind::Stall); }
    static Step Reset() { return Of(Kind::Reset); }
    // Reads and records the next request head on this connection; the
    // script ends when the client closes first.
    static Step NextRequest() { return Of(Kind::NextRequest); }
    // Leaves the connection open, neither reading nor sending, until the
    // server stops, and goes on to accept the next connection.
    static Step Hold() { return Of(Kind::Hold); }
    // Waits, neither reading nor sending, until the test calls Release() (or
    // the server stops), then goes on with the script.
    static Step Await() { return Of(Kind::Await); }
};

using Script = std::vector<Step>;

// The deterministic body byte at offset i.
inline uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 11) * 7 + 13) & 0xff); }
std::string PatternBytes(uint64_t offset, size_t n);

// "HTTP/1.1 200 OK\r\nContent-Length: <n>\r\n\r\n" + body.
std::string OkResponse(const std::string& body);
// "HTTP/1.1 302 Found" to `location`, with an empty body.
std::string FoundResponse(const std::string& location);
// One chunk of chunked coding: the size in hexadecimal, CRLF, the data, CRLF.
std::string Chunk(const std::string& data);
// `body` in chunks of `size` bytes, then the last, empty, chunk.
std::string ChunkedBody(const std::string& body, size_t size);

class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Script> scripts);
    // Listening on the loopback address of `family`, on `port` (0: the
    // system's choice; Port() is 0 when it was taken). Url() writes ::1 as "[::1]".
    ScriptedServer(std::vector<Script> scripts, LoopbackFamily family, uint16_t port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t Port() const { return listener_.Port(); }
    std::string Url(const std::string& path = "/") const;
    // The request heads received so far, in order: one per connection, and
    // one more for each NextRequest step.
    std::vector<std::string> Requests() const;
    int Connections() const { return connections_.load(); }
    // When each connection so far was accepted, in order.
    std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;
    // Ends every Await step, now and later.
    void Release();
    // Sends `bytes` on every connection held so far (Hold); false when a
    // send failed.
    bool SendOnHeld(const std::string& bytes);
    // Connections whose script has ended and which the server has closed.
    int Closed() const { return closed_.load(); }
    // Connections held so far (Hold).
    int Held() const;

private:
    void Run();
    void Serve(int fd, const Script& script);
    bool ReadRequest(int fd);

    LoopbackFamily family_ = LoopbackFamily::Ipv4;
    LoopbackListener listener_;
    int wakeFds_[2] = {-1, -1};
    std::vector<Script> scripts_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::chrono::steady_clock::time_point> acceptTimes_;  // under mutex_
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
    std::vector<ScopedFd> held_;  // under mutex_
    std::atomic<bool> stopping_{false};
    std::condition_variable released_;
    bool releasedFlag_ = false;  // under mutex_
    std::thread thread_;
};

}  // namespace netrill_test
