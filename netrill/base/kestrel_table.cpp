// kestrel's function table as the plugin keeps it: the table itself, and
// what kestrel said about running transfers side by side.
#include "base/plugin_state.h"

namespace netrill {

void AttachKestrel(orvale::KestrelFunctions* functions) {
    thePlugin.kestrelFunctions = functions;
    thePlugin.kestrelSideBySide.store(KestrelNotAsked);
}

bool KestrelRunsSideBySide() {
    const orvale::KestrelFunctions* functions = thePlugin.kestrelFunctions;
    if (functions == nullptr) return false;
    int32_t answer = thePlugin.kestrelSideBySide.load();
    if (answer == KestrelNotAsked) {
        // The answer comes through a query item, never from the table, which
        // may end after its six entries; a kestrel that does not know the
        // item leaves the word as it was. Two first opens on two threads may
        // both ask: the answer is the same.
        uint32_t sideBySide = 0;
        orvale::TagItem query[] = {{orvale::KestrelTagSideBySide, reinterpret_cast<uintptr_t>(&sideBySide)},
                                   {orvale::TagEnd, 0}};
        functions->KestrelQuery(nullptr, query);
        answer = sideBySide == 1 ? 1 : 0;
        thePlugin.kestrelSideBySide.store(answer);
    }
    return answer == 1;
}

}  // namespace netrill
