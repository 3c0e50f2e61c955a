// The file adapter's reading side: FRead and FGetC serve the body from the
// file's store through the read cache while the worker is still filling it,
// and straight from the store once the download has ended. FSeek, FEof and
// FStat work on the position and the known size; FClose stops the worker and
// frees everything the file owns.
#include "fileio/fileio.h"

#include <algorithm>
#include <cstring>

#include "base/lock.h"
#include "base/plugin_state.h"
#include "base/result.h"
#include "download/end_reason.h"
#include "download/parts.h"
#include "download/store.h"
#include "download/worker_handle.h"
#include "fileio/teardown.h"
#include "net/clock.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr int64_t ReadWaitMicros = 10000;  // the longest single wait for the worker
constexpr int32_t TestLagTicks = 50;       // one second in dos ticks
constexpr size_t EarlyEndTextSize = TempFileNameSize + 160;

bool InCache(const ReaderState& reader) {
    return reader.cacheFill != 0 && reader.position >= reader.cacheOffset &&
           reader.position - reader.cacheOffset < reader.cacheFill;
}

// The download has ended with an error and every byte it stored has been read:
// a stream's have all left the cache and the ring when a read finds nothing.
bool ReadAllOfAFailedDownload(const HttpFile* file) {
    if (!DownloadDone(file) || file->end.result == Result::Ok) return false;
    if (!file->fileMode) return true;
    // A temporary file may hold its bytes in parts.
    if (file->store.kind == StoreKind::TempFile) return HeldRunFrom(file->store.held, file->reader.position) == 0;
    return file->reader.position >= StoredBytes(file);
}

// The reader's -1, with the reason for the host. Every such read tells it
// again, so the host's last error names this file's end even after another
// file set one.
int32_t ReportEarlyEnd(const HttpFile* file) {
    char text[EarlyEndTextSize];
    DescribeEarlyEnd(file, text, sizeof text);
    host::SetErrorString(text);
    return -1;
}

// The reader's -1 for a store that could not be read: the bytes are stored,
// so this is no end of the body, and a later read tries again.
int32_t ReportStoreReadFailure(const HttpFile* file) {
    char text[EarlyEndTextSize];
    DescribeStoreReadFailure(file, file->reader.storeReadError, text, sizeof text);
    host::SetErrorString(text);
    return -1;
}

void CopyFromCache(ReaderState& reader, uint8_t** cursor, int32_t* length) {
    const uint32_t offset = static_cast<uint32_t>(reader.position - reader.cacheOffset);
    int32_t k = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(*length), reader.cacheFill - offset));
    std::memcpy(*cursor, reader.cache + offset, static_cast<size_t>(k));
    *cursor += k;
    *length -= k;
    reader.position += static_cast<uint64_t>(k);
}

// A read of `length` bytes from `position` of a body of known length stops
// at its end.
int32_t ClampToBody(const HttpFile* file, uint64_t position, int32_t length) {
    if (!KnownLength(file) || length <= 0) return length;
    if (position >= file->framing.contentLength) return 0;
    const uint64_t left = file->framing.contentLength - position;
    return static_cast<uint64_t>(length) > left ? static_cast<int32_t>(left) : length;
}

// How long a refill waits for the worker: until it has all it asked for,
// until it holds a byte, or not at all.
enum class Refill { UntilFull, UntilAny, NoWait };

// Reads up to `want` bytes of the store from `source` on into `destination`,
// and gives how many it read. Returns with all of them (or, as `until` says,
// with any byte, or with what is stored now), or with what there is once the
// download has ended. In between it waits until the worker has stored what
// is still lacking, at most 10 ms at a time, holding apiLock but not
// stateLock. Bytes taken out of the ring make room: a worker waiting for
// room for its next load is told once there is that much.
int32_t FillFromStore(HttpFile* file, uint8_t* destination, int32_t want, uint64_t source, Refill until) {
    uint8_t* fillCursor = destination;
    // Nothing past the end of a body of known length is waited for: a body
    // that arrives in parts may hold its end long before it is done.
    want = ClampToBody(file, source, want);
    const int32_t asked = want;
    const bool paced = FileSetting(file, RowPace) > 0;
    const bool tempFile = file->store.kind == StoreKind::TempFile;
    for (;;) {
        const uint64_t seen = platform::EventCount(file->sync.dataEvent);
        const int32_t wantedBefore = want;
        bool ended;
        bool roomMade;
        bool partAsked = false;
        // A temporary file is read without holding stateLock against the worker.
        if (tempFile) ReadHeld(file, &fillCursor, &want, &source);
        {
            LockGuard state(file->sync.stateLock);
            if (!tempFile) ReadStored(file, &fillCursor, &want, &source);
            ended = DownloadDone(file);
            // A body that arrives in parts may fetch the bytes this read needs.
            if (want > 0 && !ended) partAsked = AskForPart(file, source);
            // What this wait needs: the worker wakes the reader once it is stored.
            const bool ring = file->store.kind == StoreKind::Ring;
            const uint32_t needed = ring ? std::min<uint32_t>(want, file->store.ringSize) : want;
            file->sync.readerWakeFrom = source;
            file->sync.readerWakeAt = source + needed;
            // A paced worker rests its whole pace whatever the reader does,
            // and tries the ring again after: waking it would only cost both
            // a switch.
            roomMade = ring && !paced && want != wantedBefore && WorkerHasRoom(file);
        }
        if ((roomMade || partAsked) && file->sync.worker != nullptr) WakeWorker(file->sync.worker);
        if (want == 0 || ended || file->reader.storeReadError != 0) break;
        if (until == Refill::NoWait || (until == Refill::UntilAny && want < asked)) break;
        platform::WaitEvent(file->sync.dataEvent, seen, ReadWaitMicros);
    }
    return static_cast<int32_t>(fillCursor - destination);
}

// Fills the cache from `position` on (see FillFromStore).
void RefillCache(HttpFile* file, Refill until) {
    ReaderState& reader = file->reader;
    reader.cacheOffset = reader.position;
    reader.cacheFill = static_cast<uint32_t>(
        FillFromStore(file, reader.cache, FileSetting(file, RowIoBufSize), reader.position, until));
}

// A read of at least the cache's size passes it by: the store's bytes go
// straight into the caller's buffer, a temporary file's in one read. The
// cache then holds the last of them, as it would have after a read through
// it, so that a step back is served from it without waiting.
void ReadPastCache(HttpFile* file, uint8_t** cursor, int32_t* length, Refill until) {
    ReaderState& reader = file->reader;
    const int32_t got = FillFromStore(file, *cursor, *length, reader.position, until);
    *cursor += got;
    *length -= got;
    reader.position += static_cast<uint64_t>(got);
    if (got == 0) return;
    const int32_t kept = std::min(got, FileSetting(file, RowIoBufSize));
    std::memcpy(reader.cache, *cursor - kept, static_cast<size_t>(kept));
    reader.cacheOffset = reader.position - static_cast<uint64_t>(kept);
    reader.cacheFill = static_cast<uint32_t>(kept);
}

void CountTowardsTestLag(HttpFile* file, int32_t count) {
    file->reader.lagCounter += static_cast<uint32_t>(count);
    int32_t lag = FileSetting(file, RowTestLag);
    if (lag != 0 && static_cast<int32_t>(file->reader.lagCounter) >= lag) {
        platform::Delay(thePlugin.dosIface, TestLagTicks);
        file->reader.lagCounter = 0;
    }
}

// Where a seek of a file lands: `base` + `offset`, or -1 when that is before
// the start or past 2^63 - 1.
int64_t SeekTarget(uint64_t base, int64_t offset) {
    const int64_t from = static_cast<int64_t>(base);
    if (offset > 0 && from > INT64_MAX - offset) return -1;
    const int64_t target = from + offset;
    return target < 0 ? -1 : target;
}

}  // namespace

int32_t ReadFile(HttpFile* file, void* destination, int32_t length) {
    LockGuard api(file->sync.apiLock);
    length = ClampToBody(file, file->reader.position, length);
    if (length <= 0) return 0;

    uint8_t* cursor = static_cast<uint8_t*>(destination);
    // With "partialreads" a read gives what is stored as soon as it has a
    // byte, rather than waiting for all it asked for: a reader that passes the
    // bytes on (to a terminal, a player) sees them as they come.
    const bool partial = FileSetting(file, RowPartialReads) != 0;
    ReaderState& reader = file->reader;
    reader.storeReadError = 0;
    while (length > 0 && reader.storeReadError == 0) {
        if (DownloadDone(file)) {
            // A stream's cache holds bytes that have already left the ring, so
            // it is served first; a stored body is read from the store itself.
            if (file->fileMode || !InCache(reader)) {
                // The worker no longer touches the store: no stateLock.
                ReadStored(file, &cursor, &length, &reader.position);
                break;
            }
            CopyFromCache(reader, &cursor, &length);
        } else if (InCache(reader)) {
            CopyFromCache(reader, &cursor, &length);
        } else {
            const Refill until = !partial                ? Refill::UntilFull
                                 : cursor == destination ? Refill::UntilAny
                                                         : Refill::NoWait;
            if (length >= FileSetting(file, RowIoBufSize)) {
                const int32_t before = length;
                ReadPastCache(file, &cursor, &length, until);
                if (until == Refill::NoWait && length == before) break;
                continue;
            }
            RefillCache(file, until);
            if (until == Refill::NoWait && !InCache(reader)) break;
        }
    }

    int32_t count = static_cast<int32_t>(cursor - static_cast<uint8_t*>(destination));
    if (count == 0 && reader.storeReadError != 0) return ReportStoreReadFailure(file);
    // A clean end reads 0; a download that failed says so once its bytes are read.
    if (count == 0 && ReadAllOfAFailedDownload(file)) return ReportEarlyEnd(file);
    CountTowardsTestLag(file, count);
    return count;
}

int32_t GetCharacter(HttpFile* file) {
    // The byte is unsigned so that 0xFF comes back as 255, never as the -1 of
    // "no byte".
    uint8_t byte = 0;
    return ReadFile(file, &byte, 1) == 1 ? byte : -1;
}

int64_t SeekFile(HttpFile* file, int64_t offset, int32_t mode) {
    LockGuard api(file->sync.apiLock);
    uint64_t& position = file->reader.position;
    const uint64_t old = position;
    bool refused = false;
    if (file->fileMode) {
        // Positions are whole 64-bit offsets: a file may pass 4 GiB. One
        // before the start, or past 2^63 - 1, is refused.
        int64_t target = static_cast<int64_t>(old);
        switch (mode) {
            case orvale::SeekBeginning: target = offset; break;
            case orvale::SeekCurrent: target = SeekTarget(old, offset); break;
            case orvale::SeekEnd: target = KnownLength(file) ? SeekTarget(file->framing.contentLength, offset) : -1; break;
            default: break;
        }
        refused = target < 0;
        if (!refused) position = static_cast<uint64_t>(target);
    } else {
        // A stream cannot move: only the seeks that stay put are accepted,
        // so Orvale can still ask for the position.
        switch (mode) {
            case orvale::SeekBeginning: refused = offset != static_cast<int64_t>(old); break;
            case orvale::SeekCurrent: refused = offset != 0; break;
            case orvale::SeekEnd: refused = true; break;
            default: break;
        }
    }
    return refused ? -1 : static_cast<int64_t>(old);
}

int32_t EndOfFile(HttpFile* file) {
    LockGuard api(file->sync.apiLock);
    const uint64_t position = file->reader.position;
    if (KnownLength(file)) return position >= file->framing.contentLength ? 1 : 0;
    if (!file->fileMode) return 0;
    // A delegated body of unknown size ends where kestrel's transfer completed;
    // the counter is final once the download's end is seen.
    if (file->useKestrel) {
        if (!DownloadDone(file) || file->end.result != Result::Ok) return 0;
        return position >= file->counts.delegatedReceived ? 1 : 0;
    }
    // Chunked or ended by the close: the measured length is final once
    // `lengthMeasured` is seen.
    if (!file->framing.lengthMeasured.load(std::memory_order_acquire)) return 0;
    return position >= file->framing.measuredLength ? 1 : 0;
}

int32_t StatFile(HttpFile* file, uint32_t flags, orvale::FileStatus* status) {
    LockGuard api(file->sync.apiLock);
    status->word0 = 0;
    status->word8 = 0;
    // The status record's size has 32 bits: a size beyond them is unknown there.
    const uint64_t length = file->framing.contentLength;
    const bool fits = KnownLength(file) && file->fileMode && length <= UINT32_MAX;
    status->size = fits ? static_cast<int32_t>(static_cast<uint32_t>(length)) : -1;
    status->word96 = 0;
    status->word100 = 1;
    if ((flags & orvale::StatFlagCopyName) == 0) {
        status->name = file->request.url;
        return 1;
    }
    size_t size = std::strlen(file->request.url) + 1;
    char* copy = static_cast<char*>(host::Alloc(size, host::Clear::No, "fullpath"));
    status->name = copy;
    if (copy == nullptr) return 0;
    std::memcpy(copy, file->request.url, size);
    return 1;
}

int32_t CloseFile(HttpFile* file) {
    ReleaseFile(file);
    if (file->useKestrel && thePlugin.kestrelFunctions != nullptr) thePlugin.kestrelFunctions->KestrelBegin();
    if (file->holdsOpenGate) ReleaseOpenGate();
    FreeHttpFile(file);
    return 1;
}

}  // namespace netrill
