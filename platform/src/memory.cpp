// exec memory: AllocVec and FreeVec over the C library's allocator.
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

}  // namespace platform
