// bsdsocket.library over POSIX sockets. Error numbers are the system's errno
// values; each handle keeps its own copy of the last one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "internal.h"
#include "platform/faults.h"

namespace platform {

// Because these equalities hold, the library's constants go straight into the system calls, and
// errno values are stored unchanged as the handle's error numbers.
static_assert(SockEINTR == EINTR);
static_assert(SockEPIPE == EPIPE);
static_assert(SockEWOULDBLOCK == EWOULDBLOCK);
static_assert(SockEINPROGRESS == EINPROGRESS);
static_assert(SockAF_INET == AF_INET);
static_assert(SockAF_INET6 == AF_INET6);
static_assert(SockAF_UNSPEC == AF_UNSPEC);
static_assert(SockSOCK_STREAM == SOCK_STREAM);

namespace {

// Sockets made through the library, across all handles: the open ones (for
// leak checks), and the released ones waiting to be obtained, by id.
struct SocketTable {
    // Guards all three containers and lastId. Every function that reads or changes them takes this
    // lock.
    std::mutex lock;
    // Descriptors made by Socket and not yet closed or discarded. A released socket stays here
    // while it waits to be obtained.
    std::set<int> open;
    // Released sockets, from id to descriptor. An entry leaves when it is obtained or discarded.
    std::map<int32_t, int> released;
    // The last id handed out. Ids start at 1 and are never reused.
    int32_t lastId = 0;

    // A linear search over the values, because the map is keyed by id and not by descriptor.
    bool IsReleased(int fd) const {
        for (const auto& [id, releasedFd] : released)
            if (releasedFd == fd) return true;
        return false;
    }
};

// Built on first use. C++ runs that construction once even when several threads reach it together.
SocketTable& Table() {
    static SocketTable table;
    return table;
}

// Null for a null interface or one opened on dos.library. The public calls then return -1 without
// recording an error anywhere.
SocketHandleState* StateOf(Interface* sock) {
    Library* library = detail::LibraryOf(sock, LibraryKind::Socket);
    return library ? &library->socket : nullptr;
}

// Records `error` as the handle's error number and gives the failure result.
int32_t Fail(SocketHandleState* state, int error) {
    // The -1 is returned even when there is no state to record the error in.
    if (state) state->errorNumber = error;
    return -1;
}

// Must be called straight after the failing system call, before anything else can change errno.
int32_t FailFromErrno(SocketHandleState* state) { return Fail(state, errno); }

// Maps getaddrinfo codes to resolver numbers. For example, EAI_AGAIN becomes ResolverTRY_AGAIN,
// and any code not listed, such as EAI_FAIL, becomes ResolverNO_RECOVERY.
int32_t ResolverErrorFor(int code) {
    switch (code) {
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY: return ResolverHOST_NOT_FOUND;
        case EAI_AGAIN: return ResolverTRY_AGAIN;
        default: return ResolverNO_RECOVERY;
    }
}

// An address in the system's form; its length, 0 for a family the library
// does not take.
socklen_t ToSystem(const SocketAddress& address, sockaddr_storage* out) {
    *out = sockaddr_storage{};
    // Port and address are copied without byte swapping. SocketAddress keeps them in network
    // order, the same order FromSystem writes them in.
    if (address.header.family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = address.in.port;
        in->sin_addr.s_addr = address.in.address;
        return sizeof *in;
    }
    if (address.header.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = address.in6.port;
        in6->sin6_flowinfo = address.in6.flowInfo;
        std::memcpy(&in6->sin6_addr, address.in6.address, sizeof address.in6.address);
        in6->sin6_scope_id = address.in6.scopeId;
        return sizeof *in6;
    }
    // Any other family, AF_UNSPEC included, gives 0 and leaves *out zeroed.
    return 0;
}

// The library's form of a system address, with `port` (host order); false
// for a family it does not take.
bool FromSystem(const sockaddr* system, uint16_t port, SocketAddress* out) {
    *out = SocketAddress{};
    // Zeroing *out first also clears padding and unused bytes, which lets SameAddress compare
    // whole records byte by byte.
    if (system == nullptr) return false;
    if (system->sa_family == AF_INET) {
        out->in.length = sizeof out->in;
        out->in.family = AF_INET;
        // The port comes from the argument, not from the system address. htons stores it in
        // network order, so 80 is written as the bytes 0x00 0x50.
        out->in.port = htons(port);
        out->in.address = reinterpret_cast<const sockaddr_in*>(system)->sin_addr.s_addr;
        return true;
    }
    if (system->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(system);
        out->in6.length = sizeof out->in6;
        out->in6.family = AF_INET6;
        out->in6.port = htons(port);
        out->in6.flowInfo = in6->sin6_flowinfo;
        std::memcpy(out->in6.address, &in6->sin6_addr, sizeof out->in6.address);
        out->in6.scopeId = in6->sin6_scope_id;
        return true;
    }
    return false;
}

// Two addresses count as the same only if every byte matches, padding included. FromSystem's
// zeroing makes equal lookup results compare equal.
bool SameAddress(const SocketAddress& a, const SocketAddress& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Copies a lookup's addresses of either family into *list, in order, once each.
void FillAddressList(const addrinfo* results, uint16_t port, AddressList* list) {
    list->count = 0;
    // Stops once MaxLookupAddresses entries are filled. Results of other families are skipped and
    // use no slot.
    for (const addrinfo* ai = results; ai != nullptr && list->count < MaxLookupAddresses; ai = ai->ai_next) {
        SocketAddress address;
        if (!FromSystem(ai->ai_addr, port, &address)) continue;
        bool seen = false;
        // A repeated address is kept only at its first position, so the list keeps the order in
        // which addresses first appear.
        for (uint32_t i = 0; i < list->count; ++i) seen = seen || SameAddress(list->addresses[i], address);
        if (!seen) list->addresses[list->count++] = address;
    }
}

// A wait's limit for ppoll; false when there is none (timeoutMicros < 0).
bool ToTimespec(int64_t timeoutMicros, timespec* out) {
    // For example, 2500000 gives 2 s and 500000000 ns, and 0 gives a poll that returns at once.
    if (timeoutMicros < 0) return false;
    out->tv_sec = static_cast<time_t>(timeoutMicros / 1000000);
    out->tv_nsec = static_cast<long>(timeoutMicros % 1000000) * 1000;
    return true;
}

}  // namespace

int32_t Socket(Interface* sock, int32_t domain, int32_t type, int32_t protocol) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    // An injected fault reports EMFILE, as though the process had run out of descriptors.
    if (ShouldFail(Fault::SocketCreate)) return Fail(state, EMFILE);
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return FailFromErrno(state);
    std::lock_guard guard(Table().lock);
    // The descriptor is recorded only after the system call succeeds, so LiveSocketCount counts
    // real descriptors only.
    Table().open.insert(fd);
    return fd;
}

int32_t SetNonBlocking(Interface* sock, int32_t fd, bool on) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return FailFromErrno(state);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) < 0) return FailFromErrno(state);
    return 0;
}

uint32_t SocketAddressLength(const SocketAddress& address) {
    // Any family other than AF_INET6 is given the IPv4 size.
    return address.header.family == AF_INET6 ? sizeof(SocketAddressIn6) : sizeof(SocketAddressIn);
}

int32_t Connect(Interface* sock, int32_t fd, const SocketAddress* address, uint32_t length) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    // Every family needs at least the IPv4 record. An IPv6 address also needs its larger size,
    // which is checked once its family is known.
    if (!address || length < sizeof(SocketAddressIn)) return Fail(state, EINVAL);
    // Linux takes AF_UNSPEC as "dissolve the association" and answers 0: that
    // would pass for a connection made.
    sockaddr_storage target;
    const socklen_t targetLength = ToSystem(*address, &target);
    if (targetLength == 0) return Fail(state, EAFNOSUPPORT);
    // For example, an IPv6 address passed with the IPv4 length gets past the first length check
    // but fails here with EINVAL.
    if (length < SocketAddressLength(*address)) return Fail(state, EINVAL);
    if (ShouldFail(Fault::SocketConnect)) return Fail(state, ECONNREFUSED);
    // On a non-blocking socket this can fail with EINPROGRESS. That is recorded like any other
    // error, and the call returns -1.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), targetLength) < 0) return FailFromErrno(state);
    return 0;
}

int32_t Connect(Interface* sock, int32_t fd, const SocketAddressIn* address, uint32_t length) {
    SocketAddress any{};
    // Copies the IPv4 record into a zeroed union so the general overload can read its family. A
    // null address stays null and fails there with EINVAL.
    if (address != nullptr) any.in = *address;
    return Connect(sock, fd, address != nullptr ? &any : nullptr, length);
}

int32_t Send(Interface* sock, int32_t fd, const void* data, uint32_t length) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    // Two injected faults, a reset connection and a full send buffer, are checked before any byte
    // is sent.
    if (ShouldFail(Fault::SocketSend)) return Fail(state, ECONNRESET);
    if (ShouldFail(Fault::SocketSendBlocked)) return Fail(state, EWOULDBLOCK);
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. The
    // count returned can be less than length.
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) return FailFromErrno(state);
    return static_cast<int32_t>(n);
}

int32_t Recv(Interface* sock, int32_t fd, void* buffer, uint32_t length) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::SocketReceive)) return Fail(state, ECONNRESET);
    // 0 means the peer closed the connection in order. On failure the error is recorded and -1 is
    // returned.
    ssize_t n = ::recv(fd, buffer, length, 0);
    if (n < 0) return FailFromErrno(state);
    return static_cast<int32_t>(n);
}

int32_t WaitSocket(Interface* sock, int32_t fd, bool wantRead, bool wantWrite, int64_t timeoutSeconds,
                   int64_t timeoutMicros, bool* readable, bool* writable) {
    // The outputs are cleared first, so they read false after every failing or timed-out return.
    if (readable) *readable = false;
    if (writable) *writable = false;
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::SocketWait)) return Fail(state, ENOMEM);

    pollfd entry{fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    timespec timeout{};
    // A negative value in either part means the wait has no limit.
    const bool limited = timeoutSeconds >= 0 && timeoutMicros >= 0;
    if (limited) {
        // Whole seconds in the microsecond part carry over. For example, 1 s and 1500000 us give 2
        // s and 500000000 ns.
        timeout.tv_sec = static_cast<time_t>(timeoutSeconds + timeoutMicros / 1000000);
        timeout.tv_nsec = static_cast<long>(timeoutMicros % 1000000) * 1000;
    }
    int n = ::ppoll(&entry, 1, limited ? &timeout : nullptr, nullptr);
    if (n < 0) return FailFromErrno(state);
    // Timed out: the result is 0 and both outputs stay false.
    if (n == 0) return 0;
    // The descriptor is not open, which is reported as EBADF.
    if (entry.revents & POLLNVAL) return Fail(state, EBADF);

    // A hang-up or a pending error counts as ready both ways, as select reports
    // it: the caller's next send or recv then tells what happened.
    const bool broken = entry.revents & (POLLHUP | POLLERR);
    const bool canRead = wantRead && (broken || (entry.revents & POLLIN));
    const bool canWrite = wantWrite && (broken || (entry.revents & POLLOUT));
    if (readable) *readable = canRead;
    if (writable) *writable = canWrite;
    return (canRead || canWrite) ? 1 : 0;
}

namespace {

// Polls the entries, and for reading `extraFd` beside them when it is not
// -1: WaitSockets and WaitSocketsOrEvent alike.
int32_t PollEntries(SocketHandleState* state, SocketWaitEntry* entries, uint32_t count, int extraFd,
                    int64_t timeoutMicros) {
    // One slot past MaxLookupAddresses holds the extra descriptor. Both callers refuse larger
    // counts before calling.
    pollfd polled[MaxLookupAddresses + 1];
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].readable = false;
        entries[i].writable = false;
        const short events =
            static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0));
        polled[i] = pollfd{entries[i].fd, events, 0};
    }
    // The extra descriptor is watched for reading only, and its readiness is never counted in the
    // result.
    const uint32_t polledCount = count + (extraFd >= 0 ? 1 : 0);
    if (extraFd >= 0) polled[count] = pollfd{extraFd, POLLIN, 0};
    timespec timeout{};
    const bool limited = ToTimespec(timeoutMicros, &timeout);
    const int n = ::ppoll(polled, polledCount, limited ? &timeout : nullptr, nullptr);
    // When ppoll fails, every entry's flags stay false.
    if (n < 0) return FailFromErrno(state);
    int32_t ready = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // One bad descriptor fails the whole wait with EBADF, even if others were ready. Entries
        // before it keep the flags already set, and entries after it keep false.
        if (polled[i].revents & POLLNVAL) return Fail(state, EBADF);
        const bool broken = polled[i].revents & (POLLHUP | POLLERR);
        entries[i].readable = entries[i].wantRead && (broken || (polled[i].revents & POLLIN));
        entries[i].writable = entries[i].wantWrite && (broken || (polled[i].revents & POLLOUT));
        if (entries[i].readable || entries[i].writable) ++ready;
    }
    // The number of entries ready in a direction they asked for. It is 0 on a timeout.
    return ready;
}

}  // namespace

int32_t WaitSockets(Interface* sock, SocketWaitEntry* entries, uint32_t count, int64_t timeoutMicros) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    // More entries than this would overrun PollEntries' array, so they are refused.
    if (count > MaxLookupAddresses) return Fail(state, EINVAL);
    if (ShouldFail(Fault::SocketWait)) return Fail(state, ENOMEM);
    return PollEntries(state, entries, count, -1, timeoutMicros);
}

int32_t WaitSocketsOrEvent(Interface* sock, SocketWaitEntry* entries, uint32_t count, Event* event, uint64_t seen,
                           int64_t timeoutMicros, bool* raised) {
    *raised = false;
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (count > MaxLookupAddresses) return Fail(state, EINVAL);
    if (ShouldFail(Fault::SocketWait)) return Fail(state, ENOMEM);
    for (uint32_t i = 0; i < count; ++i) entries[i].readable = entries[i].writable = false;
    // BeginEventPoll gives the descriptor to watch beside the sockets. When it gives none but sets
    // *raised, the call returns 0 without polling.
    const int wakeFd = BeginEventPoll(event, seen, raised);
    if (wakeFd < 0) return *raised ? 0 : Fail(state, ENOMEM);
    const int32_t ready = PollEntries(state, entries, count, wakeFd, timeoutMicros);
    *raised = EndEventPoll(event, seen);
    return ready;
}

int32_t CloseSocket(Interface* sock, int32_t fd) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    {
        std::lock_guard guard(Table().lock);
        // A released descriptor belongs to nobody until it is obtained.
        if (Table().IsReleased(fd)) return Fail(state, EBADF);
        // The descriptor is removed before close, so the count drops even when close reports an
        // error.
        Table().open.erase(fd);
    }
    // On Linux, a close interrupted by a signal has already freed the descriptor. EINTR therefore
    // counts as success, and no retry is made.
    if (::close(fd) < 0 && errno != EINTR) return FailFromErrno(state);
    return 0;
}

int32_t Errno(Interface* sock) {
    SocketHandleState* state = StateOf(sock);
    // Returns 0 for a handle that is not a socket library. Only failures change the number, so a
    // later success leaves the last failure in place.
    return state ? state->errorNumber : 0;
}

const char* ErrnoText(Interface* sock, int32_t error) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return "";
    // The GNU strerror_r may give a static text instead of filling the buffer;
    // copy it so that the handle's buffer always holds the answer.
    const char* text = strerror_r(error, state->errorText.data(), state->errorText.size());
    // Texts longer than 127 characters are cut short.
    if (text != state->errorText.data()) {
        std::strncpy(state->errorText.data(), text, state->errorText.size() - 1);
        state->errorText.back() = '\0';
    }
    // The text lives in the handle's buffer, so the next ErrnoText or LookupErrorText on the same
    // handle replaces it.
    return state->errorText.data();
}

int32_t ResolverErrno(Interface* sock) {
    SocketHandleState* state = StateOf(sock);
    return state ? state->resolverErrorNumber : 0;
}

// Returns a getaddrinfo code, 0 on success, rather than -1. Every path past the handle check sets
// the resolver number.
int32_t GetAddressInfo(Interface* sock, const char* name, uint16_t port, AddressList* list) {
    list->count = 0;
    SocketHandleState* state = StateOf(sock);
    // There is no handle state to record anything in.
    if (!state) return EAI_SYSTEM;
    if (!name || !*name) {
        state->resolverErrorNumber = ResolverHOST_NOT_FOUND;
        return EAI_NONAME;
    }
    if (ShouldFail(Fault::HostLookup)) {
        state->resolverErrorNumber = ResolverTRY_AGAIN;
        return EAI_AGAIN;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // No service is asked for, so the port comes from the argument; FillAddressList sets it on
    // each address.
    int code = ::getaddrinfo(name, nullptr, &hints, &results);
    if (code != 0) {
        // Only a system failure also records errno, which lets LookupErrorText give its text.
        if (code == EAI_SYSTEM) state->errorNumber = errno;
        state->resolverErrorNumber = ResolverErrorFor(code);
        return code;
    }
    FillAddressList(results, port, list);
    ::freeaddrinfo(results);
    // A lookup that succeeds without an address of either family is as good
    // as an unknown name.
    code = list->count > 0 ? 0 : EAI_NONAME;
    // On success the resolver number goes back to 0.
    state->resolverErrorNumber = code == 0 ? 0 : ResolverHOST_NOT_FOUND;
    return code;
}

const char* LookupErrorText(Interface* sock, int32_t code) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return "";
    // Uses the errno that GetAddressInfo recorded when the lookup returned EAI_SYSTEM.
    if (code == EAI_SYSTEM) return ErrnoText(sock, state->errorNumber);
    // Shares errorText with ErrnoText, and texts longer than 127 characters are cut short.
    std::strncpy(state->errorText.data(), ::gai_strerror(code), state->errorText.size() - 1);
    state->errorText.back() = '\0';
    return state->errorText.data();
}

bool ParseNumericAddress(const char* text, uint16_t port, SocketAddress* address) {
    if (!text || !address) return false;
    // Only the plain dotted form of four decimal numbers is an IPv4 address;
    // the short and hexadecimal forms and trailing text are not taken.
    in_addr parsed{};
    // inet_pton returns 1 only when the whole text matches.
    if (::inet_pton(AF_INET, text, &parsed) == 1) {
        sockaddr_in system{};
        system.sin_family = AF_INET;
        system.sin_addr = parsed;
        return FromSystem(reinterpret_cast<const sockaddr*>(&system), port, address);
    }
    // Text without a colon cannot be an IPv6 address, and names are never looked up here.
    if (std::strchr(text, ':') == nullptr) return false;
    // The numeric-only lookup reads the zone after "%" into its interface index.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* results = nullptr;
    // AI_NUMERICHOST rules out any name lookup, so text that is not a numeric IPv6 address fails
    // here.
    if (::getaddrinfo(text, nullptr, &hints, &results) != 0) return false;
    // Only the first result is used.
    const bool found = FromSystem(results->ai_addr, port, address);
    ::freeaddrinfo(results);
    return found;
}

const char* SocketAddressText(const SocketAddress& address, char* buffer, size_t size) {
    // Nothing can be written, not even the terminator, so the buffer comes back untouched.
    if (size == 0) return buffer;
    sockaddr_storage system;
    const socklen_t length = ToSystem(address, &system);
    char host[NI_MAXHOST];
    // An address of an unknown family, or one that getnameinfo cannot render, is shown as "?".
    if (length == 0 || ::getnameinfo(reinterpret_cast<const sockaddr*>(&system), length, host, sizeof host, nullptr, 0,
                                     NI_NUMERICHOST) != 0) {
        std::strncpy(host, "?", sizeof host);
    }
    // The text is cut to size - 1 characters and always ends with a terminator.
    std::strncpy(buffer, host, size - 1);
    buffer[size - 1] = '\0';
    return buffer;
}

int32_t ReleaseSocket(Interface* sock, int32_t fd, int32_t id) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::ReleaseSocket)) return Fail(state, ENOMEM);
    // Only -1, "make me a unique id", is offered: ids chosen by the caller
    // could collide with the ones this library hands out.
    if (id != -1) return Fail(state, EINVAL);
    std::lock_guard guard(Table().lock);
    SocketTable& table = Table();
    // Only a socket made through this library and not already released can be released. It stays
    // in `open`.
    if (!table.open.contains(fd) || table.IsReleased(fd)) return Fail(state, EBADF);
    // Ids stop at INT32_MAX instead of wrapping around.
    if (table.lastId == INT32_MAX) return Fail(state, ENFILE);
    // The first id handed out is 1.
    const int32_t newId = ++table.lastId;
    table.released[newId] = fd;
    return newId;
}

// Any handle may obtain the descriptor, and it comes back unchanged; the other arguments are not
// read. An id can be obtained only once, and a second try fails with EINVAL.
int32_t ObtainSocket(Interface* sock, int32_t id, int32_t, int32_t, int32_t) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::ObtainSocket)) return Fail(state, ENOMEM);
    std::lock_guard guard(Table().lock);
    auto found = Table().released.find(id);
    if (found == Table().released.end()) return Fail(state, EINVAL);
    const int fd = found->second;
    // The socket stays in `open`, so CloseSocket accepts it again.
    Table().released.erase(found);
    return fd;
}

// For a released socket that nobody will obtain: it is removed from both records and closed. An
// unknown or already obtained id is ignored.
void DiscardReleasedSocket(int32_t id) {
    int fd;
    {
        std::lock_guard guard(Table().lock);
        auto found = Table().released.find(id);
        if (found == Table().released.end()) return;
        fd = found->second;
        Table().released.erase(found);
        // close runs after the lock is released, and its result is not checked.
        Table().open.erase(fd);
    }
    ::close(fd);
}

int LiveSocketCount() {
    std::lock_guard guard(Table().lock);
    // Released sockets are still open and are counted here until they are discarded, or obtained
    // and closed.
    return static_cast<int>(Table().open.size());
}

}  // namespace platform
