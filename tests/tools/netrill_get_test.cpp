// netrill-get's contract, through real runs of the program against the
// scripted server and a real static file server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.h"
#include "support/lighttpd_server.h"
#include "support/program.h"
#include "support/scripted_server.h"
#include "support/static_server.h"

namespace {

using netrill_test::ChunkedBody;
using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::ProgramResult;
using netrill_test::ScriptedServer;
using netrill_test::Step;

const std::string Get = std::string(NETRILL_BINARY_DIR) + "/tools/netrill-get";

ProgramResult RunGet(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    // Short timeouts: nothing here waits for long.
    arguments.insert(arguments.begin(), {"-s", "timeout=2000"});
    // The trace is off unless a test turns it on.
    if (environment.empty()) environment.push_back("NETRILL_TRACE=");
    return netrill_test::RunProgram(Get, arguments, environment);
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int CountLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

class NetrillGetTest : public ::testing::Test {
protected:
    void TearDown() override { std::remove(outPath_.c_str()); }
    const std::string outPath_ = "/tmp/netrill-get-test-" + std::to_string(::getpid()) + ".out";
};

TEST_F(NetrillGetTest, WritesTheBodyToStandardOutputAndSaysNothing) {
    const std::string body = PatternBytes(0, 100000);
    ScriptedServer server({{Step::Send(OkResponse(body), 7000, 1)}});
    ProgramResult r = RunGet({server.Url("/x")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(r.out == body) << "bytes differ, " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");  // standard error is not a terminal: no progress
}

TEST_F(NetrillGetTest, WritesAFileFromARealServerInBothModes) {
    netrill_test::StaticServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    ASSERT_TRUE(server.AddPatternFile("f.bin", 2 << 20));
    for (const char* mode : {"--quiet", "--stream"}) {
        SCOPED_TRACE(mode);
        ProgramResult r = RunGet({mode, "-o", outPath_, server.Url("f.bin")});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ReadFileText(outPath_) == PatternBytes(0, 2 << 20)) << "bytes differ";
    }
}

// lighttpd answers a directory without its slash with a 301 to an absolute
// Location made from the Host header: the port must be in it, or the redirect
// leads to port 80.
TEST_F(NetrillGetTest, FollowsARealServersDirectoryRedirectBuiltFromTheHostHeader) {
    netrill_test::LighttpdServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    const std::string index = PatternBytes(0, 300000);
    std::filesystem::create_directory(server.Directory() + "/dir");
    std::ofstream(server.Directory() + "/dir/index.html", std::ios::binary) << index;
    for (const char* mode : {"--quiet", "--stream"}) {
        SCOPED_TRACE(mode);
        ProgramResult r = RunGet({mode, "-o", outPath_, server.Url("dir")});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ReadFileText(outPath_) == index) << "bytes differ";
    }
}

TEST_F(NetrillGetTest, DelegatesToKestrel) {
    netrill_test::StaticServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    ASSERT_TRUE(server.AddPatternFile("k.bin", 1 << 20));
    for (const std::string& url : {server.Url("k.bin"), "file://" + server.Directory() + "/k.bin"}) {
        for (const char* mode : {"--quiet", "--stream"}) {
            SCOPED_TRACE(url + " " + mode);
            ProgramResult r = RunGet({"--kestrel", mode, "-o", outPath_, url});
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            EXPECT_TRUE(ReadFileText(outPath_) == PatternBytes(0, 1 << 20)) << "bytes differ";
        }
    }
    ProgramResult r = RunGet({"--kestrel", "file://" + server.Directory() + "/none.bin"});
    EXPECT_EQ(r.exitStatus, 1);
}

// Where kestrel is not installed, an http:// URL opens as ever, without a
// word about kestrel; only a redirect to https:// says that it needs it.
TEST_F(NetrillGetTest, WithoutKestrelHttpUrlsOpenAndAnHttpsRedirectSaysWhatItNeeds) {
    char directory[] = "/tmp/netrill-no-kestrel-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string plugin = std::string(directory) + "/netrill.opx";
    ASSERT_EQ(::symlink((std::string(NETRILL_BINARY_DIR) + "/plugins/netrill.opx").c_str(), plugin.c_str()), 0);
    const std::vector<std::string> environment{"NETRILL_TRACE=", "NETRILL_PLUGIN_PATH=" + std::string(directory)};

    ScriptedServer plain({{Step::Send(OkResponse("body"))}});
    ProgramResult r = RunGet({plain.Url("/a")}, environment);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "body");
    EXPECT_EQ(r.err, "");

    ScriptedServer redirecting({{Step::Send(netrill_test::FoundResponse("https://127.0.0.1:1/x"))}});
    r = RunGet({redirecting.Url("/a")}, environment);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "netrill-get: cannot open " + redirecting.Url("/a") +
                         ": the redirect leads to https://, which needs kestrel\n");

    // Asked for, kestrel's absence is an error of its own.
    r = RunGet({"--kestrel", plain.Url("/a")}, environment);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("netrill-get: cannot load kestrel.opx: ", 0), 0u) << r.err;
    ::unlink(plugin.c_str());
    ::rmdir(directory);
}

// The server here sends no ranges: the plugin drops the bytes before the
// offset, in both modes and through kestrel alike.
TEST_F(NetrillGetTest, OffsetAndMax) {
    const std::string body = PatternBytes(0, 5000);
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
        int exitStatus;
    };
    const Case cases[] = {
        {{"--offset", "1000"}, body.substr(1000), 0},
        {{"--max", "10"}, body.substr(0, 10), 0},
        {{"--offset", "4990", "--max", "100"}, body.substr(4990), 0},
        {{"--offset", "5000"}, "", 0},
        {{"--offset", "9000"}, "", 1},  // past the end
        {{"--max", "0"}, "", 0},
        {{"--stream", "--max", "3000"}, body.substr(0, 3000), 0},
        {{"--stream", "--offset", "1000"}, body.substr(1000), 0},
        {{"--kestrel", "--offset", "1000"}, body.substr(1000), 0},
        {{"--kestrel", "--stream", "--offset", "4990", "--max", "5"}, body.substr(4990, 5), 0},
        {{"--kestrel", "--offset", "9000"}, "", 1},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& argument : c.arguments) name += argument + " ";
        SCOPED_TRACE(name);
        ScriptedServer server({{Step::Send(OkResponse(body))}});
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(server.Url());
        ProgramResult r = RunGet(arguments);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
        EXPECT_EQ(r.out, c.expected);
        if (c.exitStatus != 0) {
            EXPECT_NE(r.err.find("past the end"), std::string::npos) << r.err;
        }
        const std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& offset = c.arguments[c.arguments[0] == "--offset"   ? 1
                                                : c.arguments[1] == "--offset" ? 2
                                                                               : 0];
        if (offset[0] != '-') {
            // Asked from the byte before the offset, which tells an offset at the end from one past it.
            const std::string asked = std::to_string(std::stoull(offset) - 1);
            EXPECT_NE(requests[0].find("\r\nRange: bytes=" + asked + "-\r\n"), std::string::npos) << requests[0];
        }
    }
}

// An offset past 4 GiB, from a real server's sparse file: the content from
// there, in both modes and through kestrel.
TEST_F(NetrillGetTest, AnOffsetPastFourGib) {
    netrill_test::LighttpdServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    const uint64_t start = (uint64_t{4} << 30) + 4321;
    const std::string tail = PatternBytes(0, 70000);
    ASSERT_TRUE(server.AddSparseFile("sparse.bin", start, tail));
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{"--quiet"}, {"--stream"}, {"--kestrel"}, {"--kestrel", "--stream"}}) {
        SCOPED_TRACE(mode.back());
        std::vector<std::string> arguments = mode;
        arguments.insert(arguments.end(), {"--offset", std::to_string(start), server.Url("sparse.bin")});
        ProgramResult r = RunGet(arguments);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_TRUE(r.out == tail) << r.out.size() << " bytes";
    }
    std::remove((server.Directory() + "/sparse.bin").c_str());
}

// A body that ends early is resumed where it stopped (five times at most
// unless --retry says otherwise), directly and through kestrel, in both modes.
TEST_F(NetrillGetTest, RetryResumesAnEarlyEnd) {
    const std::string etag = "\r\nETag: \"r1\"";
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 100000" + etag + "\r\n\r\n" + PatternBytes(0, 30000);
    const std::string rest =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 30000-99999/100000\r\n"
        "Content-Length: 70000" +
        etag + "\r\n\r\n" + PatternBytes(30000, 70000);
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        size_t written;
    };
    const Case cases[] = {
        {{}, 0, 100000},
        {{"--stream"}, 0, 100000},
        {{"--kestrel"}, 0, 100000},
        {{"--kestrel", "--stream", "--retry", "1"}, 0, 100000},
        {{"--retry", "0"}, 3, 30000},
        {{"--kestrel", "--retry", "0"}, 3, 30000},
    };
    for (const Case& c : cases) {
        std::string name = "default";
        for (const std::string& argument : c.arguments) name += " " + argument;
        SCOPED_TRACE(name);
        ScriptedServer server({{Step::Send(first)}, {Step::Send(rest)}});
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(server.Url("/r"));
        ProgramResult r = RunGet(arguments);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
        EXPECT_TRUE(r.out == PatternBytes(0, c.written)) << r.out.size() << " bytes";
        const std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), c.exitStatus == 0 ? 2u : 1u);
        if (c.exitStatus != 0) continue;
        EXPECT_NE(requests[1].find("\r\nRange: bytes=30000-\r\n"), std::string::npos) << requests[1];
        EXPECT_NE(requests[1].find("\r\nIf-Range: \"r1\"\r\n"), std::string::npos) << requests[1];
    }
}

// --continue keeps the file's bytes and adds the rest from a server with
// ranges (lighttpd); a file already whole is left as it is, whether the
// server's 416 gives the resource's size or not (lighttpd's does not: the
// request from the file's last byte tells); a server without ranges
// (Python's) fails the open and the file keeps every byte it had.
TEST_F(NetrillGetTest, ContinueCompletesAFile) {
    netrill_test::LighttpdServer ranges;
    ASSERT_TRUE(ranges.Running()) << ranges.Error();
    netrill_test::StaticServer noRanges;
    ASSERT_TRUE(noRanges.Running()) << noRanges.Error();
    const std::string body = PatternBytes(0, 300000);
    std::ofstream(ranges.Directory() + "/c.bin", std::ios::binary) << body;
    ASSERT_TRUE(noRanges.AddPatternFile("c.bin", body.size()));
    const std::string whole =
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */300000\r\n"
        "Content-Length: 0\r\n\r\n";
    enum class Server { Ranges, NoRanges, Whole };
    struct Case {
        const char* name;
        size_t kept;  // bytes already in the file; npos: no file
        Server server;
        int exitStatus;
        size_t keptAfter;
        std::string reason;  // a part of the one line on standard error; "" for none
    };
    const size_t none = std::string::npos;
    const Case cases[] = {
        {"partial", 123457, Server::Ranges, 0, body.size(), ""},
        {"empty", 0, Server::Ranges, 0, body.size(), ""},
        {"no file yet", none, Server::Ranges, 0, body.size(), ""},
        {"whole", body.size(), Server::Whole, 0, body.size(), ""},
        {"no ranges", 123457, Server::NoRanges, 1, 123457, "the server does not send ranges"},
        {"whole, from a 416 without the total", body.size(), Server::Ranges, 0, body.size(), ""},
        {"longer than the resource", body.size() + 10, Server::Ranges, 1, body.size() + 10, "past the end"},
    };
    for (const char* via : {"", "--kestrel"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + via);
            std::remove(outPath_.c_str());
            if (c.kept != none)
                std::ofstream(outPath_, std::ios::binary) << (body + std::string(10, '\0')).substr(0, c.kept);
            ScriptedServer scripted({{Step::Send(whole)}});
            const std::string url = c.server == Server::Ranges     ? ranges.Url("c.bin")
                                    : c.server == Server::NoRanges ? noRanges.Url("c.bin")
                                                                   : scripted.Url("/c.bin");
            std::vector<std::string> arguments{"-c", "-o", outPath_, url};
            if (via[0] != '\0') arguments.insert(arguments.begin(), via);
            ProgramResult r = RunGet(arguments);
            EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
            const std::string kept = body + std::string(10, '\0');
            EXPECT_TRUE(ReadFileText(outPath_) == kept.substr(0, c.keptAfter))
                << ReadFileText(outPath_).size() << " bytes";
            if (c.reason.empty()) {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
                EXPECT_EQ(CountLines(r.err), 1) << r.err;
            }
            if (c.server == Server::Whole) {
                ASSERT_EQ(scripted.Requests().size(), 1u);
                EXPECT_NE(scripted.Requests()[0].find("\r\nRange: bytes=299999-\r\n"), std::string::npos);
            }
        }
    }
}

TEST_F(NetrillGetTest, ExitStatusAndOneClearLine) {
    struct Case {
        const char* name;
        std::string response;
        std::vector<std::string> arguments;  // the URL goes last
        int exitStatus;
        std::string message;
    };
    const Case cases[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {}, 1, "/: 404 not found\n"},
        {"malformed status", "HTTP/1.1 abc OK\r\n\r\n", {}, 1, "/: malformed status line: HTTP/1.1 abc OK\n"},
        {"unknown setting", "", {"-s", "colour=1"}, 2, "setting colour refused: no setting has this name (1222)"},
        {"text for a number", "", {"-s", "timeout=soon"}, 2, "takes a number, not a text (1024)"},
        {"number for a text", "", {"-s", "useragent=7"}, 2, "takes a text, not a number"},
        {"a negative timeout",
         "",
         {"-s", "timeout=-1"},
         2,
         "setting timeout refused: the setting cannot take this number (milliseconds from 0; 0 waits for "
         "ever) (1197)"},
        {"bad count", "", {"--max", "ten"}, 2, "'ten' is not a number of bytes"},
        {"unknown option", "", {"--colour"}, 2, "unknown option '--colour'"},
        {"an offset a number cannot hold", "", {"--offset", "9007199254740993"}, 2, "is beyond 2^53"},
        {"continue without a file", "", {"--continue"}, 2, "--continue needs -o FILE"},
        {"continue with an offset", "", {"-c", "-o", "x", "--offset", "5"}, 2, "leave out --offset"},
        {"a negative retry", "", {"--retry", "-1"}, 2, "--retry '-1' is not a count"},
        {"cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + PatternBytes(0, 100),
         {},
         3,
         "the body ended early after 100 of 200 bytes: the connection closed"},
        {"cut short, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         {},
         3,
         "the body ended early after 5 bytes: the connection closed"},
        {"unwritable output", OkResponse("abc"), {"-o", "/nonexistent-directory/out"}, 4, "cannot write"},
        {"full device", OkResponse(PatternBytes(0, 200000)), {"-o", "/dev/full"}, 4, "cannot write /dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(c.response)}});
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(server.Url());
        ProgramResult r = RunGet(arguments);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("netrill-get: ", 0), 0u) << r.err;
        EXPECT_EQ(CountLines(r.err), 1) << r.err;
    }
    ProgramResult r = RunGet({});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "netrill-get: no URL given (try --help)\n");
}

// Half a millisecond is the shortest wait there is, not "wait for ever".
TEST_F(NetrillGetTest, AFractionOfAMillisecondIsAShortTimeout) {
    ScriptedServer server(
        {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + PatternBytes(0, 100)), Step::Stall()}});
    ProgramResult r = RunGet({"-s", "timeout=0.5", server.Url()});
    // Which wait runs out first, the head's or the body's, depends on the
    // machine's speed; neither waits longer than a millisecond.
    const bool bodyTimedOut = r.exitStatus == 3 && r.err.find("no data for 1 ms") != std::string::npos;
    const bool headTimedOut =
        r.exitStatus == 1 && r.err.find("no complete response head within the timeout") != std::string::npos;
    EXPECT_TRUE(bodyTimedOut || headTimedOut) << r.exitStatus << ": " << r.err;
}

// Without -v the one line says why, and no password is ever shown.
TEST_F(NetrillGetTest, TheReasonGoesOnTheErrorLineWithThePasswordMasked) {
    ScriptedServer server({{Step::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
                           {Step::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")}});
    const std::string port = std::to_string(server.Port());
    const std::string url = "http://me:s3cret@127.0.0.1:" + port + "/x";
    ProgramResult r = RunGet({url});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "netrill-get: cannot open http://me:***@127.0.0.1:" + port + "/x: 404 not found\n");
    r = RunGet({"-v", url});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("netrill: open of http://me:***@127.0.0.1:" + port + "/x failed: 404 not found\n"),
              std::string::npos)
        << r.err;
}

// Credentials that arrive in a Location go to the server they name as Basic
// Authorization; a user without a password, or with an empty one, is refused
// before anything reaches that server. The trace shows the redirect with the
// password masked (an empty one has nothing to hide) and never the password.
TEST_F(NetrillGetTest, CredentialsInALocationReachTheWireAndNeverTheTrace) {
    struct Case {
        const char* credentials;
        const char* authorization;  // null: the open fails
        const char* shown;          // in the redirect's trace line
        const char* reason = "";    // why the open fails
    };
    const Case cases[] = {
        {"u:@", nullptr, "u:@", "the Location: the password is empty"},
        {"u@", nullptr, "u@", "the Location: a password is needed"},
        {"u:s3cret@", "Basic dTpzM2NyZXQ=", "u:***@"},
        {"u:%73%33cret@", "Basic dTpzM2NyZXQ=", "u:***@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials);
        ScriptedServer target({{Step::Send(OkResponse("body"))}});
        const std::string hostAndPath = "127.0.0.1:" + std::to_string(target.Port()) + "/b";
        ScriptedServer first({{Step::Send("HTTP/1.1 302 Found\r\nLocation: http://" + std::string(c.credentials) +
                                          hostAndPath + "\r\nContent-Length: 0\r\n\r\n")}});
        ProgramResult r = RunGet({"-v", first.Url("/a")});
        EXPECT_NE(r.err.find("netrill: redirect to http://" + std::string(c.shown) + hostAndPath + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("%73%33"), std::string::npos) << r.err;
        ASSERT_EQ(first.Requests().size(), 1u);
        EXPECT_EQ(first.Requests()[0].find("Authorization"), std::string::npos) << first.Requests()[0];
        if (c.authorization == nullptr) {
            EXPECT_EQ(r.exitStatus, 1);
            EXPECT_NE(r.err.find("netrill-get: cannot open " + first.Url("/a") + ": " + c.reason + "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(target.Connections(), 0);
            continue;
        }
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, "body");
        ASSERT_EQ(target.Requests().size(), 1u);
        EXPECT_NE(target.Requests()[0].find("\r\nAuthorization: " + std::string(c.authorization) + "\r\n"),
                  std::string::npos)
            << target.Requests()[0];
    }
}

// A URL on the command line goes out as the user wrote it; "-s encoded=0"
// gives the escaping a script's file name gets.
TEST_F(NetrillGetTest, AUrlGoesOutAsWritten) {
    struct Case {
        const char* path;
        const char* written;  // the request target netrill-get sends
        const char* escaped;  // with -s encoded=0
    };
    const Case cases[] = {
        {"/a%20b", "/a%20b", "/a%2520b"},
        {"/?q=a+b", "/?q=a+b", "/?q=a%2bb"},
        {"/%C3%BC", "/%C3%BC", "/%25C3%25BC"},
        {"/a b", "/a%20b", "/a%20b"},
    };
    for (const Case& c : cases) {
        for (bool encoded : {true, false}) {
            SCOPED_TRACE(std::string(c.path) + (encoded ? "" : " with encoded=0"));
            ScriptedServer server({{Step::Send(OkResponse("ok"))}});
            std::vector<std::string> arguments = {server.Url(c.path)};
            if (!encoded) arguments.insert(arguments.begin(), {"-s", "encoded=0"});
            ProgramResult r = RunGet(arguments);
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            ASSERT_EQ(server.Requests().size(), 1u);
            const std::string line = server.Requests()[0].substr(0, server.Requests()[0].find("\r\n"));
            EXPECT_EQ(line, "GET " + std::string(encoded ? c.written : c.escaped) + " HTTP/1.1");
        }
    }
}

// A body that only the server's close ends is the whole file.
TEST_F(NetrillGetTest, ABodyEndedByTheCloseIsComplete) {
    const std::string body = PatternBytes(0, 100000);
    ScriptedServer server({{Step::Send("HTTP/1.0 200 OK\r\n\r\n" + body)}});
    ProgramResult r = RunGet({"-o", outPath_, server.Url()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string written = ReadFileText(outPath_);
    EXPECT_EQ(written.size(), body.size());
    EXPECT_TRUE(written == body);
}

// Every way a download ends early is exit 3 with the reason, in both modes
// and through kestrel; what came before the end is written all the same.
TEST_F(NetrillGetTest, EveryEarlyEndExitsThreeWithTheReason) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string part = PatternBytes(0, 50);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> arguments;
        std::string line;  // the start of the one line on standard error
    };
    const Case cases[] = {
        {"closed",
         {Step::Send(head + part)},
         {},
         "the body ended early after 50 of 100 bytes: the connection closed\n"},
        {"closed, stream",
         {Step::Send(head + part)},
         {"--stream"},
         "the body ended early after 50 of 100 bytes: the connection closed\n"},
        {"reset",
         {Step::Send(head + part), Step::Pause(100), Step::Reset()},
         {"--stream"},
         "the body ended early after 50 of 100 bytes: the connection was reset\n"},
        {"silent",
         {Step::Send(head + part), Step::Stall()},
         {"--stream", "-s", "timeout=300"},
         "the body ended early after 50 of 100 bytes: no data for 300 ms\n"},
        {"silent, file",
         {Step::Send(head + part), Step::Stall()},
         {"-s", "timeout=300"},
         "the body ended early after 50 of 100 bytes: no data for 300 ms\n"},
        {"through kestrel",
         {Step::Send(head + part)},
         {"--kestrel"},
         "the body ended early after 50 of 100 bytes: transfer closed with 50 bytes remaining to read\n"},
        {"through kestrel, stream",
         {Step::Send(head + part)},
         {"--kestrel", "--stream"},
         "the body ended early after 50 of 100 bytes: transfer closed with 50 bytes remaining to read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.steps});
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--retry", "0", server.Url()});  // the early end's own words
        ProgramResult r = RunGet(arguments);
        EXPECT_EQ(r.exitStatus, 3) << r.err;
        EXPECT_EQ(r.err.rfind("netrill-get: " + c.line, 0), 0u) << r.err;
        EXPECT_EQ(CountLines(r.err), 1) << r.err;
        EXPECT_TRUE(r.out == part) << r.out.size() << " bytes written";
    }
}

TEST_F(NetrillGetTest, SettingsAndOptionsAsNumbersAndTexts) {
    struct Case {
        std::vector<std::string> arguments;
        std::string userAgent;
    };
    const Case cases[] = {
        {{"-s", "useragent=probe/2"}, "probe/2"},
        {{"-O", "useragent:=1234"}, "1234"},
        {{"-s", "useragent=probe/2", "-O", "useragent=per open"}, "per open"},
        {{"-O", "proxy=", "-O", "timeout=1500"}, "Netrill.opx"},  // the empty text: no proxy
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userAgent);
        ScriptedServer server({{Step::Send(OkResponse("ok"))}});
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(server.Url());
        ProgramResult r = RunGet(arguments);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, "ok");
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_NE(server.Requests()[0].find("User-Agent: " + c.userAgent + "\r\n"), std::string::npos)
            << server.Requests()[0];
    }
    // A number where a text belongs is refused before anything is opened.
    ScriptedServer server({{Step::Send(OkResponse("ok"))}});
    ProgramResult r = RunGet({"-O", "useragent=1234", server.Url()});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(NetrillGetTest, ProgressOnlyWhenAsked) {
    const std::string body = PatternBytes(0, 300000);
    ScriptedServer server({{Step::Send(OkResponse(body))}});
    ProgramResult r = RunGet({"--progress", "-o", outPath_, server.Url()});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.err.find("\r"), std::string::npos);
    EXPECT_NE(r.err.find("293.0 KiB in "), std::string::npos) << r.err;
    ScriptedServer quiet({{Step::Send(OkResponse(body))}});
    r = RunGet({"--progress", "--quiet", "-o", outPath_, quiet.Url()});
    EXPECT_EQ(r.err, "");
}

TEST_F(NetrillGetTest, VerboseTracesTheStepsAndTheReason) {
    ScriptedServer server({{Step::Send("HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")},
                           {Step::Send(OkResponse("body"))}});
    ProgramResult r = RunGet({"-v", server.Url("/a")});
    EXPECT_EQ(r.exitStatus, 0);
    const std::string port = std::to_string(server.Port());
    for (const std::string& line : {
             "netrill: connecting to 127.0.0.1 port " + port + "\n",
             "netrill: request: GET /a (Host: 127.0.0.1:" + port + ")\n",
             "netrill: request: GET /b (Host: 127.0.0.1:" + port + ")\n",
             std::string("netrill: status: HTTP/1.1 301 Moved\n"),
             "netrill: redirect to " + server.Url("/b") + "\n",
             std::string("netrill: status: HTTP/1.1 200 OK\n"),
             std::string("netrill: store: RAM buffer of 4 bytes\n"),
             "netrill: opened " + server.Url("/a") + ": 4 bytes, at full speed\n",
             "netrill: download of " + server.Url("/a") + " ended: 0, complete; 4 bytes received\n",
         }) {
        EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.err;
    }

    // Full speed is the command's own default; --paced, or a setting, gives
    // the plugin's paced transfer.
    for (const auto& [arguments, words] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--paced"}, "paced, 1 ms per load"}, {{"-s", "pace=3"}, "paced, 3 ms per load"}}) {
        ScriptedServer paced({{Step::Send(OkResponse("body"))}});
        std::vector<std::string> all = arguments;
        all.insert(all.end(), {"-v", paced.Url()});
        r = RunGet(all);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_NE(r.err.find("netrill: opened " + paced.Url() + ": 4 bytes, " + words + "\n"), std::string::npos)
            << r.err;
    }

    ScriptedServer refusing({{Step::Send("HTTP/1.1 401 Who\r\nContent-Length: 0\r\n\r\n")}});
    r = RunGet({"-v", refusing.Url()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("netrill: 401: the server wants credentials and none were given\n"), std::string::npos)
        << r.err;

    // The trace is the environment's choice: NETRILL_TRACE alone turns it on.
    ScriptedServer plain({{Step::Send(OkResponse("x"))}});
    r = RunGet({plain.Url()}, {"NETRILL_TRACE=1"});
    EXPECT_NE(r.err.find("netrill: status: HTTP/1.1 200 OK\n"), std::string::npos) << r.err;
}

// A server's text reaches the terminal with its control bytes shown as "?":
// an escape sequence in a status line neither sets the window's title nor
// clears the screen, in the reason or in the trace, and one in a Location
// does not either.
TEST_F(NetrillGetTest, AServersControlBytesReachNoTerminal) {
    ScriptedServer hostile({{Step::Send("HTTP/1.1 999 \x1b]0;PWNED\x07\x1b[2J\r\n\r\n")}});
    ProgramResult r = RunGet({"-v", hostile.Url("/x")});
    EXPECT_EQ(r.exitStatus, 1);
    const std::string shown = "HTTP/1.1 999 ?]0;PWNED??[2J";
    EXPECT_NE(r.err.find("netrill: status: " + shown + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("netrill-get: cannot open " + hostile.Url("/x") + ": malformed status line: " + shown + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;

    ScriptedServer moving({{Step::Send("HTTP/1.1 302 Found\r\nLocation: /b\x1b[2J\x07\r\nContent-Length: 0\r\n\r\n")},
                           {Step::Send(OkResponse("body"))}});
    r = RunGet({"-v", moving.Url("/a")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "body");
    EXPECT_NE(r.err.find("netrill: location: /b?[2J?\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;

    // A password stays hidden, control bytes in it or not.
    ScriptedServer withPassword({{Step::Send(
        "HTTP/1.1 302 Found\r\nLocation: http://u:s3\x1b[2Jcret@127.0.0.1:1/b\r\nContent-Length: 0\r\n\r\n")}});
    r = RunGet({"-v", withPassword.Url("/a")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("netrill: location: http://u:***@127.0.0.1:1/b\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
}

// The names of the temporary files a process holds open, whether or not the
// names are still there.
std::set<std::string> HeldTempFiles(pid_t pid) {
    std::set<std::string> held;
    const std::string fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = ::opendir(fdDirectory.c_str());
    if (directory == nullptr) return held;
    while (const dirent* entry = ::readdir(directory)) {
        char target[4096];
        const ssize_t n = ::readlink((fdDirectory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string name(target, static_cast<size_t>(n));
        if (name.find("/orvale-") != std::string::npos) held.insert(name.substr(0, name.find(" (deleted)")));
    }
    ::closedir(directory);
    return held;
}

bool Exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// netrill-get is stopped half-way through a body of unknown length, which goes
// to a temporary file (in /dev/shm, or on disk under its own TMPDIR), while the
// server is still sending.
TEST_F(NetrillGetTest, StoppedHalfWayItLeavesNoTemporaryFileAndEndsAsTheSignalSays) {
    struct Case {
        const char* name;
        int signal;  // 0: the reader of its output goes away
        int exitStatus;
    };
    const Case cases[] = {
        {"closed output pipe", 0, 4},
        {"SIGINT", SIGINT, 130},
        {"SIGTERM", SIGTERM, 143},
        {"SIGKILL", SIGKILL, -1},
    };
    const size_t bodySize = 8 << 20;
    const std::string body = PatternBytes(0, bodySize);
    char pattern[] = "/tmp/netrill-get-tmpdir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string tmpdir = pattern;
    struct RemoveAtEnd {
        const std::string& directory;
        ~RemoveAtEnd() { ::rmdir(directory.c_str()); }
    } removeAtEnd{tmpdir};
    for (const char* ramLimit : {"ramfilethreshold=104857600", "ramfilethreshold=0"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + ramLimit);
            ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                                    Step::Send(ChunkedBody(body, 16384), 16384, 10)}});
            netrill_test::RunningProgram get(Get, {"-v", "-s", "timeout=5000", "-s", ramLimit, server.Url("/slow")},
                                             {"TMPDIR=" + tmpdir});
            ASSERT_TRUE(get.WaitForOutput(100000, 10000)) << get.Error();
            const std::set<std::string> held = HeldTempFiles(get.Pid());
            ASSERT_EQ(held.size(), 1u) << "a body of unknown length goes to one temporary file";
            if (c.signal == 0) {
                get.CloseOutput();
            } else {
                get.Signal(c.signal);
            }
            const ProgramResult r = get.Finish(10000);
            EXPECT_EQ(r.exitStatus, c.exitStatus) << "signal " << r.signal << ": " << r.err;
            EXPECT_FALSE(Exists(*held.begin())) << *held.begin() << " outlived netrill-get";
            EXPECT_EQ(::rmdir(tmpdir.c_str()), 0) << "files left in " << tmpdir;
            ::mkdir(tmpdir.c_str(), 0700);
            if (c.signal == SIGKILL) continue;
            // The file was closed: the plugin stopped its download.
            EXPECT_NE(r.err.find("stopped by the close"), std::string::npos) << r.err;
            if (c.signal == 0) {
                EXPECT_NE(r.err.find("\nnetrill-get: cannot write standard output: Broken pipe\n"), std::string::npos)
                    << r.err;
            } else {
                EXPECT_GE(r.out.size(), 100000u);
                EXPECT_LT(r.out.size(), bodySize);
                EXPECT_TRUE(r.out == body.substr(0, r.out.size())) << "what it wrote is kept, in order";
                EXPECT_EQ(r.err.find("cannot"), std::string::npos) << r.err;
            }
        }
    }
}

TEST_F(NetrillGetTest, CtrlCDuringAReadFromASilentServerEndsAtOnceKeepingTheOutput) {
    const std::string part = PatternBytes(0, 200000);
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + part), Step::Stall()}});
    netrill_test::RunningProgram get(Get, {"-s", "timeout=0", "-o", outPath_, server.Url("/silent")},
                                     {"NETRILL_TRACE="});
    // Every byte that came is written, though it fills no whole 64 KiB read;
    // the next read waits for bytes that never come.
    const size_t written = part.size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadFileText(outPath_).size() < written && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ReadFileText(outPath_).size(), written) << get.Error();
    get.Signal(SIGINT);
    const ProgramResult r = get.Finish(10000);
    EXPECT_EQ(r.exitStatus, 130) << r.err;
    EXPECT_TRUE(ReadFileText(outPath_) == part);
}

// A live source that sends less than a read asks for is written as it comes.
TEST_F(NetrillGetTest, AStreamFromASlowSourceIsWrittenAsItComes) {
    const std::string part = PatternBytes(0, 30000);
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\n\r\n" + part), Step::Stall()}});
    netrill_test::RunningProgram get(Get, {"-s", "timeout=0", "--stream", server.Url("/live")}, {"NETRILL_TRACE="});
    ASSERT_TRUE(get.WaitForOutput(part.size(), 10000)) << get.Error();
    get.Signal(SIGINT);
    const ProgramResult r = get.Finish(10000);
    EXPECT_EQ(r.exitStatus, 130) << r.err;
    EXPECT_TRUE(r.out == part) << r.out.size() << " bytes";
}

// A redirect from http:// to https:// with one proxy variable set: each hop
// goes through the proxy of its own scheme, or direct when its variable is
// not set, whatever the first URL's scheme was.
TEST_F(NetrillGetTest, EachHopOfARedirectGoesThroughTheProxyOfItsScheme) {
    netrill_test::HttpsServer https;
    ASSERT_TRUE(https.Running()) << https.Error();
    ASSERT_TRUE(https.AddFile("x", "secure"));
    const std::string ca = "CURL_CA_BUNDLE=" + https.CaFile();
    const std::string httpsAuthority = "127.0.0.1:" + std::to_string(https.Port());
    {
        SCOPED_TRACE("https_proxy alone");
        ScriptedServer origin({{Step::Send(netrill_test::FoundResponse(https.Url("x")))}});
        ScriptedServer proxy({{Step::Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")}});
        const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
        ProgramResult r = RunGet({origin.Url("/a")}, {"NETRILL_TRACE=", ca, "https_proxy=" + proxyUrl});
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        const auto toOrigin = origin.Requests();
        ASSERT_EQ(toOrigin.size(), 1u);
        EXPECT_EQ(toOrigin[0].rfind("GET /a HTTP/1.1\r\n", 0), 0u) << toOrigin[0];
        const auto toProxy = proxy.Requests();
        ASSERT_EQ(toProxy.size(), 1u) << "the https hop went direct";
        EXPECT_EQ(toProxy[0].rfind("CONNECT " + httpsAuthority + " HTTP/1.1\r\n", 0), 0u) << toProxy[0];
        EXPECT_TRUE(https.LoggedRequests().empty());
    }
    {
        SCOPED_TRACE("http_proxy alone");
        ScriptedServer proxy({{Step::Send(netrill_test::FoundResponse(https.Url("x")))}});
        const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
        ProgramResult r = RunGet({"http://origin.invalid/a"}, {"NETRILL_TRACE=", ca, "http_proxy=" + proxyUrl});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, "secure");
        const auto toProxy = proxy.Requests();
        ASSERT_EQ(toProxy.size(), 1u) << "the https hop went through the http proxy";
        EXPECT_EQ(toProxy[0].rfind("GET http://origin.invalid/a HTTP/1.1\r\n", 0), 0u) << toProxy[0];
        EXPECT_EQ(https.LoggedRequests().size(), 1u);
    }
}

}  // namespace
