// Calls on files may overlap; a require or a script command, which change
// the settings every open copies, may not overlap any other call. Debug
// builds stop such a second caller, with words that say so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "orvale/host.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::ScriptedServer;
using netrill_test::Step;

orvale::Plugin* Netrill() {
    orvale::Host& host = orvale::Host::Instance();
    if (orvale::Plugin* plugin = host.Find("netrill")) return plugin;
    std::string error;
    return host.Load(orvale::Host::PluginPath("netrill.opx"), &error);
}

#ifndef NDEBUG
// An open waits inside the plugin for a head that does not come; meanwhile
// another thread calls in.
void CallWhileAnOpenIsInside() {
    orvale::Plugin* plugin = Netrill();
    if (plugin == nullptr) return;
    ScriptedServer server({{Step::Stall()}});
    std::thread opener([&] { plugin->Open(server.Url("/"), {{"timeout", orvale::ScriptValue::Number(3000)}}); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.Connections() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    plugin->CallCommand("SetConfig", {orvale::ScriptValue::String("pace"), orvale::ScriptValue::Number(0)});
    opener.join();
}
#endif

TEST(HostThreads, ASecondCallerWhileACallIsInsideIsStoppedInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled into debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CallWhileAnOpenIsInside(), "called from a second thread while another call was inside it");
#endif
}

// One thread after another is fine: the check is about calls that overlap.
TEST(HostThreads, CallsFromSeveralThreadsOneAfterAnotherAreFine) {
    orvale::Plugin* plugin = Netrill();
    ASSERT_NE(plugin, nullptr);
    for (int i = 0; i < 3; ++i) {
        std::thread caller([&] {
            EXPECT_EQ(
                plugin->CallCommand("SetConfig", {orvale::ScriptValue::String("pace"), orvale::ScriptValue::Number(1)}),
                0);
        });
        caller.join();
    }
}

// Right after an open on this thread gives its reason, an open on another
// thread fails with a reason of its own: the host takes the other's text as
// its last, but each open gets the reason it gave.
orvale::Plugin* plugin = nullptr;
std::string otherUrl;
std::string otherReason;
thread_local bool inOther = false;

void FailAnotherOpenAtOnce(const char*) {
    if (inOther || !otherReason.empty()) return;
    std::thread other([] {
        inOther = true;
        plugin->Open(otherUrl, {{"timeout", orvale::ScriptValue::Number(1000)}}, nullptr, orvale::OpenModeRead,
                     &otherReason);
    });
    other.join();
}

TEST(HostThreads, OverlappingOpensThatFailGetTheirOwnReasons) {
    plugin = Netrill();
    ASSERT_NE(plugin, nullptr);
    netrill_test::RefusingPort mine;
    netrill_test::RefusingPort theirs;
    otherUrl = "http://127.0.0.1:" + std::to_string(theirs.Port()) + "/";
    otherReason.clear();
    orvale::Host::Instance().SetErrorStringObserver(&FailAnotherOpenAtOnce);
    std::string reason;
    EXPECT_EQ(plugin->Open("http://127.0.0.1:" + std::to_string(mine.Port()) + "/",
                           {{"timeout", orvale::ScriptValue::Number(1000)}}, nullptr, orvale::OpenModeRead, &reason),
              nullptr);
    orvale::Host::Instance().SetErrorStringObserver(nullptr);
    EXPECT_NE(otherReason.find("port " + std::to_string(theirs.Port())), std::string::npos) << otherReason;
    EXPECT_NE(reason.find("port " + std::to_string(mine.Port())), std::string::npos) << reason;
    EXPECT_EQ(orvale::Host::Instance().LastErrorString(), otherReason) << "the other open did not come last";
}

}  // namespace
