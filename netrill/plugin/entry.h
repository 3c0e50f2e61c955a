// The plugin image: header, entry table, resolver, and the entry points.
#pragma once

#include <cstdint>

#include "orvale/records.h"

namespace netrill {

// One pair of the entry table: a name Orvale asks for and its entry point.
struct EntryPair {
    const char* name;
    void* function;
};

constexpr int EntryCount = 21;

// The entry points by name, in their fixed order, ended by {null, null}.
extern const EntryPair EntryTable[EntryCount + 1];

// The block Orvale finds by its magic in the plugin's read-only data.
extern const orvale::PluginHeader PluginImageHeader;

// The address of the entry point named exactly `name`, or null.
void* ResolveEntry(const char* name) noexcept;

// Start-up: opens dos.library, fills `info`, and with a HostApi from an Orvale
// of version 6 or later keeps the HostApi, looks for kestrel, attaches the text
// settings' buffers and obtains Orvale's reply port. 1: usable (ready only in
// the second case); 0: dos.library is unavailable and `info` is untouched.
// May be called again after ClosePlugin.
int32_t InitPlugin(orvale::PluginInfo* info, orvale::HostApi* api) noexcept;
// Shut-down: gives dos.library back. Settings and the kestrel table stay.
void ClosePlugin() noexcept;
// Applies the require options (tag 2 items) in order through SetConfigValue
// and, when an "installadapter" option carried a nonzero number, asks Orvale to
// enable the file adapter. ErrNone, the first refusing SetConfigValue's code, or what
// EnablePluginFeature returned.
int32_t RequirePlugin(void*, void*, void*, void*, orvale::TagItem* tags) noexcept;

}  // namespace netrill
