// The delegated sequence against a scripted kestrel: what the worker stores,
// when the download counts as done, the calls it makes and their order, and
// how failures end the open.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/plugin_state.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/loopback.h"
#include "support/netrill_fixture.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::KestrelScript;
using netrill_test::KestrelStep;
using netrill_test::NetrillTest;
using netrill_test::PatternBytes;
using netrill_test::ScriptedKestrel;
using netrill_test::WaitUntil;
using Calls = std::vector<std::string>;

constexpr char Url[] = "https://example.invalid/file.bin";

class DelegatedTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("usekestrel", 1);
    }
    void TearDown() override {
        EXPECT_EQ(netrill::thePlugin.openGate, 1);
        NetrillTest::TearDown();
    }
    static HttpFile* Open(const char* url = Url) {
        return static_cast<HttpFile*>(netrill::FOpen(url, orvale::OpenModeRead, nullptr));
    }
};

TEST_F(DelegatedTest, EmptyReadsThenTheFirstBytesReleaseTheOpener) {
    const std::string body = PatternBytes(0, 500);
    ScriptedKestrel kestrel({1, false, 500, {{0, ""}, {0, ""}, {0, body}}});
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(netrill::thePlugin.openGate, 0);
    EXPECT_EQ(file->framing.contentLength, 500u);
    EXPECT_NE(file->store.ramBuffer, nullptr);
    // The known size is complete with the first store.
    EXPECT_EQ(file->end.done.load(), 1);
    EXPECT_EQ(ReadAllOf(file), body);
    EXPECT_EQ(netrill::CloseFile(file), 1);
    EXPECT_EQ(kestrel.Calls(), (Calls{"End", "Begin", "Open", "Query", "Read*", "Query", "Close", "End", "Begin"}));
    EXPECT_EQ(kestrel.OpenUrl(), Url);
}

TEST_F(DelegatedTest, TheEndBeforeAnyByteLeavesAFileWithoutStore) {
    ScriptedKestrel kestrel({1, false, 0, {}});
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->store.ramBuffer, nullptr);
    EXPECT_EQ(file->store.tempFile, nullptr);
    EXPECT_EQ(file->store.ring, nullptr);
    char buffer[10];
    EXPECT_EQ(netrill::ReadFile(file, buffer, sizeof buffer), 0);
    orvale::FileStatus status{};
    EXPECT_EQ(netrill::StatFile(file, 0, &status), 1);
    EXPECT_EQ(status.size, -1);
    netrill::CloseFile(file);
    EXPECT_EQ(kestrel.Calls(), (Calls{"End", "Begin", "Open", "Query", "Read*", "Close", "End", "Begin"}));
}

TEST_F(DelegatedTest, UnknownSizeGoesToATemporaryFileAndEndsOnlyWithKestrel) {
    KestrelScript script{1, false, 0, {{0, "abc"}, {0, "def"}}};
    script.endAfterReads = false;
    ScriptedKestrel kestrel(script);
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_NE(file->store.tempFile, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(file->end.done.load(), 0);
    kestrel.Finish();
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(file->end.result, netrill::Result::Ok);
    EXPECT_EQ(ReadAllOf(file), "abcdef");
    netrill::CloseFile(file);
}

TEST_F(DelegatedTest, AnUnknownSizeReachesTheEndOnlyOnceKestrelCompletedIt) {
    struct Case {
        const char* name;
        int32_t fileMode;
        int32_t lastResult;  // of the read after "abc" and "def"
        int32_t endOfFile;   // once every byte is read
        int32_t lastRead;    // FRead then
    };
    const Case cases[] = {
        {"completed, file mode", 1, -1, 1, 0},
        {"completed, stream mode", 0, -1, 0, 0},  // a stream of unknown size has no end to tell
        {"failed, file mode", 1, 56, 0, -1},
        {"failed, stream mode", 0, 56, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrelScript script{1, false, 0, {{0, "abc"}, {0, "def"}, {c.lastResult, ""}}};
        script.holdAt = 1;
        ScriptedKestrel kestrel(script);
        SetSetting("filemode", c.fileMode);
        SetSetting("iobufsize", 3);  // a read returns once three bytes are there
        HttpFile* file = Open();
        ASSERT_NE(file, nullptr);
        char buffer[10];
        ASSERT_EQ(netrill::ReadFile(file, buffer, 3), 3);
        EXPECT_EQ(netrill::EndOfFile(file), 0);  // the transfer goes on
        kestrel.Release();
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(ReadAllOf(file), "def");
        EXPECT_EQ(netrill::EndOfFile(file), c.endOfFile);
        EXPECT_EQ(netrill::ReadFile(file, buffer, sizeof buffer), c.lastRead);
        EXPECT_EQ(netrill::CloseFile(file), 1);
    }
}

TEST_F(DelegatedTest, AKnownSizeCompletesWithoutWaitingForTheEnd) {
    KestrelScript script{1, false, 6, {{0, "abc"}, {0, "def"}}};
    script.endAfterReads = false;  // kestrel never reports the end
    ScriptedKestrel kestrel(script);
    SetSetting("tmpfilethreshold", 2);  // a temporary file, filled in two stores
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(ReadAllOf(file), "abcdef");
    EXPECT_EQ(netrill::EndOfFile(file), 1);
    netrill::CloseFile(file);
}

// A kestrel that leaves the version query unanswered cannot tie a part to
// its first answer: a far seek waits for its one transfer, as it always did.
TEST_F(DelegatedTest, AKestrelThatCannotFetchPartsLeavesAFarSeekWaiting) {
    const std::string body = PatternBytes(0, 6000);
    ScriptedKestrel kestrel({1, false, 6000, {{0, body.substr(0, 1000)}, {0, ""}, {-1, body.substr(1000)}}});
    SetSetting("tmpfilethreshold", 2);
    SetSetting("seekrange", 100);
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->ranged.on);
    ASSERT_EQ(netrill::SeekFile(file, 5000, orvale::SeekBeginning), 0);
    EXPECT_EQ(ReadAllOf(file), body.substr(5000));
    netrill::CloseFile(file);
    const std::vector<uint32_t> asked = kestrel.QueriedTags();
    EXPECT_NE(std::find(asked.begin(), asked.end(), orvale::KestrelTagVersion), asked.end());
    const std::vector<std::string> calls = kestrel.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Open"), 1);
}

// A far read's part through kestrel brings its bytes to their place, and the
// holes are filled after it; or the part fails the read that needed it, with
// its bytes and the reason. A part that kestrel ends short is no success.
// Every KestrelBegin is matched by a KestrelEnd.
TEST_F(DelegatedTest, AFarReadsPartThroughKestrelBringsItsBytesOrFailsTheRead) {
    const std::string body = PatternBytes(0, 6000);
    struct Case {
        const char* name;
        bool openFails;
        int32_t result;  // the part's last read
        size_t shortBy;
        std::string reason;  // "": the part comes
    };
    const Case cases[] = {
        {"the part comes", false, orvale::KestrelReadEnded, 0, ""},
        {"kestrel cannot open it", true, orvale::KestrelReadEnded, 0, "bytes 5000-5999: kestrel could not start"},
        {"kestrel fails it", false, 33, 0, "bytes 5000-5999: the server sent bytes 0-999"},
        {"kestrel ends it short", false, orvale::KestrelReadEnded, 10, "bytes 5000-5999: kestrel ended it 10 bytes short"},
    };
    SetSetting("tmpfilethreshold", 2);
    SetSetting("seekrange", 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrelScript script{1, false, 6000, {{0, body.substr(0, 1000)}, {0, body.substr(1000)}}};
        script.holdAt = 1;  // the first transfer brings 1000 bytes, then nothing
        script.reason = "the server sent bytes 0-999";
        script.version = orvale::KestrelVersion{1, orvale::KestrelValidatorEntityTag, 6000, "\"v1\""};
        script.partBody = body;
        script.partOpenFails = c.openFails;
        script.partResult = c.result;
        script.partShortBy = c.shortBy;
        ScriptedKestrel kestrel(script);
        HttpFile* file = Open();
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(file->ranged.on);
        ASSERT_EQ(netrill::SeekFile(file, 5000, orvale::SeekBeginning), 0);
        int32_t last = 0;
        const std::string got = ReadAllOf(file, &last);
        if (c.reason.empty()) {
            EXPECT_EQ(last, 0);
            EXPECT_TRUE(got == body.substr(5000)) << "bytes differ";
            ASSERT_TRUE(WaitForDownloadEnd(file));
            ASSERT_EQ(netrill::SeekFile(file, 0, orvale::SeekBeginning), 6000);
            EXPECT_TRUE(ReadAllOf(file) == body) << "the holes were not filled with the body's bytes";
            using Part = std::pair<uint64_t, uint64_t>;
            EXPECT_EQ(kestrel.Parts(), (std::vector<Part>{{5000, 5999}, {1000, 4999}}));
        } else {
            EXPECT_EQ(last, -1);
            EXPECT_TRUE(got == body.substr(5000, got.size())) << "bytes differ";
            EXPECT_LT(got.size(), 1000u);
            const std::string reason = Host().LastErrorString();
            EXPECT_NE(reason.find("a part of the body could not be fetched"), std::string::npos) << reason;
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
        netrill::CloseFile(file);
        EXPECT_EQ(kestrel.Begins(), kestrel.Ends());
    }
}

TEST_F(DelegatedTest, AFullRingHoldsBackWhatCameWithTheEnd) {
    const std::string body = PatternBytes(0, 300);
    ScriptedKestrel kestrel({1, false, 300, {{-1, body}}});
    SetSetting("filemode", 0);
    SetSetting("streambufsize", 100);
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(file->end.done.load(), 0);  // 200 bytes are still pending
    EXPECT_EQ(ReadAllOf(file), body);
    EXPECT_EQ(file->end.done.load(), 1);
    netrill::CloseFile(file);
}

// kestrel may have only six entries and hand over no wait: at full speed the
// worker then polls it, as when paced, and reads nothing past its table. It
// asks for the wait once, the first time it would wait, and only at full speed.
TEST_F(DelegatedTest, ASixEntryKestrelIsPolledAtFullSpeed) {
    const std::string body = PatternBytes(0, 40000);
    for (int32_t pace : {0, 1}) {
        for (int32_t fileMode : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "pace " << pace << (fileMode ? ", file mode" : ", stream mode"));
            SetSetting("pace", pace);
            SetSetting("filemode", fileMode);
            ScriptedKestrel kestrel(
                {1, false, 40000, {{0, ""}, {0, body.substr(0, 100)}, {0, ""}, {0, ""}, {-1, body.substr(100)}}});
            HttpFile* file = Open();
            ASSERT_NE(file, nullptr);
            EXPECT_TRUE(ReadAllOf(file) == body) << "bytes differ";
            EXPECT_EQ(netrill::CloseFile(file), 1);
            const std::vector<uint32_t> asked =
                pace == 0 ? std::vector<uint32_t>{orvale::KestrelTagSideBySide, orvale::KestrelTagWaitFunction,
                                                  orvale::KestrelTagSize}
                          : std::vector<uint32_t>{orvale::KestrelTagSideBySide, orvale::KestrelTagSize};
            EXPECT_EQ(kestrel.QueriedTags(), asked);
        }
    }
}

// A kestrel that hands over its wait is waited on when it has nothing at full
// speed: the wait ends when kestrel has something, or when the close comes.
TEST_F(DelegatedTest, AtFullSpeedTheWorkerWaitsInTheWaitKestrelHandsOver) {
    SetSetting("pace", 0);
    for (bool kestrelEnds : {true, false}) {
        SCOPED_TRACE(kestrelEnds ? "kestrel ends the transfer" : "the file is closed");
        KestrelScript script{1, false, 0, {{0, "abc"}}};
        script.endAfterReads = false;  // nothing more until Finish()
        script.handsOverWait = true;
        ScriptedKestrel kestrel(script);
        HttpFile* file = Open();
        ASSERT_NE(file, nullptr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!kestrel.Waiting() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(kestrel.Waiting()) << "the worker is not in kestrel's wait";
        if (kestrelEnds) {
            kestrel.Finish();
            ASSERT_TRUE(WaitForDownloadEnd(file, 2000));
            EXPECT_EQ(file->end.result, netrill::Result::Ok);
            EXPECT_EQ(ReadAllOf(file), "abc");
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(netrill::CloseFile(file), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_GE(kestrel.Waits(), 1);
        EXPECT_EQ(kestrel.QueriedTags(), (std::vector<uint32_t>{orvale::KestrelTagSideBySide, orvale::KestrelTagSize,
                                                                orvale::KestrelTagWaitFunction}));
    }
}

TEST_F(DelegatedTest, TheOpenTagList) {
    struct Case {
        const char* proxy;
        const char* userAgent;
        const char* noProxy;
        std::vector<uint32_t> tags;
        const char* httpsProxy = "";
    };
    const Case cases[] = {
        {"", "agent/1", "", {3, 4, 2, 15, 20, 19, 9, 13, 0}},
        {"http://proxy.invalid:3128", "", "", {3, 4, 2, 15, 20, 19, 9, 12, 0}},
        {"http://proxy.invalid:3128", "agent/1", "", {3, 4, 2, 15, 20, 19, 9, 12, 13, 0}},
        {"http://proxy.invalid:3128", "agent/1", "intranet.test, 10.0.0.0/8", {3, 4, 2, 15, 20, 19, 9, 12, 22, 13, 0}},
        {"", "", "*", {3, 4, 2, 15, 20, 19, 9, 22, 0}},
        {"", "", "", {3, 4, 2, 15, 20, 19, 9, 26, 0}, "http://secure-proxy.invalid:3128"},
        {"http://proxy.invalid:3128", "", "", {3, 4, 2, 15, 20, 19, 9, 12, 26, 0}, "secure-proxy.invalid:3128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "proxy '" << c.proxy << "' useragent '" << c.userAgent << "' noproxy '"
                                        << c.noProxy << "'");
        SetSetting("proxy", c.proxy);
        SetSetting("useragent", c.userAgent);
        SetSetting("noproxy", c.noProxy);
        SetSetting("httpsproxy", c.httpsProxy);
        ScriptedKestrel kestrel({1, false, 1, {{0, "x"}}});
        HttpFile* file = Open();
        ASSERT_NE(file, nullptr);
        // The text lives in the file's record: read while the file is open.
        const std::optional<uintptr_t> httpsProxy = kestrel.OpenTagValue(orvale::KestrelTagHttpsProxy);
        EXPECT_EQ(httpsProxy.has_value() ? reinterpret_cast<const char*>(*httpsProxy) : "", std::string(c.httpsProxy));
        netrill::CloseFile(file);
        EXPECT_EQ(kestrel.OpenTags(), c.tags);
        EXPECT_EQ(kestrel.OpenProxy(), c.proxy);
        EXPECT_EQ(kestrel.OpenUserAgent(), c.userAgent);
        EXPECT_EQ(kestrel.OpenNoProxy(), c.noProxy);
    }
}

// What a delegated open hands kestrel is checked as the direct way checks
// it: a text that could split a header, or a proxy the direct way would
// refuse, fails the open before kestrel hears of it.
TEST_F(DelegatedTest, ATextThatCouldReachTheWireUncheckedNeverReachesKestrel) {
    struct Case {
        const char* tag;
        const char* text;
        std::string reason;
    };
    const Case cases[] = {
        {"useragent", "ua\r\nX-Evil: 1", "the \"useragent\" setting holds a control character"},
        {"proxy", "http://127.0.0.1:3128/\r\nX-Evil: 1", "the \"proxy\" setting holds a control character"},
        {"proxy", "socks5://127.0.0.1:1080", "the \"proxy\" setting names a scheme other than http://"},
        // The split's own words follow.
        {"proxy", "127.0.0.1:99999", "the \"proxy\" setting: "},
        {"proxy", "http://user@127.0.0.1:3128", "the \"proxy\" setting: "},
        {"noproxy", "a.test,\r\nb.test", "the \"noproxy\" setting holds a control character"},
        {"httpsproxy", "http://127.0.0.1:3128/\r\nX-Evil: 1", "the \"httpsproxy\" setting holds a control character"},
        {"httpsproxy", "socks5://127.0.0.1:1080", "the \"httpsproxy\" setting names a scheme other than http://"},
        {"httpsproxy", "http://user@127.0.0.1:3128", "the \"httpsproxy\" setting: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag + std::string(" ") + c.text);
        SetSetting("useragent", "Netrill.opx");
        SetSetting("proxy", "");
        SetSetting("noproxy", "");
        SetSetting("httpsproxy", "");
        SetSetting(c.tag, c.text);
        ScriptedKestrel kestrel({1, false, 1, {{0, "x"}}});
        Host().ResetRecords();
        HttpFile* file = Open();
        EXPECT_EQ(file, nullptr);
        if (file != nullptr) netrill::CloseFile(file);
        EXPECT_EQ(kestrel.Calls(), Calls{});
        const std::string reason = Host().LastErrorString();
        EXPECT_EQ(reason.rfind(std::string(Url) + ": " + c.reason, 0), 0u) << reason;
        EXPECT_EQ(netrill::thePlugin.openGate, 1);
    }
}

TEST_F(DelegatedTest, FailedOpensBalanceTheirCallsAndNameTheUrl) {
    for (const netrill_test::KestrelFailure& c : netrill_test::KestrelFailures()) {
        SCOPED_TRACE(c.name);
        ScriptedKestrel kestrel(c.script);
        Host().ResetRecords();
        EXPECT_EQ(Open(), nullptr);
        EXPECT_EQ(kestrel.Calls(), c.calls);
        // The URL, then why.
        EXPECT_EQ(Host().LastErrorString(), std::string(Url) + ": " + c.reason);
        EXPECT_EQ(netrill::thePlugin.openGate, 1);
    }
}

TEST_F(DelegatedTest, NoBufferNoKestrel) {
    ScriptedKestrel kestrel({1, false, 1, {{0, "x"}}});
    Host().FailAllocationsLabelled("customio");
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(kestrel.Calls(), (Calls{"End", "Begin"}));  // only the opener's pair
}

TEST_F(DelegatedTest, AReadErrorAfterTheFirstByteKeepsWhatArrived) {
    ScriptedKestrel kestrel({1, false, 0, {{0, "abc"}, {0, "de"}, {56, ""}}});
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(file->end.result, netrill::Result::Kestrel);
    EXPECT_EQ(file->end.kestrelError, 56);
    EXPECT_EQ(ReadAllOf(file), "abcde");
    char buffer[10];
    EXPECT_EQ(netrill::ReadFile(file, buffer, sizeof buffer), -1);
    EXPECT_EQ(Host().LastErrorString(), "the body ended early after 5 bytes: kestrel reported error 56");
    netrill::CloseFile(file);
}

TEST_F(DelegatedTest, AnEarlyEndGivesKestrelsWords) {
    KestrelScript script{1, false, 10, {{0, "abc"}, {18, ""}}};
    script.reason = "transfer closed with 7 bytes remaining to read";
    ScriptedKestrel kestrel(script);
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(ReadAllOf(file), "abc");
    char buffer[10];
    EXPECT_EQ(netrill::ReadFile(file, buffer, sizeof buffer), -1);
    EXPECT_EQ(Host().LastErrorString(),
              "the body ended early after 3 of 10 bytes: transfer closed with 7 bytes remaining to read");
    netrill::CloseFile(file);
}

TEST_F(DelegatedTest, CloseDuringATransferStopsTheWorkerFirst) {
    KestrelScript script{1, false, 0, {{0, "abc"}}};
    script.endAfterReads = false;
    ScriptedKestrel kestrel(script);
    HttpFile* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->end.done.load(), 0);
    EXPECT_EQ(netrill::CloseFile(file), 1);
    EXPECT_EQ(kestrel.Calls(),
              (Calls{"End", "Begin", "Open", "Query", "Read*", "Query", "Read*", "Close", "End", "Begin"}));
    EXPECT_EQ(kestrel.Begins(), kestrel.Ends());
}

// A kestrel that does not say its transfers run side by side.
TEST_F(DelegatedTest, OneDelegatedFileAtATime) {
    ScriptedKestrel kestrel({1, false, 1, {{0, "x"}}});
    HttpFile* first = Open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kestrel.QueriesWithoutTransfer(), 0);  // asked on the transfer, and it said nothing
    EXPECT_EQ(Open(), nullptr);
    // While the gate is shut no open gets through, delegated or not.
    netrill_test::ScriptedServer server({{netrill_test::Step::Send(netrill_test::OkResponse("y"))}});
    SetSetting("usekestrel", 0);
    EXPECT_EQ(Open(server.Url().c_str()), nullptr);
    netrill::CloseFile(first);
    HttpFile* direct = Open(server.Url().c_str());
    ASSERT_NE(direct, nullptr);
    netrill::CloseFile(direct);
    SetSetting("usekestrel", 1);
    HttpFile* second = Open();
    ASSERT_NE(second, nullptr);
    netrill::CloseFile(second);
}

// While a delegated open still waits for its first bytes, a second delegated
// open on another thread, and a direct one, are kept out at once: the gate
// shut when the first was to be delegated, not when its bytes came.
TEST_F(DelegatedTest, AnOpenToBeDelegatedShutsTheGateBeforeItsTransferStarts) {
    ScriptedKestrel kestrel({.size = 1, .reads = {{0, "x"}}, .holdAt = 0});
    HttpFile* first = nullptr;
    std::thread firstOpener([&] { first = Open(); });
    ASSERT_TRUE(WaitUntil([&] {
        const Calls calls = kestrel.Calls();
        return std::find(calls.begin(), calls.end(), "Open") != calls.end();
    }));
    HttpFile* second = nullptr;
    std::atomic<bool> secondDone{false};
    std::thread secondOpener([&] {
        second = Open();
        secondDone.store(true);
    });
    // The second open either returns at once, or reaches kestrel.
    EXPECT_TRUE(WaitUntil([&] { return secondDone.load() || kestrel.Begins() > 1; }));
    EXPECT_EQ(kestrel.Begins(), 1) << "two transfers at once in a kestrel that runs one";
    netrill_test::ScriptedServer server({{netrill_test::Step::Send(netrill_test::OkResponse("y"))}});
    orvale::OpenOption direct{nullptr, "usekestrel", nullptr, 0, 0.0};
    orvale::TagItem tags[] = {{orvale::TagOpenOptions, reinterpret_cast<uintptr_t>(&direct)}, {orvale::TagEnd, 0}};
    HttpFile* beside = static_cast<HttpFile*>(netrill::FOpen(server.Url().c_str(), orvale::OpenModeRead, tags));
    EXPECT_EQ(beside, nullptr) << "a direct open beside a delegated one";
    kestrel.Release();
    firstOpener.join();
    secondOpener.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    for (HttpFile* file : {first, second, beside}) {
        if (file != nullptr) netrill::CloseFile(file);
    }
    // The gate opens with the close of the file that shut it, and not before.
    EXPECT_EQ(netrill::thePlugin.openGate, 1);
}

// A kestrel that says so, asked once on the first delegated transfer: the
// gate stays open for delegated and direct opens beside a delegated file.
TEST_F(DelegatedTest, AKestrelThatRunsTransfersSideBySideLetsEveryOpenIn) {
    ScriptedKestrel kestrel({.size = 1, .reads = {{0, "x"}}, .sideBySide = true});
    HttpFile* first = Open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(netrill::thePlugin.openGate, 1);
    // The script's one read went to the first file; the second one's
    // transfer ends at once, empty.
    HttpFile* second = Open();
    ASSERT_NE(second, nullptr);
    netrill_test::ScriptedServer server({{netrill_test::Step::Send(netrill_test::OkResponse("y"))}});
    SetSetting("usekestrel", 0);
    HttpFile* direct = Open(server.Url().c_str());
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(ReadAllOf(direct), "y");
    EXPECT_EQ(ReadAllOf(first), "x");
    EXPECT_EQ(ReadAllOf(second), "");
    for (HttpFile* file : {direct, second, first}) EXPECT_EQ(netrill::CloseFile(file), 1);
    EXPECT_EQ(kestrel.QueriesWithoutTransfer(), 0);  // never with a null handle
    std::vector<uint32_t> tags = kestrel.QueriedTags();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), orvale::KestrelTagSideBySide), 1) << "not again with each open";
    EXPECT_EQ(kestrel.Begins(), kestrel.Ends());
}

}  // namespace
