// Sizes, counts and positions past 32 bits. Nothing here moves 4 GiB: the
// counters and the position are set past the limit while the file is open,
// or the server announces a length it never sends.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/host_errors.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill::StoredCounts;
using netrill_test::Chunk;
using netrill_test::ChunkedBody;
using netrill_test::KestrelScript;
using netrill_test::NetrillTest;
using netrill_test::PatternBytes;
using netrill_test::ScriptedKestrel;
using netrill_test::ScriptedServer;
using netrill_test::Step;

constexpr uint32_t Last = UINT32_MAX;  // 4 GiB - 1, the last count that fits 32 bits

const std::string ChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

class WrapTest : public NetrillTest {
protected:
    static HttpFile* Open(const std::string& url) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }
    // Waits until the worker has stored `bytes` (in the counter `field` of the
    // record), then sets that counter to `value`, as if much more had come.
    static bool SetStoredCount(HttpFile* file, uint64_t StoredCounts::*field, uint64_t bytes, uint64_t value) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            {
                netrill::LockGuard state(file->sync.stateLock);
                if (file->counts.*field == bytes) {
                    file->counts.*field = value;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static int32_t SizeOf(HttpFile* file) {
        orvale::FileStatus status{};
        netrill::StatFile(file, 0, &status);
        return status.size;
    }
};

// A stream has no size limit, so a stream that breaks off past 4 GiB names
// how many bytes came in all, not the count modulo 2^32.
TEST_F(WrapTest, AStreamThatEndsEarlyPastFourGiBNamesTheWholeCount) {
    const std::string body = PatternBytes(0, 200);
    SetSetting("filemode", 0);
    ScriptedServer server({{Step::Send("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 100)), Step::Pause(100),
                            Step::Send(body.substr(100)), Step::Reset()}});
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(SetStoredCount(file, &StoredCounts::bytesReceived, 100, Last - 40));
    EXPECT_TRUE(ReadAllOf(file) == body);
    char byte;
    EXPECT_EQ(netrill::ReadFile(file, &byte, 1), -1);
    // 100 bytes counted as 4 GiB - 41, then 100 more.
    EXPECT_EQ(Host().LastErrorString(), "the body ended early after 4294967355 bytes: the connection was reset");
    netrill::CloseFile(file);
}

// A body without a length of its own is measured by its whole count when it
// ends, in either mode: past 4 GiB the length is the count, not the count cut
// to 32 bits, and the end reads as an end, not a failure.
TEST_F(WrapTest, ABodyWithoutALengthIsMeasuredPast32BitsInEitherMode) {
    const std::string body = PatternBytes(0, 200);
    const std::string closeHead = "HTTP/1.0 200 OK\r\n\r\n";
    struct Case {
        const char* name;
        std::string first, second;
        int32_t fileMode;
    };
    const Case cases[] = {
        {"ended by the close, file", closeHead + body.substr(0, 100), body.substr(100), 1},
        {"ended by the close, stream", closeHead + body.substr(0, 100), body.substr(100), 0},
        {"chunked, file", ChunkedHead + Chunk(body.substr(0, 100)), Chunk(body.substr(100)) + "0\r\n\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        SetSetting("filemode", c.fileMode);
        ScriptedServer server({{Step::Send(c.first), Step::Pause(100), Step::Send(c.second)}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(SetStoredCount(file, &StoredCounts::bytesReceived, 100, Last - 40));
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, netrill::Result::Ok);
        ASSERT_TRUE(file->framing.lengthMeasured.load());
        // 100 bytes counted as 4 GiB - 41, then 100 more.
        EXPECT_EQ(file->framing.measuredLength, uint64_t{4294967355});
        EXPECT_TRUE(ReadAllOf(file) == body);
        EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
        netrill::CloseFile(file);
    }
}

// A delegated file of unknown size goes on past 4 GiB and ends as kestrel
// ends it, its count whole.
TEST_F(WrapTest, ADelegatedFileOfUnknownSizeGoesOnPast32Bits) {
    const std::string body = PatternBytes(0, 200);
    KestrelScript script{1, false, 0, {{0, body.substr(0, 100)}, {-1, body.substr(100)}}};
    script.holdAt = 1;
    ScriptedKestrel kestrel(script);
    SetSetting("usekestrel", 1);
    HttpFile* file = Open("https://example.invalid/endless");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->store.tempFile, nullptr);
    ASSERT_TRUE(SetStoredCount(file, &StoredCounts::delegatedReceived, 100, Last - 40));
    kestrel.Release();
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(file->end.result, netrill::Result::Ok);
    EXPECT_EQ(file->counts.delegatedReceived, uint64_t{4294967355});
    EXPECT_TRUE(ReadAllOf(file) == body);
    netrill::CloseFile(file);
}

// A stream's position passes 2^32 as any other: the reader's cache still
// finds its bytes, and the position does not wrap. The body is chunked, so no
// length clamps reads.
TEST_F(WrapTest, AStreamLosesNothingWhenItsPositionPasses32Bits) {
    const std::string body = PatternBytes(0, 40000);
    const std::string chunked = ChunkedHead + ChunkedBody(body, 5000);
    for (int32_t ioBufSize : {16384, 3000, 7}) {
        SCOPED_TRACE(testing::Message() << "iobufsize " << ioBufSize);
        SetSetting("filemode", 0);
        SetSetting("streambufsize", 8192);
        SetSetting("iobufsize", ioBufSize);
        ScriptedServer server({{Step::Send(chunked, 4000, 1)}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        file->reader.position = 0xFFFFFFF0u;
        std::string got;
        char buffer[1000];
        for (int i = 0;; ++i) {
            int32_t n = netrill::ReadFile(file, buffer, 1 + (i * 97) % 1000);
            if (n <= 0) {
                EXPECT_EQ(n, 0);
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << "bytes differ";
        EXPECT_EQ(file->reader.position, uint64_t{0xFFFFFFF0u} + body.size());
        netrill::CloseFile(file);
    }
}

// kestrel's size is taken whole in either mode, up to 2^63 - 1; the status
// record's 32-bit size is -1 for a size beyond it.
TEST_F(WrapTest, ADelegatedSizeBeyond32BitsOpensInEitherMode) {
    struct Case {
        uint64_t size;
        int32_t fileMode;
        bool opens;
    };
    const Case cases[] = {
        {(uint64_t{1} << 32) + 100, 1, true},
        {(uint64_t{1} << 32) + 100, 0, true},
        {uint64_t{1} << 32, 1, true},
        {uint64_t{1} << 33, 0, true},
        {uint64_t{INT64_MAX}, 0, true},
        {uint64_t{INT64_MAX}, 1, true},
        {uint64_t{INT64_MAX} + 1, 0, false},
        {uint64_t{INT64_MAX} + 1, 1, false},
        {Last, 0, true},
        {Last, 1, true},
    };
    SetSetting("usekestrel", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", filemode " << c.fileMode);
        Host().ResetRecords();
        SetSetting("filemode", c.fileMode);
        ScriptedKestrel kestrel({1, false, c.size, {{0, PatternBytes(0, 100)}}});
        HttpFile* file = Open("https://example.invalid/huge");
        EXPECT_EQ(file != nullptr, c.opens) << Host().LastErrorString();
        if (file == nullptr) {
            EXPECT_EQ(Host().LastErrorString(), "https://example.invalid/huge: kestrel reports a size of " +
                                                    std::to_string(c.size) + " bytes, beyond 2^63 - 1");
            continue;
        }
        EXPECT_EQ(file->framing.contentLength, c.size);
        EXPECT_EQ(SizeOf(file), c.fileMode != 0 && c.size <= Last ? static_cast<int32_t>(c.size) : -1);
        netrill::CloseFile(file);
    }
}

// A Content-Length beyond 32 bits opens in either mode. A file seeks to its
// end and past 4 GiB, and tells its end there; a stream cannot seek, and no
// truncated length cuts its reads short (the position is set just before
// 2^32). An early end names the whole length. Nothing moves 4 GiB: the
// server sends a little and closes. 2^32 + 100 would be 100 cut to 32 bits.
TEST_F(WrapTest, AContentLengthBeyond32BitsOpensInEitherMode) {
    const std::string body = PatternBytes(0, 60);
    for (int32_t fileMode : {0, 1}) {
        SetSetting("filemode", fileMode);
        for (uint64_t length : {uint64_t{5368709120}, (uint64_t{1} << 32) + 100}) {
            SCOPED_TRACE(testing::Message() << "filemode " << fileMode << ", Content-Length " << length);
            Host().ResetRecords();
            ScriptedServer server(
                {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body)}});
            HttpFile* file = Open(server.Url());
            ASSERT_NE(file, nullptr) << Host().LastErrorString();
            EXPECT_EQ(SizeOf(file), -1);
            if (fileMode != 0) {
                EXPECT_EQ(netrill::SeekFile(file, 0, orvale::SeekEnd), 0);
                EXPECT_EQ(netrill::SeekFile(file, -1, orvale::SeekCurrent), static_cast<int64_t>(length));
                EXPECT_EQ(netrill::EndOfFile(file), 0);
                EXPECT_EQ(netrill::SeekFile(file, 1, orvale::SeekCurrent), static_cast<int64_t>(length - 1));
                EXPECT_EQ(netrill::EndOfFile(file), 1);
                EXPECT_EQ(netrill::SeekFile(file, 0, orvale::SeekBeginning), static_cast<int64_t>(length));
            } else {
                EXPECT_EQ(netrill::SeekFile(file, 0, orvale::SeekEnd), -1);
                file->reader.position = 0xFFFFFFF0u;
                EXPECT_EQ(netrill::EndOfFile(file), 0);
            }
            int32_t last = 0;
            EXPECT_TRUE(ReadAllOf(file, &last, 7) == body);
            EXPECT_EQ(last, -1);
            EXPECT_EQ(Host().LastErrorString(),
                      "the body ended early after 60 of " + std::to_string(length) + " bytes: the connection closed");
            EXPECT_EQ(netrill::EndOfFile(file), 0);
            netrill::CloseFile(file);
        }
    }
}

// kestrel may report a size beyond 32 bits for a stream too: it ends early
// with the whole size named.
TEST_F(WrapTest, ADelegatedStreamBeyond32BitsThatEndsEarlyNamesTheWholeSize) {
    const std::string body = PatternBytes(0, 100);
    SetSetting("usekestrel", 1);
    SetSetting("filemode", 0);
    ScriptedKestrel kestrel({1, false, 5368709120, {{0, body.substr(0, 60)}, {-1, body.substr(60)}}});
    HttpFile* file = Open("https://example.invalid/huge");
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    int32_t last = 0;
    EXPECT_TRUE(ReadAllOf(file, &last) == body);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(Host().LastErrorString(),
              "the body ended early after 100 of 5368709120 bytes: kestrel ended the transfer");
    netrill::CloseFile(file);
}

// A delegated stream of a size beyond 32 bits ends where its whole count
// reaches the size: kestrel need not end it, and what it
// delivers beyond the size is not stored.
TEST_F(WrapTest, ADelegatedStreamBeyond32BitsEndsExactlyAtItsSize) {
    const uint64_t size = (uint64_t{1} << 32) + 300;
    const std::string body = PatternBytes(0, 250);
    KestrelScript script{1, false, size, {{0, body.substr(0, 100)}, {0, body.substr(100)}}};
    script.holdAt = 1;
    script.endAfterReads = false;  // running, with nothing more: only the size ends it
    ScriptedKestrel kestrel(script);
    SetSetting("usekestrel", 1);
    SetSetting("filemode", 0);
    HttpFile* file = Open("https://example.invalid/huge");
    ASSERT_NE(file, nullptr) << Host().LastErrorString();
    // 100 stored, counted as 2^32 + 200: 100 short of the size.
    ASSERT_TRUE(SetStoredCount(file, &StoredCounts::delegatedReceived, 100, size - 100));
    kestrel.Release();
    ASSERT_TRUE(WaitForDownloadEnd(file));
    EXPECT_EQ(file->end.result, netrill::Result::Ok);
    int32_t last = -1;
    EXPECT_TRUE(ReadAllOf(file, &last) == body.substr(0, 200));
    EXPECT_EQ(last, 0);
    EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
    netrill::CloseFile(file);
}

}  // namespace
