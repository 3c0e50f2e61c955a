// The judge's table through kestrel: each row's answer comes from a scripted
// server to a delegated open of the whole body, from an offset, or to a
// resume after the first answer ended early, in file and stream mode; the
// file gives exactly the content the verdict takes, or fails with its
// reason, as a direct open does. Every row of the table can be sent to
// kestrel; none is left out. Then what the table does not hold: heads cut
// short over plain http, and the pace of resumes.
#include <chrono>
#include <string>
#include <vector>

#include "kestrel/kestrel_fixture.h"
#include "support/partial_answer_cases.h"
#include "support/scripted_server.h"

namespace {

using netrill::PartialTake;
using netrill::RangeAsked;
using netrill_test::PartialCase;
using netrill_test::PartialCut;
using netrill_test::PartialTotal;
using netrill_test::PatternBytes;
using netrill_test::Script;
using netrill_test::ScriptedServer;
using netrill_test::Step;

// What a delegated open must give: it fails with a reason, or the reads
// give exactly `bytes` and then the end, or `bytes` and then -1 with the
// reason in the host's error string.
struct Expected {
    enum class Kind { OpenFails, Reads, ReadsThenFails } kind;
    std::string bytes;
    std::string reason;
};

class KestrelPartialAnswerTest : public netrill_test::KestrelFileTest {
protected:
    void ExpectInBothModes(const std::vector<Script>& scripts, std::vector<orvale::Option> options,
                           const Expected& expect) {
        options.push_back(Number("usekestrel", 1));
        options.push_back(Number("timeout", 2000));
        for (int32_t fileMode : {1, 0}) {
            SCOPED_TRACE(fileMode != 0 ? "file mode" : "stream mode");
            Host().ResetRecords();
            ScriptedServer server(scripts);
            std::vector<orvale::Option> all = options;
            all.push_back(Number("filemode", fileMode));
            std::string reason;
            auto file = plugin_->Open(server.Url("/r"), all, nullptr, orvale::OpenModeRead, &reason);
            if (expect.kind == Expected::Kind::OpenFails) {
                EXPECT_EQ(file, nullptr);
                EXPECT_NE(reason.find(expect.reason), std::string::npos) << reason;
                continue;
            }
            ASSERT_NE(file, nullptr) << reason;
            std::string got;
            char buffer[1000];
            int32_t n = 0;
            while ((n = file->Read(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
            EXPECT_EQ(got.size(), expect.bytes.size());
            EXPECT_TRUE(got == expect.bytes) << "bytes differ";
            if (expect.kind == Expected::Kind::Reads) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
            } else {
                EXPECT_EQ(n, -1);
                EXPECT_NE(Host().LastErrorString().find(expect.reason), std::string::npos) << Host().LastErrorString();
            }
        }
    }
};

Expected ExpectedOf(const PartialCase& c) {
    const uint64_t from = netrill_test::AskedFrom(c);
    if (c.asked == RangeAsked::Resume) {
        if (c.take == PartialTake::Part) return {Expected::Kind::Reads, PatternBytes(0, PartialTotal), ""};
        return {Expected::Kind::ReadsThenFails, PatternBytes(0, PartialCut), c.reason};
    }
    switch (c.take) {
        case PartialTake::Part: return {Expected::Kind::Reads, PatternBytes(from, c.count - c.drop), ""};
        case PartialTake::Whole: return {Expected::Kind::Reads, PatternBytes(from, c.bodyLength - from), ""};
        case PartialTake::Empty: return {Expected::Kind::Reads, "", ""};
        case PartialTake::Refuse: break;
    }
    return {Expected::Kind::OpenFails, "", c.reason};
}

TEST_F(KestrelPartialAnswerTest, EveryRowGivesItsContent) {
    for (const PartialCase& c : netrill_test::PartialCases()) {
        SCOPED_TRACE(c.name);
        std::vector<Script> scripts;
        if (c.asked == RangeAsked::Resume) {
            scripts.push_back({Step::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(PartialTotal) +
                                          "\r\n" + c.firstFields + "\r\n" + PatternBytes(0, PartialCut))});
        }
        scripts.push_back({Step::Send(netrill_test::PartialAnswerBytes(c))});
        const double offset = c.asked == RangeAsked::FromOffset ? netrill_test::PartialOffset : 0;
        ExpectInBothModes(scripts,
                          {Number("offset", offset), Number("rangesonly", c.rangesOnly ? 1 : 0), Number("retries", 1)},
                          ExpectedOf(c));
    }
}

// A connection that closes inside the answer's head fails the open with the
// direct path's words, whatever libcurl makes of it; a body that ends
// before its length is an early end, which a resume mends.
TEST_F(KestrelPartialAnswerTest, AHeadCutShortFailsAndABodyCutShortEndsEarly) {
    const std::string cut = "the connection closed before the response head ended";
    const std::string tagged = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"c1\"\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        int32_t retries;
        Expected expect;
    };
    const Case cases[] = {
        {"no answer at all", {{}}, 0, {Expected::Kind::OpenFails, "", cut}},
        {"inside the status line", {{Step::Send("HTTP/1.1 20")}}, 0, {Expected::Kind::OpenFails, "", cut}},
        {"inside a field name",
         {{Step::Send("HTTP/1.1 200 OK\r\nContent-Len")}},
         0,
         {Expected::Kind::OpenFails, "", cut}},
        {"after the status line", {{Step::Send("HTTP/1.1 200 OK\r\n")}}, 0, {Expected::Kind::OpenFails, "", cut}},
        {"after a field",
         {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n")}},
         3,
         {Expected::Kind::OpenFails, "", cut}},
        {"a body short of its length",
         {{Step::Send(tagged + PatternBytes(0, 40))}},
         0,
         {Expected::Kind::ReadsThenFails, PatternBytes(0, 40), "the body ended early after 40 of 100 bytes"}},
        {"a resume whose head is cut, then one that brings the rest",
         {{Step::Send(tagged + PatternBytes(0, 40))},
          {Step::Send("HTTP/1.1 206 Partial Content\r\nETag: \"c1\"\r\n")},
          {Step::Send("HTTP/1.1 206 Partial Content\r\nETag: \"c1\"\r\nContent-Range: bytes 40-99/100\r\n"
                      "Content-Length: 60\r\n\r\n" +
                      PatternBytes(40, 60))}},
         2,
         {Expected::Kind::Reads, PatternBytes(0, 100), ""}},
        {"the only resume's head cut",
         {{Step::Send(tagged + PatternBytes(0, 40))}, {Step::Send("HTTP/1.1 206 Partial Content\r\n")}},
         1,
         {Expected::Kind::ReadsThenFails, PatternBytes(0, 40), "1 resume attempt made, the last failed: " + cut}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectInBothModes(c.scripts, {Number("retries", c.retries)}, c.expect);
    }
}

// Resumes that each store bytes go on at once: only attempts in a row that
// store nothing wait, 100 ms and then twice as long each time.
TEST_F(KestrelPartialAnswerTest, ResumesThatStoreBytesDoNotWait) {
    const std::string tag = "\r\nETag: \"p1\"";
    std::vector<Script> scripts{
        {Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 4000" + tag + "\r\n\r\n" + PatternBytes(0, 400))}};
    for (uint64_t from = 400; from < 4000; from += 400) {
        scripts.push_back({Step::Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                      "-3999/4000\r\nContent-Length: " + std::to_string(4000 - from) + tag +
                                      "\r\n\r\n" + PatternBytes(from, 400))});
    }
    ScriptedServer server(scripts);
    const auto start = std::chrono::steady_clock::now();
    auto file = Open(server.Url("/r"), {Number("usekestrel", 1), Number("retries", 20)});
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(ReadAll(*file, 1000) == PatternBytes(0, 4000));
    EXPECT_EQ(server.Connections(), 10);
    // Nine resumes at 100 ms or more each would take a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// Resumes answered with a valid head and then a close store nothing: each
// waits longer than the last, so that a high "retries" does not make a
// connection after another at full speed.
TEST_F(KestrelPartialAnswerTest, ResumesThatStoreNothingBackOff) {
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nETag: \"b1\"\r\n\r\n" + PatternBytes(0, 1800);
    const std::string empty =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1800-4999/5000\r\n"
        "Content-Length: 3200\r\nETag: \"b1\"\r\n\r\n";
    std::vector<Script> scripts{{Step::Send(first)}};
    for (int i = 0; i < 200; ++i) scripts.push_back({Step::Send(empty)});
    ScriptedServer server(scripts);
    auto file = Open(server.Url("/r"), {Number("usekestrel", 1), Number("retries", 1000), Number("timeout", 0),
                                        Number("partialreads", 1)});
    ASSERT_NE(file, nullptr);
    char buffer[1800];
    ASSERT_EQ(file->Read(buffer, sizeof buffer), 1800);
    // Waits of 0, 100, 200, 400 and 800 ms: six connections in the first
    // 1.5 s, the first answer's included, and a seventh 1.6 s later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until && server.Connections() < 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(server.Connections(), 4);
    EXPECT_LE(server.Connections(), 7);
    EXPECT_EQ(file->Close(), 1);
}

}  // namespace
