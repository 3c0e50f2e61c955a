// Resuming a download: each attempt is an exchange by the route of the
// request the open's answer came from, that request again with a Range from
// the first byte not stored and an If-Range with the answer's validator; only
// a 206 that continues exactly there is taken.
#include "download/resume.h"

#include <cstring>

#include "base/plugin_state.h"
#include "base/result.h"
#include "base/test_hooks.h"
#include "base/trace.h"
#include "download/parts.h"
#include "download/worker_handle.h"
#include "exchange/exchange.h"
#include "exchange/keep_alive.h"
#include "http/body_parser.h"
#include "http/head_reader.h"
#include "http/partial_answer.h"
#include "http/resume_policy.h"
#include "net/clock.h"
#include "net/connection.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr size_t AttemptReasonSize = 400;

enum class AttemptOutcome {
    Resumed,
    Again,    // the attempt failed on the way (connect, send, an incomplete head): another may do better
    Final,    // the server answered, and not with the rest
    Stopped,  // a stop request came while the head was awaited
};

// Waits `micros`, or less when a stop request comes; false on a stop. A
// reader's wake-up (room in the ring) does not end the wait.
bool Backoff(WorkerHandle* worker, int64_t micros) {
    return WorkerWaitUntil(worker, micros, [worker, micros] {
        if (auto hook = test_hooks::beforeBackoffWait.load(std::memory_order_acquire)) hook(worker, micros);
        return false;
    });
}

void DropConnection(HttpFile* file) {
    LockGuard state(file->sync.stateLock);
    if (file->link.client != nullptr) ConnectionDestroy(file->link.client);
    file->link.client = nullptr;
}

// The status line's code and reason phrase as they may be shown.
void StatusText(const ResponseHead& head, char* out, size_t size) {
    char phrase[81];
    ShowServerText(std::strlen(head.statusLine) > 13 ? head.statusLine + 13 : "", phrase, sizeof phrase);
    host::Format(out, size, "%d%s%s", static_cast<int>(head.status), phrase[0] != '\0' ? " " : "", phrase);
}

// Judges the answer to a resume from byte `from` (to byte `last`, when
// `lastAsked`): only a 206 that continues exactly there, of the same
// resource, is taken.
class ResumeJudge final : public AnswerJudge {
public:
    ResumeJudge(const Identity& identity, uint64_t from, bool lastAsked, uint64_t last, ResumedBody* body,
                char* reason)
        : identity_(identity), from_(from), lastAsked_(lastAsked), last_(last), body_(body), reason_(reason) {}

    Verdict JudgeStatus(const ResponseHead&, const Route&) override { return Verdict::ReadOn; }

    // A head that could not be read whole: the connection's fault, which
    // another attempt may not meet, or the server's.
    Verdict JudgeUnreadable(Result code, HeadPart, const ResponseHead&) override {
        switch (code) {
            case Result::ReceiveTimeout: return Again("no complete response head within the timeout");
            case Result::ConnectionClosed: return Again(HeadEndedEarlyText);
            case Result::ReceiveFailed: return Again("receiving the response head failed");
            default:
                host::Format(reason_, AttemptReasonSize, "the server did not resume: its answer's head is malformed");
                return Verdict::Refuse;
        }
    }

    Verdict JudgeHead(const ResponseHead& head, const char*) override {
        const HeadFields& fields = head.fields;
        PartialQuestion question;
        question.asked = RangeAsked::Resume;
        question.from = from_;
        question.lastAsked = lastAsked_;
        question.last = last_;
        question.totalKnown = identity_.totalKnown;
        question.total = identity_.total;
        question.validator = identity_.validator;
        PartialAnswer answer;
        answer.status = head.status;
        answer.lengthGiven = fields.lengthGiven;
        answer.contentLength = fields.contentLength;
        answer.chunked = fields.chunked != 0;
        answer.malformed = HeadIsMalformed(fields);
        answer.ranges = &fields.ranges;
        char status[120];
        StatusText(head, status, sizeof status);
        const PartialVerdict verdict = JudgePartialAnswer(question, answer, status);
        if (verdict.take != PartialTake::Part) {
            DescribeResumeRefusal(verdict, reason_, AttemptReasonSize);
            return Verdict::Refuse;
        }
        body_->mode = fields.chunked != 0 ? TransferChunked : TransferBytes;
        body_->count = verdict.count;
        // A part framed by its length may leave the connection for the next.
        body_->keep = fields.chunked == 0 && fields.lengthGiven && KeepSecondsOf(head.statusLine, fields) != 0;
        return Verdict::Take;
    }

private:
    Verdict Again(const char* why) {
        host::Format(reason_, AttemptReasonSize, "%s", why);
        return Verdict::Retry;
    }

    const Identity& identity_;
    uint64_t from_;
    bool lastAsked_;
    uint64_t last_;
    ResumedBody* body_;
    char* reason_;
};

// One attempt: connect (or go on with `reuse`, the file's own clean
// connection), ask for the bytes from `from` (up to `end`, exclusive, when
// that is not 0), judge the answer. A close ends the connect, the send and
// the head's wait.
AttemptOutcome Attempt(HttpFile* file, uint64_t from, uint64_t end, TcpConnection* reuse, ResumedBody* body,
                       char* reason) {
    const KeptRoute& kept = *file->link.route;
    // The head's two line buffers are taken for the attempt only.
    char* lines = static_cast<char*>(host::Alloc(2 * static_cast<size_t>(HeadLineSize), host::Clear::No, "resumehead"));
    if (lines == nullptr) {
        ConnectionDestroy(reuse);
        host::Format(reason, AttemptReasonSize, "out of memory");
        return AttemptOutcome::Again;
    }
    char range[48];
    if (end != 0) {
        host::Format(range, sizeof range, "bytes=%llu-%llu", static_cast<unsigned long long>(from),
                     static_cast<unsigned long long>(end - 1));
    } else {
        host::Format(range, sizeof range, "bytes=%llu-", static_cast<unsigned long long>(from));
    }
    // A resumed connection is never kept in the pool: its answer is a part of
    // another. A part of a file that arrives in parts asks the server to keep
    // the connection for the file's next part.
    Ask ask;
    ask.userAgent = file->settings.userAgent;
    ask.range = range;
    ask.ifRange = kept.identity.validator.text;
    ask.keep = file->ranged.on;
    ask.reuse = reuse;
    Interrupt interrupt = StopInterrupt(file->sync.workerSelf);
    ReasonText said{reason, AttemptReasonSize};
    const ExchangeLimits limits{file->link.socketIface,
                                static_cast<uint32_t>(FileSetting(file, RowTimeout)),
                                &interrupt,
                                lines,
                                lines + HeadLineSize,
                                &said};
    ResumeJudge judge(kept.identity, from, end != 0, end - 1, body, reason);
    const Exchanged exchanged = RunExchange(kept.route, ask, &judge, limits);
    host::Free(lines);
    if (exchanged.connection != nullptr) {
        // The connection is the file's: an end of the download closes it.
        LockGuard state(file->sync.stateLock);
        file->link.client = exchanged.connection;
    }
    switch (exchanged.end) {
        case ExchangeEnd::Stopped: return AttemptOutcome::Stopped;
        case ExchangeEnd::Unreachable:
        case ExchangeEnd::NotSent: return AttemptOutcome::Again;
        case ExchangeEnd::Judged: break;
    }
    switch (exchanged.verdict) {
        case Verdict::Take: return AttemptOutcome::Resumed;
        case Verdict::Retry: return AttemptOutcome::Again;
        default: return AttemptOutcome::Final;
    }
}

// Why a download that ended early cannot resume at all.
void NoteCannotResume(HttpFile* file) { host::Format(file->end.note, sizeof file->end.note, "%s", CannotResumeText); }

}  // namespace

ResumeResult ResumeDownload(HttpFile* file, ResumeState* state, ResumedBody* body) {
    const int32_t allowed = FileSetting(file, RowRetries);
    if (allowed <= 0) return ResumeResult::Final;
    // A body that arrives in parts was found to allow ranges by the open.
    if (file->link.route == nullptr || (!file->link.route->resumable && !file->ranged.on)) {
        NoteCannotResume(file);
        return ResumeResult::Final;
    }
    WorkerHandle* worker = file->sync.workerSelf;
    char reason[AttemptReasonSize] = "";
    // A resumed connection that ended before it stored a byte is no better
    // than an attempt that failed: the wait before the next one grows.
    const uint64_t stored = file->counts.bytesReceived;
    if (state->resumed) state->failedInRow = stored > state->storedAtResume ? 0 : state->failedInRow + 1;
    while (state->attempts < allowed) {
        DropConnection(file);
        if (!Backoff(worker, ResumeBackoffMicros(state->failedInRow))) return ResumeResult::Stopped;
        state->attempts += 1;
        // What is stored starts at the offset; any bytes still to be dropped
        // before it are not asked for again. A body that arrives in parts
        // goes on with the part it was bringing.
        const uint64_t offset = file->settings.offset;
        const bool ranged = file->ranged.on;
        const uint64_t from = offset + (ranged ? file->store.writeAt : file->counts.bytesReceived);
        const uint64_t end =
            ranged && file->ranged.partEnd < file->framing.contentLength ? offset + file->ranged.partEnd : 0;
        file->framing.skipLeft = 0;
        Trace("resuming at byte %llu, attempt %d of %d", static_cast<unsigned long long>(from),
              static_cast<int>(state->attempts), static_cast<int>(allowed));
        reason[0] = '\0';
        switch (Attempt(file, from, end, nullptr, body, reason)) {
            case AttemptOutcome::Resumed:
                state->resumed = true;
                state->storedAtResume = stored;
                return ResumeResult::Resumed;
            case AttemptOutcome::Stopped: return ResumeResult::Stopped;
            case AttemptOutcome::Final:
                DropConnection(file);
                host::Format(file->end.note, sizeof file->end.note, "resume attempt %d of %d: %s",
                             static_cast<int>(state->attempts), static_cast<int>(allowed), reason);
                return ResumeResult::Final;
            case AttemptOutcome::Again:
                Trace("resume attempt %d failed: %s", static_cast<int>(state->attempts), reason);
                state->failedInRow += 1;
                break;
        }
    }
    DropConnection(file);
    DescribeResumesUsed(allowed, state->attempts, reason, file->end.note, sizeof file->end.note);
    return ResumeResult::Final;
}

ResumeResult FetchPart(HttpFile* file, uint64_t from, uint64_t to, TcpConnection* reuse, ResumeState* state,
                       ResumedBody* body) {
    BeginPart(file, from, to);
    if (reuse == nullptr) DropConnection(file);
    const uint64_t offset = file->settings.offset;
    const uint64_t end = to < file->framing.contentLength ? offset + to : 0;
    char reason[AttemptReasonSize] = "";
    switch (Attempt(file, offset + from, end, reuse, body, reason)) {
        case AttemptOutcome::Resumed: return ResumeResult::Resumed;
        case AttemptOutcome::Stopped: return ResumeResult::Stopped;
        case AttemptOutcome::Again:
            if (FileSetting(file, RowRetries) > 0) return ResumeDownload(file, state, body);
            break;
        case AttemptOutcome::Final: break;
    }
    DropConnection(file);
    host::Format(file->end.note, sizeof file->end.note, "bytes %llu-%llu: %s", static_cast<unsigned long long>(from),
                 static_cast<unsigned long long>(to - 1), reason);
    return ResumeResult::Final;
}

}  // namespace netrill
