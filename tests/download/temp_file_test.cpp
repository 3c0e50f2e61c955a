// The temporary file of a stored body: it has no name while the plugin holds
// it, so nothing is left behind however the process ends, and closing the
// file still gives it back to the host. Every case runs under a host that
// makes the file it names and under one that only names it, where the plugin
// makes the file itself.
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "base/plugin_state.h"
#include "download/store.h"
#include "fileio/fileio.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::NetrillTest;

enum class HostTempFiles { MakesThem, NamesThemOnly };
void PrintTo(HostTempFiles host, std::ostream* out) {
    *out << (host == HostTempFiles::MakesThem ? "the host makes the file" : "the host only names it");
}

class TempFileTest : public NetrillTest, public testing::WithParamInterface<HostTempFiles> {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        Host().SetTempFileNamesOnly(GetParam() == HostTempFiles::NamesThemOnly);
        file_ = netrill::CreateHttpFile("http://127.0.0.1/");
        ASSERT_NE(file_, nullptr);
        file_->fileMode = 1;
        file_->framing.contentLength = 0;  // unknown: a temporary file
    }
    void TearDown() override {
        netrill::FreeStorage(file_);
        netrill::FreeHttpFile(file_);
        NetrillTest::TearDown();
        Host().SetTempFileNamesOnly(false);
    }
    static bool Exists(const char* name) {
        struct stat status;
        return ::stat(name, &status) == 0;
    }

    netrill::HttpFile* file_ = nullptr;
};

TEST_P(TempFileTest, TheFileHasNoNameWhileItIsOpenAndHoldsTheBody) {
    for (int32_t ramLimit : {104857600, 0}) {  // in RAM, on disk
        SCOPED_TRACE(ramLimit);
        file_->settings.config[netrill::RowRamFileThreshold].value = ramLimit;
        ASSERT_TRUE(netrill::ChooseStorage(file_));
        ASSERT_NE(file_->store.tempFile, nullptr);
        EXPECT_FALSE(Exists(file_->store.tempFileName)) << file_->store.tempFileName;
        EXPECT_EQ(Host().LiveTempFiles(), 1u) << "the host still counts it";

        const char body[] = "stored without a name";
        const uint8_t* source = reinterpret_cast<const uint8_t*>(body);
        int32_t n = sizeof body;
        ASSERT_EQ(netrill::StoreReceived(file_, &source, &n), netrill::Result::Ok);
        platform::Seek(netrill::thePlugin.dosIface, file_->store.tempFile, 0, platform::OFFSET_BEGINNING);
        char back[sizeof body] = {};
        EXPECT_EQ(platform::Read(netrill::thePlugin.dosIface, file_->store.tempFile, back, sizeof back),
                  static_cast<int32_t>(sizeof body));
        EXPECT_STREQ(back, body);

        netrill::FreeStorage(file_);
        EXPECT_EQ(Host().LiveTempFiles(), 0u);
    }
}

TEST_P(TempFileTest, ANameThatCannotBeTakenAwayIsDeletedAtTheClose) {
    platform::ScopedFault nameStays(platform::Fault::FileUnlink);
    ASSERT_TRUE(netrill::ChooseStorage(file_));
    const std::string name = file_->store.tempFileName;
    EXPECT_TRUE(Exists(name.c_str()));
    // Whoever made it, only its owner may read or write it.
    struct stat status;
    ASSERT_EQ(::stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    netrill::FreeStorage(file_);
    EXPECT_FALSE(Exists(name.c_str()));
    EXPECT_EQ(Host().LiveTempFiles(), 0u);
}

// Through the whole open: every body the plugin keeps in a temporary file in
// file mode opens, reads to the end and leaves nothing behind.
TEST_P(TempFileTest, EveryBodyForATemporaryFileOpensAndReads) {
    using netrill_test::Step;
    const std::string body = netrill_test::PatternBytes(0, 5000);
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + netrill_test::ChunkedBody(body, 700)},
        {"without a length", "HTTP/1.1 200 OK\r\n\r\n" + body},
        {"longer than tmpfilethreshold", netrill_test::OkResponse(body)},
    };
    SetSetting("timeout", 2000);
    SetSetting("tmpfilethreshold", 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        netrill_test::ScriptedServer server({{Step::Send(c.answer)}});
        auto* file =
            static_cast<netrill::HttpFile*>(netrill::FOpen(server.Url().c_str(), orvale::OpenModeRead, nullptr));
        ASSERT_NE(file, nullptr) << Host().LastErrorString();
        EXPECT_NE(file->store.tempFile, nullptr);
        int32_t last = 1;
        EXPECT_TRUE(ReadAllOf(file, &last) == body) << "bytes differ";
        EXPECT_EQ(last, 0);
        EXPECT_EQ(netrill::CloseFile(file), 1);
        EXPECT_EQ(Host().LiveTempFiles(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, TempFileTest, testing::Values(HostTempFiles::MakesThem, HostTempFiles::NamesThemOnly),
                         [](const testing::TestParamInfo<HostTempFiles>& info) {
                             return info.param == HostTempFiles::MakesThem ? "HostMakesTheFile" : "HostNamesItOnly";
                         });

}  // namespace
