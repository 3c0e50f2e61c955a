// The host's service table: strings, QuerySystem, error texts, time, pauses,
// plugin features, Base64, temporary files and script arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "orvale/host.h"

namespace {

using orvale::Host;
using orvale::HostApi;
using orvale::HostTime;
using orvale::ScriptValue;

HostApi& Api() { return *Host::Instance().Api(); }

// Packs its own variable arguments into a va_list because the service takes the vsnprintf form;
// va_end must run before returning.
int Format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = Api().strings->vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

TEST(HostStrings, BehaveAsTheCLibrary) {
    auto& strings = *Api().strings;
    EXPECT_EQ(0, strings.stricmp("SetConfig", "setCONFIG"));
    EXPECT_NE(0, strings.stricmp("kestrel", "kestrel2"));
    EXPECT_EQ(0, strings.strnicmp("HTTP/1.1 200", "http/", 5));
    EXPECT_NE(0, strings.strnicmp("HTXP/", "http/", 5));

    char* end = nullptr;
    const char hex[] = "1f; ext";
    // "1f; ext" reads as 31 in base 16, and end stops at the ';', two characters in. With no
    // digit, as in "zz", the result is 0 and end stays at the start, as in the C library.
    EXPECT_EQ(31, strings.strtol(hex, &end, 16));
    EXPECT_EQ(hex + 2, end);
    const char none[] = "zz";
    EXPECT_EQ(0, strings.strtol(none, &end, 10));
    EXPECT_EQ(none, end);
    const char real[] = "2.5x";
    EXPECT_DOUBLE_EQ(2.5, strings.strtod(real, &end));
    EXPECT_EQ(real + 3, end);

    char buffer[8];
    // "abcd-0f" is 7 characters, so it fits 8 bytes with its terminator. With room for 4, the call
    // still returns the full length 10 but writes only "tru" and a NUL.
    EXPECT_EQ(7, Format(buffer, sizeof buffer, "%s-%02x", "abcd", 0xf));
    EXPECT_STREQ("abcd-0f", buffer);
    EXPECT_EQ(10, Format(buffer, 4, "%s", "truncated!"));
    EXPECT_STREQ("tru", buffer);
}

TEST(HostSystem, QuerySystemStoresTheOneReplyPort) {
    Host& host = Host::Instance();
    host.ResetRecords();
    platform::MsgPort* first = nullptr;
    platform::MsgPort* second = nullptr;
    // The list ends at an item whose tag is 0. For QueryReplyPort the data field holds the address
    // where the host writes its reply port. The result is 1 when every item was known.
    orvale::TagItem tags[] = {{orvale::QueryReplyPort, reinterpret_cast<uintptr_t>(&first)}, {0, 0}};
    EXPECT_EQ(1, Api().system->QuerySystem(tags));
    tags[0].data = reinterpret_cast<uintptr_t>(&second);
    Api().system->QuerySystem(tags);
    EXPECT_NE(nullptr, first);
    // Both calls give the same port, and it is the one the host object reports.
    EXPECT_EQ(first, second);
    EXPECT_EQ(host.ReplyPort(), first);
    EXPECT_EQ(2, host.QuerySystemCount());

    // An item the host does not know is left alone and makes the result 0.
    platform::MsgPort* third = nullptr;
    uint32_t unknown = 0x5a5a;
    orvale::TagItem mixed[] = {{99, reinterpret_cast<uintptr_t>(&unknown)},
                               {orvale::QueryReplyPort, reinterpret_cast<uintptr_t>(&third)},
                               {0, 0}};
    EXPECT_EQ(0, Api().system->QuerySystem(mixed));
    EXPECT_EQ(first, third);
    EXPECT_EQ(0x5a5au, unknown);
    // Cleared again so later tests do not see these records.
    host.ResetRecords();
}

TEST(HostSystem, SetErrorStringKeepsACopyOfTheText) {
    Host& host = Host::Instance();
    host.ResetRecords();
    char text[] = "http://127.0.0.1/file";
    Api().system->SetErrorString(text);
    // Changing the caller's array after the call leaves the stored text as it was, so the host
    // kept its own copy.
    text[0] = 'X';
    EXPECT_EQ("http://127.0.0.1/file", host.LastErrorString());
    EXPECT_EQ(1, host.ErrorStringCount());
    host.ResetRecords();
    EXPECT_EQ("", host.LastErrorString());
}

TEST(HostSystem, EnablePluginFeatureIsRecordedAndAnswered) {
    Host& host = Host::Instance();
    host.ResetRecords();
    orvale::PluginInfo info{};
    // Until a result is set the service answers 0; after SetEnableFeatureResult it returns that
    // value. Each call is counted and its feature remembered.
    EXPECT_EQ(0, Api().system->EnablePluginFeature(&info, orvale::FeatureFileAdapter));
    host.SetEnableFeatureResult(1234);
    EXPECT_EQ(1234, Api().system->EnablePluginFeature(&info, orvale::FeatureFileAdapter));
    EXPECT_EQ(2, host.EnableFeatureCount());
    EXPECT_EQ(orvale::FeatureFileAdapter, host.LastEnabledFeature());
    host.ResetRecords();
}

TEST(HostTimeServices, GetSysTimeCountsFrom1978) {
    // 1978-01-01 is 2922 days (eight years, two of them leap years) after 1970-01-01.
    constexpr int64_t unixSecondsAt1978 = 2922LL * 86400;
    HostTime now{};
    int64_t before = static_cast<int64_t>(std::time(nullptr));
    Api().system->GetSysTime(&now);
    int64_t after = static_cast<int64_t>(std::time(nullptr));
    // 2922 * 86400 = 252460800 seconds. The host's seconds must lie between the two time()
    // readings shifted back by that much, so a clock counting from 1970 fails here.
    EXPECT_GE(static_cast<int64_t>(now.seconds), before - unixSecondsAt1978);
    EXPECT_LE(static_cast<int64_t>(now.seconds), after - unixSecondsAt1978);
    EXPECT_LT(now.microseconds, 1000000u);
}

// SubTime subtracts b from a in place, borrowing a second when a's microseconds are smaller:
// 5.100000 minus 2.300000 gives 2.800000, and 5.000000 minus 4.999999 gives 0.000001.
TEST(HostTimeServices, SubTimeBorrowsASecond) {
    struct Case {
        HostTime a, b, expected;
    } cases[] = {
        {.a = {5, 300000}, .b = {2, 100000}, .expected = {3, 200000}},
        {.a = {5, 100000}, .b = {2, 300000}, .expected = {2, 800000}},
        {.a = {5, 0}, .b = {4, 999999}, .expected = {0, 1}},
        {.a = {7, 500}, .b = {7, 500}, .expected = {0, 0}},
        {.a = {1000, 999999}, .b = {0, 0}, .expected = {1000, 999999}},
    };
    for (const Case& c : cases) {
        HostTime a = c.a;
        Api().system->SubTime(&a, &c.b);
        EXPECT_EQ(c.expected.seconds, a.seconds) << c.a.seconds << "." << c.a.microseconds;
        EXPECT_EQ(c.expected.microseconds, a.microseconds) << c.a.seconds << "." << c.a.microseconds;
    }
}

TEST(HostTimeServices, HostDelayPausesAtLeastAMillisecond) {
    auto start = std::chrono::steady_clock::now();
    Api().system->HostDelay(1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Allows 100 microseconds under a full millisecond, so clock granularity alone does not fail
    // the test.
    EXPECT_GE(elapsed, std::chrono::microseconds(900));
}

// length starts at 12345 so a call that left it alone would show. The string is built from the
// returned length because no terminator is written.
std::string Base64(const std::string& input) {
    char out[4096];
    uint32_t length = 12345;
    EXPECT_EQ(0, Api().encoding->EncodeBase64(input.data(), input.size(), out, &length, 0));
    return std::string(out, length);
}

TEST(HostEncoding, Base64MatchesTheStandardVectors) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="},
        {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
    };
    // One vector holds a NUL and high bytes, so the encoder must go by the length given, not stop
    // at a terminator.
    for (const Case& c : cases) EXPECT_EQ(c.out, Base64(c.in)) << c.in;
}

TEST(HostEncoding, Base64WritesNoTerminatorAndRefusesWhatCannotFit) {
    // Four bytes past the 4096 the encoder may fill, so the byte just after a full output can be
    // checked. The '#' fill shows which bytes were written.
    char out[4100];
    std::memset(out, '#', sizeof out);
    uint32_t length = 0;
    EXPECT_EQ(0, Api().encoding->EncodeBase64("foo", 3, out, &length, 0));
    EXPECT_EQ(4u, length);
    EXPECT_EQ('#', out[4]);

    // 3072 bytes make exactly 4096 characters; one byte more would overrun.
    std::string most(3072, 'a');
    EXPECT_EQ(0, Api().encoding->EncodeBase64(most.data(), most.size(), out, &length, 0));
    EXPECT_EQ(4096u, length);
    EXPECT_EQ('#', out[4096]);

    std::memset(out, '#', sizeof out);
    std::string tooLong(3073, 'a');
    // 3073 bytes make 1025 groups of three, 4100 characters, over 4096. The encoder takes no
    // output size, so this limit is its own: the call returns 1000, sets length to 0 and writes
    // nothing.
    EXPECT_EQ(1000, Api().encoding->EncodeBase64(tooLong.data(), tooLong.size(), out, &length, 0));
    EXPECT_EQ(0u, length);
    EXPECT_EQ('#', out[0]);
}

// Sets or unsets TMPDIR for one test and puts the old value back.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const char* value) {
        // Only a set TMPDIR is saved; an empty optional makes the destructor unset it again, so a
        // variable that was unset stays unset.
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        if (value != nullptr) {
            ::setenv("TMPDIR", value, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    ~ScopedTmpdir() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> saved_;
};

// Each test gets a new directory from mkdtemp. TearDown requires the host's live temporary-file
// count to be back where SetUp found it, and rmdir removes the directory only if the test deleted
// everything it made there.
class HostTempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/orvale-test-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        directory = pattern;
        liveBefore = Host::Instance().LiveTempFiles();
    }
    void TearDown() override {
        EXPECT_EQ(liveBefore, Host::Instance().LiveTempFiles());
        ::rmdir(directory.c_str());
    }

    static std::string Make(int32_t inRam) {
        char buffer[1024];
        // With the buffer full of 'x', a name written without its terminator would not end in the
        // buffer. The service must hand back the very buffer it was given.
        std::memset(buffer, 'x', sizeof buffer);
        char* name = Api().files->TempFileName(buffer, inRam);
        EXPECT_EQ(buffer, name);
        return name != nullptr ? std::string(name) : std::string();
    }
    static bool Exists(const std::string& path) {
        struct stat status;
        return ::stat(path.c_str(), &status) == 0;
    }
    // Everything before the last '/': "/tmp/a/f" gives "/tmp/a".
    static std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

    std::string directory;
    size_t liveBefore = 0;
};

TEST_F(HostTempFiles, NamesAreFreshUniqueAndDeletable) {
    ScopedTmpdir tmpdir(directory.c_str());
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        // Alternates the RAM flag, so both kinds of name must be unique within one set, and each
        // file already exists when its name is returned.
        std::string name = Make(i % 2);
        ASSERT_FALSE(name.empty());
        EXPECT_LT(name.size(), 1024u);
        EXPECT_TRUE(Exists(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << "given twice: " << name;
    }
    EXPECT_EQ(liveBefore + names.size(), Host::Instance().LiveTempFiles());
    for (const std::string& name : names) {
        EXPECT_EQ(1, Api().files->DeleteTempFile(name.c_str()));
        EXPECT_FALSE(Exists(name));
    }
    // Every name was deleted above, so deleting the first one again returns 0.
    EXPECT_EQ(0, Api().files->DeleteTempFile(names.begin()->c_str()));
}

TEST_F(HostTempFiles, RamFlagPlacesTheFileInSharedMemory) {
    struct stat status;
    if (::stat("/dev/shm", &status) != 0 || !S_ISDIR(status.st_mode) || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/shm";
    }
    ScopedTmpdir tmpdir(directory.c_str());
    std::string name = Make(1);
    // With the RAM flag the file lands in /dev/shm even though TMPDIR points elsewhere.
    EXPECT_EQ("/dev/shm", DirectoryOf(name));
    Api().files->DeleteTempFile(name.c_str());
}

TEST_F(HostTempFiles, DiskFilesGoToTmpdirOrTmp) {
    {
        ScopedTmpdir tmpdir(directory.c_str());
        std::string name = Make(0);
        EXPECT_EQ(directory, DirectoryOf(name));
        Api().files->DeleteTempFile(name.c_str());
    }
    {
        ScopedTmpdir tmpdir(nullptr);
        std::string name = Make(0);
        // With TMPDIR unset, disk files go to /tmp.
        EXPECT_EQ("/tmp", DirectoryOf(name));
        Api().files->DeleteTempFile(name.c_str());
    }
}

TEST_F(HostTempFiles, FailsWhenNoFileCanBeMade) {
    char buffer[1024];
    {
        ScopedTmpdir tmpdir((directory + "/missing").c_str());
        // A TMPDIR that does not exist makes the service return null rather than a name.
        EXPECT_EQ(nullptr, Api().files->TempFileName(buffer, 0));
    }
    {
        // A path of 1024 bytes or more does not fit the caller's buffer.
        std::string deep = directory + "/" + std::string(1020, 'd');
        ScopedTmpdir tmpdir(deep.c_str());
        EXPECT_EQ(nullptr, Api().files->TempFileName(buffer, 0));
    }
}

// A plugin may take the name away as soon as it has the file open; the host
// still counts the file until it is deleted and no descriptor holds it.
TEST_F(HostTempFiles, AFileWhoseNameIsGoneStaysLiveWhileOpenAndIsDeletedOnce) {
    ScopedTmpdir tmpdir(directory.c_str());
    const std::string name = Make(0);
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::unlink(name.c_str()));
    EXPECT_EQ(liveBefore + 1, Host::Instance().LiveTempFiles());
    // The name is already gone, yet the delete returns 1 because the host gave it out. The live
    // count drops only when the descriptor closes.
    EXPECT_EQ(1, Api().files->DeleteTempFile(name.c_str()));
    EXPECT_EQ(liveBefore + 1, Host::Instance().LiveTempFiles()) << "still open";
    ::close(fd);
    EXPECT_EQ(liveBefore, Host::Instance().LiveTempFiles());
    EXPECT_EQ(0, Api().files->DeleteTempFile(name.c_str())) << "deleted twice";
}

TEST_F(HostTempFiles, DeletingNeverRemovesAFileTheHostDidNotMake) {
    ScopedTmpdir tmpdir(directory.c_str());
    // A name that went and was taken by another file before the delete.
    const std::string name = Make(0);
    ASSERT_EQ(0, ::unlink(name.c_str()));
    std::ofstream(name) << "someone else's";
    // The file now under the name is not the one the host made. The delete reports 1 for the name
    // it gave out but leaves that file standing.
    EXPECT_EQ(1, Api().files->DeleteTempFile(name.c_str()));
    EXPECT_TRUE(Exists(name));
    // A name the host never gave out.
    const std::string other = directory + "/orvale-other";
    std::ofstream(other) << "not a temporary file";
    // A name the host never gave out gets 0, and the file stays.
    EXPECT_EQ(0, Api().files->DeleteTempFile(other.c_str()));
    EXPECT_TRUE(Exists(other));
    ::unlink(name.c_str());
    ::unlink(other.c_str());
}

// A host that only names the file: the caller makes it. The name counts as
// live from the start, and a file made under it while a descriptor holds it,
// delete or not; the delete removes whatever stands under the name.
TEST_F(HostTempFiles, NamesOnlyLeaveTheFileToTheCaller) {
    ScopedTmpdir tmpdir(directory.c_str());
    // The destructor switches names-only mode off again even when an ASSERT ends the test early.
    struct NamesOnly {
        NamesOnly() { Host::Instance().SetTempFileNamesOnly(true); }
        ~NamesOnly() { Host::Instance().SetTempFileNamesOnly(false); }
    } namesOnly;
    enum class Caller { MakesNothing, LeavesTheName, HoldsItNameless };
    // MakesNothing never opens, so fd stays -1 and is never closed. LeavesTheName closes before
    // the delete. HoldsItNameless unlinks the name while the file is still open.
    for (Caller caller : {Caller::MakesNothing, Caller::LeavesTheName, Caller::HoldsItNameless}) {
        SCOPED_TRACE(static_cast<int>(caller));
        const std::string name = Make(0);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(directory, DirectoryOf(name));
        EXPECT_FALSE(Exists(name)) << "only a name";
        EXPECT_EQ(liveBefore + 1, Host::Instance().LiveTempFiles());
        int fd = -1;
        if (caller != Caller::MakesNothing) {
            // O_EXCL fails the open if a file already stands under the name, so the file is
            // created here by the caller.
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
        }
        if (caller == Caller::LeavesTheName) ::close(fd);
        if (caller == Caller::HoldsItNameless) {
            ASSERT_EQ(0, ::unlink(name.c_str()));
        }
        EXPECT_EQ(1, Api().files->DeleteTempFile(name.c_str()));
        EXPECT_FALSE(Exists(name));
        if (caller == Caller::HoldsItNameless) {
            EXPECT_EQ(liveBefore + 1, Host::Instance().LiveTempFiles()) << "still open";
            ::close(fd);
        }
        EXPECT_EQ(liveBefore, Host::Instance().LiveTempFiles());
        EXPECT_EQ(0, Api().files->DeleteTempFile(name.c_str())) << "deleted twice";
    }
}

TEST(HostScript, ArgumentsReadAsTheirKind) {
    orvale::ScriptCall call({ScriptValue::String("timeout"), ScriptValue::Number(500.75), ScriptValue::Other(),
                             ScriptValue::String("2.5")});
    orvale::ScriptState* state = call.State();
    auto& script = *Api().script;
    // Arguments count from 1; index 0 and indexes past the four given read as ArgTypeNone.
    EXPECT_EQ(orvale::ArgTypeString, script.ArgType(state, 1));
    EXPECT_EQ(orvale::ArgTypeNumber, script.ArgType(state, 2));
    EXPECT_EQ(orvale::ArgTypeOther, script.ArgType(state, 3));
    EXPECT_EQ(orvale::ArgTypeNone, script.ArgType(state, 5));
    EXPECT_EQ(orvale::ArgTypeNone, script.ArgType(state, 0));

    EXPECT_STREQ("timeout", script.ArgString(state, 1, 0));
    // A number reads as its text. An Other argument or a missing one reads as an empty string, not
    // null.
    EXPECT_STREQ("500.75", script.ArgString(state, 2, 0));
    EXPECT_STREQ("", script.ArgString(state, 3, 0));
    EXPECT_STREQ("", script.ArgString(state, 9, 0));

    EXPECT_DOUBLE_EQ(500.75, script.ArgNumber(state, 2));
    // A string holding a number reads as that number; "timeout" and the Other argument read as 0.
    EXPECT_DOUBLE_EQ(2.5, script.ArgNumber(state, 4));
    EXPECT_DOUBLE_EQ(0, script.ArgNumber(state, 1));
    EXPECT_DOUBLE_EQ(0, script.ArgNumber(state, 3));
}

}  // namespace
