// A loopback HTTP server for many connections at once, all served by one
// thread that polls every connection. The path of each request chooses its
// reply: the bytes to send, and optionally a point at which the server holds
// the rest back until the test releases it. Once every byte is sent the
// connection is closed (so a body without a length ends there); a client that
// goes away ends its connection at any point. The destructor stops the thread
// and closes everything, bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace netrill_test {

struct Reply {
    static constexpr size_t NoHold = static_cast<size_t>(-1);
    std::string bytes;
    size_t holdAt = NoHold;  // the bytes from here on wait for Release()
};

class ConcurrentServer {
public:
    using ReplyFor = std::function<Reply(const std::string& path)>;
    // `replyFor` runs on the server's thread, once per request.
    explicit ConcurrentServer(ReplyFor replyFor, int backlog = 1024);
    ~ConcurrentServer();
    ConcurrentServer(const ConcurrentServer&) = delete;
    ConcurrentServer& operator=(const ConcurrentServer&) = delete;

    uint16_t Port() const { return listener_.Port(); }
    std::string Url(const std::string& path) const;
    // Lets every held reply go on; replies of later requests are not held.
    void Release();
    int Connections() const { return accepted_.load(); }
    // The descriptors the server holds now: its listener, its wake pipe and
    // the connections it has not closed yet.
    std::set<int> Descriptors() const;
    // Waits at most `timeoutMs` until the server has no connection open.
    bool WaitIdle(int timeoutMs) const;

private:
    struct Connection;
    void Run();
    bool Step(Connection* connection, short events);
    bool ReadRequest(Connection* connection);
    bool SendSome(Connection* connection);

    ReplyFor replyFor_;
    LoopbackListener listener_;
    int wakeFds_[2] = {-1, -1};
    std::atomic<bool> released_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;  // guards open_ (closes happen under it too)
    mutable std::condition_variable idle_;
    std::set<int> open_;
    std::thread thread_;
};

}  // namespace netrill_test
