// HostAlloc and HostFree with an account of every live block by label, and the
// three ways a test makes an allocation fail.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_state.h"

namespace orvale {
namespace {

// With the test aid on, a block asked for without the clear flag starts with
// this pattern, so code that wrongly relies on fresh memory being zero fails
// its tests; and a freed block is overwritten before it goes back, so a use
// after the free reads nonsense. Programs people run skip both fills.
constexpr unsigned char FreshPattern = 0xA5;
constexpr unsigned char FreedPattern = 0xDD;

bool ShouldFail(Host::State& state, const std::string& label) {
    ++state.allocationCount;
    if (state.failAtCount != 0 && state.allocationCount == state.failAtCount) {
        state.failAtCount = 0;
        return true;
    }
    if (state.failFromCount != 0 && state.allocationCount >= state.failFromCount) return true;
    return state.failingLabels.count(label) != 0;
}

void* HostAlloc(size_t size, int32_t clear, const char* label) {
    Host::State& state = TheState();
    std::string name = label != nullptr ? label : "";
    {
        std::lock_guard<std::mutex> lock(state.memoryLock);
        if (ShouldFail(state, name)) {
            ++state.failedAllocations;
            return nullptr;
        }
    }
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) return nullptr;
    if (clear != 0) {
        std::memset(block, 0, size);
    } else if (state.fillPatterns.load(std::memory_order_relaxed)) {
        std::memset(block, FreshPattern, size);
    }
    std::lock_guard<std::mutex> lock(state.memoryLock);
    state.liveBlocks.emplace(block, Host::State::Block{size, std::move(name)});
    return block;
}

void HostFree(void* block) {
    if (block == nullptr) return;
    Host::State& state = TheState();
    size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(state.memoryLock);
        auto found = state.liveBlocks.find(block);
        if (found == state.liveBlocks.end()) {
            // A block the host never gave out, or one freed twice: the plugin
            // is broken, and carrying on would corrupt the heap.
            std::fprintf(stderr, "orvale host: HostFree of unknown block %p\n", block);
            std::abort();
        }
        size = found->second.size;
        state.liveBlocks.erase(found);
    }
    if (state.fillPatterns.load(std::memory_order_relaxed)) std::memset(block, FreedPattern, size);
    std::free(block);
}

}  // namespace

void FillMemoryServices(SystemServices* system) {
    system->HostAlloc = &HostAlloc;
    system->HostFree = &HostFree;
}

void FreeHostBlock(void* block) { HostFree(block); }

size_t Host::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    return state_->liveBlocks.size();
}

size_t Host::LiveBlocks(const std::string& label) const {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    size_t count = 0;
    for (const auto& [block, info] : state_->liveBlocks) {
        if (info.label == label) ++count;
    }
    return count;
}

std::map<std::string, size_t> Host::LiveBlocksByLabel() const {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    std::map<std::string, size_t> counts;
    for (const auto& [block, info] : state_->liveBlocks) ++counts[info.label];
    return counts;
}

uint64_t Host::AllocationCount() const {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    return state_->allocationCount;
}

uint64_t Host::FailedAllocationCount() const {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    return state_->failedAllocations;
}

void Host::FailNthAllocation(uint64_t n) {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    state_->failAtCount = n == 0 ? 0 : state_->allocationCount + n;
}

void Host::FailAllocationsFrom(uint64_t n) {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    state_->failFromCount = n == 0 ? 0 : state_->allocationCount + n;
}

void Host::FailAllocationsLabelled(const std::string& label) {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    state_->failingLabels.insert(label);
}

void Host::ResetAllocationFaults() {
    std::lock_guard<std::mutex> lock(state_->memoryLock);
    state_->failAtCount = 0;
    state_->failFromCount = 0;
    state_->failingLabels.clear();
    state_->allocationCount = 0;
    state_->failedAllocations = 0;
}

}  // namespace orvale
