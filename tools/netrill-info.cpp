// Loads a plugin (netrill.opx unless a path is given) through the host and
// prints its information record, its script base name, commands and help, and
// for Netrill its settings with their defaults.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "orvale/host.h"
#include "plugin_date.h"

namespace {

// A field of the information record that is null prints as "(none)", so printf never receives a
// null pointer for %s.
const char* Text(const char* text) { return text != nullptr ? text : "(none)"; }

void PrintInfo(orvale::Plugin& plugin) {
    const orvale::PluginInfo& info = plugin.Info();
    std::printf("name:          %s (%s)\n", Text(info.displayName), Text(info.moduleName));
    std::printf("version:       %" PRId32 ".%" PRId32 "\n", info.version, info.revision);
    std::printf("date:          %s\n", netrill_tools::PluginDate(info.date).c_str());
    std::printf("description:   %s\n", Text(info.description));
    std::printf("author:        %s\n", Text(info.author));
    std::printf("copyright:     %s\n", Text(info.copyright));
    std::printf("web:           %s\n", Text(info.webAddress));
    // The capabilities print in hex padded to at least five digits: a value of 0x12 shows as
    // 0x00012.
    std::printf("capabilities:  0x%05" PRIx32 "\n", info.capabilities);
    std::printf("wants Orvale:  %" PRId32 ".%" PRId32 "\n", info.hostVersion, info.hostRevision);
}

void PrintScriptInterface(orvale::Plugin& plugin) {
    std::string base = plugin.BaseName();
    // A plugin without a GetCommands entry prints no command lines. The table ends at a null
    // pointer or at the first entry whose name is null. Each command is shown as base.name, with
    // the base name taken from the plugin.
    auto getCommands = plugin.EntryAs<orvale::GetCommandsFn>("GetCommands");
    if (getCommands != nullptr) {
        for (const orvale::CommandEntry* entry = getCommands(); entry != nullptr && entry->name != nullptr; ++entry) {
            std::printf("command:       %s.%s\n", base.c_str(), entry->name);
        }
    }
    auto getHelp = plugin.EntryAs<orvale::GetHelpStringsFn>("GetHelpStrings");
    if (getHelp != nullptr) {
        // The help texts form a null-terminated array of strings, and each text prints on its own
        // line.
        for (const char* const* help = getHelp(); help != nullptr && *help != nullptr; ++help) {
            std::printf("help:          %s\n", *help);
        }
    }
}

// Netrill's settings as this build defines them: the table the plugin was
// built from, with the texts its text rows start with.
void PrintSettings(orvale::Plugin& plugin) {
    const char* module = plugin.Info().moduleName;
    // Only a module named exactly "netrill" (case-sensitive) gets setting lines. The rows come
    // from the table compiled into this tool, not from anything read out of the loaded plugin.
    if (module == nullptr || std::strcmp(module, "netrill") != 0) return;
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        // A row with a text default prints that text in quotes. Any other row prints its number
        // from the table.
        const char* text = netrill::ConfigTextDefault(row);
        if (text != nullptr) {
            std::printf("setting:       %s = \"%s\"\n", netrill::ConfigTable[row].name, text);
        } else {
            std::printf("setting:       %s = %" PRId32 "\n", netrill::ConfigTable[row].name,
                        netrill::ConfigTable[row].value);
        }
    }
}

const char Usage[] =
    "Usage: netrill-info [PLUGIN]\n"
    "Loads PLUGIN (default: the installed netrill.opx) as Orvale loads it and prints\n"
    "its information record (dates as yyyy-mm-dd), its script commands and help, and\n"
    "for Netrill its settings with their defaults.\n"
    "\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 printed; 1 the plugin could not be loaded; 2 a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is checked for -h or --help, so "netrill-info x --help" is refused
    // below as a second argument.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(Usage, stdout);
        return 0;
    }
    // With more than one argument the message has no %s, so the argv[1] passed to fprintf goes
    // unused.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr,
                     argc > 2 ? "netrill-info: only one plugin, please (try --help)\n"
                              : "netrill-info: unknown option '%s' (try --help)\n",
                     argv[1]);
        return 2;
    }
    // With no argument, the installed path from PluginPath is used.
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
    PrintSettings(*plugin);
    // Unloading comes last, because every print above reads from the loaded plugin.
    host.UnloadAll();
    return 0;
}
