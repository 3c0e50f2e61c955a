// The resuming fields' readers on any bytes, and on values built from numbers
// the input chooses. A range read keeps first <= last < total and reads back
// the same from its own printing; a range printed from numbers is read exactly
// when those numbers make a range. A kept entity tag is the value itself,
// quoted, of entity-tag bytes only, and "W/" before it makes it weak. A date
// printed from numbers is an HTTP-date exactly when the calendar has that day
// and the clock that time. Two values of a field give the same outcome in
// either order.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "http/partial_answer.h"
#include "http/ranges.h"

namespace {

using netrill::LargestRangeNumber;

// A value in a block of exactly its size, so that a read past its length is
// a finding under the sanitizers; never a null pointer, even when empty.
class Value {
public:
    explicit Value(const std::string& text) : bytes_(text.begin(), text.end()) {}
    const char* Data() const { return bytes_.empty() ? "" : bytes_.data(); }
    size_t Size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

bool IsEntityTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

bool SameRange(const netrill::ContentRange& a, const netrill::ContentRange& b) {
    if (a.form != b.form || a.totalKnown != b.totalKnown) return false;
    if (a.totalKnown && a.total != b.total) return false;
    return a.form == netrill::RangeForm::Unsatisfied || (a.first == b.first && a.last == b.last);
}

std::string Printed(const netrill::ContentRange& range) {
    char text[96];
    if (range.form == netrill::RangeForm::Unsatisfied) {
        std::snprintf(text, sizeof text, "bytes */%" PRIu64, range.total);
    } else if (!range.totalKnown) {
        std::snprintf(text, sizeof text, "bytes %" PRIu64 "-%" PRIu64 "/*", range.first, range.last);
    } else {
        std::snprintf(text, sizeof text, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, range.first, range.last,
                      range.total);
    }
    return text;
}

void CheckContentRange(const std::string& text) {
    const Value value(text);
    netrill::ContentRange range{};
    if (!netrill::ParseContentRange(value.Data(), value.Size(), &range)) return;
    FUZZ_CHECK(!range.totalKnown || range.total <= LargestRangeNumber);
    if (range.form == netrill::RangeForm::Satisfied) {
        FUZZ_CHECK(range.first <= range.last && range.last <= LargestRangeNumber);
        FUZZ_CHECK(!range.totalKnown || range.last < range.total);
    } else {
        FUZZ_CHECK(range.totalKnown);
    }
    const Value again(Printed(range));
    netrill::ContentRange reread{};
    FUZZ_CHECK(netrill::ParseContentRange(again.Data(), again.Size(), &reread));
    FUZZ_CHECK(SameRange(range, reread));
}

void CheckEntityTag(const std::string& text) {
    const Value value(text);
    char strong[netrill::EntityTagSize];
    std::memset(strong, '#', sizeof strong);
    const netrill::EntityTagKind kind = netrill::ParseEntityTag(value.Data(), value.Size(), strong);
    const Value weakened("W/" + text);
    char unused[netrill::EntityTagSize];
    const netrill::EntityTagKind weakKind = netrill::ParseEntityTag(weakened.Data(), weakened.Size(), unused);
    FUZZ_CHECK((kind == netrill::EntityTagKind::Strong) == (weakKind == netrill::EntityTagKind::Weak));
    if (kind != netrill::EntityTagKind::Strong) {
        FUZZ_CHECK(strong[0] == '#');
        return;
    }
    const size_t length = strnlen(strong, sizeof strong);
    FUZZ_CHECK(length < sizeof strong && length >= 2);
    FUZZ_CHECK(std::string(strong) == text);
    FUZZ_CHECK(strong[0] == '"' && strong[length - 1] == '"');
    for (size_t i = 1; i + 1 < length; ++i) FUZZ_CHECK(IsEntityTagByte(static_cast<unsigned char>(strong[i])));
}

void CheckDate(const std::string& text) {
    const Value value(text);
    if (!netrill::IsHttpDate(value.Data(), value.Size())) return;
    FUZZ_CHECK(text.size() == 29 && text.compare(25, 4, " GMT") == 0 && text.compare(3, 2, ", ") == 0);
}

void CheckAcceptRanges(const std::string& text) {
    const Value value(text);
    const netrill::AcceptedRanges accepted = netrill::ParseAcceptRanges(value.Data(), value.Size());
    if (accepted == netrill::AcceptedRanges::Malformed) return;
    // Every item is a token by now, so with the spaces and tabs gone the
    // list's items stand between commas.
    std::string list = ",";
    for (const char c : text) {
        FUZZ_CHECK(c > 0x20 && c < 0x7F ? std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr || c == ','
                                        : c == ' ' || c == '\t');
        if (c != ' ' && c != '\t') list += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    list += ",";
    const bool none = list.find(",none,") != std::string::npos;
    const bool bytes = list.find(",bytes,") != std::string::npos;
    FUZZ_CHECK(accepted == (none    ? netrill::AcceptedRanges::None
                            : bytes ? netrill::AcceptedRanges::Bytes
                                    : netrill::AcceptedRanges::Others));
}

uint64_t Number(fuzz::Input& input, bool small) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | input.Byte();
    // Small numbers meet each other often; whole ones reach past 2^63.
    return small ? value % 1000 : value;
}

// "bytes a-b/c", "bytes a-b/*" and "bytes */c" printed from the input's numbers.
void CheckPrintedRanges(fuzz::Input& input) {
    const uint8_t sizes = input.Byte();
    const uint64_t first = Number(input, (sizes & 1) != 0);
    const uint64_t last = (sizes & 8) != 0 ? first + (sizes >> 4) : Number(input, (sizes & 2) != 0);
    const uint64_t total = Number(input, (sizes & 4) != 0);
    const bool fits = first <= last && last <= LargestRangeNumber;
    const netrill::ContentRange ranges[] = {
        {netrill::RangeForm::Satisfied, first, last, total, true},
        {netrill::RangeForm::Satisfied, first, last, 0, false},
        {netrill::RangeForm::Unsatisfied, 0, 0, total, true},
    };
    const bool valid[] = {fits && last < total && total <= LargestRangeNumber, fits, total <= LargestRangeNumber};
    for (size_t i = 0; i < 3; ++i) {
        const Value text(Printed(ranges[i]));
        netrill::ContentRange read{};
        FUZZ_CHECK(netrill::ParseContentRange(text.Data(), text.Size(), &read) == valid[i]);
        if (valid[i]) FUZZ_CHECK(SameRange(read, ranges[i]));
    }
}

// An IMF-fixdate printed from the input's numbers, against the calendar.
void CheckPrintedDate(fuzz::Input& input) {
    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const unsigned day = input.Byte() % 40, month = input.Byte() % 12, year = input.Number(10000);
    const unsigned hour = input.Byte() % 30, minute = input.Byte() % 70, second = input.Byte() % 70;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", Days[input.Byte() % 7], day, Months[month],
                  year, hour, minute, second);
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month + 1),
                                           std::chrono::day(day)};
    const bool valid = date.ok() && hour < 24 && minute < 60 && second <= 60;
    const Value value(text);
    FUZZ_CHECK(netrill::IsHttpDate(value.Data(), value.Size()) == valid);
}

// Each field's two values folded in both orders.
void CheckFoldOrder(const std::string& a, const std::string& b) {
    for (const netrill::RangeField field :
         {netrill::RangeField::ContentRange, netrill::RangeField::EntityTag, netrill::RangeField::LastModified,
          netrill::RangeField::AcceptRanges, netrill::RangeField::Date}) {
        netrill::RangeFields ab{}, ba{};
        const Value first(a), second(b);
        netrill::FoldRangeField(field, first.Data(), first.Size(), &ab);
        netrill::FoldRangeField(field, second.Data(), second.Size(), &ab);
        netrill::FoldRangeField(field, second.Data(), second.Size(), &ba);
        netrill::FoldRangeField(field, first.Data(), first.Size(), &ba);
        FUZZ_CHECK(ab.contentRangeState == ba.contentRangeState && ab.byteRanges == ba.byteRanges);
        FUZZ_CHECK(ab.entityTagState == ba.entityTagState && std::strcmp(ab.entityTag, ba.entityTag) == 0);
        FUZZ_CHECK(ab.lastModifiedState == ba.lastModifiedState && std::strcmp(ab.lastModified, ba.lastModified) == 0);
        FUZZ_CHECK(ab.dateState == ba.dateState && std::strcmp(ab.date, ba.date) == 0);
        // Two Content-Range fields never leave a range.
        FUZZ_CHECK(ab.contentRangeState != netrill::FieldState::Kept);
        // A text is kept only when both values were that text.
        if (ab.entityTagState == netrill::FieldState::Kept) FUZZ_CHECK(ab.entityTag == a && ab.entityTag == b);
        if (ab.lastModifiedState == netrill::FieldState::Kept) {
            FUZZ_CHECK(ab.lastModified == a && ab.lastModified == b);
        }
    }
}

// The judge over an answer whose Content-Range is `a` and whose ETag is `b`,
// for a question the input chooses: whatever it takes is exactly what was
// asked, and every refusal says why.
void CheckJudge(fuzz::Input& input, const std::string& a, const std::string& b) {
    netrill::RangeFields fields{};
    const Value range(a), tag(b);
    netrill::FoldRangeField(netrill::RangeField::ContentRange, range.Data(), range.Size(), &fields);
    netrill::FoldRangeField(netrill::RangeField::EntityTag, tag.Data(), tag.Size(), &fields);
    const uint8_t shape = input.Byte();
    static const int32_t Statuses[] = {200, 206, 206, 206, 416, 302, 404, 500};
    netrill::PartialQuestion question;
    question.asked = static_cast<netrill::RangeAsked>(shape % 3);
    question.from = Number(input, (shape & 4) != 0);
    question.rangesOnly = (shape & 8) != 0;
    question.totalKnown = (shape & 16) != 0;
    question.total = Number(input, true);
    const char* validators[] = {"\"v\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
    const uint8_t which = input.Byte() % 3;
    if (which < 2) question.validator = {static_cast<netrill::ValidatorKind>(which + 1), validators[which]};
    netrill::PartialAnswer answer;
    answer.status = Statuses[input.Byte() % 8];
    answer.lengthGiven = (shape & 32) != 0;
    answer.contentLength = Number(input, true);
    answer.chunked = (shape & 64) != 0;
    answer.ranges = &fields;
    const netrill::PartialVerdict verdict = netrill::JudgePartialAnswer(question, answer, "206 Partial Content");
    const size_t reasonLength = strnlen(verdict.reason, sizeof verdict.reason);
    FUZZ_CHECK(reasonLength < sizeof verdict.reason);
    FUZZ_CHECK((verdict.take == netrill::PartialTake::Refuse) == (reasonLength > 0));
    for (size_t i = 0; i < reasonLength; ++i) FUZZ_CHECK(verdict.reason[i] >= 0x20 && verdict.reason[i] < 0x7F);
    if (question.asked == netrill::RangeAsked::Whole) {
        FUZZ_CHECK(verdict.take != netrill::PartialTake::Part);
        if (answer.status == 206) FUZZ_CHECK(verdict.take == netrill::PartialTake::Refuse);
    }
    if (verdict.take != netrill::PartialTake::Part) return;
    FUZZ_CHECK(answer.status == 206 && fields.contentRangeState == netrill::FieldState::Kept);
    const netrill::ContentRange& taken = fields.contentRange;
    FUZZ_CHECK(taken.form == netrill::RangeForm::Satisfied && verdict.count == taken.last - taken.first + 1);
    FUZZ_CHECK(!taken.totalKnown || taken.last + 1 == taken.total);
    FUZZ_CHECK(answer.chunked || !answer.lengthGiven || answer.contentLength == verdict.count);
    if (question.asked == netrill::RangeAsked::FromOffset) {
        FUZZ_CHECK(taken.first == netrill::RangeStartFor(question.from));
        FUZZ_CHECK(verdict.drop == question.from - taken.first && verdict.drop <= verdict.count);
    } else {
        FUZZ_CHECK(taken.first == question.from && verdict.drop == 0);
        FUZZ_CHECK(!question.totalKnown || (taken.totalKnown && taken.total == question.total));
        if (question.validator.kind == netrill::ValidatorKind::EntityTag) {
            FUZZ_CHECK(fields.entityTagState == netrill::FieldState::Kept && b == validators[0]);
        }
    }
}

}  // namespace

// The input: numbers for a printed range and a printed date, a byte that
// splits the rest in two values, then the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    CheckPrintedRanges(input);
    CheckPrintedDate(input);
    const size_t split = input.Byte();
    const std::string rest(reinterpret_cast<const char*>(input.Rest()), input.Left());
    const std::string a = rest.substr(0, split < rest.size() ? split : rest.size());
    const std::string b = rest.substr(a.size());
    for (const std::string& text : {rest, a, b}) {
        CheckContentRange(text);
        CheckEntityTag(text);
        CheckDate(text);
        CheckAcceptRanges(text);
    }
    CheckFoldOrder(a, b);
    CheckJudge(input, a, b);
    return 0;
}
