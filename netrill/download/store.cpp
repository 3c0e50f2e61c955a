// The three stores of a body and the one place that tells them apart: the
// worker appends to whichever the file has, and the reader reads from it. The
// callers hold the locks (see the header); nothing here takes one.
#include "download/store.h"

#include <algorithm>
#include <cstring>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "base/trace.h"
#include "download/end_reason.h"
#include "record/http_file.h"

namespace netrill {
namespace {

constexpr char NoMemoryForStore[] = "no store for the body: out of memory";

// Why the open has no store: what failed, where and why, as far as known.
void NoTempFile(HttpFile* file, const char* what, int32_t error) {
    char reason[TempFileNameSize + 160];
    DescribeTempFileFailure(file, what, error, reason, sizeof reason);
    FailReason(file, "no store for the body: %s", reason);
    file->tempFileName[0] = '\0';
}

bool CreateTempFile(HttpFile* file) {
    const bool inRam = file->contentLength < static_cast<uint32_t>(FileSetting(file, RowRamFileThreshold));
    // A host that cannot make the file leaves the name it tried, and the
    // system's error number.
    file->tempFileName[0] = '\0';
    if (host::TempFileName(file->tempFileName, inRam) == nullptr) {
        NoTempFile(file, "cannot make a temporary file", platform::SystemErrorNumber());
        return false;
    }
    // Only the handle is used from here on, so the name goes now: a killed
    // process leaves nothing behind. The close still asks the host to delete it.
    file->tempFile = platform::OpenTemporary(thePlugin.dosIface, file->tempFileName);
    if (file->tempFile == nullptr) {
        // The host made the file; it must not stay behind.
        host::DeleteTempFile(file->tempFileName);
        NoTempFile(file, "cannot open the temporary file", 0);
        return false;
    }
    Trace("store: temporary file %s (asked for %s)", file->tempFileName, inRam ? "in RAM" : "on disk");
    return true;
}

// Appends n bytes to the temporary file, which already holds `storedBefore`:
// ErrNone; ErrOverrun when they would take it past 4 GiB - 1 bytes (what fits
// is written); ErrShortWrite on a short write (with `workerError` set).
// *stored: the bytes written.
int32_t AppendToTempFile(HttpFile* file, const uint8_t* data, uint32_t n, uint32_t storedBefore, uint32_t* stored) {
    // Reads address the file with 32-bit positions: what lies beyond 4 GiB - 1
    // could never be read, so the body fails there instead of wrapping.
    const uint32_t k = std::min(n, UINT32_MAX - storedBefore);
    *stored = 0;
    if (k > 0) {
        int32_t written = platform::Write(thePlugin.dosIface, file->tempFile, data, static_cast<int32_t>(k));
        if (written != static_cast<int32_t>(k)) {
            // What went in stays readable; the error number tells a full disk apart.
            *stored = written > 0 ? static_cast<uint32_t>(written) : 0;
            file->workerError = platform::IoErr(thePlugin.dosIface);
            return ErrShortWrite;
        }
        *stored = k;
    }
    return k < n ? ErrOverrun : ErrNone;
}

// All n bytes or none: the buffer was sized by the announced length, and a
// body that passes it is not the body announced.
int32_t AppendToRam(HttpFile* file, const uint8_t* data, uint32_t n, uint32_t* stored) {
    *stored = 0;
    if (file->ramBuffer == nullptr || static_cast<uint64_t>(file->ramFill) + n > file->contentLength) {
        return ErrOverrun;
    }
    std::memcpy(file->ramBuffer + file->ramFill, data, n);
    file->ramFill += n;
    *stored = n;
    return ErrNone;
}

// Stores what fits of n bytes into the ring; returns the number stored. A
// delegated stream of known size stores no byte beyond it: once the size
// passes 4 GiB - 1 no reader's clamp would hide them. A direct transfer's
// body framing never gives more than the size.
uint32_t AppendToRing(HttpFile* file, const uint8_t* data, uint32_t n, uint32_t storedBefore) {
    uint64_t k = std::min<uint64_t>(n, file->streamSize - static_cast<uint32_t>(file->streamUsed));
    if (file->useKestrel != 0 && file->announcedLength != 0) {
        const uint64_t whole = WholeCount(file, storedBefore);
        k = std::min(k, whole < file->announcedLength ? file->announcedLength - whole : 0);
    }
    if (k == 0) return 0;
    const uint32_t write = (static_cast<uint32_t>(file->streamUsed) + file->streamReadPos) % file->streamSize;
    const uint64_t first = std::min<uint64_t>(k, file->streamSize - write);
    std::memcpy(file->streamBuffer + write, data, first);
    if (k > first) std::memcpy(file->streamBuffer, data + first, k - first);
    file->streamUsed += static_cast<int32_t>(k);
    return static_cast<uint32_t>(k);
}

// Adds `stored` to the worker's count, noting in storedWraps when it passes 2^32.
void CountStored(HttpFile* file, uint32_t* count, uint32_t stored) {
    const uint32_t before = *count;
    *count += stored;
    if (*count < before) ++file->storedWraps;
}

// Reads up to `length` bytes of the temporary file at `offset`. A failing read
// counts as no bytes and is noted in `storeReadError`: the caller keeps what
// it already copied, never moves its position backwards, and stops there.
int32_t ReadTempFileAt(HttpFile* file, uint32_t offset, uint8_t* destination, int32_t length) {
    platform::Seek(thePlugin.dosIface, file->tempFile, offset, platform::OFFSET_BEGINNING);
    int32_t got = platform::Read(thePlugin.dosIface, file->tempFile, destination, length);
    if (got < 0) {
        const int32_t error = platform::IoErr(thePlugin.dosIface);
        file->storeReadError = error != 0 ? error : platform::DosEIO;
        return 0;
    }
    return got;
}

// The worker writes at the temporary file's current position, which is
// therefore the end of what is stored; the position is put back afterwards
// so that the worker's next write lands at the end.
int32_t ReadTempFile(HttpFile* file, uint32_t offset, uint8_t* destination, int32_t length) {
    // Once the download has ended the worker writes no more: the file's end is
    // the end of what is stored, and there is no write position to keep.
    if (file->downloadDone.load(std::memory_order_acquire) != 0) {
        return ReadTempFileAt(file, offset, destination, length);
    }
    const int64_t written = platform::Seek(thePlugin.dosIface, file->tempFile, 0, platform::OFFSET_CURRENT);
    if (written < 0) return 0;
    int32_t got = 0;
    if (written > static_cast<int64_t>(offset)) {
        const int32_t k = static_cast<int32_t>(std::min<int64_t>(written - offset, length));
        got = ReadTempFileAt(file, offset, destination, k);
    }
    platform::Seek(thePlugin.dosIface, file->tempFile, written, platform::OFFSET_BEGINNING);
    return got;
}

// Copies from the RAM buffer at `offset`: at most `length` bytes of what is there.
int32_t CopyFromRam(const HttpFile* file, uint32_t offset, uint8_t* destination, int32_t length) {
    if (file->ramBuffer == nullptr || file->ramFill <= offset) return 0;
    int32_t k = static_cast<int32_t>(std::min<uint32_t>(file->ramFill - offset, static_cast<uint32_t>(length)));
    std::memcpy(destination, file->ramBuffer + offset, static_cast<size_t>(k));
    return k;
}

}  // namespace

bool ChooseStorage(HttpFile* file) {
    const uint32_t ramLimit = static_cast<uint32_t>(FileSetting(file, RowTmpFileThreshold));
    // A chunked body has no announced length to size a RAM buffer by.
    if (file->fileMode != 0 && file->chunked == 0 && file->contentLength != 0 && file->contentLength <= ramLimit) {
        file->ramBuffer = static_cast<uint8_t*>(host::Alloc(file->contentLength, host::Clear::No, "buffer"));
        // The worker fills it once, front to back: fewer, larger pages take
        // far fewer faults on the way.
        if (file->ramBuffer != nullptr) platform::AdviseLargeBlock(file->ramBuffer, file->contentLength);
        Trace(file->ramBuffer != nullptr ? "store: RAM buffer of %u bytes" : "no memory for a RAM buffer of %u bytes",
              static_cast<unsigned>(file->contentLength));
        if (file->ramBuffer == nullptr) FailReason(file, "%s", NoMemoryForStore);
        return file->ramBuffer != nullptr;
    }
    if (file->fileMode != 0) return CreateTempFile(file);
    file->streamBuffer = static_cast<uint8_t*>(host::Alloc(file->streamSize, host::Clear::No, "streambuf"));
    Trace(file->streamBuffer != nullptr ? "store: ring of %u bytes" : "no memory for a ring of %u bytes",
          static_cast<unsigned>(file->streamSize));
    if (file->streamBuffer == nullptr) FailReason(file, "%s", NoMemoryForStore);
    return file->streamBuffer != nullptr;
}

int32_t StoreReceived(HttpFile* file, const uint8_t** source, int32_t* n) {
    // A delegated transfer counts what kestrel delivered, a direct one what the
    // connection gave.
    uint32_t* count = file->useKestrel != 0 ? &file->delegatedReceived : &file->bytesReceived;
    const uint32_t offered = *n > 0 ? static_cast<uint32_t>(*n) : 0;
    uint32_t stored = 0;
    int32_t code = ErrNone;
    if (file->tempFile != nullptr) {
        code = AppendToTempFile(file, *source, offered, *count, &stored);
    } else if (file->fileMode != 0) {
        code = AppendToRam(file, *source, offered, &stored);
    } else {
        stored = AppendToRing(file, *source, offered, *count);
    }
    *source += stored;
    *n -= static_cast<int32_t>(stored);
    CountStored(file, count, stored);
    // The whole count against the whole size: a stream's passes 2^32.
    if (file->useKestrel != 0 && code == ErrNone && file->announcedLength != 0 &&
        WholeCount(file, *count) >= file->announcedLength) {
        file->downloadDone.store(1, std::memory_order_release);
    }
    return code;
}

StoreWindow StoreRoom(HttpFile* file) {
    if (file->tempFile != nullptr) return {file->stageBlock, file->stageBlock != nullptr ? StraightLoadSize : 0};
    if (file->fileMode != 0) {
        if (file->ramBuffer == nullptr || file->ramFill >= file->contentLength) return {nullptr, 0};
        return {file->ramBuffer + file->ramFill, file->contentLength - file->ramFill};
    }
    const uint32_t free = file->streamSize - static_cast<uint32_t>(file->streamUsed);
    const uint32_t write = (static_cast<uint32_t>(file->streamUsed) + file->streamReadPos) % file->streamSize;
    return {file->streamBuffer + write, std::min(free, file->streamSize - write)};
}

int32_t StoreWindowFilled(HttpFile* file, uint32_t n) {
    uint32_t stored = n;
    int32_t code = ErrNone;
    if (file->tempFile != nullptr) {
        code = AppendToTempFile(file, file->stageBlock, n, file->bytesReceived, &stored);
    } else if (file->fileMode != 0) {
        file->ramFill += n;
    } else {
        file->streamUsed += static_cast<int32_t>(n);
    }
    CountStored(file, &file->bytesReceived, stored);
    return code;
}

void ReadStored(HttpFile* file, uint8_t** destination, int32_t* wanted, uint32_t* offset) {
    int32_t got = 0;
    if (file->tempFile != nullptr) {
        got = ReadTempFile(file, *offset, *destination, *wanted);
    } else if (file->fileMode != 0) {
        got = CopyFromRam(file, *offset, *destination, *wanted);
    } else {
        return TakeFromRing(file, destination, wanted, offset);
    }
    *destination += got;
    *wanted -= got;
    *offset += static_cast<uint32_t>(got);
}

void TakeFromRing(HttpFile* file, uint8_t** destination, int32_t* wanted, uint32_t* offset) {
    if (file->streamUsed <= 0 || *wanted <= 0) return;
    int32_t total = std::min(*wanted, file->streamUsed);
    int32_t copied = 0;
    // A read position equal to the size means the next byte is ring[0].
    int32_t first = std::min<int32_t>(static_cast<int32_t>(file->streamSize - file->streamReadPos), file->streamUsed);
    if (first > 0) {
        int32_t piece = std::min(total, first);
        std::memcpy(*destination, file->streamBuffer + file->streamReadPos, static_cast<size_t>(piece));
        file->streamReadPos += static_cast<uint32_t>(piece);
        file->streamUsed -= piece;
        total -= piece;
        copied = piece;
    }
    if (total > 0) {
        std::memcpy(*destination + copied, file->streamBuffer, static_cast<size_t>(total));
        file->streamReadPos = static_cast<uint32_t>(total);
        file->streamUsed -= total;
        copied += total;
    }
    *destination += copied;
    *offset += static_cast<uint32_t>(copied);
    *wanted -= copied;
}

void FreeStorage(HttpFile* file) {
    if (file->tempFile != nullptr) {
        platform::Close(thePlugin.dosIface, file->tempFile);
        file->tempFile = nullptr;
        host::DeleteTempFile(file->tempFileName);
    }
    host::Free(file->ramBuffer);
    file->ramBuffer = nullptr;
    host::Free(file->streamBuffer);
    file->streamBuffer = nullptr;
    host::Free(file->stageBlock);
    file->stageBlock = nullptr;
}

bool WorkerHasRoom(const HttpFile* file) {
    const uint32_t free = file->streamSize - static_cast<uint32_t>(file->streamUsed);
    return free > 0 && free >= file->roomWanted;
}

bool ReaderHasEnough(const HttpFile* file) {
    const uint32_t stored = StoredBytes(file);
    // Positions of a stream wrap at 4 GiB: the signed distance survives that.
    return static_cast<int32_t>(stored - file->readerWakeAt) >= 0;
}

}  // namespace netrill
