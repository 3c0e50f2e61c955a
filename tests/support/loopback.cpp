/*
 * Loopback helpers for tests: a listener whose accept queue is filled with unaccepted connections,
 * a bound port that is not listening, receive and send loops bounded by time, process counts read
 * from /proc, and a holder that pushes new descriptors above a floor. FullBacklogListener fills
 * its queue by connecting probes until one fails to complete within 200 ms; that failed probe is
 * what sets Full().
 */
#include "support/loopback.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace netrill_test {
namespace {

// Starts a non-blocking connect and reports whether it completed within
// `timeoutMs`; the socket goes to *fd either way.
bool ConnectCompletes(LoopbackFamily family, uint16_t port, int timeoutMs, ScopedFd* fd) {
    *fd = netrill_tools::StartLoopbackConnect(family, port);
    if (!fd->Valid()) return false;
    pollfd entry{fd->Get(), POLLOUT, 0};
    // A timeout returns 0: the connect is still pending, which is how a full queue shows.
    if (::poll(&entry, 1, timeoutMs) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd->Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

// Entries of a /proc directory other than "." and "..", or -1.
int EntriesOf(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    // Skips every name that starts with '.'; /proc descriptor and task names are numbers.
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

}  // namespace

FullBacklogListener::FullBacklogListener(LoopbackFamily family, uint16_t port, bool fill)
    : family_(family), listener_(family, 0, port) {
    if (fill) Fill();
}

void FullBacklogListener::Fill() {
    // With a backlog of 0 the queue holds one connection; a few more tries
    // cover kernels that round the backlog up.
    for (int attempt = 0; attempt < 16 && !full_ && listener_.Port() != 0; ++attempt) {
        ScopedFd probe;
        if (ConnectCompletes(family_, listener_.Port(), 200, &probe))
            fillers_.push_back(std::move(probe));
        else
            full_ = true;
    }
}

void FullBacklogListener::Drain() {
    // Ends at the first Accept that times out after 50 ms; the accepted sockets are held in
    // accepted_ until this object ends.
    for (;;) {
        ScopedFd fd = listener_.Accept(50);
        if (!fd.Valid()) break;
        accepted_.push_back(std::move(fd));
    }
}

RefusingPort::RefusingPort() { fd_ = netrill_tools::BindLoopback(&port_); }

bool WaitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1;
}

std::string ReceiveUpTo(int fd, size_t count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string received;
    char buffer[65536];
    while (received.size() < count) {
        // The time left is worked out again on each pass, so the whole call stays within
        // timeoutMs.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) break;
        size_t want = count - received.size();
        // For example, a count of 100000 reads at most 65536 bytes first and then the remaining
        // 34464.
        if (want > sizeof buffer) want = sizeof buffer;
        const ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return received;
}

bool SendText(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error, not SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void SetSendBuffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

void SetReceiveBuffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

int OpenDescriptorCount() {
    const int entries = EntriesOf("/proc/self/fd");
    // opendir holds a descriptor of its own while listing, so one is taken off.
    return entries < 0 ? -1 : entries - 1;  // the directory's own descriptor
}

int ThreadCount() { return EntriesOf("/proc/self/task"); }

int SettledCount(int (*count)(), int expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int now = count();
    while (now != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = count();
    }
    return now;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

DescriptorFloor::DescriptorFloor(int floor) {
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held_.push_back(fd);
        // open takes the lowest free number. With 0–4 open and a floor of 10, it holds 5 through
        // 11. It stops early if open fails.
        if (fd > floor) break;
    }
}

DescriptorFloor::~DescriptorFloor() {
    for (int fd : held_) ::close(fd);
}

}  // namespace netrill_test
