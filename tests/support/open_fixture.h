// Opening URLs through FOpen against scripted servers: the fixture shared by
// the http tests, and the outcomes an open against scripted connections is
// checked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "orvale/records.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace netrill_test {

// What an open must give: it fails with a reason, or it opens and the reads
// give exactly the body, or they give an exact prefix and then -1 with the
// reason.
struct Outcome {
    enum class Kind { OpenFails, Reads, ReadsThenFails } kind;
    std::string bytes;   // Reads: the whole body; ReadsThenFails: the prefix
    std::string reason;  // a part of the host's error string
};

inline Outcome OpenFails(std::string reason) { return {Outcome::Kind::OpenFails, "", std::move(reason)}; }
inline Outcome Reads(std::string body) { return {Outcome::Kind::Reads, std::move(body), ""}; }
inline Outcome ReadsThenFails(std::string prefix, std::string reason) {
    return {Outcome::Kind::ReadsThenFails, std::move(prefix), std::move(reason)};
}

// A connection's script that sends `bytes` in one go.
inline Script Answer(std::string bytes) { return {Step::Send(std::move(bytes))}; }

class OpenTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", 2000);
    }
    static netrill::HttpFile* Open(const std::string& url, orvale::TagItem* tags = nullptr) {
        return static_cast<netrill::HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, tags));
    }
    // The text the last failed open gave the host.
    static std::string Reason() { return Host().LastErrorString(); }
    static int32_t SizeOf(netrill::HttpFile* file) {
        orvale::FileStatus status{};
        netrill::StatFile(file, 0, &status);
        return status.size;
    }

    // Opens "/" of a server that follows `scripts`, one per connection, and
    // reads it to the end seven bytes at a time: the open and the reads must
    // give `expect`.
    static void ExpectOutcome(const std::vector<Script>& scripts, const Outcome& expect) {
        ScriptedServer server(scripts);
        netrill::HttpFile* file = Open(server.Url("/"));
        if (expect.kind == Outcome::Kind::OpenFails) {
            EXPECT_EQ(file, nullptr);
            if (file != nullptr) netrill::CloseFile(file);
            EXPECT_NE(Reason().find(expect.reason), std::string::npos) << Reason();
            return;
        }
        ASSERT_NE(file, nullptr) << Reason();
        int32_t last = 0;
        const std::string body = ReadAllOf(file, &last, 7);
        EXPECT_EQ(body.size(), expect.bytes.size());
        EXPECT_TRUE(body == expect.bytes) << "bytes differ";
        if (expect.kind == Outcome::Kind::Reads) {
            EXPECT_EQ(last, 0);
            EXPECT_EQ(Host().ErrorStringCount(), 0) << Host().LastErrorString();
        } else {
            EXPECT_EQ(last, -1);
            EXPECT_NE(Host().LastErrorString().find(expect.reason), std::string::npos) << Host().LastErrorString();
        }
        netrill::CloseFile(file);
    }

    // ExpectOutcome in file mode, then in stream mode, which gives `stream`
    // where it differs.
    static void ExpectOutcomeInBothModes(const std::vector<Script>& scripts, const Outcome& file,
                                         const std::optional<Outcome>& stream = std::nullopt) {
        for (int32_t fileMode : {1, 0}) {
            SCOPED_TRACE(fileMode != 0 ? "file mode" : "stream mode");
            Host().ResetRecords();
            SetSetting("filemode", fileMode);
            ExpectOutcome(scripts, fileMode == 0 && stream ? *stream : file);
        }
    }
};

// "http://127.0.0.1:<port>" for a server's port.
inline std::string Origin(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// "{o}" in a case's text stands for the server's origin, "{p}" for its port.
inline std::string Fill(std::string text, uint16_t port) {
    for (size_t at; (at = text.find("{o}")) != std::string::npos;) text.replace(at, 3, Origin(port));
    for (size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, std::to_string(port));
    return text;
}

}  // namespace netrill_test
