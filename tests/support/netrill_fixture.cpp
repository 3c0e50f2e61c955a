#include "support/netrill_fixture.h"

#include <chrono>
#include <cstring>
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

}  // namespace

void NetrillTest::SetUp() {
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
    EXPECT_EQ(liveBlocks_, Host().LiveBlocksByLabel()) << "host blocks left behind, by label";
    EXPECT_EQ(liveSockets_, platform::LiveSocketCount()) << "sockets left open";
    EXPECT_EQ(liveProcesses_, platform::LiveProcessCount()) << "processes left running";
    EXPECT_EQ(liveTempFiles_, Host().LiveTempFiles()) << "temporary files left on disk";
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
