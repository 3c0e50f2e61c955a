// The platform's processes: their names and stack sizes, the timer slack of
// their waits, the record each sees from its first instruction, the wait for
// one to end, the parked threads that later processes reuse, and a creation
// fault that starts nothing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/loopback.h"

using namespace platform;

namespace {

// What a process found out about itself, sent back in its start message.
struct Report {
    Message message;
    Process* self;
    char name[32];
    size_t stackSize;
    long timerSlack;  // nanoseconds
};

// Takes the start message from its own port, fills it in and replies.
void ReportingEntry() {
    Process* self = FindTask();
    if (!self) return;  // the test sees no reply and fails
    MsgPort* port = ProcessPort(self);
    WaitPort(port);
    auto* report = reinterpret_cast<Report*>(GetMsg(port));
    report->self = self;
    pthread_getname_np(pthread_self(), report->name, sizeof report->name);
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &report->stackSize);
    pthread_attr_destroy(&attributes);
    report->timerSlack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ReplyMsg(&report->message);
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override {
        ClearAllFaults();
        replyPort = CreateMsgPort();
        ASSERT_NE(replyPort, nullptr);
    }
    void TearDown() override { DeleteMsgPort(replyPort); }

    // Starts a reporting process and collects its report.
    Report Run(const char* name, size_t stackSize) {
        Report report{};
        report.message.replyPort = replyPort;
        Process* process = CreateNewProc(ReportingEntry, name, stackSize);
        EXPECT_NE(process, nullptr);
        if (!process) return report;
        PutMsg(ProcessPort(process), &report.message);
        WaitPort(replyPort);
        EXPECT_EQ(GetMsg(replyPort), &report.message);
        EXPECT_EQ(report.self, process);
        WaitForProcessEnd(process);
        return report;
    }

    MsgPort* replyPort = nullptr;
};

TEST_F(Processes, RunWithTheirNameAndStackSize) {
    Report report = Run("Netrill plugin", 262144);
    EXPECT_STREQ(report.name, "Netrill plugin");
    EXPECT_GE(report.stackSize, 262144u);
    EXPECT_LT(report.stackSize, 1024u * 1024u) << "the default stack was used";
}

// A worker's 1 ms rest lasts 1 ms, not the 50 microseconds more that the
// system's default slack allows a timed wait.
TEST_F(Processes, TimedWaitsHaveTheLeastSlack) {
    Report report = Run("Netrill plugin", 65536);
    EXPECT_EQ(report.timerSlack, 1);
}

TEST_F(Processes, LongNamesAreCutToWhatTheSystemKeeps) {
    Report report = Run("a name much longer than fifteen", 65536);
    EXPECT_STREQ(report.name, "a name much lon");
}

TEST_F(Processes, TinyStackIsRaisedToTheSystemMinimum) {
    Report report = Run("tiny", 1);
    EXPECT_GE(report.stackSize, static_cast<size_t>(PTHREAD_STACK_MIN));
}

TEST_F(Processes, FindTaskIsNullOutsideProcesses) { EXPECT_EQ(FindTask(), nullptr); }

std::atomic<bool> slowEntryFinished{false};
void SlowEntry() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    slowEntryFinished = true;
}

TEST_F(Processes, WaitForProcessEndReturnsAfterTheEntry) {
    slowEntryFinished = false;
    const int before = LiveProcessCount();
    Process* process = CreateNewProc(SlowEntry, "slow", 65536);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(LiveProcessCount(), before + 1);
    WaitForProcessEnd(process);
    EXPECT_TRUE(slowEntryFinished.load());
    EXPECT_EQ(LiveProcessCount(), before);
}

// Each entry looks at its record at once; started in a burst, none may find
// it missing or half made.
std::atomic<int> entriesThatFoundThemselves{0};
void SelfCheckingEntry() {
    Process* self = FindTask();
    if (self && ProcessPort(self)) entriesThatFoundThemselves.fetch_add(1);
}

TEST_F(Processes, EntrySeesACompleteRecordFromItsFirstInstruction) {
    entriesThatFoundThemselves = 0;
    std::vector<Process*> started;
    for (int i = 0; i < 16; ++i) started.push_back(CreateNewProc(SelfCheckingEntry, "burst", 65536));
    for (Process* process : started) {
        ASSERT_NE(process, nullptr);
        WaitForProcessEnd(process);
    }
    EXPECT_EQ(entriesThatFoundThemselves.load(), 16);
    EXPECT_EQ(LiveProcessCount(), 0);
}

using netrill_test::SettledCount;
using netrill_test::ThreadCount;

// The count before a test starts threads. ThreadSanitizer's runtime starts a
// thread of its own with the process's first one and keeps it: one is
// started first, and counted out once it has left the list.
int ThreadCountBefore() {
    pid_t joined = 0;
    std::thread([&joined] { joined = ::gettid(); }).join();
    EndParkedThreads();
    const std::string entry = "/proc/self/task/" + std::to_string(joined);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ThreadCount();
}

// What a process on a thread that served another finds: its own name, no
// IoErr left from before, and the thread it runs on.
struct Inheritance {
    pid_t thread = 0;
    int32_t ioErrAtStart = -1;
    char name[32] = {};
};
Inheritance seen;

void FailingReadEntry() {
    seen.thread = ::gettid();
    ScopedFault refuse(Fault::FileRead);
    Read(nullptr, nullptr, nullptr, 0);  // leaves IoErr set on this thread
}

void InheritanceEntry() {
    seen.thread = ::gettid();
    seen.ioErrAtStart = IoErr(nullptr);
    pthread_getname_np(pthread_self(), seen.name, sizeof seen.name);
}

TEST_F(Processes, LaterProcessesReuseTheParkedThreadAsIfNew) {
    const int before = ThreadCountBefore();
    Process* first = CreateNewProc(FailingReadEntry, "first", 65536);
    ASSERT_NE(first, nullptr);
    WaitForProcessEnd(first);
    const pid_t firstThread = seen.thread;
    EXPECT_EQ(SettledCount(ThreadCount, before + 1), before + 1) << "the ended process's thread waits parked";

    Process* second = CreateNewProc(InheritanceEntry, "second", 65536);
    ASSERT_NE(second, nullptr);
    WaitForProcessEnd(second);
    EXPECT_EQ(seen.thread, firstThread);
    EXPECT_EQ(seen.ioErrAtStart, 0);
    EXPECT_STREQ(seen.name, "second");
    EXPECT_EQ(SettledCount(ThreadCount, before + 1), before + 1);

    // A larger stack than the parked thread has needs a thread of its own.
    Process* large = CreateNewProc(InheritanceEntry, "large", 4 * 1024 * 1024);
    ASSERT_NE(large, nullptr);
    WaitForProcessEnd(large);
    EXPECT_NE(seen.thread, firstThread);

    EndParkedThreads();
    EXPECT_EQ(SettledCount(ThreadCount, before), before);
    EXPECT_EQ(LiveProcessCount(), 0);
}

// More processes end at once than may wait parked: the rest of the threads end.
TEST_F(Processes, OnlyAFewThreadsWaitParked) {
    const int before = ThreadCountBefore();
    std::vector<Process*> started;
    for (int i = 0; i < 40; ++i) started.push_back(CreateNewProc(SlowEntry, "many", 65536));
    for (Process* process : started) {
        ASSERT_NE(process, nullptr);
        WaitForProcessEnd(process);
    }
    const int parked = SettledCount(ThreadCount, before + 8) - before;
    EXPECT_GT(parked, 0);
    EXPECT_LT(parked, 40);
    EndParkedThreads();
    EXPECT_EQ(SettledCount(ThreadCount, before), before);
}

TEST_F(Processes, CreationFaultStartsNothing) {
    ScopedFault refuse(Fault::CreateProcess);
    slowEntryFinished = false;
    EXPECT_EQ(CreateNewProc(SlowEntry, "never", 65536), nullptr);
    EXPECT_EQ(LiveProcessCount(), 0);
    EXPECT_FALSE(slowEntryFinished.load());
}

}  // namespace
