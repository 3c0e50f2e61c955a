// The three stores of a body and the one place that tells them apart, by the
// kind ChooseStorage set: the worker appends to whichever the file has, and
// the reader reads from it. The callers hold the locks (see the header);
// nothing here takes one.
#include "download/store.h"

#include <algorithm>
#include <cstring>

#include "base/lock.h"
#include "base/plugin_state.h"
#include "base/result.h"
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
    file->store.tempFileName[0] = '\0';
}

bool CreateTempFile(HttpFile* file) {
    const bool inRam = file->framing.contentLength < static_cast<uint32_t>(FileSetting(file, RowRamFileThreshold));
    // A host that cannot make the file leaves the name it tried, and the
    // system's error number.
    file->store.tempFileName[0] = '\0';
    if (host::TempFileName(file->store.tempFileName, inRam) == nullptr) {
        NoTempFile(file, "cannot make a temporary file", platform::SystemErrorNumber());
        return false;
    }
    // Only the handle is used from here on, so the name goes now: a killed
    // process leaves nothing behind. The close still asks the host to delete it.
    file->store.tempFile = platform::OpenTemporary(thePlugin.dosIface, file->store.tempFileName);
    if (file->store.tempFile == nullptr) {
        // The host made the file; it must not stay behind.
        host::DeleteTempFile(file->store.tempFileName);
        NoTempFile(file, "cannot open the temporary file", 0);
        return false;
    }
    file->store.readerFile = platform::DuplicateFile(thePlugin.dosIface, file->store.tempFile);
    if (file->store.readerFile == nullptr) {
        platform::Close(thePlugin.dosIface, file->store.tempFile);
        file->store.tempFile = nullptr;
        host::DeleteTempFile(file->store.tempFileName);
        NoTempFile(file, "cannot open the temporary file a second time for the reader", 0);
        return false;
    }
    file->store.kind = StoreKind::TempFile;
    file->store.held.count = 0;
    file->store.writeAt = 0;
    Trace("store: temporary file %s (asked for %s)", file->store.tempFileName, inRam ? "in RAM" : "on disk");
    return true;
}

// Worker: writes n bytes into the temporary file at the body's `writeAt`,
// marking nothing; needs no stateLock, as the reader reads only held bytes
// and through its own handle. The bytes written, and on a short write the
// system's error number in *error (it tells a full disk apart).
TempWrite WriteAtFrontier(HttpFile* file, const uint8_t* data, uint32_t n) {
    BodyStore& store = file->store;
    TempWrite write{n, 0, 0};
    if (n == 0) return write;
    // A part moves the frontier: every write says where it goes.
    platform::Seek(thePlugin.dosIface, store.tempFile, static_cast<int64_t>(store.writeAt), platform::OFFSET_BEGINNING);
    int32_t written = platform::Write(thePlugin.dosIface, store.tempFile, data, static_cast<int32_t>(n));
    write.written = written > 0 ? static_cast<uint32_t>(written) : 0;
    if (write.written != n) write.error = platform::IoErr(thePlugin.dosIface);
    return write;
}

// Under stateLock: marks what a write put in held and moves `writeAt` past
// it: Result::Ok, or Result::ShortWrite on a short write (with
// `end.systemError` set).
Result MarkWritten(HttpFile* file, const TempWrite& write) {
    BodyStore& store = file->store;
    // What went in stays readable. A part starts a new range only when there
    // is room for one (the worker asks for no part otherwise), so this holds.
    AddHeld(&store.held, store.writeAt, store.writeAt + write.written);
    store.writeAt += write.written;
    if (write.written != write.asked) {
        file->end.systemError = write.error;
        return Result::ShortWrite;
    }
    return Result::Ok;
}

// Writes n bytes at `writeAt` and marks them held, under stateLock. *stored:
// the bytes written.
Result AppendToTempFile(HttpFile* file, const uint8_t* data, uint32_t n, uint32_t* stored) {
    const TempWrite write = WriteAtFrontier(file, data, n);
    *stored = write.written;
    return MarkWritten(file, write);
}

// All n bytes or none: the buffer was sized by the announced length, and a
// body that passes it is not the body announced.
Result AppendToRam(HttpFile* file, const uint8_t* data, uint32_t n, uint32_t* stored) {
    BodyStore& store = file->store;
    *stored = 0;
    if (static_cast<uint64_t>(store.ramFill) + n > file->framing.contentLength) return Result::Overrun;
    PrepareRamAhead(file, static_cast<uint64_t>(store.ramFill) + n);
    std::memcpy(store.ramBuffer + store.ramFill, data, n);
    store.ramFill += n;
    *stored = n;
    return Result::Ok;
}

// Where the ring's next byte goes: behind its `ringUsed` bytes from the read position.
uint32_t RingWritePos(const BodyStore& store) {
    return (static_cast<uint32_t>(store.ringUsed) + store.ringReadPos) % store.ringSize;
}

// Stores what fits of n bytes into the ring; returns the number stored. A
// delegated stream of known size stores no byte beyond it. A direct
// transfer's body framing never gives more than the size.
uint32_t AppendToRing(HttpFile* file, const uint8_t* data, uint32_t n, uint64_t storedBefore) {
    BodyStore& store = file->store;
    uint64_t k = std::min<uint64_t>(n, store.ringSize - static_cast<uint32_t>(store.ringUsed));
    const uint64_t announced = file->framing.contentLength;
    if (file->useKestrel && announced != 0) {
        k = std::min(k, storedBefore < announced ? announced - storedBefore : 0);
    }
    if (k == 0) return 0;
    const uint32_t write = RingWritePos(store);
    const uint64_t first = std::min<uint64_t>(k, store.ringSize - write);
    std::memcpy(store.ring + write, data, first);
    if (k > first) std::memcpy(store.ring, data + first, k - first);
    store.ringUsed += static_cast<int32_t>(k);
    return static_cast<uint32_t>(k);
}

// Reads up to `length` bytes of the temporary file at `offset`. A failing read
// counts as no bytes and is noted in `storeReadError`: the caller keeps what
// it already copied, never moves its position backwards, and stops there.
int32_t ReadTempFileAt(HttpFile* file, uint64_t offset, uint8_t* destination, int32_t length) {
    platform::FileHandle* own = file->store.readerFile;
    platform::Seek(thePlugin.dosIface, own, static_cast<int64_t>(offset), platform::OFFSET_BEGINNING);
    int32_t got = platform::Read(thePlugin.dosIface, own, destination, length);
    if (got < 0) {
        const int32_t error = platform::IoErr(thePlugin.dosIface);
        file->reader.storeReadError = error != 0 ? error : platform::DosEIO;
        return 0;
    }
    return got;
}

// Reads the `held` bytes that follow each other from `offset` on, at most
// `length`: a file whose download ended early may still have holes.
int32_t ReadTempFile(HttpFile* file, uint64_t offset, uint64_t held, uint8_t* destination, int32_t length) {
    if (held == 0) return 0;
    return ReadTempFileAt(file, offset, destination, static_cast<int32_t>(std::min<uint64_t>(held, length)));
}

// Moves a read's destination, what it still wants and its offset past the
// `got` bytes it took.
void Advance(int32_t got, uint8_t** destination, int32_t* wanted, uint64_t* offset) {
    *destination += got;
    *wanted -= got;
    *offset += static_cast<uint64_t>(got);
}

// Copies from the RAM buffer at `offset`: at most `length` bytes of what is there.
int32_t CopyFromRam(const BodyStore& store, uint64_t offset, uint8_t* destination, int32_t length) {
    if (store.ramFill <= offset) return 0;
    int32_t k = static_cast<int32_t>(std::min<uint64_t>(store.ramFill - offset, static_cast<uint32_t>(length)));
    std::memcpy(destination, store.ramBuffer + offset, static_cast<size_t>(k));
    return k;
}

// A store's block of `size` bytes, traced; null, with the reason recorded,
// when memory is short.
uint8_t* AllocateBlock(HttpFile* file, uint32_t size, const char* label, const char* what) {
    auto* block = static_cast<uint8_t*>(host::Alloc(size, host::Clear::No, label));
    if (block == nullptr) {
        Trace("no memory for a %s of %u bytes", what, static_cast<unsigned>(size));
        FailReason(file, "%s", NoMemoryForStore);
        return nullptr;
    }
    Trace("store: %s of %u bytes", what, static_cast<unsigned>(size));
    return block;
}

}  // namespace

bool ChooseStorage(HttpFile* file) {
    BodyStore& store = file->store;
    if (!file->fileMode) {
        store.ring = AllocateBlock(file, store.ringSize, "streambuf", "ring");
        if (store.ring == nullptr) return false;
        store.kind = StoreKind::Ring;
        return true;
    }
    const uint64_t length = file->framing.contentLength;
    const uint32_t ramLimit = static_cast<uint32_t>(FileSetting(file, RowTmpFileThreshold));
    // A chunked body has no announced length to size a RAM buffer by.
    if (file->framing.chunked || length == 0 || length > ramLimit) return CreateTempFile(file);
    store.ramBuffer = AllocateBlock(file, length, "buffer", "RAM buffer");
    if (store.ramBuffer == nullptr) return false;
    // The worker fills it once, front to back: large pages take one fault
    // per 2 MiB instead of one per 4 KiB, and the reader's copies out of it
    // miss the TLB far less.
    platform::AdviseLargeBlock(store.ramBuffer, length);
    store.kind = StoreKind::Ram;
    return true;
}

Result StoreReceived(HttpFile* file, const uint8_t** source, int32_t* n) {
    // A delegated transfer counts what kestrel delivered, a direct one what the
    // connection gave.
    uint64_t* count = file->useKestrel ? &file->counts.delegatedReceived : &file->counts.bytesReceived;
    const uint32_t offered = *n > 0 ? static_cast<uint32_t>(*n) : 0;
    uint32_t stored = 0;
    Result code = Result::Ok;
    switch (file->store.kind) {
        case StoreKind::Ram: code = AppendToRam(file, *source, offered, &stored); break;
        case StoreKind::TempFile: code = AppendToTempFile(file, *source, offered, &stored); break;
        case StoreKind::Ring: stored = AppendToRing(file, *source, offered, *count); break;
        case StoreKind::None: code = Result::Overrun; break;  // no store takes no byte
    }
    *source += stored;
    *n -= static_cast<int32_t>(stored);
    *count += stored;
    // Done once the known size has come; in parts, once every byte is held.
    const uint64_t announced = file->framing.contentLength;
    const bool whole = file->ranged.on ? AllHeld(file->store.held, announced) : *count >= announced;
    if (file->useKestrel && code == Result::Ok && announced != 0 && whole) {
        file->end.done.store(true, std::memory_order_release);
    }
    return code;
}

void ReleaseStageBlock(HttpFile* file) {
    host::Free(file->store.stageBlock);
    file->store.stageBlock = nullptr;
    file->store.stageSize = 0;
}

void PrepareRamAhead(HttpFile* file, uint64_t upTo) {
    BodyStore& store = file->store;
    if (store.kind != StoreKind::Ram || upTo <= store.ramPrepared) return;
    const uint64_t ahead = std::max<uint64_t>(upTo, static_cast<uint64_t>(store.ramPrepared) + RamPreparedStep);
    const auto end = static_cast<uint32_t>(std::min<uint64_t>(ahead, file->framing.contentLength));
    platform::PrepareBlock(store.ramBuffer + store.ramPrepared, end - store.ramPrepared);
    store.ramPrepared = end;
}

StoreWindow StoreRoom(HttpFile* file) {
    BodyStore& store = file->store;
    switch (store.kind) {
        case StoreKind::Ram: {
            const uint64_t length = file->framing.contentLength;
            if (store.ramFill >= length) break;
            return {store.ramBuffer + store.ramFill, static_cast<uint32_t>(length - store.ramFill)};
        }
        case StoreKind::TempFile: return {store.stageBlock, store.stageBlock != nullptr ? store.stageSize : 0};
        case StoreKind::Ring: {
            const uint32_t free = store.ringSize - static_cast<uint32_t>(store.ringUsed);
            const uint32_t write = RingWritePos(store);
            return {store.ring + write, std::min(free, store.ringSize - write)};
        }
        case StoreKind::None: break;
    }
    return {nullptr, 0};
}

TempWrite WriteStaged(HttpFile* file, uint32_t n) { return WriteAtFrontier(file, file->store.stageBlock, n); }

Result StoreWindowFilled(HttpFile* file, uint32_t n, const TempWrite* staged) {
    BodyStore& store = file->store;
    uint32_t stored = n;
    Result code = Result::Ok;
    switch (store.kind) {
        case StoreKind::Ram: store.ramFill += n; break;
        case StoreKind::TempFile:
            code = MarkWritten(file, *staged);
            stored = staged->written;
            break;
        case StoreKind::Ring: store.ringUsed += static_cast<int32_t>(n); break;
        case StoreKind::None: stored = 0; break;  // StoreRoom gave no window
    }
    file->counts.bytesReceived += stored;
    return code;
}

void ReadHeld(HttpFile* file, uint8_t** destination, int32_t* wanted, uint64_t* offset) {
    if (*wanted <= 0) return;
    uint64_t held;
    {
        LockGuard state(file->sync.stateLock);
        held = HeldRunFrom(file->store.held, *offset);
    }
    Advance(ReadTempFile(file, *offset, held, *destination, *wanted), destination, wanted, offset);
}

void ReadStored(HttpFile* file, uint8_t** destination, int32_t* wanted, uint64_t* offset) {
    int32_t got = 0;
    switch (file->store.kind) {
        case StoreKind::Ram: got = CopyFromRam(file->store, *offset, *destination, *wanted); break;
        case StoreKind::TempFile:
            got = ReadTempFile(file, *offset, HeldRunFrom(file->store.held, *offset), *destination, *wanted);
            break;
        case StoreKind::Ring: return TakeFromRing(file, destination, wanted, offset);
        case StoreKind::None: return;
    }
    Advance(got, destination, wanted, offset);
}

void TakeFromRing(HttpFile* file, uint8_t** destination, int32_t* wanted, uint64_t* offset) {
    BodyStore& store = file->store;
    if (store.ringUsed <= 0 || *wanted <= 0) return;
    int32_t total = std::min(*wanted, store.ringUsed);
    int32_t copied = 0;
    // A read position equal to the size means the next byte is ring[0].
    int32_t first = std::min<int32_t>(static_cast<int32_t>(store.ringSize - store.ringReadPos), store.ringUsed);
    if (first > 0) {
        int32_t piece = std::min(total, first);
        std::memcpy(*destination, store.ring + store.ringReadPos, static_cast<size_t>(piece));
        store.ringReadPos += static_cast<uint32_t>(piece);
        store.ringUsed -= piece;
        total -= piece;
        copied = piece;
    }
    if (total > 0) {
        std::memcpy(*destination + copied, store.ring, static_cast<size_t>(total));
        store.ringReadPos = static_cast<uint32_t>(total);
        store.ringUsed -= total;
        copied += total;
    }
    *destination += copied;
    *offset += static_cast<uint64_t>(copied);
    *wanted -= copied;
}

void FreeStorage(HttpFile* file) {
    BodyStore& store = file->store;
    if (store.readerFile != nullptr) {
        platform::Close(thePlugin.dosIface, store.readerFile);
        store.readerFile = nullptr;
    }
    if (store.tempFile != nullptr) {
        platform::Close(thePlugin.dosIface, store.tempFile);
        store.tempFile = nullptr;
        host::DeleteTempFile(store.tempFileName);
    }
    host::Free(store.ramBuffer);
    store.ramBuffer = nullptr;
    store.ramPrepared = 0;
    host::Free(store.ring);
    store.ring = nullptr;
    ReleaseStageBlock(file);
    store.kind = StoreKind::None;
}

bool WorkerHasRoom(const HttpFile* file) {
    const BodyStore& store = file->store;
    const uint32_t free = store.ringSize - static_cast<uint32_t>(store.ringUsed);
    return free > 0 && free >= store.roomWanted;
}

bool ReaderHasEnough(const HttpFile* file) {
    const uint64_t from = file->sync.readerWakeFrom;
    const uint64_t at = file->sync.readerWakeAt;
    // A temporary file may hold its bytes in parts: the reader's must be there.
    if (file->store.kind == StoreKind::TempFile) return at <= from || HeldRunFrom(file->store.held, from) >= at - from;
    return StoredBytes(file) >= at;
}

}  // namespace netrill
