// Fault switches. One table per process: the library is shared, so the plugin,
// the host and the tests all see the same switches.
#include <array>
#include <atomic>
#include <mutex>

#include "platform/faults.h"

namespace platform {
namespace {

struct Switch {
    bool always = false;
    int failOnCall = 0;  // the switch's own count of calls until the one that fails; 0: none
    int failFromCall = 0;  // that call and every later one fail; 0: none
    int calls = 0;
};

std::mutex faultLock;
std::array<Switch, static_cast<size_t>(Fault::Count)> switches;
std::atomic<int64_t> wallClockStep{0};

Switch& SwitchFor(Fault fault) { return switches[static_cast<size_t>(fault)]; }

}  // namespace

void FailAlways(Fault fault) {
    std::lock_guard guard(faultLock);
    SwitchFor(fault).always = true;
    SwitchFor(fault).failOnCall = 0;
    SwitchFor(fault).failFromCall = 0;
}

void FailNth(Fault fault, int n) {
    std::lock_guard guard(faultLock);
    Switch& s = SwitchFor(fault);
    s.always = false;
    s.failOnCall = n > 0 ? s.calls + n : 0;
    s.failFromCall = 0;
}

void FailFrom(Fault fault, int n) {
    std::lock_guard guard(faultLock);
    Switch& s = SwitchFor(fault);
    s.always = false;
    s.failOnCall = 0;
    s.failFromCall = n > 0 ? s.calls + n : 0;
}

void ClearFault(Fault fault) {
    std::lock_guard guard(faultLock);
    SwitchFor(fault).always = false;
    SwitchFor(fault).failOnCall = 0;
    SwitchFor(fault).failFromCall = 0;
}

void ClearAllFaults() {
    std::lock_guard guard(faultLock);
    switches.fill(Switch{});
    wallClockStep.store(0);
}

void StepWallClock(int64_t microseconds) { wallClockStep.fetch_add(microseconds); }

int64_t WallClockStep() { return wallClockStep.load(); }

int FaultCallCount(Fault fault) {
    std::lock_guard guard(faultLock);
    return SwitchFor(fault).calls;
}

bool ShouldFail(Fault fault) {
    std::lock_guard guard(faultLock);
    Switch& s = SwitchFor(fault);
    ++s.calls;
    if (s.always) return true;
    if (s.failFromCall != 0 && s.calls >= s.failFromCall) return true;
    if (s.failOnCall != 0 && s.calls == s.failOnCall) {
        s.failOnCall = 0;
        return true;
    }
    return false;
}

}  // namespace platform
