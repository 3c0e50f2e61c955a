// The opt-in trace on standard error, and the cleaning of server texts for it
// and for reasons.
#include "base/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace netrill {
namespace {

// Written once by StartTrace on Orvale's task before any worker exists; only
// read afterwards.
bool traceOn = false;

constexpr size_t TraceLineSize = 1200;
constexpr char Prefix[] = "netrill: ";

}  // namespace

void StartTrace() {
    const char* value = platform::EnvironmentValue("NETRILL_TRACE");
    traceOn = value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void Trace(const char* format, ...) {
    if (!traceOn) return;
    char line[TraceLineSize];
    std::memcpy(line, Prefix, sizeof Prefix - 1);
    const size_t room = sizeof line - (sizeof Prefix - 1) - 1;  // keep one byte for the line feed
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line + sizeof Prefix - 1, room, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = sizeof Prefix - 1 + (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
    line[length++] = '\n';
    platform::WriteDiagnostic(line, length);
}

void ReasonText::Give(const char* format, ...) {
    char reason[TraceLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    Trace("%s", reason);
    if (Given()) return;
    const size_t length = std::min(std::strlen(reason), size - 1);
    std::memcpy(text, reason, length);
    text[length] = '\0';
}

char* ShowServerText(const char* text, char* out, size_t size) {
    size_t n = 0;
    for (; text[n] != '\0' && n + 1 < size; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
    return out;
}

}  // namespace netrill
