// The temporary file of a stored body: it has no name while the plugin holds
// it, so nothing is left behind however the process ends, and closing the
// file still gives it back to the host.
#include <sys/stat.h>

#include <string>

#include "download/storage.h"
#include "http/http_file.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "plugin/plugin_state.h"
#include "support/netrill_fixture.h"

namespace {

class TempFileTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        file_ = netrill::CreateHttpFile("http://127.0.0.1/");
        ASSERT_NE(file_, nullptr);
        file_->fileMode = 1;
        file_->contentLength = 0;  // unknown: a temporary file
    }
    void TearDown() override {
        netrill::FreeStorage(file_);
        netrill::FreeHttpFile(file_);
        NetrillTest::TearDown();
    }
    static bool Exists(const char* name) {
        struct stat status;
        return ::stat(name, &status) == 0;
    }

    netrill::HttpFile* file_ = nullptr;
};

TEST_F(TempFileTest, TheFileHasNoNameWhileItIsOpenAndHoldsTheBody) {
    for (int32_t ramLimit : {104857600, 0}) {  // in RAM, on disk
        SCOPED_TRACE(ramLimit);
        file_->config[netrill::RowRamFileThreshold].value = ramLimit;
        ASSERT_TRUE(netrill::ChooseStorage(file_));
        ASSERT_NE(file_->tempFile, nullptr);
        EXPECT_FALSE(Exists(file_->tempFileName)) << file_->tempFileName;
        EXPECT_EQ(Host().LiveTempFiles(), 1u) << "the host still counts it";

        const char body[] = "stored without a name";
        const uint8_t* source = reinterpret_cast<const uint8_t*>(body);
        int32_t n = sizeof body;
        ASSERT_EQ(netrill::StoreReceived(file_, &source, &n), 0);
        platform::Seek(netrill::thePlugin.dosIface, file_->tempFile, 0, platform::OFFSET_BEGINNING);
        char back[sizeof body] = {};
        EXPECT_EQ(platform::Read(netrill::thePlugin.dosIface, file_->tempFile, back, sizeof back),
                  static_cast<int32_t>(sizeof body));
        EXPECT_STREQ(back, body);

        netrill::FreeStorage(file_);
        EXPECT_EQ(Host().LiveTempFiles(), 0u);
    }
}

TEST_F(TempFileTest, ANameThatCannotBeTakenAwayIsDeletedAtTheClose) {
    platform::ScopedFault nameStays(platform::Fault::FileUnlink);
    ASSERT_TRUE(netrill::ChooseStorage(file_));
    const std::string name = file_->tempFileName;
    EXPECT_TRUE(Exists(name.c_str()));
    netrill::FreeStorage(file_);
    EXPECT_FALSE(Exists(name.c_str()));
    EXPECT_EQ(Host().LiveTempFiles(), 0u);
}

}  // namespace
