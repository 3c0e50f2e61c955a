// Loading and unloading plugins, and the plugin services of the table: the
// list of loaded plugins and their function tables.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host_state.h"
#include "orvale/plugin_image.h"

namespace orvale {
namespace {

template <typename Fn>
Fn ResolveAs(ResolveEntryFn resolve, const char* name) {
    return reinterpret_cast<Fn>(resolve(name));
}

PluginEntries ResolveEntries(ResolveEntryFn resolve) {
    PluginEntries entries;
    entries.initPlugin = ResolveAs<InitPluginFn>(resolve, "InitPlugin");
    entries.closePlugin = ResolveAs<ClosePluginFn>(resolve, "ClosePlugin");
    entries.requirePlugin = ResolveAs<RequirePluginFn>(resolve, "RequirePlugin");
    entries.getBaseTable = ResolveAs<GetBaseTableFn>(resolve, "GetBaseTable");
    entries.getCommands = ResolveAs<GetCommandsFn>(resolve, "GetCommands");
    entries.fopen = ResolveAs<FOpenFn>(resolve, "FOpen");
    entries.fclose = ResolveAs<FCloseFn>(resolve, "FClose");
    entries.fread = ResolveAs<FReadFn>(resolve, "FRead");
    entries.fgetc = ResolveAs<FGetCFn>(resolve, "FGetC");
    entries.fseek = ResolveAs<FSeekFn>(resolve, "FSeek");
    entries.feof = ResolveAs<FEofFn>(resolve, "FEof");
    entries.fstat = ResolveAs<FStatFn>(resolve, "FStat");
    return entries;
}

// Opens the object and finds its resolver; null with `error` set otherwise.
void* OpenImage(const std::string& path, ResolveEntryFn* resolve, std::string* error) {
    // RTLD_NOW binds every symbol at open, so an unresolvable dependency fails here with dlerror
    // text rather than at some later plugin call; RTLD_LOCAL keeps this plugin's symbols from
    // resolving references in objects opened later.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = ::dlerror();
        *error = text != nullptr ? text : "cannot open " + path;
        return nullptr;
    }
    ImageLayout layout;
    // The resolver is only written when the layout was read, so the check below relies on the
    // caller passing *resolve as null; it then catches a failure in either step, with `error`
    // already set by that step.
    if (ImageLayoutOf(library, &layout, error)) *resolve = FindPluginHeader(layout, error);
    if (*resolve == nullptr) {
        *error = path + ": " + *error;
        ::dlclose(library);
        return nullptr;
    }
    return library;
}

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// Builds a singly linked list in load order by keeping a pointer to the link to fill next; for
// plugins A and B it gives A → B → null. Each node points at a plugin's info record, which stays
// put while that plugin is loaded.
PluginListNode* ObtainPluginList(void*) {
    Host::State& state = TheState();
    PluginListNode* first = nullptr;
    PluginListNode** link = &first;
    for (Plugin* plugin : state.plugins) {
        *link = new PluginListNode{nullptr, &plugin->Info()};
        link = &(*link)->next;
    }
    // The counters are all the lock guards; the walk above reads the plugin list without it
    // because only the host's calling thread changes that list. An empty list returns null and is
    // not counted as outstanding.
    std::lock_guard<std::mutex> lock(state.recordLock);
    ++state.obtainPluginListCount;
    if (first != nullptr) ++state.outstandingPluginLists;
    return first;
}

void ReleasePluginList(PluginListNode* list) {
    // Matches ObtainPluginList: a null list was never counted, so it must not decrement the
    // outstanding count.
    if (list == nullptr) return;
    while (list != nullptr) {
        PluginListNode* next = list->next;
        delete list;
        list = next;
    }
    Host::State& state = TheState();
    std::lock_guard<std::mutex> lock(state.recordLock);
    --state.outstandingPluginLists;
}

// An in-process plugin gives the table it was registered with; a loaded one
// the result of its "GetFunctionTable" entry, if it has one.
void* OpenPluginFunctions(PluginInfo* info) {
    // A plugin is found by the address of its info record, the pointer it gave in a plugin list
    // node.
    for (Plugin* plugin : TheState().plugins) {
        Plugin::Impl& impl = *plugin->impl_;
        if (&impl.info != info) continue;
        if (impl.inProcess) return impl.functionTable;
        using GetFunctionTableFn = void* (*)();
        // Looked up through the resolver on each call rather than kept with the entries from load.
        auto getTable = ResolveAs<GetFunctionTableFn>(impl.resolve, "GetFunctionTable");
        return getTable != nullptr ? getTable() : nullptr;
    }
    return nullptr;
}

}  // namespace

void FillPluginServices(PluginServices* plugins) {
    plugins->ObtainPluginList = &ObtainPluginList;
    plugins->ReleasePluginList = &ReleasePluginList;
    plugins->OpenPluginFunctions = &OpenPluginFunctions;
}

// Steps in order: open the image, refuse a second load, resolve entries, require InitPlugin, call
// it, and keep the plugin only if it returns nonzero.
Plugin* Host::Load(const std::string& path, std::string* error, int32_t hostVersion) {
    std::string why;
    ResolveEntryFn resolve = nullptr;
    void* library = OpenImage(path, &resolve, &why);
    if (library == nullptr) {
        SetError(error, why);
        return nullptr;
    }
    for (Plugin* loaded : state_->plugins) {
        // dlopen hands back the same handle for an object already open, so this catches a second
        // load even through a different path to the same file.
        if (loaded->impl_->library == library) {
            ::dlclose(library);  // only drops the reference this call took
            SetError(error, path + ": already loaded");
            return nullptr;
        }
    }
    // Owned by the unique_ptr so every early return below frees it; ownership passes to the list
    // only after success.
    auto plugin = std::make_unique<Plugin>();
    Plugin::Impl& impl = *plugin->impl_;
    impl.path = path;
    impl.library = library;
    impl.resolve = resolve;
    impl.entries = ResolveEntries(resolve);
    if (impl.entries.initPlugin == nullptr) {
        ::dlclose(library);
        SetError(error, path + ": no InitPlugin entry");
        return nullptr;
    }
    // Set before InitPlugin runs so the plugin can read the host's version from its own record.
    impl.info.hostVersion = hostVersion;
    impl.initResult = impl.entries.initPlugin(&impl.info, &state_->api);
    if (impl.initResult == 0) {
        // An unusable plugin gets no further calls, ClosePlugin included.
        ::dlclose(library);
        SetError(error, path + ": InitPlugin returned 0");
        return nullptr;
    }
    state_->plugins.push_back(plugin.get());
    return plugin.release();
}

void Host::Unload(Plugin* plugin) {
    auto& plugins = state_->plugins;
    auto found = std::find(plugins.begin(), plugins.end(), plugin);
    if (found == plugins.end()) return;
    Plugin::Impl& impl = *plugin->impl_;
    // Unload aborts rather than continuing.
    if (const int open = impl.openFiles.load(); open != 0) {
        // Its files' handles would point into an unloaded image.
        std::fprintf(stderr, "orvale host: unloading %s with %d files open\n", impl.path.c_str(), open);
        std::abort();
    }
    // Removed before ClosePlugin runs, so a plugin list obtained during ClosePlugin no longer
    // shows this plugin.
    plugins.erase(found);
    // An in-process plugin has no library handle and gets no ClosePlugin call.
    if (!impl.inProcess) {
        if (impl.entries.closePlugin != nullptr) impl.entries.closePlugin();
        ::dlclose(impl.library);
    }
    delete plugin;
}

void Host::UnloadAll() {
    // Later plugins may use earlier ones, so they go first.
    while (!state_->plugins.empty()) Unload(state_->plugins.back());
}

}  // namespace orvale
