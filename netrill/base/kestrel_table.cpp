// kestrel's function table as the plugin keeps it: the table itself, and
// what kestrel said about running transfers side by side.
#include "base/plugin_state.h"

namespace netrill {

void AttachKestrel(orvale::KestrelFunctions* functions) {
    thePlugin.kestrelFunctions = functions;
    thePlugin.kestrelSideBySide.store(KestrelNotAsked);
}

bool KestrelRunsSideBySide() {
    return thePlugin.kestrelFunctions != nullptr && thePlugin.kestrelSideBySide.load() == 1;
}

void AskKestrelSideBySide(void* handle) {
    const orvale::KestrelFunctions* functions = thePlugin.kestrelFunctions;
    if (functions == nullptr || handle == nullptr || thePlugin.kestrelSideBySide.load() != KestrelNotAsked) return;
    // The answer comes through a query item, never from the table, which may
    // end after its six entries; a kestrel that does not know the item leaves
    // the word as it was. Asked on a live transfer, as every query of the
    // documented table is.
    uint32_t sideBySide = 0;
    orvale::TagItem query[] = {{orvale::KestrelTagSideBySide, reinterpret_cast<uintptr_t>(&sideBySide)},
                               {orvale::TagEnd, 0}};
    const int32_t answered = functions->KestrelQuery(handle, query);
    thePlugin.kestrelSideBySide.store(answered != 0 && sideBySide == 1 ? 1 : 0);
}

bool TakeOpenGate() {
    int32_t open = 1;
    return thePlugin.openGate.compare_exchange_strong(open, 0);
}

void ReleaseOpenGate() { thePlugin.openGate.store(1); }

bool OpenGateKeepsOut() { return thePlugin.openGate.load() == 0 && thePlugin.kestrelSideBySide.load() == 0; }

}  // namespace netrill
