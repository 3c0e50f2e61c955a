// exec memory: AllocVec and FreeVec over the C library's allocator.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/faults.h"
#include "platform/platform.h"

namespace platform {

void* AllocVec(size_t size, uint32_t flags) {
    if (ShouldFail(Fault::AllocVec)) return nullptr;
    // A zero-byte request still gives a distinct block that FreeVec accepts.
    const size_t bytes = size == 0 ? 1 : size;
    return (flags & MEMF_CLEAR) ? std::calloc(1, bytes) : std::malloc(bytes);
}

void FreeVec(void* block) { std::free(block); }

void AdviseLargeBlock(void* block, size_t size) {
    constexpr uintptr_t HugePage = 2 * 1024 * 1024;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + HugePage - 1) & ~(HugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(HugePage - 1);
    // Advice only: a system that does not take it leaves the block as it was.
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void PrepareBlock(void* block, size_t size) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The pages at the edges may hold other blocks as well: a page made
    // ready for writing keeps what it holds.
    const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
    if (size != 0) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

}  // namespace platform
