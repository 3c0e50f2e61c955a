// Every fallible call of a whole file's life made to fail, one at a time. A
// scenario (an open, reads to the end, a close) runs once cleanly to count its
// host allocations and its platform calls of each kind that can fail; then it
// runs once for each of those calls failing alone (transient) and once for it
// and every later call of its kind failing (persistent). Each run must end as
// a failure may end: the open fails with a reason, or the body is read whole,
// or a prefix of it is read and the read then returns -1 with a reason. The
// fixture checks after every run that nothing is left behind.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileio/fileio.h"
#include "orvale/records.h"
#include "platform/faults.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::KestrelScript;
using netrill_test::NetrillTest;
using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::Script;
using netrill_test::ScriptedKestrel;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using platform::Fault;

constexpr int FaultKinds = static_cast<int>(Fault::Count);
constexpr int32_t TimeoutMs = 300;
// A run still going after this long hangs: every wait in it is bounded by
// "timeout", and a run makes at most a few of them one after the other.
constexpr int HangSeconds = 10;

const char* const FaultNames[] = {
    "OpenDosLibrary", "GetDosInterface", "OpenSocketLibrary", "GetSocketInterface", "AllocVec",
    "CreateMsgPort",  "CreateIORequest", "OpenTimerDevice",   "CreateProcess",      "SocketCreate",
    "ReleaseSocket",  "ObtainSocket",    "FileOpen",          "FileRead",           "FileWrite",
    "FileUnlink",     "CreateEvent",     "SocketConnect",     "SocketSend",         "SocketReceive",
    "HostLookup",     "SocketWait",      "SocketSendBlocked",
};
static_assert(sizeof FaultNames / sizeof FaultNames[0] == FaultKinds, "a fault kind has no name");

// The calls one clean run made: host allocations, then each platform kind.
struct CallCounts {
    uint64_t allocations = 0;
    uint64_t failedAllocations = 0;
    std::array<int, FaultKinds> platform{};
};

// One fallible call made to fail: a host allocation (`kind` < 0) or a
// platform call of that kind, the nth of its kind in the run.
struct FaultPoint {
    int kind;
    int nth;
    bool persistent;
};

std::string Describe(const FaultPoint& point) {
    const std::string what = point.kind < 0 ? "HostAlloc" : FaultNames[point.kind];
    return what + " #" + std::to_string(point.nth) + (point.persistent ? " and later" : " alone");
}

void Arm(const FaultPoint& point) {
    orvale::Host& host = orvale::Host::Instance();
    const auto nth = static_cast<uint64_t>(point.nth);
    const auto fault = static_cast<Fault>(std::max(point.kind, 0));
    if (point.kind < 0 && point.persistent) {
        host.FailAllocationsFrom(nth);
    } else if (point.kind < 0) {
        host.FailNthAllocation(nth);
    } else if (point.persistent) {
        platform::FailFrom(fault, point.nth);
    } else {
        platform::FailNth(fault, point.nth);
    }
}

// Ends the process if a run outlasts its bound: a hang must not pass as a
// slow run, and a stuck test would hold up the whole suite.
class Watchdog {
public:
    Watchdog(std::string what, int seconds) : what_(std::move(what)), thread_([this, seconds] { Watch(seconds); }) {}
    ~Watchdog() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        doneSignal_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch(int seconds) {
        std::unique_lock guard(lock_);
        if (doneSignal_.wait_for(guard, std::chrono::seconds(seconds), [this] { return done_; })) return;
        std::fprintf(stderr, "fault sweep: the run with %s hangs\n", what_.c_str());
        std::abort();
    }

    std::string what_;
    std::mutex lock_;
    std::condition_variable doneSignal_;
    bool done_ = false;
    std::thread thread_;
};

// What a scenario serves and how it opens: either scripted connections or a
// scripted kestrel, the settings for the open, and the body a clean run reads.
struct Scenario {
    const char* name;
    std::vector<std::pair<const char*, int32_t>> settings;
    std::string body;
    std::function<std::vector<Script>(const std::string& body)> scripts;  // null: delegated
    std::function<std::string(uint16_t port)> url;
    bool statCopy = false;  // FStat with the name copied before the reads
    // With scripts: they redirect to https://, and a scripted kestrel serves the body.
    bool redirectedToKestrel = false;
    // Random access: the first `farFrom` bytes are read, then the body's end
    // from `farFrom` + `farGap` on (a part of its own), then the rest.
    uint64_t farFrom = 0;
    uint64_t farGap = 0;
};

std::string ChunkedResponse(const std::string& body) {
    std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0, piece = 1000; at < body.size(); at += piece, piece += 700) {
        response += netrill_test::Chunk(body.substr(at, piece));
    }
    return response + "0\r\n\r\n";
}

std::string LocalUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/file"; }

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> scenarios = {
        {"redirect, file mode",
         {{"filemode", 1}},
         PatternBytes(0, 6000),
         [](const std::string& body) {
             return std::vector<Script>{
                 {Step::Send("HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n")},
                 {Step::Send(OkResponse(body), 1500)}};
         },
         [](uint16_t port) { return "http://localhost:" + std::to_string(port) + "/file"; }},
        {"stream mode",
         {{"filemode", 0}, {"streambufsize", 4096}, {"iobufsize", 1024}},
         PatternBytes(7, 20000),
         [](const std::string& body) { return std::vector<Script>{{Step::Send(OkResponse(body), 3000)}}; },
         LocalUrl},
        {"chunked into a temporary file",
         {{"filemode", 1}},
         PatternBytes(3, 9000),
         [](const std::string& body) { return std::vector<Script>{{Step::Send(ChunkedResponse(body), 2500)}}; },
         LocalUrl},
        {"delegated",
         {{"usekestrel", 1}},
         PatternBytes(11, 5000),
         nullptr,
         [](uint16_t) { return std::string("https://example.invalid/file.bin"); }},
        {"FStat with a copied name",
         {{"filemode", 1}},
         PatternBytes(5, 3000),
         [](const std::string& body) { return std::vector<Script>{{Step::Send(OkResponse(body))}}; },
         LocalUrl,
         true},
        {"redirect to https, through kestrel",
         {{"filemode", 1}},
         PatternBytes(13, 5000),
         [](const std::string&) {
             return std::vector<Script>{{Step::Send(netrill_test::FoundResponse("https://example.invalid/file.bin"))}};
         },
         LocalUrl,
         false,
         true},
        {"a drop resumed, file mode",
         {{"filemode", 1}, {"retries", 2}},
         PatternBytes(17, 7000),
         [](const std::string& body) {
             const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 7000\r\nETag: \"e\"\r\n\r\n";
             const std::string rest =
                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2500-6999/7000\r\n"
                 "Content-Length: 4500\r\nETag: \"e\"\r\n\r\n" +
                 body.substr(2500);
             return std::vector<Script>{{Step::Send(head + body.substr(0, 2500))}, {Step::Send(rest, 1500)}};
         },
         LocalUrl},
        // The content from the offset 100: the first answer is the part from
        // byte 99, the byte before the offset dropped; the resume's part is
        // chunked and must add up to its range.
        {"an offset's part resumed in chunks, stream mode",
         {{"filemode", 0}, {"retries", 2}, {"offset", 100}, {"streambufsize", 4096}},
         PatternBytes(100, 6000),
         [](const std::string& body) {
             const std::string head =
                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 99-6099/6100\r\n"
                 "Content-Length: 6001\r\nETag: \"e\"\r\n\r\n?";
             const std::string rest =
                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2600-6099/6100\r\n"
                 "Transfer-Encoding: chunked\r\nETag: \"e\"\r\n\r\n" +
                 netrill_test::ChunkedBody(body.substr(2500), 900);
             return std::vector<Script>{{Step::Send(head + body.substr(0, 2500))}, {Step::Send(rest, 1500)}};
         },
         LocalUrl},
        // A far read fetches the body's end by a range of its own, the first
        // answer is left, and the hole is fetched by a closed range.
        {"a far read by range, file mode",
         {{"filemode", 1}, {"seekrange", 1000}, {"partialreads", 1}, {"tmpfilethreshold", 1000}},
         PatternBytes(19, 20000),
         [](const std::string& body) {
             const std::string tag = "ETag: \"e\"\r\n";
             const std::string head =
                 "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\nAccept-Ranges: bytes\r\n" + tag + "\r\n";
             const std::string end = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 19000-19999/20000\r\n"
                                     "Content-Length: 1000\r\nConnection: close\r\n" +
                                     tag + "\r\n" + body.substr(19000);
             const std::string hole = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2000-18999/20000\r\n"
                                      "Content-Length: 17000\r\nConnection: close\r\n" +
                                      tag + "\r\n" + body.substr(2000, 17000);
             return std::vector<Script>{{Step::Send(head + body.substr(0, 2000)), Step::Hold()},
                                        {Step::Send(end)},
                                        {Step::Send(hole, 3000)}};
         },
         LocalUrl,
         false,
         false,
         2000,
         17000},
    };
    return scenarios;
}

KestrelScript DelegatedScript(const std::string& body) {
    KestrelScript script{1, false, body.size(), {}};
    for (size_t at = 0; at < body.size(); at += 1200) script.reads.push_back({0, body.substr(at, 1200)});
    return script;
}

class FaultSweep : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", TimeoutMs);
    }

    // One run of the scenario with whatever switches are armed (none: the
    // clean run, which must read the whole body).
    // Gives the calls the run made.
    CallCounts RunOnce(const Scenario& scenario, const FaultPoint* point);
    // Reads to the end or the first failure, and checks how it ended.
    void ReadAndCheck(HttpFile* file, const Scenario& scenario);
    // The random-access life: the start, the far end, then the rest between.
    void ReadFarAndCheck(HttpFile* file, const Scenario& scenario);
    // Reads [from, to) as far as it goes; false once a read fails (-1, with a
    // reason) or ends early.
    bool ReadSpan(HttpFile* file, const Scenario& scenario, uint64_t from, uint64_t to);
    void StatAndCheck(HttpFile* file, const std::string& url);
    CallCounts CleanRun(const Scenario& scenario);
    void SweepAtPace(const Scenario& scenario, int pace);
    // At full speed and at the default pace, whose worker also rests on its timer.
    void Sweep(const Scenario& scenario) {
        for (int pace : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "pace " << pace);
            SweepAtPace(scenario, pace);
            if (HasFatalFailure()) return;
        }
    }

    bool clean_ = false;
};

CallCounts FaultSweep::RunOnce(const Scenario& scenario, const FaultPoint* point) {
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<ScriptedKestrel> kestrel;
    if (scenario.scripts) server = std::make_unique<ScriptedServer>(scenario.scripts(scenario.body));
    if (!scenario.scripts || scenario.redirectedToKestrel) {
        kestrel = std::make_unique<ScriptedKestrel>(DelegatedScript(scenario.body));
    }
    const std::string url = scenario.url(server ? server->Port() : 0);
    {
        Watchdog watchdog(point ? Describe(*point) : "no fault", HangSeconds);
        platform::ClearAllFaults();
        Host().ResetAllocationFaults();
        Host().ResetRecords();
        if (point != nullptr) Arm(*point);
        auto* file = static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
        if (file == nullptr) {
            EXPECT_FALSE(clean_) << "the clean run's open failed: " << Host().LastErrorString();
            EXPECT_NE(Host().LastErrorString(), "") << "an open failed without a reason";
        } else {
            if (scenario.statCopy) StatAndCheck(file, url);
            ReadAndCheck(file, scenario);
            EXPECT_EQ(netrill::CloseFile(file), 1);
        }
    }
    CallCounts counts;
    counts.allocations = Host().AllocationCount();
    counts.failedAllocations = Host().FailedAllocationCount();
    for (int kind = 0; kind < FaultKinds; ++kind)
        counts.platform[kind] = platform::FaultCallCount(static_cast<Fault>(kind));
    platform::ClearAllFaults();
    Host().ResetAllocationFaults();
    server.reset();
    kestrel.reset();
    ExpectNothingLeftBehind();
    return counts;
}

void FaultSweep::StatAndCheck(HttpFile* file, const std::string& url) {
    orvale::FileStatus status{};
    const uint64_t failedBefore = Host().FailedAllocationCount();
    const int32_t result = netrill::StatFile(file, orvale::StatFlagCopyName, &status);
    const bool copyRefused = Host().FailedAllocationCount() > failedBefore;
    if (result == 0) {
        EXPECT_TRUE(copyRefused) << "FStat returned 0 though its name copy was allocated";
        EXPECT_EQ(status.name, nullptr);
        return;
    }
    EXPECT_EQ(result, 1);
    ASSERT_NE(status.name, nullptr);
    EXPECT_EQ(std::string(status.name), url);
    Host().Api()->system->HostFree(const_cast<char*>(status.name));
}

void FaultSweep::ReadAndCheck(HttpFile* file, const Scenario& scenario) {
    Host().ResetRecords();
    if (scenario.farGap != 0) return ReadFarAndCheck(file, scenario);
    int32_t n;
    const std::string got = ReadAllOf(file, &n, 1500);
    ASSERT_LE(got.size(), scenario.body.size()) << "more bytes than the body has";
    EXPECT_TRUE(got == scenario.body.substr(0, got.size())) << "bytes differ from the body's within " << got.size();
    if (n == 0) {
        EXPECT_EQ(got.size(), scenario.body.size()) << "a short body ended as if whole";
        return;
    }
    EXPECT_EQ(n, -1);
    EXPECT_FALSE(clean_) << "the clean run's read failed: " << Host().LastErrorString();
    EXPECT_NE(Host().LastErrorString(), "") << "a read failed without a reason";
}

bool FaultSweep::ReadSpan(HttpFile* file, const Scenario& scenario, uint64_t from, uint64_t to) {
    if (netrill::SeekFile(file, static_cast<int64_t>(from), orvale::SeekBeginning) < 0) {
        ADD_FAILURE() << "a seek to " << from << " was refused";
        return false;
    }
    char buffer[1500];
    for (uint64_t at = from; at < to;) {
        const int32_t n =
            netrill::ReadFile(file, buffer, static_cast<int32_t>(std::min<uint64_t>(sizeof buffer, to - at)));
        if (n <= 0) {
            EXPECT_FALSE(clean_) << "the clean run's read at " << at << " gave " << n << ": "
                                 << Host().LastErrorString();
            if (n < 0) {
                EXPECT_NE(Host().LastErrorString(), "") << "a read failed without a reason";
            }
            return false;
        }
        EXPECT_TRUE(std::string(buffer, static_cast<size_t>(n)) == scenario.body.substr(at, static_cast<size_t>(n)))
            << "bytes differ from the body's at " << at;
        at += static_cast<uint64_t>(n);
    }
    return true;
}

void FaultSweep::ReadFarAndCheck(HttpFile* file, const Scenario& scenario) {
    const uint64_t size = scenario.body.size();
    const uint64_t far = scenario.farFrom + scenario.farGap;
    if (!ReadSpan(file, scenario, 0, scenario.farFrom)) return;
    if (!ReadSpan(file, scenario, far, size)) return;
    ReadSpan(file, scenario, scenario.farFrom, far);
}

CallCounts FaultSweep::CleanRun(const Scenario& scenario) {
    clean_ = true;
    const CallCounts counts = RunOnce(scenario, nullptr);
    clean_ = false;
    return counts;
}

void FaultSweep::SweepAtPace(const Scenario& scenario, int pace) {
    SetSetting("pace", pace);
    for (const auto& [tag, value] : scenario.settings) SetSetting(tag, value);
    const CallCounts counts = CleanRun(scenario);
    std::vector<FaultPoint> points;
    for (int n = 1; n <= static_cast<int>(counts.allocations); ++n)
        for (bool persistent : {false, true}) points.push_back({-1, n, persistent});
    std::string summary = std::string(scenario.name) + ", pace " + std::to_string(pace) + ": HostAlloc " +
                          std::to_string(counts.allocations);
    for (int kind = 0; kind < FaultKinds; ++kind) {
        if (counts.platform[kind] == 0) continue;
        summary += ", " + std::string(FaultNames[kind]) + " " + std::to_string(counts.platform[kind]);
        for (int n = 1; n <= counts.platform[kind]; ++n)
            for (bool persistent : {false, true}) points.push_back({kind, n, persistent});
    }
    int fired = 0;
    double slowestMs = 0;
    for (const FaultPoint& point : points) {
        SCOPED_TRACE(Describe(point));
        const auto start = std::chrono::steady_clock::now();
        const CallCounts run = RunOnce(scenario, &point);
        slowestMs = std::max(
            slowestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (HasFatalFailure()) return;
        const bool failed = point.kind < 0 ? run.failedAllocations > 0 : run.platform[point.kind] >= point.nth;
        // The path up to the first call of a kind is the clean run's, so that
        // call is always reached; later ones may not be once a run fails.
        if (point.nth == 1) {
            EXPECT_TRUE(failed) << "the switch never made a call fail";
        }
        fired += failed ? 1 : 0;
    }
    std::printf("%s; %zu runs, %d of them with a call failing; the slowest took %.0f ms (\"timeout\" %d ms)\n",
                summary.c_str(), points.size(), fired, slowestMs, TimeoutMs);
}

TEST_F(FaultSweep, RedirectedOpenReadInFileMode) { Sweep(Scenarios()[0]); }
TEST_F(FaultSweep, StreamModeRead) { Sweep(Scenarios()[1]); }
TEST_F(FaultSweep, ChunkedBodyIntoATemporaryFile) { Sweep(Scenarios()[2]); }
TEST_F(FaultSweep, DelegatedOpenRead) { Sweep(Scenarios()[3]); }
TEST_F(FaultSweep, StatWithACopiedNameOnAnOpenFile) { Sweep(Scenarios()[4]); }
TEST_F(FaultSweep, OpenRedirectedToHttpsThroughKestrel) { Sweep(Scenarios()[5]); }
TEST_F(FaultSweep, ADropResumed) { Sweep(Scenarios()[6]); }
TEST_F(FaultSweep, AnOffsetsPartResumedInChunks) { Sweep(Scenarios()[7]); }
TEST_F(FaultSweep, AFarReadByRange) { Sweep(Scenarios()[8]); }

}  // namespace
