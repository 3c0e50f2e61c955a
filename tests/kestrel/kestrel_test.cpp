// The real kestrel end to end: kestrel.opx is loaded before netrill.opx, as
// Orvale would, and files opened with "usekestrel" are fetched by libcurl.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/plugin_state.h"
#include "fileio/fileio.h"
#include "kestrel/kestrel_fixture.h"
#include "plugin/entry.h"
#include "support/https_server.h"
#include "support/scripted_server.h"
#include "support/static_server.h"

namespace {

using netrill_test::FoundResponse;
using netrill_test::HttpsServer;
using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using netrill_test::TrustedCa;

class KestrelTest : public netrill_test::KestrelFileTest {
protected:
    static std::unique_ptr<orvale::File> OpenDelegated(const std::string& url,
                                                       std::vector<orvale::Option> options = {}) {
        options.push_back(Number("usekestrel", 1));
        return Open(url, options);
    }
};

TEST_F(KestrelTest, HttpAndFileUrlsByteForByteInBothModes) {
    netrill_test::StaticServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    const uint64_t size = (2 << 20) + 12345;
    ASSERT_TRUE(server.AddPatternFile("body.bin", size));
    const std::string expected = PatternBytes(0, size);
    for (const std::string& url : {server.Url("body.bin"), "file://" + server.Directory() + "/body.bin"}) {
        for (int32_t fileMode : {1, 0}) {
            for (int32_t pace : {1, 0}) {
                SCOPED_TRACE(url + (fileMode ? ", file mode" : ", stream mode") + ", pace " + std::to_string(pace));
                auto file = OpenDelegated(
                    url, {Number("filemode", fileMode), Number("streambufsize", 65536), Number("pace", pace)});
                ASSERT_NE(file, nullptr);
                int32_t reported = 0;
                file->Stat(0, &reported, nullptr);
                EXPECT_EQ(reported, fileMode ? static_cast<int32_t>(size) : -1);  // kestrel knew the size
                std::string got = ReadAll(*file, 50000);
                ASSERT_EQ(got.size(), size);
                EXPECT_TRUE(got == expected) << "bytes differ";
                EXPECT_EQ(file->Eof(), 1);
            }
        }
    }
}

TEST_F(KestrelTest, FileUrlsOfEverySizeAroundItsReadWindow) {
    netrill_test::StaticServer server;  // only for its directory
    ASSERT_TRUE(server.Running()) << server.Error();
    for (uint64_t size :
         {uint64_t{0}, uint64_t{1}, uint64_t{262143}, uint64_t{262144}, uint64_t{262145}, uint64_t{3 * 262144}}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        ASSERT_TRUE(server.AddPatternFile(name, size));
        auto file = OpenDelegated("file://" + server.Directory() + "/" + name);
        ASSERT_NE(file, nullptr);
        std::string got = ReadAll(*file, 70000);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == PatternBytes(0, size)) << "bytes differ";
    }
}

TEST_F(KestrelTest, MissingFilesFailTheOpen) {
    netrill_test::StaticServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    EXPECT_EQ(OpenDelegated(server.Url("missing.bin")), nullptr);
    EXPECT_EQ(OpenDelegated("file://" + server.Directory() + "/missing.bin"), nullptr);
    EXPECT_EQ(OpenDelegated("nosuchscheme://x/y"), nullptr);
    // The gate opens again after each failure.
    ASSERT_TRUE(server.AddPatternFile("there.bin", 10));
    EXPECT_NE(OpenDelegated(server.Url("there.bin")), nullptr);
}

TEST_F(KestrelTest, HonoursTheOpenSettings) {
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
    const std::string moved = "HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 5\r\n\r\nmoved";
    {
        ScriptedServer server({{Step::Send(notFound)}, {Step::Send(notFound)}});
        EXPECT_EQ(OpenDelegated(server.Url()), nullptr);  // "fail404" on
        auto file = OpenDelegated(server.Url(), {Number("fail404", 0)});
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ReadAll(*file, 100), "gone");
        EXPECT_EQ(file->Eof(), 1);
    }
    {
        ScriptedServer server({{Step::Send(moved)}, {Step::Send(OkResponse("there"))}, {Step::Send(moved)}});
        auto followed = OpenDelegated(server.Url("/a"), {{"useragent", orvale::ScriptValue::String("probe/9")}});
        ASSERT_NE(followed, nullptr);
        EXPECT_EQ(ReadAll(*followed, 100), "there");
        followed->Close();  // one delegated file at a time
        auto notFollowed = OpenDelegated(server.Url("/a"), {Number("redir", 0)});
        ASSERT_NE(notFollowed, nullptr);
        EXPECT_EQ(ReadAll(*notFollowed, 100), "moved");
        ASSERT_EQ(server.Requests().size(), 3u);
        EXPECT_EQ(server.Requests()[1].rfind("GET /b HTTP/1.1\r\n", 0), 0u) << server.Requests()[1];
        EXPECT_NE(server.Requests()[0].find("User-Agent: probe/9\r\n"), std::string::npos) << server.Requests()[0];
    }
}

// kestrel takes "noproxy" as it is: a host it names is reached directly,
// any other through the proxy, and an address never matches by its end.
TEST_F(KestrelTest, HonoursNoProxy) {
    struct Row {
        const char* noProxy;
        bool direct;
    };
    const Row rows[] = {{"127.0.0.1", true}, {"127.0.0.0/8", true}, {"0.0.1", false}, {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.noProxy);
        ScriptedServer origin({{Step::Send(OkResponse("direct"))}});
        ScriptedServer proxy({{Step::Send(OkResponse("via"))}});
        auto file = OpenDelegated(origin.Url("/x"), {{"proxy", orvale::ScriptValue::String(proxy.Url())},
                                                     {"noproxy", orvale::ScriptValue::String(row.noProxy)}});
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        EXPECT_EQ(ReadAll(*file, 100), row.direct ? "direct" : "via");
        file->Close();
        EXPECT_EQ(origin.Requests().size(), row.direct ? 1u : 0u);
        ASSERT_EQ(proxy.Requests().size(), row.direct ? 0u : 1u);
        if (!row.direct) {
            EXPECT_EQ(proxy.Requests()[0].rfind("GET " + origin.Url("/x") + " HTTP/1.1\r\n", 0), 0u);
        }
    }
}

TEST_F(KestrelTest, ASilentServerEndsTheTransferAfterTheTimeout) {
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), Step::Stall()}});
    auto file = OpenDelegated(server.Url(), {Number("timeout", 1000)});
    ASSERT_NE(file, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(*file, 100), "0123456789");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(file->Eof(), 0);
    netrill::LockGuard state(Record(*file)->sync.stateLock);
    EXPECT_NE(Record(*file)->end.result, netrill::Result::Ok);
}

// At full speed the worker waits inside kestrel's own wait for the transfer;
// the close ends that wait, even on a server that never sends again.
TEST_F(KestrelTest, CloseEndsAWaitOnASilentServerAtFullSpeed) {
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), Step::Stall()}});
    auto file = OpenDelegated(server.Url(), {Number("timeout", 0), Number("pace", 0), Number("iobufsize", 10)});
    ASSERT_NE(file, nullptr);
    char buffer[10];
    ASSERT_EQ(file->Read(buffer, sizeof buffer), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker is in its wait by now
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file->Close(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The real kestrel's six entries, its wait counted: the query item that hands
// the wait over gets a counting wait in its place. The static plugin is given
// this table, so the test sees which wait its worker calls.
class CountedKestrelWait {
public:
    explicit CountedKestrelWait(orvale::KestrelFunctions* real) : saved_(netrill::thePlugin.kestrelFunctions) {
        real_ = real;
        realWait_.store(nullptr);
        waits_.store(0);
        table_ = {real->KestrelBegin, real->KestrelEnd, real->KestrelOpen,
                  real->KestrelClose, &Query,           real->KestrelRead};
        netrill::thePlugin.kestrelFunctions = &table_;
    }
    ~CountedKestrelWait() { netrill::thePlugin.kestrelFunctions = saved_; }
    CountedKestrelWait(const CountedKestrelWait&) = delete;
    CountedKestrelWait& operator=(const CountedKestrelWait&) = delete;

    static int Waits() { return waits_.load(); }
    static bool HandedOver() { return realWait_.load() != nullptr; }

private:
    static int32_t Query(void* handle, orvale::TagItem* tags) {
        const int32_t result = real_->KestrelQuery(handle, tags);
        for (orvale::TagItem* item = tags; item->tag != orvale::TagEnd; ++item) {
            auto* wait = reinterpret_cast<orvale::KestrelWaitFn*>(item->data);
            if (item->tag != orvale::KestrelTagWaitFunction || *wait == nullptr) continue;
            realWait_.store(*wait);
            *wait = &Wait;
        }
        return result;
    }
    static int32_t Wait(void* handle, int32_t wakeFd, int32_t timeoutMs) {
        waits_.fetch_add(1);
        return realWait_.load()(handle, wakeFd, timeoutMs);
    }

    static inline orvale::KestrelFunctions* real_ = nullptr;
    static inline std::atomic<orvale::KestrelWaitFn> realWait_{nullptr};
    static inline std::atomic<int> waits_{0};
    orvale::KestrelFunctions table_{};
    orvale::KestrelFunctions* saved_;
};

// kestrel hands its wait over when asked, and at full speed the worker waits
// in it while the server is silent, until the close ends the wait; paced, the
// worker polls and never asks.
TEST_F(KestrelTest, AtFullSpeedTheWorkerWaitsInKestrelsOwnWait) {
    auto* real = static_cast<orvale::KestrelFunctions*>(
        orvale::Host::Instance().Find("kestrel")->EntryAs<void* (*)()>("GetFunctionTable")());
    ASSERT_NE(real, nullptr);
    SetSetting("usekestrel", 1);
    SetSetting("timeout", 0);
    SetSetting("iobufsize", 10);  // a read returns once ten bytes are there
    for (int32_t pace : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "pace " << pace);
        SetSetting("pace", pace);
        ScriptedServer server(
            {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), Step::Stall()}});
        CountedKestrelWait counted(real);
        const std::string url = server.Url();
        auto* file = static_cast<netrill::HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
        ASSERT_NE(file, nullptr);
        char buffer[10];
        EXPECT_EQ(netrill::ReadFile(file, buffer, sizeof buffer), 10);
        if (pace == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (CountedKestrelWait::Waits() == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(netrill::CloseFile(file), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(CountedKestrelWait::HandedOver(), pace == 0);
        EXPECT_EQ(CountedKestrelWait::Waits() > 0, pace == 0);
    }
}

TEST_F(KestrelTest, CloseDuringATransfer) {
    ScriptedServer server(
        {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n"), Step::Pattern(100000000)}});
    auto file = OpenDelegated(server.Url());
    ASSERT_NE(file, nullptr);
    char buffer[1000];
    ASSERT_EQ(file->Read(buffer, sizeof buffer), 1000);
    EXPECT_FALSE(DownloadDone(*file));
    EXPECT_EQ(file->Close(), 1);
    // And the next delegated open is allowed.
    ScriptedServer next({{Step::Send(OkResponse("ok"))}});
    auto again = OpenDelegated(next.Url());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ReadAll(*again, 10), "ok");
}

// Feeds `body` into the named pipe at `path` from a thread of its own. The
// pipe is held open for reading and writing here, so neither side waits for
// the other to open it; a reader that never comes ends the feed after a while.
class PipeFeeder {
public:
    PipeFeeder(const std::string& path, std::string body) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) thread_ = std::thread([this, body = std::move(body)] { Feed(body); });
    }
    ~PipeFeeder() {
        if (thread_.joinable()) thread_.join();
    }
    bool Started() const { return fd_ >= 0; }

private:
    void Feed(const std::string& body) {
        for (size_t done = 0; done < body.size();) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::write(fd_, body.data() + done, body.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
        }
        ::close(fd_);  // the last writer goes: the reader sees the end
    }
    int fd_ = -1;
    std::thread thread_;
};

// Special files give every byte or fail: a pipe, whose size is unknown and
// which can be read only once, a file the system says is empty, a directory.
TEST_F(KestrelTest, FileUrlsOfSpecialFiles) {
    char directory[] = "/tmp/netrill-special-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string fifo = std::string(directory) + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const size_t size = 3 * 262144 + 4321;  // several of kestrel's 256 KiB pieces
    for (int32_t fileMode : {1, 0}) {
        SCOPED_TRACE(fileMode ? "file mode" : "stream mode");
        PipeFeeder feeder(fifo, PatternBytes(0, size));
        ASSERT_TRUE(feeder.Started());
        auto file = OpenDelegated("file://" + fifo, {Number("filemode", fileMode)});
        ASSERT_NE(file, nullptr);
        const std::string got = ReadAll(*file, 70000);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == PatternBytes(0, size)) << "bytes differ";
        if (fileMode) {
            EXPECT_EQ(file->Eof(), 1);  // a stream of unknown size cannot tell its end
        }
    }

    auto status = OpenDelegated("file:///proc/self/status");
    ASSERT_NE(status, nullptr);
    const std::string text = ReadAll(*status, 100);
    EXPECT_EQ(text.rfind("Name:\t", 0), 0u) << text;
    EXPECT_NE(text.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nnonvoluntary_ctxt_switches:"), std::string::npos) << text;  // the last line
    EXPECT_EQ(status->Eof(), 1);
    status->Close();

    std::string reason;
    EXPECT_EQ(plugin_->Open("file://" + std::string(directory), {Number("usekestrel", 1)}, nullptr,
                            orvale::OpenModeRead, &reason),
              nullptr);
    EXPECT_EQ(reason, "file://" + std::string(directory) + ": " + directory + " is a directory");
    ::unlink(fifo.c_str());
    ::rmdir(directory);
}

// The status word of the open tag list: the HTTP status once it is known.
TEST_F(KestrelTest, TheStatusWordIsTheHttpStatus) {
    auto* table = static_cast<orvale::KestrelFunctions*>(
        orvale::Host::Instance().Find("kestrel")->EntryAs<void* (*)()>("GetFunctionTable")());
    ASSERT_NE(table, nullptr);
    const std::string moved = "HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<netrill_test::Script> scripts;
        int32_t status;
    };
    const Case cases[] = {
        {"ok", {{Step::Send(OkResponse("fine"))}}, 200},
        {"not found", {{Step::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")}}, 404},
        {"redirected", {{Step::Send(moved)}, {Step::Send(OkResponse("there"))}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.scripts);
        const std::string url = server.Url("/a");
        int32_t status = -7;
        orvale::TagItem tags[] = {{orvale::KestrelTagUrl, reinterpret_cast<uintptr_t>(url.c_str())},
                                  {orvale::KestrelTagStatus, reinterpret_cast<uintptr_t>(&status)},
                                  {orvale::KestrelTagTimeout, 2000},
                                  {orvale::KestrelTagFail404, 0},
                                  {orvale::TagEnd, 0}};
        ASSERT_EQ(table->KestrelBegin(), 1);
        void* handle = table->KestrelOpen("foo", 123, tags);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(status, 0);  // nothing known yet
        char buffer[100];
        uint32_t count = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int32_t r = 0;
        while ((r = table->KestrelRead(handle, buffer, sizeof buffer, &count, 0)) == 0 &&
               std::chrono::steady_clock::now() < until) {
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(status, c.status);
        char reason[orvale::KestrelReasonSize] = "unset";
        orvale::TagItem query[] = {{orvale::KestrelTagReason, reinterpret_cast<uintptr_t>(reason)},
                                   {orvale::TagEnd, 0}};
        table->KestrelQuery(handle, query);
        EXPECT_STREQ(reason, "");  // a transfer that did not fail has no reason
        table->KestrelClose(handle);
        table->KestrelEnd();
    }
}

// An http:// open, without "usekestrel", that the server sends to https://
// goes on through kestrel and reads the https server's bytes.
TEST_F(KestrelTest, AnHttpOpenRedirectedToHttpsReadsTheSecureBody) {
    HttpsServer https;
    ASSERT_TRUE(https.Running()) << https.Error();
    const uint64_t size = 300000;
    ASSERT_TRUE(https.AddFile("secure.bin", PatternBytes(0, size)));
    TrustedCa ca(https.CaFile());
    for (int32_t fileMode : {1, 0}) {
        SCOPED_TRACE(fileMode ? "file mode" : "stream mode");
        ScriptedServer server({{Step::Send(FoundResponse(https.Url("secure.bin")))}});
        auto file = Open(server.Url("/a"), {Number("filemode", fileMode), Number("streambufsize", 65536)});
        ASSERT_NE(file, nullptr);
        int32_t reported = 0;
        file->Stat(0, &reported, nullptr);
        EXPECT_EQ(reported, fileMode ? static_cast<int32_t>(size) : -1);
        const std::string got = ReadAll(*file, 50000);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == PatternBytes(0, size)) << "bytes differ";
        EXPECT_EQ(file->Eof(), 1);
    }
}

// Five redirects in all: those kestrel follows count with those followed
// before. nginx sends "/dir" on to "/dir/", one redirect more.
TEST_F(KestrelTest, TheFiveRedirectsCountOnInKestrel) {
    HttpsServer https;
    ASSERT_TRUE(https.Running()) << https.Error();
    ASSERT_TRUE(https.AddFile("dir/index.html", "the index"));
    TrustedCa ca(https.CaFile());
    struct Case {
        int httpRedirects;
        std::string reason;  // "" when the body arrives
    };
    const Case cases[] = {
        {3, ""},
        {4, "Maximum (0) redirects followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.httpRedirects);
        std::vector<netrill_test::Script> scripts;
        for (int i = 0; i < c.httpRedirects; ++i)
            scripts.push_back({Step::Send(FoundResponse("/r" + std::to_string(i)))});
        scripts.push_back({Step::Send(FoundResponse(https.Url("dir")))});
        ScriptedServer server(scripts);
        std::string reason;
        auto file = plugin_->Open(server.Url("/a"), {Number("timeout", 3000)}, nullptr, orvale::OpenModeRead, &reason);
        if (c.reason.empty()) {
            ASSERT_NE(file, nullptr) << reason;
            EXPECT_EQ(ReadAll(*file, 100), "the index");
            continue;
        }
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(reason, server.Url("/a") + ": redirected to " + https.Url("dir") + ": " + c.reason);
        EXPECT_EQ(server.Connections(), c.httpRedirects + 1);
    }
}

}  // namespace
