#include "support/netrill_fixture.h"

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "config/config.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "http/http_file.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "plugin/entry.h"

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

// Entries of a /proc directory other than "." and "..".
size_t EntriesOf(const char* path) {
    DIR* directory = ::opendir(path);
    if (directory == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    ::closedir(directory);
    return count;
}

// The count once it equals `expected`, or the last one seen within a second.
size_t SettledCount(const std::function<size_t()>& count, size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t now = count();
    while (now != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = count();
    }
    return now;
}

// ThreadSanitizer's runtime starts a helper thread of its own with the
// process's first thread, and keeps it: start one here, before any count.
void StartRuntimeThreadsOnce() {
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
}

}  // namespace

size_t OpenDescriptorCount() {
    const size_t entries = EntriesOf("/proc/self/fd");
    return entries > 0 ? entries - 1 : 0;  // the directory being read
}

size_t ThreadCount() { return EntriesOf("/proc/self/task"); }

void NetrillTest::SetUp() {
    StartRuntimeThreadsOnce();
    platform::ClearAllFaults();
    Host().ResetAllocationFaults();
    Host().ResetRecords();
    Host().SetFillPatterns(true);
    StartPluginOnce();
    savedSettings_.clear();
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        const netrill::ConfigEntry& entry = netrill::ConfigTable[row];
        savedSettings_.push_back({entry.value, entry.buffer != nullptr ? entry.buffer : ""});
    }
    liveBlocks_ = Host().LiveBlocksByLabel();
    liveSockets_ = platform::LiveSocketCount();
    liveProcesses_ = platform::LiveProcessCount();
    liveTempFiles_ = Host().LiveTempFiles();
    openDescriptors_ = OpenDescriptorCount();
    liveThreads_ = ThreadCount();
}

void NetrillTest::TearDown() {
    platform::ClearAllFaults();
    Host().ResetAllocationFaults();
    // Put the settings back directly, so that restoring cannot itself fail or
    // leave traces in the host's records.
    for (int row = 0; row < netrill::ConfigSettingCount && row < static_cast<int>(savedSettings_.size());
         ++row) {
        netrill::ConfigEntry& entry = netrill::ConfigTable[row];
        entry.value = savedSettings_[row].value;
        if (entry.buffer != nullptr) {
            const std::string& text = savedSettings_[row].text;
            std::memcpy(entry.buffer, text.c_str(), text.size() + 1);
        }
    }
    ExpectNothingLeftBehind();
}

void NetrillTest::ExpectNothingLeftBehind(const std::string& context) {
    EXPECT_EQ(liveBlocks_, Host().LiveBlocksByLabel()) << "host blocks left behind, by label " << context;
    EXPECT_EQ(liveSockets_, platform::LiveSocketCount()) << "sockets left open " << context;
    EXPECT_EQ(liveProcesses_, platform::LiveProcessCount()) << "processes left running " << context;
    EXPECT_EQ(liveTempFiles_, Host().LiveTempFiles()) << "temporary files left on disk " << context;
    EXPECT_EQ(openDescriptors_, SettledCount(OpenDescriptorCount, openDescriptors_))
        << "descriptors left open " << context;
    EXPECT_EQ(liveThreads_, SettledCount(ThreadCount, liveThreads_)) << "threads left running " << context;
}

void NetrillTest::SetSetting(const char* tag, int32_t value) {
    EXPECT_EQ(0, netrill::SetConfigValue(tag, value, nullptr)) << "setting " << tag;
}

void NetrillTest::SetSetting(const char* tag, const char* text) {
    EXPECT_EQ(0, netrill::SetConfigValue(tag, 0, text)) << "setting " << tag;
}

std::string NetrillTest::ReadAllOf(netrill::HttpFile* file) {
    std::string out;
    char buffer[3000];
    for (int32_t n; (n = netrill::ReadFile(file, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
}

bool NetrillTest::WaitForDownloadEnd(netrill::HttpFile* file, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (file->downloadDone.load(std::memory_order_acquire) != 0) {
            netrill::LockGuard state(file->stateLock);
            if (file->client == nullptr) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
