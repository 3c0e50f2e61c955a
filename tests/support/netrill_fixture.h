// The fixture for tests that call the plugin's internals through the static
// library: the plugin is started once per process against the host, every test
// starts with no faults switched on and ends with the settings it found, and
// every test must give back what it took (host blocks, sockets, processes,
// temporary files, the process's descriptors and threads). The pool of kept
// connections is emptied at the end of every test, before the counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "orvale/host.h"

namespace netrill {
struct HttpFile;
}

namespace netrill_test {

// What open files take from the host and the platform, at one moment: host
// blocks by label, platform sockets and processes, and temporary files.
struct Holdings {
    std::map<std::string, size_t> blocks;
    int sockets = 0;
    int processes = 0;
    size_t tempFiles = 0;
    static Holdings Now();
    bool operator==(const Holdings& other) const = default;
};
std::ostream& operator<<(std::ostream& out, const Holdings& holdings);

class NetrillTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static orvale::Host& Host() { return orvale::Host::Instance(); }

    // Waits, at most `timeoutMs`, until the file's worker has stored all it
    // will store and let go of the connection, which it does under the file's
    // stateLock; fields the worker wrote before can then be read.
    static bool WaitForDownloadEnd(netrill::HttpFile* file, int timeoutMs = 10000);
    // Reads an open file to the end through the plugin's FRead, `piece` bytes
    // at a time; `last` (when given) gets the read that ended it: 0 or -1.
    static std::string ReadAllOf(netrill::HttpFile* file, int32_t* last = nullptr, size_t piece = 3000);

    // Checks that everything counted at SetUp is back to what it was: host
    // blocks by label, platform sockets and processes, temporary files, and
    // the descriptors and threads of the whole process. Descriptors and threads
    // are given a short while to go, as a thread that was joined may still be
    // listed for a moment. TearDown calls it; a test may call it in between,
    // once whatever it started itself (servers) has stopped.
    void ExpectNothingLeftBehind(const std::string& context = "");

    // Plugin-wide settings through the plugin's own setter; a refusal fails the test.
    static void SetSetting(const char* tag, int32_t value);
    static void SetSetting(const char* tag, const char* text);

private:
    struct SavedSetting {
        int32_t value;
        std::string text;
    };
    std::vector<SavedSetting> savedSettings_;
    uint64_t savedOffset_ = 0;
    Holdings held_;
    int openDescriptors_ = 0;
    int liveThreads_ = 0;
};

}  // namespace netrill_test
