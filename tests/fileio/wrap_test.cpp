// Sizes and positions at the 32-bit limit. Nothing here moves 4 GiB: the
// counters and the position are set near the limit while the file is open.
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

constexpr uint32_t Last = UINT32_MAX;  // 4 GiB - 1, the last size a file can have

const std::string ChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

class WrapTest : public NetrillTest {
protected:
    static HttpFile* Open(const std::string& url) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }
    // Waits until the worker has stored `bytes` (in the counter `field` of the
    // record), then sets that counter to `value`, as if much more had come.
    static bool SetStoredCount(HttpFile* file, uint32_t StoredCounts::*field, uint32_t bytes, uint32_t value) {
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
    // As SetStoredCount, with the count's wraps past 2^32 too: as if `value`
    // bytes in all had come.
    static bool SetWholeCount(HttpFile* file, uint32_t StoredCounts::*field, uint32_t bytes, uint64_t value) {
        if (!SetStoredCount(file, field, bytes, static_cast<uint32_t>(value))) return false;
        netrill::LockGuard state(file->sync.stateLock);
        file->counts.storedWraps = static_cast<uint32_t>(value >> 32);
        return true;
    }
    static int32_t SizeOf(HttpFile* file) {
        orvale::FileStatus status{};
        netrill::StatFile(file, 0, &status);
        return status.size;
    }
    // The file holds `stored` bytes; after the last of 4 GiB - 1 the read fails.
    static void ExpectFailsAtTheLimit(HttpFile* file, const std::string& stored) {
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, netrill::Result::Overrun);
        EXPECT_EQ(ReadAllOf(file), stored);
        file->reader.position = Last;  // as if every byte up to the limit had been read
        char byte;
        EXPECT_EQ(netrill::ReadFile(file, &byte, 1), -1);
        EXPECT_EQ(Host().LastErrorString(),
                  "the body ended early after 4294967295 bytes: the body passed 4 GiB - 1 bytes, more than a file can "
                  "address");
        EXPECT_EQ(netrill::EndOfFile(file), 0);
    }
};

TEST_F(WrapTest, AChunkedBodyInFileModeFailsWhenItPassesTheLimit) {
    const std::string body = PatternBytes(0, 200);
    ScriptedServer server({{Step::Send(ChunkedHead + Chunk(body.substr(0, 100))), Step::Pause(100),
                            Step::Send(Chunk(body.substr(100)) + "0\r\n\r\n")}});
    HttpFile* file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->store.tempFile, nullptr);
    ASSERT_TRUE(SetStoredCount(file, &StoredCounts::bytesReceived, 100, Last - 40));
    // Only the 40 bytes up to the limit are stored of the second chunk.
    ExpectFailsAtTheLimit(file, body.substr(0, 140));
    netrill::CloseFile(file);
}

// A body ended by the close is counted by its store: a temporary file fails
// past 4 GiB - 1 bytes, a stream goes on and ends cleanly at the close.
TEST_F(WrapTest, ABodyEndedByTheCloseFailsPastTheLimitOnlyInFileMode) {
    const std::string body = PatternBytes(0, 200);
    for (int32_t fileMode : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "filemode " << fileMode);
        Host().ResetRecords();
        SetSetting("filemode", fileMode);
        ScriptedServer server({{Step::Send("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 100)), Step::Pause(100),
                                Step::Send(body.substr(100))}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->store.tempFile != nullptr, fileMode != 0);
        if (fileMode != 0) {
            ASSERT_TRUE(SetStoredCount(file, &StoredCounts::bytesReceived, 100, Last - 40));
            ExpectFailsAtTheLimit(file, body.substr(0, 140));
        } else {
            // The count wraps past 4 GiB with the second piece.
            EXPECT_TRUE(SetStoredCount(file, &StoredCounts::bytesReceived, 100, Last - 40));
            const std::string got = ReadAllOf(file);
            EXPECT_TRUE(got == body) << got.size() << " bytes";
            char byte;
            EXPECT_EQ(netrill::ReadFile(file, &byte, 1), 0);
            EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
        }
        netrill::CloseFile(file);
    }
}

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

TEST_F(WrapTest, ADelegatedBodyOfUnknownSizeInFileModeFailsWhenItPassesTheLimit) {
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
    ExpectFailsAtTheLimit(file, body.substr(0, 140));
    netrill::CloseFile(file);
}

// A stream has no end to address: its position wraps, and the reader's cache
// must still find its bytes. The body is chunked, so no length clamps reads.
TEST_F(WrapTest, AStreamLosesNothingWhenItsPositionWraps) {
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
        EXPECT_EQ(file->reader.position, static_cast<uint32_t>(0xFFFFFFF0u + body.size()));
        netrill::CloseFile(file);
    }
}

// As a Content-Length beyond 32 bits does: a file cannot address such a body,
// a stream takes any size up to 2^63 - 1 and is of unknown size to the reader.
TEST_F(WrapTest, ADelegatedSizeBeyond32BitsFailsTheOpenOnlyInFileMode) {
    struct Case {
        uint64_t size;
        int32_t fileMode;
        bool opens;
    };
    const Case cases[] = {
        {(uint64_t{1} << 32) + 100, 1, false},
        {(uint64_t{1} << 32) + 100, 0, true},
        {uint64_t{1} << 32, 1, false},
        {uint64_t{1} << 33, 0, true},
        {uint64_t{INT64_MAX}, 0, true},
        {uint64_t{INT64_MAX} + 1, 0, false},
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
            EXPECT_EQ(Host().LastErrorString(),
                      "https://example.invalid/huge: kestrel reports a size of " + std::to_string(c.size) +
                          (c.fileMode != 0 ? " bytes, beyond 32 bits" : " bytes, beyond 2^63 - 1"));
            continue;
        }
        // Only a size that fits 32 bits is the record's 32-bit length, and
        // only in file mode is it the size the reader is told.
        EXPECT_EQ(file->framing.contentLength, c.size == Last ? Last : 0u);
        EXPECT_EQ(SizeOf(file), c.fileMode != 0 ? static_cast<int32_t>(c.size) : -1);
        netrill::CloseFile(file);
    }
}

// A stream has no positions, so no 32-bit bound on its length: a Content-Length
// beyond 32 bits opens, the reader sees a stream of unknown size whose reads
// no truncated length cuts short (the position is set just before it wraps),
// and an early end names the whole length. Nothing moves 4 GiB: the server
// sends a little and closes. 2^32 + 100 would be 100 cut to 32 bits.
TEST_F(WrapTest, AStreamTakesAContentLengthBeyond32Bits) {
    const std::string body = PatternBytes(0, 60);
    SetSetting("filemode", 0);
    for (uint64_t length : {uint64_t{5368709120}, (uint64_t{1} << 32) + 100}) {
        SCOPED_TRACE(testing::Message() << "Content-Length " << length);
        Host().ResetRecords();
        ScriptedServer server(
            {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body)}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        EXPECT_EQ(SizeOf(file), -1);
        EXPECT_EQ(netrill::SeekFile(file, 0, orvale::SeekEnd), -1);
        file->reader.position = 0xFFFFFFF0u;
        EXPECT_EQ(netrill::EndOfFile(file), 0);
        int32_t last = 0;
        EXPECT_TRUE(ReadAllOf(file, &last, 7) == body);
        EXPECT_EQ(last, -1);
        EXPECT_EQ(Host().LastErrorString(),
                  "the body ended early after 60 of " + std::to_string(length) + " bytes: the connection closed");
        EXPECT_EQ(netrill::EndOfFile(file), 0);
        netrill::CloseFile(file);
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

// A delegated stream of a size beyond 32 bits ends where its whole count,
// wraps included, reaches the size: kestrel need not end it, and what it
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
    ASSERT_TRUE(SetWholeCount(file, &StoredCounts::delegatedReceived, 100, size - 100));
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
