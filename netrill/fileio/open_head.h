// The open's judge of the answers to its requests.
#pragma once

#include <cstdint>

#include "exchange/exchange.h"
#include "http/ranges.h"

namespace netrill {

struct HttpFile;

// Judges each answer by the file's settings; on Refuse the file's reason says
// why, on Take the file's body framing (chunked, its length, or its end at
// the close) and how long its connection may be kept are set. With an offset
// the answer must give the content from there: a 206 from the offset, the
// whole body (whose first bytes the worker drops, `skipLeft`), or a 416
// saying the resource ends exactly at the offset, which makes an empty file.
class OpenJudge final : public AnswerJudge {
public:
    explicit OpenJudge(HttpFile* file) : file_(file) {}

    Verdict JudgeStatus(const ResponseHead& head, const Route& route) override;
    Verdict JudgeHead(const ResponseHead& head, const char* location) override;
    Verdict JudgeUnreadable(Result code, HeadPart part, const ResponseHead& head) override;

    // The range fields and validators of the answer taken.
    const RangeFields& Ranges() const { return ranges_; }

private:
    HttpFile* file_;
    bool credentialsSent_ = false;  // the request carried an Authorization for the origin
    RangeFields ranges_{};
};

}  // namespace netrill
