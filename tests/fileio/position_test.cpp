// Seeking, end-of-file and status through the host, in file and stream mode.
#include <cstring>
#include <string>

#include "fileio/file_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::FileTest;
using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::ScriptedServer;
using netrill_test::Step;

class PositionTest : public FileTest {
protected:
    // A finished 1000-byte body in file mode (filemode 1) or stream mode.
    std::unique_ptr<orvale::File> OpenThousand(ScriptedServer& server, int32_t fileMode) {
        auto file = Open(server.Url(), {Number("filemode", fileMode)});
        if (file != nullptr) {
            // Waiting for the whole body lets the later seeks and end checks run without depending
            // on timing.
            EXPECT_TRUE(WaitForEnd(*file));
        }
        return file;
    }
    const std::string body_ = PatternBytes(0, 1000);
};

// A successful Seek returns the position held before the move, 500 in every such row, and -1 when
// it refuses.
TEST_F(PositionTest, SeekInFileMode) {
    struct Case {
        uint32_t from;
        int64_t offset;
        int32_t mode;
        int64_t result;
        uint64_t to;
    };
    const Case cases[] = {
        {500, 100, orvale::SeekCurrent, 500, 600},
        {500, -100, orvale::SeekCurrent, 500, 400},
        {500, -100, orvale::SeekEnd, 500, 900},
        {500, 0, orvale::SeekEnd, 500, 1000},
        {500, 20, orvale::SeekBeginning, 500, 20},
        {500, 5000, orvale::SeekBeginning, 500, 5000},                   // past the end is allowed
        {500, (int64_t{7} << 32) + 30, orvale::SeekBeginning, 500, (uint64_t{7} << 32) + 30},  // past 4 GiB
        {500, 100, 7, 500, 500},  // an unknown mode changes nothing
        // Before the start, or past 2^63 - 1, is refused and moves nothing.
        {500, -1, orvale::SeekBeginning, -1, 500},
        {500, -501, orvale::SeekCurrent, -1, 500},
        {500, -1001, orvale::SeekEnd, -1, 500},
        {500, INT64_MAX, orvale::SeekCurrent, -1, 500},
    };
    ScriptedServer server({{Step::Send(OkResponse(body_))}});
    auto file = OpenThousand(server, 1);
    ASSERT_NE(file, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " offset " << c.offset << " mode " << c.mode);
        // Each row starts again from `from`, so no row depends on where the previous one ended.
        file->Seek(c.from, orvale::SeekBeginning);
        ASSERT_EQ(Record(*file)->reader.position, c.from);
        EXPECT_EQ(file->Seek(c.offset, c.mode), c.result);
        EXPECT_EQ(Record(*file)->reader.position, c.to);
        char buffer[4];
        int32_t n = file->Read(buffer, 4);
        if (c.to >= 1000) {
            EXPECT_EQ(n, 0);
        } else {
            // Near the end a read gives at most what is left; at 996, for example, min(4, 4)
            // bytes.
            ASSERT_EQ(n, static_cast<int32_t>(std::min<uint64_t>(4, 1000 - c.to)));
            EXPECT_EQ(std::string(buffer, n), body_.substr(c.to, n));
        }
    }
}

// In stream mode a seek succeeds only if it lands on the current position, and then it moves
// nothing. An unknown mode also returns the position. (1 << 32) + 4096 shares its low 32 bits with
// 4096, yet it is refused, so the comparison uses the full value.
TEST_F(PositionTest, SeekInStreamModeOnlyStaysPut) {
    const std::string body = PatternBytes(0, 8192);
    ScriptedServer server({{Step::Send(OkResponse(body))}});
    auto file = Open(server.Url(), {Number("filemode", 0)});
    ASSERT_NE(file, nullptr);
    char buffer[4096];
    // Reading 4096 bytes first leaves the position at 4096, the only target these seeks may
    // accept.
    ASSERT_EQ(file->Read(buffer, 4096), 4096);
    struct Case {
        int64_t offset;
        int32_t mode;
        int64_t result;
    };
    const Case cases[] = {
        {4096, orvale::SeekBeginning, 4096},
        {0, orvale::SeekBeginning, -1},
        {(int64_t{1} << 32) + 4096, orvale::SeekBeginning, -1},
        {0, orvale::SeekCurrent, 4096},
        {1, orvale::SeekCurrent, -1},
        {0, orvale::SeekEnd, -1},
        {0, 7, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " mode " << c.mode);
        EXPECT_EQ(file->Seek(c.offset, c.mode), c.result);
        EXPECT_EQ(Record(*file)->reader.position, 4096u);
    }
    // After all the seeks, reading continues exactly where the first read stopped.
    ASSERT_EQ(file->Read(buffer, 4096), 4096);
    EXPECT_EQ(std::string(buffer, 4096), body.substr(4096));
}

TEST_F(PositionTest, SeekFromTheEndOfAnUnknownLengthIsRefused) {
    ScriptedServer server(
        {{Step::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}});
    auto file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    char buffer[2];
    ASSERT_EQ(file->Read(buffer, 2), 2);
    // The chunked body has no known length, so a seek from the end is refused and the position
    // stays at 2.
    EXPECT_EQ(file->Seek(-1, orvale::SeekEnd), -1);
    EXPECT_EQ(Record(*file)->reader.position, 2u);
}

TEST_F(PositionTest, EndOfFile) {
    ScriptedServer server({{Step::Send(OkResponse(body_))}});
    auto file = OpenThousand(server, 1);
    ASSERT_NE(file, nullptr);
    // In file mode the end is reported at or past 1000 and not before.
    for (auto [position, eof] : {std::pair{0, 0}, {999, 0}, {1000, 1}, {1500, 1}}) {
        file->Seek(position, orvale::SeekBeginning);
        EXPECT_EQ(file->Eof(), eof) << "at " << position;
    }
}

TEST_F(PositionTest, EndOfAChunkedBodyWaitsForTheLastChunk) {
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
                            Step::Pause(300), Step::Send("3\r\nabc\r\n0\r\n\r\n")}});
    auto file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    // Nothing read, and the zero-size chunk has not come: not the end.
    EXPECT_EQ(file->Eof(), 0);
    ASSERT_TRUE(WaitForEnd(*file));
    // 8 is the chunk data only, "hello" plus "abc".
    EXPECT_EQ(Record(*file)->framing.measuredLength, 8u);
    // The end depends on the position as well as on the body being complete; at 0 it is still 0.
    EXPECT_EQ(file->Eof(), 0);
    file->Seek(7, orvale::SeekBeginning);
    EXPECT_EQ(file->Eof(), 0);
    EXPECT_EQ(file->GetC(), 'c');
    // Reading the byte at 7 moves the position to 8, the measured length, and only then is the end
    // reported.
    EXPECT_EQ(file->Eof(), 1);
}

TEST_F(PositionTest, StreamModeWithoutALengthNeverEnds) {
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")}});
    auto file = Open(server.Url(), {Number("filemode", 0)});
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(*file, 10), "abc");
    // Even with all of "abc" read, a stream-mode file without a length does not report the end.
    EXPECT_EQ(file->Eof(), 0);
}

TEST_F(PositionTest, Status) {
    struct Case {
        const char* name;
        std::string response;
        int32_t fileMode;
        int32_t size;
    };
    const Case cases[] = {
        {"file mode, known length", OkResponse(body_), 1, 1000},
        {"stream mode, known length", OkResponse(body_), 0, -1},
        {"file mode, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(c.response)}});
        auto file = Open(server.Url("/status?x=1"), {Number("filemode", c.fileMode)});
        ASSERT_NE(file, nullptr);
        orvale::FileStatus status;
        // Filling with 0xA5 lets the check below prove that StatRecord leaves `word4` untouched.
        std::memset(&status, 0xA5, sizeof status);
        const orvale::FileStatus untouched = status;
        ASSERT_EQ(file->StatRecord(0, &status), 1);
        EXPECT_EQ(status.word0, 0u);
        EXPECT_EQ(status.word8, 0u);
        // -1 in stream mode even when the length is known, and for a chunked body in file mode.
        EXPECT_EQ(status.size, c.size);
        EXPECT_EQ(status.word96, 0u);
        EXPECT_EQ(status.word100, 1u);
        EXPECT_EQ(status.name, Record(*file)->request.url);  // the file's own text
        EXPECT_EQ(std::memcmp(&status.word4, &untouched.word4, sizeof status.word4), 0);

        // Flag 2: a copy that the host frees.
        const size_t copies = Host().LiveBlocks("fullpath");
        int32_t size = 0;
        std::string name;
        ASSERT_EQ(file->Stat(orvale::StatFlagCopyName, &size, &name), 1);
        EXPECT_EQ(name, server.Url("/status?x=1"));
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(Host().LiveBlocks("fullpath"), copies);
    }
}

TEST_F(PositionTest, StatWithoutMemoryForTheNameCopy) {
    ScriptedServer server({{Step::Send(OkResponse(body_))}});
    auto file = Open(server.Url());
    ASSERT_NE(file, nullptr);
    Host().FailAllocationsLabelled("fullpath");
    orvale::FileStatus status{};
    status.name = "stale";
    // When the copy cannot be allocated, the call returns 0 and clears `name` instead of leaving
    // the stale text behind.
    EXPECT_EQ(file->StatRecord(orvale::StatFlagCopyName, &status), 0);
    EXPECT_EQ(status.name, nullptr);
    EXPECT_EQ(status.size, 1000);  // written all the same
}

}  // namespace
