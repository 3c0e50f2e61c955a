// How each way a download can end reads to the host: FRead, FGetC and FEof
// once the stored bytes are read, and the reason handed to the host, for every
// store and for direct and delegated transfers alike.
#include <cstring>
#include <string>
#include <vector>

#include "base/plugin_state.h"
#include "download/worker_handle.h"
#include "fileio/fileio.h"
#include "platform/faults.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_kestrel.h"
#include "support/scripted_server.h"

namespace {

using netrill::HttpFile;
using netrill_test::KestrelScript;
using netrill_test::NetrillTest;
using netrill_test::PatternBytes;
using netrill_test::ScriptedKestrel;
using netrill_test::ScriptedServer;
using netrill_test::Step;

enum class End { Complete, ClosedEarly, Reset, TimedOut, StoreFull, StoppedByClose };
enum class Store { Ram, TempFile, Stream };
enum class Path { Direct, Delegated };

const char* Name(End end) {
    const char* names[] = {"complete", "closed early", "reset", "timed out", "store full", "stopped by the close"};
    return names[static_cast<int>(end)];
}
const char* Name(Store store) {
    const char* names[] = {"RAM buffer", "temporary file", "stream"};
    return names[static_cast<int>(store)];
}

constexpr uint32_t Size = 100;
constexpr int32_t TimeoutMs = 300;
constexpr int32_t KestrelTimedOut = 28;  // kestrel's own error numbers, passed on as they are
constexpr int32_t KestrelReset = 56;

// The server's side of a direct transfer: the head, 50 bytes, then the end.
std::vector<Step> DirectScript(End end) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Size) + "\r\n\r\n";
    std::vector<Step> steps = {Step::Send(head), Step::Pause(20), Step::Send(PatternBytes(0, 50))};
    switch (end) {
        case End::Complete: steps.push_back(Step::Send(PatternBytes(50, Size - 50))); break;
        case End::ClosedEarly: break;
        case End::Reset: steps.insert(steps.end(), {Step::Pause(100), Step::Reset()}); break;
        case End::TimedOut:
        case End::StoreFull:  // the first write fails; nothing else happens meanwhile
        case End::StoppedByClose: steps.push_back(Step::Stall()); break;
    }
    return steps;
}

// kestrel's side: 50 bytes, then (held until the test lets it go) the end.
KestrelScript DelegatedScript(End end) {
    KestrelScript script{1, false, Size, {{0, PatternBytes(0, 50)}}};
    script.holdAt = 1;
    switch (end) {
        case End::Complete:
        case End::StoreFull: script.reads.push_back({-1, PatternBytes(50, Size - 50)}); break;
        case End::ClosedEarly: script.reads.push_back({-1, ""}); break;
        case End::Reset: script.reads.push_back({KestrelReset, ""}); break;
        case End::TimedOut: script.reads.push_back({KestrelTimedOut, ""}); break;
        case End::StoppedByClose: script.endAfterReads = false; break;
    }
    return script;
}

std::string Reason(End end, Path path, const HttpFile* file) {
    const bool direct = path == Path::Direct;
    switch (end) {
        case End::ClosedEarly: return direct ? "the connection closed" : "kestrel ended the transfer";
        case End::Reset: return direct ? "the connection was reset" : "kestrel reported error 56";
        case End::TimedOut: return direct ? "no data for 300 ms" : "kestrel reported error 28";
        case End::StoreFull: {
            std::string name = file->store.tempFileName;
            return "no space left for the temporary file in " + name.substr(0, name.rfind('/'));
        }
        default: return "";
    }
}

// What a download stores. A full disk takes half of a write (the platform's
// fault), and what it took is stored: half of the first 50 bytes of a direct
// transfer; for a delegated one, 50 bytes and then half of the next 50.
size_t StoredBytes(End end, Path path) {
    switch (end) {
        case End::Complete: return Size;
        case End::StoreFull: return path == Path::Direct ? 25 : 75;
        default: return 50;
    }
}

class EndTest : public NetrillTest {
public:
    void SetUpStore(Store store) {
        SetSetting("timeout", TimeoutMs);
        SetSetting("iobufsize", 10);  // reads return as soon as ten bytes are there
        SetSetting("tmpfilethreshold", store == Store::TempFile ? 10 : 16777216);
        SetSetting("filemode", store == Store::Stream ? 0 : 1);
    }

protected:
    static HttpFile* Open(const std::string& url) {
        return static_cast<HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
    }
    // Reads until FRead gives no more bytes; the last result goes to *last.
    static std::string ReadToTheEnd(HttpFile* file, int32_t* last) {
        std::string out;
        char buffer[7];
        while ((*last = netrill::ReadFile(file, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(*last));
        return out;
    }
    void Check(End end, Store store, Path path, HttpFile* file) {
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->store.ramBuffer != nullptr, store == Store::Ram);
        EXPECT_EQ(file->store.tempFile != nullptr, store == Store::TempFile);
        EXPECT_EQ(file->store.ring != nullptr, store == Store::Stream);
        if (end == End::StoppedByClose) {
            char buffer[50];
            EXPECT_EQ(netrill::ReadFile(file, buffer, 50), 50);
            EXPECT_EQ(netrill::EndOfFile(file), 0);
            EXPECT_EQ(netrill::CloseFile(file), 1);
            EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
            return;
        }
        int32_t last = 0;
        const std::string got = ReadToTheEnd(file, &last);
        EXPECT_TRUE(got == PatternBytes(0, got.size())) << "bytes differ";
        const bool failed = end != End::Complete;
        EXPECT_EQ(got.size(), StoredBytes(end, path));
        EXPECT_EQ(last, failed ? -1 : 0);
        char byte;
        EXPECT_EQ(netrill::ReadFile(file, &byte, 1), failed ? -1 : 0) << "a second read";
        EXPECT_EQ(netrill::GetCharacter(file), -1);
        EXPECT_EQ(netrill::ReadFile(file, &byte, 0), 0);
        EXPECT_EQ(netrill::EndOfFile(file), failed ? 0 : 1);
        if (failed) {
            EXPECT_EQ(Host().LastErrorString(), "the body ended early after " + std::to_string(got.size()) +
                                                    " of 100 bytes: " + Reason(end, path, file));
        } else {
            EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
        }
        EXPECT_EQ(netrill::CloseFile(file), 1);
    }
};

const End Ends[] = {End::Complete, End::ClosedEarly, End::Reset, End::TimedOut, End::StoreFull, End::StoppedByClose};
const Store Stores[] = {Store::Ram, Store::TempFile, Store::Stream};

// A RAM buffer holds exactly the announced length and a full ring only waits:
// only a temporary file can be full.
bool Applies(End end, Store store) { return end != End::StoreFull || store == Store::TempFile; }

// Runs `run`(end, store) for every row of the table, each with its settings,
// fresh host records and no fault left behind.
template <typename Run>
void ForEachEndAndStore(EndTest* test, Run run) {
    for (End end : Ends) {
        for (Store store : Stores) {
            if (!Applies(end, store)) continue;
            SCOPED_TRACE(testing::Message() << Name(end) << ", " << Name(store));
            test->SetUpStore(store);
            orvale::Host::Instance().ResetRecords();
            run(end, store);
            platform::ClearAllFaults();
        }
    }
}

TEST_F(EndTest, EachEndOfADirectTransferReadsAsItIs) {
    ForEachEndAndStore(this, [this](End end, Store store) {
        if (end == End::StoreFull) platform::FailAlways(platform::Fault::FileWrite);
        ScriptedServer server({DirectScript(end)});
        Check(end, store, Path::Direct, Open(server.Url()));
    });
}

TEST_F(EndTest, EachEndOfADelegatedTransferReadsAsItIs) {
    SetSetting("usekestrel", 1);
    ForEachEndAndStore(this, [this](End end, Store store) {
        ScriptedKestrel kestrel(DelegatedScript(end));
        HttpFile* file = Open("https://example.invalid/body");
        // The first 50 bytes are stored when the open returns; the rest comes
        // once the store is full, if that is the case.
        if (end == End::StoreFull) platform::FailAlways(platform::Fault::FileWrite);
        kestrel.Release();
        Check(end, store, Path::Delegated, file);
    });
}

}  // namespace
