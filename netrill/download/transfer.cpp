// The worker's pump: the receive loop around the body parser that takes the
// whole body into the store, holding stateLock around each piece and watching
// for a stop request between receives. Paced ("pace" ms), the worker rests
// after every pass with bytes; at "pace" 0 it never rests. Either way, a wait
// for bytes is a wait on the socket, and a wait for room in the ring is a wait
// for the reader, each also ended by a stop request.
#include "download/transfer.h"

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "download/ending.h"
#include "download/store.h"
#include "download/worker_handle.h"
#include "http/body_parser.h"
#include "net/clock.h"
#include "net/connection.h"
#include "record/http_file.h"

namespace netrill {
namespace {

// Run bytes in the worker go to the file's store. Whatever is stored counts,
// even when the store then fails.
int32_t StoreInWorker(void* context, BodyParser*, const uint8_t* data, uint32_t n, uint32_t* stored) {
    const uint8_t* source = data;
    int32_t left = static_cast<int32_t>(n);
    const int32_t code = StoreReceived(static_cast<HttpFile*>(context), &source, &left);
    *stored = n - static_cast<uint32_t>(left);
    return code;
}

// Works on the bytes in the receive buffer, under stateLock.
int32_t WorkOnReceived(HttpFile* file, TcpConnection* conn, BodyParser* parser) {
    ReceiveBuffer& receive = conn->receive;
    uint32_t consumed = 0;
    int32_t code = BodyParserWork(parser, conn->buffer + receive.readPos, receive.fill - receive.readPos,
                                  StoreInWorker, file, &consumed);
    ReceiveBufferConsume(&receive, consumed);
    file->chunkTotal = parser->chunkTotal;
    if (parser->chunkedDone) file->chunkedDone.store(1, std::memory_order_release);
    if (parser->finished && code == ErrNone) file->downloadDone.store(1, std::memory_order_release);
    return code;
}

// A body ended by the close has its length once the close came; the reader
// then treats it like a chunked body whose last chunk was read.
int32_t EndAtClose(HttpFile* file, int32_t status) {
    if (status != TransportClosed) return ReceiveResultCode(status);
    LockGuard state(file->stateLock);
    file->chunkTotal = file->bytesReceived;
    file->chunkedDone.store(1, std::memory_order_release);
    return ErrNone;
}

// The worker after a pass with bytes; the ring took nothing when they all
// still wait in the receive buffer.
void AfterPass(HttpFile* file, const TcpConnection* conn, uint32_t waitingBefore, uint64_t seen) {
    const bool storeTookNone = conn->receive.fill - conn->receive.readPos == waitingBefore;
    AfterStorePass(file->workerSelf, storeTookNone ? WaitForRoom::Yes : WaitForRoom::No, seen);
}

bool TestCloseFires(const HttpFile* file) {
    int32_t limit = FileSetting(file, RowTestCloseConnection);
    return limit != 0 && limit <= static_cast<int32_t>(file->bytesReceived);
}

}  // namespace

int32_t TransferBody(HttpFile* file, int32_t mode, uint64_t count, uint8_t* dest, uint32_t destSize) {
    TcpConnection* conn = file->client;
    IdleTimer idle(static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    BodyParser parser;
    BodyParserInit(&parser, mode, count, dest, destSize);

    int32_t status = TransportOk;
    bool stopped = false;
    uint64_t seen = 0;  // the wake-up count before the worker last looked for bytes
    while (!parser.finished) {
        if (status == TransportTimeout) {
            if (idle.Expired()) break;
            // Nothing has arrived: wait for the socket or a stop request, no
            // longer than the idle timeout allows.
            SocketWaitForBytes(conn, file->workerSelf->wake, seen, idle.Limit());
            status = TransportOk;
        } else if (status != TransportOk) {
            break;
        }
        if (TestCloseFires(file)) {
            status = TransportClosed;
            break;
        }
        seen = WakeCount(file->workerSelf);
        // Past the set-up nothing waits in a receive: the waits are the loop's own.
        if (ReceiveBufferIsEmpty(&conn->receive)) status = ReceiveIntoBuffer(conn, Deadline::Immediate());
        if (StopRequested(file->workerSelf)) {
            status = TransportOk;
            stopped = true;
            break;
        }
        const uint32_t waiting = conn->receive.fill - conn->receive.readPos;
        if (waiting == 0) continue;

        int32_t code;
        bool readerHasEnough;
        {
            LockGuard state(file->stateLock);
            idle.Progress();  // bytes waiting count as progress, even for a full ring
            code = WorkOnReceived(file, conn, &parser);
            readerHasEnough = ReaderHasEnough(file);
        }
        if (readerHasEnough) platform::RaiseEvent(file->dataEvent);
        if (code != ErrNone) {
            // The same code tells of a store that overran; the reason tells them apart.
            if (code == ErrOverrun && mode == TransferChunked && parser.current == TransferLine) {
                file->chunkLineTooLong = 1;
            }
            return EndDownload(file, code, 0, Stopped::No);
        }
        AfterPass(file, conn, waiting, seen);
    }

    BodyParserTerminateLine(&parser);
    const int32_t code = mode == TransferUntilClose && !stopped ? EndAtClose(file, status) : ReceiveResultCode(status);
    // A positive status is the system's error number of the failed receive.
    return EndDownload(file, code, status > 0 ? status : 0, stopped ? Stopped::Yes : Stopped::No);
}

}  // namespace netrill
