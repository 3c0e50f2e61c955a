// kestrel's offsets and resumes, through delegated opens with the per-open
// options "offset", "retries" and "rangesonly": what each answer to a range
// gives, and a body that ends early asked for again from where it stopped.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrel/kestrel_fixture.h"
#include "support/lighttpd_server.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::PatternBytes;
using netrill_test::Script;
using netrill_test::ScriptedServer;
using netrill_test::Step;

constexpr uint64_t Size = 5000;

class KestrelResumeTest : public netrill_test::KestrelFileTest {
protected:
    // Through FileTest::Open, with its short "timeout" unless one is given.
    static std::unique_ptr<orvale::File> Open(const std::string& url, std::vector<orvale::Option> options,
                                              std::string* reason) {
        bool hasTimeout = false;
        for (const orvale::Option& option : options) hasTimeout |= option.key == "timeout";
        if (!hasTimeout) options.push_back(Number("timeout", 2000));
        return plugin_->Open(url, options, nullptr, orvale::OpenModeRead, reason);
    }
    std::unique_ptr<orvale::File> OpenDelegated(const std::string& url, std::vector<orvale::Option> options,
                                                std::string* reason = nullptr) {
        options.push_back(Number("usekestrel", 1));
        std::string ignored;
        return Open(url, options, reason != nullptr ? reason : &ignored);
    }
};

std::string Head(const std::string& statusAndFields) { return "HTTP/1.1 " + statusAndFields + "\r\n\r\n"; }

std::string Partial(uint64_t from, uint64_t to, uint64_t total, const std::string& more = "") {
    return Head("206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                std::to_string(total) + "\r\nContent-Length: " + std::to_string(to - from + 1) + more) +
           PatternBytes(from, static_cast<size_t>(to - from + 1));
}

// Every answer to a request from an offset: the bytes from there, the same
// bytes cut from a whole resource, an already whole content, or a failure
// that says why.
TEST_F(KestrelResumeTest, EachAnswerToAnOffset) {
    const std::string whole = Head("200 OK\r\nContent-Length: 5000") + PatternBytes(0, Size);
    struct Case {
        const char* name;
        std::string response;
        uint64_t offset;
        int32_t rangesOnly;
        std::string content;  // when the open succeeds
        std::string reason;   // a part of the reason when it fails
    };
    const Case cases[] = {
        {"206 from the byte before the offset", Partial(999, Size - 1, Size), 1000, 1, PatternBytes(1000, 4000), ""},
        {"206 of the last byte before the offset", Partial(Size - 1, Size - 1, Size), Size, 1, "", ""},
        {"200, its start dropped", whole, 1000, 0, PatternBytes(1000, 4000), ""},
        {"200, chunked, its start dropped",
         Head("200 OK\r\nTransfer-Encoding: chunked") + netrill_test::ChunkedBody(PatternBytes(0, Size), 700), 4321, 0,
         PatternBytes(4321, Size - 4321), ""},
        {"200 at its very end", whole, Size, 0, "", ""},
        {"416 at the resource's end", Head("416 Range Not Satisfiable\r\nContent-Range: bytes */5000"), Size, 1, "",
         ""},
        {"200 where only ranges will do", whole, 1000, 1, "", "the server does not send ranges"},
        {"200 shorter than the offset", whole, 6000, 0, "", "past the end"},
        {"chunked 200 shorter than the offset",
         Head("200 OK\r\nTransfer-Encoding: chunked") + netrill_test::ChunkedBody(PatternBytes(0, Size), 700), 6000, 0,
         "", "past the end"},
        {"416 elsewhere", Head("416 Range Not Satisfiable\r\nContent-Range: bytes */4000"), Size, 1, "", "416"},
        {"206 from another byte", Partial(0, Size - 1, Size), 1000, 1, "",
         "the server sent bytes 0-4999/5000, not the rest from byte 999"},
        {"206 from the offset itself, short of the end", Partial(1000, 1999, Size), 1000, 1, "",
         "the server sent bytes 1000-1999/5000, not the rest from byte 999"},
        {"206 short of the end", Partial(999, 1999, Size), 1000, 0, "",
         "the server sent bytes 999-1999/5000, not the rest from byte 999"},
    };
    for (const Case& c : cases) {
        for (int32_t fileMode : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + (fileMode ? ", file mode" : ", stream mode"));
            ScriptedServer server({{Step::Send(c.response)}});
            std::string reason;
            auto file = OpenDelegated(server.Url("/r"),
                                      {Number("offset", static_cast<double>(c.offset)),
                                       Number("rangesonly", c.rangesOnly), Number("filemode", fileMode)},
                                      &reason);
            ASSERT_EQ(server.Requests().size(), 1u);
            // Asked from the byte before the offset.
            EXPECT_NE(server.Requests()[0].find("\r\nRange: bytes=" + std::to_string(c.offset - 1) + "-\r\n"),
                      std::string::npos)
                << server.Requests()[0];
            if (!c.reason.empty()) {
                EXPECT_EQ(file, nullptr);
                EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
                continue;
            }
            ASSERT_NE(file, nullptr) << reason;
            const std::string got = ReadAll(*file, 1500);
            EXPECT_EQ(got.size(), c.content.size());
            EXPECT_TRUE(got == c.content) << "bytes differ";
            if (fileMode == 0) continue;  // a stream of unknown size cannot tell its end
            EXPECT_EQ(file->Eof(), 1);
            if (!c.content.empty() && c.response.find("Content-Length") != std::string::npos) {
                int32_t size = 0;
                file->Stat(0, &size, nullptr);
                EXPECT_EQ(size, static_cast<int32_t>(c.content.size()));  // the content's, not the resource's
            }
        }
    }
}

// A real server's ranges, from an offset past 4 GiB in a sparse file: the
// offset reaches the wire whole.
TEST_F(KestrelResumeTest, AnOffsetPastFourGibFromARealServer) {
    netrill_test::LighttpdServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    const uint64_t start = (uint64_t{5} << 30) + 17;
    const std::string tail = PatternBytes(0, 100000);
    ASSERT_TRUE(server.AddSparseFile("sparse.bin", start, tail));
    for (int32_t fileMode : {1, 0}) {
        SCOPED_TRACE(fileMode ? "file mode" : "stream mode");
        std::string reason;
        auto file = OpenDelegated(
            server.Url("sparse.bin"),
            {Number("offset", static_cast<double>(start)), Number("rangesonly", 1), Number("filemode", fileMode)},
            &reason);
        ASSERT_NE(file, nullptr) << reason;
        const std::string got = ReadAll(*file, 30000);
        EXPECT_EQ(got.size(), tail.size());
        EXPECT_TRUE(got == tail) << "bytes differ";
    }
    std::filesystem::remove(server.Directory() + "/sparse.bin");
}

// A body that ends early after its head (closed, reset, or silent past the
// timeout) is asked for again from the byte it ended at, tied to the first
// answer by its strong ETag, else a Last-Modified its Date outlasts; a server that announces
// byte ranges and a length needs neither.
TEST_F(KestrelResumeTest, AnEarlyEndIsResumedWhereItStopped) {
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    struct Validator {
        const char* name;
        std::string fields;
        std::string ifRange;  // "" when none is sent
    };
    const Validator validators[] = {
        {"strong ETag", "\r\nETag: \"v1\"\r\nLast-Modified: " + date, "\"v1\""},
        // A date only without any ETag, and only when the answer's Date is a second later.
        {"a date the answer's Date outlasts", "\r\nLast-Modified: " + date + "\r\nDate: Tue, 01 Dec 2026 10:00:01 GMT",
         date},
        {"byte ranges and a length", "\r\nAccept-Ranges: bytes", ""},
    };
    struct Drop {
        const char* name;
        Step end;
    };
    const Drop drops[] = {{"closed", Step::Pause(0)}, {"reset", Step::Reset()}, {"silent", Step::Stall()}};
    for (const Validator& v : validators) {
        for (const Drop& d : drops) {
            SCOPED_TRACE(std::string(v.name) + ", " + d.name);
            const std::string first = Head("200 OK\r\nContent-Length: 5000" + v.fields) + PatternBytes(0, 1800);
            ScriptedServer server({{Step::Send(first), d.end}, {Step::Send(Partial(1800, Size - 1, Size, v.fields))}});
            auto file = OpenDelegated(server.Url("/r"), {Number("retries", 2), Number("timeout", 300)});
            ASSERT_NE(file, nullptr);
            const std::string got = ReadAll(*file, 1000);
            EXPECT_EQ(got.size(), Size);
            EXPECT_TRUE(got == PatternBytes(0, Size)) << "bytes differ";
            EXPECT_EQ(file->Eof(), 1);
            const std::vector<std::string> requests = server.Requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
            EXPECT_NE(requests[1].find("\r\nRange: bytes=1800-\r\n"), std::string::npos) << requests[1];
            if (v.ifRange.empty()) {
                EXPECT_EQ(requests[1].find("If-Range:"), std::string::npos) << requests[1];
            } else {
                EXPECT_NE(requests[1].find("\r\nIf-Range: " + v.ifRange + "\r\n"), std::string::npos) << requests[1];
            }
        }
    }
}

// From an offset, through a 200 whose start is dropped, and a resume that
// ends early again: each resume asks from the resource's byte reached.
TEST_F(KestrelResumeTest, ResumesCountFromTheOffsetAndAgain) {
    const std::string etag = "\r\nETag: \"v2\"";
    ScriptedServer server({
        {Step::Send(Head("200 OK\r\nContent-Length: 5000" + etag) + PatternBytes(0, 1500))},
        {Step::Send(Head("206 Partial Content\r\nContent-Range: bytes 1500-4999/5000\r\nContent-Length: 3500" + etag) +
                    PatternBytes(1500, 1000))},
        {Step::Send(Partial(2500, Size - 1, Size, etag))},
    });
    auto file = OpenDelegated(server.Url("/r"), {Number("offset", 1000), Number("retries", 3)});
    ASSERT_NE(file, nullptr);
    const std::string got = ReadAll(*file, 1000);
    EXPECT_TRUE(got == PatternBytes(1000, Size - 1000)) << got.size() << " bytes";
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].find("\r\nRange: bytes=999-\r\n"), std::string::npos)
        << requests[0];  // the byte before the offset too
    for (size_t i : {1, 2}) {
        EXPECT_NE(requests[i].find(i == 1 ? "\r\nRange: bytes=1500-\r\n" : "\r\nRange: bytes=2500-\r\n"),
                  std::string::npos)
            << requests[i];
        EXPECT_NE(requests[i].find("\r\nIf-Range: \"v2\"\r\n"), std::string::npos) << requests[i];
    }
}

// An answer to a resume that is not the rest of the same content ends the
// body with the bytes before it, and the early end's words and the answer's.
TEST_F(KestrelResumeTest, AResumeAnswerThatDoesNotFitEndsTheBody) {
    const std::string etag = "\r\nETag: \"v3\"";
    const std::string first = Head("200 OK\r\nContent-Length: 5000" + etag) + PatternBytes(0, 1800);
    const std::string early = "transfer closed with 3200 bytes remaining to read";
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        int32_t retries;
        std::string reason;
    };
    const Case cases[] = {
        {"whole again",
         {{Step::Send(first)}, {Step::Send(Head("200 OK\r\nContent-Length: 5000") + PatternBytes(7, Size))}},
         2,
         early +
             "; resume attempt 1 of 2: the server sent the whole body again instead of the rest (it answered 200 OK)"},
        {"changed",
         {{Step::Send(first)},
          {Step::Send(Head("200 OK\r\nContent-Length: 5000\r\nETag: \"v4\"") + PatternBytes(7, Size))}},
         2,
         early + "; resume attempt 1 of 2: the resource changed on the server (it answered 200 OK)"},
        {"another range",
         {{Step::Send(first)}, {Step::Send(Partial(1000, Size - 1, Size, etag))}},
         2,
         early + "; resume attempt 1 of 2: the server did not resume: it sent bytes 1000-4999/5000, not the rest from "
                 "byte 1800 of 5000"},
        {"another total",
         {{Step::Send(first)}, {Step::Send(Partial(1800, 5999, 6000, etag))}},
         2,
         early + "; resume attempt 1 of 2: the server did not resume: it sent bytes 1800-5999/6000, not the rest from "
                 "byte 1800 of 5000"},
        {"416",
         {{Step::Send(first)}, {Step::Send(Head("416 Range Not Satisfiable\r\nContent-Length: 0"))}},
         2,
         early + "; resume attempt 1 of 2: the server did not resume: 416 Range Not Satisfiable"},
        {"no resume left",
         {{Step::Send(first)},
          {Step::Send(
              Head("206 Partial Content\r\nContent-Range: bytes 1800-4999/5000\r\nContent-Length: 3200" + etag))}},
         1,
         early + "; the one resume attempt was used"},
        {"nothing to tie a resume to",
         {{Step::Send(Head("200 OK\r\nContent-Length: 5000") + PatternBytes(0, 1800))}},
         2,
         early + "; the server cannot resume: its answer gave no ETag or Last-Modified, nor byte ranges with a known "
                 "length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.scripts);
        auto file = OpenDelegated(server.Url("/r"), {Number("retries", c.retries)});
        ASSERT_NE(file, nullptr);
        const std::string got = ReadAll(*file, 1000);
        EXPECT_TRUE(got == PatternBytes(0, 1800)) << got.size() << " bytes";  // nothing of the new answer
        EXPECT_EQ(Host().LastErrorString(), "the body ended early after 1800 of 5000 bytes: " + c.reason);
        EXPECT_EQ(server.Connections(), static_cast<int>(c.scripts.size()));
    }
}

// A close ends the wait for a resume at once: while it waits out its delay,
// and while the server leaves the resume unanswered.
TEST_F(KestrelResumeTest, CloseEndsTheWaitForAResume) {
    const std::string first = Head("200 OK\r\nContent-Length: 5000\r\nETag: \"v4\"") + PatternBytes(0, 1800);
    for (int32_t pace : {0, 1}) {
        SCOPED_TRACE(pace);
        ScriptedServer server({{Step::Send(first)}, {Step::Stall()}});
        auto file = OpenDelegated(server.Url("/r"), {Number("retries", 3), Number("timeout", 0), Number("pace", pace),
                                                     Number("partialreads", 1)});
        ASSERT_NE(file, nullptr);
        char buffer[1800];
        ASSERT_EQ(file->Read(buffer, sizeof buffer), 1800);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (server.Connections() < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(server.Connections(), 2);  // the resume is asked, and left unanswered
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(file->Close(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

}  // namespace
