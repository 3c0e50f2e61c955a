// A download that resumes after its connection ends early: through every way a
// connection can end, in both modes, into every store, with either body
// coding, once and many times; and the cases where it must not resume, whose
// end is final and says why. The body server drops the connections; every row
// reads the whole body through FRead and compares it byte for byte.
#include <ostream>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "loopback/body_server.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::NetrillTest;
using netrill_test::PatternBytes;
using netrill_tools::BodyServer;
using netrill_tools::ConnectionEnd;
using Coding = BodyServer::Coding;
using Validator = BodyServer::Validator;

enum class Store { Ram, TempFile, Ring };

constexpr uint64_t Size = 1 << 20;
constexpr int32_t TimeoutMs = 300;  // a silent server is given up quickly
constexpr int32_t Retries = 32;

const char* Name(ConnectionEnd end) {
    const char* names[] = {"Close", "Reset", "Silent"};
    return names[static_cast<int>(end)];
}
const char* Name(Store store) {
    const char* names[] = {"RamBuffer", "TempFile", "Ring"};
    return names[static_cast<int>(store)];
}

// The value of the request line `name` ("Range", "If-Range"), "" when absent.
std::string RequestLine(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t begin = at + 4 + name.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

class ResumeTest : public NetrillTest {
protected:
    void SetUpStore(Store store) {
        SetSetting("timeout", TimeoutMs);
        SetSetting("pace", 0);
        SetSetting("retries", Retries);
        SetSetting("filemode", store == Store::Ring ? 0 : 1);
        SetSetting("tmpfilethreshold", store == Store::TempFile ? 1000 : 16777216);
    }
    static HttpFile* Open(const std::string& url) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }
    static void ExpectStore(const HttpFile* file, Store store) {
        EXPECT_EQ(file->store.ramBuffer != nullptr, store == Store::Ram);
        EXPECT_EQ(file->store.tempFile != nullptr, store == Store::TempFile);
        EXPECT_EQ(file->store.ring != nullptr, store == Store::Ring);
    }
    // Reads the file to its end and checks the end is final: the bytes before
    // the early end are the body's, nothing follows them, and the reason
    // handed to the host names the early end and `why`.
    void ExpectFinalEndAfter(HttpFile* file, uint64_t stored, const std::string& why) {
        int32_t last = 0;
        const std::string got = ReadAllOf(file, &last);
        EXPECT_EQ(got.size(), stored);
        EXPECT_TRUE(got == PatternBytes(0, got.size())) << "the bytes read are not the body's";
        EXPECT_EQ(last, -1);
        char byte;
        EXPECT_EQ(netrill::ReadFile(file, &byte, 1), -1) << "a second read";
        EXPECT_EQ(netrill::EndOfFile(file), 0);
        const std::string reason = Host().LastErrorString();
        EXPECT_NE(reason.find("the body ended early"), std::string::npos) << reason;
        EXPECT_NE(reason.find(why), std::string::npos) << reason;
    }
};

struct ResumeCase {
    ConnectionEnd end;
    Store store;
    Coding coding;
    uint64_t every;  // body bytes per connection before it drops
    int drops;       // connections that drop (0: every one while body remains)
};

std::string CaseName(const testing::TestParamInfo<ResumeCase>& info) {
    const ResumeCase& c = info.param;
    return std::string(Name(c.end)) + "_" + Name(c.store) + (c.coding == Coding::Chunked ? "_Chunked" : "_Length") +
           (c.drops == 1 ? "_Once" : "_Every" + std::to_string(c.every / 1024) + "KiB");
}

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << CaseName({c, 0}); }

class ResumeAfterADrop : public ResumeTest, public testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeAfterADrop, ReadsTheWholeBodyAndEndsCleanly) {
    const ResumeCase& c = GetParam();
    SetUpStore(c.store);
    std::vector<std::string> requests;
    std::string validator;
    {
        BodyServer server(Size, {.coding = c.coding,
                                 .validator = Validator::ETag,
                                 .acceptRanges = true,
                                 .honourRange = true,
                                 .drop = {.end = c.end, .every = c.every, .firstConnections = c.drops}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        ExpectStore(file, c.store);
        int32_t last = -2;
        const std::string got = ReadAllOf(file, &last, 65536);
        EXPECT_EQ(got.size(), Size);
        EXPECT_TRUE(got == PatternBytes(0, Size)) << "the body read is not the body served";
        EXPECT_EQ(last, 0) << Host().LastErrorString();
        // A stream of unknown length tells its end by the 0 read alone.
        const bool unknownEnd = c.store == Store::Ring && c.coding == Coding::Chunked;
        EXPECT_EQ(netrill::EndOfFile(file), unknownEnd ? 0 : 1);
        EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
        ASSERT_TRUE(WaitForDownloadEnd(file));
        EXPECT_EQ(file->end.result, netrill::Result::Ok);
        EXPECT_EQ(netrill::CloseFile(file), 1);
        requests = server.Requests();
        validator = server.ValidatorOf(1);
    }
    // One request per connection; each after the first asks for the rest
    // from further on, under the first answer's ETag.
    const size_t expected =
        c.drops > 0 ? static_cast<size_t>(c.drops) + 1 : static_cast<size_t>((Size - 1) / c.every) + 1;
    if (c.end == ConnectionEnd::Reset) {
        ASSERT_GE(requests.size(), expected);
    } else {
        ASSERT_EQ(requests.size(), expected);
    }
    EXPECT_EQ(RequestLine(requests[0], "Range"), "");
    uint64_t previous = 0;
    for (size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "request " << i + 1);
        const std::string range = RequestLine(requests[i], "Range");
        ASSERT_EQ(range.rfind("bytes=", 0), 0u) << requests[i];
        ASSERT_EQ(range.back(), '-') << requests[i];
        const uint64_t from = std::stoull(range.substr(6));
        // A reset may throw away bytes the server had sent; a close and a
        // silence lose none.
        if (c.end == ConnectionEnd::Reset) {
            EXPECT_GT(from, previous);
        } else {
            EXPECT_EQ(from, previous + c.every);
        }
        previous = from;
        EXPECT_EQ(RequestLine(requests[i], "If-Range"), validator);
    }
}

std::vector<ResumeCase> ResumeCases() {
    struct Layout {
        Store store;
        Coding coding;
    };
    // A RAM buffer holds a body of announced length only.
    const Layout layouts[] = {{Store::Ram, Coding::Length},
                              {Store::TempFile, Coding::Length},
                              {Store::TempFile, Coding::Chunked},
                              {Store::Ring, Coding::Length},
                              {Store::Ring, Coding::Chunked}};
    std::vector<ResumeCase> cases;
    for (ConnectionEnd end : {ConnectionEnd::Close, ConnectionEnd::Reset, ConnectionEnd::Silent}) {
        for (const Layout& layout : layouts) {
            cases.push_back({end, layout.store, layout.coding, 400000, 1});
            cases.push_back({end, layout.store, layout.coding, 64 * 1024, 0});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, ResumeAfterADrop, testing::ValuesIn(ResumeCases()), CaseName);

// What the first answer offers to resume under decides what the next request
// carries: its ETag or its date in If-Range, or no If-Range when only
// Accept-Ranges and a length allow it.
TEST_F(ResumeTest, TheNextRequestCarriesTheFirstAnswersValidator) {
    SetUpStore(Store::Ram);
    struct Case {
        const char* name;
        Validator validator;
        bool acceptRanges;
    };
    const Case cases[] = {
        {"strong ETag", Validator::ETag, false},
        {"Last-Modified", Validator::LastModified, false},
        {"Accept-Ranges and a length", Validator::None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host().ResetRecords();
        BodyServer server(Size, {.validator = c.validator,
                                 .acceptRanges = c.acceptRanges,
                                 .honourRange = true,
                                 .drop = {.every = 300000, .firstConnections = 1}});
        HttpFile* file = Open(server.Url());
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        int32_t last = -2;
        EXPECT_TRUE(ReadAllOf(file, &last, 65536) == PatternBytes(0, Size));
        EXPECT_EQ(last, 0) << Host().LastErrorString();
        EXPECT_EQ(netrill::CloseFile(file), 1);
        const std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(RequestLine(requests[1], "Range"), "bytes=300000-");
        EXPECT_EQ(RequestLine(requests[1], "If-Range"), server.ValidatorOf(1));
    }
}

// Where it must not resume, the early end is final: the 300000 bytes before
// the drop stay readable, nothing of a later answer follows them, then -1
// with a reason. A changed resource is asked once, under the old validator,
// and its whole new body (every byte different) must not be mixed in.
TEST_F(ResumeTest, WhereItMustNotResumeTheEarlyEndIsFinal) {
    constexpr uint64_t DropAt = 300000;
    const BodyServer::Drop once{.every = DropAt, .firstConnections = 1};
    struct Case {
        const char* name;
        int32_t retries;
        BodyServer::Options options;
        const char* why;
        int connections;
    };
    const Case cases[] = {
        {"no retries",
         0,
         {.validator = Validator::ETag, .acceptRanges = true, .honourRange = true, .drop = once},
         "the connection closed",
         1},
        {"neither validator nor Accept-Ranges", Retries, {.honourRange = true, .drop = once}, "cannot resume", 1},
        {"Accept-Ranges without a length",
         Retries,
         {.coding = Coding::Chunked, .acceptRanges = true, .honourRange = true, .drop = once},
         "cannot resume",
         1},
        {"the ETag changed",
         Retries,
         {.validator = Validator::ETag,
          .acceptRanges = true,
          .honourRange = true,
          .validatorChangesAfter = 1,
          .drop = once},
         "the resource changed on the server",
         2},
        {"the date changed",
         Retries,
         {.validator = Validator::LastModified, .honourRange = true, .validatorChangesAfter = 1, .drop = once},
         "the resource changed on the server",
         2},
    };
    for (const Case& c : cases) {
        for (Store store : {Store::Ram, Store::TempFile, Store::Ring}) {
            // A RAM buffer holds a body of announced length only.
            if (store == Store::Ram && c.options.coding == Coding::Chunked) continue;
            SCOPED_TRACE(testing::Message() << c.name << ", " << Name(store));
            SetUpStore(store);
            SetSetting("retries", c.retries);
            Host().ResetRecords();
            BodyServer server(Size, c.options);
            HttpFile* file = Open(server.Url());
            ASSERT_NE(file, nullptr) << Host().LastErrorString();
            ExpectStore(file, store);
            ExpectFinalEndAfter(file, DropAt, c.why);
            EXPECT_EQ(netrill::CloseFile(file), 1);
            const std::vector<std::string> requests = server.Requests();
            ASSERT_EQ(requests.size(), static_cast<size_t>(c.connections));
            if (c.connections > 1) {
                EXPECT_EQ(RequestLine(requests[1], "Range"), "bytes=300000-");
                EXPECT_EQ(RequestLine(requests[1], "If-Range"), server.ValidatorOf(1));
            }
        }
    }
}

}  // namespace
