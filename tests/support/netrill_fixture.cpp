#include "support/netrill_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/plugin_state.h"
#include "config/config.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "net/connection_pool.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/loopback.h"

namespace {

// Starts the static library's plugin once per process, as Orvale 6 would.
// The information record must outlive the plugin, which keeps its address.
void StartPluginOnce() {
    static orvale::PluginInfo info{};
    static const int32_t started = [] {
        info.hostVersion = 6;
        return netrill::InitPlugin(&info, orvale::Host::Instance().Api());
    }();
    ASSERT_EQ(1, started) << "InitPlugin failed";
}

// ThreadSanitizer's runtime starts a helper thread of its own with the
// process's first thread, and keeps it: start one here, before any count.
// The joined thread itself may stay listed for a moment; the first count
// must not take it in.
void StartRuntimeThreadsOnce() {
    static const bool started = [] {
        const int before = netrill_test::ThreadCount();
        std::thread([] {}).join();
#if defined(__SANITIZE_THREAD__)
        const int kept = 1;
#else
        const int kept = 0;
#endif
        netrill_test::SettledCount(netrill_test::ThreadCount, before + kept);
        return true;
    }();
    (void)started;
}

}  // namespace

namespace netrill_test {

Holdings Holdings::Now() {
    orvale::Host& host = orvale::Host::Instance();
    return {host.LiveBlocksByLabel(), platform::LiveSocketCount(), platform::LiveProcessCount(), host.LiveTempFiles()};
}

std::ostream& operator<<(std::ostream& out, const Holdings& holdings) {
    out << "{sockets " << holdings.sockets << ", processes " << holdings.processes << ", temporary files "
        << holdings.tempFiles << ", blocks";
    for (const auto& [label, count] : holdings.blocks) out << " " << label << ":" << count;
    return out << "}";
}

void NetrillTest::SetUp() {
    StartRuntimeThreadsOnce();
    platform::ClearAllFaults();
    Host().ResetAllocationFaults();
    Host().ResetRecords();
    Host().SetFillPatterns(true);
    Host().SetTempFileNamesOnly(false);
    StartPluginOnce();
    savedSettings_.clear();
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        const netrill::ConfigEntry& entry = netrill::ConfigTable[row];
        savedSettings_.push_back({entry.value, entry.buffer != nullptr ? entry.buffer : ""});
    }
    savedOffset_ = netrill::thePlugin.offset;
    held_ = netrill_test::Holdings::Now();
    openDescriptors_ = netrill_test::OpenDescriptorCount();
    liveThreads_ = netrill_test::ThreadCount();
}

void NetrillTest::TearDown() {
    platform::ClearAllFaults();
    Host().ResetAllocationFaults();
    Host().SetTempFileNamesOnly(false);
    // Put the settings back directly, so that restoring cannot itself fail or
    // leave traces in the host's records.
    for (int row = 0; row < netrill::ConfigSettingCount && row < static_cast<int>(savedSettings_.size()); ++row) {
        netrill::ConfigEntry& entry = netrill::ConfigTable[row];
        entry.value = savedSettings_[row].value;
        if (entry.buffer != nullptr) {
            const std::string& text = savedSettings_[row].text;
            std::memcpy(entry.buffer, text.c_str(), text.size() + 1);
        }
    }
    netrill::thePlugin.offset = savedOffset_;
    // Kept connections outlive the files they served, by design: a test that
    // kept some gives them back here, before anything is counted.
    netrill::EmptyConnectionPool();
    // So do kestrel's, when it is loaded.
    if (const orvale::Plugin* kestrel = Host().Find("kestrel")) {
        if (auto drop = kestrel->EntryAs<void (*)()>("DropKeptConnections")) drop();
    }
    ExpectNothingLeftBehind();
}

void NetrillTest::ExpectNothingLeftBehind(const std::string& context) {
    // The threads of ended workers wait parked for the next file, by design;
    // a worker still running is a process, and counted as one.
    platform::EndParkedThreads();
    const netrill_test::Holdings now = netrill_test::Holdings::Now();
    EXPECT_EQ(held_.blocks, now.blocks) << "host blocks left behind, by label " << context;
    EXPECT_EQ(held_.sockets, now.sockets) << "sockets left open " << context;
    EXPECT_EQ(held_.processes, now.processes) << "processes left running " << context;
    EXPECT_EQ(held_.tempFiles, now.tempFiles) << "temporary files left on disk " << context;
    EXPECT_EQ(openDescriptors_, netrill_test::SettledCount(netrill_test::OpenDescriptorCount, openDescriptors_))
        << "descriptors left open " << context;
    EXPECT_EQ(liveThreads_, netrill_test::SettledCount(netrill_test::ThreadCount, liveThreads_))
        << "threads left running " << context;
}

void NetrillTest::SetSetting(const char* tag, int32_t value) {
    EXPECT_EQ(0, netrill::SetConfigValue(tag, value, nullptr)) << "setting " << tag;
}

void NetrillTest::SetSetting(const char* tag, const char* text) {
    EXPECT_EQ(0, netrill::SetConfigValue(tag, 0, text)) << "setting " << tag;
}

std::string NetrillTest::ReadAllOf(netrill::HttpFile* file, int32_t* last, size_t piece) {
    std::string out;
    std::vector<char> buffer(piece);
    int32_t n;
    while ((n = netrill::ReadFile(file, buffer.data(), static_cast<int32_t>(piece))) > 0) {
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    if (last != nullptr) *last = n;
    return out;
}

bool NetrillTest::WaitForDownloadEnd(netrill::HttpFile* file, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (file->end.done.load(std::memory_order_acquire) != 0) {
            netrill::LockGuard state(file->sync.stateLock);
            if (file->link.client == nullptr) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace netrill_test
