// The platform layer: the few services of exec, dos.library, bsdsocket.library
// and timer.device that Netrill uses, over POSIX. It is the only code that calls
// the operating system. Every operation that can fail on the original system
// can be made to fail from a test through the switches in faults.h.
//
// All functions are safe to call from any thread unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ===========================================================================
// exec: memory
constexpr uint32_t MEMF_PUBLIC = 1u << 0;
constexpr uint32_t MEMF_CLEAR = 1u << 16;

// A block of `size` bytes, zeroed with MEMF_CLEAR; null on failure
// (Fault::AllocVec). FreeVec(null) does nothing.
void* AllocVec(size_t size, uint32_t flags);
void FreeVec(void* block);
// Asks the system to back the whole 2 MiB pages inside a large block with
// huge pages, so that filling it takes one fault per 2 MiB instead of one per
// 4 KiB. Advice: nothing fails, and a system without it changes nothing.
void AdviseLargeBlock(void* block, size_t size);
// Backs `size` bytes of a block from `block` on with memory ready to be
// written, in one call, so that filling them takes no fault per page. Advice
// as well: where the system cannot, the writes fault the pages in as usual.
void PrepareBlock(void* block, size_t size);

// ===========================================================================
// exec: libraries and interfaces. Names: "dos.library", "bsdsocket.library".
// Every OpenLibrary of bsdsocket.library makes a handle of its own, with its
// own error numbers; it belongs to the thread that opened it.
struct Library;
struct Interface;

Library* OpenLibrary(const char* name, uint32_t version);                       // null: unknown name or fault
void CloseLibrary(Library* library);                                            // null: nothing
Interface* GetInterface(Library* library, const char* name, uint32_t version);  // "main", 1
void DropInterface(Interface* iface);                                           // null: nothing

// ===========================================================================
// exec: message ports and messages. A port belongs to the thread that waits on
// it; any thread may put messages to it. Each port has a signal that PutMsg
// sets and TestAndClearPortSignal (exec's SetSignal(0, mask)) reads and clears.
struct MsgPort;

struct Message {
    Message* succ;       // private to the port's queue
    MsgPort* replyPort;  // mn_ReplyPort
    uint16_t length;     // mn_Length
};

MsgPort* CreateMsgPort();           // null on failure (Fault::CreateMsgPort)
void DeleteMsgPort(MsgPort* port);  // null: nothing
void PutMsg(MsgPort* port, Message* message);
Message* GetMsg(MsgPort* port);    // the oldest queued message, or null
void ReplyMsg(Message* message);   // puts it to its replyPort
MsgPort* WaitPort(MsgPort* port);  // blocks until a message is queued; does not dequeue
// True when the port's signal was set; the signal is cleared, queued messages stay.
bool TestAndClearPortSignal(MsgPort* port);

// ===========================================================================
// exec: semaphores. The holder may obtain it again (it nests), as exec's
// SignalSemaphore does.
struct SignalSemaphore;

SignalSemaphore* CreateSemaphore();                // AllocVec'd and initialised; null on failure
void DeleteSemaphore(SignalSemaphore* semaphore);  // no task may hold it; null: nothing
void ObtainSemaphore(SignalSemaphore* semaphore);
void ReleaseSemaphore(SignalSemaphore* semaphore);

// ===========================================================================
// exec/dos: processes. A process runs `entry` on a thread of its own with the
// given stack size and name; it has its own message port (pr_MsgPort). The
// thread of a process that ended waits parked for the next process (a few at
// most), since starting one costs more than many a short download.
struct Process;
using ProcessEntry = void (*)();

// Null on failure (Fault::CreateProcess).
Process* CreateNewProc(ProcessEntry entry, const char* name, size_t stackSize);
// The calling process (FindTask(NULL)); null on a thread platform did not start.
Process* FindTask();
MsgPort* ProcessPort(Process* process);  // pr_MsgPort
// Blocks until the process's entry has returned, then frees the record. This is
// what Forbid() before the last ReplyMsg guarantees on the original system: the
// opener frees what the worker used only once the worker is gone.
void WaitForProcessEnd(Process* process);
// Number of processes started and not yet waited for (for leak checks).
int LiveProcessCount();
// Ends the parked threads. A process started later starts a thread again.
void EndParkedThreads();

// ===========================================================================
// timer.device: millisecond waits.
struct TimeRequest {
    MsgPort* replyPort;
    uint16_t command;  // TR_ADDREQUEST
    uint32_t seconds;
    uint32_t microseconds;
    bool deviceOpen;  // private
};
constexpr uint16_t TR_ADDREQUEST = 9;
constexpr uint32_t UNIT_MICROHZ = 0;

// Null on failure (Fault::CreateIORequest).
TimeRequest* CreateTimeRequest(MsgPort* replyPort);
void DeleteTimeRequest(TimeRequest* request);  // null: nothing
// 0 on success, nonzero when the device cannot be opened (Fault::OpenTimerDevice).
int32_t OpenTimerDevice(uint32_t unit, TimeRequest* request);
void CloseTimerDevice(TimeRequest* request);
// Performs the request: blocks for seconds/microseconds. Returns 0.
int32_t DoIO(TimeRequest* request);

// ===========================================================================
// dos.library, through its "main" interface.
struct FileHandle;
constexpr int32_t MODE_READWRITE = 1004;  // open or create, read and write
constexpr int32_t OFFSET_BEGINNING = -1;
constexpr int32_t OFFSET_CURRENT = 0;
constexpr int32_t OFFSET_END = 1;

// Null on failure (Fault::FileOpen, or the system refuses).
FileHandle* Open(Interface* dos, const char* name, int32_t mode);
// Opens the file read-write, like Open in MODE_READWRITE, making it (empty,
// for its owner alone: mode 0600) when the name has none, and takes its name
// away at once: the file lives on the handle alone and goes with it, however
// the process ends. Null on failure (Fault::FileOpen, no directory, a link
// under the name); with Fault::FileUnlink the name stays.
FileHandle* OpenTemporary(Interface* dos, const char* name);
// A second handle on the file `file` is open on, with a position of its own
// (at 0), as a lock duplicated from the handle and opened again would give:
// two threads may then each seek and read or write through their own. Null
// when it cannot be had (Fault::FileOpen).
FileHandle* DuplicateFile(Interface* dos, FileHandle* file);
void Close(Interface* dos, FileHandle* file);  // null: nothing
// Bytes read, 0 at the end, -1 on error (Fault::FileRead).
int32_t Read(Interface* dos, FileHandle* file, void* buffer, int32_t length);
// Bytes written; fewer than asked (or -1) on error, e.g. a full disk (Fault::FileWrite).
int32_t Write(Interface* dos, FileHandle* file, const void* buffer, int32_t length);
// The error number of this thread's last failed Read or Write (0 when none):
// the platform's errno values, e.g. DosENOSPC for a full disk.
int32_t IoErr(Interface* dos);
constexpr int32_t DosEIO = 5;
constexpr int32_t DosENOSPC = 28;
// Moves the position; returns the position before the call, -1 on error.
int64_t Seek(Interface* dos, FileHandle* file, int64_t position, int32_t mode);
// Pauses for `ticks` fiftieths of a second.
void Delay(Interface* dos, int32_t ticks);

// ===========================================================================
// bsdsocket.library, through a handle's "main" interface. Every call sets the
// handle's error number on failure; error numbers are the platform's own errno
// values under their BSD names.
constexpr int32_t SockEINTR = 4;
constexpr int32_t SockEPIPE = 32;
constexpr int32_t SockEWOULDBLOCK = 11;
constexpr int32_t SockEINPROGRESS = 115;
constexpr int32_t SockECONNRESET = 104;

constexpr int32_t SockAF_UNSPEC = 0;
constexpr int32_t SockAF_INET = 2;
constexpr int32_t SockAF_INET6 = 10;
constexpr int32_t SockSOCK_STREAM = 1;

struct SocketAddressIn {  // sockaddr_in as the original library lays it out
    uint8_t length;
    uint8_t family;
    uint16_t port;     // network byte order
    uint32_t address;  // network byte order
    uint8_t zero[8];
};
static_assert(sizeof(SocketAddressIn) == 16);

struct SocketAddressIn6 {  // sockaddr_in6 in the same layout
    uint8_t length;
    uint8_t family;
    uint16_t port;  // network byte order
    uint32_t flowInfo;
    uint8_t address[16];
    uint32_t scopeId;  // the zone: an interface index, 0 for none
};
static_assert(sizeof(SocketAddressIn6) == 28);

// Room for an address of either family. Every member starts with the length
// and family bytes, so `header.family` tells which member holds the address.
union SocketAddress {
    struct {
        uint8_t length;
        uint8_t family;
    } header;
    SocketAddressIn in;
    SocketAddressIn6 in6;
};

// The size a connect is given for an address of this family: 16 for IPv4,
// 28 for IPv6, 16 for anything else (which the connect refuses).
uint32_t SocketAddressLength(const SocketAddress& address);

// What a lookup found: its addresses in the order the resolver gives them,
// each with the port asked for, without repeats; at most MaxLookupAddresses.
constexpr uint32_t MaxLookupAddresses = 16;
struct AddressList {
    uint32_t count;
    SocketAddress addresses[MaxLookupAddresses];
};

int32_t Socket(Interface* sock, int32_t domain, int32_t type, int32_t protocol);  // fd or -1
int32_t SetNonBlocking(Interface* sock, int32_t fd, bool on);                     // IoctlSocket(FIONBIO)
// Connects to an address of either family; `length` is at least the size of
// the family's member. Any other family is refused (EAFNOSUPPORT).
int32_t Connect(Interface* sock, int32_t fd, const SocketAddress* address, uint32_t length);
int32_t Connect(Interface* sock, int32_t fd, const SocketAddressIn* address, uint32_t length);
// Never raises SIGPIPE; a broken pipe gives -1 with EPIPE.
int32_t Send(Interface* sock, int32_t fd, const void* data, uint32_t length);
int32_t Recv(Interface* sock, int32_t fd, void* buffer, uint32_t length);
// Readiness wait on one descriptor of any number. timeoutMicros < 0 waits without
// limit. Returns the number of ready descriptors (0 or 1), or -1 with the error
// number set (EINTR included). `readable`/`writable` report what is ready.
int32_t WaitSocket(Interface* sock, int32_t fd, bool wantRead, bool wantWrite, int64_t timeoutSeconds,
                   int64_t timeoutMicros, bool* readable, bool* writable);
// Readiness wait on several descriptors at once, as WaitSocket waits on one:
// each entry's `readable` and `writable` tell what is ready (a hang-up or a
// pending error counts as both). timeoutMicros < 0 waits without limit.
// Returns the number of ready entries, or -1 with the error number set.
struct SocketWaitEntry {
    int32_t fd;
    bool wantRead;
    bool wantWrite;
    bool readable;  // out
    bool writable;  // out
};
int32_t WaitSockets(Interface* sock, SocketWaitEntry* entries, uint32_t count, int64_t timeoutMicros);
int32_t CloseSocket(Interface* sock, int32_t fd);
int32_t Errno(Interface* sock);
// The library's text for an error number; valid until the next call on this handle.
const char* ErrnoText(Interface* sock, int32_t error);
// The resolver's error number of the last lookup on this handle (h_errno).
int32_t ResolverErrno(Interface* sock);
// Looks `name` up for both families through the thread-safe resolver
// (stream sockets only) into *list, each address with `port`. 0 on success,
// with at least one address; otherwise the resolver's code, which
// LookupErrorText puts in words, with ResolverErrno set too (and Errno when
// the resolver met a system error). A name with no address fails like an
// unknown one. Fault::HostLookup makes it fail as a resolver that cannot be
// reached does.
int32_t GetAddressInfo(Interface* sock, const char* name, uint16_t port, AddressList* list);
// The resolver's words for a code GetAddressInfo gave on this handle; valid
// until the next call on the handle.
const char* LookupErrorText(Interface* sock, int32_t code);
constexpr int32_t ResolverHOST_NOT_FOUND = 1;
constexpr int32_t ResolverTRY_AGAIN = 2;
constexpr int32_t ResolverNO_RECOVERY = 3;
constexpr int32_t ResolverNO_DATA = 4;
// True when `text` is an address written as digits, without any lookup: the
// dotted IPv4 form of four decimal numbers, or an IPv6 address, which may
// name its zone after a "%" ("fe80::1%lo"; an unknown zone is no address).
// Stores it with `port` into *address.
bool ParseNumericAddress(const char* text, uint16_t port, SocketAddress* address);
// The address (without the port) as text, IPv6 without brackets, with its
// zone's name when it has one; "?" for a family it does not know. Writes
// into `buffer` of `size` bytes, NUL-terminated, cut to fit; returns `buffer`.
const char* SocketAddressText(const SocketAddress& address, char* buffer, size_t size);
// Gives the socket away under a fresh unique id; -1 on failure (Fault::ReleaseSocket).
// The descriptor is no longer the handle's.
int32_t ReleaseSocket(Interface* sock, int32_t fd, int32_t id);
// Takes a released socket into this handle; the descriptor, or -1 (Fault::ObtainSocket).
int32_t ObtainSocket(Interface* sock, int32_t id, int32_t domain, int32_t type, int32_t protocol);
// Closes a socket that was released and never obtained. Needs no handle.
void DiscardReleasedSocket(int32_t id);
// Number of sockets made through the library and not closed (for leak checks).
int LiveSocketCount();

// ===========================================================================
// Events: a counter raised by one thread and waited on by others. A waiter
// notes EventCount, looks for its work, then waits with the noted count: the
// wait returns at once if the event was raised in between.
struct Event;

Event* CreateEvent();            // null on failure (Fault::CreateEvent)
void DeleteEvent(Event* event);  // no thread may wait on it; null: nothing
uint64_t EventCount(Event* event);
void RaiseEvent(Event* event);
// Waits until the count differs from `seen`, at most timeoutMicros (< 0: no
// limit). True when it was raised.
bool WaitEvent(Event* event, uint64_t seen, int64_t timeoutMicros);
// Waits until the socket is ready as asked, the event is raised past `seen`,
// or timeoutMicros passed (< 0: no limit). 0 with `ready` and `raised` telling
// which (both false: the time passed), -1 when the wait itself failed.
int32_t WaitSocketOrEvent(Interface* sock, int32_t fd, bool wantRead, bool wantWrite, Event* event, uint64_t seen,
                          int64_t timeoutMicros, bool* ready, bool* raised);
// WaitSockets that also ends when the event is raised past `seen` (*raised
// then true; the entries may be ready as well).
int32_t WaitSocketsOrEvent(Interface* sock, SocketWaitEntry* entries, uint32_t count, Event* event, uint64_t seen,
                           int64_t timeoutMicros, bool* raised);
// For a wait in other code (a library's own poll): a descriptor that becomes
// readable when the event is raised past `seen`, or -1 (with `raised` set when
// it already was). Every descriptor handed out is followed by one
// EndEventPoll, which tells whether the event was raised.
int32_t BeginEventPoll(Event* event, uint64_t seen, bool* raised);
bool EndEventPoll(Event* event, uint64_t seen);
// Performs a timer request like DoIO, ending early when the event is raised
// past `seen`: 1 raised, 0 the time passed, negative as DoIO.
int32_t WaitTimerOrEvent(TimeRequest* request, Event* event, uint64_t seen);

// ===========================================================================
// Clock and sleep.
// Now on the wall clock, as seconds since 1 January 1978 and microseconds. The
// wall clock can be set, forwards or back, at any moment (StepWallClock).
void CurrentTime(uint32_t* seconds, uint32_t* microseconds);
// Now on a clock that only moves forward, at the same pace, from an arbitrary
// origin (the seconds stay far below 2^32): for measuring time spans.
void MonotonicTime(uint32_t* seconds, uint32_t* microseconds);
void PauseMilliseconds(int32_t ms);

// ===========================================================================
// Diagnostics.
// The value of an environment variable, or null when it is not set.
const char* EnvironmentValue(const char* name);
// Writes `length` bytes to standard error in one write, as far as it goes.
void WriteDiagnostic(const char* text, size_t length);
// The system's text for an error number (IoErr's or a socket's), written into
// `buffer` of `size` bytes (at least 1), NUL-terminated; returns `buffer`.
const char* ErrorNumberText(int32_t error, char* buffer, size_t size);
// The error number that the last failed call of this thread left (errno),
// for a call outside the platform (a host service) documented to leave one:
// read it at once after that call.
int32_t SystemErrorNumber();

}  // namespace platform
