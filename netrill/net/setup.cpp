// Socket library handles, name lookup, connection set-up, the hand-over of the
// socket from the opener to the worker, and sending.
#include "net/setup.h"

#include <cstring>

#include "base/host_errors.h"
#include "base/plugin_state.h"

namespace netrill {
namespace {

constexpr uint32_t SendPieceSize = 8192;

// The port as the address wants it: 16 bits, most significant byte first.
uint16_t NetworkOrder(uint16_t port) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The connection's table and receive state.
void InitialiseConnection(TcpConnection* conn) {
    conn->ops.userData = conn;
    conn->ops.send = TransportSend;
    conn->ops.receive = TransportReceive;
    conn->ops.errorText = TransportErrorText;
    conn->receive.ops = &conn->ops;
}

// Fills in the address of `host`: "*" gives family 0 and address 0, a dotted
// address is taken as it is, anything else is looked up. 0 or the lookup's code.
int32_t ResolveAddress(platform::Interface* iface, const char* host, platform::SocketAddressIn* address) {
    if (std::strcmp(host, "*") == 0) {
        address->family = 0;
        return 0;
    }
    if (platform::InetAton(iface, host, &address->address) != 0) return 0;
    const platform::HostEntry* entry = nullptr;
    const int32_t looked = HostLookup(iface, host, &entry);
    if (looked != 0) return looked;
    std::memcpy(&address->address, entry->addressList[0], sizeof address->address);
    return 0;
}

// The words for a failed HostLookup: the resolver's for its error numbers,
// which HostLookup gives before any other, or the system's for an error
// number the lookup met.
const char* LookupFailureText(platform::Interface* iface, int32_t looked, char* buffer, size_t size) {
    if (looked == LookupFailed) return "the lookup failed";
    if (platform::ResolverErrno(iface) == 0 && looked == SocketErrno(iface)) return SocketErrnoText(iface, looked);
    return platform::ResolverErrorText(looked, buffer, size);
}

// One pass of SendAll: sends from `data` in pieces until all `remaining` bytes
// are gone or a piece is refused or takes nothing. Returns the last send's result.
int32_t SendPass(TcpConnection* conn, const uint8_t* data, uint32_t remaining, uint32_t* sent) {
    TransportOps* ops = conn->receive.ops;
    int32_t status = TransportOk;
    int32_t count = 0;
    *sent = 0;
    do {
        uint32_t piece = remaining - *sent;
        if (piece > SendPieceSize) piece = SendPieceSize;
        count = 0;
        // The transport takes a writable pointer for both directions; sending
        // only reads through it. The socket is not waited for: SendAll pauses.
        status = ops->send(conn, ops->userData, const_cast<uint8_t*>(data + *sent), piece, &count,
                           Deadline::Immediate());
        *sent += static_cast<uint32_t>(count);
        // A send that reports success without taking a byte moved nothing: the
        // pass ends, and SendAll counts it as a failed send rather than asking again.
    } while (*sent < remaining && status == TransportOk && count > 0);
    return status;
}

}  // namespace

bool OpenSocketLibrary(platform::Library** base, platform::Interface** iface) {
    *base = platform::OpenLibrary("bsdsocket.library", 0);
    if (*base == nullptr) return false;
    *iface = platform::GetInterface(*base, "main", 1);
    if (*iface == nullptr) {
        platform::CloseLibrary(*base);
        *base = nullptr;
        return false;
    }
    return true;
}

void CloseSocketLibrary(platform::Library** base, platform::Interface** iface) {
    if (*iface != nullptr) {
        platform::DropInterface(*iface);
        *iface = nullptr;
    }
    if (*base != nullptr) {
        platform::CloseLibrary(*base);
        *base = nullptr;
    }
}

int32_t HostLookup(platform::Interface* iface, const char* name, const platform::HostEntry** entry) {
    *entry = platform::GetHostByName(iface, name);
    if (*entry != nullptr) {
        // An entry without an address is no better than an unknown name.
        if ((*entry)->addressList != nullptr && (*entry)->addressList[0] != nullptr) return 0;
        *entry = nullptr;
        return platform::ResolverHOST_NOT_FOUND;
    }
    const int32_t resolverError = platform::ResolverErrno(iface);
    if (resolverError != 0) return resolverError;
    const int32_t error = SocketErrno(iface);
    if (error != 0) return error;
    return LookupFailed;
}

TcpConnection* ConnectToHost(const char* host, uint16_t port, platform::Interface* iface, Peer peer,
                             Deadline limit, char* reason, size_t reasonSize) {
    const char* whose = peer == Peer::Proxy ? "the proxy " : "";
    auto* conn = static_cast<TcpConnection*>(host::Alloc(sizeof(TcpConnection), host::Clear::Yes, "tcp"));
    if (conn == nullptr) {
        host::Format(reason, reasonSize, "out of memory");
        return nullptr;
    }
    conn->socketIface = iface;
    conn->releasedId = -1;  // attached: nothing released
    const int32_t created = SocketCreate(conn, platform::SockAF_INET, platform::SockSOCK_STREAM, 0);
    if (created != 0) {
        host::Format(reason, reasonSize, "cannot make a socket: %s", SocketErrnoText(iface, created));
        host::Free(conn);
        return nullptr;
    }
    SocketSetNonBlocking(conn);
    InitialiseConnection(conn);

    platform::SocketAddressIn address{};
    address.length = 0;
    address.family = static_cast<uint8_t>(platform::SockAF_INET);
    address.port = NetworkOrder(port);
    const int32_t looked = ResolveAddress(iface, host, &address);
    if (looked != 0) {
        char words[128];
        host::Format(reason, reasonSize, "cannot find the address of %s%s: %s", whose, host,
                     LookupFailureText(iface, looked, words, sizeof words));
        ConnectionDestroy(conn);
        return nullptr;
    }
    const int32_t connected = SocketConnect(conn, &address, sizeof address, limit);
    if (connected != 0) {
        host::Format(reason, reasonSize, "cannot connect to %s%s port %u: %s", whose, host,
                     static_cast<unsigned>(port), TransportErrorText(conn, nullptr, connected));
        ConnectionDestroy(conn);
        return nullptr;
    }
    return conn;
}

bool ReleaseConnectionSocket(TcpConnection* conn) {
    // socketIface is still the opener's handle: the worker has not started.
    const int32_t id = platform::ReleaseSocket(conn->socketIface, conn->socket, -1);
    if (id == -1) return false;
    conn->releasedId = id;
    // The number is no longer valid in any handle until the worker obtains it.
    conn->socket = -1;
    return true;
}

bool ObtainConnectionSocket(TcpConnection* conn, platform::Interface* iface) {
    if (conn == nullptr || conn->releasedId < 0) return false;
    const int32_t fd =
        platform::ObtainSocket(iface, conn->releasedId, platform::SockAF_INET, platform::SockSOCK_STREAM, 0);
    if (fd == -1) return false;
    conn->socket = fd;
    conn->socketIface = iface;
    conn->releasedId = -1;  // taken: the socket is the worker's handle's now
    return true;
}

int32_t SendAll(TcpConnection* conn, const uint8_t* data, uint32_t length, IdleTimer* idle) {
    if (length == 0) return ErrNone;
    uint32_t total = 0;
    while (total < length) {
        uint32_t sent = 0;
        const int32_t status = SendPass(conn, data + total, length - total, &sent);
        conn->receive.bytesSent += sent;
        if (sent > 0) {
            idle->Progress();
            total += sent;
            if (status == TransportOk) break;
            if (status != TransportTimeout) return ErrSendFailed;
        } else if (status != TransportTimeout || idle->Expired()) {
            return ErrSendFailed;
        }
        // The socket takes nothing now: give it a moment.
        host::Delay();
    }
    return total == length ? ErrNone : ErrSendCount;
}

}  // namespace netrill
