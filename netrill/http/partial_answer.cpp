// Judging an answer against what its request asked of the resource. Each
// kind of question has its own function; every refusal carries its reason,
// written so that the open can give it as it stands and a resume can put
// its own words before it.
#include "http/partial_answer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace netrill {
namespace {

unsigned long long Shown(uint64_t n) { return static_cast<unsigned long long>(n); }

[[gnu::format(printf, 3, 4)]] PartialVerdict Refused(Refusal refusal, PartialVerdict verdict, const char* format, ...) {
    verdict.take = PartialTake::Refuse;
    verdict.refusal = refusal;
    va_list args;
    va_start(args, format);
    std::vsnprintf(verdict.reason, sizeof verdict.reason, format, args);
    va_end(args);
    return verdict;
}

// The range of a 206, when it gives one that can be used.
const ContentRange* SatisfiedRange(const PartialAnswer& answer) {
    const RangeFields& ranges = *answer.ranges;
    if (ranges.contentRangeState != FieldState::Kept || ranges.contentRange.form != RangeForm::Satisfied) {
        return nullptr;
    }
    return &ranges.contentRange;
}

// "F-L/T" or "F-L/*".
void RangeText(const ContentRange& range, char* out, size_t size) {
    if (range.totalKnown) {
        std::snprintf(out, size, "%llu-%llu/%llu", Shown(range.first), Shown(range.last), Shown(range.total));
    } else {
        std::snprintf(out, size, "%llu-%llu/*", Shown(range.first), Shown(range.last));
    }
}

// A 206 whose range starts at `start` and is taken as it stands: the body
// must bring exactly the range's bytes, whatever frames it.
PartialVerdict TakePart(const PartialAnswer& answer, const ContentRange& range, uint64_t drop) {
    PartialVerdict verdict;
    verdict.count = range.last - range.first + 1;
    if (!answer.chunked && answer.lengthGiven && answer.contentLength != verdict.count) {
        return Refused(Refusal::Mismatch, verdict, "its Content-Length disagrees with its Content-Range");
    }
    verdict.take = PartialTake::Part;
    verdict.drop = drop;
    verdict.totalKnown = range.totalKnown;
    verdict.total = range.total;
    return verdict;
}

PartialVerdict JudgeWhole(const PartialAnswer& answer) {
    PartialVerdict verdict;
    if (answer.status == 206) {
        return Refused(Refusal::Mismatch, verdict, "the server answered 206 to a request for the whole body");
    }
    verdict.take = PartialTake::Whole;
    verdict.totalKnown = answer.lengthGiven && !answer.chunked;
    verdict.total = verdict.totalKnown ? answer.contentLength : 0;
    return verdict;
}

// A 416 to a request from the byte before the offset: the resource ends
// before that byte, unless its total says it ends exactly at the offset.
PartialVerdict JudgeUnsatisfied(const PartialQuestion& question, const PartialAnswer& answer, const char* statusText) {
    PartialVerdict verdict;
    const RangeFields& ranges = *answer.ranges;
    const bool totalGiven =
        ranges.contentRangeState == FieldState::Kept && ranges.contentRange.form == RangeForm::Unsatisfied;
    if (totalGiven) {
        verdict.totalKnown = true;
        verdict.total = ranges.contentRange.total;
        if (verdict.total == question.from) {
            verdict.take = PartialTake::Empty;
            return verdict;
        }
        return Refused(Refusal::Mismatch, verdict, "%s: the offset %llu is past the end of the resource (%llu bytes)",
                       statusText, Shown(question.from), Shown(verdict.total));
    }
    return Refused(Refusal::Mismatch, verdict, "%s: the offset %llu is past the end of the resource", statusText,
                   Shown(question.from));
}

PartialVerdict JudgeFromOffset(const PartialQuestion& question, const PartialAnswer& answer, const char* statusText) {
    PartialVerdict verdict;
    const uint64_t start = RangeStartFor(question.from);
    if (answer.status == 206) {
        if (answer.malformed) return Refused(Refusal::Mismatch, verdict, "the 206 answer's head is malformed");
        const ContentRange* range = SatisfiedRange(answer);
        if (range == nullptr) return Refused(Refusal::Mismatch, verdict, "the 206 answer has no usable Content-Range");
        if (range->first != start || (range->totalKnown && range->last + 1 != range->total)) {
            char sent[80];
            RangeText(*range, sent, sizeof sent);
            return Refused(Refusal::Mismatch, verdict, "the server sent bytes %s, not the rest from byte %llu", sent,
                           Shown(start));
        }
        verdict = TakePart(answer, *range, question.from - start);
        if (verdict.take == PartialTake::Refuse) {
            return Refused(Refusal::Mismatch, verdict,
                           "the 206 answer's Content-Length disagrees with its Content-Range");
        }
        return verdict;
    }
    if (answer.status == 416) return JudgeUnsatisfied(question, answer, statusText);
    if (question.rangesOnly) {
        return Refused(Refusal::Mismatch, verdict,
                       "the server does not send ranges: it answered %s to a request from byte %llu", statusText,
                       Shown(start));
    }
    // The whole body: what comes before the offset is dropped.
    verdict = JudgeWhole(answer);
    if (verdict.totalKnown && verdict.total < question.from) {
        return Refused(Refusal::Mismatch, verdict, "the offset %llu is past the end of the body (%llu bytes)",
                       Shown(question.from), Shown(verdict.total));
    }
    verdict.drop = question.from;
    return verdict;
}

// Whether the answer to a resume is of the version the validator names; if
// not, the verdict says how it differs.
bool SameVersion(const PartialQuestion& question, const PartialAnswer& answer, PartialVerdict* verdict) {
    const RangeFields& ranges = *answer.ranges;
    const Validator& validator = question.validator;
    if (validator.kind == ValidatorKind::EntityTag) {
        if (ranges.entityTagState == FieldState::Kept && std::strcmp(ranges.entityTag, validator.text) == 0) {
            return true;
        }
        const char* how = ranges.entityTagState == FieldState::Absent ? "its answer has no ETag"
                          : ranges.entityTagState == FieldState::Kept ? "its ETag is not the same"
                                                                      : "its ETag is weak, malformed or given twice";
        *verdict = Refused(Refusal::Changed, *verdict, "the resource changed on the server (%s)", how);
        return false;
    }
    if (validator.kind == ValidatorKind::Date && ranges.lastModifiedState != FieldState::Absent) {
        if (ranges.lastModifiedState == FieldState::Kept && std::strcmp(ranges.lastModified, validator.text) == 0) {
            return true;
        }
        *verdict =
            Refused(Refusal::Changed, *verdict, "the resource changed on the server (%s)",
                    ranges.lastModifiedState == FieldState::Kept ? "its Last-Modified is not the same"
                                                                 : "its Last-Modified is malformed or given twice");
        return false;
    }
    return true;
}

// A 200 to a resume: the whole body once more. Under another validator it is
// another version; otherwise the server just did not send ranges this time.
PartialVerdict JudgeWholeAgain(const PartialQuestion& question, const PartialAnswer& answer, const char* statusText) {
    PartialVerdict verdict;
    const RangeFields& ranges = *answer.ranges;
    const ValidatorKind kind = question.validator.kind;
    const bool tagDiffers = kind == ValidatorKind::EntityTag && ranges.entityTagState == FieldState::Kept &&
                            std::strcmp(ranges.entityTag, question.validator.text) != 0;
    const bool dateDiffers = kind == ValidatorKind::Date && ranges.lastModifiedState == FieldState::Kept &&
                             std::strcmp(ranges.lastModified, question.validator.text) != 0;
    if (tagDiffers || dateDiffers) {
        return Refused(Refusal::Changed, verdict, "the resource changed on the server (it answered %s)", statusText);
    }
    return Refused(Refusal::WholeAgain, verdict,
                   "the server sent the whole body again instead of the rest (it answered %s)", statusText);
}

PartialVerdict JudgeResume(const PartialQuestion& question, const PartialAnswer& answer, const char* statusText) {
    PartialVerdict verdict;
    if (answer.status == 200) return JudgeWholeAgain(question, answer, statusText);
    if (answer.status != 206) {
        const bool redirect = answer.status >= 300 && answer.status <= 399;
        return Refused(Refusal::NoResume, verdict, "%s%s", statusText,
                       redirect ? " (a resume follows no redirect)" : "");
    }
    if (answer.malformed) return Refused(Refusal::Mismatch, verdict, "its answer's head is malformed");
    if (!SameVersion(question, answer, &verdict)) return verdict;
    const ContentRange* range = SatisfiedRange(answer);
    if (range == nullptr) return Refused(Refusal::Mismatch, verdict, "its 206 has no usable Content-Range");
    // The rest from `from` to the end (or to the last byte asked), and the
    // same end as before.
    const bool sameTotal = !question.totalKnown || (range->totalKnown && range->total == question.total);
    const bool toTheEnd = question.lastAsked ? range->last == question.last
                                             : !range->totalKnown || range->last + 1 == range->total;
    if (range->first != question.from || !sameTotal || !toTheEnd) {
        char sent[80];
        RangeText(*range, sent, sizeof sent);
        char known[32] = "";
        if (question.totalKnown) std::snprintf(known, sizeof known, " of %llu", Shown(question.total));
        if (question.lastAsked) {
            return Refused(Refusal::Mismatch, verdict, "it sent bytes %s, not bytes %llu-%llu%s", sent,
                           Shown(question.from), Shown(question.last), known);
        }
        return Refused(Refusal::Mismatch, verdict, "it sent bytes %s, not the rest from byte %llu%s", sent,
                       Shown(question.from), known);
    }
    return TakePart(answer, *range, 0);
}

}  // namespace

uint64_t RangeStartFor(uint64_t offset) { return offset == 0 ? 0 : offset - 1; }

PartialVerdict JudgePartialAnswer(const PartialQuestion& question, const PartialAnswer& answer,
                                  const char* statusText) {
    switch (question.asked) {
        case RangeAsked::Whole: return JudgeWhole(answer);
        case RangeAsked::FromOffset: return JudgeFromOffset(question, answer, statusText);
        case RangeAsked::Resume: return JudgeResume(question, answer, statusText);
    }
    return JudgeWhole(answer);
}

Validator ChooseValidator(const RangeFields& ranges) {
    if (ranges.entityTagState == FieldState::Kept) return {ValidatorKind::EntityTag, ranges.entityTag};
    // Any ETag at all, even one that cannot be used, rules out the date: the
    // server tells versions apart by its tags, and a date would be weaker.
    if (ranges.entityTagState != FieldState::Absent) return {};
    if (ranges.lastModifiedState != FieldState::Kept || ranges.dateState != FieldState::Kept) return {};
    const int64_t modified = HttpDateSeconds(ranges.lastModified, std::strlen(ranges.lastModified));
    const int64_t date = HttpDateSeconds(ranges.date, std::strlen(ranges.date));
    // Within the same second the resource may have changed again unseen.
    if (modified < 0 || date < modified + 1) return {};
    return {ValidatorKind::Date, ranges.lastModified};
}

bool CanResume(const Validator& validator, const RangeFields& ranges, bool totalKnown) {
    if (ranges.byteRanges == ByteRanges::Refused) return false;
    if (validator.kind != ValidatorKind::None) return true;
    return ranges.byteRanges == ByteRanges::Accepted && totalKnown;
}

void NoteRangesTaken(RangeFields* ranges) {
    if (ranges->byteRanges == ByteRanges::Unstated) ranges->byteRanges = ByteRanges::Accepted;
}

}  // namespace netrill
