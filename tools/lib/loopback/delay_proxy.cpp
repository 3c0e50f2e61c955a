// The delay proxy: one thread per client holds two delay lines, client to
// upstream and upstream to client. Whatever a receive brings is queued with
// the time it is due; the thread sends what is due, then waits for the next
// due time, for more bytes, or for room to send, whichever comes first. Sends
// never block, so a slow reader on one side holds up neither the other
// direction nor the timing of the queue. Each line holds at most MostQueued
// bytes: beyond that its side is not read until the queue drains.
#include "loopback/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

namespace netrill_tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MostQueued = 64 * 1024 * 1024;
// The longest a wait lasts before the stop is looked at again.
constexpr auto StopStep = std::chrono::milliseconds(20);

// One direction of a connection: the bytes received from `from`, in pieces,
// each sent to `to` once it is due.
struct DelayLine {
    struct Piece {
        Clock::time_point due;
        std::vector<char> bytes;  // empty: the end of the stream
        size_t done = 0;
    };
    int from = -1;
    int to = -1;
    std::deque<Piece> pieces;
    size_t queued = 0;
    bool ended = false;      // `from` has ended; its end is queued
    bool delivered = false;  // that end has reached `to`

    bool WantsRead() const { return !ended && queued < MostQueued; }
    bool Blocked(Clock::time_point now) const { return !pieces.empty() && pieces.front().due <= now; }
};

enum class Step { Going, Failed };

// Sends what is due; stops at the first piece the socket has no room for.
Step Deliver(DelayLine* line, Clock::time_point now) {
    while (!line->pieces.empty() && line->pieces.front().due <= now) {
        DelayLine::Piece& piece = line->pieces.front();
        if (piece.bytes.empty()) {
            ::shutdown(line->to, SHUT_WR);
            line->delivered = true;
        } else {
            const ssize_t n = ::send(line->to, piece.bytes.data() + piece.done, piece.bytes.size() - piece.done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Step::Going : Step::Failed;
            piece.done += static_cast<size_t>(n);
            if (piece.done < piece.bytes.size()) return Step::Going;
            line->queued -= piece.bytes.size();
        }
        line->pieces.pop_front();
    }
    return Step::Going;
}

// Takes what `from` has, due `delay` from now; a reset or error fails.
Step Receive(DelayLine* line, Clock::duration delay, std::vector<char>* buffer) {
    const ssize_t n = ::recv(line->from, buffer->data(), buffer->size(), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Step::Going : Step::Failed;
    DelayLine::Piece piece{Clock::now() + delay, std::vector<char>(buffer->data(), buffer->data() + n), 0};
    line->queued += static_cast<size_t>(n);
    if (n == 0) line->ended = true;
    line->pieces.push_back(std::move(piece));
    return Step::Going;
}

// The events to wait for on the socket that `reading` reads and `writing` writes.
short EventsFor(const DelayLine& reading, const DelayLine& writing, Clock::time_point now) {
    return static_cast<short>((reading.WantsRead() ? POLLIN : 0) | (writing.Blocked(now) ? POLLOUT : 0));
}

// How long to wait: until the first piece not yet due is, at most StopStep.
timespec WaitFor(const DelayLine (&lines)[2], Clock::time_point now) {
    Clock::duration wait = StopStep;
    for (const DelayLine& line : lines) {
        if (!line.pieces.empty() && line.pieces.front().due > now) wait = std::min(wait, line.pieces.front().due - now);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void NoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

DelayProxy::DelayProxy(const std::string& upstreamHost, uint16_t upstreamPort, std::chrono::milliseconds delay)
    : delay_(delay) {
    upstream_ = LoopbackSockaddr(upstreamPort);
    upstreamValid_ = ::inet_pton(AF_INET, upstreamHost.c_str(), &upstream_.sin_addr) == 1;
    if (upstreamValid_) service_.Start([this](int fd, int) { Forward(fd); });
}

DelayProxy::~DelayProxy() { service_.Stop(); }

void DelayProxy::Forward(int client) {
    ScopedFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!upstream.Valid() ||
        ::connect(upstream.Get(), reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        return;
    }
    NoDelay(client);
    NoDelay(upstream.Get());
    // lines[0] carries the requests, lines[1] the answers.
    DelayLine lines[2];
    lines[0].from = lines[1].to = client;
    lines[0].to = lines[1].from = upstream.Get();
    std::vector<char> buffer(256 * 1024);
    while (!service_.Stopping() && !(lines[0].delivered && lines[1].delivered)) {
        Clock::time_point now = Clock::now();
        for (DelayLine& line : lines) {
            if (Deliver(&line, now) == Step::Failed) return;
        }
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) {
            const short events = EventsFor(lines[i], lines[1 - i], now);
            // A socket with nothing to wait for is left out, so that its hang-up does not spin the loop.
            fds[i] = {events != 0 ? lines[i].from : -1, events, 0};
        }
        const timespec wait = WaitFor(lines, now);
        if (::ppoll(fds, 2, &wait, nullptr) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLERR) != 0) return;
            const bool readable = (fds[i].revents & (POLLIN | POLLHUP)) != 0 && lines[i].WantsRead();
            if (readable && Receive(&lines[i], delay_, &buffer) == Step::Failed) return;
        }
    }
}

}  // namespace netrill_tools
