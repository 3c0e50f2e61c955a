// The three stores of a body and the two operations that move bytes in and
// out of them. The caller holds the file's stateLock while the download runs.
#include "download/storage.h"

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

// Stores what fits of *n bytes into the ring; returns the number stored.
uint32_t StoreInRing(HttpFile* file, const uint8_t** source, int32_t* n) {
    int32_t room = static_cast<int32_t>(file->streamSize) - file->streamUsed;
    int32_t k = std::min(*n, room);
    if (k <= 0) return 0;
    uint32_t write = (static_cast<uint32_t>(file->streamUsed) + file->streamReadPos) % file->streamSize;
    int32_t first = std::min<int32_t>(k, static_cast<int32_t>(file->streamSize - write));
    std::memcpy(file->streamBuffer + write, *source, static_cast<size_t>(first));
    if (k > first) std::memcpy(file->streamBuffer, *source + first, static_cast<size_t>(k - first));
    *source += k;
    file->streamUsed += k;
    *n -= k;
    return static_cast<uint32_t>(k);
}

}  // namespace

bool ChooseStorage(HttpFile* file) {
    const uint32_t ramLimit = static_cast<uint32_t>(FileSetting(file, RowTmpFileThreshold));
    // A chunked body has no announced length to size a RAM buffer by.
    if (file->fileMode != 0 && file->chunked == 0 && file->contentLength != 0 && file->contentLength <= ramLimit) {
        file->ramBuffer = static_cast<uint8_t*>(host::Alloc(file->contentLength, host::Clear::No, "buffer"));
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

void CountStored(HttpFile* file, uint32_t* count, uint32_t stored) {
    const uint32_t before = *count;
    *count += stored;
    if (*count < before) ++file->storedWraps;
}

int32_t StoreReceived(HttpFile* file, const uint8_t** source, int32_t* n) {
    int32_t code = ErrNone;
    uint32_t stored = 0;
    if (file->tempFile != nullptr) {
        code = AppendToTempFile(file, *source, static_cast<uint32_t>(*n), file->delegatedReceived, &stored);
    } else if (file->fileMode != 0) {
        if (file->ramBuffer == nullptr ||
            static_cast<uint64_t>(file->ramFill) + static_cast<uint32_t>(*n) > file->contentLength) {
            return ErrOverrun;
        }
        std::memcpy(file->ramBuffer + file->ramFill, *source, static_cast<size_t>(*n));
        file->ramFill += static_cast<uint32_t>(*n);
        stored = static_cast<uint32_t>(*n);
    } else {
        // A delegated stream of known size stores no byte beyond it: no reader's
        // clamp would hide them once the size passes 4 GiB - 1.
        int32_t wanted = *n;
        if (file->useKestrel != 0 && file->announcedLength != 0) {
            const uint64_t whole = WholeCount(file, file->delegatedReceived);
            const uint64_t left = whole < file->announcedLength ? file->announcedLength - whole : 0;
            wanted = static_cast<int32_t>(std::min<uint64_t>(left, static_cast<uint32_t>(*n)));
        }
        stored = StoreInRing(file, source, &wanted);
        *n -= static_cast<int32_t>(stored);
    }
    if (file->fileMode != 0) {
        *source += stored;
        *n -= static_cast<int32_t>(stored);
    }
    if (file->useKestrel != 0) {
        CountStored(file, &file->delegatedReceived, stored);
        // The whole count against the whole size: a stream's passes 2^32.
        if (code == ErrNone && file->announcedLength != 0 &&
            WholeCount(file, file->delegatedReceived) >= file->announcedLength) {
            file->downloadDone.store(1, std::memory_order_release);
        }
    }
    return code;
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
}

bool ReaderHasEnough(const HttpFile* file) {
    const uint32_t stored = file->useKestrel != 0 ? file->delegatedReceived : file->bytesReceived;
    // Positions of a stream wrap at 4 GiB: the signed distance survives that.
    return static_cast<int32_t>(stored - file->readerWakeAt) >= 0;
}

}  // namespace netrill
