// Processes: a thread each, with a name, a stack size and a message port of its own.
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "internal.h"
#include "platform/faults.h"

namespace platform {

struct Process {
    ProcessEntry entry = nullptr;
    char name[16] = {};  // what the thread is called; 15 characters at most
    MsgPort port;        // pr_MsgPort
    pthread_t thread{};
    // Held by CreateNewProc until the record is complete; the new thread takes
    // it before anything else, so the entry never sees a half-made record.
    std::mutex setUp;
};

namespace {

thread_local Process* currentProcess = nullptr;
std::atomic<int> liveProcesses{0};

void* ProcessMain(void* argument) {
    auto* process = static_cast<Process*>(argument);
    { std::lock_guard wait(process->setUp); }
    currentProcess = process;
    pthread_setname_np(pthread_self(), process->name);
    // A process's timed waits last as long as asked: the kernel's default
    // slack of 50 microseconds would stretch every 1 ms rest by 5%.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    process->entry();
    currentProcess = nullptr;
    return nullptr;
}

// Starts the thread with the given stack; false when the system refuses.
bool StartThread(Process* process, size_t stackSize) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const size_t stack = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
    bool started = pthread_attr_setstacksize(&attributes, stack) == 0 &&
                   pthread_create(&process->thread, &attributes, ProcessMain, process) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

Process* CreateNewProc(ProcessEntry entry, const char* name, size_t stackSize) {
    if (ShouldFail(Fault::CreateProcess) || !entry) return nullptr;
    std::unique_ptr<Process> process(new (std::nothrow) Process);
    if (!process) return nullptr;
    process->entry = entry;
    if (name) std::strncpy(process->name, name, sizeof process->name - 1);

    std::unique_lock setUp(process->setUp);
    if (!StartThread(process.get(), stackSize)) return nullptr;
    liveProcesses.fetch_add(1);
    setUp.unlock();
    return process.release();
}

Process* FindTask() { return currentProcess; }

MsgPort* ProcessPort(Process* process) { return process ? &process->port : nullptr; }

void WaitForProcessEnd(Process* process) {
    if (!process) return;
    pthread_join(process->thread, nullptr);
    liveProcesses.fetch_sub(1);
    delete process;
}

int LiveProcessCount() { return liveProcesses.load(); }

}  // namespace platform
