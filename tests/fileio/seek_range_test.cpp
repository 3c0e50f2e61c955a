// A far seek fetches its range ("seekrange"): scattered reads of a large body
// in every order, checked byte for byte against the generated body, served
// by the project's range-serving server and by nginx; a server without
// ranges, a resource that changes between ranges, and drops during a range
// fetch.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fileio/fileio.h"
#include "loopback/body_server.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/https_server.h"
#include "support/range_server_cases.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::NetrillTest;
using netrill_test::PatternBytes;
using netrill_test::ClosedRanges;
using netrill_test::RangeServer;
using netrill_tools::BodyServer;

constexpr uint64_t Size = 16 << 20;
constexpr uint64_t MiB = 1 << 20;
constexpr int32_t Piece = 10000;

// Whether a request asked for a range from `at`.
bool AskedFrom(const BodyServer& server, uint64_t at) {
    const std::string range = "\r\nRange: bytes=" + std::to_string(at) + "-";
    for (const std::string& head : server.Requests()) {
        if (head.find(range) != std::string::npos) return true;
    }
    return false;
}

class SeekRangeTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        // Paced, the first answer takes seconds for the body: every far read
        // below comes long before the transfer would reach it.
        SetSetting("pace", 1);
        SetSetting("timeout", 2000);
        SetSetting("seekrange", 1 << 20);
        SetSetting("tmpfilethreshold", 1000);
    }
    static HttpFile* Open(const std::string& url) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }
    // Reads `n` bytes at `at` and checks them against the body.
    static void ExpectBytesAt(HttpFile* file, uint64_t at, size_t n) {
        SCOPED_TRACE(testing::Message() << "read at " << at);
        ASSERT_EQ(netrill::SeekFile(file, static_cast<int64_t>(at), orvale::SeekBeginning) >= 0, true);
        std::string got(n, '\0');
        size_t have = 0;
        while (have < n) {
            const int32_t r = netrill::ReadFile(file, got.data() + have, static_cast<int32_t>(n - have));
            ASSERT_GT(r, 0) << Host().LastErrorString();
            have += static_cast<size_t>(r);
        }
        EXPECT_TRUE(got == PatternBytes(at, n)) << "the bytes differ";
    }
};

TEST_F(SeekRangeTest, ScatteredReadsInEveryOrderGetTheBodysBytes) {
    std::vector<uint64_t> forwards;
    for (uint64_t at = 3 * MiB; at + Piece <= Size; at += Size / 9) forwards.push_back(at);
    std::vector<uint64_t> random = forwards;
    std::shuffle(random.begin(), random.end(), std::mt19937(7));
    struct Case {
        const char* name;
        std::vector<uint64_t> reads;
    };
    const Case cases[] = {
        {"end first", {Size - Piece, 0, Size / 2, Size - 2 * Piece}},
        {"backwards", {forwards.rbegin(), forwards.rend()}},
        {"random", random},
        {"sequential after a jump", {Size / 2, Size / 2 + Piece, Size / 2 + 2 * Piece, Size / 2 + 3 * Piece}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyServer server(Size, RangeServer());
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        ASSERT_TRUE(file->ranged.on);
        for (uint64_t at : c.reads) ExpectBytesAt(file, at, Piece);
        // The first read far ahead was fetched by a range of its own.
        EXPECT_GE(ClosedRanges(server.Requests()).size(), 1u);
        EXPECT_TRUE(AskedFrom(server, c.reads[0])) << "no range from " << c.reads[0];
        netrill::CloseFile(file);
    }
}

// Once nothing is asked, the worker fills the holes: the file becomes whole,
// reads to its end as one body, and says so.
TEST_F(SeekRangeTest, AFileWithHolesBecomesWhole) {
    SetSetting("pace", 0);
    BodyServer server(Size, RangeServer());
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(file, Size - Piece, Piece);
    ExpectBytesAt(file, Size / 2, Piece);
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(file->end.result, netrill::Result::Ok);
    ASSERT_EQ(netrill::SeekFile(file, 0, orvale::SeekBeginning) >= 0, true);
    EXPECT_TRUE(ReadAllOf(file, nullptr, 65536) == PatternBytes(0, Size));
    EXPECT_EQ(netrill::EndOfFile(file), 1);
    netrill::CloseFile(file);
}

// Without byte ranges, or without a strong validator, a far seek waits for
// the transfer as it always did: one request, the whole body.
TEST_F(SeekRangeTest, WithoutRangesAFarSeekWaitsForTheTransfer) {
    SetSetting("pace", 0);
    for (const netrill_test::NoPartsCase& c : netrill_test::NoPartsCases()) {
        SCOPED_TRACE(c.name);
        BodyServer server(Size, c.options);
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        EXPECT_FALSE(file->ranged.on);
        ExpectBytesAt(file, Size - Piece, Piece);
        EXPECT_EQ(server.Requests().size(), 1u);
        netrill::CloseFile(file);
    }
}

// A resource that changes between the first answer and a range fails the
// read that needed the range, with the reason; no byte of the other version
// is read.
TEST_F(SeekRangeTest, AResourceThatChangesFailsTheReadAndMixesNothing) {
    BodyServer::Options options = RangeServer();
    options.validatorChangesAfter = 1;
    BodyServer server(Size, options);
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(file, 0, Piece);
    ASSERT_GE(netrill::SeekFile(file, static_cast<int64_t>(Size - Piece), orvale::SeekBeginning), 0);
    char buffer[100];
    EXPECT_EQ(netrill::ReadFile(file, buffer, sizeof buffer), -1);
    const std::string reason = Host().LastErrorString();
    EXPECT_NE(reason.find("a part of the body could not be fetched"), std::string::npos) << reason;
    EXPECT_NE(reason.find("the resource changed on the server"), std::string::npos) << reason;
    // What was held before is still the first version's.
    ExpectBytesAt(file, 0, Piece);
    netrill::CloseFile(file);
}

// A connection that drops in the middle of a range is resumed within
// "retries", from where the part stood, for the rest of that part.
TEST_F(SeekRangeTest, ADropDuringARangeIsResumed) {
    SetSetting("retries", 32);
    BodyServer::Options options = RangeServer();
    options.drop = {.every = 100000};
    BodyServer server(Size, options);
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    for (uint64_t at : {Size - 300000, Size / 3, Size / 3 + 200000}) ExpectBytesAt(file, at, 250000);
    EXPECT_GE(ClosedRanges(server.Requests()).size(), 2u);
    netrill::CloseFile(file);
}

// File mode past 4 GiB: a body of 6 GiB, read at its start, at its end and
// across 4 GiB, fetches only what it reads; the temporary file holds the
// rest as holes.
TEST_F(SeekRangeTest, ASixGiBBodyIsReadAtItsStartItsEndAndAcross4GiB) {
    const uint64_t size = uint64_t{6} << 30;
    BodyServer server(size, RangeServer());
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(file, 0, Piece);
    ExpectBytesAt(file, size - Piece, Piece);
    ExpectBytesAt(file, (uint64_t{4} << 30) - Piece / 2, Piece);
    EXPECT_EQ(netrill::SeekFile(file, 0, orvale::SeekEnd), static_cast<int64_t>((uint64_t{4} << 30) + Piece / 2));
    EXPECT_EQ(netrill::SeekFile(file, 0, orvale::SeekCurrent), static_cast<int64_t>(size));
    EXPECT_LT(server.BodyBytesSent(), uint64_t{64} << 20);
    netrill::CloseFile(file);
}

}  // namespace

namespace {

using netrill_test::HttpsServer;

// The same against a real server: nginx serves a file with a strong ETag and
// byte ranges.
TEST_F(SeekRangeTest, ScatteredReadsFromNginxFetchTheirRanges) {
    HttpsServer nginx;
    ASSERT_TRUE(nginx.Running()) << nginx.Error();
    ASSERT_TRUE(nginx.AddFile("body", PatternBytes(0, Size)));
    HttpFile* file = Open(nginx.HttpUrl("body"));
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ASSERT_TRUE(file->ranged.on);
    const uint64_t reads[] = {Size - Piece, 5 * MiB, 2 * MiB + 7, Size - 3 * MiB, 5 * MiB + Piece};
    for (uint64_t at : reads) ExpectBytesAt(file, at, Piece);
    netrill::CloseFile(file);
    int closed = 0;
    for (const auto& request : nginx.LoggedRequests()) {
        if (request.range.find("bytes=" + std::to_string(Size - Piece) + "-") == 0) ++closed;
    }
    EXPECT_EQ(closed, 1) << "the read at the end has a range of its own";
}

// A file that nginx serves anew between the first answer and a range has
// another ETag: the read that needs the range fails, and mixes nothing.
TEST_F(SeekRangeTest, AFileChangedOnNginxFailsTheFarRead) {
    HttpsServer nginx;
    ASSERT_TRUE(nginx.Running()) << nginx.Error();
    ASSERT_TRUE(nginx.AddFile("body", PatternBytes(0, Size)));
    HttpFile* file = Open(nginx.HttpUrl("body"));
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(file, 0, Piece);
    // Another version of the same length, written a second later: its ETag
    // (time and length) differs.
    std::string changed = PatternBytes(1, Size);
    ASSERT_TRUE(nginx.AddFile("body.new", changed));
    std::filesystem::last_write_time(nginx.Directory() + "/www/body.new",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    std::filesystem::rename(nginx.Directory() + "/www/body.new", nginx.Directory() + "/www/body");
    ASSERT_GE(netrill::SeekFile(file, static_cast<int64_t>(Size - Piece), orvale::SeekBeginning), 0);
    char buffer[100];
    EXPECT_EQ(netrill::ReadFile(file, buffer, sizeof buffer), -1);
    const std::string reason = Host().LastErrorString();
    EXPECT_NE(reason.find("the resource changed on the server"), std::string::npos) << reason;
    ExpectBytesAt(file, 0, Piece);
    netrill::CloseFile(file);
}

}  // namespace

namespace {

// Waits (at most 5 s) until the server has read `count` requests.
bool WaitForRequests(const BodyServer& server, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.Requests().size() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A read that lands in a hole far from the one the worker is filling is
// fetched at once: the worker leaves that hole for it.
TEST_F(SeekRangeTest, ASeekIntoAHoleWhileTheWorkerFillsAnother) {
    BodyServer server(Size, RangeServer());
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(file, Size - Piece, Piece);
    // The first answer, the part at the end, then the first hole's fill.
    ASSERT_TRUE(WaitForRequests(server, 3));
    ExpectBytesAt(file, Size / 2, Piece);
    EXPECT_TRUE(AskedFrom(server, Size / 2));
    ExpectBytesAt(file, 0, Piece);
    netrill::CloseFile(file);
}

// A close at any moment after a far read (its part still coming, the wait for
// the next request, the fill of the first hole) ends the file and leaves
// nothing behind (the fixture counts what is left).
TEST_F(SeekRangeTest, ACloseAtAnyMomentOfAFarRead) {
    for (int waitMs : {0, 1, 3, 10, 50, 150}) {
        SCOPED_TRACE(testing::Message() << "close " << waitMs << " ms after the far read");
        BodyServer server(Size, RangeServer());
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        // The part asked for is still coming, or the worker waits for the
        // next request, or it fills the first hole.
        ExpectBytesAt(file, Size / 3, Piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        netrill::CloseFile(file);
    }
}

}  // namespace
