// The plugin-wide state, from InitPlugin to ClosePlugin, and the one wrapper
// over Orvale's service table that the rest of the plugin calls.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "orvale/records.h"
#include "platform/platform.h"

namespace netrill {

constexpr size_t ProxyBufferSize = 1024;
constexpr size_t UserAgentBufferSize = 264;
constexpr size_t NoProxyBufferSize = 1024;

constexpr int32_t KestrelNotAsked = -1;

struct PluginState {
    platform::Library* dosBase = nullptr;
    platform::Interface* dosIface = nullptr;  // dos.library "main", version 1
    orvale::HostApi* hostApi = nullptr;
    orvale::PluginInfo* pluginInfo = nullptr;
    orvale::KestrelFunctions* kestrelFunctions = nullptr;
    // What kestrel said about running its transfers side by side: asked on
    // the first delegated transfer's handle (AskKestrelSideBySide), then
    // kept. Without a yes, a delegated file keeps every other open out.
    std::atomic<int32_t> kestrelSideBySide{KestrelNotAsked};
    // Orvale's port, obtained at start-up. Openers do not wait on it: each
    // worker handle has a reply port of its own, since openers may run on
    // several threads at once.
    platform::MsgPort* replyPort = nullptr;
    char proxyBuffer[ProxyBufferSize] = {};
    char userAgentBuffer[UserAgentBufferSize] = {};
    char noProxyBuffer[NoProxyBufferSize] = {};
    char httpsProxyBuffer[ProxyBufferSize] = {};
    // 1 while FOpen may accept opens. An open that is to be delegated shuts
    // it in one step (TakeOpenGate) unless kestrel runs transfers side by
    // side, and only that file's failure or close opens it again. Opens and
    // closes of different files may run on different threads.
    std::atomic<int32_t> openGate{1};
    // The "offset" setting whole: its row's value holds at most 2^31 - 1.
    uint64_t offset = 0;
};

// Takes kestrel's function table (null: no kestrel), as yet unasked.
void AttachKestrel(orvale::KestrelFunctions* functions);
// Whether kestrel said its transfers may run side by side: false without
// kestrel, before it was asked, or when it did not say so.
bool KestrelRunsSideBySide();
// Asks kestrel once, on the live transfer `handle`
// (orvale::KestrelTagSideBySide); a kestrel that leaves the item unanswered,
// or whose query fails, says no.
void AskKestrelSideBySide(void* handle);
// Shuts the open gate for a delegated open, in one step: false when it was
// already shut (another delegated file holds it).
bool TakeOpenGate();
void ReleaseOpenGate();
// The gate is shut by a delegated file of a kestrel that said it runs one
// transfer at a time: every other open is kept out until that file closes.
bool OpenGateKeepsOut();

// The one instance. Written only by the lifecycle entry points on Orvale's
// task; afterwards read by the open and read entry points and by workers.
extern PluginState thePlugin;

// ---------------------------------------------------------------------------
// Orvale's services, through `thePlugin.hostApi`. Nothing else in the plugin
// touches the service table's slots.
namespace host {

enum class Clear : int32_t { No = 0, Yes = 1 };

void* Alloc(size_t size, Clear clear, const char* label);
void Free(void* block);  // null: nothing
void GetSysTime(orvale::HostTime* time);
void SubTime(orvale::HostTime* a, const orvale::HostTime* b);
void Delay();  // HostDelay(1): a short pause
void SetErrorString(const char* text);
int32_t QuerySystem(orvale::TagItem* tags);
int32_t EnablePluginFeature(orvale::PluginInfo* info, uint32_t feature);
int Stricmp(const char* a, const char* b);
int Strnicmp(const char* a, const char* b, size_t n);
long Strtol(const char* text, char** end, int base);
double Strtod(const char* text, char** end);
// printf-style into `buffer`, at most `size` bytes; returns what vsnprintf returns.
int Format(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
char* TempFileName(char* buffer, bool inRam);  // null on failure
int32_t DeleteTempFile(const char* name);
// Standard Base64 of `length` bytes into `out` (4096 bytes); *outLength is its length.
int32_t EncodeBase64(const void* in, uint32_t length, char* out, uint32_t* outLength);
int32_t ArgType(orvale::ScriptState* state, int32_t index);
const char* ArgString(orvale::ScriptState* state, int32_t index);
double ArgNumber(orvale::ScriptState* state, int32_t index);
orvale::PluginListNode* ObtainPluginList();
void ReleasePluginList(orvale::PluginListNode* list);
void* OpenPluginFunctions(orvale::PluginInfo* info);

}  // namespace host
}  // namespace netrill
