/*
 * Puts a scripted kestrel in place of the plugin's own. The constructor builds a six-entry
 * function table ending exactly at an unreadable page, points the static `active` at this
 * instance, saves the plugin's table and side-by-side flag, and attaches the table; the destructor
 * restores both. The table's free functions forward each call to `active`, so the instance built
 * last receives the calls. Each member call takes mutex_, records itself, and answers from the
 * KestrelScript. Read walks the script's steps or, after an open for a part, that part's bytes;
 * Wait polls ReadHasSomething between short slices.
 */
#include "support/scripted_kestrel.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/plugin_state.h"

namespace netrill_test {

// Set by the constructor and cleared by the destructor.
ScriptedKestrel* ScriptedKestrel::active = nullptr;

namespace {

constexpr size_t SixEntries = 6;

// The entries drop the arguments the scripted instance does not use, such as the handle.
int32_t BeginEntry() { return ScriptedKestrel::active->Begin(); }
int32_t EndEntry() { return ScriptedKestrel::active->End(); }
void* OpenEntry(const char*, int32_t, orvale::TagItem* tags) { return ScriptedKestrel::active->Open(tags); }
int32_t CloseEntry(void* handle) { return ScriptedKestrel::active->Close(handle); }
int32_t QueryEntry(void* handle, orvale::TagItem* tags) {
    // A null handle goes to QueryWithoutTransfer, so only queries on a transfer's handle appear in
    // Calls() and QueriedTags().
    if (handle == nullptr) return ScriptedKestrel::active->QueryWithoutTransfer(tags);
    return ScriptedKestrel::active->Query(tags);
}
int32_t ReadEntry(void*, void* buffer, uint32_t size, uint32_t* count, int32_t) {
    return ScriptedKestrel::active->Read(buffer, size, count);
}
// Reaches the plugin only through a wait-function query when the script has handsOverWait set.
int32_t WaitEntry(void*, int32_t wakeFd, int32_t timeoutMs) { return ScriptedKestrel::active->Wait(wakeFd, timeoutMs); }

// Exactly the six entries every kestrel has.
static_assert(sizeof(orvale::KestrelFunctions) == SixEntries * sizeof(void*));

}  // namespace

std::vector<KestrelFailure> KestrelFailures() {
    using Calls = std::vector<std::string>;
    // The calls expected when the reads reach an error: the consecutive reads show as one Read*,
    // followed by a Query, the Close and a new End and Begin.
    const Calls readToTheError{"End", "Begin", "Open", "Query", "Read*", "Query", "Close", "End", "Begin"};
    // beginResult 1 and no open failure; the reads are one running step with no bytes and then an
    // error step with result 60.
    KestrelScript withReason{1, false, 0, {{0, ""}, {60, ""}}};
    withReason.reason = "SSL certificate problem: unable to get local issuer certificate";
    KestrelScript controlBytes{1, false, 0, {{6, ""}}};
    controlBytes.reason = "Could not resolve host: a\r\nb\x7f";
    // Each case pairs a script with the calls and the reason a test expects. A refused Begin
    // (result 0) never reaches Open, and in the last case each control byte of the reason is
    // expected as '?'.
    return {
        {"begin refused", {0, false, 0, {}}, Calls{"End", "Begin", "Begin"}, "kestrel refused to begin a transfer"},
        {"open fails",
         {1, true, 0, {}},
         Calls{"End", "Begin", "Open", "End", "Begin"},
         "kestrel could not start the transfer"},
        {"read error without words", {1, false, 0, {{0, ""}, {7, ""}}}, readToTheError, "kestrel reported error 7"},
        {"read error with kestrel's words", withReason, readToTheError, withReason.reason},
        {"words with control bytes", controlBytes, readToTheError, "Could not resolve host: a??b?"},
    };
}

ScriptedKestrel::ScriptedKestrel(KestrelScript script) : script_(std::move(script)) {
    // Two pages, the second unreadable; the table takes the last six pointers
    // of the first.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    tablePages_ = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Aborts on any failure, because the table cannot be built without the guard page.
    if (tablePages_ == MAP_FAILED || ::mprotect(static_cast<char*>(tablePages_) + page, page, PROT_NONE) != 0) {
        std::abort();
    }
    // The table starts six pointers before the end of the first page. With a 4096-byte page and
    // 8-byte pointers it sits at offset 4048, so reading a seventh entry touches the PROT_NONE
    // page.
    table = reinterpret_cast<orvale::KestrelFunctions*>(static_cast<char*>(tablePages_) + page -
                                                        SixEntries * sizeof(void*));
    table->KestrelBegin = &BeginEntry;
    table->KestrelEnd = &EndEntry;
    table->KestrelOpen = &OpenEntry;
    table->KestrelClose = &CloseEntry;
    table->KestrelQuery = &QueryEntry;
    table->KestrelRead = &ReadEntry;
    // active is set before attaching, so any call made through the table already finds this
    // instance.
    active = this;
    // Saved before AttachKestrel so the destructor can restore them, whatever attaching or later
    // calls did to them.
    saved_ = netrill::thePlugin.kestrelFunctions;
    savedSideBySide_ = netrill::thePlugin.kestrelSideBySide.load();
    netrill::AttachKestrel(table);
}

ScriptedKestrel::~ScriptedKestrel() {
    netrill::thePlugin.kestrelFunctions = saved_;
    netrill::thePlugin.kestrelSideBySide.store(savedSideBySide_);
    active = nullptr;
    ::munmap(tablePages_, 2 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

// Caller holds mutex_. A Read after a Read* adds nothing, so Open, Read, Read, Read, Query is
// recorded as Open, Read*, Query.
void ScriptedKestrel::Record(const char* call) {
    if (std::strcmp(call, "Read") == 0 && !calls_.empty() && calls_.back() == "Read*") return;
    calls_.push_back(std::strcmp(call, "Read") == 0 ? "Read*" : call);
}

int32_t ScriptedKestrel::Begin() {
    std::lock_guard lock(mutex_);
    Record("Begin");
    // Every Begin is recorded, but begins_ counts only nonzero results.
    if (script_.beginResult != 0) ++begins_;
    return script_.beginResult;
}

int32_t ScriptedKestrel::End() {
    std::lock_guard lock(mutex_);
    Record("End");
    ++ends_;
    return 1;
}

void* ScriptedKestrel::Open(orvale::TagItem* tags) {
    std::lock_guard lock(mutex_);
    Record("Open");
    // Each Open replaces the previous open's tag lists. The four strings are overwritten only when
    // their tags appear, so they keep the last value seen.
    openTags_.clear();
    openItems_.clear();
    // The TagEnd item is stored in both lists before the loop stops.
    for (orvale::TagItem* item = tags;; ++item) {
        openTags_.push_back(item->tag);
        openItems_.push_back(*item);
        if (item->tag == orvale::TagEnd) break;
        const char* text = reinterpret_cast<const char*>(item->data);
        if (item->tag == orvale::KestrelTagUrl) openUrl_ = text;
        if (item->tag == orvale::KestrelTagUserAgent) openUserAgent_ = text;
        if (item->tag == orvale::KestrelTagProxy) openProxy_ = text;
        if (item->tag == orvale::KestrelTagNoProxy) openNoProxy_ = text;
        if (item->tag == orvale::KestrelTagPart) {
            const auto* part = reinterpret_cast<const orvale::KestrelPart*>(item->data);
            // The part is recorded even when its open fails, and that return skips the rest of the
            // list.
            parts_.emplace_back(part->from, part->last);
            if (script_.partOpenFails) return nullptr;
            inPart_ = true;
            // With from 100 and last 199, length is 100; with partShortBy 10, the reads carry
            // bytes 100 to 189 of partBody, 90 bytes in all. substr clips the range at the end of
            // partBody.
            const size_t length = static_cast<size_t>(part->last - part->from + 1);
            partBytes_ = script_.partBody.substr(static_cast<size_t>(part->from), length - script_.partShortBy);
            partOffset_ = 0;
        }
    }
    // An open for a part also ends here, with inPart_ now set.
    return script_.openFails ? nullptr : &handle_;
}

int32_t ScriptedKestrel::Close(void*) {
    std::lock_guard lock(mutex_);
    Record("Close");
    return 1;
}

int32_t ScriptedKestrel::Query(orvale::TagItem* tags) {
    std::lock_guard lock(mutex_);
    Record("Query");
    // Every item before TagEnd is recorded, whether or not it is answered; unanswered items are
    // left as the caller set them.
    for (orvale::TagItem* item = tags; item->tag != orvale::TagEnd; ++item) {
        queriedTags_.push_back(item->tag);
        if (item->tag == orvale::KestrelTagSize) *reinterpret_cast<uint64_t*>(item->data) = script_.size;
        if (item->tag == orvale::KestrelTagWaitFunction && script_.handsOverWait) {
            *reinterpret_cast<orvale::KestrelWaitFn*>(item->data) = &WaitEntry;
        }
        if (item->tag == orvale::KestrelTagReason) {
            // snprintf cuts the reason to KestrelReasonSize - 1 bytes and always ends it with a
            // terminator.
            std::snprintf(reinterpret_cast<char*>(item->data), orvale::KestrelReasonSize, "%s", script_.reason.c_str());
        }
        if (item->tag == orvale::KestrelTagVersion && script_.version.has_value()) {
            *reinterpret_cast<orvale::KestrelVersion*>(item->data) = *script_.version;
        }
        if (item->tag == orvale::KestrelTagSideBySide && script_.sideBySide)
            *reinterpret_cast<uint32_t*>(item->data) = 1;
    }
    return 1;
}

int32_t ScriptedKestrel::QueryWithoutTransfer(orvale::TagItem*) {
    // The documented table knows no query without a transfer: a kestrel
    // that follows it alone would read through the null handle. This one
    // counts the call and answers nothing.
    std::lock_guard lock(mutex_);
    ++queriesWithoutTransfer_;
    // Answers 0, and the call is left out of Calls().
    return 0;
}

int32_t ScriptedKestrel::Read(void* buffer, uint32_t size, uint32_t* count) {
    std::lock_guard lock(mutex_);
    Record("Read");
    *count = 0;
    if (inPart_) {
        // Part bytes are served in pieces of at most `size`; each piece before the last reports
        // running, and the last and any later read report partResult.
        const size_t n = std::min<size_t>(size, partBytes_.size() - partOffset_);
        std::memcpy(buffer, partBytes_.data() + partOffset_, n);
        *count = static_cast<uint32_t>(n);
        partOffset_ += n;
        return partOffset_ < partBytes_.size() ? orvale::KestrelReadRunning : script_.partResult;
    }
    // holdAt counts steps. With holdAt 2, steps 0 and 1 are served, and every later read reports
    // running with no bytes until Release().
    if (nextRead_ >= script_.holdAt && !released_.load()) return orvale::KestrelReadRunning;
    if (nextRead_ >= script_.reads.size()) {
        return script_.endAfterReads || finished_.load() ? orvale::KestrelReadEnded : orvale::KestrelReadRunning;
    }
    // A step's bytes may take several reads of `size`; its result comes with the last piece.
    const KestrelStep& step = script_.reads[nextRead_];
    // A 10-byte step read with size 4 gives 4 and 4 bytes as running, then 2 bytes with the step's
    // result; the next read moves to the next step.
    size_t n = std::min<size_t>(size, step.bytes.size() - offsetInRead_);
    std::memcpy(buffer, step.bytes.data() + offsetInRead_, n);
    *count = static_cast<uint32_t>(n);
    offsetInRead_ += n;
    if (offsetInRead_ < step.bytes.size()) return orvale::KestrelReadRunning;
    offsetInRead_ = 0;
    ++nextRead_;
    return step.result;
}

// Mirrors the order of Read's cases without consuming anything: true when a read would yield bytes
// or the end.
bool ScriptedKestrel::ReadHasSomething() const {
    if (inPart_) return true;
    if (nextRead_ >= script_.holdAt && !released_.load()) return false;
    if (nextRead_ < script_.reads.size()) return true;
    return script_.endAfterReads || finished_.load();
}

// Waits in slices, looking at the script between them, as a kestrel looks at
// its transfer; a readable wake descriptor ends the wait at once.
int32_t ScriptedKestrel::Wait(int32_t wakeFd, int32_t timeoutMs) {
    constexpr int SliceMs = 10;
    waits_.fetch_add(1);
    waiting_.store(true);
    int32_t result = 0;
    // A 35 ms timeout checks at 0, 10, 20 and 30, so the wait lasts up to about 40 ms. A negative
    // timeout waits until there is something to read or a wake. The lock is held only for the
    // check, so Read is never blocked during a slice.
    for (int waited = 0; timeoutMs < 0 || waited < timeoutMs; waited += SliceMs) {
        {
            std::lock_guard lock(mutex_);
            if (ReadHasSomething()) {
                result = 1;
                break;
            }
        }
        pollfd wake{wakeFd, POLLIN, 0};
        // A readable wake descriptor ends the wait with 0, and the byte is not drained here.
        if (::poll(&wake, 1, SliceMs) > 0) break;
    }
    waiting_.store(false);
    return result;
}

// Each accessor copies its value under mutex_, because the opener and the worker may be calling in
// at the same time.
std::vector<uint32_t> ScriptedKestrel::QueriedTags() const {
    std::lock_guard lock(mutex_);
    return queriedTags_;
}

int ScriptedKestrel::QueriesWithoutTransfer() const {
    std::lock_guard lock(mutex_);
    return queriesWithoutTransfer_;
}

std::vector<std::string> ScriptedKestrel::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::vector<uint32_t> ScriptedKestrel::OpenTags() const {
    std::lock_guard lock(mutex_);
    return openTags_;
}
// Returns the first matching item's raw data from the last open, as the list carried it.
std::optional<uintptr_t> ScriptedKestrel::OpenTagValue(uint32_t tag) const {
    std::lock_guard lock(mutex_);
    for (const orvale::TagItem& item : openItems_) {
        if (item.tag == tag) return item.data;
    }
    return std::nullopt;
}
std::string ScriptedKestrel::OpenUrl() const {
    std::lock_guard lock(mutex_);
    return openUrl_;
}
std::string ScriptedKestrel::OpenUserAgent() const {
    std::lock_guard lock(mutex_);
    return openUserAgent_;
}
std::string ScriptedKestrel::OpenProxy() const {
    std::lock_guard lock(mutex_);
    return openProxy_;
}
std::string ScriptedKestrel::OpenNoProxy() const {
    std::lock_guard lock(mutex_);
    return openNoProxy_;
}

std::vector<std::pair<uint64_t, uint64_t>> ScriptedKestrel::Parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
}
int ScriptedKestrel::Begins() const {
    std::lock_guard lock(mutex_);
    return begins_;
}
int ScriptedKestrel::Ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
}

}  // namespace netrill_test
