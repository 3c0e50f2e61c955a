// Processes: a thread each, with a name, a stack size and a message port of its own.
//
// A thread is costly to start here (a clone, a stack, the scheduler's first
// run), and a file's worker lives only as long as its file. So a process whose
// entry has returned leaves its thread parked, and the next process with a
// stack no larger takes it. At most ParkedThreadLimit threads wait parked;
// EndParkedThreads ends them all, for a plugin that shuts down and for a
// count of threads that must come back to where it was.
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "internal.h"
#include "platform/faults.h"

namespace platform {

namespace {
struct Carrier;
}

struct Process {
    ProcessEntry entry = nullptr;
    char name[16] = {};  // what the thread is called; 15 characters at most
    MsgPort port;        // pr_MsgPort
    Carrier* carrier = nullptr;
};

namespace {

constexpr size_t ParkedThreadLimit = 8;

// A thread that runs processes one after another. `job`, `finished` and
// `quit` are guarded by `lock`; the thread waits on `wake` for a job or the
// word to quit, and its waiter on `done` for the job's end.
struct Carrier {
    pthread_t thread{};
    size_t stackSize = 0;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    Process* job = nullptr;
    bool finished = false;
    bool quit = false;
};

thread_local Process* currentProcess = nullptr;
std::atomic<int> liveProcesses{0};

// Parked carriers: started, with no job, waiting on `wake`.
std::mutex parkLock;
std::vector<Carrier*>& Parked() {
    static auto* parked = new std::vector<Carrier*>;  // outlives every thread that parks
    return *parked;
}

void RunJob(Process* process) {
    currentProcess = process;
    detail::ClearIoError();
    pthread_setname_np(pthread_self(), process->name);
    process->entry();
    currentProcess = nullptr;
}

void* CarrierMain(void* argument) {
    auto* carrier = static_cast<Carrier*>(argument);
    // A process's timed waits last as long as asked: the kernel's default
    // slack of 50 microseconds would stretch every 1 ms rest by 5%.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::unique_lock guard(carrier->lock);
    for (;;) {
        carrier->wake.wait(guard, [carrier] { return carrier->job != nullptr || carrier->quit; });
        if (carrier->job == nullptr) return nullptr;
        Process* job = carrier->job;
        guard.unlock();
        RunJob(job);
        guard.lock();
        carrier->job = nullptr;
        carrier->finished = true;
        carrier->done.notify_all();
    }
}

// A parked carrier whose stack holds `stackSize`, taken off the list; null when none.
Carrier* TakeParked(size_t stackSize) {
    std::lock_guard guard(parkLock);
    auto& parked = Parked();
    for (auto it = parked.rbegin(); it != parked.rend(); ++it) {
        if ((*it)->stackSize >= stackSize) {
            Carrier* carrier = *it;
            parked.erase(std::next(it).base());
            return carrier;
        }
    }
    return nullptr;
}

// Starts a carrier's thread with the given stack; false when the system refuses.
bool StartCarrier(Carrier* carrier, size_t stackSize) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    carrier->stackSize = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
    bool started = pthread_attr_setstacksize(&attributes, carrier->stackSize) == 0 &&
                   pthread_create(&carrier->thread, &attributes, CarrierMain, carrier) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void EndCarrier(Carrier* carrier) {
    {
        std::lock_guard guard(carrier->lock);
        carrier->quit = true;
    }
    carrier->wake.notify_one();
    pthread_join(carrier->thread, nullptr);
    delete carrier;
}

}  // namespace

Process* CreateNewProc(ProcessEntry entry, const char* name, size_t stackSize) {
    if (ShouldFail(Fault::CreateProcess) || !entry) return nullptr;
    std::unique_ptr<Process> process(new (std::nothrow) Process);
    if (!process) return nullptr;
    process->entry = entry;
    if (name) std::strncpy(process->name, name, sizeof process->name - 1);

    Carrier* carrier = TakeParked(stackSize);
    if (carrier == nullptr) {
        std::unique_ptr<Carrier> fresh(new (std::nothrow) Carrier);
        if (!fresh || !StartCarrier(fresh.get(), stackSize)) return nullptr;
        carrier = fresh.release();
    }
    process->carrier = carrier;
    liveProcesses.fetch_add(1);
    {
        // The record is complete before the carrier sees it.
        std::lock_guard guard(carrier->lock);
        carrier->job = process.get();
        carrier->finished = false;
    }
    carrier->wake.notify_one();
    return process.release();
}

Process* FindTask() { return currentProcess; }

MsgPort* ProcessPort(Process* process) { return process ? &process->port : nullptr; }

void WaitForProcessEnd(Process* process) {
    if (!process) return;
    Carrier* carrier = process->carrier;
    {
        std::unique_lock guard(carrier->lock);
        carrier->done.wait(guard, [carrier] { return carrier->finished; });
    }
    liveProcesses.fetch_sub(1);
    delete process;
    bool parked = false;
    {
        std::lock_guard guard(parkLock);
        if (Parked().size() < ParkedThreadLimit) {
            Parked().push_back(carrier);
            parked = true;
        }
    }
    if (!parked) EndCarrier(carrier);
}

int LiveProcessCount() { return liveProcesses.load(); }

void EndParkedThreads() {
    std::vector<Carrier*> ending;
    {
        std::lock_guard guard(parkLock);
        ending.swap(Parked());
    }
    for (Carrier* carrier : ending) EndCarrier(carrier);
}

}  // namespace platform
