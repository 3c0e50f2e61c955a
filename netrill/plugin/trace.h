// The opt-in diagnostic. Orvale learns nothing from a failed open but a null
// handle; a person who sets NETRILL_TRACE in the environment before the
// plugin starts gets one line on standard error for each step of an open and
// for the end of each download, and the reason when an open fails. Unset, a
// trace call tests one flag and returns, and nothing else changes.
#pragma once

#include <cstdint>

namespace netrill {

// Reads NETRILL_TRACE; called once at start-up, before any file is open.
void StartTrace();
// One line, "netrill: " and the formatted text, when tracing is on.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What a transfer's result code means, for trace lines.
const char* ResultText(int32_t code);

}  // namespace netrill
