// The platform's fault switches: always, the nth call, from the nth call on,
// the call counts, the scoped switch and counting across threads; and that
// every operation a switch names fails while it is on and works once it is off.
#include "platform/faults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/platform.h"

using namespace platform;

namespace {

// Switches and call counts are process-wide, and the thread test shows one count shared by every
// thread. Clearing them before and after each test keeps an armed switch or a leftover count from
// leaking into the next test.
class Faults : public ::testing::Test {
protected:
    void SetUp() override { ClearAllFaults(); }
    void TearDown() override { ClearAllFaults(); }
};

TEST_F(Faults, AlwaysFailsUntilCleared) {
    FailAlways(Fault::AllocVec);
    // Once armed with FailAlways, the switch fails every call until cleared, not just the first.
    // Three calls in a row are checked.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ShouldFail(Fault::AllocVec));
    EXPECT_FALSE(ShouldFail(Fault::FileRead)) << "other switches stay off";
    ClearFault(Fault::AllocVec);
    EXPECT_FALSE(ShouldFail(Fault::AllocVec));
}

TEST_F(Faults, NthFailsOnlyThatCall) {
    for (int n : {1, 2, 5}) {
        ClearAllFaults();
        // Calls made before FailNth are counted, yet n is reckoned from the moment of arming. With
        // n=2 the results are false, true, false and so on, even though one call was already made.
        ShouldFail(Fault::FileWrite);  // calls before the switch do not count towards n
        FailNth(Fault::FileWrite, n);
        std::vector<bool> results;
        for (int i = 0; i < 8; ++i) results.push_back(ShouldFail(Fault::FileWrite));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], i == n - 1) << "n=" << n << " call " << i + 1;
    }
}

TEST_F(Faults, FromFailsThatCallAndEveryLaterOne) {
    for (int n : {1, 3}) {
        ClearAllFaults();
        ShouldFail(Fault::SocketReceive);  // calls before the switch do not count towards n
        FailFrom(Fault::SocketReceive, n);
        // With n=3, calls 1 and 2 pass and calls 3 to 6 fail. With n=1, every call fails from the
        // first.
        for (int i = 1; i <= 6; ++i) EXPECT_EQ(ShouldFail(Fault::SocketReceive), i >= n) << "n=" << n << " call " << i;
        EXPECT_FALSE(ShouldFail(Fault::SocketSend)) << "other switches stay off";
        ClearFault(Fault::SocketReceive);
        EXPECT_FALSE(ShouldFail(Fault::SocketReceive));
    }
    // Arming another kind of switch replaces it.
    FailFrom(Fault::FileRead, 1);
    // FailNth replaces the FailFrom switch just armed. Were it still in force, the first call
    // would fail. Instead the calls go pass, fail, pass.
    FailNth(Fault::FileRead, 2);
    EXPECT_FALSE(ShouldFail(Fault::FileRead));
    EXPECT_TRUE(ShouldFail(Fault::FileRead));
    EXPECT_FALSE(ShouldFail(Fault::FileRead));
}

// The count grows on every ShouldFail call, whether the switch is off, armed or cleared. The three
// calls here make 3. ClearFault leaves the count alone; only ClearAllFaults resets it to 0.
TEST_F(Faults, CountsEveryCallUntilClearAll) {
    ShouldFail(Fault::CreateMsgPort);
    FailAlways(Fault::CreateMsgPort);
    ShouldFail(Fault::CreateMsgPort);
    ClearFault(Fault::CreateMsgPort);
    ShouldFail(Fault::CreateMsgPort);
    EXPECT_EQ(FaultCallCount(Fault::CreateMsgPort), 3);
    EXPECT_EQ(FaultCallCount(Fault::CreateIORequest), 0);
    ClearAllFaults();
    EXPECT_EQ(FaultCallCount(Fault::CreateMsgPort), 0);
}

TEST_F(Faults, ScopedFaultClearsAtScopeEnd) {
    {
        // With no number, the scoped switch fails the first call, as FailAlways does. With 2, the
        // first call passes and the second fails. Either way the switch is gone once the scope
        // ends.
        ScopedFault fault(Fault::ObtainSocket);
        EXPECT_TRUE(ShouldFail(Fault::ObtainSocket));
    }
    EXPECT_FALSE(ShouldFail(Fault::ObtainSocket));
    {
        ScopedFault fault(Fault::ObtainSocket, 2);
        EXPECT_FALSE(ShouldFail(Fault::ObtainSocket));
        EXPECT_TRUE(ShouldFail(Fault::ObtainSocket));
    }
}

TEST_F(Faults, NthCountsCallsFromAllThreads) {
    // Four threads make 1000 calls each, so 4000 calls in all. Exactly one of them, the 2500th in
    // the shared count, fails. failures is atomic because all four threads may add to it at once.
    FailNth(Fault::AllocVec, 2500);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (ShouldFail(Fault::AllocVec)) failures.fetch_add(1);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(FaultCallCount(Fault::AllocVec), 4000);
}

// Every operation named by a switch honours it: with the switch on, the
// operation reports its failure; with it off, the same call succeeds.
struct FaultCase {
    // The switch this case arms, and the name printed when an expectation about it fails.
    Fault fault;
    const char* name;
    // Runs the operation once; true when it failed. Cleans up after itself.
    std::function<bool()> attempt;
};

// The new process's entry returns at once, so WaitForProcessEnd can end.
void EntryThatReturns() {}

// CloseLibrary gets whatever OpenLibrary returned, null included. The result depends only on
// whether the open gave null.
bool TryOpen(const char* library) {
    Library* base = OpenLibrary(library, 0);
    CloseLibrary(base);
    return base == nullptr;
}

// Only the interface decides the result. In EveryOperationHonoursItsSwitch only this case's switch
// is on, so the library open itself succeeds.
bool TryInterface(const char* library) {
    Library* base = OpenLibrary(library, 0);
    Interface* iface = GetInterface(base, "main", 1);
    DropInterface(iface);
    CloseLibrary(base);
    return iface == nullptr;
}

// The members are set in declaration order: the library, then its interface, then a path made
// unique per process by the pid. The constructor then opens the file for reading and writing. The
// destructor closes the file, removes the name, and releases the interface and library in reverse
// order.
struct DosFile {
    Library* base = OpenLibrary("dos.library", 0);
    Interface* dos = GetInterface(base, "main", 1);
    std::string path = "/tmp/netrill-fault-" + std::to_string(::getpid());
    FileHandle* file = nullptr;
    DosFile() { file = Open(dos, path.c_str(), MODE_READWRITE); }
    ~DosFile() {
        Close(dos, file);
        ::unlink(path.c_str());
        DropInterface(dos);
        CloseLibrary(base);
    }
};

// Makes a socket, releases it and obtains it back; true when either step failed.
bool TryReleaseAndObtain() {
    netrill_test::SocketLibrary library;
    int32_t fd = Socket(library.Iface(), SockAF_INET, SockSOCK_STREAM, 0);
    // If the release fails, this code still owns fd and must close it here.
    int32_t id = ReleaseSocket(library.Iface(), fd, -1);
    if (id < 0) {
        CloseSocket(library.Iface(), fd);
        return true;
    }
    // If the obtain fails, the released id is discarded, so no socket stays live for the
    // LiveSocketCount check at the end of the run.
    if (ObtainSocket(library.Iface(), id, SockAF_INET, SockSOCK_STREAM, 0) < 0) {
        DiscardReleasedSocket(id);
        return true;
    }
    CloseSocket(library.Iface(), fd);
    return false;
}

enum class ConnectedStep { Connect, Send, SendBlocked, Receive };

// Connects a blocking socket to a loopback listener, sends a byte and receives
// the byte the peer sends back; true when `step` failed with the error number
// the system gives for it.
bool TryConnected(ConnectedStep step) {
    netrill_test::SocketLibrary library;
    netrill_tools::LoopbackListener listener;
    int32_t fd = Socket(library.Iface(), SockAF_INET, SockSOCK_STREAM, 0);
    const SocketAddressIn address = netrill_test::LoopbackAddress(listener.Port());
    bool failed = Connect(library.Iface(), fd, &address, sizeof address) != 0;
    // A peer is accepted only after a successful connect. Release hands its descriptor to this
    // code, which closes it at the end.
    int peer = failed ? -1 : listener.Accept().Release();
    char byte = 'x';
    if (!failed && step != ConnectedStep::Connect) {
        failed = Send(library.Iface(), fd, &byte, 1) != 1;
        if (!failed && step == ConnectedStep::Receive) {
            // The peer writes one byte so that the blocking Recv has something to return instead
            // of waiting.
            EXPECT_EQ(::write(peer, "y", 1), 1);
            failed = Recv(library.Iface(), fd, &byte, 1) != 1;
        }
    }
    // Each step expects its own error number: Connect gives ECONNREFUSED, SendBlocked gives
    // EWOULDBLOCK, and Send and Receive give ECONNRESET. The number is checked only when the step
    // actually failed.
    const int expected = step == ConnectedStep::Connect       ? ECONNREFUSED
                         : step == ConnectedStep::SendBlocked ? EWOULDBLOCK
                                                              : ECONNRESET;
    if (failed) {
        EXPECT_EQ(Errno(library.Iface()), expected);
    }
    if (peer >= 0) ::close(peer);
    CloseSocket(library.Iface(), fd);
    return failed;
}

const std::vector<FaultCase>& Cases() {
    // The table is built once, on the first call, and reused afterwards. ReleaseSocket and
    // ObtainSocket share one attempt, since each step reports its own failure.
    static const std::vector<FaultCase> cases = {
        {Fault::OpenDosLibrary, "OpenDosLibrary", [] { return TryOpen("dos.library"); }},
        {Fault::GetDosInterface, "GetDosInterface", [] { return TryInterface("dos.library"); }},
        {Fault::OpenSocketLibrary, "OpenSocketLibrary", [] { return TryOpen("bsdsocket.library"); }},
        {Fault::GetSocketInterface, "GetSocketInterface", [] { return TryInterface("bsdsocket.library"); }},
        {Fault::AllocVec, "AllocVec",
         [] {
             void* block = AllocVec(16, MEMF_CLEAR);
             FreeVec(block);
             return block == nullptr;
         }},
        {Fault::CreateMsgPort, "CreateMsgPort",
         [] {
             MsgPort* port = CreateMsgPort();
             DeleteMsgPort(port);
             return port == nullptr;
         }},
        {Fault::CreateIORequest, "CreateIORequest",
         [] {
             MsgPort* port = CreateMsgPort();
             TimeRequest* request = CreateTimeRequest(port);
             DeleteTimeRequest(request);
             DeleteMsgPort(port);
             return request == nullptr;
         }},
        {Fault::OpenTimerDevice, "OpenTimerDevice",
         [] {
             MsgPort* port = CreateMsgPort();
             TimeRequest* request = CreateTimeRequest(port);
             // A nonzero result means the device did not open, and in that case it is not closed.
             bool failed = OpenTimerDevice(UNIT_MICROHZ, request) != 0;
             if (!failed) CloseTimerDevice(request);
             DeleteTimeRequest(request);
             DeleteMsgPort(port);
             return failed;
         }},
        {Fault::CreateProcess, "CreateProcess",
         [] {
             Process* process = CreateNewProc(EntryThatReturns, "fault test", 65536);
             WaitForProcessEnd(process);
             return process == nullptr;
         }},
        {Fault::SocketCreate, "SocketCreate",
         [] {
             netrill_test::SocketLibrary library;
             int32_t fd = Socket(library.Iface(), SockAF_INET, SockSOCK_STREAM, 0);
             if (fd >= 0) {
                 CloseSocket(library.Iface(), fd);
                 return false;
             }
             // A refused socket must report EMFILE as its error number.
             EXPECT_EQ(Errno(library.Iface()), EMFILE);
             return true;
         }},
        {Fault::ReleaseSocket, "ReleaseSocket", TryReleaseAndObtain},
        {Fault::ObtainSocket, "ObtainSocket", TryReleaseAndObtain},
        {Fault::FileOpen, "FileOpen",
         [] {
             DosFile f;
             return f.file == nullptr;
         }},
        {Fault::FileRead, "FileRead",
         [] {
             DosFile f;
             char byte;
             // The freshly made file is empty, so a plain read returns 0, not a negative number.
             // Only the switch can produce a value below zero.
             return Read(f.dos, f.file, &byte, 1) < 0;
         }},
        {Fault::FileWrite, "FileWrite",
         [] {
             DosFile f;
             // Any count other than 4 counts as a failure, including a short write like the 4 of 8
             // bytes that Files shows on a full disk.
             return Write(f.dos, f.file, "abcd", 4) != 4;
         }},
        {Fault::FileUnlink, "FileUnlink",
         [] {
             DosFile f;  // made the file under its name
             // DosFile has already made the file under this name. Without the switch,
             // OpenTemporary takes the name away and named is false. With FileUnlink on, the name
             // stays, which this case reports as the failure.
             FileHandle* temporary = OpenTemporary(f.dos, f.path.c_str());
             const bool named = ::access(f.path.c_str(), F_OK) == 0;
             Close(f.dos, temporary);
             return temporary != nullptr && named;
         }},
        {Fault::CreateEvent, "CreateEvent",
         [] {
             Event* event = CreateEvent();
             DeleteEvent(event);
             return event == nullptr;
         }},
        {Fault::SocketConnect, "SocketConnect", [] { return TryConnected(ConnectedStep::Connect); }},
        {Fault::SocketSend, "SocketSend", [] { return TryConnected(ConnectedStep::Send); }},
        {Fault::SocketReceive, "SocketReceive", [] { return TryConnected(ConnectedStep::Receive); }},
        {Fault::SocketSendBlocked, "SocketSendBlocked", [] { return TryConnected(ConnectedStep::SendBlocked); }},
        {Fault::HostLookup, "HostLookup",
         [] {
             netrill_test::SocketLibrary library;
             AddressList list{};
             // A lookup that fails must leave the list empty and set the resolver's error to
             // TRY_AGAIN.
             if (GetAddressInfo(library.Iface(), "localhost", 80, &list) == 0) return false;
             EXPECT_EQ(list.count, 0u);
             EXPECT_EQ(ResolverErrno(library.Iface()), ResolverTRY_AGAIN);
             return true;
         }},
        {Fault::SocketWait, "SocketWait",
         [] {
             netrill_test::SocketLibrary library;
             const int32_t fd = Socket(library.Iface(), SockAF_INET, SockSOCK_STREAM, 0);
             bool readable = false;
             bool writable = false;
             // The wait runs on a new, unconnected socket with zero limits. It returns a negative
             // value only under the switch, and then the error number must be ENOMEM.
             const int32_t waited = WaitSocket(library.Iface(), fd, true, false, 0, 0, &readable, &writable);
             CloseSocket(library.Iface(), fd);
             if (waited >= 0) return false;
             EXPECT_EQ(Errno(library.Iface()), ENOMEM);
             return true;
         }},
    };
    return cases;
}

TEST_F(Faults, EveryOperationHonoursItsSwitch) {
    // Each switch must have exactly one case, so the table's size has to equal Fault::Count.
    ASSERT_EQ(Cases().size(), static_cast<size_t>(Fault::Count)) << "a switch has no case";
    // Each case runs three times: with no switch, with its switch always on, and after clearing. A
    // call count of at least 1 shows the operation really consulted its switch.
    for (const FaultCase& c : Cases()) {
        ClearAllFaults();
        EXPECT_FALSE(c.attempt()) << c.name << " fails without its switch";
        FailAlways(c.fault);
        EXPECT_TRUE(c.attempt()) << c.name << " ignores its switch";
        EXPECT_GE(FaultCallCount(c.fault), 1) << c.name;
        ClearAllFaults();
        EXPECT_FALSE(c.attempt()) << c.name << " still fails after the switch is cleared";
    }
    // Every attempt cleans up after itself, so once all cases have run no socket or process may
    // still be live.
    EXPECT_EQ(LiveSocketCount(), 0);
    EXPECT_EQ(LiveProcessCount(), 0);
}

}  // namespace
