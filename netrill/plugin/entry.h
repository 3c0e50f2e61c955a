// The plugin image: header, entry table, resolver, and the entry points.
#pragma once

#include <cstdint>

#include "orvale/records.h"

namespace netrill {

// The address of the entry point named exactly `name`, or null.
void* ResolveEntry(const char* name);

int32_t InitPlugin(orvale::PluginInfo* info, orvale::HostApi* api);
void ClosePlugin();
int32_t RequirePlugin(void*, void*, void*, void*, orvale::TagItem* tags);
void* FOpen(const char* name, uint32_t mode, orvale::TagItem* tags);

}  // namespace netrill
