// Events: a counter that one thread raises and others wait on, ending a wait
// as soon as there is work instead of after a fixed pause. A waiter notes the
// count, looks for work, and waits only while the count is still what it
// noted, so a raise between the look and the wait is never lost. The wait can
// also watch a socket, for a worker that must wake on incoming bytes and on a
// request from another thread alike.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "internal.h"
#include "platform/faults.h"

namespace platform {

struct Event {
    std::mutex lock;
    std::condition_variable raised;
    uint64_t count = 0;
    int waiters = 0;  // threads in WaitEvent
    int pollers = 0;  // threads in WaitSocketOrEvent
    int wakeFd = -1;  // an eventfd, made for the first poller
};

Event* CreateEvent() {
    if (ShouldFail(Fault::CreateEvent)) return nullptr;
    return new (std::nothrow) Event;
}

void DeleteEvent(Event* event) {
    if (!event) return;
    if (event->wakeFd >= 0) ::close(event->wakeFd);
    delete event;
}

uint64_t EventCount(Event* event) {
    std::lock_guard guard(event->lock);
    return event->count;
}

void RaiseEvent(Event* event) {
    std::lock_guard guard(event->lock);
    event->count += 1;
    // Only a thread that waits costs a wake-up; raising an event nobody waits
    // on is a counter increment under an uncontended lock.
    if (event->waiters > 0) event->raised.notify_all();
    if (event->pollers > 0) {
        const uint64_t one = 1;
        ssize_t written = ::write(event->wakeFd, &one, sizeof one);
        (void)written;  // an eventfd only refuses a write when its counter is full, and then it is readable anyway
    }
}

bool WaitEvent(Event* event, uint64_t seen, int64_t timeoutMicros) {
    std::unique_lock guard(event->lock);
    if (event->count != seen) return true;
    event->waiters += 1;
    auto changed = [event, seen] { return event->count != seen; };
    bool raised;
    if (timeoutMicros < 0) {
        event->raised.wait(guard, changed);
        raised = true;
    } else {
        raised = event->raised.wait_for(guard, std::chrono::microseconds(timeoutMicros), changed);
    }
    event->waiters -= 1;
    return raised;
}

int32_t BeginEventPoll(Event* event, uint64_t seen, bool* raised) {
    std::lock_guard guard(event->lock);
    *raised = event->count != seen;
    if (*raised) return -1;
    if (event->wakeFd < 0) event->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event->wakeFd < 0) return -1;
    event->pollers += 1;
    return event->wakeFd;
}

bool EndEventPoll(Event* event, uint64_t seen) {
    std::lock_guard guard(event->lock);
    event->pollers -= 1;
    uint64_t drained;
    while (::read(event->wakeFd, &drained, sizeof drained) > 0) {
    }
    return event->count != seen;
}

int32_t WaitSocketOrEvent(Interface* sock, int32_t fd, bool wantRead, bool wantWrite, Event* event, uint64_t seen,
                          int64_t timeoutMicros, bool* ready, bool* raised) {
    *ready = false;
    *raised = false;
    if (!detail::LibraryOf(sock, LibraryKind::Socket)) return -1;
    if (ShouldFail(Fault::SocketWait)) return -1;
    const int wakeFd = BeginEventPoll(event, seen, raised);
    if (wakeFd < 0) return *raised ? 0 : -1;
    pollfd entries[2] = {
        {fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
        {wakeFd, POLLIN, 0},
    };
    timespec timeout{};
    if (timeoutMicros >= 0) {
        timeout.tv_sec = static_cast<time_t>(timeoutMicros / 1000000);
        timeout.tv_nsec = static_cast<long>(timeoutMicros % 1000000) * 1000;
    }
    int n = ::ppoll(entries, 2, timeoutMicros >= 0 ? &timeout : nullptr, nullptr);
    const int error = errno;
    *raised = EndEventPoll(event, seen);
    if (n < 0 && error != EINTR) return -1;
    // A hang-up or an error counts as ready: the next receive tells what happened.
    *ready = n > 0 && (entries[0].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return 0;
}

}  // namespace platform
