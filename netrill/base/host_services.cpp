// The wrapper over Orvale's service table. Every call into Orvale goes through
// here, so the rest of the plugin never touches a slot pointer.
#include <cstdarg>

#include "base/plugin_state.h"

namespace netrill {

// The one instance the whole plugin shares; Api below reads its hostApi without a check, so no
// wrapper here may run before hostApi is set.
PluginState thePlugin;

namespace host {
namespace {

const orvale::HostApi& Api() { return *thePlugin.hostApi; }

}  // namespace

// The Clear choice goes to the table as its int32 value: 0 for No, 1 for Yes.
void* Alloc(size_t size, Clear clear, const char* label) {
    return Api().system->HostAlloc(size, static_cast<int32_t>(clear), label);
}

// A null block returns here and never reaches HostFree.
void Free(void* block) {
    if (block != nullptr) Api().system->HostFree(block);
}

void GetSysTime(orvale::HostTime* time) { Api().system->GetSysTime(time); }

void SubTime(orvale::HostTime* a, const orvale::HostTime* b) { Api().system->SubTime(a, b); }

// Always asks HostDelay for one unit, whatever that unit is on the host.
void Delay() { Api().system->HostDelay(1); }

void SetErrorString(const char* text) { Api().system->SetErrorString(text); }

int32_t QuerySystem(orvale::TagItem* tags) { return Api().system->QuerySystem(tags); }

int32_t EnablePluginFeature(orvale::PluginInfo* info, uint32_t feature) {
    return Api().system->EnablePluginFeature(info, feature);
}

int Stricmp(const char* a, const char* b) { return Api().strings->stricmp(a, b); }

int Strnicmp(const char* a, const char* b, size_t n) { return Api().strings->strnicmp(a, b, n); }

long Strtol(const char* text, char** end, int base) { return Api().strings->strtol(text, end, base); }

double Strtod(const char* text, char** end) { return Api().strings->strtod(text, end); }

// The variadic arguments are bundled into a va_list and formatted by the table's vsnprintf, not
// the C library's; its return comes back unchanged.
int Format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = Api().strings->vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

// The bool goes to the table as 1 or 0; the buffer and the result are the table's.
char* TempFileName(char* buffer, bool inRam) { return Api().files->TempFileName(buffer, inRam ? 1 : 0); }

int32_t DeleteTempFile(const char* name) { return Api().files->DeleteTempFile(name); }

// The table's fifth argument is always 0 here.
int32_t EncodeBase64(const void* in, uint32_t length, char* out, uint32_t* outLength) {
    return Api().encoding->EncodeBase64(in, length, out, outLength, 0);
}

int32_t ArgType(orvale::ScriptState* state, int32_t index) { return Api().script->ArgType(state, index); }

// The third argument is always 0.
const char* ArgString(orvale::ScriptState* state, int32_t index) { return Api().script->ArgString(state, index, 0); }

double ArgNumber(orvale::ScriptState* state, int32_t index) { return Api().script->ArgNumber(state, index); }

// Always passes null as the call's one argument.
orvale::PluginListNode* ObtainPluginList() { return Api().plugins->ObtainPluginList(nullptr); }

void ReleasePluginList(orvale::PluginListNode* list) { Api().plugins->ReleasePluginList(list); }

void* OpenPluginFunctions(orvale::PluginInfo* info) { return Api().plugins->OpenPluginFunctions(info); }

}  // namespace host
}  // namespace netrill
