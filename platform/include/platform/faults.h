// Fault switches: tests make a platform operation fail as it can fail on the
// original system ("dos.library cannot be opened", "timer.device cannot be
// opened", a full disk, ...). Switches are process-wide and thread-safe.
#pragma once

#include <cstdint>

namespace platform {

enum class Fault : int {
    OpenDosLibrary,      // OpenLibrary("dos.library") gives null
    GetDosInterface,     // GetInterface on dos.library gives null
    OpenSocketLibrary,   // OpenLibrary("bsdsocket.library") gives null
    GetSocketInterface,  // GetInterface on bsdsocket.library gives null
    AllocVec,            // AllocVec gives null
    CreateMsgPort,       // CreateMsgPort gives null
    CreateIORequest,     // CreateTimeRequest gives null
    OpenTimerDevice,     // OpenTimerDevice fails
    CreateProcess,       // CreateNewProc gives null
    SocketCreate,        // Socket gives -1 (EMFILE)
    ReleaseSocket,       // ReleaseSocket gives -1
    ObtainSocket,        // ObtainSocket gives -1
    FileOpen,            // Open gives null
    FileRead,            // Read gives -1
    FileWrite,           // Write writes half of what it is asked (a full disk)
    FileUnlink,          // OpenTemporary cannot take the file's name away
    CreateEvent,         // CreateEvent gives null
    SocketConnect,       // Connect gives -1 (ECONNREFUSED)
    SocketSend,          // Send gives -1 (ECONNRESET)
    SocketReceive,       // Recv gives -1 (ECONNRESET)
    HostLookup,          // GetAddressInfo fails (TRY_AGAIN)
    SocketWait,          // WaitSocket, WaitSockets and WaitSocket(s)OrEvent fail (ENOMEM)
    SocketSendBlocked,   // Send takes nothing (EWOULDBLOCK), as when the peer reads nothing
    Count
};

// Every call of the operation fails until the switch is cleared.
void FailAlways(Fault fault);
// Only the nth call from now fails (n = 1: the next call); later calls succeed.
void FailNth(Fault fault, int n);
// The nth call from now (n = 1: the next call) and every later call fail, as
// when a resource runs out for good.
void FailFrom(Fault fault, int n);
void ClearFault(Fault fault);
void ClearAllFaults();
// Calls of the operation since the last ClearAllFaults (failed ones included).
int FaultCallCount(Fault fault);

// Used by the platform itself: counts the call and tells whether it must fail.
bool ShouldFail(Fault fault);

// Steps the system's wall clock by `microseconds` (negative: back) on top of
// earlier steps, as an administrator or a time service may at any moment.
// CurrentTime moves with it; MonotonicTime does not. ClearAllFaults undoes it.
void StepWallClock(int64_t microseconds);
int64_t WallClockStep();  // the sum of the steps so far

// Sets a switch for the life of a scope.
class ScopedFault {
public:
    explicit ScopedFault(Fault fault) : fault_(fault) { FailAlways(fault); }
    ScopedFault(Fault fault, int nth) : fault_(fault) { FailNth(fault, nth); }
    ~ScopedFault() { ClearFault(fault_); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

private:
    Fault fault_;
};

}  // namespace platform
