// The response head beyond the policy table: a bound on the whole head, a
// status line read whatever the process's locale, and bodies without a
// length in stream mode.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/open_fixture.h"
#include "http/request.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::OkResponse;
using netrill_test::ScriptedServer;
using netrill_test::Step;

// A server that sends its head a byte at a time keeps within the idle
// timeout at every step; the whole head must still come within "timeout".
TEST_F(OpenTest, TheWholeHeadArrivesWithinTheTimeout) {
    SetSetting("timeout", 400);
    const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(30, 's') + "\r\nContent-Length: 2\r\n\r\n";
    ScriptedServer server({{Step::Send(head + "ok", 1, 60)}});
    EXPECT_EQ(Open(server.Url("/")), nullptr);
    EXPECT_EQ(Reason(), "no complete response head within the timeout");
}

TEST_F(OpenTest, AHeadInPiecesWithinTheTimeoutOpens) {
    SetSetting("timeout", 2000);
    ScriptedServer server({{Step::Send(OkResponse("ok"), 7, 5)}});
    HttpFile* file = Open(server.Url("/"));
    ASSERT_NE(file, nullptr) << Reason();
    EXPECT_EQ(ReadAllOf(file), "ok");
    netrill::CloseFile(file);
}

// A locale that writes "1,5" for one and a half, made for this process.
class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        char pattern[] = "/tmp/netrill-locale-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        (void)!std::system(command.c_str());
        ::setenv("LOCPATH", dir_.c_str(), 1);
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~DecimalCommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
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
        ASSERT_EQ(std::strtod("1.5", &end), 1.0) << "the locale does not read '.' as a decimal point";
        file = Open(server.Url("/"));
    }
    ASSERT_NE(file, nullptr) << Reason();
    EXPECT_EQ(ReadAllOf(file), "de");
    netrill::CloseFile(file);
}

TEST_F(OpenTest, StatusLines) {
    struct Case {
        const char* line;
        int32_t status;  // -1: refused
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200},     {"HTTP/1.0 404 Not Found", 404}, {"HTTP/1.1 599", 599},
        {"HTTP/2.0 200 OK", -1},      {"HTTP/5.6 200 OK", -1},         {"HTTP/0.9 200 OK", -1},
        {"HTTP/1.2 200 OK", -1},
        {"HTTP/1.1 100 Continue", 100}, {"HTTP/1.1 abc OK", -1},       {"HTTP/1.1 -200 OK", -1},
        {"HTTP/1.1 999 X", -1},       {"HTTP/1.1 099 X", -1},          {"HTTP/1.1 20 OK", -1},
        {"HTTP/1.1 2000 OK", -1},     {"HTTP/1.1  200 OK", -1},        {"HTTP/1,1 200 OK", -1},
        {"HTTP/1.10 200 OK", -1},     {"http/1.1 200 OK", -1},         {"HTTP/1.1 200\tOK", -1},
        {"HTTP/1.1", -1},             {"", -1},
    };
    for (const Case& c : cases) {
        int32_t status = -1;
        EXPECT_EQ(netrill::ParseStatusLine(c.line, &status), c.status != -1) << c.line;
        if (c.status != -1) {
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
}

TEST_F(OpenTest, BodiesWithoutALengthInStreamMode) {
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
        ScriptedServer server({{Step::Send(c.response, 4096, 1)}});
        HttpFile* file = Open(server.Url("/"));
        ASSERT_NE(file, nullptr) << Reason();
        const std::string body = ReadAllOf(file);
        EXPECT_EQ(body.size(), c.body.size());
        EXPECT_TRUE(body == c.body);
        netrill::CloseFile(file);
    }
}

}  // namespace
