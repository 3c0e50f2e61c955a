// The worker's pump: the receive loop around the body parser that takes the
// whole body into the store, holding stateLock around each piece and watching
// for a stop request between receives. Paced ("pace" ms), the worker rests
// after every pass with bytes; at "pace" 0 it never rests. Either way, a wait for bytes is a wait on the
// socket, and a wait for room in the ring is a wait for the reader, each also
// ended by a stop request.
#include "download/transfer.h"

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "base/trace.h"
#include "download/end_reason.h"
#include "download/storage.h"
#include "download/worker_handle.h"
#include "http/body_parser.h"
#include "net/clock.h"
#include "net/connection.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr size_t TraceReasonSize = TempFileNameSize + 64;

// Run bytes in the worker: the temporary file, the ring, or the RAM buffer.
// Whatever is stored counts, even when the store then fails.
int32_t StoreInWorker(void* context, BodyParser* parser, const uint8_t* data, uint32_t n, uint32_t* stored) {
    HttpFile* file = static_cast<HttpFile*>(context);
    int32_t code = ErrNone;
    if (file->tempFile != nullptr) {
        code = AppendToTempFile(file, data, n, file->bytesReceived, stored);
    } else if (file->fileMode == 0) {
        const uint8_t* source = data;
        int32_t left = static_cast<int32_t>(n);
        StoreReceived(file, &source, &left);
        *stored = n - static_cast<uint32_t>(left);
    } else {
        code = StoreInDestination(nullptr, parser, data, n, stored);
        if (code == ErrNone && parser->dest != nullptr) file->ramFill += *stored;
    }
    CountStored(file, &file->bytesReceived, *stored);
    return code;
}

// The worker's last step, whatever the result: the connection goes, the
// result is recorded, and waiting readers learn that no more bytes will come.
// The result and the system's error number behind it are written before
// downloadDone, so whoever sees the download ended also sees how it ended.
int32_t FinishInWorker(HttpFile* file, int32_t code, int32_t systemError, bool stopped = false) {
    {
        LockGuard state(file->stateLock);
        ConnectionDestroy(file->client);
        file->client = nullptr;
        // A transfer that completed has set downloadDone already, and its
        // result is the 0 the record started with.
        if (code != ErrNone) file->workerResult = code;
        if (systemError != 0) file->workerError = systemError;
        file->downloadDone.store(1, std::memory_order_release);
    }
    platform::RaiseEvent(file->dataEvent);
    // Only this thread writes what the trace reads; the reader need not wait for it.
    char reason[TraceReasonSize];
    DescribeDownloadEnd(file, code, reason, sizeof reason);
    Trace("download of %s ended: %d, %s; %llu bytes received", file->shownUrl, static_cast<int>(code),
          stopped ? "stopped by the close" : reason,
          static_cast<unsigned long long>(WholeCount(file, file->bytesReceived)));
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

// The worker after a pass with bytes: paced, it rests; at full speed it goes
// straight on, unless the ring took nothing, when it waits for the reader.
void AfterPass(HttpFile* file, const TcpConnection* conn, uint32_t waitingBefore, uint64_t seen) {
    const int32_t pace = FileSetting(file, RowPace);
    if (pace > 0) {
        WorkerRest(file->workerSelf, pace);
    } else if (conn->receive.fill - conn->receive.readPos == waitingBefore) {
        WorkerWaitForWake(file->workerSelf, seen, -1);
    }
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
            return FinishInWorker(file, code, 0);
        }
        AfterPass(file, conn, waiting, seen);
    }

    BodyParserTerminateLine(&parser);
    const int32_t code = mode == TransferUntilClose && !stopped ? EndAtClose(file, status) : ReceiveResultCode(status);
    // A positive status is the system's error number of the failed receive.
    return FinishInWorker(file, code, status > 0 ? status : 0, stopped);
}

}  // namespace netrill
