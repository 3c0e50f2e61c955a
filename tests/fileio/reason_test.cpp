// Every reason says what failed. One table: each row provokes one situation
// for real (a scripted server or kestrel, a fault switch of the platform, an
// allocation the host refuses, a TMPDIR that does not exist, a run of
// netrill-get) and gives the exact text the host gets, or netrill-get's error
// line where the situation is netrill-get's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "support/open_fixture.h"
#include "support/program.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::KestrelScript;
using netrill_test::OpenTest;
using netrill_test::ProgramResult;
using netrill_test::Script;
using netrill_test::ScriptedKestrel;
using netrill_test::ScriptedServer;
using netrill_test::Step;

constexpr char DelegatedUrl[] = "https://example.invalid/file.bin";
constexpr char MissingDirectory[] = "/nonexistent-netrill-reasons";
const std::string Get = std::string(NETRILL_BINARY_DIR) + "/tools/netrill-get";
const std::string ChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// TMPDIR names a directory while this lives; the old value comes back after.
class TmpDir {
public:
    explicit TmpDir(const char* directory) {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) saved_ = old;
        hadOne_ = old != nullptr;
        ::setenv("TMPDIR", directory, 1);
    }
    ~TmpDir() {
        if (hadOne_) {
            ::setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TmpDir(const TmpDir&) = delete;
    TmpDir& operator=(const TmpDir&) = delete;

private:
    std::string saved_;
    bool hadOne_ = false;
};

// What a row saw: the reason, and the URL it opened, which "{url}" in the
// expected text stands for.
struct Seen {
    std::string reason;
    std::string url;
};

struct ReasonCase {
    const char* name;
    std::function<Seen()> provoke;
    std::string reason;
};

std::string Replaced(std::string text, const std::string& url) {
    const size_t at = text.find("{url}");
    if (at != std::string::npos) text.replace(at, 5, url);
    return text;
}

class ReasonTest : public OpenTest {
protected:
    void SetUp() override {
        OpenTest::SetUp();
        SetSetting("timeout", 300);
    }

    // Every row starts from the same plugin-wide settings.
    static void Defaults() {
        SetSetting("usekestrel", 0);
        SetSetting("filemode", 1);
        SetSetting("ramfilethreshold", 104857600);
        platform::ClearAllFaults();
        Host().ResetAllocationFaults();
        Host().ResetRecords();
    }

    // An open that must fail: the text the host got with the null handle.
    static Seen OpenFails(const std::string& url) {
        HttpFile* file = Open(url);
        EXPECT_EQ(file, nullptr) << url;
        if (file != nullptr) netrill::CloseFile(file);
        platform::ClearAllFaults();
        Host().ResetAllocationFaults();
        return {Reason(), url};
    }

    // A delegated open through a kestrel that would deliver `size` bytes.
    static Seen DelegatedOpenFails(uint64_t size = 0) {
        SetSetting("usekestrel", 1);
        ScriptedKestrel kestrel(KestrelScript{1, false, size, {{0, std::string(10, 'k')}}});
        return OpenFails(DelegatedUrl);
    }

    // A delegated open with every allocation labelled `label` refused.
    static Seen DelegatedOpenWithout(const char* label, uint64_t size = 0) {
        Host().FailAllocationsLabelled(label);
        return DelegatedOpenFails(size);
    }

    // A delegated open with the `nth` call of a platform operation failing
    // (0: every call).
    static Seen DelegatedOpenWith(platform::Fault fault, int nth = 0) {
        if (nth == 0) {
            platform::FailAlways(fault);
        } else {
            platform::FailNth(fault, nth);
        }
        return DelegatedOpenFails();
    }

    // A direct open of a server that answers, with every allocation labelled
    // `label` refused.
    static Seen DirectOpenWithout(const char* label) {
        ScriptedServer server({{Step::Send(netrill_test::OkResponse("body"))}});
        Host().FailAllocationsLabelled(label);
        return OpenFails(server.Url("/x"));
    }

    // An open that succeeds, then reads end early: the reason of the last read.
    static Seen ReadFails(const std::vector<Script>& scripts) {
        ScriptedServer server(scripts);
        HttpFile* file = Open(server.Url("/x"));
        EXPECT_NE(file, nullptr) << Reason();
        if (file == nullptr) return {Reason(), server.Url("/x")};
        int32_t last = 0;
        ReadAllOf(file, &last, 7);
        EXPECT_EQ(last, -1);
        netrill::CloseFile(file);
        return {Host().LastErrorString(), server.Url("/x")};
    }

    // A chunked body whose second chunk-size line has 1024 characters.
    static Seen ChunkSizeLineOf1024(int32_t fileMode) {
        SetSetting("filemode", fileMode);
        return ReadFails({{Step::Send(ChunkedHead + "5\r\nhello\r\n" + std::string(1024, '0') + "\r\n")}});
    }

    // An open of a URL with this server part (before the host) against a
    // server that answers.
    static Seen UrlWithCredentials(const std::string& credentials) {
        ScriptedServer server({{Step::Send(netrill_test::OkResponse("body"))}});
        return OpenFails("http://" + credentials + "127.0.0.1:" + std::to_string(server.Port()) + "/x");
    }

    // netrill-get's standard error for a run, the trace off; its exit status
    // must be `status`.
    static Seen NetrillGet(std::vector<std::string> arguments, int status, const std::string& url = "") {
        arguments.insert(arguments.begin(), {"-s", "timeout=300"});
        ProgramResult r = netrill_test::RunProgram(Get, arguments, {"NETRILL_TRACE="}, 20000);
        EXPECT_EQ(r.exitStatus, status) << r.err;
        return {r.err, url};
    }
};

TEST_F(ReasonTest, EachFailureSaysWhatFailed) {
    struct stat status;
    ASSERT_NE(::stat(MissingDirectory, &status), 0) << MissingDirectory << " exists";
    const std::string longName(256, 'u');
    const std::string missing = MissingDirectory;

    const ReasonCase cases[] = {
        // The worker of a delegated open does not start.
        {"the read buffer for kestrel cannot be allocated", [] { return DelegatedOpenWithout("customio"); },
         "{url}: out of memory"},
        {"the worker's timer cannot be opened", [] { return DelegatedOpenWith(platform::Fault::OpenTimerDevice); },
         "{url}: the download worker could not start: the timer cannot be opened"},
        {"the worker's port cannot be made", [] { return DelegatedOpenWith(platform::Fault::CreateMsgPort); },
         "{url}: the download worker could not start: no message port"},
        // The first event made is the file's data event, the second the worker's.
        {"the worker's wake-up event cannot be made", [] { return DelegatedOpenWith(platform::Fault::CreateEvent, 2); },
         "{url}: the download worker could not start: no wake-up event"},
        {"the worker's process cannot be made", [] { return DelegatedOpenWith(platform::Fault::CreateProcess); },
         "{url}: the download worker could not start: no process"},
        {"a delegated body's RAM buffer cannot be allocated", [] { return DelegatedOpenWithout("buffer", 10); },
         "{url}: no store for the body: out of memory"},
        {"kestrel delivers more than the size it reports", [] { return DelegatedOpenFails(5); },
         "{url}: the first bytes could not be stored: more data than the announced length"},
        {"a delegated body's temporary file cannot be made",
         [] {
             SetSetting("ramfilethreshold", 0);
             TmpDir missingDirectory(MissingDirectory);
             return DelegatedOpenFails();
         },
         "{url}: no store for the body: cannot make a temporary file in " + missing + ": No such file or directory"},

        // A direct open.
        {"the request's buffer cannot be allocated", [] { return DirectOpenWithout("mytmpstr2"); }, "out of memory"},
        {"the name lookup fails for now",
         [] {
             platform::FailAlways(platform::Fault::HostLookup);
             return OpenFails("http://name.invalid:8080/x");
         },
         "cannot find the address of name.invalid: Temporary failure in name resolution"},
        {"the name is unknown", [] { return OpenFails("http://no-such-host.invalid/x"); },
         "cannot find the address of no-such-host.invalid: Name or service not known"},
        {"the temporary file cannot be made",
         [] {
             SetSetting("ramfilethreshold", 0);
             TmpDir missingDirectory(MissingDirectory);
             ScriptedServer server({{Step::Send(ChunkedHead + "0\r\n\r\n")}});
             return OpenFails(server.Url("/x"));
         },
         "no store for the body: cannot make a temporary file in " + missing + ": No such file or directory"},
        {"the RAM buffer cannot be allocated", [] { return DirectOpenWithout("buffer"); },
         "no store for the body: out of memory"},

        // A chunk-size line that does not fit, in file mode and in stream mode.
        {"a chunk-size line of 1024 characters, file mode", [] { return ChunkSizeLineOf1024(1); },
         "the body ended early after 5 bytes: a chunk-size line longer than 1023 characters"},
        {"a chunk-size line of 1024 characters, stream mode", [] { return ChunkSizeLineOf1024(0); },
         "the body ended early after 5 bytes: a chunk-size line longer than 1023 characters"},

        // The URL is named for its own faults (a Location for its own in the
        // redirect tests).
        {"a URL with a port beyond 65535", [] { return OpenFails("http://127.0.0.1:99999/x"); },
         "the URL: the port is not a number from 1 to 65535"},
        {"a URL with an empty user name", [] { return UrlWithCredentials(":pw@"); }, "the URL: the user name is empty"},
        {"a URL with an empty password", [] { return UrlWithCredentials("user:@"); }, "the URL: the password is empty"},
        {"a URL with a user but no password", [] { return UrlWithCredentials("user@"); },
         "the URL: a password is needed"},
        {"a URL with a user name of 256 characters", [&] { return UrlWithCredentials(longName + ":pw@"); },
         "the URL: the user name is longer than 255 characters"},
        {"a URL with a password of 256 escaped characters",
         [] {
             std::string escaped;
             for (int i = 0; i < 256; ++i) escaped += "%21";
             return UrlWithCredentials("user:" + escaped + "@");
         },
         "the URL: the password is longer than 255 characters"},
        {"a URL with a line break in the password", [] { return UrlWithCredentials("user:p%0d%0aX@"); },
         "the URL: the password holds a control character"},

        // netrill-get's own.
        {"-u with an empty user name",
         [] {
             return NetrillGet({"-u", ":secret", "http://127.0.0.1:1/x"}, 2);
         },
         "netrill-get: -u: the user name is empty\n"},
        {"-u with nothing",
         [] {
             return NetrillGet({"-u", "", "http://127.0.0.1:1/x"}, 2);
         },
         "netrill-get: -u: the user name is empty\n"},
        {"-u with an empty password",
         [] {
             ScriptedServer server({{Step::Send(netrill_test::OkResponse("body"))}});
             const std::string port = std::to_string(server.Port());
             return NetrillGet({"-u", "user:", server.Url("/x")}, 1, "http://user:***@127.0.0.1:" + port + "/x");
         },
         "netrill-get: cannot open {url}: the URL: the password is empty\n"},

        // kestrel's own: the head stops half-way.
        {"kestrel meets a head that stops half-way",
         [] {
             ScriptedServer server({{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), Step::Stall()}});
             return NetrillGet({"--kestrel", server.Url("/x")}, 1, server.Url("/x"));
         },
         "netrill-get: cannot open {url}: no complete response head: no data for 300 ms\n"},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        Defaults();
        const Seen seen = c.provoke();
        EXPECT_EQ(seen.reason, Replaced(c.reason, seen.url));
    }
}

}  // namespace
