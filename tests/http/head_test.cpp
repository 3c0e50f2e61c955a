// The response head on its own: the status line's form, and the head reader
// over a loopback connection, with its bound on the whole head.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/host_errors.h"
#include "http/head_reader.h"
#include "http/ranges.h"
#include "http/request.h"
#include "net/setup.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::Deadline;
using netrill::ResponseHead;
using netrill_test::NetrillTest;
using netrill_test::OkResponse;
using netrill_test::ScriptedServer;
using netrill_test::Step;

// A connection of the opener's kind to a scripted server that has been sent
// its request, and a head reader on it.
class HeadReaderTest : public NetrillTest {
protected:
    // Opens the socket library before each test; ConnectToHost in Ask takes the interface it fills
    // in, and a failed open stops the test before any connection is tried.
    void SetUp() override {
        NetrillTest::SetUp();
        ASSERT_TRUE(netrill::OpenSocketLibrary(&socketBase_, &socketIface_));
    }
    // The connection is destroyed before the socket library is closed, so no connection outlives
    // the library it was made on. conn_ is already null here after HeadsInAnyPieces, which
    // destroys each connection itself.
    void TearDown() override {
        netrill::ConnectionDestroy(conn_);
        conn_ = nullptr;
        netrill::CloseSocketLibrary(&socketBase_, &socketIface_);
        NetrillTest::TearDown();
    }

    // Connects to `server` and sends it a GET for "/".
    void Ask(const ScriptedServer& server) {
        // ConnectToHost and SendRequest write their failure text into reason, and the assertions
        // print it.
        char reason[512];
        // Connects to the loopback port that the scripted server listens on, with a deadline 2000
        // ms out.
        conn_ = netrill::ConnectToHost("127.0.0.1", server.Port(), socketIface_, netrill::Peer::Server,
                                       netrill::DeadlineAfterMilliseconds(2000), reason, sizeof reason);
        ASSERT_NE(conn_, nullptr) << reason;
        netrill::IdleTimer idle(2000);
        // TheRequestGoesOutAsWritten expects exactly these three texts (the target, the Host value
        // and the User-Agent) in the request line and header lines. The two empty members add
        // nothing to the request there.
        const netrill::RequestTexts texts{"/a?b", "127.0.0.1:80", "probe/1", {}, {}};
        ASSERT_EQ(netrill::SendRequest(conn_, texts, &idle, reason, sizeof reason), netrill::Result::Ok) << reason;
    }

    // line_ and location_ are buffers of HeadLineSize chars owned by the fixture, so they stay
    // alive for as long as any reader made here. Location() reads back what the reader left in
    // location_.
    netrill::HeadReader Reader(Deadline limit) {
        return netrill::HeadReader(conn_, limit, line_.data(), location_.data());
    }
    // Reads location_ as a C string. The cases expect "" when the head had no Location line, as in
    // the plain 200.
    std::string Location() const { return location_.data(); }

    platform::Library* socketBase_ = nullptr;
    platform::Interface* socketIface_ = nullptr;
    netrill::TcpConnection* conn_ = nullptr;
    // The vectors zero-fill both buffers, so location_ is an empty string before any reader writes
    // to it.
    std::vector<char> line_ = std::vector<char>(netrill::HeadLineSize);
    std::vector<char> location_ = std::vector<char>(netrill::HeadLineSize);
};

// Builds the runs of bare 100 heads for the MaxInterimHeads cases. A count of zero or less gives
// an empty string.
std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST_F(HeadReaderTest, TheRequestGoesOutAsWritten) {
    ScriptedServer server({{Step::Send(OkResponse(""))}});
    Ask(server);
    ResponseHead head;
    // The limit test shows Deadline::In(300000) lasting about 300 ms, so 2000000 leaves about two
    // seconds for this head.
    netrill::HeadReader reader = Reader(Deadline::In(2000000));
    // ReadStatus returning Ok means the server has answered. The request checks below expect the
    // server to have recorded the request by then.
    ASSERT_EQ(reader.ReadStatus(&head), netrill::Result::Ok);
    ASSERT_EQ(server.Requests().size(), 1u);
    // TE and Connection come before Host and User-Agent, and Connection names TE as well as close.
    EXPECT_EQ(server.Requests()[0],
              "GET /a?b HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\nHost: 127.0.0.1:80\r\n"
              "User-Agent: probe/1\r\n\r\n");
}

// What the reader makes of heads, each served whole and a byte at a time: the
// status it stops at, the line that gave it, and where a failure came from.
TEST_F(HeadReaderTest, HeadsInAnyPieces) {
    // One bare 100 head with no header lines. The two MaxInterimHeads cases repeat it.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Every field after location has a default. The designated cases set only what they check, and
    // the positional cases fill just the first eight members.
    struct Case {
        const char* name;
        std::string response;
        netrill::Result statusCode;  // ReadStatus
        int32_t status;
        const char* statusLine;
        std::optional<netrill::Result> linesCode;  // ReadHeaderLines, when ReadStatus gave Ok; none: not read
        uint64_t contentLength;
        const char* location;
        // The resuming fields, and the spaced field noted for them.
        netrill::FieldState rangeState = netrill::FieldState::Absent;
        uint64_t rangeFirst = 0;
        uint64_t rangeTotal = 0;
        const char* entityTag = "";
        const char* lastModified = "";
        netrill::ByteRanges byteRanges = netrill::ByteRanges::Unstated;
        // This is nullptr rather than "" because EXPECT_STREQ treats a null pointer as different
        // from an empty string. Only the refusing case expects a named field.
        const char* rangeSpacedField = nullptr;
    };
    // This is the only date form kept in lastModified. The obsolete form in the weak-tag case
    // leaves lastModified empty.
    const char* date = "Sun, 06 Nov 1994 08:49:37 GMT";
    // With MaxInterimHeads + 1 bare 100 heads, ReadStatus still returns Ok but stops on the last
    // 100 it reached, so the status is 100 and the lines are not read. The NUL case is built with
    // an explicit length of 27 (17 for the status line, 8 for the header line with its NUL, 2 for
    // the blank line), since a C string would end at the NUL.
    const Case cases[] = {
        {"a plain head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", netrill::Result::Ok, 200, "HTTP/1.1 200 OK",
         netrill::Result::Ok, 2, ""},
        {"interim heads are skipped with their lines",
         "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
         "HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n",
         netrill::Result::Ok, 302, "HTTP/1.1 302 Found", netrill::Result::Ok, 0, "/there"},
        {"101 stops before its lines", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", netrill::Result::Ok,
         101, "HTTP/1.1 101 Switching Protocols", std::nullopt, 0, ""},
        {"as many interim heads as are skipped", Repeated(interim, netrill::MaxInterimHeads) + OkResponse(""),
         netrill::Result::Ok, 200, "HTTP/1.1 200 OK", netrill::Result::Ok, 0, ""},
        {"one interim head more", Repeated(interim, netrill::MaxInterimHeads + 1) + OkResponse(""), netrill::Result::Ok,
         100, "HTTP/1.1 100 Continue", std::nullopt, 0, ""},
        {"no status line", "HTTP/2.0 200 OK\r\n\r\n", netrill::Result::MalformedStatusLine, -1, "HTTP/2.0 200 OK",
         std::nullopt, 0, ""},
        {"an interim head's coding", "HTTP/1.1 100 Continue\r\nTransfer-Encoding: gzip\r\n\r\n",
         netrill::Result::TransferEncoding, 100, "HTTP/1.1 100 Continue", std::nullopt, 0, ""},
        {"a NUL in a header line", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), netrill::Result::Ok, 200,
         "HTTP/1.1 200 OK", netrill::Result::NulInHead, 0, ""},
        {"closed in the header lines", "HTTP/1.1 200 OK\r\nX: y", netrill::Result::Ok, 200, "HTTP/1.1 200 OK",
         netrill::Result::ConnectionClosed, 0, ""},
        {.name = "a part with its validators, names in any case, values with spaces around",
         .response = std::string("HTTP/1.1 206 Partial Content\r\ncontent-range:\tbytes 100-199/1000 \r\n"
                                 "ETAG:  \"v1\"\t\r\nLast-Modified: ") +
                     date + "\r\naccept-ranges: bytes\r\nContent-Length: 100\r\n\r\n",
         .statusCode = netrill::Result::Ok,
         .status = 206,
         .statusLine = "HTTP/1.1 206 Partial Content",
         .linesCode = netrill::Result::Ok,
         .contentLength = 100,
         .location = "",
         .rangeState = netrill::FieldState::Kept,
         .rangeFirst = 100,
         .rangeTotal = 1000,
         .entityTag = "\"v1\"",
         .lastModified = date,
         .byteRanges = netrill::ByteRanges::Accepted},
        {.name = "an unsatisfied range",
         .response = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n",
         .statusCode = netrill::Result::Ok,
         .status = 416,
         .statusLine = "HTTP/1.1 416 Range Not Satisfiable",
         .linesCode = netrill::Result::Ok,
         .contentLength = 0,
         .location = "",
         .rangeState = netrill::FieldState::Kept,
         .rangeTotal = 1000},
        // Each refused: a second range, tags that differ, a date line with a
        // space before its colon, "none"; the head itself still reads.
        {.name = "resuming fields repeated, spaced or refusing",
         .response = std::string("HTTP/1.1 200 OK\r\nContent-Range: bytes 0-1/2\r\nETag: \"a\"\r\n"
                                 "Content-Range: bytes 0-1/2\r\nETag: \"b\"\r\nLast-Modified : ") +
                     date + "\r\nAccept-Ranges: bytes\r\nAccept-Ranges: none\r\nContent-Length: 2\r\n\r\nok",
         .statusCode = netrill::Result::Ok,
         .status = 200,
         .statusLine = "HTTP/1.1 200 OK",
         .linesCode = netrill::Result::Ok,
         .contentLength = 2,
         .location = "",
         .rangeState = netrill::FieldState::Refused,
         .byteRanges = netrill::ByteRanges::Refused,
         .rangeSpacedField = "Last-Modified"},
        {.name = "a weak tag, an obsolete date, a range past its total",
         .response = "HTTP/1.1 200 OK\r\nETag: W/\"a\"\r\nLast-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
                     "Content-Range: bytes 0-2/2\r\nContent-Length: 2\r\n\r\nok",
         .statusCode = netrill::Result::Ok,
         .status = 200,
         .statusLine = "HTTP/1.1 200 OK",
         .linesCode = netrill::Result::Ok,
         .contentLength = 2,
         .location = "",
         .rangeState = netrill::FieldState::Refused},
    };
    for (const Case& c : cases) {
        // Piece 0 sends each response whole and piece 1 sends it a byte at a time, so every case
        // also checks that lines split across many reads are joined.
        for (size_t piece : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(testing::Message() << c.name << (piece == 0 ? ", whole" : ", a byte at a time"));
            // Each pass gets a new server and a new connection, because the connection is
            // destroyed at the end of the pass.
            ScriptedServer server({{Step::Send(c.response, piece)}});
            Ask(server);
            ResponseHead head;
            netrill::HeadReader reader = Reader(Deadline::In(5000000));
            EXPECT_EQ(reader.ReadStatus(&head), c.statusCode);
            // The status and the line are checked even when ReadStatus fails. The "no status line"
            // case leaves the status at -1 but still holds the line it refused.
            EXPECT_EQ(head.status, c.status);
            EXPECT_STREQ(head.statusLine, c.statusLine);
            // The lines are read only when the case asks for it. After a 101, or a run of interim
            // heads cut off at the bound, whatever follows is left unread.
            if (c.linesCode) {
                EXPECT_EQ(reader.ReadHeaderLines(&head), *c.linesCode);
                EXPECT_EQ(head.fields.contentLength, c.contentLength);
                EXPECT_EQ(Location(), c.location);
                const netrill::RangeFields& ranges = head.fields.ranges;
                EXPECT_EQ(ranges.contentRangeState, c.rangeState);
                EXPECT_EQ(ranges.contentRange.first, c.rangeFirst);
                EXPECT_EQ(ranges.contentRange.total, c.rangeTotal);
                EXPECT_STREQ(ranges.entityTag, c.entityTag);
                EXPECT_STREQ(ranges.lastModified, c.lastModified);
                EXPECT_EQ(ranges.byteRanges, c.byteRanges);
                EXPECT_STREQ(ranges.spacedField, c.rangeSpacedField);
                // A resuming field does not fail the head.
                EXPECT_EQ(head.fields.spacedField, nullptr);
            }
            // The coding that failed an interim head stays in head.fields, even though
            // ReadHeaderLines is never called.
            if (c.statusCode == netrill::Result::TransferEncoding) {
                EXPECT_STREQ(head.fields.coding, "gzip");
            }
            // The connection is destroyed here because the next pass connects again into conn_.
            // Resetting the pointer leaves TearDown nothing to destroy after the loop.
            netrill::ConnectionDestroy(conn_);
            conn_ = nullptr;
        }
    }
}

// A head that keeps coming, a byte at a time, is cut at the limit on the
// whole head, however short each wait for its next byte.
TEST_F(HeadReaderTest, TheWholeHeadMustComeBeforeTheLimit) {
    // The head is 59 bytes (17 + 8 + 30 + 2 + 2), sent a byte at a time, so it keeps arriving past
    // the limit.
    const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(30, 's') + "\r\n\r\n";
    ScriptedServer server({{Step::Send(head, 1, 30)}});
    Ask(server);
    ResponseHead read;
    // The clock starts before the reader is made, so the elapsed time covers both reads under the
    // one limit.
    const auto start = std::chrono::steady_clock::now();
    netrill::HeadReader reader = Reader(Deadline::In(300000));
    netrill::Result code = reader.ReadStatus(&read);
    // ReadHeaderLines runs only if the status line came in time. The limit given to Reader spans
    // both calls, so the timeout may come from either one.
    if (code == netrill::Result::Ok) code = reader.ReadHeaderLines(&read);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, netrill::Result::ReceiveTimeout);
    // The lower bound of 299 ms checks that the reader waited out the 300000 limit. The upper
    // bound of 1500 ms checks that it stopped there instead of waiting for the rest of the head.
    EXPECT_GE(elapsed, std::chrono::milliseconds(299));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

class HeadTest : public NetrillTest {};

TEST_F(HeadTest, StatusLines) {
    struct Case {
        const char* line;
        int32_t status;  // -1: refused
    };
    // The cases accept 100 and 599 and refuse 099 and 999. The version must be 1.0 or 1.1, written
    // in capitals, and exactly one space must follow it.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 404 Not Found", 404},
        {"HTTP/1.1 599", 599},
        {"HTTP/2.0 200 OK", -1},
        {"HTTP/5.6 200 OK", -1},
        {"HTTP/0.9 200 OK", -1},
        {"HTTP/1.2 200 OK", -1},
        {"HTTP/1.1 100 Continue", 100},
        {"HTTP/1.1 abc OK", -1},
        {"HTTP/1.1 -200 OK", -1},
        {"HTTP/1.1 999 X", -1},
        {"HTTP/1.1 099 X", -1},
        {"HTTP/1.1 20 OK", -1},
        {"HTTP/1.1 2000 OK", -1},
        {"HTTP/1.1  200 OK", -1},
        {"HTTP/1,1 200 OK", -1},
        {"HTTP/1.10 200 OK", -1},
        {"http/1.1 200 OK", -1},
        {"HTTP/1.1 200\tOK", -1},
        {"HTTP/1.1", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        // status starts at -1 so an accepted line is seen to write it. It is read only when the
        // parse succeeds.
        int32_t status = -1;
        // The bool that ParseStatusLine returns must match whether the case expects a code.
        EXPECT_EQ(netrill::ParseStatusLine(c.line, &status), c.status != -1) << c.line;
        if (c.status != -1) {
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
}

}  // namespace
