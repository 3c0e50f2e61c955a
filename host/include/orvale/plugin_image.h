// How the host finds a plugin's header in a loaded image: by its magic in the
// image's read-only data, never by a symbol name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvale/records.h"

namespace orvale {

struct MemoryRange {
    uintptr_t start;
    size_t length;

    bool Contains(uintptr_t address) const { return address >= start && address - start < length; }
};

// The parts of a loaded image the search looks at: its read-only ranges
// (non-writable loaded segments and the range made read-only after
// relocation), and its executable ranges, where a resolver must lie.
struct ImageLayout {
    std::vector<MemoryRange> readOnly;
    std::vector<MemoryRange> executable;
};

// The layout of an object opened with dlopen. False with `error` set when the
// object cannot be found among the loaded ones.
bool ImageLayoutOf(void* library, ImageLayout* layout, std::string* error);

// The resolver of the first header in the read-only ranges whose magic is
// "ORVALEPG", whose value is 3 and whose resolver lies in an executable range.
// Null when there is none; `error` then says why.
ResolveEntryFn FindPluginHeader(const ImageLayout& layout, std::string* error);

}  // namespace orvale
