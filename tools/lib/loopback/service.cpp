/*
 * Runs a listener with one acceptor thread and one thread per connection, all sharing the
 * stopping_ flag. Stop sets the flag, writes a byte to a pipe so the acceptor's poll wakes, then
 * joins the acceptor before the workers, so the worker list no longer changes while it is walked.
 * The connection helpers poll in 20 ms steps, so each notices a stop within one step.
 */
#include "loopback/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace netrill_tools {
namespace {

// The longest a connection thread waits before it looks at the stop again.
constexpr int PollStepMs = 20;

}  // namespace

LoopbackService::LoopbackService(int backlog) : listener_(backlog) {
    // Without the pipe Start refuses to run, since Stop could not wake the acceptor.
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
}

LoopbackService::~LoopbackService() {
    Stop();
    if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
}

void LoopbackService::Start(Serve serve) {
    // Does nothing when the listener failed, the pipe is missing or an acceptor already runs; a
    // second call keeps the first callback.
    if (listener_.Port() == 0 || wakeFds_[0] < 0 || acceptor_.joinable()) return;
    serve_ = std::move(serve);
    acceptor_ = std::thread([this] { Run(); });
}

void LoopbackService::Stop() {
    stopping_ = true;
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended: nobody adds to the list any more.
    for (Worker& worker : workers_) {
        if (worker.thread.joinable()) worker.thread.join();
    }
    workers_.clear();
    listener_.Close();
}

void LoopbackService::Run() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_.Fd(), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // No timeout: only a new connection or Stop's byte on the pipe wakes this poll.
        if (::poll(fds, 2, -1) <= 0 || stopping_) continue;
        // No waiting here: poll already reported readiness, and when only the pipe woke it no
        // client is accepted.
        ScopedFd client = listener_.Accept(0);
        if (!client.Valid()) continue;
        ReapFinished();
        const int number = ++connections_;
        // std::list keeps each Worker in place while others are added or erased, so the reference
        // the thread captures stays good.
        workers_.emplace_back();
        Worker& worker = workers_.back();
        // The thread takes ownership of the released descriptor and closes it after serve_
        // returns.
        worker.thread = std::thread([this, &worker, number, fd = client.Release()] {
            ScopedFd connection(fd);
            serve_(connection.Get(), number);
            worker.done = true;
        });
    }
}

void LoopbackService::ReapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // join returns at once or nearly, since done is the thread's last step.
        it->thread.join();
        it = workers_.erase(it);
    }
}

std::string LoopbackService::ReadHead(int fd, std::string* carry) const {
    std::string head;
    // The swap starts from the carried bytes and leaves *carry empty, so a head ending exactly at
    // its empty line carries nothing on.
    if (carry != nullptr) head.swap(*carry);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The size check runs before each receive of up to 4096 bytes, so a head can reach 65535 +
    // 4096 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_ &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, PollStepMs) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // End of stream or an error stops reading; what arrived is returned, possibly without an
        // empty line.
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = head.find("\r\n\r\n");
    // Example: "GET / HTTP/1.1\r\n\r\nGET" has end 14, so the head keeps 18 bytes and the 3 after
    // it go to carry.
    if (end != std::string::npos && end + 4 < head.size()) {
        if (carry != nullptr) carry->assign(head, end + 4);
        head.resize(end + 4);
    }
    return head;
}

bool LoopbackService::SendAll(int fd, const char* data, size_t n, size_t* sent) const {
    const size_t total = n;
    while (n > 0 && !stopping_) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT keeps a
        // send from blocking past a stop.
        const ssize_t out = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (out > 0) {
            data += out;
            n -= static_cast<size_t>(out);
            continue;
        }
        if (out < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Waits at most 20 ms for room, then loops so stopping_ is checked again.
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, PollStepMs);
            continue;
        }
        // A send of 0 bytes or any other error leaves n above 0, so the result is false.
        break;
    }
    // Example: 10000 bytes asked, 6000 out before the peer reset: *sent is 6000 and the result
    // false.
    if (sent != nullptr) *sent = total - n;
    return n == 0;
}

void LoopbackService::End(int fd, ConnectionEnd end) const {
    switch (end) {
        // Only the write side is shut: the client sees the end of the stream and can still be read
        // from; the close comes later from the caller.
        case ConnectionEnd::Close: ::shutdown(fd, SHUT_WR); return;
        case ConnectionEnd::Reset: {
            // Linger on with a time of 0 makes the caller's later close send a reset instead of an
            // orderly close.
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return;
        }
        case ConnectionEnd::Silent:
            // Whatever the client sends is read and dropped, so that its close is seen.
            while (!stopping_) {
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, PollStepMs) <= 0) continue;
                char sink[4096];
                if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
            }
            return;
    }
}

}  // namespace netrill_tools
