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

static_assert(SockEINTR == EINTR);
static_assert(SockEPIPE == EPIPE);
static_assert(SockEWOULDBLOCK == EWOULDBLOCK);
static_assert(SockEINPROGRESS == EINPROGRESS);
static_assert(SockAF_INET == AF_INET);
static_assert(SockSOCK_STREAM == SOCK_STREAM);

namespace {

// Sockets made through the library, across all handles: the open ones (for
// leak checks), and the released ones waiting to be obtained, by id.
struct SocketTable {
    std::mutex lock;
    std::set<int> open;
    std::map<int32_t, int> released;
    int32_t lastId = 0;

    bool IsReleased(int fd) const {
        for (const auto& [id, releasedFd] : released)
            if (releasedFd == fd) return true;
        return false;
    }
};

SocketTable& Table() {
    static SocketTable table;
    return table;
}

SocketHandleState* StateOf(Interface* sock) {
    Library* library = detail::LibraryOf(sock, LibraryKind::Socket);
    return library ? &library->socket : nullptr;
}

// Records `error` as the handle's error number and gives the failure result.
int32_t Fail(SocketHandleState* state, int error) {
    if (state) state->errorNumber = error;
    return -1;
}

int32_t FailFromErrno(SocketHandleState* state) { return Fail(state, errno); }

int32_t ResolverErrorFor(int code) {
    switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return ResolverHOST_NOT_FOUND;
    case EAI_AGAIN: return ResolverTRY_AGAIN;
    default: return ResolverNO_RECOVERY;
    }
}

// Fills the handle's host entry from a lookup's IPv4 results; false when there are none.
bool FillHostEntry(SocketHandleState* state, const char* name, const addrinfo* results) {
    state->addresses.clear();
    for (const addrinfo* ai = results; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        std::array<uint8_t, 4> address;
        std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        bool seen = false;
        for (const auto& known : state->addresses) seen = seen || known == address;
        if (!seen) state->addresses.push_back(address);
    }
    if (state->addresses.empty()) return false;
    state->hostName = results->ai_canonname ? results->ai_canonname : name;
    state->addressList.clear();
    for (auto& address : state->addresses) state->addressList.push_back(address.data());
    state->addressList.push_back(nullptr);
    state->hostEntry = HostEntry{state->hostName.c_str(), SockAF_INET, 4, state->addressList.data()};
    return true;
}

}  // namespace

int32_t Socket(Interface* sock, int32_t domain, int32_t type, int32_t protocol) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::SocketCreate)) return Fail(state, EMFILE);
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return FailFromErrno(state);
    std::lock_guard guard(Table().lock);
    Table().open.insert(fd);
    return fd;
}

int32_t SetNonBlocking(Interface* sock, int32_t fd, bool on) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return FailFromErrno(state);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) < 0) return FailFromErrno(state);
    return 0;
}

int32_t Connect(Interface* sock, int32_t fd, const SocketAddressIn* address, uint32_t length) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (!address || length < sizeof(SocketAddressIn)) return Fail(state, EINVAL);
    // Linux takes AF_UNSPEC as "dissolve the association" and answers 0: that
    // would pass for a connection made.
    if (address->family != AF_INET) return Fail(state, EAFNOSUPPORT);
    if (ShouldFail(Fault::SocketConnect)) return Fail(state, ECONNREFUSED);
    sockaddr_in target{};
    target.sin_family = address->family;
    target.sin_port = address->port;
    target.sin_addr.s_addr = address->address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
        return FailFromErrno(state);
    return 0;
}

int32_t Send(Interface* sock, int32_t fd, const void* data, uint32_t length) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::SocketSend)) return Fail(state, ECONNRESET);
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) return FailFromErrno(state);
    return static_cast<int32_t>(n);
}

int32_t Recv(Interface* sock, int32_t fd, void* buffer, uint32_t length) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::SocketReceive)) return Fail(state, ECONNRESET);
    ssize_t n = ::recv(fd, buffer, length, 0);
    if (n < 0) return FailFromErrno(state);
    return static_cast<int32_t>(n);
}

int32_t WaitSocket(Interface* sock, int32_t fd, bool wantRead, bool wantWrite,
                   int64_t timeoutSeconds, int64_t timeoutMicros, bool* readable, bool* writable) {
    if (readable) *readable = false;
    if (writable) *writable = false;
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::SocketWait)) return Fail(state, ENOMEM);

    pollfd entry{fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    timespec timeout{};
    const bool limited = timeoutSeconds >= 0 && timeoutMicros >= 0;
    if (limited) {
        timeout.tv_sec = static_cast<time_t>(timeoutSeconds + timeoutMicros / 1000000);
        timeout.tv_nsec = static_cast<long>(timeoutMicros % 1000000) * 1000;
    }
    int n = ::ppoll(&entry, 1, limited ? &timeout : nullptr, nullptr);
    if (n < 0) return FailFromErrno(state);
    if (n == 0) return 0;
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

int32_t CloseSocket(Interface* sock, int32_t fd) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    {
        std::lock_guard guard(Table().lock);
        // A released descriptor belongs to nobody until it is obtained.
        if (Table().IsReleased(fd)) return Fail(state, EBADF);
        Table().open.erase(fd);
    }
    if (::close(fd) < 0 && errno != EINTR) return FailFromErrno(state);
    return 0;
}

int32_t Errno(Interface* sock) {
    SocketHandleState* state = StateOf(sock);
    return state ? state->errorNumber : 0;
}

const char* ErrnoText(Interface* sock, int32_t error) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return "";
    // The GNU strerror_r may give a static text instead of filling the buffer;
    // copy it so that the handle's buffer always holds the answer.
    const char* text = strerror_r(error, state->errorText.data(), state->errorText.size());
    if (text != state->errorText.data()) {
        std::strncpy(state->errorText.data(), text, state->errorText.size() - 1);
        state->errorText.back() = '\0';
    }
    return state->errorText.data();
}

int32_t ResolverErrno(Interface* sock) {
    SocketHandleState* state = StateOf(sock);
    return state ? state->resolverErrorNumber : 0;
}

const HostEntry* GetHostByName(Interface* sock, const char* name) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return nullptr;
    if (!name || !*name) {
        state->resolverErrorNumber = ResolverHOST_NOT_FOUND;
        return nullptr;
    }
    if (ShouldFail(Fault::HostLookup)) {
        state->resolverErrorNumber = ResolverTRY_AGAIN;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* results = nullptr;
    int code = ::getaddrinfo(name, nullptr, &hints, &results);
    if (code != 0) {
        if (code == EAI_SYSTEM) state->errorNumber = errno;
        state->resolverErrorNumber = ResolverErrorFor(code);
        return nullptr;
    }
    const bool found = FillHostEntry(state, name, results);
    ::freeaddrinfo(results);
    // A lookup that succeeds without an IPv4 address is as good as an unknown name.
    state->resolverErrorNumber = found ? 0 : ResolverHOST_NOT_FOUND;
    return found ? &state->hostEntry : nullptr;
}

int32_t InetAton(Interface*, const char* text, uint32_t* address) {
    // Only the plain dotted form of four decimal numbers is an address; the
    // short and hexadecimal forms and trailing text are not taken.
    in_addr parsed{};
    if (!text || ::inet_pton(AF_INET, text, &parsed) != 1) return 0;
    if (address) *address = parsed.s_addr;
    return 1;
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
    if (!table.open.contains(fd) || table.IsReleased(fd)) return Fail(state, EBADF);
    if (table.lastId == INT32_MAX) return Fail(state, ENFILE);
    const int32_t newId = ++table.lastId;
    table.released[newId] = fd;
    return newId;
}

int32_t ObtainSocket(Interface* sock, int32_t id, int32_t, int32_t, int32_t) {
    SocketHandleState* state = StateOf(sock);
    if (!state) return -1;
    if (ShouldFail(Fault::ObtainSocket)) return Fail(state, ENOMEM);
    std::lock_guard guard(Table().lock);
    auto found = Table().released.find(id);
    if (found == Table().released.end()) return Fail(state, EINVAL);
    const int fd = found->second;
    Table().released.erase(found);
    return fd;
}

void DiscardReleasedSocket(int32_t id) {
    int fd;
    {
        std::lock_guard guard(Table().lock);
        auto found = Table().released.find(id);
        if (found == Table().released.end()) return;
        fd = found->second;
        Table().released.erase(found);
        Table().open.erase(fd);
    }
    ::close(fd);
}

int LiveSocketCount() {
    std::lock_guard guard(Table().lock);
    return static_cast<int>(Table().open.size());
}

}  // namespace platform
