// The plugin image: the header Orvale finds by its magic, the version string,
// the entry table and the resolver that searches it.
#include <cstring>

#include "plugin/entry.h"
#include "plugin/entry_points.h"

namespace netrill {
namespace {

// For the system's version tools; no code refers to it.
[[gnu::used]] const char VersionString[] = "$VER: netrill.opx 2.0 (25.04.26) [ppc-amigaos]";

}  // namespace

const EntryPair EntryTable[EntryCount + 1] = {
    {"InitPlugin", reinterpret_cast<void*>(&InitPlugin)},
    {"ClosePlugin", reinterpret_cast<void*>(&ClosePlugin)},
    {"RequirePlugin", reinterpret_cast<void*>(&RequirePlugin)},
    {"FOpen", reinterpret_cast<void*>(&entries::FOpen)},
    {"FClose", reinterpret_cast<void*>(&entries::FClose)},
    {"FRead", reinterpret_cast<void*>(&entries::FRead)},
    {"FGetC", reinterpret_cast<void*>(&entries::FGetC)},
    {"FWrite", reinterpret_cast<void*>(&entries::FWrite)},
    {"FPutC", reinterpret_cast<void*>(&entries::FPutC)},
    {"FSeek", reinterpret_cast<void*>(&entries::FSeek)},
    {"FFlush", reinterpret_cast<void*>(&entries::FFlush)},
    {"FEof", reinterpret_cast<void*>(&entries::FEof)},
    {"FStat", reinterpret_cast<void*>(&entries::FStat)},
    {"Stat", reinterpret_cast<void*>(&entries::Stat)},
    {"GetBaseTable", reinterpret_cast<void*>(&entries::GetBaseTable)},
    {"GetCommands", reinterpret_cast<void*>(&entries::GetCommands)},
    {"GetConstants", reinterpret_cast<void*>(&entries::GetConstants)},
    {"GetHelpStrings", reinterpret_cast<void*>(&entries::GetHelpStrings)},
    {"GetExtensions", reinterpret_cast<void*>(&entries::GetExtensions)},
    {"InitLibrary", reinterpret_cast<void*>(&entries::InitLibrary)},
    {"FreeLibrary", reinterpret_cast<void*>(&entries::FreeLibrary)},
    {nullptr, nullptr},
};

// Orvale scans the loaded image for the magic, so these eight bytes must occur
// nowhere else in the plugin: they are spelt out here as characters and no
// other text in the plugin contains them.
[[gnu::used]] const orvale::PluginHeader PluginImageHeader = {
    {'O', 'R', 'V', 'A', 'L', 'E', 'P', 'G'},
    orvale::PluginHeaderValue,
    &ResolveEntry,
};

void* ResolveEntry(const char* name) noexcept {
    if (name == nullptr) return nullptr;
    for (const EntryPair* pair = EntryTable; pair->name != nullptr; ++pair) {
        // Exact: letter case matters and nothing is trimmed.
        if (std::strcmp(name, pair->name) == 0) return pair->function;
    }
    return nullptr;
}

}  // namespace netrill
