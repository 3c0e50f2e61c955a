// The schedule of a paced worker: loads start a pace apart; a load that ran
// late by up to a whole pace rests that much less, so the schedule holds; one
// later than that starts the schedule afresh and the time lost stays lost.
// Every schedule starts, and so stays, on the clock's millisecond ticks.
// The arithmetic is tested on its own, on made-up clocks, without waiting.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "download/worker_handle.h"

namespace {

using netrill::NextLoadAt;
using netrill::PaceTickMicros;

constexpr int64_t Pace = 100000;  // 100 ms in microseconds

TEST(PaceTest, NextLoadAtKeepsTheScheduleUpToAWholePaceLate) {
    struct Case {
        const char* name;
        int64_t due;  // when the load that just ran was due; 0 before the first
        int64_t now;
        int64_t next;
    };
    const Case cases[] = {
        {"the first load rests a whole pace", 0, 5000000, 5100000},
        {"on time: a whole pace", 5000000, 5000000, 5100000},
        {"30 ms late: 70 ms of rest", 5000000, 5030000, 5100000},
        {"a microsecond short of a pace late: a microsecond of rest", 5000000, 5099999, 5100000},
        {"a whole pace late: no rest, still on the schedule", 5000000, 5100000, 5100000},
        {"a microsecond more: afresh, a whole pace, to the next tick", 5000000, 5100001, 5201000},
        {"far behind: afresh, nothing made up", 5000000, 9000000, 9100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ": due " << c.due << ", now " << c.now);
        EXPECT_EQ(NextLoadAt(c.due, c.now, Pace), c.next);
    }
}

// Paced files share the clock's millisecond ticks: whenever each started and
// whatever its pace, every load of every file falls due on a whole
// millisecond, never before its schedule and less than a tick after it, so
// one timer expiry per tick releases all the files that are due.
TEST(PaceTest, EveryPacedFileFallsDueOnTheSameTicks) {
    struct Case {
        const char* name;
        int64_t now;
        int64_t pace;
        int64_t next;
    };
    const Case cases[] = {
        {"on a tick: a whole pace", 7000000, 1000, 7001000},
        {"a microsecond past a tick: to the tick after a pace", 7000001, 1000, 7002000},
        {"just before a tick", 7000999, 1000, 7002000},
        {"a pace of 3 ms", 7000400, 3000, 7004000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NextLoadAt(0, c.now, c.pace), c.next);
    }
    // Files that start at odd times, each with its own pace, and each load
    // late by its own odd delay within a pace: their loads stay on the ticks,
    // a pace apart.
    const int64_t starts[] = {1000123, 1000777, 1003001};
    const int64_t paces[] = {1000, 1000, 2000};
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(testing::Message() << "file " << f);
        int64_t due = NextLoadAt(0, starts[f], paces[f]);
        EXPECT_GE(due, starts[f] + paces[f]);
        EXPECT_LT(due, starts[f] + paces[f] + PaceTickMicros);
        for (int load = 0; load < 50; ++load) {
            const int64_t late = (load * 337 + f * 101) % paces[f];
            const int64_t next = NextLoadAt(due, due + late, paces[f]);
            EXPECT_EQ(next % PaceTickMicros, 0);
            EXPECT_EQ(next, due + paces[f]);
            due = next;
        }
    }
}

// Loads of the given lengths back to back, each followed by the rest the
// schedule gives: when each load starts.
std::vector<int64_t> LoadStarts(const std::vector<int64_t>& lengths) {
    std::vector<int64_t> starts;
    int64_t now = 1000000;
    int64_t due = 0;
    for (int64_t length : lengths) {
        starts.push_back(now);
        now += length;
        due = NextLoadAt(due, now, Pace);
        if (due > now) now = due;
    }
    return starts;
}

TEST(PaceTest, LateLoadsCatchUpByAtMostAWholePace) {
    struct Case {
        const char* name;
        std::vector<int64_t> lengths;
        std::vector<int64_t> starts;
    };
    const Case cases[] = {
        // After the first load's whole rest, loads start a pace apart however
        // long each took, up to a whole pace.
        {"quick loads", {10000, 10000, 10000}, {1000000, 1110000, 1210000}},
        {"loads of up to a whole pace", {10000, 60000, 100000, 5000}, {1000000, 1110000, 1210000, 1310000}},
        // A load longer than a pace is behind by more than a rest can give
        // back: the next starts a whole pace after it ended.
        {"a load longer than a pace", {10000, 150000, 10000, 10000}, {1000000, 1110000, 1360000, 1460000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadStarts(c.lengths), c.starts);
    }
}

TEST(PaceTest, ThePaceIsTakenOnceAndZeroOrLessIsFullSpeed) {
    struct Case {
        int32_t paceMs;
        bool paced;
        int64_t paceMicros;
    };
    const Case cases[] = {{-5, false, 0}, {0, false, 0}, {1, true, 1000}, {60000, true, 60000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pace " << c.paceMs);
        netrill::WorkerHandle handle{};
        handle.pace.nextLoadAt = 123;  // a schedule left from before starts afresh
        netrill::SetWorkerPace(&handle, c.paceMs);
        EXPECT_EQ(netrill::Paced(&handle), c.paced);
        EXPECT_EQ(handle.pace.paceMicros, c.paceMicros);
        EXPECT_EQ(handle.pace.nextLoadAt, 0);
    }
}

}  // namespace
