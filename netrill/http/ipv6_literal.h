// IPv6 addresses as a URL writes them between brackets, read without any
// lookup: pure logic over the text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netrill {

// True when the `length` bytes at `text` are an IPv6 address in its text
// form: up to eight groups of one to four hexadecimal digits between ":",
// one "::" standing for a run of zero groups, and the last 32 bits possibly
// written as a dotted IPv4 address. No zone, no brackets. When `bytes` is
// given, the 16 bytes of the address go there.
bool ParseIpv6Literal(const char* text, size_t length, uint8_t* bytes = nullptr);

}  // namespace netrill
