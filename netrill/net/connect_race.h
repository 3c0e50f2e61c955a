// Connecting to one host over the addresses its lookup gave, several at once:
// the addresses are tried in turn with the two families alternating, the next
// starts when a connect has gone unanswered for a while or failed, and the
// first connect that completes wins.
#pragma once

#include <cstdint>

#include "net/clock.h"
#include "net/connection.h"
#include "platform/platform.h"

namespace netrill {

// How long a connect may go unanswered before the next address starts beside it.
constexpr int64_t NextAttemptDelayMicros = 250000;

struct ConnectAttempt {
    platform::SocketAddress address;
    int32_t fd;  // -1 when no socket is open for it
    // TransportOk once connected; TransportTimeout while pending, and for a
    // connect the limit cut short; an error number when it failed.
    int32_t result;
    bool started;
    bool noSocket;  // the failure was making the socket
};

struct ConnectRace {
    uint32_t count;
    ConnectAttempt attempts[platform::MaxLookupAddresses];
    int32_t winner;  // the attempt that connected, or -1
};

// Fills `race` with the addresses of `list` in the order they are tried: the
// first address of the family the resolver gave first, then the first of the
// other family, and so on alternately; once one family runs out, the rest of
// the other in order.
void OrderAttempts(const platform::AddressList& list, ConnectRace* race);

// Tries the race's addresses through the socket library handle `iface`. An
// attempt that has not connected after NextAttemptDelayMicros lets the next
// start beside it; one that fails lets the next start at once. Ends when one
// connects, when every attempt has failed, or at `limit`. Returns the
// winner's socket, non-blocking, with race->winner set; or -1 with the
// result of every attempt started in the race. Every other socket is closed.
// An `interrupt` (when given) that asks to stop ends the race at once, every
// pending attempt closed, with its `stopped` set.
int32_t RunConnectRace(platform::Interface* iface, ConnectRace* race, Deadline limit, Interrupt* interrupt = nullptr);

}  // namespace netrill
