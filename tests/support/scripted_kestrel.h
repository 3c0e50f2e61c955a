// A kestrel whose reads follow a script, for tests of the delegated sequence.
// It stands in the static plugin's kestrel while it lives (taken as start-up
// takes a kestrel, so the plugin asks it about side by side at its first
// delegated open), records
// every call (from the opener and the worker alike) and the open tag list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvale/records.h"

namespace netrill_test {

struct KestrelStep {
    int32_t result = 0;  // 0 running, -1 ended, anything else an error
    std::string bytes;
};

struct KestrelScript {
    int32_t beginResult = 1;
    bool openFails = false;
    uint64_t size = 0;  // what the size query reports
    std::vector<KestrelStep> reads;
    // Once the reads are used up: the end (-1, no bytes), or running with no
    // bytes until Finish().
    bool endAfterReads = true;
    // Reads from this step on wait (running, no bytes) until Release().
    size_t holdAt = SIZE_MAX;
    // What a query for the reason reports.
    std::string reason{};
    // Whether a query for the wait hands one over. Its wait returns once a
    // read has something to give or the wake descriptor is readable.
    bool handsOverWait = false;
    // Whether a query on a transfer's handle says that transfers may run side
    // by side; false: the item goes unanswered, as a kestrel that does not
    // know it leaves it. A query with a null handle is never answered.
    bool sideBySide = false;
    // Parts (KestrelTagPart). With a version, the version query answers it;
    // without, the item goes unanswered and no part is asked for. An open
    // for a part fails, or its reads bring the part's bytes of `partBody`,
    // less `partShortBy` at their end, and then `partResult`.
    std::optional<orvale::KestrelVersion> version{};
    std::string partBody{};
    bool partOpenFails = false;
    int32_t partResult = orvale::KestrelReadEnded;
    size_t partShortBy = 0;
};

// One way a delegated open fails in kestrel's hands: the script, the calls
// the scripted kestrel then sees, and the reason the open gives after the URL.
struct KestrelFailure {
    const char* name;
    KestrelScript script;
    std::vector<std::string> calls;
    std::string reason;
};
// Every way: kestrel refuses to begin, cannot open, or fails before the first
// byte, with or without words (and with words that hold control bytes).
std::vector<KestrelFailure> KestrelFailures();

class ScriptedKestrel {
public:
    explicit ScriptedKestrel(KestrelScript script);
    ~ScriptedKestrel();
    ScriptedKestrel(const ScriptedKestrel&) = delete;
    ScriptedKestrel& operator=(const ScriptedKestrel&) = delete;

    // From now on, reads past the script report the end.
    void Finish() { finished_.store(true); }
    // Lets the reads past KestrelScript::holdAt go on.
    void Release() { released_.store(true); }

    // The calls so far: "Begin", "End", "Open", "Query", "Read", "Close";
    // consecutive reads are recorded once as "Read*".
    std::vector<std::string> Calls() const;
    std::vector<uint32_t> OpenTags() const;
    // The value of an open tag as the list carried it; none when the tag was
    // not in the list.
    std::optional<uintptr_t> OpenTagValue(uint32_t tag) const;
    std::string OpenUrl() const;
    std::string OpenUserAgent() const;
    std::string OpenProxy() const;
    std::string OpenNoProxy() const;
    // The parts asked for so far, {first byte, last byte} of the resource.
    std::vector<std::pair<uint64_t, uint64_t>> Parts() const;
    int Begins() const;  // successful KestrelBegin calls
    int Ends() const;
    // The items of every query, in order.
    std::vector<uint32_t> QueriedTags() const;
    // Queries made with a null handle, outside any transfer, which no
    // kestrel need answer; not in Calls().
    int QueriesWithoutTransfer() const;
    // Calls of the handed-over wait so far, and whether one is under way.
    int Waits() const { return waits_.load(); }
    bool Waiting() const { return waiting_.load(); }

    // The table's entries reach the instance through this.
    static ScriptedKestrel* active;
    // Six entries, as every kestrel has, and not a byte more: they end where
    // an unreadable page begins, so a read past them faults at once.
    orvale::KestrelFunctions* table;

    int32_t Begin();
    int32_t End();
    void* Open(orvale::TagItem* tags);
    int32_t Close(void* handle);
    int32_t Query(orvale::TagItem* tags);
    int32_t QueryWithoutTransfer(orvale::TagItem* tags);
    int32_t Read(void* buffer, uint32_t size, uint32_t* count);
    int32_t Wait(int32_t wakeFd, int32_t timeoutMs);

private:
    void Record(const char* call);
    bool ReadHasSomething() const;  // under mutex_

    KestrelScript script_;
    void* tablePages_ = nullptr;
    orvale::KestrelFunctions* saved_ = nullptr;
    int32_t savedSideBySide_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<uint32_t> openTags_;
    std::vector<uint32_t> queriedTags_;
    std::vector<orvale::TagItem> openItems_;
    std::string openUrl_, openUserAgent_, openProxy_, openNoProxy_;
    std::vector<std::pair<uint64_t, uint64_t>> parts_;
    bool inPart_ = false;  // the reads are the last part's
    std::string partBytes_;
    size_t partOffset_ = 0;
    size_t nextRead_ = 0;
    size_t offsetInRead_ = 0;
    int begins_ = 0, ends_ = 0;
    int queriesWithoutTransfer_ = 0;
    int handle_ = 0;
    std::atomic<bool> finished_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> waits_{0};
    std::atomic<bool> waiting_{false};
};

}  // namespace netrill_test
