// netrill-demo: the README's main job without a network. It serves a generated
// body on loopback, downloads it through the plugin in file mode and in stream
// mode, each paced (the worker's 1 ms rest after every load, the default) and
// at full speed ("pace" 0), and prints the size, the time, the rate and
// whether every byte matches what was served.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback/body_server.h"
#include "orvale/host.h"

namespace {

using netrill_tools::BodyByte;
using netrill_tools::BodyServer;

// 64 MiB, served when no size is given on the command line.
constexpr uint64_t DefaultBodySize = 64ull << 20;

struct Outcome {
    bool opened = false;
    uint64_t bytes = 0;
    uint64_t mismatches = 0;
    double seconds = 0;
};

// Times everything from Open to Close, so the rate includes connection set-up, and checks each
// byte against BodyByte at its offset in the body.
Outcome Download(orvale::Plugin* netrill, const std::string& url, bool stream, int pace) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    // The pace goes to the plugin as a number; stream mode adds filemode 0, while file mode leaves
    // that option to the plugin's default.
    std::vector<orvale::Option> options{{"pace", orvale::ScriptValue::Number(pace)}};
    if (stream) options.push_back({"filemode", orvale::ScriptValue::Number(0)});
    std::unique_ptr<orvale::File> file = netrill->Open(url, options);
    // A failed Open leaves opened false and bytes 0, which main reports as could not open.
    if (file == nullptr) return outcome;
    outcome.opened = true;
    std::vector<uint8_t> buffer(64 * 1024);
    // Reading stops at the first result not above 0, end and error alike; main then compares the
    // count with the size.
    for (int32_t n; (n = file->Read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;) {
        // outcome.bytes still holds the count before this read, so bytes + i is the absolute
        // offset; the server runs with default options, so no changed-body mask applies.
        for (int32_t i = 0; i < n; ++i) outcome.mismatches += buffer[i] != BodyByte(outcome.bytes + i);
        outcome.bytes += static_cast<uint64_t>(n);
    }
    file->Close();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull gives 0 for a non-numeric argument, which serves an empty body.
    uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : DefaultBodySize;
    BodyServer server(size);
    if (server.Port() == 0) {
        std::fprintf(stderr, "netrill-demo: cannot listen on loopback\n");
        return 1;
    }
    std::string error;
    orvale::Plugin* netrill = orvale::Host::Instance().Load(orvale::Host::PluginPath("netrill.opx"), &error);
    if (netrill == nullptr) {
        std::fprintf(stderr, "netrill-demo: cannot load netrill.opx: %s\n", error.c_str());
        return 1;
    }
    // The path can be anything, since the server answers every request with the same body.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/generated.bin";
    std::printf("Downloading %s (%.1f MiB) through netrill.opx\n", url.c_str(), size / 1048576.0);
    std::printf("%-24s %12s %9s %11s  %s\n", "mode", "bytes", "seconds", "MiB/s", "bytes match");
    bool allGood = true;
    struct Run {
        const char* name;
        bool stream;
        int pace;
    };
    const Run runs[] = {
        {"file mode, paced", false, 1},
        {"stream mode, paced", true, 1},
        {"file mode, full speed", false, 0},
        {"stream mode, full speed", true, 0},
    };
    for (const Run& run : runs) {
        Outcome o = Download(netrill, url, run.stream, run.pace);
        const char* mode = run.name;
        if (!o.opened) {
            std::printf("%-24s could not open\n", mode);
            allGood = false;
            continue;
        }
        // A run is good only with the exact byte count and no mismatch; one bad or unopened run
        // makes the exit status 1.
        const bool good = o.bytes == size && o.mismatches == 0;
        allGood = allGood && good;
        // The rate is guarded against a zero time; a wrong byte count is reported as size differs
        // before any content mismatch.
        std::printf("%-24s %12" PRIu64 " %9.2f %11.2f  %s\n", mode, o.bytes, o.seconds,
                    o.seconds > 0 ? o.bytes / 1048576.0 / o.seconds : 0.0,
                    good ? "yes" : (o.bytes != size ? "no (size differs)" : "no"));
    }
    // Plugins are unloaded while the server still listens; the server stops in its destructor when
    // main returns.
    orvale::Host::Instance().UnloadAll();
    return allGood ? 0 : 1;
}
