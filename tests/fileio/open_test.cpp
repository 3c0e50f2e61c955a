// Opening URLs against a scripted server: the exact request, the response
// policy, the time the head may take, a status line read whatever the
// process's locale, bodies without a length in stream mode, the proxy, and
// options and reply flags.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/open_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::OkResponse;
using netrill_test::OpenTest;
using netrill_test::ScriptedServer;
using netrill_test::Step;

struct OpenOptions {
    std::vector<orvale::OpenOption> records;
    std::vector<std::string> keys, texts;
};

TEST_F(OpenTest, SendsTheExactRequestAndReadsTheBody) {
    ScriptedServer server({{Step::Send(OkResponse("hello"))}});
    // The space in the path must reach the wire as "%20", which the byte-for-byte comparison of
    // the request below checks.
    HttpFile* file = Open(server.Url("/a b"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->framing.contentLength, 5u);
    EXPECT_EQ(ReadAllOf(file), "hello");
    netrill::CloseFile(file);
    ASSERT_EQ(server.Requests().size(), 1u);
    // The whole request is compared, so any change to header order, header text or the default
    // User-Agent fails here; the Host line carries the server's port, so it is built from Port()
    // rather than written out.
    EXPECT_EQ(server.Requests()[0], "GET /a%20b HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.Port()) + "\r\nUser-Agent: Netrill.opx\r\n\r\n");
}

// The credentials come only from the userinfo part of the URL. The check looks for the Basic
// header anywhere in the request, not at a fixed place among the headers.
TEST_F(OpenTest, CredentialsGoAsBasicAuthorization) {
    ScriptedServer server({{Step::Send("HTTP/1.1 401 No\r\nContent-Length: 3\r\n\r\nabc")}});
    std::string url = "http://user:pa:ss@127.0.0.1:" + std::to_string(server.Port()) + "/x";
    HttpFile* file = Open(url);
    ASSERT_NE(file, nullptr);  // a 401 after credentials were sent is opened like a 200
    netrill::CloseFile(file);
    EXPECT_NE(server.Requests()[0].find("Authorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos);
}

// Each row scripts one complete reply. A row with a null reason must open, read exactly `body`,
// report the end, and give `size` from FStat. Any other row must fail with a Reason() that
// contains `reason`.
TEST_F(OpenTest, ResponsePolicy) {
    struct Case {
        const char* name;
        std::string response;
        const char* reason;  // null: the open succeeds with `body`
        std::string body = "";
        int32_t size = -1;  // what FStat reports for an opened file
        // Defaults to 1, so only the row that opens a 404 turns it off.
        int32_t fail404 = 1;
    };
    // Two spaces after the colon and the mixed-case "Chunked" show that both are accepted. The
    // chunked body decodes to the single byte "z", and the rows using it keep the default size of
    // -1.
    const std::string chunkedZ = "Transfer-Encoding:  Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n";
    // Together the rows show these rules. The version must be "HTTP/d.d" and be followed by a
    // space, and only 1.0 and 1.1 open. The status must be three digits from 100 to 599, and a 1xx
    // head other than 101 is skipped. A body without a length ends at the close and reports size
    // -1. A chunked coding wins over a bad Content-Length whichever comes first. The status line
    // may hold at most 1023 characters and a header line at most 32767.
    const Case cases[] = {
        {"200 with length", OkResponse("12345"), nullptr, "12345", 5},
        {"lower-case HTTP", "http/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"no version number", "HTTP/x 200\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"tab after version", "HTTP/1.1\t200\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"status not a number", "HTTP/1.1 abc OK\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"negative status", "HTTP/1.1 -200 OK\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"status above 599", "HTTP/1.1 999 What\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"status below 100", "HTTP/1.1 099 What\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"two-digit version", "HTTP/11 200 OK\r\nContent-Length: 1\r\n\r\nx", "malformed status line"},
        {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
         "the server answered in HTTP/2.0; only HTTP/1.0 and HTTP/1.1 are spoken here"},
        {"HTTP/5.6", "HTTP/5.6 200 OK\r\nContent-Length: 1\r\n\r\nx", "answered in HTTP/5.6"},
        {"HTTP/1.0 with length", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", nullptr, "x", 1},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", nullptr, "x", 1},
        {"no length: the close ends it", "HTTP/1.1 200 OK\r\n\r\nabc", nullptr, "abc", -1},
        {"HTTP/1.0, no length", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\n" + std::string(70000, 'q'), nullptr,
         std::string(70000, 'q'), -1},
        {"Content-Length: 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", nullptr, "", 0},
        {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nx", "204: the response has no body"},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1\r\n\r\nx", "304: the response has no body"},
        {"401 without credentials", "HTTP/1.1 401 No\r\nContent-Length: 1\r\n\r\nx", "401: the server wants"},
        {"404 with fail404", "HTTP/1.1 404 No\r\nContent-Length: 1\r\n\r\nx", "404 not found"},
        {"404 without fail404", "HTTP/1.1 404 No\r\nContent-Length: 1\r\n\r\nx", nullptr, "x", 1, 0},
        {"500 with length", "HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nx", nullptr, "x", 1},
        {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "transfer coding"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "Content-Length"},
        {"length beyond 2^63 - 1", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
         "Content-Length"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", "Content-Length"},
        {"bad length before chunked", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n" + chunkedZ, nullptr, "z"},
        {"bad length after chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: -1\r\n\r\n1\r\nz\r\n0\r\n\r\n", nullptr,
         "z"},
        {"100 then 200 chunked", "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + chunkedZ, nullptr, "z"},
        {"102 then 200", "HTTP/1.1 102 Processing\r\n\r\n" + OkResponse("p"), nullptr, "p", 1},
        {"103 with links then 200", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + OkResponse("e"), nullptr,
         "e", 1},
        {"100, 103, 100 then 200",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + OkResponse("m"),
         nullptr, "m", 1},
        {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "101 switching protocols"},
        {"302 without Location", "HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nok", nullptr, "ok", 2},
        {"status line of 1024 characters", "HTTP/1.1 200 " + std::string(1020, 'x') + "\r\n\r\n",
         "the status line is longer than 1023 characters"},
        {"Location of 32768 characters",
         "HTTP/1.1 302 Found\r\nLocation: /" + std::string(32768, 'l') + "\r\nContent-Length: 0\r\n\r\n",
         "a header line is longer than 32767 characters"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", "the connection closed before the response head ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every row, because the 404 rows need different values while the rest take the
        // default of 1.
        SetSetting("fail404", c.fail404);
        // Clearing the host's records first means the error-string check below counts only this
        // row's open.
        Host().ResetRecords();
        ScriptedServer server({{Step::Send(c.response)}});
        HttpFile* file = Open(server.Url("/"));
        // A mismatch is reported, but the loop still goes on down whichever branch the file
        // actually took.
        EXPECT_EQ(file != nullptr, c.reason == nullptr);
        if (file == nullptr) {
            if (c.reason != nullptr) {
                // A substring match lets a row name just the telling part of the reason, such as
                // "answered in HTTP/5.6".
                EXPECT_NE(Reason().find(c.reason), std::string::npos) << Reason();
            }
            continue;
        }
        // An opened file leaves no error string behind, even for a 500 or a 404 opened without
        // fail404.
        EXPECT_EQ(Host().ErrorStringCount(), 0);
        const std::string body = ReadAllOf(file);
        // The sizes are compared first and the strings only as a boolean, so the 70000-byte rows
        // report a readable mismatch instead of printing both bodies.
        EXPECT_EQ(body.size(), c.body.size());
        EXPECT_TRUE(body == c.body);
        EXPECT_EQ(netrill::EndOfFile(file), 1);
        // -1 means the length was unknown at open, as for a body ended by the close.
        EXPECT_EQ(SizeOf(file), c.size);
        netrill::CloseFile(file);
    }
}

// With "failerrors" every status from 400 up fails the open and names the
// status; without it such a page is the file, as before.
TEST_F(OpenTest, FailErrorsFailsEveryErrorStatus) {
    struct Case {
        const char* name;
        std::string response;
        std::string url;  // "" for the server's own "/"
        int32_t failErrors;
        int32_t fail404;
        const char* reason;  // null: the open succeeds with the body "x"
    };
    // Every row carries the same one-byte body "x", which is what a successful open must read.
    const std::string tail = "\r\nContent-Length: 1\r\n\r\nx";
    // The rows fix the text of the reason. It is the status, then the phrase, or "error" when the
    // phrase is missing. Control bytes are shown as '?'. A 404 under fail404 keeps its own "not
    // found" wording. A 401 sent after credentials adds that they were refused. 399 is below the
    // threshold and opens.
    const Case cases[] = {
        {"403", "HTTP/1.1 403 Forbidden" + tail, "", 1, 1, "403 Forbidden"},
        {"500", "HTTP/1.1 500 Internal Server Error" + tail, "", 1, 1, "500 Internal Server Error"},
        {"400 without a phrase", "HTTP/1.1 400" + tail, "", 1, 1, "400 error"},
        {"control bytes in the phrase", "HTTP/1.1 418 Tea\x1b[2Jpot" + tail, "", 1, 1, "418 Tea?[2Jpot"},
        {"404 keeps its words", "HTTP/1.1 404 Gone Away" + tail, "", 1, 1, "404 not found"},
        {"404 without fail404", "HTTP/1.1 404 Gone Away" + tail, "", 1, 0, "404 Gone Away"},
        {"401 after credentials", "HTTP/1.1 401 Unauthorized" + tail, "u:p@", 1, 1,
         "401 Unauthorized: the credentials were refused"},
        {"399 opens", "HTTP/1.1 399 Odd" + tail, "", 1, 1, nullptr},
        {"403 without failerrors", "HTTP/1.1 403 Forbidden" + tail, "", 0, 1, nullptr},
        {"401 after credentials without failerrors", "HTTP/1.1 401 Unauthorized" + tail, "u:p@", 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSetting("failerrors", c.failErrors);
        SetSetting("fail404", c.fail404);
        ScriptedServer server({{Step::Send(c.response)}});
        // A non-empty `url` goes in as userinfo before the host, so those rows send credentials.
        HttpFile* file = Open("http://" + c.url + "127.0.0.1:" + std::to_string(server.Port()) + "/");
        // ASSERT stops the test at the first wrong outcome, and Reason() is printed to show why
        // the open failed.
        ASSERT_EQ(file != nullptr, c.reason == nullptr) << Reason();
        if (file == nullptr) {
            // An exact match here, unlike the substring match in ResponsePolicy, because these
            // rows pin down the whole reason text.
            EXPECT_EQ(Reason(), c.reason);
            continue;
        }
        EXPECT_EQ(ReadAllOf(file), "x");
        netrill::CloseFile(file);
    }
}

TEST_F(OpenTest, ProxyGetsTheAbsoluteTargetAndProxyCredentials) {
    ScriptedServer proxy({{Step::Send(OkResponse("via"))}});
    // The proxy URL carries its own userinfo, which must travel as Proxy-Authorization rather than
    // as Authorization.
    SetSetting("proxy", ("http://pu:pp@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    // Only the proxy is contacted; the target host appears only in the request line and the Host
    // header.
    HttpFile* file = Open("http://example.com:81/p?q=1");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAllOf(file), "via");
    netrill::CloseFile(file);
    const std::string request = proxy.Requests().at(0);
    // 42 is the length of the expected request line with its CRLF, so the absolute target must
    // come first and be followed by exactly the version.
    EXPECT_EQ(request.substr(0, 42), "GET http://example.com:81/p?q=1 HTTP/1.1\r\n");
    EXPECT_NE(request.find("Host: example.com:81\r\n"), std::string::npos);
    EXPECT_NE(request.find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos);
    // The leading CRLF keeps the search from matching the "Authorization:" inside
    // "Proxy-Authorization:".
    EXPECT_EQ(request.find("\r\nAuthorization:"), std::string::npos);
}

TEST_F(OpenTest, OptionsAndReplyFlagsAreThisFilesOnly) {
    // Two scripted connections, one for each open in this test.
    ScriptedServer server({{Step::Send(OkResponse("abc"))}, {Step::Send(OkResponse("abc"))}});
    // The options form a chain through their first field. `mode` heads the chain and links to
    // `agent`. The upper-case key still sets the User-Agent, as the final check of the first
    // request shows.
    orvale::OpenOption agent{nullptr, "USERAGENT", "probe/1", 0, 0};
    orvale::OpenOption mode{&agent, "filemode", nullptr, 0, 0.0};
    // 99 is a sentinel that shows Open writes the flags on each call.
    uint32_t flags = 99;
    // The tag list ends with TagEnd, and pointers travel as uintptr_t values.
    orvale::TagItem tags[] = {{orvale::TagOpenOptions, reinterpret_cast<uintptr_t>(&mode)},
                              {orvale::TagReplyFlags, reinterpret_cast<uintptr_t>(&flags)},
                              {orvale::TagEnd, 0}};
    HttpFile* file = Open(server.Url("/"), tags);
    ASSERT_NE(file, nullptr);
    // 3 here, against 1 for the second open, which skips the options tag.
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(file->fileMode, 0);
    // Filemode 0 puts the file in stream mode, with this ring size.
    EXPECT_EQ(file->store.ringSize, 524288u);
    SetSetting("timeout", 1234);  // does not reach the open file
    // The file keeps the timeout it took at open, 2000 here, whatever the setting says later.
    EXPECT_EQ(netrill::FileSetting(file, netrill::RowTimeout), 2000);
    EXPECT_EQ(ReadAllOf(file), "abc");
    netrill::CloseFile(file);
    EXPECT_NE(server.Requests()[0].find("User-Agent: probe/1\r\n"), std::string::npos);

    // Starting at the second tag drops the options and keeps only the reply flags and the end
    // marker.
    HttpFile* plain = Open(server.Url("/"), tags + 1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(flags, 1u);
    netrill::CloseFile(plain);
    // The default User-Agent is back, so the first file's options did not outlive that file.
    EXPECT_NE(server.Requests()[1].find("User-Agent: Netrill.opx\r\n"), std::string::npos);
}

TEST_F(OpenTest, BadOptionsAndGateDecline) {
    ScriptedServer server({});
    // The three options are an unknown key, text where a number is expected, and a number where
    // text is expected; each must make Open return null.
    orvale::OpenOption unknown{nullptr, "foo", nullptr, 0, 1};
    orvale::OpenOption textForNumber{nullptr, "timeout", "5", 0, 0};
    orvale::OpenOption numberForText{nullptr, "proxy", nullptr, 0, 1};
    for (orvale::OpenOption* option : {&unknown, &textForNumber, &numberForText}) {
        orvale::TagItem tags[] = {{orvale::TagOpenOptions, reinterpret_cast<uintptr_t>(option)}, {orvale::TagEnd, 0}};
        EXPECT_EQ(Open(server.Url("/"), tags), nullptr) << option->key;
    }
    // A direct FOpen with mode 0 and no tags also yields null.
    EXPECT_EQ(netrill::FOpen(server.Url("/").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(Open("ftp://example.com/x"), nullptr);
    // None of the refusals reached the server, so all of them are decided before any connection is
    // made.
    EXPECT_EQ(server.Connections(), 0);
}

// A server that sends its head a byte at a time keeps within the idle
// timeout at every step; the whole head must still come within "timeout".
TEST_F(OpenTest, TheWholeHeadArrivesWithinTheTimeout) {
    SetSetting("timeout", 400);
    // The head is 78 bytes. Sent a byte at a time, each gap stays under the idle limit while the
    // total exceeds the 400 timeout.
    const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(30, 's') + "\r\nContent-Length: 2\r\n\r\n";
    ScriptedServer server({{Step::Send(head + "ok", 1, 60)}});
    EXPECT_EQ(Open(server.Url("/")), nullptr);
    EXPECT_EQ(Reason(), "no complete response head within the timeout");
}

TEST_F(OpenTest, AHeadInPiecesWithinTheTimeoutOpens) {
    SetSetting("timeout", 2000);
    // The pieces come in quickly enough that the whole head lands inside the 2000 timeout, so the
    // open succeeds.
    ScriptedServer server({{Step::Send(OkResponse("ok"), 7, 5)}});
    HttpFile* file = Open(server.Url("/"));
    ASSERT_NE(file, nullptr) << Reason();
    EXPECT_EQ(ReadAllOf(file), "ok");
    netrill::CloseFile(file);
}

// A locale that writes "1,5" for one and a half, made for this process.
class DecimalCommaLocale {
public:
    // The constructor builds de_DE into a fresh temporary directory with localedef, points LOCPATH
    // there, and switches only LC_NUMERIC. If mkdtemp fails it returns with `active_` still false,
    // so the test's ASSERT fails. The localedef result is ignored; success is judged only by
    // setlocale.
    DecimalCommaLocale() {
        char pattern[] = "/tmp/netrill-locale-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string command = "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        (void)!std::system(command.c_str());
        ::setenv("LOCPATH", dir_.c_str(), 1);
        // Active only if setlocale accepted the locale that was just built.
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~DecimalCommaLocale() {
        // The numeric locale goes back to "C" before its files are removed.
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
        // `dir_` stays empty when mkdtemp failed, and then there is nothing to remove.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool Active() const { return active_; }

private:
    std::string dir_;
    bool active_ = false;
};

TEST_F(OpenTest, TheStatusLineIsReadWhateverTheLocale) {
    ScriptedServer server({{Step::Send(OkResponse("de"))}});
    HttpFile* file = nullptr;
    {
        DecimalCommaLocale locale;
        ASSERT_TRUE(locale.Active()) << "localedef could not make de_DE.UTF-8";
        char* end = nullptr;
        // Under a decimal-comma locale, strtod stops at the '.' and gives 1.0. This confirms the
        // locale really took hold before the open.
        ASSERT_EQ(std::strtod("1.5", &end), 1.0) << "the locale does not read '.' as a decimal point";
        // The open runs under the comma locale. The scope then ends, so the destructor restores
        // "C" before the checks that follow.
        file = Open(server.Url("/"));
    }
    ASSERT_NE(file, nullptr) << Reason();
    EXPECT_EQ(ReadAllOf(file), "de");
    netrill::CloseFile(file);
}

TEST_F(OpenTest, BodiesWithoutALengthInStreamMode) {
    // Every case runs in stream mode.
    SetSetting("filemode", 0);
    struct Case {
        const char* name;
        std::string response;
        std::string body;
    };
    const Case cases[] = {
        {"Content-Length: 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"ended by the close", "HTTP/1.0 200 OK\r\n\r\n" + std::string(200000, 'c'), std::string(200000, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply goes out in 4096-byte pieces, so the 200000-byte body arrives across many
        // reads.
        ScriptedServer server({{Step::Send(c.response, 4096, 1)}});
        HttpFile* file = Open(server.Url("/"));
        ASSERT_NE(file, nullptr) << Reason();
        const std::string body = ReadAllOf(file);
        // The size is checked apart from the bytes, so a mismatch in the large body prints a
        // number rather than the body.
        EXPECT_EQ(body.size(), c.body.size());
        EXPECT_TRUE(body == c.body);
        netrill::CloseFile(file);
    }
}

}  // namespace
