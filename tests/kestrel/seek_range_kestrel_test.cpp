// A far seek in a delegated file ("seekrange" with "usekestrel"): kestrel
// fetches the part a far read needs, tied by If-Range to the version its
// first answer described, and the worker fills the holes afterwards. Served
// by the project's range-serving server over http and by nginx over https,
// with the real kestrel loaded.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/kestrel_fixture.h"
#include "orvale/records.h"
#include "loopback/body_server.h"
#include "support/https_server.h"
#include "support/range_server_cases.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::PatternBytes;
using netrill_test::ClosedRanges;
using netrill_test::RangeServer;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using netrill_tools::BodyServer;

constexpr uint64_t Size = 16 << 20;
constexpr int32_t Piece = 10000;

class KestrelSeekRangeTest : public netrill_test::KestrelFileTest {
protected:
    // Paced, the first answer takes about a second for the body: every far
    // read below comes long before the transfer would reach it.
    static std::unique_ptr<orvale::File> OpenFar(const std::string& url, std::vector<orvale::Option> more = {}) {
        std::vector<orvale::Option> options = {Number("usekestrel", 1),        Number("filemode", 1),
                                               Number("seekrange", 1 << 20),    Number("tmpfilethreshold", 1000),
                                               Number("pace", 1),               Number("timeout", 2000)};
        options.insert(options.end(), more.begin(), more.end());
        return Open(url, options);
    }
    // Reads `n` bytes at `at` and checks them against the resource's bytes
    // from `at + offset`.
    static void ExpectBytesAt(orvale::File& file, uint64_t at, size_t n, uint64_t offset = 0) {
        SCOPED_TRACE(testing::Message() << "read at " << at);
        ASSERT_EQ(file.Seek(static_cast<int64_t>(at), orvale::SeekBeginning) >= 0, true);
        std::string got(n, '\0');
        size_t have = 0;
        while (have < n) {
            const int32_t r = file.Read(got.data() + have, static_cast<int32_t>(n - have));
            ASSERT_GT(r, 0) << Host().LastErrorString();
            have += static_cast<size_t>(r);
        }
        EXPECT_TRUE(got == PatternBytes(at + offset, n)) << "the bytes differ";
    }
};

TEST_F(KestrelSeekRangeTest, ScatteredReadsInEveryOrderGetTheBodysBytes) {
    std::vector<uint64_t> forwards;
    for (uint64_t at = 3 << 20; at + Piece <= Size - (1 << 20); at += Size / 9) forwards.push_back(at);
    std::vector<uint64_t> random = forwards;
    std::shuffle(random.begin(), random.end(), std::mt19937(11));
    struct Case {
        const char* name;
        uint64_t offset;  // the content starts at this byte of the resource
        std::vector<uint64_t> reads;
    };
    const Case cases[] = {
        {"end first", 0, {Size - Piece, 0, Size / 2, Size - 2 * Piece}},
        {"backwards", 0, {forwards.rbegin(), forwards.rend()}},
        {"random", 0, random},
        {"sequential after a jump", 0, {Size / 2, Size / 2 + Piece, Size / 2 + 2 * Piece}},
        {"from an offset", 1000003, {Size - 1000003 - Piece, 0, Size / 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyServer server(Size, RangeServer());
        auto file = OpenFar(server.Url(), {Number("offset", static_cast<double>(c.offset))});
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        ASSERT_TRUE(Record(*file)->ranged.on);
        for (uint64_t at : c.reads) ExpectBytesAt(*file, at, Piece, c.offset);
        file.reset();
        // The first far read was fetched by a part of its own, from its byte
        // of the resource.
        const std::vector<std::string> closed = ClosedRanges(server.Requests());
        ASSERT_FALSE(closed.empty());
        EXPECT_EQ(closed[0].rfind(std::to_string(c.reads[0] + c.offset) + "-", 0), 0u) << closed[0];
        for (const std::string& head : server.Requests()) {
            if (head.find("Range: bytes=") == std::string::npos || head == server.Requests()[0]) continue;
            EXPECT_NE(head.find("\r\nIf-Range: \""), std::string::npos) << head;
        }
    }
}

// Once nothing is asked, the holes are filled: the file becomes whole and
// reads to its end as one body.
TEST_F(KestrelSeekRangeTest, AFileWithHolesBecomesWhole) {
    BodyServer server(Size, RangeServer());
    auto file = OpenFar(server.Url(), {Number("pace", 0)});
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(*file, Size - Piece, Piece);
    ExpectBytesAt(*file, Size / 2, Piece);
    ASSERT_TRUE(WaitForEnd(*file));
    EXPECT_EQ(Record(*file)->end.result, netrill::Result::Ok);
    ASSERT_GE(file->Seek(0, orvale::SeekBeginning), 0);
    EXPECT_TRUE(ReadAll(*file, 65536) == PatternBytes(0, Size));
    EXPECT_EQ(file->Eof(), 1);
}

// A first answer that cannot tie parts to itself keeps the old way: a far
// seek waits for the transfer, and one request is made.
TEST_F(KestrelSeekRangeTest, WithoutRangesOrAValidatorAFarSeekWaits) {
    for (const netrill_test::NoPartsCase& c : netrill_test::NoPartsCases()) {
        SCOPED_TRACE(c.name);
        BodyServer server(Size, c.options);
        auto file = OpenFar(server.Url(), {Number("pace", 0)});
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        EXPECT_FALSE(Record(*file)->ranged.on);
        ExpectBytesAt(*file, Size - Piece, Piece);
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

// A resource that changes between the first answer and a part fails the read
// that needed the part, with the reason; what was held is still the first
// version's.
TEST_F(KestrelSeekRangeTest, AResourceThatChangesFailsTheReadAndMixesNothing) {
    BodyServer::Options options = RangeServer();
    options.validatorChangesAfter = 1;
    BodyServer server(Size, options);
    auto file = OpenFar(server.Url());
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(*file, 0, Piece);
    ASSERT_GE(file->Seek(static_cast<int64_t>(Size - Piece), orvale::SeekBeginning), 0);
    char buffer[100];
    EXPECT_EQ(file->Read(buffer, sizeof buffer), -1);
    const std::string reason = Host().LastErrorString();
    EXPECT_NE(reason.find("a part of the body could not be fetched"), std::string::npos) << reason;
    EXPECT_NE(reason.find("bytes " + std::to_string(Size - Piece) + "-"), std::string::npos) << reason;
    EXPECT_NE(reason.find("changed"), std::string::npos) << reason;
    ExpectBytesAt(*file, 0, Piece);
}

// A connection that drops in the middle of a part is resumed by kestrel
// within "retries", for the rest of that part only.
TEST_F(KestrelSeekRangeTest, ADropDuringAPartIsResumed) {
    BodyServer::Options options = RangeServer();
    options.drop = {.every = 100000};
    BodyServer server(Size, options);
    auto file = OpenFar(server.Url(), {Number("retries", 64)});
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    for (uint64_t at : {Size - 300000, Size / 3, Size / 3 + 200000}) ExpectBytesAt(*file, at, 250000);
    file.reset();
    const std::vector<std::string> closed = ClosedRanges(server.Requests());
    EXPECT_GE(closed.size(), 3u);
    for (const std::string& range : closed) {
        const uint64_t last = std::stoull(range.substr(range.find('-') + 1));
        EXPECT_LT(last, Size) << range;
    }
}

// A read that lands in a hole far from the one the worker is filling is
// fetched at once: the worker leaves that hole for it.
TEST_F(KestrelSeekRangeTest, ASeekIntoAHoleWhileTheWorkerFillsAnother) {
    BodyServer server(Size, RangeServer());
    auto file = OpenFar(server.Url(), {Number("pace", 0)});
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ExpectBytesAt(*file, Size - Piece, Piece);
    // The first answer, the part at the end, then the first hole's fill.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.Requests().size() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(server.Requests().size(), 3u);
    ExpectBytesAt(*file, Size / 2, Piece);
    const std::vector<std::string> closed = ClosedRanges(server.Requests());
    EXPECT_NE(std::find_if(closed.begin(), closed.end(),
                           [](const std::string& range) { return range.rfind(std::to_string(Size / 2) + "-", 0) == 0; }),
              closed.end());
    ExpectBytesAt(*file, 0, Piece);
}

// A close at any moment after a far read (its part still coming, the wait
// for the next request, the fill of the first hole) ends the file and leaves
// nothing behind (the fixture counts what is left).
TEST_F(KestrelSeekRangeTest, ACloseAtAnyMomentOfAFarRead) {
    for (int waitMs : {0, 1, 3, 10, 50, 150}) {
        SCOPED_TRACE(testing::Message() << "close " << waitMs << " ms after the far read");
        BodyServer server(Size, RangeServer());
        auto file = OpenFar(server.Url(), {Number("pace", 0)});
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        ExpectBytesAt(*file, Size / 3, Piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        file.reset();
    }
}

// Over https, against nginx: the far reads fetch their parts through kestrel.
TEST_F(KestrelSeekRangeTest, ScatteredReadsFromNginxOverHttps) {
    netrill_test::HttpsServer nginx;
    ASSERT_TRUE(nginx.Running()) << nginx.Error();
    ASSERT_TRUE(nginx.AddFile("body", PatternBytes(0, Size)));
    netrill_test::TrustedCa trust(nginx.CaFile());
    auto file = OpenFar(nginx.Url("body"));
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    ASSERT_TRUE(Record(*file)->ranged.on);
    for (uint64_t at : {Size - Piece, uint64_t{5} << 20, uint64_t{2} << 20, Size - (3 << 20)}) {
        ExpectBytesAt(*file, at, Piece);
    }
    file.reset();
    int ownPart = 0;
    for (const auto& request : nginx.LoggedRequests()) {
        if (request.range.rfind("bytes=" + std::to_string(Size - Piece) + "-", 0) == 0) ++ownPart;
    }
    EXPECT_EQ(ownPart, 1) << "the read at the end has a part of its own";
}

// kestrel's side, through its table: what the version query tells of a
// first answer, and which answers to a part it takes.
class KestrelPartTableTest : public netrill_test::KestrelFileTest {
protected:
    static orvale::KestrelFunctions* Table() {
        return static_cast<orvale::KestrelFunctions*>(
            orvale::Host::Instance().Find("kestrel")->EntryAs<void* (*)()>("GetFunctionTable")());
    }
    // Reads the transfer to its end: -1, or kestrel's error with its reason.
    static int32_t ReadToEnd(orvale::KestrelFunctions* table, void* handle, std::string* bytes, std::string* reason) {
        char buffer[4096];
        uint32_t count = 0;
        int32_t r = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((r = table->KestrelRead(handle, buffer, sizeof buffer, &count, 0)) == 0 || count != 0) {
            bytes->append(buffer, count);
            if (r != 0 || std::chrono::steady_clock::now() > until) break;
        }
        char why[orvale::KestrelReasonSize] = "";
        orvale::TagItem query[] = {{orvale::KestrelTagReason, reinterpret_cast<uintptr_t>(why)}, {orvale::TagEnd, 0}};
        table->KestrelQuery(handle, query);
        *reason = why;
        return r;
    }
};

std::string Head(const std::string& statusAndFields) { return "HTTP/1.1 " + statusAndFields + "\r\n\r\n"; }

TEST_F(KestrelPartTableTest, TheVersionQueryTellsWhetherPartsMayBeFetched) {
    const std::string body = PatternBytes(0, 1000);
    struct Case {
        const char* name;
        std::string fields;
        uint32_t partsAllowed;
        uint32_t kind;
    };
    const Case cases[] = {
        {"entity tag and ranges", "ETag: \"v1\"\r\nAccept-Ranges: bytes", 1, orvale::KestrelValidatorEntityTag},
        {"strong date and ranges",
         "Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\nDate: Mon, 07 Dec 2026 12:00:00 GMT\r\n"
         "Accept-Ranges: bytes",
         1, orvale::KestrelValidatorDate},
        {"weak entity tag", "ETag: W/\"v1\"\r\nAccept-Ranges: bytes", 0, 0},
        {"no ranges said", "ETag: \"v1\"", 0, 0},
        {"ranges refused", "ETag: \"v1\"\r\nAccept-Ranges: none", 0, 0},
    };
    orvale::KestrelFunctions* table = Table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(Head("200 OK\r\nContent-Length: 1000\r\n" + c.fields) + body)}});
        const std::string url = server.Url("/v");
        orvale::TagItem tags[] = {{orvale::KestrelTagUrl, reinterpret_cast<uintptr_t>(url.c_str())},
                                  {orvale::KestrelTagTimeout, 2000},
                                  {orvale::TagEnd, 0}};
        ASSERT_EQ(table->KestrelBegin(), 1);
        void* handle = table->KestrelOpen("foo", 123, tags);
        ASSERT_NE(handle, nullptr);
        std::string bytes, reason;
        EXPECT_EQ(ReadToEnd(table, handle, &bytes, &reason), -1) << reason;
        orvale::KestrelVersion version{};
        orvale::TagItem query[] = {{orvale::KestrelTagVersion, reinterpret_cast<uintptr_t>(&version)},
                                   {orvale::TagEnd, 0}};
        table->KestrelQuery(handle, query);
        EXPECT_EQ(version.partsAllowed, c.partsAllowed);
        EXPECT_EQ(version.validatorKind, c.kind);
        if (c.partsAllowed != 0) {
            EXPECT_EQ(version.total, 1000u);
        }
        table->KestrelClose(handle);
        table->KestrelEnd();
    }
}

// Only the exact part of the same version is taken; a part that no request
// may carry (a validator that would break the head, a range past the total)
// fails before any byte is sent.
TEST_F(KestrelPartTableTest, OnlyThePartAskedForOfTheSameVersionIsTaken) {
    const std::string etag = "\"v1\"";
    auto partial = [](uint64_t from, uint64_t last, uint64_t total, const std::string& tag) {
        return Head("206 Partial Content\r\nETag: " + tag + "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(last) + "/" + std::to_string(total) +
                    "\r\nContent-Length: " + std::to_string(last - from + 1)) +
               PatternBytes(from, static_cast<size_t>(last - from + 1));
    };
    struct Case {
        const char* name;
        orvale::KestrelPart part;
        std::string answer;  // "": no request may be made
        std::string reason;  // "": the part is taken
    };
    const Case cases[] = {
        {"the part", {100, 199, 1000, orvale::KestrelValidatorEntityTag, etag.c_str()}, partial(100, 199, 1000, etag),
         ""},
        {"the whole body", {100, 199, 1000, orvale::KestrelValidatorEntityTag, etag.c_str()},
         Head("200 OK\r\nETag: \"v2\"\r\nContent-Length: 1000") + PatternBytes(0, 1000), "200"},
        {"another range", {100, 199, 1000, orvale::KestrelValidatorEntityTag, etag.c_str()},
         partial(100, 299, 1000, etag), "not bytes 100-199"},
        {"another total", {100, 199, 1000, orvale::KestrelValidatorEntityTag, etag.c_str()},
         partial(100, 199, 2000, etag), "bytes 100-199/2000"},
        {"another version", {100, 199, 1000, orvale::KestrelValidatorEntityTag, etag.c_str()},
         partial(100, 199, 1000, "\"v2\""), "changed"},
        {"a validator that breaks the head", {100, 199, 1000, orvale::KestrelValidatorEntityTag, "\"v1\"\r\nX: y"}, "",
         "cannot be fetched"},
        {"a range past the total", {100, 1000, 1000, orvale::KestrelValidatorEntityTag, etag.c_str()}, "",
         "cannot be fetched"},
        {"no validator", {100, 199, 1000, orvale::KestrelValidatorNone, etag.c_str()}, "", "cannot be fetched"},
    };
    orvale::KestrelFunctions* table = Table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(c.answer.empty() ? Head("200 OK\r\nContent-Length: 0") : c.answer)}});
        const std::string url = server.Url("/p");
        orvale::TagItem tags[] = {{orvale::KestrelTagUrl, reinterpret_cast<uintptr_t>(url.c_str())},
                                  {orvale::KestrelTagTimeout, 2000},
                                  {orvale::KestrelTagPart, reinterpret_cast<uintptr_t>(&c.part)},
                                  {orvale::TagEnd, 0}};
        ASSERT_EQ(table->KestrelBegin(), 1);
        void* handle = table->KestrelOpen("foo", 123, tags);
        ASSERT_NE(handle, nullptr);
        std::string bytes, reason;
        const int32_t r = ReadToEnd(table, handle, &bytes, &reason);
        table->KestrelClose(handle);
        table->KestrelEnd();
        if (c.answer.empty()) {
            EXPECT_TRUE(server.Requests().empty());
        } else {
            ASSERT_EQ(server.Requests().size(), 1u);
            EXPECT_NE(server.Requests()[0].find("\r\nRange: bytes=100-199\r\n"), std::string::npos);
            EXPECT_NE(server.Requests()[0].find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos);
        }
        if (c.reason.empty()) {
            EXPECT_EQ(r, -1) << reason;
            EXPECT_TRUE(bytes == PatternBytes(100, 100)) << "bytes differ";
        } else {
            EXPECT_GT(r, 0);
            EXPECT_TRUE(bytes.empty()) << "a refused answer gave bytes";
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

}  // namespace
