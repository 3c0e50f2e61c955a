// Transfer benchmark: one generated body served on loopback, read once over a
// plain socket (the baseline) and then through the plugin in each mode, with
// and without kestrel. It prints each run's time as a multiple of the
// baseline's, and the growth of peak resident memory during the run as a
// fraction of the body size: a stream must not hold the body.
//
//   netrill-bench [size in MiB, default 32]
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "loopback/body_server.h"
#include "loopback/listener.h"
#include "orvale/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident memory so far, in bytes (VmHWM), and a reset of that mark.
uint64_t PeakResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t peakGrowth = 0;
};

Figures Measure(const std::function<uint64_t()>& run) {
    ResetPeakResident();
    const uint64_t before = PeakResident();
    const auto start = Clock::now();
    Figures f;
    f.bytes = run();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t after = PeakResident();
    f.peakGrowth = after > before ? after - before : 0;
    return f;
}

uint64_t ReadRaw(uint16_t port) {
    const netrill_tools::ScopedFd fd = netrill_tools::ConnectLoopback(port);
    if (!fd.Valid()) return 0;
    const char request[] = "GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd.Get(), request, sizeof request - 1, MSG_NOSIGNAL);
    std::vector<char> buffer(64 * 1024);
    uint64_t total = 0;
    for (ssize_t n; (n = ::recv(fd.Get(), buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<uint64_t>(n);
    return total;
}

uint64_t ReadThroughPlugin(orvale::Plugin* netrill, const std::string& url, std::vector<orvale::Option> options) {
    auto file = netrill->Open(url, options);
    if (file == nullptr) return 0;
    std::vector<char> buffer(64 * 1024);
    uint64_t total = 0;
    for (int32_t n; (n = file->Read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;) total += n;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32) << 20;
    netrill_tools::BodyServer server(size);
    orvale::Host& host = orvale::Host::Instance();
    std::string error;
    const bool haveKestrel = host.Load(orvale::Host::PluginPath("kestrel.opx"), &error) != nullptr;
    orvale::Plugin* netrill = host.Load(orvale::Host::PluginPath("netrill.opx"), &error);
    if (server.Port() == 0 || netrill == nullptr) {
        std::fprintf(stderr, "netrill-bench: cannot start: %s\n", error.c_str());
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/body";
    auto number = [](const char* key, double value) { return orvale::Option{key, orvale::ScriptValue::Number(value)}; };

    struct Run {
        const char* name;
        std::vector<orvale::Option> options;
        bool kestrel;
    };
    const Run runs[] = {
        {"netrill, file mode", {}, false},
        {"netrill, stream mode", {number("filemode", 0)}, false},
        {"kestrel, file mode", {number("usekestrel", 1)}, true},
        {"kestrel, stream mode", {number("usekestrel", 1), number("filemode", 0)}, true},
    };

    std::printf("body: %.0f MiB on loopback\n", size / 1048576.0);
    const Figures raw = Measure([&] { return ReadRaw(server.Port()); });
    std::printf("%-38s %8.3f s   time x1.00   peak memory growth %.3f of the body\n", "plain socket (baseline)",
                raw.seconds, static_cast<double>(raw.peakGrowth) / size);
    int status = raw.bytes >= size ? 0 : 1;
    for (const Run& run : runs) {
        if (run.kestrel && !haveKestrel) continue;
        const Figures f = Measure([&] { return ReadThroughPlugin(netrill, url, run.options); });
        std::printf("%-38s %8.3f s   time x%.2f   peak memory growth %.3f of the body%s\n", run.name, f.seconds,
                    f.seconds / raw.seconds, static_cast<double>(f.peakGrowth) / size,
                    f.bytes == size ? "" : "   (incomplete!)");
        if (f.bytes != size) status = 1;
    }
    host.UnloadAll();
    return status;
}
