// How long kestrel lets libcurl take to connect, from the "timeout" setting.
#pragma once

#include <climits>
#include <cstdint>

namespace kestrel {

// libcurl reads a connect timeout of 0 as "its default", 300 s. A "timeout" of
// 0 waits for ever, so it becomes the longest wait libcurl keeps, INT_MAX ms
// (about 24 days), far past the system's own limit on a connection attempt.
// Other values pass as they are, held to that same ceiling.
constexpr long ConnectTimeoutMs(uint32_t timeoutMs) {
    return timeoutMs == 0 || timeoutMs > static_cast<uint32_t>(INT_MAX) ? static_cast<long>(INT_MAX)
                                                                        : static_cast<long>(timeoutMs);
}

}  // namespace kestrel
