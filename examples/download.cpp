// Downloads one URL through netrill.opx with the host's C++ API and writes
// the body to standard output: what a program of its own needs to do.
#include <cstdio>
#include <memory>
#include <string>

#include "orvale/host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: netrill-example URL\n");
        return 2;
    }
    orvale::Host& host = orvale::Host::Instance();
    const std::string path = orvale::Host::PluginPath("netrill.opx");
    std::string error;
    orvale::Plugin* netrill = host.Load(path, &error);
    if (netrill == nullptr) {  // no plugin there, or it would not start
        std::fprintf(stderr, "netrill-example: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    std::fprintf(stderr, "netrill-example: loaded %s\n", path.c_str());
    // A plugin-wide setting through the script command; 0 is success.
    if (netrill->CallCommand("SetConfig",
                             {orvale::ScriptValue::String("timeout"), orvale::ScriptValue::Number(3000)}) != 0) {
        std::fprintf(stderr, "netrill-example: the timeout was refused\n");
        return 1;
    }
    std::string reason;
    std::unique_ptr<orvale::File> file =
        netrill->Open(argv[1], {{"filemode", orvale::ScriptValue::Number(0)}},  // per-open options: stream mode
                      nullptr, orvale::OpenModeRead, &reason);
    if (file == nullptr) {  // the plugin says why
        std::fprintf(stderr, "netrill-example: cannot open %s: %s\n", argv[1], reason.c_str());
        return 1;
    }
    char buffer[4096];
    int32_t n = 0;
    while ((n = file->Read(buffer, sizeof buffer)) > 0) std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
    const bool complete = n == 0;  // -1: the download failed; the host holds the reason
    if (!complete) std::fprintf(stderr, "netrill-example: %s\n", host.LastErrorString().c_str());
    file->Close();
    host.UnloadAll();
    return complete ? 0 : 1;
}
