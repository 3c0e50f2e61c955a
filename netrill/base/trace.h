// The opt-in diagnostic. Orvale learns nothing from a failed open but a null
// handle; a person who sets NETRILL_TRACE in the environment before the
// plugin starts gets one line on standard error for each step of an open and
// for the end of each download, and the reason when an open fails. Unset, a
// trace call tests one flag and returns, and nothing else changes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netrill {

// Reads NETRILL_TRACE; called once at start-up, before any file is open.
void StartTrace();
// One line, "netrill: " and the formatted text, when tracing is on.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A text that came from a server (a status line, a reason phrase, a Location,
// kestrel's words) as reasons and trace lines show it: every control byte
// (below 0x20, and 0x7F) becomes "?", so that no server can set a terminal's
// title, clear its screen or forge a line. Copies at most `size` - 1 bytes of
// `text` into `out` (`size` at least 1; `out` may be `text` itself) and ends
// the copy with a zero byte; returns `out`.
char* ShowServerText(const char* text, char* out, size_t size);

// Why something failed, in words, in the caller's buffer of `size` bytes
// (at least 1, "" to start with): the first reason given is kept, and each
// one given is traced.
struct ReasonText {
    char* text;
    size_t size;

    void Give(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool Given() const { return text[0] != '\0'; }
    void Clear() { text[0] = '\0'; }
};

}  // namespace netrill
