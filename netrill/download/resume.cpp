// Resuming a download: each attempt connects by the route of the request the
// open's answer came from, sends that request again with a Range from the
// first byte not stored and an If-Range with the answer's validator, and
// takes only a 206 that continues exactly there.
#include "download/resume.h"

#include <cstring>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "base/test_hooks.h"
#include "base/trace.h"
#include "download/worker_handle.h"
#include "http/body_parser.h"
#include "http/head_reader.h"
#include "http/partial_answer.h"
#include "http/request.h"
#include "http/resume_policy.h"
#include "net/clock.h"
#include "net/connection.h"
#include "net/setup.h"
#include "record/http_file.h"
#include "record/resume_route.h"

namespace netrill {
namespace {

constexpr size_t AttemptReasonSize = 400;

enum class AttemptOutcome {
    Resumed,
    Again,  // the attempt failed on the way (connect, send, an incomplete head): another may do better
    Final,    // the server answered, and not with the rest
    Stopped,  // a stop request came while the head was awaited
};

// Waits `micros`, or less when a stop request comes; false on a stop. A
// reader's wake-up (room in the ring) does not end the wait.
bool Backoff(WorkerHandle* worker, int64_t micros) {
    const int64_t until = MonotonicMicros() + micros;
    Interrupt interrupt = StopInterrupt(worker);
    uint64_t seen = 0;
    for (;;) {
        // The count is taken before the look, as in every wait of the worker:
        // a stop asked after the look then ends the wait at once.
        if (StopSeen(&interrupt, &seen)) return false;
        if (auto hook = test_hooks::beforeBackoffWait.load(std::memory_order_acquire)) hook(worker, micros);
        const int64_t left = until - MonotonicMicros();
        if (left <= 0) return true;
        WorkerWaitForWake(worker, seen, left);
    }
}

void DropConnection(HttpFile* file) {
    LockGuard state(file->stateLock);
    if (file->client != nullptr) ConnectionDestroy(file->client);
    file->client = nullptr;
}

// The status line's code and reason phrase as they may be shown.
void StatusText(const ResponseHead& head, char* out, size_t size) {
    char phrase[81];
    ShowServerText(std::strlen(head.statusLine) > 13 ? head.statusLine + 13 : "", phrase, sizeof phrase);
    host::Format(out, size, "%d%s%s", static_cast<int>(head.status), phrase[0] != '\0' ? " " : "", phrase);
}

// A head that could not be read whole: the connection's fault, or the server's.
AttemptOutcome HeadFailed(int32_t code, char* reason) {
    switch (code) {
        case ErrReceiveTimeout:
            host::Format(reason, AttemptReasonSize, "no complete response head within the timeout");
            return AttemptOutcome::Again;
        case ErrConnectionClosed:
            host::Format(reason, AttemptReasonSize, "%s", HeadEndedEarlyText);
            return AttemptOutcome::Again;
        case ErrReceiveFailed:
            host::Format(reason, AttemptReasonSize, "receiving the response head failed");
            return AttemptOutcome::Again;
        default:
            host::Format(reason, AttemptReasonSize, "the server did not resume: its answer's head is malformed");
            return AttemptOutcome::Final;
    }
}

// Judges the head of the answer to a resume from byte `from`.
AttemptOutcome JudgeResumedHead(const ResumeRoute& route, uint64_t from, const ResponseHead& head, ResumedBody* body,
                                char* reason) {
    const HeadFields& fields = head.fields;
    PartialQuestion question;
    question.asked = RangeAsked::Resume;
    question.from = from;
    question.totalKnown = route.totalKnown;
    question.total = route.total;
    question.validator = {route.validatorKind, route.validator};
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
        DescribeResumeRefusal(verdict, reason, AttemptReasonSize);
        return AttemptOutcome::Final;
    }
    body->mode = fields.chunked != 0 ? TransferChunked : TransferBytes;
    body->count = verdict.count;
    return AttemptOutcome::Resumed;
}

// Reads and judges the answer on the file's new connection. The head's two
// line buffers are taken for the attempt only.
AttemptOutcome ReadResumedHead(HttpFile* file, uint64_t from, ResumedBody* body, char* reason) {
    char* lines = static_cast<char*>(host::Alloc(2 * static_cast<size_t>(HeadLineSize), host::Clear::No, "resumehead"));
    if (lines == nullptr) {
        host::Format(reason, AttemptReasonSize, "out of memory");
        return AttemptOutcome::Again;
    }
    // A close of the file need not wait for a slow server's head.
    Interrupt interrupt = StopInterrupt(file->workerSelf);
    HeadReader reader(file->client, IdleTimer(static_cast<uint32_t>(FileSetting(file, RowTimeout))).Limit(), lines,
                      lines + HeadLineSize, &interrupt);
    ResponseHead head;
    int32_t code = reader.ReadStatus(&head);
    if (code == ErrNone) code = reader.ReadHeaderLines(&head);
    host::Free(lines);
    if (interrupt.stopped) return AttemptOutcome::Stopped;
    if (code != ErrNone) return HeadFailed(code, reason);
    return JudgeResumedHead(*file->resume, from, head, body, reason);
}

// One attempt: connect, ask for the bytes from `from`, judge the answer.
AttemptOutcome Attempt(HttpFile* file, uint64_t from, ResumedBody* body, char* reason) {
    const ResumeRoute& route = *file->resume;
    const uint32_t timeout = static_cast<uint32_t>(FileSetting(file, RowTimeout));
    // A close ends the connect and the send as it ends the head's wait.
    Interrupt interrupt = StopInterrupt(file->workerSelf);
    TcpConnection* conn = ConnectToHost(route.peerHost, route.peerPort, file->socketIface, route.peer,
                                        DeadlineAfterMilliseconds(timeout), reason, AttemptReasonSize, &interrupt);
    if (interrupt.stopped) return AttemptOutcome::Stopped;
    if (conn == nullptr) return AttemptOutcome::Again;
    {
        // From here the connection is the file's: an end of the download closes it.
        LockGuard state(file->stateLock);
        file->client = conn;
    }
    char range[32];
    host::Format(range, sizeof range, "bytes=%llu-", static_cast<unsigned long long>(from));
    RequestTexts texts{route.target, route.hostHeader, file->userAgent, route.auth, route.proxyAuth};
    texts.range = range;
    texts.ifRange = route.validator;
    IdleTimer idle(timeout);
    const int32_t sent = SendRequest(conn, texts, &idle, reason, AttemptReasonSize, &interrupt);
    if (interrupt.stopped) return AttemptOutcome::Stopped;
    if (sent != ErrNone) {
        if (reason[0] == '\0')
            host::Format(reason, AttemptReasonSize, "sending the request failed (%d)", static_cast<int>(sent));
        return AttemptOutcome::Again;
    }
    return ReadResumedHead(file, from, body, reason);
}

// Why a download that ended early cannot resume at all.
void NoteCannotResume(HttpFile* file) {
    host::Format(file->end.note, sizeof file->end.note, "%s", CannotResumeText);
}

}  // namespace

ResumeResult ResumeDownload(HttpFile* file, ResumeState* state, ResumedBody* body) {
    const int32_t allowed = FileSetting(file, RowRetries);
    if (allowed <= 0) return ResumeResult::Final;
    if (file->resume == nullptr) {
        NoteCannotResume(file);
        return ResumeResult::Final;
    }
    WorkerHandle* worker = file->workerSelf;
    char reason[AttemptReasonSize] = "";
    // A resumed connection that ended before it stored a byte is no better
    // than an attempt that failed: the wait before the next one grows.
    const uint64_t stored = WholeCount(file, file->bytesReceived);
    if (state->resumed) state->failedInRow = stored > state->storedAtResume ? 0 : state->failedInRow + 1;
    while (state->attempts < allowed) {
        DropConnection(file);
        if (!Backoff(worker, ResumeBackoffMicros(state->failedInRow))) return ResumeResult::Stopped;
        state->attempts += 1;
        // What is stored starts at the offset; any bytes still to be dropped
        // before it are not asked for again.
        const uint64_t from = file->offset + WholeCount(file, file->bytesReceived);
        file->framing.skipLeft = 0;
        Trace("resuming at byte %llu, attempt %d of %d", static_cast<unsigned long long>(from),
              static_cast<int>(state->attempts), static_cast<int>(allowed));
        reason[0] = '\0';
        switch (Attempt(file, from, body, reason)) {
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

}  // namespace netrill
