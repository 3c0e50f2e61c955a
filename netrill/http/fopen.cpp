// The file adapter's open comes with the open/read work; until then every open is declined.
#include "plugin/entry.h"

namespace netrill {

void* FOpen(const char*, uint32_t, orvale::TagItem*) {
    return nullptr;
}

}  // namespace netrill
