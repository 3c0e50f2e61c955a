// The connect race: each attempt is a non-blocking socket of its address's
// family; the loop starts attempts on a timer and polls the pending ones
// together, so a host whose first address never answers is still reached
// through the next within a fraction of a second.
#include "net/connect_race.h"

#include <algorithm>

#include "base/trace.h"
#include "net/connection.h"

namespace netrill {
namespace {

int32_t FamilyOf(const platform::SocketAddress& address) { return address.header.family; }

uint16_t PortOf(const platform::SocketAddress& address) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address.in.port);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

bool IsPending(const ConnectAttempt& attempt) { return attempt.fd != -1 && attempt.result == TransportTimeout; }

void CloseAttempt(platform::Interface* iface, ConnectAttempt* attempt) {
    if (attempt->fd == -1) return;
    platform::CloseSocket(iface, attempt->fd);
    attempt->fd = -1;
}

void TraceAddress(const char* what, const platform::SocketAddress& address) {
    char text[64];
    Trace("%s %s port %u", what, platform::SocketAddressText(address, text, sizeof text),
          static_cast<unsigned>(PortOf(address)));
}

// Makes the attempt's socket and starts its connect: connected at once,
// pending, or failed (its socket closed).
void StartAttempt(platform::Interface* iface, ConnectAttempt* attempt) {
    attempt->started = true;
    TraceAddress("connecting to", attempt->address);
    // An address of no family the library knows (the host "*") gets an IPv4
    // socket, whose connect then refuses the address.
    const int32_t family =
        FamilyOf(attempt->address) == platform::SockAF_INET6 ? platform::SockAF_INET6 : platform::SockAF_INET;
    attempt->fd = platform::Socket(iface, family, platform::SockSOCK_STREAM, 0);
    if (attempt->fd == -1) {
        attempt->noSocket = true;
        attempt->result = SocketErrno(iface);
        return;
    }
    platform::SetNonBlocking(iface, attempt->fd, true);
    int32_t error = 0;
    for (;;) {
        if (platform::Connect(iface, attempt->fd, &attempt->address, platform::SocketAddressLength(attempt->address)) ==
            0) {
            attempt->result = TransportOk;
            return;
        }
        error = SocketErrno(iface);
        if (error != platform::SockEINTR) break;
    }
    if (error == platform::SockEWOULDBLOCK || error == platform::SockEINPROGRESS) {
        attempt->result = TransportTimeout;
        return;
    }
    attempt->result = error;
    CloseAttempt(iface, attempt);
}

// How a connect that polled ready ended. Writable and not readable: connected.
// Readable as well: a zero-length read tells an established connection (0)
// from one that failed, whose error it reports.
int32_t ConnectOutcome(platform::Interface* iface, int32_t fd, bool readable) {
    if (!readable) return TransportOk;
    uint8_t probe[4];
    if (platform::Recv(iface, fd, probe, 0) == 0) return TransportOk;
    return SocketErrno(iface);
}

// The winner keeps its socket; every other attempt's goes.
int32_t Win(platform::Interface* iface, ConnectRace* race, uint32_t winner) {
    for (uint32_t i = 0; i < race->count; ++i) {
        if (i != winner) CloseAttempt(iface, &race->attempts[i]);
    }
    race->winner = static_cast<int32_t>(winner);
    TraceAddress("connected to", race->attempts[winner].address);
    return race->attempts[winner].fd;
}

// Every pending attempt ends with `result`, its socket closed.
void EndPending(platform::Interface* iface, ConnectRace* race, int32_t result) {
    for (uint32_t i = 0; i < race->count; ++i) {
        ConnectAttempt* attempt = &race->attempts[i];
        if (!IsPending(*attempt)) continue;
        attempt->result = result;
        CloseAttempt(iface, attempt);
    }
}

// How long the poll may block: until the limit, and while attempts remain,
// until the next one is due.
int64_t WaitMicros(Deadline limit, bool moreToStart, int64_t nextStartAt) {
    int64_t wait = limit.RemainingMicros();
    if (!moreToStart) return wait;
    const int64_t untilNext = std::max<int64_t>(0, nextStartAt - MonotonicMicros());
    return wait < 0 ? untilNext : std::min(wait, untilNext);
}

// Polls the pending attempts once. The index of one that connected, -1 when
// none did; attempts that failed are closed, and *failed tells that one did.
// A poll that itself fails ends every pending attempt with its error.
// With an interrupt the poll also ends when its wake event is raised past `seen`.
int32_t PollPending(platform::Interface* iface, ConnectRace* race, int64_t waitMicros, Interrupt* interrupt,
                    uint64_t seen, bool* failed) {
    platform::SocketWaitEntry entries[platform::MaxLookupAddresses];
    uint32_t owners[platform::MaxLookupAddresses];
    uint32_t count = 0;
    for (uint32_t i = 0; i < race->count; ++i) {
        if (!IsPending(race->attempts[i])) continue;
        entries[count] = {race->attempts[i].fd, true, true, false, false};
        owners[count++] = i;
    }
    *failed = false;
    bool raised = false;
    const int32_t ready = interrupt == nullptr ? platform::WaitSockets(iface, entries, count, waitMicros)
                                               : platform::WaitSocketsOrEvent(iface, entries, count, interrupt->wake,
                                                                              seen, waitMicros, &raised);
    if (ready < 0) {
        const int32_t error = SocketErrno(iface);
        if (error != platform::SockEINTR) EndPending(iface, race, error);
        *failed = error != platform::SockEINTR;
        return -1;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (!entries[k].readable && !entries[k].writable) continue;
        ConnectAttempt* attempt = &race->attempts[owners[k]];
        attempt->result = ConnectOutcome(iface, attempt->fd, entries[k].readable);
        if (attempt->result == TransportOk) return static_cast<int32_t>(owners[k]);
        CloseAttempt(iface, attempt);
        *failed = true;
    }
    return -1;
}

uint32_t PendingCount(const ConnectRace& race) {
    uint32_t pending = 0;
    for (uint32_t i = 0; i < race.count; ++i) pending += IsPending(race.attempts[i]) ? 1 : 0;
    return pending;
}

}  // namespace

void OrderAttempts(const platform::AddressList& list, ConnectRace* race) {
    *race = ConnectRace{};
    race->winner = -1;
    const uint32_t count = std::min(list.count, platform::MaxLookupAddresses);
    const int32_t firstFamily = count > 0 ? FamilyOf(list.addresses[0]) : 0;
    // Two cursors, one per family: the first family's and everything else's.
    uint32_t cursors[2] = {0, 0};
    auto nextOf = [&](int side) -> const platform::SocketAddress* {
        while (cursors[side] < count) {
            const platform::SocketAddress& address = list.addresses[cursors[side]++];
            if ((FamilyOf(address) == firstFamily) == (side == 0)) return &address;
        }
        return nullptr;
    };
    int side = 0;
    while (race->count < count) {
        const platform::SocketAddress* address = nextOf(side);
        if (address == nullptr) address = nextOf(1 - side);
        if (address == nullptr) break;
        ConnectAttempt& attempt = race->attempts[race->count++];
        attempt.address = *address;
        attempt.fd = -1;
        attempt.result = TransportTimeout;
        side = 1 - side;
    }
}

int32_t RunConnectRace(platform::Interface* iface, ConnectRace* race, Deadline limit, Interrupt* interrupt) {
    race->winner = -1;
    uint32_t next = 0;
    int64_t nextStartAt = 0;
    uint64_t seen = 0;
    for (;;) {
        if (StopSeen(interrupt, &seen)) {
            EndPending(iface, race, TransportTimeout);
            return -1;
        }
        // The first attempt starts whatever the limit; later ones only before it.
        const bool due = PendingCount(*race) == 0 || MonotonicMicros() >= nextStartAt;
        if (next < race->count && due && (next == 0 || !limit.Passed())) {
            const uint32_t started = next++;
            StartAttempt(iface, &race->attempts[started]);
            if (race->attempts[started].result == TransportOk) return Win(iface, race, started);
            nextStartAt = MonotonicMicros() + NextAttemptDelayMicros;
            continue;
        }
        if (PendingCount(*race) == 0) return -1;
        // Polled once more even when the limit has passed: a connect that
        // completed meanwhile still counts.
        bool failed = false;
        const int32_t winner =
            PollPending(iface, race, WaitMicros(limit, next < race->count, nextStartAt), interrupt, seen, &failed);
        if (winner >= 0) return Win(iface, race, static_cast<uint32_t>(winner));
        // A refused connect hands over to the next address at once.
        if (failed) nextStartAt = 0;
        if (limit.Passed() && PendingCount(*race) > 0) {
            EndPending(iface, race, TransportTimeout);
            return -1;
        }
    }
}

}  // namespace netrill
