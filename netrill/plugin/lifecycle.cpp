// Start-up, require and shut-down: InitPlugin, RequirePlugin and ClosePlugin.
// All three run on Orvale's task; the state they write is only read afterwards.
#include <cstring>

#include "base/plugin_state.h"
#include "base/trace.h"
#include "config/config.h"
#include "net/connection_pool.h"
#include "plugin/entry.h"

namespace netrill {
namespace {

constexpr uint32_t Capabilities = 0x24402;
constexpr int32_t PluginVersion = 2;
constexpr int32_t PluginRevision = 0;
constexpr int32_t WantedHostVersion = 6;
constexpr int32_t WantedHostRevision = 0;
// An Orvale up to this version only gets the information record.
constexpr int32_t LastUnsupportedHostVersion = 5;

constexpr char KestrelModuleName[] = "kestrel";

void FillPluginInfo(orvale::PluginInfo* info) {
    info->capabilities = Capabilities;
    info->version = PluginVersion;
    info->revision = PluginRevision;
    info->hostVersion = WantedHostVersion;
    info->hostRevision = WantedHostRevision;
    info->displayName = "Netrill";
    info->moduleName = "netrill";
    info->author = "The Netrill developers";
    info->description = "Enables Orvale to load files from HTTP sources";
    info->copyright = "Copyright (c) 2026 The Netrill developers";
    info->webAddress = "https://netrill.invalid/";
    info->date = "25.04.26";
    info->reserved1 = 0;
    info->reserved2 = 0;
}

void CloseDos() {
    platform::DropInterface(thePlugin.dosIface);
    thePlugin.dosIface = nullptr;
    platform::CloseLibrary(thePlugin.dosBase);
    thePlugin.dosBase = nullptr;
}

// Opens dos.library and its "main" interface; on failure gives back what it
// got and leaves the plugin's state as it was.
bool OpenDos() {
    platform::Library* base = platform::OpenLibrary("dos.library", 0);
    if (base == nullptr) return false;
    platform::Interface* iface = platform::GetInterface(base, "main", 1);
    if (iface == nullptr) {
        platform::CloseLibrary(base);
        return false;
    }
    // A start-up without a shut-down in between must not keep a second opening.
    CloseDos();
    thePlugin.dosBase = base;
    thePlugin.dosIface = iface;
    return true;
}

// The function table of the plugin whose module name is exactly "kestrel", or
// null when there is none (or it gives no table).
orvale::KestrelFunctions* FindKestrel() {
    orvale::PluginListNode* list = host::ObtainPluginList();
    if (list == nullptr) return nullptr;
    orvale::KestrelFunctions* functions = nullptr;
    for (orvale::PluginListNode* node = list; node != nullptr; node = node->next) {
        const orvale::PluginInfo* info = node->info;
        if (info == nullptr || info->moduleName == nullptr) continue;
        if (std::strcmp(info->moduleName, KestrelModuleName) == 0) {
            functions = static_cast<orvale::KestrelFunctions*>(host::OpenPluginFunctions(node->info));
            break;
        }
    }
    host::ReleasePluginList(list);
    return functions;
}

void AttachTextSettings() {
    thePlugin.proxyBuffer[0] = '\0';
    std::strcpy(thePlugin.userAgentBuffer, ConfigTextDefault(RowUserAgent));
    thePlugin.noProxyBuffer[0] = '\0';
    thePlugin.httpsProxyBuffer[0] = '\0';
    ConfigTable[RowProxy].buffer = thePlugin.proxyBuffer;
    ConfigTable[RowHttpsProxy].buffer = thePlugin.httpsProxyBuffer;
    ConfigTable[RowUserAgent].buffer = thePlugin.userAgentBuffer;
    ConfigTable[RowNoProxy].buffer = thePlugin.noProxyBuffer;
}

void ObtainReplyPort() {
    orvale::TagItem query[] = {
        {orvale::QueryReplyPort, reinterpret_cast<uintptr_t>(&thePlugin.replyPort)},
        {orvale::TagEnd, 0},
    };
    host::QuerySystem(query);
}

}  // namespace

int32_t InitPlugin(orvale::PluginInfo* info, orvale::HostApi* api) noexcept {
    if (!OpenDos()) return 0;
    StartTrace();

    const int32_t hostVersion = info->hostVersion;
    FillPluginInfo(info);
    if (api == nullptr || hostVersion <= LastUnsupportedHostVersion) return 1;

    thePlugin.hostApi = api;
    // Without its lock the pool keeps nothing: "keepalive" then only changes the request.
    if (!StartConnectionPool()) Trace("no lock for the pool of kept connections: none are kept");
    AttachKestrel(FindKestrel());
    AttachTextSettings();
    ObtainReplyPort();
    thePlugin.pluginInfo = info;
    return 1;
}

int32_t RequirePlugin(void*, void*, void*, void*, orvale::TagItem* tags) noexcept {
    int32_t install = 0;
    for (const orvale::TagItem* item = tags; item != nullptr && item->tag != orvale::TagEnd; ++item) {
        if (item->tag != orvale::TagRequireOptions || item->data == 0) continue;
        auto* option = reinterpret_cast<const orvale::RequireOption*>(item->data);
        for (; option != nullptr; option = option->next) {
            if (host::Stricmp(option->key, "installadapter") == 0) {
                install = ScriptNumberToInt32(option->number);
                continue;
            }
            const int32_t result = SetConfigValue(option->key, option->number, option->text);
            if (result != 0) return result;
        }
    }
    if (install == 0) return 0;
    return host::EnablePluginFeature(thePlugin.pluginInfo, orvale::FeatureFileAdapter);
}

void ClosePlugin() noexcept {
    // Every file is closed by now: what the pool holds is all that is left.
    StopConnectionPool();
    CloseDos();
    // The workers' threads wait parked for the next file; none comes now.
    platform::EndParkedThreads();
}

}  // namespace netrill
