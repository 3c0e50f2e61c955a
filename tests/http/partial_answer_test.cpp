// The judge of answers that may be partial, as a pure function: every row of
// the shared table, its head folded as the head reader folds it, gives the
// row's verdict. The same rows run through whole opens in
// partial_answer_open_test.cpp.
#include "http/partial_answer.h"

#include <cstring>
#include <string>

#include "http/ranges.h"
#include "support/netrill_fixture.h"
#include "support/partial_answer_cases.h"

namespace {

using netrill::PartialAnswer;
using netrill::PartialQuestion;
using netrill::PartialTake;
using netrill::PartialVerdict;
using netrill::RangeField;
using netrill::RangeFields;
using netrill_test::Framing;
using netrill_test::PartialCase;

// The range fields of header lines "Name: value\r\n...".
RangeFields Folded(const std::string& lines) {
    struct Named {
        const char* name;
        RangeField field;
    };
    const Named names[] = {{"Content-Range", RangeField::ContentRange},
                           {"ETag", RangeField::EntityTag},
                           {"Last-Modified", RangeField::LastModified},
                           {"Accept-Ranges", RangeField::AcceptRanges},
                           {"Date", RangeField::Date}};
    RangeFields fields{};
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find("\r\n", at);
        const std::string line = lines.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(": ");
        for (const Named& named : names) {
            if (line.compare(0, colon, named.name) != 0) continue;
            const std::string value = line.substr(colon + 2);
            netrill::FoldRangeField(named.field, value.data(), value.size(), &fields);
        }
    }
    return fields;
}

TEST(PartialAnswer, EveryRowGivesItsVerdict) {
    for (const PartialCase& c : netrill_test::PartialCases()) {
        SCOPED_TRACE(c.name);
        const RangeFields first = Folded(c.firstFields);
        PartialQuestion question;
        question.asked = c.asked;
        question.from = netrill_test::AskedFrom(c);
        question.rangesOnly = c.rangesOnly;
        if (c.asked == netrill::RangeAsked::Resume) {
            question.totalKnown = true;
            question.total = netrill_test::PartialTotal;
            question.validator = netrill::ChooseValidator(first);
        }
        const RangeFields fields = Folded(c.fields);
        PartialAnswer answer;
        answer.status = c.status;
        answer.lengthGiven = c.framing == Framing::Length;
        answer.contentLength = c.announced != 0 ? c.announced : c.bodyLength;
        answer.chunked = c.framing == Framing::Chunked;
        answer.ranges = &fields;
        const PartialVerdict verdict =
            netrill::JudgePartialAnswer(question, answer, netrill_test::PartialStatusText(c).c_str());
        EXPECT_EQ(verdict.take, c.take) << verdict.reason;
        if (c.take == PartialTake::Part) {
            EXPECT_EQ(verdict.count, c.count);
        }
        if (c.take == PartialTake::Part || c.take == PartialTake::Whole) {
            EXPECT_EQ(verdict.drop, c.drop);
        }
        if (c.take == PartialTake::Refuse) {
            EXPECT_NE(std::string(verdict.reason).find(c.reason), std::string::npos) << verdict.reason;
        } else {
            EXPECT_STREQ(verdict.reason, "");
        }
    }
}

// If-Range: the strong tag; a date only without any ETag, and only when the
// answer's Date is a second or more later.
TEST(PartialAnswer, TheValidatorAResumeSends) {
    const std::string modified = "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
    struct Case {
        const char* name;
        std::string fields;
        netrill::ValidatorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"a strong tag and a date", "ETag: \"v1\"\r\n" + modified + "Date: Wed, 16 Nov 1994 08:00:00 GMT\r\n",
         netrill::ValidatorKind::EntityTag, "\"v1\""},
        {"a weak tag beside a date", "ETag: W/\"w1\"\r\n" + modified + "Date: Wed, 16 Nov 1994 08:00:00 GMT\r\n",
         netrill::ValidatorKind::None, nullptr},
        {"a date a second old", modified + "Date: Tue, 15 Nov 1994 08:12:32 GMT\r\n", netrill::ValidatorKind::Date,
         "Tue, 15 Nov 1994 08:12:31 GMT"},
        {"a date of this second", modified + "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n", netrill::ValidatorKind::None,
         nullptr},
        {"a date without the answer's Date", modified, netrill::ValidatorKind::None, nullptr},
        {"a date later than the answer's", modified + "Date: Mon, 14 Nov 1994 08:12:31 GMT\r\n",
         netrill::ValidatorKind::None, nullptr},
        {"nothing", "", netrill::ValidatorKind::None, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RangeFields fields = Folded(c.fields);
        const netrill::Validator validator = netrill::ChooseValidator(fields);
        EXPECT_EQ(validator.kind, c.kind);
        if (c.text == nullptr) {
            EXPECT_EQ(validator.text, nullptr);
        } else {
            ASSERT_NE(validator.text, nullptr);
            EXPECT_STREQ(validator.text, c.text);
        }
    }
}

}  // namespace
