// Socket library handles, name lookup, connection set-up, the hand-over of the
// socket from the opener to the worker, and sending.
#include "net/setup.h"

#include <cstring>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "base/trace.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr uint32_t SendPieceSize = 8192;

// Opens bsdsocket.library and its "main" interface into the two fields.
bool OpenHandle(platform::Library** base, platform::Interface** iface) {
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

void CloseHandle(platform::Library** base, platform::Interface** iface) {
    if (*iface != nullptr) {
        platform::DropInterface(*iface);
        *iface = nullptr;
    }
    if (*base != nullptr) {
        platform::CloseLibrary(*base);
        *base = nullptr;
    }
}

// The port as the address wants it: 16 bits, most significant byte first.
uint16_t NetworkOrder(uint16_t port) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The connection's table, receive state and deadline for the set-up. A
// "timeout" of 0 means no limit, as it does everywhere else: the connect
// then waits as long as it takes.
void InitialiseConnection(HttpFile* file, TcpConnection* conn) {
    conn->ops.userData = conn;
    conn->ops.send = TransportSend;
    conn->ops.receive = TransportReceive;
    conn->ops.errorText = TransportErrorText;
    conn->receive.ops = &conn->ops;
    conn->receive.deadline = &conn->deadline;
    conn->receive.createdAt = WallClock();
    const int32_t timeoutMs = FileSetting(file, RowTimeout);
    conn->deadline.timeout = timeoutMs == 0 ? -1.0 : static_cast<double>(timeoutMs) / 1000.0;
    conn->deadline.limit = -1.0;
    DeadlineRestart(&conn->deadline);
}

// Fills in the address of `host`: "*" gives family 0 and address 0, a dotted
// address is taken as it is, anything else is looked up. 0 or the lookup's code.
int32_t ResolveAddress(HttpFile* file, const char* host, platform::SocketAddressIn* address) {
    if (std::strcmp(host, "*") == 0) {
        address->family = 0;
        return 0;
    }
    if (platform::InetAton(file->socketIface, host, &address->address) != 0) return 0;
    const platform::HostEntry* entry = nullptr;
    const int32_t looked = HostLookup(file, host, &entry);
    if (looked != 0) return looked;
    std::memcpy(&address->address, entry->addressList[0], sizeof address->address);
    return 0;
}

// The words for a failed HostLookup: the resolver's for its error numbers,
// which HostLookup gives before any other, or the system's for an error
// number the lookup met.
const char* LookupFailureText(HttpFile* file, int32_t looked, char* buffer, size_t size) {
    if (looked == LookupFailed) return "the lookup failed";
    if (ResolverErrno(file) == 0 && looked == SocketErrno(file)) return SocketErrnoText(file, looked);
    return platform::ResolverErrorText(looked, buffer, size);
}

// One pass of SendAll: sends from `data` in pieces until all `remaining` bytes
// are gone or a piece is refused or takes nothing. Returns the last send's result.
int32_t SendPass(HttpFile* file, TcpConnection* conn, const uint8_t* data, uint32_t remaining,
                 uint32_t* sent) {
    TransportOps* ops = conn->receive.ops;
    int32_t status = TransportOk;
    int32_t count = 0;
    *sent = 0;
    do {
        uint32_t piece = remaining - *sent;
        if (piece > SendPieceSize) piece = SendPieceSize;
        count = 0;
        // The transport takes a writable pointer for both directions; sending
        // only reads through it.
        status = ops->send(file, ops->userData, const_cast<uint8_t*>(data + *sent), piece, &count,
                           conn->receive.deadline);
        *sent += static_cast<uint32_t>(count);
        // A send that reports success without taking a byte moved nothing: the
        // pass ends, and SendAll counts it as a failed send rather than asking again.
    } while (*sent < remaining && status == TransportOk && count > 0);
    return status;
}

}  // namespace

bool OpenSocketLibrary(HttpFile* file) { return OpenHandle(&file->socketBase, &file->socketIface); }

bool CloseSocketLibrary(HttpFile* file) {
    CloseHandle(&file->socketBase, &file->socketIface);
    return true;
}

bool CloseOpenerSocketLibrary(HttpFile* file) {
    CloseHandle(&file->openerSocketBase, &file->openerSocketIface);
    return true;
}

int32_t ResolverErrno(HttpFile* file) { return platform::ResolverErrno(file->socketIface); }

int32_t HostLookup(HttpFile* file, const char* name, const platform::HostEntry** entry) {
    *entry = platform::GetHostByName(file->socketIface, name);
    if (*entry != nullptr) {
        // An entry without an address is no better than an unknown name.
        if ((*entry)->addressList != nullptr && (*entry)->addressList[0] != nullptr) return 0;
        *entry = nullptr;
        return platform::ResolverHOST_NOT_FOUND;
    }
    const int32_t resolverError = ResolverErrno(file);
    if (resolverError != 0) return resolverError;
    const int32_t error = SocketErrno(file);
    if (error != 0) return error;
    return LookupFailed;
}

TcpConnection* ConnectToHost(HttpFile* file, const char* host, uint16_t port, Peer peer) {
    const char* whose = peer == Peer::Proxy ? "the proxy " : "";
    auto* conn = static_cast<TcpConnection*>(host::Alloc(sizeof(TcpConnection), host::Clear::Yes, "tcp"));
    if (conn == nullptr) {
        FailReason(file, "out of memory");
        return nullptr;
    }
    const int32_t created = SocketCreate(file, conn, platform::SockAF_INET, platform::SockSOCK_STREAM, 0);
    if (created != 0) {
        FailReason(file, "cannot make a socket: %s", SocketErrnoText(file, created));
        host::Free(conn);
        return nullptr;
    }
    SocketSetNonBlocking(file, conn);
    InitialiseConnection(file, conn);

    platform::SocketAddressIn address{};
    address.length = 0;
    address.family = static_cast<uint8_t>(platform::SockAF_INET);
    address.port = NetworkOrder(port);
    const int32_t looked = ResolveAddress(file, host, &address);
    if (looked != 0) {
        char words[128];
        FailReason(file, "cannot find the address of %s%s: %s", whose, host,
                   LookupFailureText(file, looked, words, sizeof words));
        ConnectionDestroy(file, conn);
        return nullptr;
    }
    const int32_t connected = SocketConnect(file, conn, &address, sizeof address, &conn->deadline);
    if (connected != 0) {
        FailReason(file, "cannot connect to %s%s port %u: %s", whose, host, static_cast<unsigned>(port),
                   TransportErrorText(file, nullptr, connected));
        ConnectionDestroy(file, conn);
        return nullptr;
    }
    return conn;
}

bool AttachConnection(HttpFile* file, TcpConnection* conn) {
    auto* client = static_cast<ClientInfo*>(host::Alloc(sizeof(ClientInfo), host::Clear::Yes, "clientinfo"));
    if (client == nullptr) {
        FailReason(file, "out of memory");
        ConnectionDestroy(file, conn);
        return false;
    }
    client->conn = conn;
    client->socketId = -1;  // nothing released
    file->client = client;
    // From now on no socket call waits; the callers poll under their idle timeout.
    conn->deadline.timeout = 0.0;
    conn->deadline.limit = 0.0;
    return true;
}

bool ReleaseConnectionSocket(HttpFile* file) {
    ClientInfo* client = file->client;
    TcpConnection* conn = client->conn;
    // socketIface is still the opener's handle: the worker has not started.
    const int32_t id = platform::ReleaseSocket(file->socketIface, conn->socket, -1);
    if (id == -1) return false;
    client->socketId = id;
    // The number is no longer valid in any handle until the worker obtains it.
    conn->socket = -1;
    return true;
}

bool ObtainConnectionSocket(HttpFile* file) {
    ClientInfo* client = file->client;
    if (client == nullptr || client->conn == nullptr || client->socketId < 0) return false;
    const int32_t fd = platform::ObtainSocket(file->socketIface, client->socketId, platform::SockAF_INET,
                                              platform::SockSOCK_STREAM, 0);
    if (fd == -1) return false;
    client->conn->socket = fd;
    client->socketId = -1;  // taken: the socket is the worker's handle's now
    return true;
}

int32_t SendAll(HttpFile* file, const uint8_t* data, uint32_t length) {
    if (length == 0) return 0;
    TcpConnection* conn = file->client->conn;
    IdleTimer idle(static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    uint32_t total = 0;
    while (total < length) {
        uint32_t sent = 0;
        const int32_t status = SendPass(file, conn, data + total, length - total, &sent);
        conn->receive.bytesSent += sent;
        if (sent > 0) {
            idle.Progress();
            total += sent;
            if (status == TransportOk) break;
            if (status != TransportTimeout) return ErrSendFailed;
        } else if (status != TransportTimeout || idle.Expired()) {
            return ErrSendFailed;
        }
        // The socket takes nothing now: give it a moment.
        host::Delay();
    }
    return total == length ? 0 : ErrSendCount;
}

}  // namespace netrill
