// The value of one hexadecimal digit, shared by the readers of chunk sizes
// and of IPv6 addresses.
#pragma once

namespace netrill {

// 0 to 15 for a digit of either case, -1 for any other byte.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace netrill
