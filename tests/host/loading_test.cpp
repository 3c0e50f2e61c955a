// Plugin loading: the header found by its magic in read-only data, refusals of
// what is not a plugin, the plugin list and function tables, and calls into a
// loaded netrill.opx (script command, require options, file adapter).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "orvale/host.h"
#include "orvale/plugin_image.h"
#include "platform/platform.h"

namespace {

using orvale::Host;
using orvale::ImageLayout;
using orvale::MemoryRange;
using orvale::Option;
using orvale::Plugin;
using orvale::ScriptValue;

// ---------------------------------------------------------------------------
// The search itself, over made-up memory.

constexpr uintptr_t CodeStart = 0x10000;
// CodeStart + 0x800 lies inside the made-up executable range. CodeStart + CodeLength is the first
// byte past it, and the search rejects it as outside, so the range excludes its end.
constexpr size_t CodeLength = 0x1000;
const orvale::ResolveEntryFn InCode = reinterpret_cast<orvale::ResolveEntryFn>(CodeStart + 0x800);
const orvale::ResolveEntryFn OutsideCode = reinterpret_cast<orvale::ResolveEntryFn>(CodeStart + CodeLength);

// One header to write into an image: its byte offset, the magic text, the value field and the
// resolver pointer.
struct Candidate {
    size_t offset;
    const char* magic;
    uint32_t value;
    orvale::ResolveEntryFn resolve;
};

// Writes each candidate header into `image` at its offset.
void Place(std::vector<unsigned char>* image, const Candidate& candidate) {
    // The header starts zeroed and is copied in bytewise, so an unaligned offset such as 67 works.
    orvale::PluginHeader header{};
    std::memcpy(header.magic, candidate.magic, sizeof header.magic);
    header.value = candidate.value;
    header.resolve = candidate.resolve;
    std::memcpy(image->data() + candidate.offset, &header, sizeof header);
}

TEST(PluginHeaderSearch, AcceptsOnlyAValidHeader) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        size_t searched;  // bytes of the image in the read-only range
        orvale::ResolveEntryFn expected;
        const char* error = "";  // part of the error text when nothing is found
    } cases[] = {
        {.what = "valid", .candidates = {{64, "ORVALEPG", 3, InCode}}, .searched = 512, .expected = InCode},
        {.what = "at an odd address", .candidates = {{67, "ORVALEPG", 3, InCode}}, .searched = 512, .expected = InCode},
        {.what = "no magic",
         .candidates = {{64, "ORVALEPF", 3, InCode}},
         .searched = 512,
         .expected = nullptr,
         .error = "no plugin header"},
        {.what = "magic in another case",
         .candidates = {{64, "orvalepg", 3, InCode}},
         .searched = 512,
         .expected = nullptr,
         .error = "no plugin header"},
        {.what = "value 2",
         .candidates = {{64, "ORVALEPG", 2, InCode}},
         .searched = 512,
         .expected = nullptr,
         .error = "value 2"},
        {.what = "resolver outside the code",
         .candidates = {{64, "ORVALEPG", 3, OutsideCode}},
         .searched = 512,
         .expected = nullptr,
         .error = "outside"},
        {.what = "invalid ones before a valid one",
         .candidates = {{16, "ORVALEPG", 4, InCode}, {48, "ORVALEPG", 3, nullptr}, {200, "ORVALEPG", 3, InCode}},
         .searched = 512,
         .expected = InCode},
        {.what = "header cut by the end of the range",
         .candidates = {{500, "ORVALEPG", 3, InCode}},
         .searched = 510,
         .expected = nullptr,
         .error = "no plugin header"},
    };
    // Each case builds a fresh zeroed 1024-byte image. Only the first `searched` bytes are given
    // as read-only, so a header at 500 with 510 searched runs past the range and is not found.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> image(1024, 0);
        for (const Candidate& candidate : c.candidates) Place(&image, candidate);
        ImageLayout layout;
        // The read-only range is the vector's real address, so the search reads actual memory. The
        // executable range is made up, so resolver pointers are only compared, never called.
        layout.readOnly.push_back({reinterpret_cast<uintptr_t>(image.data()), c.searched});
        layout.executable.push_back({CodeStart, CodeLength});
        std::string error;
        EXPECT_EQ(c.expected, orvale::FindPluginHeader(layout, &error));
        // The error text is checked only when no header is accepted.
        if (c.expected == nullptr) {
            EXPECT_NE(std::string::npos, error.find(c.error)) << error;
        }
    }
}

// The header sits only in the second range. Removing that range leaves one all-zero range, so the
// same search then finds nothing; a null error pointer is accepted both times.
TEST(PluginHeaderSearch, LooksInEveryReadOnlyRange) {
    std::vector<unsigned char> first(128, 0), second(128, 0);
    Place(&second, {8, "ORVALEPG", 3, InCode});
    ImageLayout layout;
    layout.readOnly = {{reinterpret_cast<uintptr_t>(first.data()), first.size()},
                       {reinterpret_cast<uintptr_t>(second.data()), second.size()}};
    layout.executable = {{CodeStart, CodeLength}};
    EXPECT_EQ(InCode, orvale::FindPluginHeader(layout, nullptr));
    layout.readOnly.pop_back();
    EXPECT_EQ(nullptr, orvale::FindPluginHeader(layout, nullptr));
}

// ---------------------------------------------------------------------------
// Real objects.

class HostLoading : public ::testing::Test {
protected:
    // Each test starts with cleared records and no injected allocation faults, and takes a
    // per-label snapshot of live host blocks that TearDown compares against.
    void SetUp() override {
        host.ResetRecords();
        host.ResetAllocationFaults();
        blocksBefore = host.LiveBlocksByLabel();
    }
    // TearDown unloads every plugin first, so that plugin blocks and plugin lists are gone before
    // the checks. Any block left beyond the snapshot, or any list not released, fails the test.
    void TearDown() override {
        host.UnloadAll();
        host.ResetRecords();
        EXPECT_EQ(0, host.OutstandingPluginLists());
        EXPECT_EQ(blocksBefore, host.LiveBlocksByLabel());
    }

    // The load failure is reported with EXPECT, not ASSERT, so callers must check the returned
    // pointer for null themselves.
    Plugin* LoadNetrill(int32_t hostVersion = 6) {
        std::string error;
        Plugin* plugin = host.Load(Host::PluginPath("netrill.opx"), &error, hostVersion);
        EXPECT_NE(nullptr, plugin) << error;
        return plugin;
    }

    Host& host = Host::Instance();
    std::map<std::string, size_t> blocksBefore;
};

TEST_F(HostLoading, LoadsNetrillByItsHeader) {
    Plugin* plugin = LoadNetrill();
    ASSERT_NE(nullptr, plugin);
    EXPECT_EQ(1, plugin->InitResult());
    EXPECT_STREQ("netrill", plugin->Info().moduleName);
    EXPECT_EQ(6, plugin->Info().hostVersion);
    EXPECT_EQ("netrill", plugin->BaseName());
    EXPECT_NE(nullptr, plugin->Entry("InitPlugin"));
    // Entry names are matched with case intact.
    EXPECT_EQ(nullptr, plugin->Entry("initplugin"));
    EXPECT_EQ(plugin, host.Find("netrill"));
    ASSERT_EQ(1u, host.Plugins().size());

    // Started under Orvale 6, the plugin asked for the reply port once and gave
    // back the plugin list it looked through.
    EXPECT_EQ(1, host.QuerySystemCount());
    EXPECT_EQ(1, host.ObtainPluginListCount());

    host.Unload(plugin);
    EXPECT_TRUE(host.Plugins().empty());
    EXPECT_EQ(nullptr, host.Find("netrill"));
}

// Under host version 5 the plugin's record still reports 6, but the plugin neither queries the
// system nor obtains the plugin list.
TEST_F(HostLoading, UnderOrvale5OnlyTheRecordIsFilled) {
    Plugin* plugin = LoadNetrill(5);
    ASSERT_NE(nullptr, plugin);
    EXPECT_EQ(6, plugin->Info().hostVersion);
    EXPECT_STREQ("netrill", plugin->Info().moduleName);
    EXPECT_EQ(0, host.QuerySystemCount());
    EXPECT_EQ(0, host.ObtainPluginListCount());
}

// dladdr on a platform function finds the shared library that holds it. That is a real loadable
// object with no plugin header.
std::string PlatformLibraryPath() {
    Dl_info info{};
    EXPECT_NE(0, ::dladdr(reinterpret_cast<void*>(&platform::CreateMsgPort), &info));
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

// The temp file contains the magic text, but it is not a loadable object, so loading fails before
// any header search.
TEST_F(HostLoading, RefusesWhatIsNotAPlugin) {
    char textPath[] = "/tmp/orvale-notplugin-XXXXXX";
    int fd = ::mkstemp(textPath);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(textPath) << "ORVALEPG but only text\n";

    struct Case {
        std::string path;
        const char* error;  // part of the error text
    } cases[] = {
        {PlatformLibraryPath(), "no plugin header"},
        {textPath, ""},
        {"/nonexistent/netrill.opx", ""},
    };
    // Each path must fail with a non-empty error containing the expected part, and no failed load
    // may add to the plugin list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(nullptr, host.Load(c.path, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
    EXPECT_TRUE(host.Plugins().empty());
    ::unlink(textPath);
}

TEST_F(HostLoading, RefusesToLoadTheSamePluginTwice) {
    ASSERT_NE(nullptr, LoadNetrill());
    std::string error;
    EXPECT_EQ(nullptr, host.Load(Host::PluginPath("netrill.opx"), &error));
    EXPECT_NE(std::string::npos, error.find("already loaded")) << error;
    EXPECT_EQ(1u, host.Plugins().size());
}

// With nothing loaded, the list is null. Records are reset after that call, so the count checked
// below comes only from netrill's own start-up.
TEST_F(HostLoading, PluginListHoldsLoadedPluginsInOrder) {
    auto& services = *host.Api()->plugins;
    EXPECT_EQ(nullptr, services.ObtainPluginList(nullptr));
    host.ResetRecords();

    int kestrelTable = 0;
    // Registered in-process before netrill loads, so it comes first in the list, and its function
    // table is the given pointer.
    Plugin* kestrel = host.RegisterInProcess("kestrel", &kestrelTable);
    Plugin* netrill = LoadNetrill();
    ASSERT_NE(nullptr, netrill);
    // netrill looked for kestrel while starting and gave the list back.
    EXPECT_EQ(1, host.ObtainPluginListCount());
    EXPECT_EQ(0, host.OutstandingPluginLists());

    // This list stays outstanding until it is released below; TearDown also requires the
    // outstanding count to be zero.
    orvale::PluginListNode* list = services.ObtainPluginList(nullptr);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1, host.OutstandingPluginLists());
    std::vector<std::string> names;
    for (orvale::PluginListNode* node = list; node != nullptr; node = node->next) {
        names.push_back(node->info->moduleName);
    }
    EXPECT_EQ((std::vector<std::string>{"kestrel", "netrill"}), names);
    EXPECT_EQ(&kestrel->Info(), list->info);
    EXPECT_EQ(&kestrelTable, services.OpenPluginFunctions(list->info));
    // netrill.opx has no function table of its own.
    EXPECT_EQ(nullptr, services.OpenPluginFunctions(list->next->info));
    // An info record that belongs to no plugin gets no function table.
    orvale::PluginInfo stranger{};
    EXPECT_EQ(nullptr, services.OpenPluginFunctions(&stranger));
    services.ReleasePluginList(list);
    EXPECT_EQ(0, host.OutstandingPluginLists());
}

// Both the plain and the "netrill."-prefixed command names work. An unknown setting returns 1222
// and reports the name as the error string, and a non-number value for timeout returns 1055.
TEST_F(HostLoading, CallsTheSetConfigCommand) {
    Plugin* plugin = LoadNetrill();
    ASSERT_NE(nullptr, plugin);
    EXPECT_EQ(0, plugin->CallCommand("SetConfig", {ScriptValue::String("timeout"), ScriptValue::Number(500)}));
    EXPECT_EQ(0, plugin->CallCommand("netrill.SetConfig",
                                     {ScriptValue::String("useragent"), ScriptValue::String("Test/1.0")}));
    EXPECT_EQ(1222, plugin->CallCommand("SetConfig", {ScriptValue::String("nosuchsetting"), ScriptValue::Number(1)}));
    EXPECT_EQ("nosuchsetting", host.LastErrorString());
    EXPECT_EQ(1055, plugin->CallCommand("SetConfig", {ScriptValue::String("timeout"), ScriptValue::Other()}));

    // -1 is returned for a command the plugin does not have, and for a name with another plugin's
    // prefix.
    EXPECT_EQ(-1, plugin->CallCommand("GetConfig", {}));
    EXPECT_EQ(-1, plugin->CallCommand("other.SetConfig", {ScriptValue::String("timeout"), ScriptValue::Number(1)}));
}

// Empty options succeed without enabling any feature. When installadapter is given, Require
// returns whatever the host's feature enable returns (77 here) and asks for the file adapter
// exactly once.
TEST_F(HostLoading, PassesRequireOptionsInOrder) {
    Plugin* plugin = LoadNetrill();
    ASSERT_NE(nullptr, plugin);
    EXPECT_EQ(0, plugin->Require({}));
    EXPECT_EQ(0, host.EnableFeatureCount());

    host.SetEnableFeatureResult(77);
    EXPECT_EQ(77, plugin->Require({{"timeout", ScriptValue::Number(500)}, {"installadapter", ScriptValue::Number(1)}}));
    EXPECT_EQ(1, host.EnableFeatureCount());
    EXPECT_EQ(orvale::FeatureFileAdapter, host.LastEnabledFeature());

    // A refused option stops the walk before the adapter is asked for.
    EXPECT_EQ(1222,
              plugin->Require({{"nosuchsetting", ScriptValue::Number(1)}, {"installadapter", ScriptValue::Number(1)}}));
    EXPECT_EQ(1, host.EnableFeatureCount());
    // Each refused option returns its own code: 1197 for proxy given as a number, 1024 for timeout
    // given as a string.
    EXPECT_EQ(1197, plugin->Require({{"proxy", ScriptValue::Number(1)}}));
    EXPECT_EQ(1024, plugin->Require({{"timeout", ScriptValue::String("500")}}));
}

// Mode 0 with a reply-flags pointer and mode 3 with none are both declined with a null handle.
TEST_F(HostLoading, OpenWithoutTheReadModeIsDeclined) {
    Plugin* plugin = LoadNetrill();
    ASSERT_NE(nullptr, plugin);
    uint32_t replyFlags = 0xffff;
    EXPECT_EQ(nullptr, plugin->Open("http://127.0.0.1:9/", {}, &replyFlags, 0));
    EXPECT_EQ(nullptr, plugin->Open("http://127.0.0.1:9/", {}, nullptr, 3));
}

// The old value is saved, and it is restored at the end only if it was set. Unset, the path falls
// back to the built-in NETRILL_PLUGIN_DIR.
TEST(HostPaths, PluginPathHonoursTheOverride) {
    const char* old = std::getenv("NETRILL_PLUGIN_PATH");
    std::string saved = old != nullptr ? old : "";
    ::setenv("NETRILL_PLUGIN_PATH", "/opt/plugins", 1);
    EXPECT_EQ("/opt/plugins/kestrel.opx", Host::PluginPath("kestrel.opx"));
    ::unsetenv("NETRILL_PLUGIN_PATH");
    EXPECT_EQ(std::string(NETRILL_PLUGIN_DIR) + "/netrill.opx", Host::PluginPath("netrill.opx"));
    if (old != nullptr) ::setenv("NETRILL_PLUGIN_PATH", saved.c_str(), 1);
}

}  // namespace
