// Fault switches. One table per process: the library is shared, so the plugin,
// the host and the tests all see the same switches. Sends, receives and waits
// ask on every call, so asking takes no lock: each switch is a few atomics,
// and only arming and clearing are serialised.
#include "platform/faults.h"

#include <array>
#include <atomic>
#include <mutex>

namespace platform {
namespace {

struct Switch {
    std::atomic<int> calls{0};
    std::atomic<int> failOnCall{0};    // only this call fails; 0: none
    std::atomic<int> failFromCall{0};  // this call and every later one fail; 0: none
};

std::mutex armLock;
std::array<Switch, static_cast<size_t>(Fault::Count)> switches;
std::atomic<int64_t> wallClockStep{0};

Switch& SwitchFor(Fault fault) { return switches[static_cast<size_t>(fault)]; }

// Arms the switch so that the nth call from now fails, alone or with every
// later one; n = 0 disarms it.
void Arm(Fault fault, int n, bool fromThenOn) {
    std::lock_guard guard(armLock);
    Switch& s = SwitchFor(fault);
    const int call = n > 0 ? s.calls.load() + n : 0;
    s.failOnCall.store(fromThenOn ? 0 : call);
    s.failFromCall.store(fromThenOn ? call : 0);
}

}  // namespace

void FailAlways(Fault fault) { Arm(fault, 1, true); }

void FailNth(Fault fault, int n) { Arm(fault, n, false); }

void FailFrom(Fault fault, int n) { Arm(fault, n, true); }

void ClearFault(Fault fault) { Arm(fault, 0, false); }

void ClearAllFaults() {
    std::lock_guard guard(armLock);
    for (Switch& s : switches) {
        s.calls.store(0);
        s.failOnCall.store(0);
        s.failFromCall.store(0);
    }
    wallClockStep.store(0);
}

void StepWallClock(int64_t microseconds) { wallClockStep.fetch_add(microseconds); }

int64_t WallClockStep() { return wallClockStep.load(); }

int FaultCallCount(Fault fault) { return SwitchFor(fault).calls.load(); }

bool ShouldFail(Fault fault) {
    Switch& s = SwitchFor(fault);
    const int call = s.calls.fetch_add(1) + 1;
    const int from = s.failFromCall.load();
    if (from != 0 && call >= from) return true;
    // Only one caller may take the single failure.
    int only = s.failOnCall.load();
    return only != 0 && call == only && s.failOnCall.compare_exchange_strong(only, 0);
}

}  // namespace platform
