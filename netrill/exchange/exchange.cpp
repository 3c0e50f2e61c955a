// One request-and-answer cycle.
#include "exchange/exchange.h"

#include "base/result.h"
#include "net/clock.h"
#include "net/connection_pool.h"

namespace netrill {
namespace {

constexpr size_t ConnectReasonSize = 512;

bool Stopped(const ExchangeLimits& limits) { return limits.interrupt != nullptr && limits.interrupt->stopped; }

// The caller's own connection, a kept one when the ask allows and the pool
// has one, else a new one.
TcpConnection* Connection(const Route& route, const Ask& ask, bool takeKept, const ExchangeLimits& limits,
                          bool* reused) {
    *reused = false;
    if (ask.reuse != nullptr) {
        Trace("the file's connection to %s port %u is used again", route.peerHost,
              static_cast<unsigned>(route.peerPort));
        *reused = true;
        return ask.reuse;
    }
    if (takeKept) {
        TcpConnection* kept = TakeKeptConnection(route.poolKey, limits.iface);
        if (kept != nullptr) {
            Trace("a kept connection to %s port %u is used again", route.peerHost,
                  static_cast<unsigned>(route.peerPort));
            *reused = true;
            return kept;
        }
    }
    Trace("connecting to %s port %u%s", route.peerHost, static_cast<unsigned>(route.peerPort),
          route.peer == Peer::Proxy ? " (the proxy)" : "");
    char why[ConnectReasonSize];
    TcpConnection* conn = ConnectToHost(route.peerHost, route.peerPort, limits.iface, route.peer,
                                        DeadlineAfterMilliseconds(limits.timeout), why, sizeof why, limits.interrupt);
    if (conn == nullptr && !Stopped(limits)) limits.reason->Give("%s", why);
    return conn;
}

// Sends the request: Result::Ok, or the send's result with the reason given
// unless `quiet` (a kept connection that may have ended under it).
Result Send(TcpConnection* conn, const Route& route, const Ask& ask, const ExchangeLimits& limits, bool* noMemory) {
    RequestTexts texts{route.target, route.hostHeader, ask.userAgent, route.auth, route.proxyAuth};
    texts.range = ask.range;
    texts.ifRange = ask.ifRange;
    if (ask.keep) texts.connection = ConnectionUse::Keep;
    if (ask.range != nullptr) {
        Trace("request: GET %s (Host: %s, Range: %s)", route.target, route.hostHeader, ask.range);
    } else {
        Trace("request: GET %s (Host: %s)", route.target, route.hostHeader);
    }
    IdleTimer idle(limits.timeout);
    char why[ConnectReasonSize];
    const Result sent = SendRequest(conn, texts, &idle, why, sizeof why, limits.interrupt);
    *noMemory = why[0] != '\0';
    if (*noMemory) limits.reason->Give("%s", why);
    return sent;
}

// Whether the answer's head ended before any byte of it came.
bool NothingCame(TcpConnection* conn, Result code) {
    const ReceiveBuffer& receive = conn->receive;
    const bool ended = code == Result::ConnectionClosed || code == Result::ReceiveFailed;
    return ended && receive.bytesConsumed == 0 && ReceiveBufferIsEmpty(&receive);
}

enum class Pass { Done, Again };

// One pass: connect, send, read and judge. Again: the kept connection gave no
// answer, and the request should go once more on a new one.
Pass RunPass(const Route& route, const Ask& ask, bool takeKept, AnswerJudge* judge, const ExchangeLimits& limits,
             Exchanged* result) {
    bool reused = false;
    result->connection = Connection(route, ask, takeKept, limits, &reused);
    if (Stopped(limits)) {
        result->end = ExchangeEnd::Stopped;
        return Pass::Done;
    }
    if (result->connection == nullptr) {
        result->end = ExchangeEnd::Unreachable;
        return Pass::Done;
    }
    TcpConnection* conn = result->connection;
    bool noMemory = false;
    const Result sent = Send(conn, route, ask, limits, &noMemory);
    if (Stopped(limits)) {
        result->end = ExchangeEnd::Stopped;
        return Pass::Done;
    }
    if (sent != Result::Ok) {
        if (reused && !noMemory) return Pass::Again;
        limits.reason->Give(sent == Result::SendCount
                                ? "sending the request failed: the socket took fewer bytes than asked"
                                : "sending the request failed");
        result->end = ExchangeEnd::NotSent;
        return Pass::Done;
    }
    // The whole head must come within the "timeout": a head still coming more
    // than that many whole milliseconds from now, as an idle timer counts
    // them, is refused.
    HeadReader reader(conn, IdleTimer(limits.timeout).Limit(), limits.lineBuffer, limits.location, limits.interrupt);
    ResponseHead head;
    result->end = ExchangeEnd::Judged;
    Result code = reader.ReadStatus(&head);
    if (Stopped(limits)) {
        result->end = ExchangeEnd::Stopped;
        return Pass::Done;
    }
    if (code != Result::Ok) {
        if (reused && NothingCame(conn, code)) return Pass::Again;
        result->verdict = judge->JudgeUnreadable(code, HeadPart::StatusLine, head);
        return Pass::Done;
    }
    if (reused && head.status == 408) return Pass::Again;
    result->verdict = judge->JudgeStatus(head, route);
    if (result->verdict != Verdict::ReadOn) return Pass::Done;
    code = reader.ReadHeaderLines(&head);
    if (Stopped(limits)) {
        result->end = ExchangeEnd::Stopped;
        return Pass::Done;
    }
    result->verdict = code != Result::Ok ? judge->JudgeUnreadable(code, HeadPart::HeaderLines, head)
                                         : judge->JudgeHead(head, limits.location);
    return Pass::Done;
}

}  // namespace

Exchanged RunExchange(const Route& route, const Ask& ask, AnswerJudge* judge, const ExchangeLimits& limits) {
    Exchanged result;
    const bool mayTakeKept = ask.keep && route.poolKey != nullptr;
    if (RunPass(route, ask, mayTakeKept, judge, limits, &result) == Pass::Done) return result;
    Trace("the kept connection ended before an answer: the request goes again on a new connection");
    ConnectionDestroy(result.connection);
    result = Exchanged{};
    // This pass takes no kept connection, so it cannot ask for another.
    Ask fresh = ask;
    fresh.reuse = nullptr;
    RunPass(route, fresh, false, judge, limits, &result);
    return result;
}

}  // namespace netrill
