// The held ranges of a body that arrives in parts: joined where they touch or
// overlap, asked from any position, and full at their capacity.
#include "record/held_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using netrill::HeldRanges;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Copies only the first count entries of held.at, as pairs, so a test compares the whole list in
// order and ignores any entries past count.
Ranges Contents(const HeldRanges& held) {
    Ranges out;
    for (uint32_t i = 0; i < held.count; ++i) out.emplace_back(held.at[i].from, held.at[i].to);
    return out;
}

TEST(HeldRangesTest, AddingJoinsWhatTouchesOrOverlaps) {
    struct Case {
        const char* name;
        Ranges adds;
        Ranges held;
    };
    // The ranges are half-open, from inclusive and to exclusive. So {10, 10} is empty and holds
    // nothing, and {0, 5} with {5, 9} touch at 5 and become {0, 9}.
    const Case cases[] = {
        {"one", {{10, 20}}, {{10, 20}}},
        {"empty adds nothing", {{10, 10}}, {}},
        {"apart, in order", {{0, 5}, {10, 20}}, {{0, 5}, {10, 20}}},
        {"apart, backwards", {{10, 20}, {0, 5}}, {{0, 5}, {10, 20}}},
        {"touching after", {{0, 5}, {5, 9}}, {{0, 9}}},
        {"touching before", {{5, 9}, {0, 5}}, {{0, 9}}},
        {"overlapping", {{0, 8}, {5, 12}}, {{0, 12}}},
        {"inside", {{0, 20}, {5, 6}}, {{0, 20}}},
        {"filling a hole joins three", {{0, 5}, {10, 15}, {5, 10}}, {{0, 15}}},
        {"spanning several", {{2, 3}, {5, 6}, {8, 9}, {20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
        {"between two", {{0, 5}, {30, 40}, {10, 20}}, {{0, 5}, {10, 20}, {30, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldRanges held{};
        // Every add succeeds here because no case comes near the capacity. In "spanning several",
        // {0, 10} swallows the three small ranges and leaves {20, 30} apart.
        for (const auto& [from, to] : c.adds) EXPECT_TRUE(netrill::AddHeld(&held, from, to));
        EXPECT_EQ(Contents(held), c.held);
    }
}

TEST(HeldRangesTest, RunsAndHolesAreAskedFromAnyPosition) {
    HeldRanges held{};
    ASSERT_TRUE(netrill::AddHeld(&held, 10, 20));
    ASSERT_TRUE(netrill::AddHeld(&held, 40, 50));
    const uint64_t length = 60;
    struct Case {
        uint64_t position;
        uint64_t run;
    };
    // The run counts the held bytes from the position to the end of its range, and is 0 in a hole.
    // At 19 in [10, 20) that is 1 byte. At 20 it is 0, since 20 lies outside [10, 20).
    for (const Case& c : {Case{0, 0}, Case{9, 0}, Case{10, 10}, Case{19, 1}, Case{20, 0}, Case{45, 5}, Case{59, 0}}) {
        EXPECT_EQ(netrill::HeldRunFrom(held, c.position), c.run) << "at " << c.position;
    }
    // A hole ends at the next held range's start, or at length when none follows. From 25 that is
    // 40, and from 55 it is 60.
    EXPECT_EQ(netrill::HoleEnd(held, 0, length), 10u);
    EXPECT_EQ(netrill::HoleEnd(held, 25, length), 40u);
    EXPECT_EQ(netrill::HoleEnd(held, 55, length), 60u);
    uint64_t from = 0, to = 0;
    ASSERT_TRUE(netrill::FirstHole(held, length, &from, &to));
    EXPECT_EQ(std::make_pair(from, to), std::make_pair(uint64_t{0}, uint64_t{10}));
    // Adding [0, 10) joins it to [10, 20), so the lowest hole moves to [20, 40).
    ASSERT_TRUE(netrill::AddHeld(&held, 0, 10));
    ASSERT_TRUE(netrill::FirstHole(held, length, &from, &to));
    EXPECT_EQ(std::make_pair(from, to), std::make_pair(uint64_t{20}, uint64_t{40}));
    EXPECT_FALSE(netrill::AllHeld(held, length));
    ASSERT_TRUE(netrill::AddHeld(&held, 20, 40));
    ASSERT_TRUE(netrill::AddHeld(&held, 50, 60));
    EXPECT_TRUE(netrill::AllHeld(held, length));
    EXPECT_FALSE(netrill::FirstHole(held, length, &from, &to));
}

TEST(HeldRangesTest, AFullListTakesNoNewRangeButStillJoins) {
    HeldRanges held{};
    // Each range [10i, 10i+5) leaves a 5-byte gap before the next, so none join and count reaches
    // Capacity.
    for (uint64_t i = 0; i < HeldRanges::Capacity; ++i) ASSERT_TRUE(netrill::AddHeld(&held, 10 * i, 10 * i + 5));
    EXPECT_FALSE(netrill::HasRoom(held));
    const Ranges before = Contents(held);
    EXPECT_FALSE(netrill::AddHeld(&held, 10 * HeldRanges::Capacity + 1, 10 * HeldRanges::Capacity + 2));
    EXPECT_EQ(Contents(held), before);
    // Growing a range, or joining two, needs no room.
    EXPECT_TRUE(netrill::AddHeld(&held, 5, 7));
    // [15, 20) joins [10, 15) and [20, 25) into [10, 25). That drops count by one and gives a
    // 15-byte run from 10.
    EXPECT_TRUE(netrill::AddHeld(&held, 15, 20));
    EXPECT_EQ(held.count, HeldRanges::Capacity - 1);
    EXPECT_EQ(netrill::HeldRunFrom(held, 10), 15u);
}

}  // namespace
