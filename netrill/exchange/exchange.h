// One request and its answer: a connection by the route (a kept one when the
// route allows, else a new one), the request sent, the head read and judged
// by the caller as it comes. Every wait is bound by the timeout, and ended at
// once by a stop the caller's interrupt asks for. The open, its redirects and
// the resume of a download all go through here; nothing else sends a request.
#pragma once

#include <cstdint>

#include "base/trace.h"
#include "exchange/route.h"
#include "http/head_reader.h"
#include "net/connection.h"

namespace netrill {

// What one request asks besides its route.
struct Ask {
    const char* userAgent = "";
    // The Range and If-Range values, null for none: checked texts.
    const char* range = nullptr;
    const char* ifRange = nullptr;
    // Whether a kept connection may carry it, and its own may be kept; the
    // route must have a pool key for either.
    bool keep = false;
    // A connection of the caller's own to the same peer, clean after its last
    // answer: the request goes on it first, as on a kept one. The exchange's
    // from here on.
    TcpConnection* reuse = nullptr;
};

// What a judge makes of an answer.
enum class Verdict {
    ReadOn,    // the status alone decides nothing: read the header lines
    Take,      // the answer is the one wanted: its body follows on the connection
    Redirect,  // the answer sends the request elsewhere (its Location given)
    Refuse,    // the answer will not do; the judge gave the reason
    Retry,     // the answer will not do, but a new request may (the judge gave the reason)
};

// The caller's judgement of an answer as its head comes: the status line is
// judged before the header lines are read, so an answer refused by its
// status is refused whatever follows it.
class AnswerJudge {
public:
    // ReadOn, or a verdict on the status alone.
    virtual Verdict JudgeStatus(const ResponseHead& head, const Route& route) = 0;
    // The whole head; `location` holds its Location ("" without one).
    virtual Verdict JudgeHead(const ResponseHead& head, const char* location) = 0;
    // A head that could not be read whole: `code` is the reader's result,
    // `part` where it stopped. Refuse or Retry, the reason given.
    virtual Verdict JudgeUnreadable(Result code, HeadPart part, const ResponseHead& head) = 0;

protected:
    ~AnswerJudge() = default;
};

// What an exchange may use and how long it may take.
struct ExchangeLimits {
    platform::Interface* iface;  // the calling thread's socket library handle
    uint32_t timeout;            // for the connect, the send and the whole head; 0: none
    Interrupt* interrupt;        // null: nothing ends a wait early
    char* lineBuffer;            // HeadLineSize bytes each
    char* location;
    ReasonText* reason;
};

enum class ExchangeEnd {
    Judged,       // `verdict` holds the judge's word
    Unreachable,  // no connection was had; the reason given
    NotSent,      // the request could not go out; the reason given
    Stopped,      // the interrupt asked to stop
};

struct Exchanged {
    ExchangeEnd end = ExchangeEnd::Unreachable;
    Verdict verdict = Verdict::Refuse;
    // The caller's from here on, whatever the end; null when none was had.
    TcpConnection* connection = nullptr;
};

// Runs one request by `route`. A kept connection that ends before any byte
// of the answer came (the server closed it as the request went out), or
// answers 408 (its idle timeout crossed the request, which it never read),
// has the request sent once more, on a new connection, which may fail as any
// other.
Exchanged RunExchange(const Route& route, const Ask& ask, AnswerJudge* judge, const ExchangeLimits& limits);

}  // namespace netrill
