// Reading an IPv6 address from its text form, group by group.
#include "http/ipv6_literal.h"

#include <cstring>

#include "http/hex_digit.h"

namespace netrill {
namespace {

// One to four hexadecimal digits.
bool ParseGroup(const char* text, size_t length, uint16_t* group) {
    // Four digits at most keep the value within 16 bits, so the cast below loses nothing.
    if (length == 0 || length > 4) return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0) return false;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    *group = static_cast<uint16_t>(value);
    return true;
}

// Four decimal numbers from 0 to 255 between dots, without leading zeros,
// as two groups.
bool ParseDottedTail(const char* text, size_t length, uint16_t* groups) {
    unsigned parts[4] = {};
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t start = at;
        // The three-digit cap makes "1234" fail: after "123" the next byte is no dot.
        while (at < length && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
            parts[part] = parts[part] * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const size_t digits = at - start;
        if (digits == 0 || parts[part] > 255 || (digits > 1 && text[start] == '0')) return false;
        if (part < 3 && (at >= length || text[at++] != '.')) return false;
    }
    if (at != length) return false;
    groups[0] = static_cast<uint16_t>(parts[0] << 8 | parts[1]);
    groups[1] = static_cast<uint16_t>(parts[2] << 8 | parts[3]);
    return true;
}

}  // namespace

bool ParseIpv6Literal(const char* text, size_t length, uint8_t* bytes) {
    uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;  // where "::" stands, in groups
    size_t at = 0;
    // A leading "::" opens the gap before any group; a lone leading ":" is refused.
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        at = 2;
    } else if (length == 0 || text[0] == ':') {
        return false;
    }
    while (at < length) {
        size_t end = at;
        while (end < length && text[end] != ':') ++end;
        const bool dotted = std::memchr(text + at, '.', end - at) != nullptr;
        if (dotted) {
            // The dotted form ends the address and fills two groups.
            if (end != length || count > 6 || !ParseDottedTail(text + at, end - at, groups + count)) return false;
            count += 2;
            break;
        }
        if (count == 8 || !ParseGroup(text + at, end - at, &groups[count])) return false;
        ++count;
        if (end == length) break;
        at = end + 1;
        // A ":" right after a group's ":" is "::"; gap keeps how many groups came before it, and a
        // second one is refused.
        if (at < length && text[at] == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++at;
        } else if (at == length) {
            return false;  // a single ":" at the end
        }
    }
    // Without "::" all eight groups must be written; with it at most seven, since it stands for at
    // least one zero group.
    if (gap < 0 ? count != 8 : count > 7) return false;
    if (bytes != nullptr) {
        uint16_t full[8] = {};
        // Groups after the gap move to the end, zeros between: "1::2" gives count 2, gap 1, tail
        // 1, so full[0]=1 and full[7]=2.
        const int tail = gap < 0 ? 0 : count - gap;
        for (int i = 0; i < count - tail; ++i) full[i] = groups[i];
        for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
        for (int i = 0; i < 8; ++i) {
            // Each group goes out high byte first.
            bytes[2 * i] = static_cast<uint8_t>(full[i] >> 8);
            bytes[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xff);
        }
    }
    return true;
}

}  // namespace netrill
