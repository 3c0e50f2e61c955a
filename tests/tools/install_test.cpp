// The installed host library as a package: an installation into a fresh
// prefix, the example program built against it with CMake and with
// pkg-config, and every installed program loading the installed plugins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::OkResponse;
using netrill_test::ProgramResult;
using netrill_test::ScriptedServer;
using netrill_test::Step;

const std::string Example = std::string(NETRILL_BINARY_DIR) + "/examples/netrill-example";

// Neither the trace nor a plugin directory from the environment.
const std::vector<std::string> Plain = {"NETRILL_TRACE=", "NETRILL_PLUGIN_PATH="};

ProgramResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = Plain) {
    return netrill_test::RunProgram(program, arguments, environment, 120000);
}

std::string TempDirectory(const char* name) {
    std::string pattern = "/tmp/" + std::string(name) + "-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// What the example says and writes for a page, and for a missing one.
void ExpectTheExampleWorks(const std::string& example, const std::string& pluginDirectory) {
    ScriptedServer server(
        {{Step::Send(OkResponse("the body"))}, {Step::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")}});
    ProgramResult r = RunTool(example, {server.Url("/a")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "the body");
    EXPECT_EQ(r.err, "netrill-example: loaded " + pluginDirectory + "/netrill.opx\n");
    r = RunTool(example, {server.Url("/b")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("netrill-example: cannot open " + server.Url("/b") + ": 404 not found\n"), std::string::npos)
        << r.err;
}

TEST(Example, RunsFromTheBuild) { ExpectTheExampleWorks(Example, std::string(NETRILL_BINARY_DIR) + "/plugins"); }

TEST(Installation, ThePackageBuildsTheExampleAndNothingReachesIntoTheBuild) {
    const std::string prefix = TempDirectory("netrill-prefix");
    const std::string outside = TempDirectory("netrill-outside");
    ASSERT_FALSE(prefix.empty() || outside.empty());
    struct RemoveAtEnd {
        std::vector<std::string> directories;
        ~RemoveAtEnd() {
            for (const std::string& d : directories) std::filesystem::remove_all(d);
        }
    } removeAtEnd{{prefix, outside}};

    ProgramResult r = RunTool(CMAKE_COMMAND, {"--install", NETRILL_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::string plugins = prefix + "/lib/netrill";

    // CMake: find_package(Netrill) and Netrill::host, from outside the prefix.
    const std::string sanitize = NETRILL_SANITIZE_FLAGS;
    r = RunTool(CMAKE_COMMAND, {"-S", std::string(NETRILL_SOURCE_DIR) + "/examples", "-B", outside + "/cmake", "-G",
                                "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix,
                                "-DCMAKE_CXX_FLAGS=" + sanitize, "-DCMAKE_EXE_LINKER_FLAGS=" + sanitize});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    r = RunTool(CMAKE_COMMAND, {"--build", outside + "/cmake"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    ExpectTheExampleWorks(outside + "/cmake/netrill-example", plugins);

    // pkg-config: the flags of netrill-host.pc, nothing else.
    r = RunTool("/usr/bin/pkg-config", {"--cflags", "--libs", "netrill-host"},
                {"PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> compile = {std::string(NETRILL_SOURCE_DIR) + "/examples/download.cpp", "-o",
                                        outside + "/pc-example"};
    std::string flags = r.out + " " + sanitize;
    for (size_t at = 0, end; at < flags.size(); at = end + 1) {
        end = flags.find_first_of(" \n", at);
        if (end == std::string::npos) end = flags.size();
        if (end > at) compile.push_back(flags.substr(at, end - at));
    }
    r = RunTool(CXX_COMPILER, compile);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ExpectTheExampleWorks(outside + "/pc-example", plugins);

    // The installed netrill-info loads the installed plugin.
    r = RunTool(prefix + "/bin/netrill-info", {});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out.rfind("plugin:        " + prefix + "/bin/../lib/netrill/netrill.opx\n", 0), 0u) << r.out;
}

}  // namespace
