// Socket library handles, name lookup, connection set-up, the hand-over of the
// socket from the opener to the worker, and sending.
#include "net/setup.h"

#include <algorithm>
#include <cstring>

#include "base/plugin_state.h"
#include "base/result.h"
#include "net/connect_race.h"

namespace netrill {
namespace {

constexpr uint32_t SendPieceSize = 8192;
// The pause while the socket takes nothing, as the host's shortest delay.
constexpr int64_t SendPauseMicros = 1000;

// The connection's table and receive state.
void InitialiseConnection(TcpConnection* conn) {
    conn->ops.userData = conn;
    conn->ops.send = TransportSend;
    conn->ops.receive = TransportReceive;
    conn->ops.errorText = TransportErrorText;
    conn->receive.ops = &conn->ops;
}

// The addresses to try for `host`, in order: "*" gives one address of family
// 0, which no connect takes; an address written as digits is used as it is;
// anything else is looked up. 0 or the lookup's code. *literal tells that no
// lookup was made, so the host text itself names the one address.
int32_t ResolveAddresses(platform::Interface* iface, const char* host, uint16_t port, ConnectRace* race,
                         bool* literal) {
    platform::AddressList list{};
    *literal = true;
    if (std::strcmp(host, "*") == 0) {
        list.count = 1;
        platform::SocketAddressIn& any = list.addresses[0].in;
        any.length = sizeof any;
        // The port in network order, as the trace of the attempt shows it.
        const uint8_t portBytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
        std::memcpy(&any.port, portBytes, sizeof any.port);
    } else if (platform::ParseNumericAddress(host, port, &list.addresses[0])) {
        list.count = 1;
    } else {
        *literal = false;
        const int32_t looked = HostLookup(iface, host, port, &list);
        if (looked != 0) return looked;
    }
    OrderAttempts(list, race);
    return 0;
}

// What one attempt came to, in words: "timeout", the socket library's text
// for its error number, or why no socket could be made.
void DescribeAttempt(platform::Interface* iface, const ConnectAttempt& attempt, char* out, size_t size) {
    const char* words = attempt.result < 0 ? TransportCodeText(attempt.result) : SocketErrnoText(iface, attempt.result);
    host::Format(out, size, "%s%s", attempt.noSocket ? "cannot make a socket: " : "", words);
}

// The reason a race was lost. A host written as an address names it already;
// for a looked-up name every address tried is named with its outcome, in the
// order they were tried. The text is cut to fit the buffer.
void DescribeLostRace(platform::Interface* iface, const ConnectRace& race, bool literal, char* reason, size_t size) {
    size_t used = std::strlen(reason);
    const char* separator = "";
    for (uint32_t i = 0; i < race.count && used + 1 < size; ++i) {
        const ConnectAttempt& attempt = race.attempts[i];
        if (!attempt.started) continue;
        char words[160];
        DescribeAttempt(iface, attempt, words, sizeof words);
        char address[64];
        const int written =
            literal ? host::Format(reason + used, size - used, "%s", words)
                    : host::Format(reason + used, size - used, "%s%s: %s", separator,
                                   platform::SocketAddressText(attempt.address, address, sizeof address), words);
        if (written < 0 || literal) break;
        used = std::min(size - 1, used + static_cast<size_t>(written));
        separator = "; ";
    }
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
        status =
            ops->send(conn, ops->userData, const_cast<uint8_t*>(data + *sent), piece, &count, Deadline::Immediate());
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

int32_t HostLookup(platform::Interface* iface, const char* name, uint16_t port, platform::AddressList* list) {
    return platform::GetAddressInfo(iface, name, port, list);
}

TcpConnection* ConnectToHost(const char* host, uint16_t port, platform::Interface* iface, Peer peer, Deadline limit,
                             char* reason, size_t reasonSize, Interrupt* interrupt) {
    const char* whose = peer == Peer::Proxy ? "the proxy " : "";
    auto* conn = static_cast<TcpConnection*>(host::Alloc(sizeof(TcpConnection), host::Clear::Yes, "tcp"));
    if (conn == nullptr) {
        host::Format(reason, reasonSize, "out of memory");
        return nullptr;
    }
    conn->socketIface = iface;
    conn->socket = -1;
    conn->releasedId = -1;  // attached: nothing released
    ConnectRace race;
    bool literal = true;
    const int32_t looked = ResolveAddresses(iface, host, port, &race, &literal);
    if (looked != 0) {
        host::Format(reason, reasonSize, "cannot find the address of %s%s: %s", whose, host,
                     platform::LookupErrorText(iface, looked));
        host::Free(conn);
        return nullptr;
    }
    conn->socket = RunConnectRace(iface, &race, limit, interrupt);
    if (conn->socket == -1 && interrupt != nullptr && interrupt->stopped) {
        host::Format(reason, reasonSize, "stopped while connecting to %s%s", whose, host);
        host::Free(conn);
        return nullptr;
    }
    if (conn->socket == -1) {
        host::Format(reason, reasonSize, "cannot connect to %s%s port %u: ", whose, host, static_cast<unsigned>(port));
        DescribeLostRace(iface, race, literal, reason, reasonSize);
        host::Free(conn);
        return nullptr;
    }
    InitialiseConnection(conn);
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
    // The family does not matter to the library: the released socket keeps its own.
    const int32_t fd =
        platform::ObtainSocket(iface, conn->releasedId, platform::SockAF_UNSPEC, platform::SockSOCK_STREAM, 0);
    if (fd == -1) return false;
    conn->socket = fd;
    conn->socketIface = iface;
    conn->releasedId = -1;  // taken: the socket is the worker's handle's now
    return true;
}

Result SendAll(TcpConnection* conn, const uint8_t* data, uint32_t length, IdleTimer* idle, Interrupt* interrupt) {
    if (length == 0) return Result::Ok;
    uint32_t total = 0;
    uint64_t seen = 0;
    while (total < length) {
        if (StopSeen(interrupt, &seen)) return Result::SendFailed;
        uint32_t sent = 0;
        const int32_t status = SendPass(conn, data + total, length - total, &sent);
        conn->receive.bytesSent += sent;
        if (sent > 0) {
            idle->Progress();
            total += sent;
            if (status == TransportOk) break;
            if (status != TransportTimeout) return Result::SendFailed;
        } else if (status != TransportTimeout || idle->Expired()) {
            return Result::SendFailed;
        }
        // The socket takes nothing now: give it a moment, which a wake-up ends.
        if (interrupt != nullptr) {
            platform::WaitEvent(interrupt->wake, seen, SendPauseMicros);
        } else {
            host::Delay();
        }
    }
    return total == length ? Result::Ok : Result::SendCount;
}

}  // namespace netrill
