// Which part of a body that arrives in parts comes next.
#include "download/parts.h"

#include <algorithm>

#include "base/lock.h"
#include "base/trace.h"
#include "download/worker_handle.h"
#include "record/http_file.h"

namespace netrill {
namespace {

// A running part with no more than this left (nor more than "seekrange") is
// finished before the next one is asked for: on a fast link that takes less
// than a new connection.
constexpr uint64_t FinishWithin = 1024 * 1024;

uint64_t SeekRange(const HttpFile* file) { return static_cast<uint32_t>(FileSetting(file, RowSeekRange)); }

// Whether the byte at `position` needs no part of its own: it is held, or
// the worker's running part brings it soon (it lies in the part, no more
// than "seekrange" past what the part has brought).
bool HeldOrComing(const HttpFile* file, uint64_t position) {
    if (HeldRunFrom(file->store.held, position) != 0) return true;
    const uint64_t at = file->store.writeAt;
    return position >= at && position < file->ranged.partEnd && position - at <= SeekRange(file);
}

enum class AskedPart { Leave, FinishFirst, Dropped };

AskedPart LeaveForAskedPart(HttpFile* file) {
    LockGuard state(file->sync.stateLock);
    const uint64_t wanted = file->ranged.wantedAt;
    if (HeldOrComing(file, wanted)) {
        file->ranged.asked.store(false, std::memory_order_relaxed);
        return AskedPart::Dropped;
    }
    const uint64_t finishWithin = std::min(FinishWithin, SeekRange(file));
    return file->ranged.partEnd - file->store.writeAt > finishWithin ? AskedPart::Leave : AskedPart::FinishFirst;
}

// Until the reader asks, or AskGraceMicros pass; false on a stop request.
bool AwaitAsk(HttpFile* file) {
    return WorkerWaitUntil(file->sync.workerSelf, AskGraceMicros,
                           [file] { return file->ranged.asked.load(std::memory_order_acquire); });
}

}  // namespace

bool PartsWanted(const HttpFile* file) {
    return FileSetting(file, RowSeekRange) > 0 && file->store.kind == StoreKind::TempFile;
}

void SetUpParts(HttpFile* file, const char* whyNot) {
    if (whyNot != nullptr) {
        Trace("a far seek waits for the transfer: %s", whyNot);
        return;
    }
    file->ranged.on = true;
    file->ranged.partEnd = file->framing.contentLength;
    Trace("a seek more than %d bytes past the transfer fetches its own range",
          static_cast<int>(FileSetting(file, RowSeekRange)));
}

void BeginPart(HttpFile* file, uint64_t from, uint64_t to) {
    {
        LockGuard state(file->sync.stateLock);
        file->store.writeAt = from;
        file->ranged.partEnd = to;
    }
    Trace("fetching bytes %llu-%llu of the body", static_cast<unsigned long long>(from),
          static_cast<unsigned long long>(to - 1));
}

bool AskForPart(HttpFile* file, uint64_t position) {
    RangedBody& ranged = file->ranged;
    if (!ranged.on || position >= file->framing.contentLength) return false;
    if (HeldOrComing(file, position)) return false;
    // A part of its own needs a range of its own in the list.
    if (!HasRoom(file->store.held)) return false;
    if (ranged.asked.load(std::memory_order_relaxed) && ranged.wantedAt == position) return false;
    ranged.wantedAt = position;
    ranged.asked.store(true, std::memory_order_release);
    return true;
}

bool LeaveRunningPart(HttpFile* file, bool* finishFirst) {
    if (!file->ranged.on || *finishFirst || !file->ranged.asked.load(std::memory_order_acquire)) return false;
    switch (LeaveForAskedPart(file)) {
        case AskedPart::Leave: return true;
        case AskedPart::FinishFirst: *finishFirst = true; return false;
        case AskedPart::Dropped: return false;
    }
    return false;
}

NextPartIs ChooseNextPart(HttpFile* file, PartWindow* window, bool partDone, bool* asked, uint64_t* from,
                          uint64_t* to) {
    if (*asked && partDone && !AwaitAsk(file)) return NextPartIs::Stopped;
    LockGuard state(file->sync.stateLock);
    *asked = false;
    const uint64_t length = file->framing.contentLength;
    const HeldRanges& held = file->store.held;
    if (file->ranged.asked.exchange(false, std::memory_order_acq_rel)) {
        const uint64_t wanted = file->ranged.wantedAt;
        if (HeldRunFrom(held, wanted) == 0 && HasRoom(held)) {
            window->size = wanted == window->lastEnd ? std::min(window->size * 2, PartWindow::Most) : PartWindow::First;
            *from = wanted;
            *to = std::min(wanted + window->size, HoleEnd(held, wanted, length));
            window->lastEnd = *to;
            *asked = true;
            return NextPartIs::Chosen;
        }
    }
    // Nothing asked: the holes are filled from the first one, each whole.
    return FirstHole(held, length, from, to) ? NextPartIs::Chosen : NextPartIs::Whole;
}

}  // namespace netrill
