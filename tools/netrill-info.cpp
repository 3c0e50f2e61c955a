// Loads a plugin (netrill.opx unless a path is given) through the host and
// prints its information record, its script base name, commands and help.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "orvale/host.h"

namespace {

const char* Text(const char* text) { return text != nullptr ? text : "(none)"; }

void PrintInfo(orvale::Plugin& plugin) {
    const orvale::PluginInfo& info = plugin.Info();
    std::printf("name:          %s (%s)\n", Text(info.displayName), Text(info.moduleName));
    std::printf("version:       %" PRId32 ".%" PRId32 "\n", info.version, info.revision);
    std::printf("date:          %s\n", Text(info.date));
    std::printf("description:   %s\n", Text(info.description));
    std::printf("author:        %s\n", Text(info.author));
    std::printf("copyright:     %s\n", Text(info.copyright));
    std::printf("web:           %s\n", Text(info.webAddress));
    std::printf("capabilities:  0x%05" PRIx32 "\n", info.capabilities);
    std::printf("wants Orvale:  %" PRId32 ".%" PRId32 "\n", info.hostVersion, info.hostRevision);
}

void PrintScriptInterface(orvale::Plugin& plugin) {
    std::string base = plugin.BaseName();
    auto getCommands = plugin.EntryAs<orvale::GetCommandsFn>("GetCommands");
    if (getCommands != nullptr) {
        for (const orvale::CommandEntry* entry = getCommands(); entry != nullptr && entry->name != nullptr;
             ++entry) {
            std::printf("command:       %s.%s\n", base.c_str(), entry->name);
        }
    }
    auto getHelp = plugin.EntryAs<orvale::GetHelpStringsFn>("GetHelpStrings");
    if (getHelp != nullptr) {
        for (const char* const* help = getHelp(); help != nullptr && *help != nullptr; ++help) {
            std::printf("help:          %s\n", *help);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : orvale::Host::PluginPath("netrill.opx");
    orvale::Host& host = orvale::Host::Instance();
    std::string error;
    orvale::Plugin* plugin = host.Load(path, &error);
    if (plugin == nullptr) {
        std::fprintf(stderr, "netrill-info: %s\n", error.c_str());
        return 1;
    }
    std::printf("plugin:        %s\n", path.c_str());
    PrintInfo(*plugin);
    PrintScriptInterface(*plugin);
    host.UnloadAll();
    return 0;
}
