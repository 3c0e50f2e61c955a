// The byte ranges of a body a temporary file holds, when the body may arrive
// out of order: a small sorted list of disjoint, non-touching [from, to)
// ranges. The worker adds what it stores; the reader asks how many bytes
// follow each other from its position. Both under stateLock while the
// download runs.
#pragma once

#include <cstdint>

namespace netrill {

struct HeldRanges {
    // Enough for a few dozen scattered reads at once; a far seek that would
    // need another range waits for the transfer instead (HasRoom).
    static constexpr uint32_t Capacity = 64;
    struct Range {
        uint64_t from;
        uint64_t to;  // one past the last byte
    };
    uint32_t count;
    Range at[Capacity];
};

// Marks [from, to) as held, joining the ranges it touches or overlaps. False,
// with nothing changed, when that would need a range more than there is room
// for.
bool AddHeld(HeldRanges* held, uint64_t from, uint64_t to);
// The bytes held one after another from `position` on (0 when that byte is
// not held).
uint64_t HeldRunFrom(const HeldRanges& held, uint64_t position);
// Where the hole that `position` lies in ends: the start of the next held
// range, or `length`. `position` itself must not be held.
uint64_t HoleEnd(const HeldRanges& held, uint64_t position, uint64_t length);
// The first hole of a body of `length` bytes, [*from, *to); false when it is
// all held.
bool FirstHole(const HeldRanges& held, uint64_t length, uint64_t* from, uint64_t* to);
// Whether a range that starts a new run can still be added.
inline bool HasRoom(const HeldRanges& held) { return held.count < HeldRanges::Capacity; }
// Every byte of a body of `length` bytes held.
inline bool AllHeld(const HeldRanges& held, uint64_t length) { return HeldRunFrom(held, 0) >= length; }

}  // namespace netrill
