// Pieces the platform's own files share; nothing outside platform/ includes this.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// A message port: a queue of messages linked through Message::succ, guarded by
// a mutex. The mutex is also what orders the sender's writes to a message
// before the receiver's reads of it.
struct MsgPort {
    std::mutex lock;
    std::condition_variable arrived;
    Message* head = nullptr;
    Message* tail = nullptr;
    bool signal = false;  // set by PutMsg, cleared by TestAndClearPortSignal or a blocking WaitPort
};

enum class LibraryKind { Dos, Socket };

// What a socket-library handle keeps for its opener: the error numbers of the
// last failing calls and the storage behind the texts it hands out.
struct SocketHandleState {
    int32_t errorNumber = 0;
    int32_t resolverErrorNumber = 0;
    std::array<char, 128> errorText{};
};

// An opened library. Every OpenLibrary makes one, so every opener of
// bsdsocket.library has error numbers of its own.
struct Library {
    explicit Library(LibraryKind k) : kind(k) {}
    LibraryKind kind;
    SocketHandleState socket;  // used by bsdsocket.library only
};

struct Interface {
    Library* library;
};

namespace detail {

// Clears the calling thread's IoErr: a process starts without one, on
// whichever thread it runs.
void ClearIoError();

// The library behind an interface when it is of the given kind, else null.
Library* LibraryOf(Interface* iface, LibraryKind kind);

// Blocks the calling thread for the given time, resuming after signals.
void SleepFor(int64_t seconds, int64_t nanoseconds);

}  // namespace detail
}  // namespace platform
