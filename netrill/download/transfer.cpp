// The worker's pump: the receive loop around the body parser that takes the
// whole body into the store, holding stateLock around each piece and watching
// for a stop request between receives. Paced ("pace" ms), the worker rests
// after every pass with bytes; at "pace" 0 it never rests. Either way, a wait
// for bytes is a wait on the socket, and a wait for room in the ring is a wait
// for the reader, each also ended by a stop request. A connection that ends
// before the body does may be replaced by a resumed one ("retries"), whose
// body the same store goes on taking.
#include "download/transfer.h"

#include <algorithm>
#include <cstring>

#include "base/plugin_state.h"
#include "base/result.h"
#include "download/ending.h"
#include "download/parts.h"
#include "download/resume.h"
#include "download/store.h"
#include "download/worker_handle.h"
#include "exchange/keep_alive.h"
#include "http/body_parser.h"
#include "net/clock.h"
#include "net/connection.h"
#include "record/http_file.h"

namespace netrill {
namespace {

// Run bytes in the worker go to the file's store, after the bytes before the
// offset that a whole body brought are dropped. Whatever is stored counts,
// even when the store then fails.
Result StoreInWorker(void* context, BodyParser*, const uint8_t* data, uint32_t n, uint32_t* stored) {
    auto* file = static_cast<HttpFile*>(context);
    const uint32_t skipped = static_cast<uint32_t>(std::min<uint64_t>(n, file->framing.skipLeft));
    file->framing.skipLeft -= skipped;
    const uint8_t* source = data + skipped;
    int32_t left = static_cast<int32_t>(n - skipped);
    const Result code = StoreReceived(file, &source, &left);
    *stored = n - static_cast<uint32_t>(left);
    return code;
}

// A body without a count of its own (chunked, or ended by the close) is
// measured once it has all come: its length is what was stored. The reader
// then sees its end.
void MarkLengthMeasured(HttpFile* file) {
    file->framing.measuredLength = file->counts.bytesReceived;
    file->framing.lengthMeasured.store(true, std::memory_order_release);
}

// Marks what the parser's progress makes known to the reader: a body without
// a count of its own is measured (`lengthMeasured`) once its last chunk or
// its close came, any body is done once the parser has finished. Under
// stateLock. `firstMode` is how the file's first answer framed the body; a
// resumed answer may frame its part otherwise, and the file ends as its first
// answer said it would.
void MarkProgress(HttpFile* file, int32_t firstMode, const BodyParser* parser, Result code) {
    // A body that ends before the offset is no content at all: its end is
    // the pump's to tell, with the reason, before the reader may see one.
    if (file->framing.skipLeft != 0) return;
    const bool lastChunk = parser->chunkedDone || (parser->finished && code == Result::Ok);
    if (firstMode != TransferBytes && lastChunk && !file->framing.lengthMeasured.load(std::memory_order_relaxed)) {
        MarkLengthMeasured(file);
    }
    // A body that arrives in parts is done when it is whole.
    const bool whole = !file->ranged.on || AllHeld(file->store.held, file->framing.contentLength);
    if (parser->finished && code == Result::Ok && whole) file->end.done.store(true, std::memory_order_release);
}

// Works on the bytes in the receive buffer, under stateLock.
Result WorkOnReceived(HttpFile* file, int32_t firstMode, TcpConnection* conn, BodyParser* parser) {
    ReceiveBuffer& receive = conn->receive;
    uint32_t consumed = 0;
    Result code = BodyParserWork(parser, conn->buffer + receive.readPos, receive.fill - receive.readPos, StoreInWorker,
                                 file, &consumed);
    ReceiveBufferConsume(&receive, consumed);
    MarkProgress(file, firstMode, parser, code);
    return code;
}

// The worker after a pass with bytes; the ring took nothing when they all
// still wait in the receive buffer.
void AfterPass(HttpFile* file, const TcpConnection* conn, uint32_t waitingBefore, uint64_t seen) {
    const bool storeTookNone = conn->receive.fill - conn->receive.readPos == waitingBefore;
    AfterStorePass(file->sync.workerSelf, storeTookNone ? WaitForRoom::Yes : WaitForRoom::No, seen);
}

// "testcloseconnection" ends the first connection once that many bytes are
// stored, as a server's close would.
bool TestCloseFires(const HttpFile* file) {
    int32_t limit = FileSetting(file, RowTestCloseConnection);
    return limit != 0 && static_cast<int64_t>(limit) <= static_cast<int64_t>(file->counts.bytesReceived);
}

// Whether the next load goes straight from the connection into the store:
// at full speed, once the receive buffer is empty and the parser is in the
// middle of body bytes that are all content. A temporary file needs its
// staging block for that.
bool LoadsStraight(const HttpFile* file, const TcpConnection* conn, const BodyParser* parser) {
    return !Paced(file->sync.workerSelf) && ReceiveBufferIsEmpty(&conn->receive) && file->framing.skipLeft == 0 &&
           BodyParserRunRoom(parser) > 0 &&
           (file->store.kind != StoreKind::TempFile || file->store.stageBlock != nullptr);
}

// The most the next straight load may take: what the window and the run have
// room for, and no byte past the "testcloseconnection" mark.
uint32_t StraightLoadLimit(const HttpFile* file, const BodyParser* parser, uint32_t room, bool testCloseDone) {
    uint64_t n = std::min<uint64_t>({room, StraightLoadSize, BodyParserRunRoom(parser)});
    const int32_t mark = FileSetting(file, RowTestCloseConnection);
    if (!testCloseDone && mark > 0) n = std::min<uint64_t>(n, static_cast<uint32_t>(mark) - file->counts.bytesReceived);
    return static_cast<uint32_t>(n);
}

// One load straight into the store: the window is taken under stateLock,
// filled by one receive without it, and counted under it again. A full ring
// waits for the reader to make room for a whole load. False on a stop
// request; otherwise *status is the receive's and *code the store's result.
bool LoadStraight(HttpFile* file, TcpConnection* conn, int32_t firstMode, BodyParser* parser, bool testCloseDone,
                  int32_t* status, Result* code, uint64_t seen) {
    StoreWindow window;
    {
        LockGuard state(file->sync.stateLock);
        window = StoreRoom(file);
        // Woken for every few bytes the reader takes, the worker would make
        // as many small loads: it waits for room for a whole one.
        if (window.room == 0) file->store.roomWanted = std::min(StraightLoadSize, file->store.ringSize / 2 + 1);
    }
    if (window.room == 0) {
        if (StopRequested(file->sync.workerSelf)) return false;
        AfterStorePass(file->sync.workerSelf, WaitForRoom::Yes, seen);
        *status = TransportOk;
        return true;
    }
    uint32_t limit = StraightLoadLimit(file, parser, window.room, testCloseDone);
    // A RAM buffer with a staging block takes the load through it.
    uint8_t* into = window.data;
    if (file->store.kind == StoreKind::Ram && file->store.stageBlock != nullptr) {
        into = file->store.stageBlock;
        limit = std::min(limit, file->store.stageSize);
    }
    PrepareRamAhead(file, static_cast<uint64_t>(file->store.ramFill) + limit);
    uint32_t got = 0;
    *status = ReceiveStraight(conn, into, limit, &got, Deadline::Immediate());
    if (StopRequested(file->sync.workerSelf)) return false;
    if (got == 0) return true;
    if (into != window.data) std::memcpy(window.data, into, got);
    // A temporary file takes the load before stateLock: the reader reads
    // only held bytes, through its own handle, and waits for none of this.
    TempWrite staged{};
    if (file->store.kind == StoreKind::TempFile) staged = WriteStaged(file, got);
    bool readerHasEnough;
    {
        LockGuard state(file->sync.stateLock);
        *code = StoreWindowFilled(file, got, &staged);
        BodyParserTookRun(parser, got);
        MarkProgress(file, firstMode, parser, *code);
        readerHasEnough = ReaderHasEnough(file);
    }
    if (readerHasEnough) platform::RaiseEvent(file->sync.dataEvent);
    return true;
}

// At full speed a temporary file takes its loads through a staging block;
// without one it takes them as a paced file does.
//
// A RAM buffer takes them through one too, a smaller one for a small body,
// that it does without when memory is short. Memory the system has just
// given, written first by a receive, can read back many times slower than
// memory written by a copy: under some hypervisors, by more than the whole
// transfer costs. A copy out of a block that stays in the cache costs far
// less than that.
void TakeStageBlock(HttpFile* file) {
    BodyStore& store = file->store;
    uint32_t size = 0;
    if (store.kind == StoreKind::TempFile) {
        size = StraightLoadSize;
    } else if (store.kind == StoreKind::Ram) {
        const uint64_t share = file->framing.contentLength / RamStageShare;
        size = static_cast<uint32_t>(std::clamp<uint64_t>(share, RamStageLeast, StraightLoadSize));
    }
    if (size == 0) return;
    store.stageBlock = static_cast<uint8_t*>(host::Alloc(size, host::Clear::No, "stageblock"));
    store.stageSize = store.stageBlock != nullptr ? size : 0;
}

// How one connection's body ended.
struct PumpEnd {
    Result code = Result::Ok;
    int32_t systemError = 0;  // of a failed receive
    bool stopped = false;     // by a stop request
    bool early = false;       // the connection ended (closed, reset, silent) before the body did
    bool leave = false;       // the reader asked for a part elsewhere: the running one is left
};

// A body that came whole, but ended before the offset the content starts at.
PumpEnd EndedBeforeOffset(HttpFile* file) {
    host::Format(file->end.note, sizeof file->end.note, "the whole body ended %llu bytes before the offset %llu",
                 static_cast<unsigned long long>(file->framing.skipLeft),
                 static_cast<unsigned long long>(file->settings.offset));
    return {Result::ConnectionClosed, 0, false, false};
}

// Takes the body of the file's connection through `parser` until it is
// complete, the store fails, a stop is asked for, or the connection ends.
PumpEnd PumpBody(HttpFile* file, int32_t firstMode, BodyParser* parser, bool* testCloseDone) {
    TcpConnection* conn = file->link.client;
    IdleTimer idle(static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    int32_t status = TransportOk;
    uint64_t seen = 0;  // the wake-up count before the worker last looked for bytes
    bool finishFirst = false;  // the reader asked for a part, and this one ends soon
    while (!parser->finished) {
        if (LeaveRunningPart(file, &finishFirst)) {
            PumpEnd end;
            end.leave = true;
            return end;
        }
        if (status == TransportTimeout) {
            if (idle.Expired()) break;
            // Nothing has arrived: wait for the socket or a stop request, no
            // longer than the idle timeout allows.
            SocketWaitForBytes(conn, file->sync.workerSelf->wake, seen, idle.Limit());
            status = TransportOk;
        } else if (status != TransportOk) {
            break;
        }
        if (!*testCloseDone && TestCloseFires(file)) {
            *testCloseDone = true;
            status = TransportClosed;
            break;
        }
        seen = WakeCount(file->sync.workerSelf);
        if (LoadsStraight(file, conn, parser)) {
            Result code = Result::Ok;
            if (!LoadStraight(file, conn, firstMode, parser, *testCloseDone, &status, &code, seen)) {
                PumpEnd end;
                end.stopped = true;
                return end;
            }
            if (code != Result::Ok) return {code, 0, false, false};
            if (status == TransportOk) idle.Progress();
            continue;
        }
        // Past the set-up nothing waits in a receive: the waits are the loop's own.
        if (ReceiveBufferIsEmpty(&conn->receive)) status = ReceiveIntoBuffer(conn, Deadline::Immediate());
        if (StopRequested(file->sync.workerSelf)) {
            PumpEnd end;
            end.stopped = true;
            return end;
        }
        const uint32_t waiting = conn->receive.fill - conn->receive.readPos;
        if (waiting == 0) continue;

        // The buffer's pages are made ready outside the lock: the reader
        // need not wait for them.
        PrepareRamAhead(file, static_cast<uint64_t>(file->store.ramFill) + waiting);
        Result code;
        bool readerHasEnough;
        {
            LockGuard state(file->sync.stateLock);
            idle.Progress();  // bytes waiting count as progress, even for a full ring
            code = WorkOnReceived(file, firstMode, conn, parser);
            readerHasEnough = ReaderHasEnough(file);
            file->store.roomWanted = 0;  // a pass that waits for room waits for any
        }
        if (readerHasEnough) platform::RaiseEvent(file->sync.dataEvent);
        if (code != Result::Ok) {
            // A part whose chunks end short lacks its rest, as a connection
            // that ended early does: a resume may bring it.
            return {code, 0, false, code == Result::PartEndedShort};
        }
        if (parser->finished && file->framing.skipLeft != 0) return EndedBeforeOffset(file);
        // The pass that completes the body ends the pump at once: a paced
        // rest now would only keep the reader from the body's end.
        if (!parser->finished) AfterPass(file, conn, waiting, seen);
    }
    BodyParserTerminateLine(parser);
    if (parser->finished) return {};
    if (parser->mode == TransferUntilClose && status == TransportClosed) {
        // The close is this body's end.
        if (file->framing.skipLeft != 0) return EndedBeforeOffset(file);
        LockGuard state(file->sync.stateLock);
        MarkLengthMeasured(file);
        return {};
    }
    // A positive status is the system's error number of the failed receive.
    return {ReceiveResultCode(status), status > 0 ? status : 0, false, true};
}

}  // namespace

// The file's connection, taken from the record to serve the next part when
// its last answer left it clean and the server keeps it; else it is closed.
TcpConnection* TakeCleanConnection(HttpFile* file, bool kept) {
    LockGuard state(file->sync.stateLock);
    TcpConnection* conn = file->link.client;
    if (conn == nullptr) return nullptr;
    file->link.client = nullptr;
    if (kept && ConnectionIsClean(conn)) return conn;
    ConnectionDestroy(conn);
    return nullptr;
}

Result TransferBody(HttpFile* file, int32_t mode, uint64_t count, uint8_t* dest, uint32_t destSize) {
    BodyParser parser;
    // A whole body sent for an offset brings the bytes before it too.
    BodyParserInit(&parser, mode, mode == TransferBytes ? count + file->framing.skipLeft : count, dest, destSize);
    if (!Paced(file->sync.workerSelf)) TakeStageBlock(file);
    // The block serves this transfer only: with many files held at once, only
    // those still downloading hold one.
    struct StageHeld {
        HttpFile* file;
        ~StageHeld() { ReleaseStageBlock(file); }
    } stageHeld{file};
    ResumeState resume;
    PartWindow window;
    bool testCloseDone = false;
    // Whether the server keeps the connection after the running answer.
    bool kept = file->link.keepSeconds != 0 && !file->framing.chunked && file->framing.lengthAnnounced;
    bool parted = false;     // a part was fetched: the last answer is a part of another
    bool partAsked = false;  // the running part is one the reader asked for
    for (;;) {
        const PumpEnd end = PumpBody(file, mode, &parser, &testCloseDone);
        if (end.stopped) return EndDownload(file, Result::Ok, 0, Stopped::Yes);
        ResumedBody body;
        ResumeResult next;
        const bool partDone = !end.early && end.code == Result::Ok && parser.finished;
        if (file->ranged.on && (end.leave || (partDone && !DownloadDone(file)))) {
            // The next part of a body that arrives in parts, on the same
            // connection when the last one ended cleanly.
            TcpConnection* reuse = TakeCleanConnection(file, kept && partDone);
            uint64_t from = 0, to = 0;
            const NextPartIs chosen = ChooseNextPart(file, &window, partDone, &partAsked, &from, &to);
            if (chosen != NextPartIs::Chosen) {
                ConnectionDestroy(reuse);
                return EndDownload(file, Result::Ok, 0, chosen == NextPartIs::Stopped ? Stopped::Yes : Stopped::No);
            }
            parted = true;
            next = FetchPart(file, from, to, reuse, &resume, &body);
            if (next == ResumeResult::Final) return EndDownload(file, Result::PartRefused, 0, Stopped::No);
        } else if (!end.early) {
            KeepConnectionIfClean(file, {partDone, resume.attempts != 0 || parted});
            return EndDownload(file, end.code, end.systemError, Stopped::No);
        } else {
            next = ResumeDownload(file, &resume, &body);
            if (next == ResumeResult::Final) return EndDownload(file, end.code, end.systemError, Stopped::No);
        }
        if (next == ResumeResult::Stopped) return EndDownload(file, Result::Ok, 0, Stopped::Yes);
        kept = body.keep;
        BodyParserInit(&parser, body.mode, body.count, nullptr, 0);
    }
}

}  // namespace netrill
