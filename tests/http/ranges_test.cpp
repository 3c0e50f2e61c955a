// The resuming fields' readers as tables: Content-Range, ETag, Last-Modified
// and Accept-Ranges values, well-formed and hostile, and what a head with
// those fields repeated leaves.
#include "http/ranges.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "support/netrill_fixture.h"

namespace {

using netrill::AcceptedRanges;
using netrill::ByteRanges;
using netrill::ContentRange;
using netrill::EntityTagKind;
using netrill::FieldState;
using netrill::RangeField;
using netrill::RangeFields;
using netrill::RangeForm;
using netrill_test::NetrillTest;

class RangesTest : public NetrillTest {};

constexpr uint64_t Largest = 9223372036854775807u;  // 2^63 - 1

// The value held in a string with no ending zero byte, so a reader that reads
// past the length it was given stands out under the sanitizers.
struct Value {
    explicit Value(const std::string& text) : bytes(new char[text.size() + 1]), length(text.size()) {
        std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = 'x';
    }
    ~Value() { delete[] bytes; }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    char* bytes;
    size_t length;
};

TEST_F(RangesTest, ContentRanges) {
    struct Case {
        std::string value;
        bool valid;
        RangeForm form;
        uint64_t first, last, total;
        bool totalKnown;
    };
    const RangeForm S = RangeForm::Satisfied;
    const RangeForm U = RangeForm::Unsatisfied;
    const Case cases[] = {
        {"bytes 0-499/1234", true, S, 0, 499, 1234, true},
        {"bytes 500-999/1000", true, S, 500, 999, 1000, true},
        {"bytes 0-0/1", true, S, 0, 0, 1, true},
        {"BYTES 7-7/8", true, S, 7, 7, 8, true},
        {"bytes 42-1233/*", true, S, 42, 1233, 0, false},
        {"bytes */1234", true, U, 0, 0, 1234, true},
        {"bytes */0", true, U, 0, 0, 0, true},
        {"bytes 007-010/011", true, S, 7, 10, 11, true},
        {"bytes 0-9223372036854775806/9223372036854775807", true, S, 0, Largest - 1, Largest, true},
        {"bytes 9223372036854775807-9223372036854775807/*", true, S, Largest, Largest, 0, false},
        {"bytes */9223372036854775807", true, U, 0, 0, Largest, true},
        {"bytes 0-" + std::string(300, '0') + "1/2", true, S, 0, 1, 2, true},
        // 2^63 and beyond, in each place.
        {"bytes 0-9223372036854775807/9223372036854775808", false, S, 0, 0, 0, false},
        {"bytes 9223372036854775808-9223372036854775809/*", false, S, 0, 0, 0, false},
        {"bytes */9223372036854775808", false, S, 0, 0, 0, false},
        {"bytes */18446744073709551616", false, S, 0, 0, 0, false},
        {"bytes 0-1/" + std::string(400, '9'), false, S, 0, 0, 0, false},
        // The range against itself and the total.
        {"bytes 5-4/10", false, S, 0, 0, 0, false},
        {"bytes 0-10/10", false, S, 0, 0, 0, false},
        {"bytes 0-0/0", false, S, 0, 0, 0, false},
        {"bytes 9223372036854775807-9223372036854775807/9223372036854775807", false, S, 0, 0, 0, false},
        // Missing parts.
        {"", false, S, 0, 0, 0, false},
        {"bytes", false, S, 0, 0, 0, false},
        {"bytes ", false, S, 0, 0, 0, false},
        {"bytes 0-1", false, S, 0, 0, 0, false},
        {"bytes 0-1/", false, S, 0, 0, 0, false},
        {"bytes -1/2", false, S, 0, 0, 0, false},
        {"bytes 0-/2", false, S, 0, 0, 0, false},
        {"bytes 0/2", false, S, 0, 0, 0, false},
        {"bytes */", false, S, 0, 0, 0, false},
        {"bytes */*", false, S, 0, 0, 0, false},
        {"bytes *", false, S, 0, 0, 0, false},
        {"bytes 1-2/3/4", false, S, 0, 0, 0, false},
        // Signs, spaces, other bytes.
        {"bytes +0-1/2", false, S, 0, 0, 0, false},
        {"bytes -0-1/2", false, S, 0, 0, 0, false},
        {"bytes 0--1/2", false, S, 0, 0, 0, false},
        {"bytes 0-1/-2", false, S, 0, 0, 0, false},
        {"bytes 0 -1/2", false, S, 0, 0, 0, false},
        {"bytes 0- 1/2", false, S, 0, 0, 0, false},
        {"bytes 1 0-11/20", false, S, 0, 0, 0, false},
        {"bytes 0-1 /2", false, S, 0, 0, 0, false},
        {"bytes  0-1/2", false, S, 0, 0, 0, false},
        {"bytes\t0-1/2", false, S, 0, 0, 0, false},
        {"bytes0-1/2", false, S, 0, 0, 0, false},
        {"bytes 0x1-2/3", false, S, 0, 0, 0, false},
        {"bytes 1e2-200/300", false, S, 0, 0, 0, false},
        {"bytes 0-1/2 ", false, S, 0, 0, 0, false},
        {"bytes 0-1/2,3-4/5", false, S, 0, 0, 0, false},
        {"bytes 0-1/2x", false, S, 0, 0, 0, false},
        {"bytes */5 ", false, S, 0, 0, 0, false},
        {std::string("bytes 0-1/2\0", 12), false, S, 0, 0, 0, false},
        {std::string("bytes 0-1\0/2", 12), false, S, 0, 0, 0, false},
        {"bytes \xd9\xa1-2/3", false, S, 0, 0, 0, false},
        // Other units.
        {"items 0-1/2", false, S, 0, 0, 0, false},
        {"byte 0-1/2", false, S, 0, 0, 0, false},
        {"bytesx 0-1/2", false, S, 0, 0, 0, false},
        {"none", false, S, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.value << '"');
        const Value value(c.value);
        // A value refused leaves the range as it was.
        ContentRange range{RangeForm::Unsatisfied, 11, 22, 33, false};
        ASSERT_EQ(netrill::ParseContentRange(value.bytes, value.length, &range), c.valid);
        if (!c.valid) {
            EXPECT_EQ(range.first, 11u);
            EXPECT_EQ(range.total, 33u);
            continue;
        }
        EXPECT_EQ(range.form, c.form);
        if (c.form == RangeForm::Satisfied) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
        EXPECT_EQ(range.totalKnown, c.totalKnown);
        if (c.totalKnown) {
            EXPECT_EQ(range.total, c.total);
        }
    }
}

TEST_F(RangesTest, EntityTags) {
    const std::string longest = '"' + std::string(netrill::EntityTagSize - 3, 'a') + '"';
    struct Case {
        std::string value;
        EntityTagKind kind;
    };
    const Case cases[] = {
        {"\"xyzzy\"", EntityTagKind::Strong},
        {"\"\"", EntityTagKind::Strong},
        {"\"!#$%&'()*+,-./~\"", EntityTagKind::Strong},
        {"\"a\x80\xff\"", EntityTagKind::Strong},
        {"\"W/\"", EntityTagKind::Strong},
        {"\"a b\"", EntityTagKind::Malformed},  // a space is no etagc
        {longest, EntityTagKind::Strong},
        {'"' + std::string(netrill::EntityTagSize - 2, 'a') + '"', EntityTagKind::Malformed},
        {'"' + std::string(100000, 'a') + '"', EntityTagKind::Malformed},
        {"W/\"xyzzy\"", EntityTagKind::Weak},
        {"W/\"\"", EntityTagKind::Weak},
        {"w/\"xyzzy\"", EntityTagKind::Malformed},
        {"W/xyzzy", EntityTagKind::Malformed},
        {"W/", EntityTagKind::Malformed},
        {"W/\"", EntityTagKind::Malformed},
        {"W /\"x\"", EntityTagKind::Malformed},
        {"", EntityTagKind::Malformed},
        {"\"", EntityTagKind::Malformed},
        {"xyzzy", EntityTagKind::Malformed},
        {"\"xyzzy", EntityTagKind::Malformed},
        {"xyzzy\"", EntityTagKind::Malformed},
        {"'xyzzy'", EntityTagKind::Malformed},
        {"\"a\"b\"", EntityTagKind::Malformed},
        {"\"a\", \"b\"", EntityTagKind::Malformed},
        {"\"a\"x", EntityTagKind::Malformed},
        {"\"a\tb\"", EntityTagKind::Malformed},
        {"\"a\x7f\"", EntityTagKind::Malformed},
        {"\"a\x01\"", EntityTagKind::Malformed},
        {std::string("\"a\0b\"", 5), EntityTagKind::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.value.substr(0, 80) << '"');
        const Value value(c.value);
        char strong[netrill::EntityTagSize];
        std::memset(strong, '#', sizeof strong);
        strong[sizeof strong - 1] = '\0';
        const std::string before = strong;
        EXPECT_EQ(netrill::ParseEntityTag(value.bytes, value.length, strong), c.kind);
        // Only a strong tag is copied, whole and exactly.
        EXPECT_EQ(std::string(strong), c.kind == EntityTagKind::Strong ? c.value : before);
    }
}

TEST_F(RangesTest, HttpDates) {
    struct Case {
        const char* value;
        bool valid;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true},
        {"Fri, 31 Dec 9999 23:59:59 GMT", true},
        {"Sat, 31 Dec 2016 23:59:60 GMT", true},  // a leap second
        {"Tue, 29 Feb 2000 12:00:00 GMT", true},
        {"Thu, 29 Feb 2024 12:00:00 GMT", true},
        {"Mon, 29 Feb 1900 12:00:00 GMT", false},
        {"Sat, 29 Feb 2023 12:00:00 GMT", false},
        {"Thu, 31 Apr 2021 12:00:00 GMT", false},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false},
        {"Sun, 32 Dec 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false},
        {"Sun, 06 Nov 1994 08:60:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:61 GMT", false},
        // The obsolete forms, which are not sent back.
        {"Sunday, 06-Nov-94 08:49:37 GMT", false},
        {"Sun Nov  6 08:49:37 1994", false},
        // Letter case, zones, spacing, lengths.
        {"sun, 06 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 NOV 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:37 gmt", false},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false},
        {"Sun, 06 Nov 1994 08:49:37 +0000", false},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 94 08:49:37 GMT", false},
        {"Sun,06 Nov 1994 08:49:37 GMT ", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false},
        {"Sun, 06 Nov 1994  8:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08.49.37 GMT", false},
        {"Sun, 06 Nov -994 08:49:37 GMT", false},
        {"Sun, 0a Nov 1994 08:49:37 GMT", false},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nom 1994 08:49:37 GMT", false},
        {"", false},
        {"Sun, 06 Nov 1994", false},
    };
    for (const Case& c : cases) {
        const Value value(c.value);
        EXPECT_EQ(netrill::IsHttpDate(value.bytes, value.length), c.valid) << c.value;
    }
}

// Seconds since 1970 of a date, against the C library's own count; only a
// date IsHttpDate takes has any.
TEST_F(RangesTest, SecondsOfADate) {
    struct Case {
        const char* value;
        int64_t seconds;
    };
    const Case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},
        {"Fri, 31 Dec 1999 23:59:60 GMT", 946684800},  // a leap second: the next second's start
        {"Mon, 07 Oct 2024 09:30:00 GMT", 1728293400},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},  // before 1970: no count to give
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        const Value value(c.value);
        EXPECT_EQ(netrill::HttpDateSeconds(value.bytes, value.length), c.seconds) << c.value;
    }
}

TEST_F(RangesTest, AcceptRanges) {
    struct Case {
        std::string value;
        AcceptedRanges accepted;
    };
    const Case cases[] = {
        {"bytes", AcceptedRanges::Bytes},
        {"BYTES", AcceptedRanges::Bytes},
        {"Bytes", AcceptedRanges::Bytes},
        {"pages, bytes", AcceptedRanges::Bytes},
        {"bytes,pages", AcceptedRanges::Bytes},
        {" ,\t, bytes ,", AcceptedRanges::Bytes},
        {"none", AcceptedRanges::None},
        {"NONE", AcceptedRanges::None},
        {"bytes, none", AcceptedRanges::None},
        {"pages", AcceptedRanges::Others},
        {"bytesx", AcceptedRanges::Others},
        {"byte", AcceptedRanges::Others},
        {"", AcceptedRanges::Malformed},
        {", ,", AcceptedRanges::Malformed},
        {"by tes", AcceptedRanges::Malformed},
        {"bytes; q=1", AcceptedRanges::Malformed},
        {"\"bytes\"", AcceptedRanges::Malformed},
        {"bytes, b\x80", AcceptedRanges::Malformed},
        {std::string("bytes\0", 6), AcceptedRanges::Malformed},
        {std::string(5000, ',') + "bytes", AcceptedRanges::Bytes},
    };
    for (const Case& c : cases) {
        const Value value(c.value);
        EXPECT_EQ(netrill::ParseAcceptRanges(value.bytes, value.length), c.accepted) << '"' << c.value << '"';
    }
}

// A head's lines of one resuming field, in order; nullptr for a line written
// with spaces before its colon.
RangeFields Folded(RangeField field, std::initializer_list<const char*> values) {
    RangeFields fields{};
    for (const char* value : values) {
        if (value == nullptr) {
            netrill::RefuseSpacedRangeField(field, "Field", &fields);
        } else {
            netrill::FoldRangeField(field, value, std::strlen(value), &fields);
        }
    }
    return fields;
}

TEST_F(RangesTest, RepeatedValidators) {
    struct Case {
        const char* name;
        RangeField field;
        std::initializer_list<const char*> values;
        FieldState state;
        const char* kept;  // the text kept, for ETag and Last-Modified
    };
    const char* date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* otherDate = "Mon, 07 Nov 1994 08:49:37 GMT";
    const Case cases[] = {
        {"one tag", RangeField::EntityTag, {"\"a\""}, FieldState::Kept, "\"a\""},
        // A resource has one current tag: a second ETag field names no version.
        {"the same tag twice", RangeField::EntityTag, {"\"a\"", "\"a\""}, FieldState::Refused, ""},
        {"two tags", RangeField::EntityTag, {"\"a\"", "\"b\""}, FieldState::Refused, ""},
        {"two tags, then the first again", RangeField::EntityTag, {"\"a\"", "\"b\"", "\"a\""}, FieldState::Refused, ""},
        {"a weak tag", RangeField::EntityTag, {"W/\"a\""}, FieldState::Refused, ""},
        {"a weak tag, then a strong one", RangeField::EntityTag, {"W/\"a\"", "\"a\""}, FieldState::Refused, ""},
        {"a strong tag, then a malformed one", RangeField::EntityTag, {"\"a\"", "a"}, FieldState::Refused, ""},
        {"a spaced tag line", RangeField::EntityTag, {"\"a\"", nullptr}, FieldState::Refused, ""},
        {"one date", RangeField::LastModified, {date}, FieldState::Kept, date},
        {"the same date twice", RangeField::LastModified, {date, date}, FieldState::Kept, date},
        {"two dates", RangeField::LastModified, {date, otherDate}, FieldState::Refused, ""},
        {"an obsolete date, then a good one",
         RangeField::LastModified,
         {"Sun Nov  6 08:49:37 1994", date},
         FieldState::Refused,
         ""},
        {"a spaced date line first", RangeField::LastModified, {nullptr, date}, FieldState::Refused, ""},
        {"no line", RangeField::LastModified, {}, FieldState::Absent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RangeFields fields = Folded(c.field, c.values);
        const bool tag = c.field == RangeField::EntityTag;
        EXPECT_EQ(tag ? fields.entityTagState : fields.lastModifiedState, c.state);
        EXPECT_STREQ(tag ? fields.entityTag : fields.lastModified, c.kept);
        EXPECT_STREQ(tag ? fields.lastModified : fields.entityTag, "");
    }
}

TEST_F(RangesTest, RepeatedRangesAndUnits) {
    struct Case {
        const char* name;
        RangeField field;
        std::initializer_list<const char*> values;
        FieldState rangeState;
        ByteRanges byteRanges;
    };
    const Case cases[] = {
        {"one range", RangeField::ContentRange, {"bytes 0-1/2"}, FieldState::Kept, ByteRanges::Unstated},
        {"the same range twice",
         RangeField::ContentRange,
         {"bytes 0-1/2", "bytes 0-1/2"},
         FieldState::Refused,
         ByteRanges::Unstated},
        {"a malformed range, then a good one",
         RangeField::ContentRange,
         {"bytes 1-0/2", "bytes 0-1/2"},
         FieldState::Refused,
         ByteRanges::Unstated},
        {"a spaced range line",
         RangeField::ContentRange,
         {nullptr, "bytes 0-1/2"},
         FieldState::Refused,
         ByteRanges::Unstated},
        {"bytes", RangeField::AcceptRanges, {"bytes"}, FieldState::Absent, ByteRanges::Accepted},
        {"other units, then bytes",
         RangeField::AcceptRanges,
         {"pages", "bytes"},
         FieldState::Absent,
         ByteRanges::Accepted},
        {"bytes, then none", RangeField::AcceptRanges, {"bytes", "none"}, FieldState::Absent, ByteRanges::Refused},
        {"none, then bytes", RangeField::AcceptRanges, {"none", "bytes"}, FieldState::Absent, ByteRanges::Refused},
        {"a malformed list, then bytes",
         RangeField::AcceptRanges,
         {"a b", "bytes"},
         FieldState::Absent,
         ByteRanges::Refused},
        {"only other units", RangeField::AcceptRanges, {"pages"}, FieldState::Absent, ByteRanges::Unstated},
        {"a spaced line, then bytes",
         RangeField::AcceptRanges,
         {nullptr, "bytes"},
         FieldState::Absent,
         ByteRanges::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RangeFields fields = Folded(c.field, c.values);
        EXPECT_EQ(fields.contentRangeState, c.rangeState);
        EXPECT_EQ(fields.byteRanges, c.byteRanges);
        if (c.rangeState == FieldState::Kept) {
            EXPECT_EQ(fields.contentRange.last, 1u);
            EXPECT_EQ(fields.contentRange.total, 2u);
        }
        const bool spaced = *c.values.begin() == nullptr;
        EXPECT_STREQ(fields.spacedField, spaced ? "Field" : nullptr);
    }
}

}  // namespace
