// The real kestrel end to end: kestrel.opx is loaded before netrill.opx, as
// Orvale would, and files opened with "usekestrel" are fetched by libcurl.
#include <chrono>
#include <fstream>
#include <string>

#include "../fileio/fixture.h"
#include "support/scripted_server.h"
#include "support/static_server.h"


namespace {

using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::ScriptedServer;
using netrill_test::Step;

class KestrelTest : public FileTest {
protected:
    static void SetUpTestSuite() {
        orvale::Host& host = orvale::Host::Instance();
        if (host.Find("kestrel") == nullptr) {
            ASSERT_EQ(host.Find("netrill"), nullptr) << "netrill looks for kestrel when it starts";
            std::string error;
            ASSERT_NE(host.Load(orvale::Host::PluginPath("kestrel.opx"), &error), nullptr) << error;
        }
        FileTest::SetUpTestSuite();
    }
    static std::unique_ptr<orvale::File> OpenDelegated(const std::string& url, std::vector<orvale::Option> options = {}) {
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
            SCOPED_TRACE(url + (fileMode ? ", file mode" : ", stream mode"));
            auto file = OpenDelegated(url, {Number("filemode", fileMode), Number("streambufsize", 65536)});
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

TEST_F(KestrelTest, FileUrlsOfEverySizeAroundItsReadWindow) {
    netrill_test::StaticServer server;  // only for its directory
    ASSERT_TRUE(server.Running()) << server.Error();
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{262143}, uint64_t{262144}, uint64_t{262145},
                          uint64_t{3 * 262144}}) {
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

TEST_F(KestrelTest, ASilentServerEndsTheTransferAfterTheTimeout) {
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), Step::Stall()}});
    auto file = OpenDelegated(server.Url(), {Number("timeout", 1000)});
    ASSERT_NE(file, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(*file, 100), "0123456789");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(file->Eof(), 0);
    netrill::LockGuard state(Record(*file)->stateLock);
    EXPECT_NE(Record(*file)->workerResult, 0);
}

TEST_F(KestrelTest, CloseDuringATransfer) {
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n"), Step::Pattern(100000000)}});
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

}  // namespace
