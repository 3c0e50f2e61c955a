// The shared fixture itself: it puts settings back and reports what a test
// leaves behind.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "support/netrill_fixture.h"

namespace {

using netrill_test::NetrillTest;

// Re-exposes the fixture's protected SetUp, TearDown and SetSetting, so a plain TEST can run one
// fixture's lifecycle by hand and check what TearDown itself reports.
class FixtureProbe : public NetrillTest {
public:
    using NetrillTest::SetSetting;
    using NetrillTest::SetUp;
    using NetrillTest::TearDown;
    // Needed only to make the class concrete; each test drives the fixture directly.
    void TestBody() override {}
};

// Points at the fixture whose TearDown is expected to fail, for use inside
// EXPECT_NONFATAL_FAILURE; each test sets it back to null before returning.
FixtureProbe* probe = nullptr;

TEST(NetrillFixture, PutsSettingsBack) {
    FixtureProbe fixture;
    fixture.SetUp();
    // Both values are kept so they can be compared with the table after TearDown.
    const int32_t timeout = netrill::ConfigTable[netrill::RowTimeout].value;
    const std::string userAgent = netrill::ConfigTable[netrill::RowUserAgent].buffer;
    FixtureProbe::SetSetting("timeout", timeout + 123);
    FixtureProbe::SetSetting("useragent", "Probe/1.0");
    EXPECT_EQ(timeout + 123, netrill::ConfigTable[netrill::RowTimeout].value);
    fixture.TearDown();
    EXPECT_EQ(timeout, netrill::ConfigTable[netrill::RowTimeout].value);
    EXPECT_EQ(userAgent, netrill::ConfigTable[netrill::RowUserAgent].buffer);
}

TEST(NetrillFixture, ReportsABlockLeftBehind) {
    FixtureProbe fixture;
    probe = &fixture;
    fixture.SetUp();
    auto* system = orvale::Host::Instance().Api()->system;
    // Allocated under the label "httpfile" and still live at TearDown, so the report must name it;
    // it is freed afterwards so the block does not outlive this test.
    void* block = system->HostAlloc(16, 1, "httpfile");
    EXPECT_NONFATAL_FAILURE(probe->TearDown(), "host blocks left behind");
    system->HostFree(block);
    probe = nullptr;
}

TEST(NetrillFixture, ReportsADescriptorLeftOpen) {
    FixtureProbe fixture;
    probe = &fixture;
    fixture.SetUp();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NONFATAL_FAILURE(probe->TearDown(), "descriptors left open");
    ::close(fd);
    probe = nullptr;
}

TEST(NetrillFixture, ReportsAThreadLeftRunning) {
    FixtureProbe fixture;
    probe = &fixture;
    fixture.SetUp();
    std::atomic<bool> stop{false};
    // Polls stop every millisecond, so it is still running when TearDown checks; it is stopped and
    // joined only after the expected failure.
    std::thread running([&stop] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_NONFATAL_FAILURE(probe->TearDown(), "threads left running");
    stop.store(true);
    running.join();
    probe = nullptr;
}

TEST(NetrillFixture, AJoinedThreadAndAClosedDescriptorAreNotLeftBehind) {
    FixtureProbe fixture;
    fixture.SetUp();
    // The thread is joined and the descriptor closed before TearDown, so TearDown must pass
    // without a failure.
    std::thread([] {}).join();
    ::close(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    fixture.TearDown();
}

}  // namespace
