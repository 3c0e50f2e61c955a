/*
 * Runs a loopback HTTP server on one thread whose connections follow scripts in order. The n-th
 * accepted connection gets the n-th Script, and later connections are accepted and closed
 * unserved. A script's steps send bytes, pause, stall, read a further request, hold the socket,
 * wait for Release, or reset. The thread serves one connection at a time and records request heads
 * and accept times under mutex_ for the test thread. A wake pipe breaks the blocking poll so the
 * destructor can stop and join; each wait in Serve checks stopping_ in short steps.
 */
#include "support/scripted_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace netrill_test {
namespace {

// Every wait while serving rechecks stopping_ at least this often.
constexpr int PollStepMs = 20;

}  // namespace

std::string PatternBytes(uint64_t offset, size_t n) {
    std::string out(n, '\0');
    // Each byte depends only on its absolute offset, so chunks built at different offsets join
    // into one continuous pattern.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(PatternByte(offset + i));
    return out;
}

std::string OkResponse(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string FoundResponse(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

std::string Chunk(const std::string& data) {
    char line[32];
    // The size is written in lowercase hex: a 26-byte chunk begins "1a\r\n".
    std::snprintf(line, sizeof line, "%zx\r\n", data.size());
    return line + data + "\r\n";
}

std::string ChunkedBody(const std::string& body, size_t size) {
    std::string out;
    // A 10-byte body with size 4 gives chunks of 4, 4 and 2 bytes, then the zero-size terminator.
    for (size_t at = 0; at < body.size(); at += size) out += Chunk(body.substr(at, size));
    return out + "0\r\n\r\n";
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts)
    : ScriptedServer(std::move(scripts), LoopbackFamily::Ipv4) {}

ScriptedServer::ScriptedServer(std::vector<Script> scripts, LoopbackFamily family, uint16_t port)
    : family_(family), listener_(family, 16, port), scripts_(std::move(scripts)) {
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    // The thread starts last, once the wake pipe and the scripts are in place.
    thread_ = std::thread([this] { Run(); });
}

void ScriptedServer::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the lock, so an Await that has just checked it cannot miss the notify.
    releasedFlag_ = true;
    released_.notify_all();
}

bool ScriptedServer::SendOnHeld(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool sent = true;
    for (const ScopedFd& fd : held_) {
        // Every held connection gets the bytes even after one fails; the result is true only if
        // each took them all in one send. MSG_NOSIGNAL turns a closed peer into an error instead
        // of SIGPIPE.
        sent = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) && sent;
    }
    return sent;
}

ScriptedServer::~ScriptedServer() {
    // stopping_ is set first, then Release frees any Await, then a byte on the pipe wakes the poll
    // in Run, so join can return.
    stopping_ = true;
    Release();
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
    thread_.join();
    if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
}

std::string ScriptedServer::Url(const std::string& path) const {
    // An IPv6 literal must be bracketed in a URL.
    const char* host = family_ == LoopbackFamily::Ipv4 ? "127.0.0.1" : "[::1]";
    return std::string("http://") + host + ":" + std::to_string(Port()) + path;
}

std::vector<std::string> ScriptedServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int ScriptedServer::Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(held_.size());
}

std::vector<std::chrono::steady_clock::time_point> ScriptedServer::AcceptTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return acceptTimes_;
}

void ScriptedServer::Run() {
    size_t next = 0;
    while (!stopping_) {
        pollfd fds[2] = {{listener_.Fd(), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // The wake byte is never read, but once stopping_ is set the loop ends anyway.
        if (::poll(fds, 2, -1) <= 0 || stopping_) continue;
        ScopedFd fd = listener_.Accept(0);
        if (!fd.Valid()) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            acceptTimes_.push_back(std::chrono::steady_clock::now());
        }
        connections_++;
        // Connections beyond the scripts are still counted and timed.
        if (next < scripts_.size()) Serve(fd.Get(), scripts_[next++]);
        std::unique_lock<std::mutex> lock(mutex_);
        // Hold pushes this connection's descriptor last, so comparing with back() shows whether
        // Serve kept it.
        if (!held_.empty() && held_.back().Get() == fd.Get()) {
            (void)fd.Release();  // held: closed when the server stops
        } else {
            lock.unlock();
            fd.Reset();
            // closed_ counts only the connections this loop closed itself.
            closed_++;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
}

// Reads one request head and records it; false when the client closed
// before sending a byte.
bool ScriptedServer::ReadRequest(int fd) {
    // The request head, read with a bound so a silent client cannot hold us.
    std::string request;
    // Reading stops at the blank line, at end-of-file or an error, on stop, or after 5 seconds; a
    // partial head is still recorded.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, PollStepMs) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    // Also false when the deadline passes with nothing received.
    if (request.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    return true;
}

void ScriptedServer::Serve(int fd, const Script& script) {
    if (!ReadRequest(fd)) {
        // A client that closed at once still shows as a connection with no request.
        std::lock_guard<std::mutex> lock(mutex_);
        // The empty entry still stands for the connection in requests_.
        requests_.emplace_back();
        return;
    }
    // Returns false on a send error, or when stopping cut the send short.
    auto sendAll = [&](const char* data, size_t n) {
        while (n > 0 && !stopping_) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, PollStepMs) <= 0) continue;
            ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<size_t>(sent);
        }
        return n == 0;
    };
    auto pause = [&](int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            // Sleeps in pieces of at most 5 ms, so a stop is seen quickly.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
        }
    };
    for (const Step& step : script) {
        switch (step.kind) {
            case Step::Kind::Send: {
                // With pieceSize 0, the bytes go as one piece. With 10 bytes and pieceSize 4,
                // pieces of 4, 4 and 2 are sent, with a pause after each, the last included.
                size_t piece = step.pieceSize == 0 ? step.bytes.size() : step.pieceSize;
                for (size_t at = 0; at < step.bytes.size(); at += piece) {
                    if (!sendAll(step.bytes.data() + at, std::min(piece, step.bytes.size() - at))) return;
                    if (step.pieceSize != 0 && step.pauseMs > 0) pause(step.pauseMs);
                }
                break;
            }
            case Step::Kind::Pause: pause(step.pauseMs); break;
            case Step::Kind::Pattern: {
                // Sent in chunks of up to 64 KiB, each built at its own absolute offset.
                for (uint64_t at = 0; at < step.patternBytes;) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(65536, step.patternBytes - at));
                    std::string chunk = PatternBytes(at, n);
                    if (!sendAll(chunk.data(), n)) return;
                    at += n;
                }
                break;
            }
            case Step::Kind::Stall: {
                // Reads and discards input and never answers, until the client closes or the
                // server stops; the return then closes the connection.
                while (!stopping_) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, PollStepMs) > 0) {
                        char sink[4096];
                        if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
                    }
                }
                return;
            }
            case Step::Kind::NextRequest:
                if (!ReadRequest(fd)) return;
                break;
            case Step::Kind::Hold: {
                std::lock_guard<std::mutex> lock(mutex_);
                // held_ takes the descriptor, and Run then releases its ScopedFd.
                held_.emplace_back(fd);
                return;
            }
            case Step::Kind::Await: {
                std::unique_lock<std::mutex> lock(mutex_);
                // No timeout here; the destructor's Release also ends this wait.
                released_.wait(lock, [this] { return releasedFlag_; });
                break;
            }
            case Step::Kind::Reset: {
                // Linger on with a zero time makes the close in Run send a reset instead of an
                // orderly shutdown.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                return;
            }
        }
    }
}

}  // namespace netrill_test
