// Finding a plugin's header in its loaded image. The header holds a pointer,
// so the linker puts it among the data that relocation writes once and then
// makes read-only; plain constants sit in the read-only segments. Both are
// searched for the magic.
#include "orvale/plugin_image.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

namespace orvale {
namespace {

struct Search {
    const link_map* map;
    ImageLayout* layout;
    bool found;
};

int CollectSegments(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    if (info->dlpi_addr != search->map->l_addr) return 0;
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    const char* wanted = search->map->l_name != nullptr ? search->map->l_name : "";
    if (std::strcmp(name, wanted) != 0) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        MemoryRange range{info->dlpi_addr + segment.p_vaddr, static_cast<size_t>(segment.p_memsz)};
        if (segment.p_type == PT_GNU_RELRO) {
            search->layout->readOnly.push_back(range);
        } else if (segment.p_type == PT_LOAD) {
            if ((segment.p_flags & PF_X) != 0) search->layout->executable.push_back(range);
            // Only what was loaded from the file is searched; a read-only
            // segment has nothing beyond it anyway.
            range.length = static_cast<size_t>(segment.p_filesz);
            if ((segment.p_flags & PF_W) == 0 && (segment.p_flags & PF_R) != 0) {
                search->layout->readOnly.push_back(range);
            }
        }
    }
    search->found = true;
    return 1;
}

// The search reads an image's data as raw bytes, padding between its objects
// included, so a sanitizer's view of what is addressable does not apply. These
// reads are kept out of its instrumentation and, through volatile, out of the
// library calls it intercepts.
__attribute__((no_sanitize("address"))) bool MagicAt(uintptr_t address) {
    const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(address);
    for (size_t i = 0; i < sizeof PluginMagic; ++i) {
        if (bytes[i] != static_cast<unsigned char>(PluginMagic[i])) return false;
    }
    return true;
}

__attribute__((no_sanitize("address"))) PluginHeader HeaderAt(uintptr_t address) {
    const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(address);
    unsigned char copy[sizeof(PluginHeader)];
    for (size_t i = 0; i < sizeof copy; ++i) copy[i] = bytes[i];
    PluginHeader header;
    std::memcpy(&header, copy, sizeof header);
    return header;
}

bool InExecutableRange(const ImageLayout& layout, uintptr_t address) {
    for (const MemoryRange& range : layout.executable) {
        if (range.Contains(address)) return true;
    }
    return false;
}

}  // namespace

bool ImageLayoutOf(void* library, ImageLayout* layout, std::string* error) {
    link_map* map = nullptr;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        if (error != nullptr) *error = "cannot inspect the loaded object";
        return false;
    }
    Search search{map, layout, false};
    ::dl_iterate_phdr(&CollectSegments, &search);
    if (!search.found && error != nullptr) *error = "loaded object not found among the program's objects";
    return search.found;
}

ResolveEntryFn FindPluginHeader(const ImageLayout& layout, std::string* error) {
    std::string why = "no plugin header (magic ORVALEPG) in its read-only data";
    for (const MemoryRange& range : layout.readOnly) {
        if (range.length < sizeof(PluginHeader)) continue;
        // The header may sit at any address; it is copied out whole.
        const uintptr_t last = range.start + range.length - sizeof(PluginHeader);
        for (uintptr_t at = range.start; at <= last; ++at) {
            if (!MagicAt(at)) continue;
            PluginHeader header = HeaderAt(at);
            if (header.value != PluginHeaderValue) {
                why = "plugin header with value " + std::to_string(header.value) + " instead of 3";
            } else if (!InExecutableRange(layout, reinterpret_cast<uintptr_t>(header.resolve))) {
                why = "plugin header whose resolver lies outside the plugin's code";
            } else {
                return header.resolve;
            }
        }
    }
    if (error != nullptr) *error = why;
    return nullptr;
}

}  // namespace orvale
