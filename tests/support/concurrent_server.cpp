/*
 * Runs one thread that polls a listener, a wake pipe and every accepted connection. It reads each
 * request up to its blank line, asks replyFor_ for a reply by path and sends it without blocking.
 * Bytes of a reply from holdAt on stay unsent until Release sets released_ and writes to the wake
 * pipe, which also lets the destructor break the poll. open_, guarded by mutex_, mirrors the
 * descriptors the thread holds, so other threads can read it through Descriptors and WaitIdle, and
 * idle_ is signalled each time it empties.
 */
#include "support/concurrent_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

namespace netrill_test {

// request gathers bytes until the headers end; replied marks that reply was chosen, and sent
// counts its bytes sent so far.
struct ConcurrentServer::Connection {
    int fd = -1;
    std::string request;
    bool replied = false;
    Reply reply;
    size_t sent = 0;
};

namespace {

// EINTR counts as would-block, so the connection is kept and tried again next turn.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// "GET /path HTTP/1.1" gives "/path"; anything else gives "".
std::string PathOf(const std::string& request) {
    size_t start = request.find(' ');
    if (start == std::string::npos) return "";
    size_t end = request.find(' ', start + 1);
    return end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
}

}  // namespace

ConcurrentServer::ConcurrentServer(ReplyFor replyFor, int backlog)
    : replyFor_(std::move(replyFor)), listener_(backlog) {
    // Every connection waiting is taken at each turn, until accept says none is left.
    ::fcntl(listener_.Fd(), F_SETFL, ::fcntl(listener_.Fd(), F_GETFL) | O_NONBLOCK);
    // On failure both ends stay -1, and later writes and closes skip them.
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    // The thread starts last, after the listener and pipe are set up.
    thread_ = std::thread([this] { Run(); });
}

ConcurrentServer::~ConcurrentServer() {
    // stopping_ is set before the wake byte, so the loop sees it once poll returns.
    stopping_ = true;
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
    // Run closes every remaining connection before it returns, so only the pipe is left to close.
    thread_.join();
    if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
}

std::string ConcurrentServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + path;
}

void ConcurrentServer::Release() {
    released_ = true;
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
}

std::set<int> ConcurrentServer::Descriptors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> all = open_;
    all.insert({listener_.Fd(), wakeFds_[0], wakeFds_[1]});
    return all;
}

bool ConcurrentServer::WaitIdle(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock, so an idle_ notify sent before the wait began is
    // not lost.
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return open_.empty(); });
}

void ConcurrentServer::Run() {
    std::vector<std::unique_ptr<Connection>> connections;
    // Closing and erasing under the lock keep Descriptors from listing a descriptor already
    // closed.
    auto closeConnection = [this](Connection* connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        ::close(connection->fd);
        open_.erase(connection->fd);
        if (open_.empty()) idle_.notify_all();
    };
    std::vector<pollfd> fds;
    while (!stopping_) {
        // The listener and pipe take the first two slots, so connection i polls at fds[i + 2].
        fds.assign({{listener_.Fd(), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}});
        for (const auto& c : connections) {
            // A held connection polls for input rather than output, which would report writable at
            // once and spin; input shows the client leaving.
            const bool held = c->replied && c->sent >= c->reply.holdAt && !released_;
            fds.push_back({c->fd, static_cast<short>(c->replied && !held ? POLLOUT : POLLIN), 0});
        }
        // A failed poll, such as one cut by a signal, just starts the turn again and rechecks
        // stopping_.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        char drain[64];
        // Draining the pipe keeps it from reporting readable on every later poll.
        while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
        }
        std::vector<std::unique_ptr<Connection>> kept;
        for (size_t i = 0; i < connections.size(); ++i) {
            // Only connections with events are stepped; one whose Step returns false is closed and
            // dropped.
            if (fds[i + 2].revents == 0 || Step(connections[i].get(), fds[i + 2].revents)) {
                kept.push_back(std::move(connections[i]));
            } else {
                closeConnection(connections[i].get());
            }
        }
        connections.swap(kept);
        // The nonblocking listener lets this loop take every waiting connection until accept4
        // fails; new ones join the poll set next turn.
        for (int fd; (fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            accepted_++;
            std::lock_guard<std::mutex> lock(mutex_);
            open_.insert(fd);
            connections.push_back(std::make_unique<Connection>());
            connections.back()->fd = fd;
        }
    }
    // On stop, every connection still open is closed and removed from open_.
    for (const auto& c : connections) closeConnection(c.get());
}

// False when the connection is over: the reply is sent, or the client left.
bool ConcurrentServer::Step(Connection* connection, short events) {
    if ((events & POLLERR) != 0) return false;
    if (!connection->replied) return ReadRequest(connection);
    const bool held = connection->sent >= connection->reply.holdAt && !released_;
    if (!held) return SendSome(connection);
    // Held: only the client's end (or its further bytes) can happen.
    char sink[4096];
    ssize_t n = ::recv(connection->fd, sink, sizeof sink, 0);
    // Bytes from a held client are thrown away; 0 means it closed, which ends the connection.
    return n > 0 || (n < 0 && WouldBlock());
}

bool ConcurrentServer::ReadRequest(Connection* connection) {
    char buffer[4096];
    ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
    if (n < 0) return WouldBlock();
    if (n == 0) return false;
    connection->request.append(buffer, static_cast<size_t>(n));
    // Until the blank line arrives the request is incomplete, so the connection waits for more.
    if (connection->request.find("\r\n\r\n") == std::string::npos) return true;
    // replyFor_ runs once per connection, since replied is set here; sending starts at once
    // without waiting for POLLOUT.
    connection->reply = replyFor_(PathOf(connection->request));
    connection->replied = true;
    return SendSome(connection);
}

bool ConcurrentServer::SendSome(Connection* connection) {
    const Reply& reply = connection->reply;
    // NoHold is the largest size_t, so min gives the whole reply when nothing is held.
    const size_t limit = released_ ? reply.bytes.size() : std::min(reply.holdAt, reply.bytes.size());
    while (connection->sent < limit) {
        ssize_t n =
            ::send(connection->fd, reply.bytes.data() + connection->sent, limit - connection->sent, MSG_NOSIGNAL);
        // Would-block keeps the connection with sent as far as it got; any other error ends it.
        if (n < 0) return WouldBlock();
        connection->sent += static_cast<size_t>(n);
    }
    // True while bytes remain; false once all are sent, so Run closes the connection.
    return connection->sent < reply.bytes.size();
}

}  // namespace netrill_test
