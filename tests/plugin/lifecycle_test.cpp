// Start-up, require and shut-down as Orvale drives them.
#include <cstring>
#include <string>
#include <vector>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "config/config.h"
#include "orvale/host.h"
#include "platform/faults.h"
#include "plugin/entry.h"
#include "support/netrill_fixture.h"

namespace {

using netrill_test::NetrillTest;
using orvale::Host;
using orvale::Option;
using orvale::ScriptValue;

// When loaded with host version 5, the plugin still reports hostVersion 6 in its record but makes
// no query to the host.
TEST(LifecycleThroughHost, OrvaleVersion5GetsOnlyTheInformationRecord) {
    Host& host = Host::Instance();
    host.ResetRecords();
    orvale::Plugin* plugin = host.Load(Host::PluginPath("netrill.opx"), nullptr, 5);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->Info().hostVersion, 6);
    EXPECT_STREQ(plugin->Info().moduleName, "netrill");
    EXPECT_STREQ(plugin->Info().description, "Enables Orvale to load files from HTTP sources");
    EXPECT_EQ(plugin->Info().capabilities, 0x24402u);
    EXPECT_EQ(host.QuerySystemCount(), 0);
    host.Unload(plugin);
}

// At the default version, exactly one query is made, and every plugin list the start-up obtained
// is released again.
TEST(LifecycleThroughHost, Version6AsksForTheReplyPortOnce) {
    Host& host = Host::Instance();
    host.ResetRecords();
    orvale::Plugin* plugin = host.Load(Host::PluginPath("netrill.opx"));
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(host.QuerySystemCount(), 1);
    EXPECT_EQ(host.OutstandingPluginLists(), 0);
    host.Unload(plugin);
}

TEST(LifecycleThroughHost, NoDosLibraryMeansNoPlugin) {
    // The fault makes opening the dos library fail only for this scope; the load then returns null
    // with a non-empty error.
    platform::ScopedFault noDos(platform::Fault::OpenDosLibrary);
    std::string error;
    EXPECT_EQ(Host::Instance().Load(Host::PluginPath("netrill.opx"), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(LifecycleThroughHost, RequireAppliesOptionsInOrderAndInstallsTheAdapter) {
    Host& host = Host::Instance();
    orvale::Plugin* plugin = host.Load(Host::PluginPath("netrill.opx"));
    ASSERT_NE(plugin, nullptr);
    // Records are reset after the load, so that only the Require calls below are counted.
    host.ResetRecords();
    host.SetEnableFeatureResult(77);
    // Options apply in list order, and Require passes EnableFeature's result (77) back as its own.
    EXPECT_EQ(plugin->Require({{"timeout", ScriptValue::Number(500)}, {"installadapter", ScriptValue::Number(1)}}), 77);
    EXPECT_EQ(host.EnableFeatureCount(), 1);
    EXPECT_EQ(host.LastEnabledFeature(), orvale::FeatureFileAdapter);

    // A refusal stops the walk before the adapter is asked for.
    EXPECT_EQ(plugin->Require({{"nosuch", ScriptValue::Number(1)}, {"installadapter", ScriptValue::Number(1)}}),
              netrill::ErrUnknownSetting);
    EXPECT_EQ(host.EnableFeatureCount(), 1);
    EXPECT_EQ(host.LastErrorString(), "nosuch");

    // Mixed case is recognised; 0.7 truncates to 0: nothing is enabled.
    EXPECT_EQ(plugin->Require({{"InstallAdapter", ScriptValue::Number(0.7)}}), 0);
    EXPECT_EQ(plugin->Require({}), 0);
    EXPECT_EQ(host.EnableFeatureCount(), 1);
    // The host is a singleton, so the forced result is set back to 0 for later tests.
    host.SetEnableFeatureResult(0);
    host.Unload(plugin);
}

// These tests drive the statically linked plugin functions directly, not the loaded image.
class LifecycleTest : public NetrillTest {
protected:
    // Restarts the static library's plugin, as a fresh load would.
    int32_t Restart() {
        // ClosePlugin runs first so the earlier start's state is released, and info_ is cleared so
        // no field from that start carries over.
        netrill::ClosePlugin();
        info_ = orvale::PluginInfo{};
        info_.hostVersion = 6;
        return netrill::InitPlugin(&info_, Host().Api());
    }
    void TearDown() override {
        // Leaves the plugin freshly started for the next test.
        Restart();
        NetrillTest::TearDown();
    }
    orvale::PluginInfo info_{};
};

// Only the address is compared, so the contents may stay zero.
orvale::KestrelFunctions someKestrel{};

// The lookup happens in InitPlugin, so each change to the registrations needs a Restart before
// thePlugin reflects it.
TEST_F(LifecycleTest, KestrelIsFoundOnlyByItsExactName) {
    orvale::Plugin* wrongCase = Host().RegisterInProcess("Kestrel", &someKestrel);
    ASSERT_EQ(Restart(), 1);
    EXPECT_EQ(netrill::thePlugin.kestrelFunctions, nullptr);
    orvale::Plugin* kestrel = Host().RegisterInProcess("kestrel", &someKestrel);
    ASSERT_EQ(Restart(), 1);
    EXPECT_EQ(netrill::thePlugin.kestrelFunctions, &someKestrel);
    EXPECT_EQ(Host().OutstandingPluginLists(), 0);
    Host().Unload(kestrel);
    Host().Unload(wrongCase);
    ASSERT_EQ(Restart(), 1);
    EXPECT_EQ(netrill::thePlugin.kestrelFunctions, nullptr);
}

TEST_F(LifecycleTest, RequireWithoutOptionsChangesNothing) {
    // An unknown tag (7) and a TagRequireOptions of 0 give no options; both this list and a null
    // list return 0, and the timeout row still holds 10000 afterwards.
    orvale::TagItem noRequireItems[] = {{7, 0}, {orvale::TagRequireOptions, 0}, {orvale::TagEnd, 0}};
    EXPECT_EQ(netrill::RequirePlugin(nullptr, nullptr, nullptr, nullptr, noRequireItems), 0);
    EXPECT_EQ(netrill::RequirePlugin(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(netrill::ConfigTable[netrill::RowTimeout].value, 10000);
}

}  // namespace
