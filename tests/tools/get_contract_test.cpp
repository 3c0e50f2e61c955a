// netrill-get's contract as a table: the arguments, what the server does,
// the exit status, the output and the one line on standard error; then the
// parts that need a terminal: the password prompt and the progress line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/scripted_server.h"
#include "support/static_server.h"

namespace {

using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::ProgramResult;
using netrill_test::RunningProgram;
using netrill_test::ScriptedServer;
using netrill_test::Step;
using netrill_test::TerminalStreams;

const std::string Get = std::string(NETRILL_BINARY_DIR) + "/tools/netrill-get";
const std::string Info = std::string(NETRILL_BINARY_DIR) + "/tools/netrill-info";

// The environment of every run: no trace and no proxy unless a case sets one.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> environment = extra;
    for (const std::string name :
         {"NETRILL_TRACE", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
        bool given = false;
        for (const std::string& entry : extra) given |= entry.rfind(name + "=", 0) == 0;
        if (!given) environment.push_back(name + "=");
    }
    return environment;
}

// "{URL}" in an argument stands for the server's URL of "/x", "{PORT}" for
// its port.
std::string Expand(std::string text, const ScriptedServer& server) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{URL}", server.Url("/x")},
                              std::pair<std::string, std::string>{"{PORT}", std::to_string(server.Port())}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

std::string Page(int status, const std::string& phrase, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string> arguments;  // "-s timeout=2000" goes first
    std::string response;                // what the server sends to each connection
    int exitStatus;
    std::string out;
    std::string err;  // the whole of standard error, "" for none
    std::vector<std::string> environment = {};
    std::string request = "";  // a text the first request holds
};

TEST(NetrillGetContract, ArgumentsServerExitOutputAndTheOneLine) {
    const std::string page = "<h1>no</h1>";
    const std::string refused = "netrill-get: cannot open {URL}: ";
    const Case cases[] = {
        {"body to standard output", {"{URL}"}, OkResponse("abc"), 0, "abc", ""},
        {"-o - is standard output", {"-o", "-", "{URL}"}, OkResponse("abc"), 0, "abc", ""},
        {"403 fails", {"{URL}"}, Page(403, "Forbidden", page), 1, "", refused + "403 Forbidden\n"},
        {"500 fails",
         {"{URL}"},
         Page(500, "Internal Server Error", page),
         1,
         "",
         refused + "500 Internal Server Error\n"},
        {"404 fails", {"{URL}"}, Page(404, "Not Found", page), 1, "", refused + "404 not found\n"},
        {"failerrors=0 gives the page", {"-s", "failerrors=0", "{URL}"}, Page(500, "Oops", page), 0, page, ""},
        {"wrong credentials",
         {"-u", "me:wrong", "{URL}"},
         Page(401, "Unauthorized", page),
         1,
         "",
         "netrill-get: cannot open http://me:***@127.0.0.1:{PORT}/x: 401 Unauthorized: the credentials were "
         "refused\n",
         {},
         "Authorization: Basic bWU6d3Jvbmc=\r\n"},
        {"-u with special characters",
         {"-u", "a b:p@ss:w/d", "{URL}"},
         OkResponse("in"),
         0,
         "in",
         "",
         {},
         "Authorization: Basic YSBiOnBAc3M6dy9k\r\n"},
        // The limit of 255 characters is on the password itself, not on its
        // percent-encoded form in the URL (270 characters here).
        {"-u with 90 punctuation characters",
         {"-u", "me:" + Repeated("!@#$%^&*()", 9), "{URL}"},
         OkResponse("in"),
         0,
         "in",
         "",
         {},
         "Authorization: Basic "
         "bWU6IUAjJCVeJiooKSFAIyQlXiYqKCkhQCMkJV4mKigpIUAjJCVeJiooKSFAIyQlXiYqKCkhQCMkJV4mKigpIUAjJCVe"
         "JiooKSFAIyQlXiYqKCkhQCMkJV4mKigp\r\n"},
        {"-A sets the user agent",
         {"-A", "fetcher/3", "{URL}"},
         OkResponse("ua"),
         0,
         "ua",
         "",
         {},
         "User-Agent: fetcher/3\r\n"},
        {"refused per-open option",
         {"-O", "bogus=1", "{URL}"},
         OkResponse("x"),
         2,
         "",
         "netrill-get: option bogus refused: no setting has this name (1222)\n"},
        {"per-open text for a number",
         {"-O", "timeout=abc", "{URL}"},
         OkResponse("x"),
         2,
         "",
         "netrill-get: option timeout refused: the setting takes a number, not a text (1024)\n"},
        // A value that reads as a number goes to a text setting as one; the
        // words are about that setting, not another.
        {"a number for the noproxy text",
         {"-s", "noproxy=.1", "{URL}"},
         OkResponse("x"),
         2,
         "",
         "netrill-get: setting noproxy refused: the setting takes a text, not a number (write TAG:=VALUE) (1197)\n"},
        {"a negative timeout",
         {"-s", "timeout=-1", "{URL}"},
         OkResponse("x"),
         2,
         "",
         "netrill-get: setting timeout refused: the setting cannot take this number (milliseconds from 0; 0 waits "
         "for ever) (1197)\n"},
        {"http_proxy",
         {"http://example.invalid/p"},
         OkResponse("via"),
         0,
         "via",
         "",
         {"http_proxy=http://127.0.0.1:{PORT}"},
         "GET http://example.invalid/p HTTP/1.1\r\n"},
        // A CGI program finds a request's "Proxy:" header as HTTP_PROXY: only
        // the lower-case name is taken for http://.
        {"HTTP_PROXY is not read",
         {"{URL}"},
         OkResponse("direct"),
         0,
         "direct",
         "",
         {"HTTP_PROXY=http://127.0.0.1:1"},
         "GET /x HTTP/1.1\r\n"},
        {"http_proxy beside HTTP_PROXY",
         {"http://example.invalid/p"},
         OkResponse("via"),
         0,
         "via",
         "",
         {"HTTP_PROXY=http://127.0.0.1:1", "http_proxy=127.0.0.1:{PORT}"},
         "GET http://example.invalid/p HTTP/1.1\r\n"},
        {"-s proxy wins",
         {"-s", "proxy=127.0.0.1:{PORT}", "http://example.invalid/p"},
         OkResponse("via"),
         0,
         "via",
         "",
         {"http_proxy=http://127.0.0.1:1"},
         "GET http://example.invalid/p HTTP/1.1\r\n"},
        {"-s proxy= turns it off",
         {"-s", "proxy=", "{URL}"},
         OkResponse("direct"),
         0,
         "direct",
         "",
         {"http_proxy=http://127.0.0.1:1"},
         "GET /x HTTP/1.1\r\n"},
        {"no_proxy",
         {"{URL}"},
         OkResponse("direct"),
         0,
         "direct",
         "",
         {"http_proxy=http://127.0.0.1:1", "no_proxy=example.invalid,127.0.0.1"},
         "GET /x HTTP/1.1\r\n"},
        {"no_proxy matches an address whole",
         {"{URL}"},
         OkResponse("via"),
         0,
         "via",
         "",
         {"http_proxy=http://127.0.0.1:{PORT}", "no_proxy=.0.0.1"},
         "GET http://127.0.0.1:{PORT}/x HTTP/1.1\r\n"},
        {"no_proxy with an address range",
         {"{URL}"},
         OkResponse("direct"),
         0,
         "direct",
         "",
         {"http_proxy=http://127.0.0.1:1", "no_proxy=127.0.0.0/8"},
         "GET /x HTTP/1.1\r\n"},
        {"-s noproxy",
         {"-s", "noproxy=127.0.0.1", "{URL}"},
         OkResponse("direct"),
         0,
         "direct",
         "",
         {"http_proxy=http://127.0.0.1:1"},
         "GET /x HTTP/1.1\r\n"},
        {"-O noproxy",
         {"-O", "noproxy=*", "{URL}"},
         OkResponse("direct"),
         0,
         "direct",
         "",
         {"http_proxy=http://127.0.0.1:1"},
         "GET /x HTTP/1.1\r\n"},
        {"-s noproxy= turns no_proxy off",
         {"-s", "noproxy=", "{URL}"},
         OkResponse("via"),
         0,
         "via",
         "",
         {"http_proxy=http://127.0.0.1:{PORT}", "no_proxy=127.0.0.1"},
         "GET http://127.0.0.1:{PORT}/x HTTP/1.1\r\n"},
        {"NO_PROXY *",
         {"{URL}"},
         OkResponse("direct"),
         0,
         "direct",
         "",
         {"http_proxy=http://127.0.0.1:1", "NO_PROXY=*"},
         "GET /x HTTP/1.1\r\n"},
        {"failerrors through kestrel",
         {"--kestrel", "-s", "fail404=0", "{URL}"},
         Page(403, "Forbidden", page),
         1,
         "",
         ""},
        {"both off through kestrel",
         {"--kestrel", "-s", "fail404=0", "-s", "failerrors=0", "{URL}"},
         Page(403, "Forbidden", page),
         0,
         page,
         ""},
        {"https_proxy through kestrel",
         {"https://example.invalid/s"},
         Page(403, "No", ""),
         1,
         "",
         "",
         {"https_proxy=http://127.0.0.1:{PORT}"},
         "CONNECT example.invalid:443 HTTP/1.1\r\n"},
        {"http_proxy through kestrel",
         {"--kestrel", "http://example.invalid/k"},
         OkResponse("kk"),
         0,
         "kk",
         "",
         {"http_proxy=http://127.0.0.1:{PORT}"},
         "GET http://example.invalid/k HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(c.response)}});
        std::vector<std::string> arguments = {"-s", "timeout=2000"};
        for (const std::string& argument : c.arguments) arguments.push_back(Expand(argument, server));
        std::vector<std::string> environment;
        for (const std::string& entry : c.environment) environment.push_back(Expand(entry, server));
        const ProgramResult r = netrill_test::RunProgram(Get, arguments, Environment(environment), 20000);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Through kestrel the reason is libcurl's: only the start is fixed.
        if (c.err.empty() && c.exitStatus != 0) {
            EXPECT_EQ(r.err.rfind("netrill-get: cannot open ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, Expand(c.err, server));
        }
        if (!c.request.empty()) {
            EXPECT_FALSE(server.Requests().empty());
            if (server.Requests().empty()) continue;
            EXPECT_NE(server.Requests()[0].find(Expand(c.request, server)), std::string::npos) << server.Requests()[0];
        }
    }
}

// no_proxy becomes the plugin's "noproxy": each request of an open, redirects
// included, goes through the proxy or not by its own host.
TEST(NetrillGetContract, NoProxyIsDecidedForEveryRedirect) {
    struct Row {
        const char* name;
        const char* url;  // "{O}" is the origin's port
        std::string proxyAnswer, originAnswer;
        const char* proxyGot;  // the request line each received
        const char* originGot;
    };
    const Row rows[] = {
        {"from a proxied host to a no_proxy host", "http://example.invalid/p",
         netrill_test::FoundResponse("http://localhost:{O}/d"), OkResponse("end"),
         "GET http://example.invalid/p HTTP/1.1", "GET /d HTTP/1.1"},
        {"from a no_proxy host to another host", "http://localhost:{O}/a", OkResponse("end"),
         netrill_test::FoundResponse("http://example.invalid/b"), "GET http://example.invalid/b HTTP/1.1",
         "GET /a HTTP/1.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto withOrigin = [](std::string text, uint16_t port) {
            for (size_t at; (at = text.find("{O}")) != std::string::npos;) text.replace(at, 3, std::to_string(port));
            return text;
        };
        ScriptedServer origin({{Step::Send(row.originAnswer)}});
        ScriptedServer proxy({{Step::Send(withOrigin(row.proxyAnswer, origin.Port()))}});
        const ProgramResult r = netrill_test::RunProgram(
            Get, {"-s", "timeout=2000", withOrigin(row.url, origin.Port())},
            Environment({"http_proxy=http://127.0.0.1:" + std::to_string(proxy.Port()), "no_proxy=localhost"}), 20000);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, "end");
        EXPECT_EQ(proxy.Requests().size(), 1u);
        EXPECT_EQ(origin.Requests().size(), 1u);
        if (proxy.Requests().size() != 1u || origin.Requests().size() != 1u) continue;
        EXPECT_EQ(proxy.Requests()[0].rfind(withOrigin(row.proxyGot, origin.Port()) + "\r\n", 0), 0u)
            << proxy.Requests()[0];
        EXPECT_EQ(origin.Requests()[0].rfind(std::string(row.originGot) + "\r\n", 0), 0u) << origin.Requests()[0];
    }
}

// The program's arguments as the process list shows them.
std::string CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    for (char& c : line) c = c == '\0' ? ' ' : c;
    return line;
}

// Passwords given on the command line, -u's and a proxy's, are blanked in the
// arguments at once: they stay unreadable in the process list for the whole
// run, here while the program waits on a server that does not answer.
TEST(NetrillGetContract, SecretsAreBlankedInTheArguments) {
    ScriptedServer proxy({{Step::Stall()}});
    const std::string at = "@127.0.0.1:" + std::to_string(proxy.Port());
    RunningProgram get(Get,
                       {"-s", "timeout=5000", "-q", "-u", "me:us3rpw", "-s", "proxy=http://pu:s3tpw" + at, "-O",
                        "PROXY:=http://pu:0pt10npw" + at, "-s", "noproxy=other.test", "http://example.invalid/x"},
                       Environment({}));
    ASSERT_EQ(get.Error(), "");
    for (int waited = 0; proxy.Requests().empty() && waited < 5000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(proxy.Requests().size(), 1u) << "the request never reached the proxy";
    // The open's option won, and its credentials went to the proxy.
    EXPECT_NE(proxy.Requests()[0].find("\r\nProxy-Authorization: Basic cHU6MHB0MTBucHc=\r\n"), std::string::npos)
        << proxy.Requests()[0];
    const std::string shown = CommandLine(get.Pid());
    for (const char* secret : {"us3rpw", "s3tpw", "0pt10npw"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in: " << shown;
    }
    EXPECT_NE(shown.find(" -u me:****** "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" noproxy=other.test "), std::string::npos) << "not a secret: " << shown;
    get.Signal(SIGKILL);
    get.Finish(5000);
}

// Schemes other than http:// go through kestrel without being asked.
TEST(NetrillGetContract, OtherSchemesGoThroughKestrelUnasked) {
    netrill_test::StaticServer files;
    ASSERT_TRUE(files.Running()) << files.Error();
    ASSERT_TRUE(files.AddPatternFile("f.bin", 300000));
    const ProgramResult r =
        netrill_test::RunProgram(Get, {"file://" + files.Directory() + "/f.bin"}, Environment({}), 20000);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(r.out == PatternBytes(0, 300000)) << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");
}

TEST(NetrillGetContract, VersionNamesEveryPart) {
    const ProgramResult r = netrill_test::RunProgram(Get, {"--version"}, Environment({}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^netrill-get [0-9]+\\.[0-9]+\n"))) << r.out;
    EXPECT_NE(r.out.find("\nnetrill.opx 2.0 (2026-04-25)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\nkestrel.opx [0-9]+\\.[0-9]+ \\(20[0-9]{2}-[0-9]{2}-[0-9]{2}\\)\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nlibcurl [0-9]+\\.[0-9]+\\.[0-9]+\n$"))) << r.out;
}

TEST(NetrillInfo, HelpSettingsAndDatesInOneFormat) {
    ProgramResult r = netrill_test::RunProgram(Info, {"--help"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("Usage: netrill-info [PLUGIN]\n", 0), 0u) << r.out;
    r = netrill_test::RunProgram(Info, {});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("date:          2026-04-25\n"), std::string::npos) << r.out;
    for (const char* row :
         {"setting:       timeout = 10000\n", "setting:       useragent = \"Netrill.opx\"\n",
          "setting:       proxy = \"\"\n", "setting:       failerrors = 0\n", "setting:       noproxy = \"\"\n"}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << row << r.out;
    }
    r = netrill_test::RunProgram(Info, {std::string(NETRILL_PLUGIN_DIR) + "/kestrel.opx"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("date:          2026-12-11\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("setting:"), std::string::npos) << r.out;
    r = netrill_test::RunProgram(Info, {"--colour"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "netrill-info: unknown option '--colour' (try --help)\n");
}

// -u with a user name alone asks for the password on the terminal, without
// echo; the password never appears in the arguments.
TEST(NetrillGetTerminal, AsksForThePasswordWithoutEcho) {
    ScriptedServer server({{Step::Send(OkResponse("secret page"))}});
    RunningProgram get(Get, {"-s", "timeout=2000", "-q", "-u", "me", server.Url("/x")}, Environment({}),
                       TerminalStreams{.input = true});
    ASSERT_TRUE(get.WaitForTerminal("Password for me: ", 10000)) << get.Error() << get.Finish(0).terminal;
    get.TypeOnTerminal("pa55word\n");
    const ProgramResult r = get.Finish(10000);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "secret page");
    EXPECT_EQ(r.terminal.find("pa55word"), std::string::npos) << "echoed: " << r.terminal;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("Authorization: Basic bWU6cGE1NXdvcmQ=\r\n"), std::string::npos);
}

// Whatever ends the prompt, the terminal echoes again afterwards.
TEST(NetrillGetTerminal, TheTerminalEchoesAgainAfterThePrompt) {
    struct Case {
        const char* name;
        const char* typed;  // empty: a signal ends the prompt
        int signal;
    };
    const Case cases[] = {{"a password", "pa55word\n", 0}, {"Ctrl-C", "\x03", 0}, {"SIGTERM", "", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Step::Send(OkResponse("page"))}});
        RunningProgram get(Get, {"-s", "timeout=2000", "-q", "-u", "me", server.Url("/x")}, Environment({}),
                           TerminalStreams{.input = true});
        ASSERT_TRUE(get.WaitForTerminal("Password for me: ", 10000)) << get.Error() << get.Finish(0).terminal;
        if (c.signal != 0) {
            get.Signal(c.signal);
        } else {
            get.TypeOnTerminal(c.typed);
        }
        const ProgramResult r = get.Finish(10000);
        EXPECT_TRUE(r.terminalEchoesAtEnd) << r.exitStatus << " " << r.terminal;
    }
}

TEST(NetrillGetTerminal, WithoutATerminalThereIsNoPrompt) {
    const ProgramResult r = netrill_test::RunProgram(Get, {"-u", "me", "http://127.0.0.1:1/x"}, Environment({}));
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "netrill-get: -u me needs a terminal to ask for the password (or write -u me:PASSWORD)\n");
}

// The progress line on a terminal: redrawn while the body trickles in, each
// time cleared whole, then a last line with size, time and mean rate.
TEST(NetrillGetTerminal, ProgressLineIsRedrawnClearedAndEndsWithASummary) {
    const std::string body = PatternBytes(0, 40000);
    ScriptedServer server({{Step::Send(OkResponse(body), 4000, 100)}});
    RunningProgram get(Get, {"-s", "timeout=2000", "-o", "/dev/null", server.Url("/x")}, Environment({}),
                       TerminalStreams{.error = true});
    const ProgramResult r = get.Finish(20000);
    EXPECT_EQ(r.exitStatus, 0) << r.err << r.terminal;
    // Several redraws, each starting by clearing the line.
    size_t redraws = 0;
    for (size_t at = 0; (at = r.terminal.find("\r\x1b[K", at)) != std::string::npos; ++at) ++redraws;
    EXPECT_GE(redraws, 3u) << r.terminal;
    EXPECT_NE(r.terminal.find(" of 39.1 KiB"), std::string::npos) << r.terminal;
    EXPECT_TRUE(
        std::regex_search(r.terminal, std::regex("\r\x1b\\[K39\\.1 KiB in [0-9.]+ s, [0-9.]+ [KM]?i?B/s\r?\n$")))
        << r.terminal;
}

TEST(NetrillGetTerminal, NoProgressWhenTheBodyGoesToTheTerminal) {
    const std::string body = "plain text body\n";
    ScriptedServer server({{Step::Send(OkResponse(body))}});
    RunningProgram get(Get, {"-s", "timeout=2000", server.Url("/x")}, Environment({}),
                       TerminalStreams{.output = true, .error = true});
    const ProgramResult r = get.Finish(20000);
    EXPECT_EQ(r.exitStatus, 0) << r.terminal;
    EXPECT_EQ(r.terminal, "plain text body\r\n");
}

TEST(NetrillGetTerminal, StalledSaysSo) {
    ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789"), Step::Pause(1600),
                            Step::Send("0123456789")}});
    RunningProgram get(Get, {"-s", "timeout=5000", "-o", "/dev/null", server.Url("/x")}, Environment({}),
                       TerminalStreams{.error = true});
    const ProgramResult r = get.Finish(20000);
    EXPECT_EQ(r.exitStatus, 0) << r.terminal;
    EXPECT_NE(r.terminal.find("stalled"), std::string::npos) << r.terminal;
}

}  // namespace
