#include "fuzz_host.h"

#include "orvale/host.h"
#include "orvale/records.h"
#include "plugin/entry.h"

namespace fuzz {

void StartPlugin() {
    // The information record must outlive the plugin, which keeps its address.
    static orvale::PluginInfo info{};
    static const int32_t started = [] {
        info.hostVersion = 6;
        return netrill::InitPlugin(&info, orvale::Host::Instance().Api());
    }();
    if (started != 1) {
        std::fprintf(stderr, "InitPlugin failed\n");
        std::abort();
    }
    orvale::Host::Instance().ResetAllocationFaults();
}

size_t LiveHostBlocks() { return orvale::Host::Instance().LiveBlocks(); }

}  // namespace fuzz
