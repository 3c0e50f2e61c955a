// Connection set-up, the hand-over of a socket from the opener to the worker,
// and sending.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "net/clock.h"
#include "net/connection.h"

namespace netrill {

// Opens the socket library and its "main" interface into *base and *iface;
// false (both null) when either cannot be had.
bool OpenSocketLibrary(platform::Library** base, platform::Interface** iface);
// Closes what OpenSocketLibrary opened and clears both; may repeat.
void CloseSocketLibrary(platform::Library** base, platform::Interface** iface);

// Looks `name` up for both families: 0 with *list holding at least one
// address, each with `port`, in the resolver's order; or the resolver's code,
// which platform::LookupErrorText puts in words.
int32_t HostLookup(platform::Interface* iface, const char* name, uint16_t port, platform::AddressList* list);

// A connected, non-blocking connection ("tcp") to host:port through the
// socket library handle `iface`, attached (see net/connection.h), or null
// with nothing left behind and the reason in words in `reason` (`reasonSize`
// bytes, cut to fit). The host "*" connects to address 0 with family 0
// without a lookup; an IPv4 or IPv6 address written as digits (the latter
// without brackets, a zone after "%") is used without a lookup. A name is
// looked up for both families and its addresses are raced (net/connect_race.h);
// the reason of a failure then names every address tried with its outcome
// ("::1: Connection refused; 127.0.0.1: Connection refused"). Everything
// waits until `limit`, or until `interrupt` (when given) asks to stop: null
// then, with its `stopped` set. `peer` says in the reason of a failure
// whether the server itself or the proxy could not be reached.
enum class Peer { Server, Proxy };
TcpConnection* ConnectToHost(const char* host, uint16_t port, platform::Interface* iface, Peer peer, Deadline limit,
                             char* reason, size_t reasonSize, Interrupt* interrupt = nullptr);

// Release the attached socket for the worker through the connection's
// `socketIface`, which still holds the opener's handle; false (nothing
// changed) when the library refuses.
bool ReleaseConnectionSocket(TcpConnection* conn);
// Obtain, in the worker, through the worker's own handle `iface`: the released
// socket becomes conn->socket and `iface` the connection's. False when the
// library refuses or nothing was released; the socket then stays released,
// and destroying the connection still closes it.
bool ObtainConnectionSocket(TcpConnection* conn, platform::Interface* iface);

// Sends all `length` bytes in pieces of at most 8192 through the connection's
// transport table without waiting for the socket, pausing with HostDelay(1)
// while it takes nothing: Result::Ok; Result::SendFailed when a send fails, one
// reports success but takes nothing, or nothing moved until `idle` expired
// (every piece sent restarts it); Result::SendCount when the bytes sent differ
// from `length`. With an `interrupt`, the pause is one its wake event ends,
// and a stop asked ends the send (Result::SendFailed, `stopped` set).
Result SendAll(TcpConnection* conn, const uint8_t* data, uint32_t length, IdleTimer* idle,
               Interrupt* interrupt = nullptr);

}  // namespace netrill
