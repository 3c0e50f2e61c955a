// The held ranges of a body that may arrive out of order.
#include "record/held_ranges.h"

#include <algorithm>

namespace netrill {

bool AddHeld(HeldRanges* held, uint64_t from, uint64_t to) {
    if (from >= to) return true;
    // The first range that ends at or after `from` may touch the new one; so
    // may every range after it that starts at or before `to`.
    uint32_t first = 0;
    while (first < held->count && held->at[first].to < from) ++first;
    uint32_t last = first;
    while (last < held->count && held->at[last].from <= to) ++last;
    if (first == last) {
        // Touches none: a range of its own at `first`.
        if (held->count == HeldRanges::Capacity) return false;
        std::copy_backward(held->at + first, held->at + held->count, held->at + held->count + 1);
        held->at[first] = {from, to};
        ++held->count;
        return true;
    }
    // Joins ranges first .. last - 1 into one.
    const HeldRanges::Range joined{std::min(from, held->at[first].from), std::max(to, held->at[last - 1].to)};
    held->at[first] = joined;
    std::copy(held->at + last, held->at + held->count, held->at + first + 1);
    held->count -= last - first - 1;
    return true;
}

uint64_t HeldRunFrom(const HeldRanges& held, uint64_t position) {
    for (uint32_t i = 0; i < held.count; ++i) {
        if (held.at[i].from > position) break;
        if (position < held.at[i].to) return held.at[i].to - position;
    }
    return 0;
}

uint64_t HoleEnd(const HeldRanges& held, uint64_t position, uint64_t length) {
    for (uint32_t i = 0; i < held.count; ++i) {
        if (held.at[i].from > position) return std::min(held.at[i].from, length);
    }
    return length;
}

bool FirstHole(const HeldRanges& held, uint64_t length, uint64_t* from, uint64_t* to) {
    const uint64_t start = held.count != 0 && held.at[0].from == 0 ? held.at[0].to : 0;
    if (start >= length) return false;
    *from = start;
    *to = HoleEnd(held, start, length);
    return true;
}

}  // namespace netrill
