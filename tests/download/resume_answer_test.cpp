// What a resume asks for and what it takes: the request of each attempt, the
// answers that resume and those that end the download with a reason, the
// attempts and their limit, and a close during the wait between attempts.
// Each connection is scripted; the first answers with the whole body and
// ends early.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/open_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::OpenTest;
using netrill_test::Outcome;
using netrill_test::PatternBytes;
using netrill_test::Reads;
using netrill_test::ReadsThenFails;
using netrill_test::Script;
using netrill_test::ScriptedServer;
using netrill_test::Step;

constexpr uint64_t Size = 3000;
constexpr uint64_t Cut = 1200;
const std::string Tag = "\"v1\"";
const std::string Date = "Tue, 15 Nov 1994 08:12:31 GMT";

// The first answer: the head with `fields`, then the body's first `Cut` bytes,
// then the connection ends as `end` ends it.
Script Dropping(const std::string& fields, Step end = Step::Send("")) {
    return {Step::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Size) + "\r\n" + fields + "\r\n" +
                       PatternBytes(0, Cut)),
            end};
}

// A 206 with the rest from `first`; by default under the first answer's ETag.
std::string Partial(uint64_t first, const std::string& total, const std::string& fields = "ETag: \"v1\"\r\n") {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(Size - 1) + "/" + total + "\r\nContent-Length: " + std::to_string(Size - first) + "\r\n" +
           fields + "\r\n" + PatternBytes(first, Size - first);
}

class ResumeAnswerTest : public OpenTest {
protected:
    void SetUp() override {
        OpenTest::SetUp();
        SetSetting("retries", 3);
        SetSetting("timeout", 500);
    }
    // Opens `url`, expects its reads, `piece` bytes at a time, to give the
    // whole body and end cleanly, and gives the requests `server` received.
    static std::vector<std::string> ReadWhole(const ScriptedServer& server, const std::string& url, size_t piece) {
        HttpFile* file = Open(url);
        EXPECT_NE(file, nullptr) << Reason();
        if (file == nullptr) return {};
        int32_t last = 1;
        EXPECT_TRUE(ReadAllOf(file, &last, piece) == PatternBytes(0, Size));
        EXPECT_EQ(last, 0) << Host().LastErrorString();
        netrill::CloseFile(file);
        return server.Requests();
    }
};

// Whichever validator the first answer gave goes back in If-Range; a server
// that only takes byte ranges and told the length is asked without one.
TEST_F(ResumeAnswerTest, EachValidatorGoesBackInIfRange) {
    struct Case {
        const char* fields;
        const char* ifRange;  // null: no If-Range line
    };
    const Case cases[] = {
        {"ETag: \"v1\"\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n", "If-Range: \"v1\"\r\n"},
        {"Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nDate: Tue, 15 Nov 1994 08:12:32 GMT\r\n",
         "If-Range: Tue, 15 Nov 1994 08:12:31 GMT\r\n"},
        {"Accept-Ranges: bytes\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        ScriptedServer server({Dropping(c.fields), {Step::Send(Partial(Cut, std::to_string(Size), c.fields))}});
        const auto requests = ReadWhole(server, server.Url("/r"), 500);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].substr(0, 19), "GET /r HTTP/1.1\r\nTE");
        EXPECT_NE(requests[1].find("\r\nRange: bytes=1200-\r\n"), std::string::npos) << requests[1];
        if (c.ifRange != nullptr) {
            EXPECT_NE(requests[1].find(c.ifRange), std::string::npos) << requests[1];
        } else {
            EXPECT_EQ(requests[1].find("If-Range"), std::string::npos) << requests[1];
        }
    }
}

struct AnswerCase {
    const char* name;
    std::string answer;  // to the resume
    std::string reason;  // a part of the reason the download ends with
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ResumeAnswers : public ResumeAnswerTest, public ::testing::WithParamInterface<AnswerCase> {};

// An answer that is not the rest of the same resource ends the download: the
// bytes stored before stay readable, nothing of the answer is mixed in, and the
// reason names the early end and the answer.
TEST_P(ResumeAnswers, EndTheDownloadWithTheBytesBefore) {
    const AnswerCase& c = GetParam();
    ExpectOutcome({Dropping("ETag: \"v1\"\r\n"), {Step::Send(c.answer)}},
                  ReadsThenFails(PatternBytes(0, Cut),
                                 "the body ended early after 1200 of 3000 bytes: the connection "
                                 "closed; resume attempt 1 of 3: " +
                                     c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeAnswers,
    ::testing::Values(
        AnswerCase{"WholeBodyAgain", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + PatternBytes(5, 3000),
                   "the server sent the whole body again instead of the rest (it answered 200 OK)"},
        AnswerCase{"WholeBodyAgainUnderTheSameTag",
                   "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 3000\r\n\r\n" + PatternBytes(0, 3000),
                   "the server sent the whole body again instead of the rest (it answered 200 OK)"},
        AnswerCase{"WholeBodyOfAnotherVersion",
                   "HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: 3000\r\n\r\n" + PatternBytes(5, 3000),
                   "the resource changed on the server (it answered 200 OK)"},
        AnswerCase{"NotSatisfiable", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */3000\r\n\r\n",
                   "the server did not resume: 416 Range Not Satisfiable"},
        AnswerCase{"Redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
                   "the server did not resume: 302 Found (a resume follows no redirect)"},
        AnswerCase{"OtherTag", Partial(Cut, "3000", "ETag: \"v2\"\r\n"),
                   "the resource changed on the server (its ETag is not the same)"},
        AnswerCase{"WeakTag", Partial(Cut, "3000", "ETag: W/\"v1\"\r\n"),
                   "the resource changed on the server (its ETag is weak, malformed or given twice)"},
        AnswerCase{"NoTag", Partial(Cut, "3000", ""), "the resource changed on the server (its answer has no ETag)"},
        AnswerCase{"TwoTags", Partial(Cut, "3000", "ETag: \"v1\"\r\nETag: \"v2\"\r\n"),
                   "the resource changed on the server (its ETag is weak, malformed or given twice)"},
        AnswerCase{"TheSameTagTwice", Partial(Cut, "3000", "ETag: \"v1\"\r\nETag: \"v1\"\r\n"),
                   "the resource changed on the server (its ETag is weak, malformed or given twice)"},
        AnswerCase{"FromElsewhere", Partial(1000, "3000"),
                   "the server did not resume: it sent bytes 1000-2999/3000, not the rest from byte 1200 of 3000"},
        AnswerCase{"OtherTotal", Partial(Cut, "4000"),
                   "the server did not resume: it sent bytes 1200-2999/4000, not the rest from byte 1200 of 3000"},
        AnswerCase{
            "NoContentRange",
            "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Length: 1800\r\n\r\n" + PatternBytes(Cut, 1800),
            "the server did not resume: its 206 has no usable Content-Range"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a usable validator, and with no byte ranges and length, nothing
// could tell a resumed body from another one: the early end is final, and
// says why. A weak ETag rules out the date beside it, and a date the
// answer's Date does not outlast by a second validates nothing.
TEST_F(ResumeAnswerTest, AnAnswerWithoutAValidatorCannotResume) {
    const std::string modified = "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
    const std::string fields[] = {
        "",
        "ETag: W/\"w1\"\r\n" + modified + "Date: Wed, 16 Nov 1994 08:12:31 GMT\r\n",
        modified + "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n",
        modified,
    };
    for (const std::string& first : fields) {
        SCOPED_TRACE(first);
        Host().ResetRecords();
        ScriptedServer server({Dropping(first), {Step::Send(Partial(Cut, "3000", first))}});
        HttpFile* file = Open(server.Url("/"));
        ASSERT_NE(file, nullptr) << Reason();
        int32_t last = 0;
        EXPECT_TRUE(ReadAllOf(file, &last) == PatternBytes(0, Cut));
        EXPECT_EQ(last, -1);
        EXPECT_NE(Host().LastErrorString().find("the connection closed; the server cannot resume: its answer gave no "
                                                "ETag or Last-Modified, nor byte ranges with a known length"),
                  std::string::npos)
            << Host().LastErrorString();
        netrill::CloseFile(file);
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

// A chunked part that stops before its range's end is an early end like a
// dropped connection: the next attempt asks for the rest from where it
// stopped, and the file is whole; without attempts left it fails, never a
// clean end after half the body.
TEST_F(ResumeAnswerTest, AChunkedPartEndingShortIsResumed) {
    const std::string shortPart =
        "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 1200-2999/3000\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        netrill_test::ChunkedBody(PatternBytes(Cut, 800), 300);
    {
        ScriptedServer server(
            {Dropping("ETag: \"v1\"\r\n"), {Step::Send(shortPart)}, {Step::Send(Partial(2000, "3000"))}});
        const auto requests = ReadWhole(server, server.Url("/"), 400);
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[2].find("\r\nRange: bytes=2000-\r\n"), std::string::npos) << requests[2];
    }
    SetSetting("retries", 1);
    ExpectOutcomeInBothModes({Dropping("ETag: \"v1\"\r\n"), {Step::Send(shortPart)}},
                             ReadsThenFails(PatternBytes(0, 2000),
                                            "the chunked body ended before the end its "
                                            "Content-Range gave; the one resume attempt was used"));
}

// Resumes whose connections end before a byte of the part came are failed
// attempts in a row: the waits between them grow, 100 ms, then 200, then 400.
TEST_F(ResumeAnswerTest, ResumesThatBringNothingBackOff) {
    SetSetting("retries", 1000);
    const std::string emptyHanded =
        "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 1200-2999/3000\r\n"
        "Content-Length: 1800\r\n\r\n";
    std::vector<Script> scripts{Dropping("ETag: \"v1\"\r\n")};
    for (int i = 0; i < 10; ++i) scripts.push_back({Step::Send(emptyHanded)});
    ScriptedServer server(scripts);
    HttpFile* file = Open(server.Url("/"));
    ASSERT_NE(file, nullptr) << Reason();
    ASSERT_TRUE(netrill_test::WaitUntil([&] { return server.Connections() >= 5; }, 10000));
    // At least the three waits before the third, fourth and fifth connection,
    // measured between the server's accepts.
    const auto accepted = server.AcceptTimes();
    EXPECT_GE(accepted[4] - accepted[1], std::chrono::milliseconds(100 + 200 + 400));
    netrill::CloseFile(file);
}

// "retries" 0 leaves an early end as final as ever: no second connection.
TEST_F(ResumeAnswerTest, NoRetriesNoSecondConnection) {
    SetSetting("retries", 0);
    ScriptedServer server({Dropping("ETag: \"v1\"\r\n"), {Step::Send(Partial(Cut, "3000"))}});
    HttpFile* file = Open(server.Url("/"));
    ASSERT_NE(file, nullptr) << Reason();
    int32_t last = 0;
    EXPECT_TRUE(ReadAllOf(file, &last) == PatternBytes(0, Cut));
    EXPECT_EQ(last, -1);
    EXPECT_EQ(Host().LastErrorString(), "the body ended early after 1200 of 3000 bytes: the connection closed");
    netrill::CloseFile(file);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A resume whose own head never comes whole is one attempt; the next one,
// after the wait, resumes. The attempts count over the whole download: a
// reset, then a silence past the timeout, each resumed.
TEST_F(ResumeAnswerTest, FailedAttemptsAreRetriedWithinTheLimit) {
    SetSetting("retries", 4);
    ScriptedServer server({
        Dropping("ETag: \"v1\"\r\n", Step::Reset()),
        {Step::Send("HTTP/1.1 206 Partial Content\r\nContent-Ra")},  // then closes
        {Step::Send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 1200-2999/3000\r\n"
                    "Content-Length: 1800\r\n\r\n" +
                    PatternBytes(Cut, 600)),
         Step::Stall()},
        {Step::Send(Partial(1800, "3000"))},
    });
    const auto requests = ReadWhole(server, server.Url("/"), 700);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[2].find("Range: bytes=1200-"), std::string::npos);
    EXPECT_NE(requests[3].find("Range: bytes=1800-"), std::string::npos);
}

// Past the limit the early end is final, and the reason tells how many
// attempts were made and why the last failed.
TEST_F(ResumeAnswerTest, TheLastAttemptsReasonEndsTheDownload) {
    SetSetting("retries", 2);
    // The connections after the first read the request and close.
    ExpectOutcome({Dropping("ETag: \"v1\"\r\n"), {Step::Send("")}, {Step::Send("")}, {Step::Send("")}},
                  ReadsThenFails(PatternBytes(0, Cut),
                                 "the connection closed; 2 resume attempts made, the last failed: "
                                 "the connection closed before the response head ended"));
}

// The wait between attempts grows (100 ms, doubling); a close in the middle of
// one ends it at once.
TEST_F(ResumeAnswerTest, ACloseEndsTheWaitBetweenAttempts) {
    SetSetting("retries", 10);
    ScriptedServer server({Dropping("ETag: \"v1\"\r\n")});
    HttpFile* file = Open(server.Url("/"));
    ASSERT_NE(file, nullptr) << Reason();
    // Five failed attempts take 100 + 200 + 400 + 800 ms of waits; the sixth
    // comes 1.6 s after the fifth.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Connections() < 6 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.Connections(), 6);
    const auto start = std::chrono::steady_clock::now();
    netrill::CloseFile(file);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(800));
    EXPECT_EQ(server.Connections(), 6);
}

// Nor does a close wait for the head of a resume that a server is slow to
// answer: the head's wait ends with the close, long before the timeout would.
TEST_F(ResumeAnswerTest, ACloseEndsTheWaitForAResumesHead) {
    SetSetting("timeout", 10000);
    ScriptedServer server({Dropping("ETag: \"v1\"\r\n"), {Step::Stall()}});
    HttpFile* file = Open(server.Url("/"));
    ASSERT_NE(file, nullptr) << Reason();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(server.Requests().size(), 2u);
    const auto start = std::chrono::steady_clock::now();
    netrill::CloseFile(file);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

// A resume takes the first request's route: through the same proxy, with the
// same credentials for the proxy and for the server.
TEST_F(ResumeAnswerTest, AResumeGoesTheSameWayWithTheSameCredentials) {
    ScriptedServer proxy({Dropping("ETag: \"v1\"\r\n"), {Step::Send(Partial(Cut, "3000"))}});
    SetSetting("proxy", ("http://pu:pp@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    const auto requests = ReadWhole(proxy, "http://user:secret@example.com:8080/doc", 3000);
    ASSERT_EQ(requests.size(), 2u);
    for (const char* line :
         {"GET http://example.com:8080/doc HTTP/1.1\r\n", "\r\nHost: example.com:8080\r\n",
          "\r\nProxy-Authorization: Basic cHU6cHA=\r\n", "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"}) {
        EXPECT_NE(requests[1].find(line), std::string::npos) << line << " in " << requests[1];
    }
    EXPECT_NE(requests[1].find("\r\nRange: bytes=1200-\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << requests[1];
}

}  // namespace
