// The environment and standard error, for the plugin's opt-in trace.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

const char* EnvironmentValue(const char* name) { return std::getenv(name); }

void WriteDiagnostic(const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

const char* ErrorNumberText(int32_t error, char* buffer, size_t size) {
    // The GNU strerror_r may hand back a static text instead of filling the buffer.
    const char* text = strerror_r(error, buffer, size);
    if (text != buffer) {
        std::strncpy(buffer, text, size - 1);
        buffer[size - 1] = '\0';
    }
    return buffer;
}

int32_t SystemErrorNumber() { return errno; }

}  // namespace platform
