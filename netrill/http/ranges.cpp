// The readers of the resuming fields: each checks a value against its grammar
// byte by byte, by length (a value may hold any byte), whatever the process's
// locale, and the fold functions decide what a head with the field repeated
// or malformed leaves for resuming: never a value that did not pass.
#include "http/ranges.h"

#include <cstring>

namespace netrill {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsFieldSpace(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `length` bytes of `text` are `lower` (lower case ASCII), letter case ignored.
bool EqualsIgnoringCase(const char* text, size_t length, const char* lower) {
    if (std::strlen(lower) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (LowerAscii(text[i]) != lower[i]) return false;
    }
    return true;
}

// tchar of RFC 9110 §5.6.2.
bool IsTokenByte(char c) {
    if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// etagc of RFC 9110 §8.8.3: any visible byte but the quote, and obs-text.
bool IsEntityTagByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x21 || (byte >= 0x23 && byte != 0x7F);
}

// One or more decimal digits at *at, before `end`, up to 2^63 - 1; *at moves
// past them.
bool ReadNumber(const char** at, const char* end, uint64_t* number) {
    const char* p = *at;
    uint64_t value = 0;
    for (; p < end && IsDigit(*p); ++p) {
        const auto digit = static_cast<uint64_t>(*p - '0');
        if (value > (LargestRangeNumber - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (p == *at) return false;
    *at = p;
    *number = value;
    return true;
}

// `c` at *at, before `end`; *at moves past it.
bool ReadByte(const char** at, const char* end, char c) {
    if (*at == end || **at != c) return false;
    ++*at;
    return true;
}

// "first-last/total" or "first-last/*", up to `end`.
bool ReadSatisfied(const char* p, const char* end, ContentRange* range) {
    if (!ReadNumber(&p, end, &range->first) || !ReadByte(&p, end, '-')) return false;
    if (!ReadNumber(&p, end, &range->last) || !ReadByte(&p, end, '/')) return false;
    range->totalKnown = !ReadByte(&p, end, '*');
    if (range->totalKnown && !ReadNumber(&p, end, &range->total)) return false;
    if (p != end || range->last < range->first) return false;
    return !range->totalKnown || range->last < range->total;
}

// Two digits from `text` into *number, and whether it lies in [low, high].
bool ReadTwoDigits(const char* text, int low, int high, int* number) {
    if (!IsDigit(text[0]) || !IsDigit(text[1])) return false;
    *number = (text[0] - '0') * 10 + (text[1] - '0');
    return *number >= low && *number <= high;
}

// The index of the three-letter name at `text` in `names` (of `count`), or -1.
int NameIndex(const char* text, const char* const* names, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(text, names[i], 3) == 0) return i;
    }
    return -1;
}

int DaysInMonth(int month, int year) {
    static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 1 && leap ? 29 : Days[month];
}

// The text of a field that a head should give once: the first well-formed
// value is kept, a repetition must be the same bytes, and anything else
// refuses the field for the rest of the head.
void RefuseText(FieldState* state, char* kept) {
    *state = FieldState::Refused;
    kept[0] = '\0';
}

void FoldText(FieldState* state, char* kept, size_t size, const char* text, size_t length, bool wellFormed) {
    if (*state == FieldState::Refused) return;
    if (!wellFormed || length >= size) return RefuseText(state, kept);
    if (*state == FieldState::Kept) {
        if (std::strlen(kept) != length || std::memcmp(kept, text, length) != 0) RefuseText(state, kept);
        return;
    }
    std::memcpy(kept, text, length);
    kept[length] = '\0';
    *state = FieldState::Kept;
}

void FoldContentRange(const char* value, size_t length, RangeFields* fields) {
    ContentRange range{};
    // Content-Range is no list: a second field, even the same, leaves no range to trust.
    if (fields->contentRangeState == FieldState::Absent && ParseContentRange(value, length, &range)) {
        fields->contentRange = range;
        fields->contentRangeState = FieldState::Kept;
        return;
    }
    fields->contentRange = ContentRange{};
    fields->contentRangeState = FieldState::Refused;
}

void FoldEntityTag(const char* value, size_t length, RangeFields* fields) {
    char tag[EntityTagSize] = {};
    // ETag is no list either: a second field, even the same, names no one version.
    const bool strong =
        fields->entityTagState == FieldState::Absent && ParseEntityTag(value, length, tag) == EntityTagKind::Strong;
    FoldText(&fields->entityTagState, fields->entityTag, sizeof fields->entityTag, tag, std::strlen(tag), strong);
}

void FoldLastModified(const char* value, size_t length, RangeFields* fields) {
    FoldText(&fields->lastModifiedState, fields->lastModified, sizeof fields->lastModified, value, length,
             IsHttpDate(value, length));
}

void FoldDate(const char* value, size_t length, RangeFields* fields) {
    FoldText(&fields->dateState, fields->date, sizeof fields->date, value, length, IsHttpDate(value, length));
}

void FoldAcceptRanges(const char* value, size_t length, RangeFields* fields) {
    const AcceptedRanges accepted = ParseAcceptRanges(value, length);
    if (accepted == AcceptedRanges::Malformed || accepted == AcceptedRanges::None) {
        fields->byteRanges = ByteRanges::Refused;
    } else if (accepted == AcceptedRanges::Bytes && fields->byteRanges != ByteRanges::Refused) {
        fields->byteRanges = ByteRanges::Accepted;
    }
}

}  // namespace

bool ParseContentRange(const char* value, size_t length, ContentRange* range) {
    constexpr size_t UnitLength = 5;  // "bytes"
    if (length <= UnitLength + 1 || !EqualsIgnoringCase(value, UnitLength, "bytes")) return false;
    if (value[UnitLength] != ' ') return false;
    const char* p = value + UnitLength + 1;
    const char* end = value + length;
    ContentRange read{};
    if (ReadByte(&p, end, '*')) {
        read.form = RangeForm::Unsatisfied;
        read.totalKnown = true;
        if (!ReadByte(&p, end, '/') || !ReadNumber(&p, end, &read.total) || p != end) return false;
    } else {
        read.form = RangeForm::Satisfied;
        if (!ReadSatisfied(p, end, &read)) return false;
    }
    *range = read;
    return true;
}

EntityTagKind ParseEntityTag(const char* value, size_t length, char* strong) {
    const bool weak = length >= 2 && value[0] == 'W' && value[1] == '/';
    const char* tag = weak ? value + 2 : value;
    const size_t tagLength = weak ? length - 2 : length;
    if (tagLength < 2 || tagLength >= EntityTagSize) return EntityTagKind::Malformed;
    if (tag[0] != '"' || tag[tagLength - 1] != '"') return EntityTagKind::Malformed;
    for (size_t i = 1; i + 1 < tagLength; ++i) {
        if (!IsEntityTagByte(tag[i])) return EntityTagKind::Malformed;
    }
    if (weak) return EntityTagKind::Weak;
    std::memcpy(strong, tag, tagLength);
    strong[tagLength] = '\0';
    return EntityTagKind::Strong;
}

bool IsHttpDate(const char* value, size_t length) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": the fixed bytes, then each number and name.
    static const char Form[] = "ddd, dd mmm yyyy hh:mm:ss GMT";
    static const char* const DayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (length != sizeof Form - 1) return false;
    for (size_t i = 0; i < length; ++i) {
        const bool fixed = std::strchr("dmyhs", Form[i]) == nullptr;
        if (fixed && value[i] != Form[i]) return false;
    }
    if (NameIndex(value, DayNames, 7) < 0) return false;
    const int month = NameIndex(value + 8, MonthNames, 12);
    int yearHigh = 0, yearLow = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (month < 0 || !ReadTwoDigits(value + 12, 0, 99, &yearHigh) || !ReadTwoDigits(value + 14, 0, 99, &yearLow)) {
        return false;
    }
    if (!ReadTwoDigits(value + 5, 1, DaysInMonth(month, yearHigh * 100 + yearLow), &day)) return false;
    return ReadTwoDigits(value + 17, 0, 23, &hour) && ReadTwoDigits(value + 20, 0, 59, &minute) &&
           ReadTwoDigits(value + 23, 0, 60, &second);
}

int64_t HttpDateSeconds(const char* value, size_t length) {
    if (!IsHttpDate(value, length)) return -1;
    static const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto number = [value](size_t at) { return (value[at] - '0') * 10 + (value[at + 1] - '0'); };
    const int year = number(12) * 100 + number(14);
    const int month = NameIndex(value + 8, MonthNames, 12);
    // Days from 1970-01-01 to the first of the month (the civil-from-days
    // count, with March as the first month of the year).
    const int y = month < 2 ? year - 1 : year;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    const int monthFromMarch = (month + 10) % 12;  // month counts from 0 for January
    const int dayOfYear = (153 * monthFromMarch + 2) / 5 + number(5) - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = static_cast<int64_t>(era) * 146097 + dayOfEra - 719468;
    const int64_t seconds = days * 86400 + number(17) * 3600 + number(20) * 60 + number(23);
    return seconds < 0 ? -1 : seconds;
}

AcceptedRanges ParseAcceptRanges(const char* value, size_t length) {
    bool anyItem = false, bytes = false, none = false;
    size_t start = 0;
    while (start <= length) {
        const char* comma = static_cast<const char*>(std::memchr(value + start, ',', length - start));
        const size_t itemEnd = comma != nullptr ? static_cast<size_t>(comma - value) : length;
        size_t first = start, last = itemEnd;
        while (first < last && IsFieldSpace(value[first])) ++first;
        while (last > first && IsFieldSpace(value[last - 1])) --last;
        for (size_t i = first; i < last; ++i) {
            if (!IsTokenByte(value[i])) return AcceptedRanges::Malformed;
        }
        anyItem = anyItem || last > first;
        bytes = bytes || EqualsIgnoringCase(value + first, last - first, "bytes");
        none = none || EqualsIgnoringCase(value + first, last - first, "none");
        start = itemEnd + 1;
    }
    if (!anyItem) return AcceptedRanges::Malformed;
    if (none) return AcceptedRanges::None;
    return bytes ? AcceptedRanges::Bytes : AcceptedRanges::Others;
}

void FoldRangeField(RangeField field, const char* value, size_t length, RangeFields* fields) {
    switch (field) {
        case RangeField::ContentRange: return FoldContentRange(value, length, fields);
        case RangeField::EntityTag: return FoldEntityTag(value, length, fields);
        case RangeField::LastModified: return FoldLastModified(value, length, fields);
        case RangeField::AcceptRanges: return FoldAcceptRanges(value, length, fields);
        case RangeField::Date: return FoldDate(value, length, fields);
    }
}

void RefuseSpacedRangeField(RangeField field, const char* name, RangeFields* fields) {
    if (fields->spacedField == nullptr) fields->spacedField = name;
    switch (field) {
        case RangeField::ContentRange:
            fields->contentRange = ContentRange{};
            fields->contentRangeState = FieldState::Refused;
            return;
        case RangeField::EntityTag: return RefuseText(&fields->entityTagState, fields->entityTag);
        case RangeField::LastModified: return RefuseText(&fields->lastModifiedState, fields->lastModified);
        case RangeField::AcceptRanges: fields->byteRanges = ByteRanges::Refused; return;
        case RangeField::Date: return RefuseText(&fields->dateState, fields->date);
    }
}

}  // namespace netrill
