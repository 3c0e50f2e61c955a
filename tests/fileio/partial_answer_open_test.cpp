// The judge's table through whole opens: each row's answer comes from a
// scripted server, to an open of the whole body, from an offset, or to a
// resume after the first answer ended early, in file and stream mode; the
// file gives exactly the content the verdict takes, or fails with its reason.
#include <string>
#include <vector>

#include "support/open_fixture.h"
#include "support/partial_answer_cases.h"

namespace {

using netrill::PartialTake;
using netrill::RangeAsked;
using netrill_test::Outcome;
using netrill_test::PartialCase;
using netrill_test::PartialCut;
using netrill_test::PartialTotal;
using netrill_test::PatternBytes;
using netrill_test::Script;
using netrill_test::Step;

class PartialAnswerOpen : public netrill_test::OpenTest {};

// What the file gives for a row.
Outcome Expected(const PartialCase& c) {
    const uint64_t from = netrill_test::AskedFrom(c);
    if (c.asked == RangeAsked::Resume) {
        if (c.take == PartialTake::Part) return netrill_test::Reads(PatternBytes(0, PartialTotal));
        return netrill_test::ReadsThenFails(PatternBytes(0, PartialCut), c.reason);
    }
    switch (c.take) {
        case PartialTake::Part: return netrill_test::Reads(PatternBytes(from, c.count - c.drop));
        case PartialTake::Whole: return netrill_test::Reads(PatternBytes(from, c.bodyLength - from));
        case PartialTake::Empty: return netrill_test::Reads("");
        case PartialTake::Refuse: break;
    }
    return netrill_test::OpenFails(c.reason);
}

TEST_F(PartialAnswerOpen, EveryRowGivesItsContent) {
    for (const PartialCase& c : netrill_test::PartialCases()) {
        SCOPED_TRACE(c.name);
        SetSetting("offset", c.asked == RangeAsked::FromOffset ? static_cast<int32_t>(netrill_test::PartialOffset) : 0);
        SetSetting("rangesonly", c.rangesOnly ? 1 : 0);
        SetSetting("retries", 1);
        std::vector<Script> scripts;
        if (c.asked == RangeAsked::Resume) {
            scripts.push_back({Step::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(PartialTotal) +
                                          "\r\n" + c.firstFields + "\r\n" + PatternBytes(0, PartialCut))});
        }
        scripts.push_back({Step::Send(netrill_test::PartialAnswerBytes(c))});
        ExpectOutcomeInBothModes(scripts, Expected(c));
    }
}

}  // namespace
