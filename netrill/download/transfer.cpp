// The receive loop around the body parser. In the opener it reads the
// response head; in the worker it receives the whole body into the store,
// holding stateLock around each piece and watching for a stop request between
// receives. Paced ("pace" ms), the worker rests after every pass with bytes;
// at "pace" 0 it never rests. Either way, a wait for bytes is a wait on the
// socket, and a wait for room in the ring is a wait for the reader, each also
// ended by a stop request.
#include "download/transfer.h"

#include <algorithm>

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

int32_t CodeForStatus(int32_t status) {
    switch (status) {
        case TransportOk: return ErrNone;
        case TransportTimeout: return ErrReceiveTimeout;
        case TransportClosed: return ErrConnectionClosed;
        default: return ErrSendFailed;
    }
}

// The worker's last step, whatever the result: the connection goes, the
// result is recorded, and waiting readers learn that no more bytes will come.
int32_t FinishInWorker(HttpFile* file, int32_t code, int32_t systemError, bool stopped = false) {
    return EndDownload(file, code, systemError, stopped ? Stopped::Yes : Stopped::No);
}

// The opener's longest single wait for the head's next bytes; between two
// waits it checks the bound on the whole head.
constexpr int64_t OpenerWaitMicros = 1000;

// Nothing has arrived: waits for the socket (or, in the worker, a stop
// request) no longer than the idle timeout allows.
void WaitForBytes(HttpFile* file, TcpConnection* conn, const IdleTimer& idle, uint64_t seen, InWorker inWorker) {
    const int64_t left = idle.RemainingMicros();
    if (inWorker == InWorker::Yes) {
        SocketWaitForBytes(file, conn, file->workerSelf->wake, seen, left);
    } else {
        SocketWaitForBytes(file, conn, nullptr, 0, left < 0 ? OpenerWaitMicros : std::min(left, OpenerWaitMicros));
    }
}

int32_t Receive(HttpFile* file, TcpConnection* conn) {
    ReceiveBuffer& receive = conn->receive;
    int32_t count = 0;
    int32_t status = receive.ops->receive(file, receive.ops->userData, conn->buffer, ReceiveBufferSize, &count,
                                          receive.deadline);
    receive.readPos = 0;
    receive.fill = status == TransportOk ? static_cast<uint32_t>(count) : 0;
    return status;
}

// Works on the bytes in the receive buffer; in the worker under stateLock.
int32_t WorkOnReceived(HttpFile* file, TcpConnection* conn, BodyParser* parser, InWorker inWorker) {
    ReceiveBuffer& receive = conn->receive;
    uint32_t consumed = 0;
    int32_t code = BodyParserWork(parser, conn->buffer + receive.readPos, receive.fill - receive.readPos,
                                  inWorker == InWorker::Yes ? StoreInWorker : StoreInDestination, file, &consumed);
    ReceiveBufferConsume(&receive, consumed);
    if (inWorker == InWorker::Yes) {
        file->chunkTotal = parser->chunkTotal;
        if (parser->chunkedDone) file->chunkedDone.store(1, std::memory_order_release);
        if (parser->finished && code == ErrNone) file->downloadDone.store(1, std::memory_order_release);
    }
    return code;
}

// The opener reads a response head under a bound on the whole head.
bool HeadTimeUp(const HttpFile* file, InWorker inWorker) {
    return inWorker == InWorker::No && file->headTimer != nullptr && file->headTimer->Expired();
}

// A body ended by the close has its length once the close came; the reader
// then treats it like a chunked body whose last chunk was read.
int32_t EndAtClose(HttpFile* file, int32_t status) {
    if (status != TransportClosed) return CodeForStatus(status);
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

int32_t TransferBody(HttpFile* file, int32_t mode, uint64_t count, uint8_t* dest, uint32_t destSize,
                     InWorker inWorker) {
    TcpConnection* conn = file->client->conn;
    DeadlineRestart(&conn->deadline);
    IdleTimer idle(static_cast<uint32_t>(FileSetting(file, RowTimeout)));
    BodyParser parser;
    BodyParserInit(&parser, mode, count, dest, destSize);
    const bool worker = inWorker == InWorker::Yes;

    int32_t status = TransportOk;
    bool stopped = false;
    uint64_t seen = 0;  // the worker's wake-up count before it last looked for bytes
    while (!parser.finished) {
        if (HeadTimeUp(file, inWorker)) {
            status = TransportTimeout;
            break;
        }
        if (status == TransportTimeout) {
            if (idle.Expired()) break;
            WaitForBytes(file, conn, idle, seen, inWorker);
            status = TransportOk;
        } else if (status != TransportOk) {
            break;
        }
        if (worker && TestCloseFires(file)) {
            status = TransportClosed;
            break;
        }
        if (worker) seen = WakeCount(file->workerSelf);
        if (ReceiveBufferIsEmpty(&conn->receive)) status = Receive(file, conn);
        if (worker && StopRequested(file->workerSelf)) {
            status = TransportOk;
            stopped = true;
            break;
        }
        const uint32_t waiting = conn->receive.fill - conn->receive.readPos;
        if (waiting == 0) continue;

        int32_t code;
        if (worker) {
            bool readerHasEnough;
            {
                LockGuard state(file->stateLock);
                idle.Progress();  // bytes waiting count as progress, even for a full ring
                code = WorkOnReceived(file, conn, &parser, inWorker);
                readerHasEnough = ReaderHasEnough(file);
            }
            if (readerHasEnough) platform::RaiseEvent(file->dataEvent);
        } else {
            idle.Progress();
            code = WorkOnReceived(file, conn, &parser, inWorker);
        }
        if (code != ErrNone && worker) {
            // The same code tells of a store that overran; the reason tells them apart.
            if (code == ErrOverrun && mode == TransferChunked && parser.current == TransferLine) {
                file->chunkLineTooLong = 1;
            }
            return FinishInWorker(file, code, 0);
        }
        if (code != ErrNone) return code;
        if (worker) AfterPass(file, conn, waiting, seen);
    }

    BodyParserTerminateLine(&parser);
    int32_t code = mode == TransferUntilClose && worker && !stopped ? EndAtClose(file, status) : CodeForStatus(status);
    // A positive status is the system's error number of the failed receive.
    return worker ? FinishInWorker(file, code, status > 0 ? status : 0, stopped) : code;
}

void CloseClient(HttpFile* file) {
    ConnectionDestroy(file, file->client->conn);
    host::Free(file->client);
}

}  // namespace netrill
