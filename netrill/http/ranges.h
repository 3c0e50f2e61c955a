// The fields a download needs to resume with a range request: the range a
// response carries (Content-Range), its validators (ETag, Last-Modified) and
// whether the server takes byte ranges (Accept-Ranges). Pure readers of a
// field's value, with no I/O and no host call; the value comes with the
// spaces and tabs around it already dropped, as the head reader's field
// matching leaves it. Nothing a server sent is kept unless its reader passed
// it, and every text kept has a bounded size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netrill {

// The largest position or length a range may give: 2^63 - 1.
constexpr uint64_t LargestRangeNumber = static_cast<uint64_t>(INT64_MAX);
// Bytes kept for a strong entity tag, its quotes and the ending zero byte
// included: a longer tag counts as none.
constexpr size_t EntityTagSize = 256;
// Bytes kept for a Last-Modified date ("Sun, 06 Nov 1994 08:49:37 GMT" is 29)
// and its ending zero byte.
constexpr size_t HttpDateSize = 32;

// What a range of a Content-Range says (RFC 9110 §14.4).
enum class RangeForm : uint8_t {
    Satisfied,    // "bytes first-last/total" or "bytes first-last/*"
    Unsatisfied,  // "bytes */total", as a 416 carries it: only the total
};

struct ContentRange {
    RangeForm form;
    uint64_t first;   // Satisfied: the first byte's position
    uint64_t last;    // Satisfied: the last byte's position, first <= last
    uint64_t total;   // when totalKnown: the whole length; Satisfied: last < total
    bool totalKnown;  // false only for a Satisfied range ending in "/*"
};

// Reads a Content-Range value: the unit "bytes" (letter case ignored), one
// space, then a range and a total, each number plain decimal digits up to
// 2^63 - 1. True and *range filled for a well-formed value; false, *range
// untouched, for anything else: another unit, a missing part, a sign, a
// space inside, a number too large, last < first, last >= a known total,
// "*/*", or bytes after the total.
bool ParseContentRange(const char* value, size_t length, ContentRange* range);

// What an ETag value is (RFC 9110 §8.8.3).
enum class EntityTagKind : uint8_t {
    Malformed,  // no entity tag, or one longer than EntityTagSize - 1 bytes
    Weak,       // W/"..."
    Strong,     // "..."
};

// Reads an ETag value. For a strong tag, the tag with its quotes is copied to
// `strong` (EntityTagSize bytes) and ended with a zero byte; otherwise
// `strong` is left as it was.
EntityTagKind ParseEntityTag(const char* value, size_t length, char* strong);

// Whether `value` is an HTTP-date in its preferred form, the IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 §5.6.7): names in that letter
// case, a day that the month has (29 February only in a leap year), hours
// 00-23, minutes 00-59, seconds 00-60. The obsolete forms are refused: the
// date is kept to be sent back, and a client sends only this form.
bool IsHttpDate(const char* value, size_t length);
// The seconds since 1970-01-01 00:00:00 UTC of an HTTP-date that IsHttpDate
// takes (a leap second counts as the next second's start); -1 for any other
// value, and for a date before 1970.
int64_t HttpDateSeconds(const char* value, size_t length);

// What an Accept-Ranges value lists (RFC 9110 §14.3).
enum class AcceptedRanges : uint8_t {
    Malformed,  // an item that is no token, or no item at all
    None,       // "none" among the units
    Bytes,      // "bytes" among the units (letter case ignored), and no "none"
    Others,     // only units other than bytes
};

// Reads an Accept-Ranges value: a comma-separated list of range units, with
// spaces and tabs around each and empty items allowed.
AcceptedRanges ParseAcceptRanges(const char* value, size_t length);

// How a field the head gives at most once stands after all of its lines.
enum class FieldState : uint8_t {
    Absent,   // not in the head
    Kept,     // well-formed, and every repetition the same
    Refused,  // malformed, unusable for resuming, or repeated with other values
};

// How the head's Accept-Ranges fields, taken together, stand.
enum class ByteRanges : uint8_t {
    Unstated,  // no field listed "bytes" or "none"
    Accepted,  // a field listed "bytes", and none listed "none" or was malformed
    Refused,   // a field listed "none" or was malformed
};

// The fields read for resuming.
enum class RangeField : uint8_t { ContentRange, EntityTag, LastModified, AcceptRanges, Date };

// The resuming fields of one head, filled line by line by FoldRangeField from
// zero-initialised (`RangeFields{}`).
struct RangeFields {
    ContentRange contentRange;  // when contentRangeState is Kept
    // Refused: malformed, or more than one Content-Range field (whatever their values).
    FieldState contentRangeState;
    // The strong tag with its quotes; "" unless entityTagState is Kept.
    char entityTag[EntityTagSize];
    // Refused: weak, malformed, too long, or more than one ETag field
    // (whatever their values): a resource has one current tag.
    FieldState entityTagState;
    // The date as received; "" unless lastModifiedState is Kept.
    char lastModified[HttpDateSize];
    // Refused: no IMF-fixdate, or Last-Modified fields that differ.
    FieldState lastModifiedState;
    ByteRanges byteRanges;
    // The answer's Date as received; "" unless dateState is Kept. It tells
    // whether a Last-Modified is strong enough to validate a range.
    char date[HttpDateSize];
    // Refused: no IMF-fixdate, or Date fields that differ.
    FieldState dateState;
    // The first of these fields written with spaces before its colon
    // ("ETag :"): its name, else null. Such a line refuses its field.
    const char* spacedField;
};

// Takes one line's value of `field` into `fields`, by the rules above.
void FoldRangeField(RangeField field, const char* value, size_t length, RangeFields* fields);
// A line of `field`, named `name`, written with spaces before its colon: the
// field is refused (Accept-Ranges: byteRanges Refused) and the name noted.
void RefuseSpacedRangeField(RangeField field, const char* name, RangeFields* fields);

}  // namespace netrill
