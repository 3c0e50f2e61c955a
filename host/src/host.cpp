// The host singleton: its service table, what plugins told it, and where the
// plugins live.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "host_state.h"
#include "platform/platform.h"

namespace orvale {

Host::State::State() {
    FillStringServices(&stringServices);
    FillSystemServices(&systemServices);
    FillMemoryServices(&systemServices);
    FillFileServices(&fileServices);
    FillScriptServices(&scriptServices);
    FillPluginServices(&pluginServices);
    FillEncodingServices(&encodingServices);
    api.strings = &stringServices;
    api.system = &systemServices;
    api.files = &fileServices;
    api.script = &scriptServices;
    api.plugins = &pluginServices;
    api.encoding = &encodingServices;
}

Host::Host() : state_(std::make_unique<State>()) {}

Host& Host::Instance() {
    // Never destroyed: plugins, their workers and the platform layer may still
    // call the service table while the process exits, and the platform's own
    // records may be gone before a static Host would be.
    static Host* const host = new Host();
    return *host;
}

HostApi* Host::Api() { return &state_->api; }

platform::MsgPort* Host::ReplyPort() {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    // Made once, on first demand; a failed attempt (a platform fault) is
    // retried at the next demand.
    if (state_->replyPort == nullptr) state_->replyPort = platform::CreateMsgPort();
    return state_->replyPort;
}

void Host::SetErrorStringObserver(void (*observer)(const char* text)) {
    state_->errorStringObserver.store(observer, std::memory_order_release);
}

void Host::SetFillPatterns(bool on) { state_->fillPatterns.store(on, std::memory_order_relaxed); }

std::string Host::LastErrorString() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return state_->lastErrorString;
}

int Host::ErrorStringCount() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return state_->errorStringCount;
}

int Host::QuerySystemCount() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return state_->querySystemCount;
}

int Host::EnableFeatureCount() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return state_->enableFeatureCount;
}

uint32_t Host::LastEnabledFeature() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return state_->lastEnabledFeature;
}

void Host::SetEnableFeatureResult(int32_t result) {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    state_->enableFeatureResult = result;
}

void Host::ResetRecords() {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    state_->lastErrorString.clear();
    state_->errorStringCount = 0;
    state_->querySystemCount = 0;
    state_->enableFeatureCount = 0;
    state_->lastEnabledFeature = 0;
    state_->enableFeatureResult = 0;
    state_->obtainPluginListCount = 0;
}

int Host::OutstandingPluginLists() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return state_->outstandingPluginLists;
}

int Host::ObtainPluginListCount() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return state_->obtainPluginListCount;
}

size_t Host::LiveTempFiles() const {
    std::lock_guard<std::mutex> lock(state_->recordLock);
    return CountLiveTempFiles(*state_);
}

void Host::SetTempFileNamesOnly(bool on) { state_->tempFileNamesOnly.store(on, std::memory_order_relaxed); }

const std::vector<Plugin*>& Host::Plugins() const { return state_->plugins; }

Plugin* Host::Find(const std::string& moduleName) const {
    for (Plugin* plugin : state_->plugins) {
        const char* name = plugin->Info().moduleName;
        if (name != nullptr && moduleName == name) return plugin;
    }
    return nullptr;
}

Plugin* Host::RegisterInProcess(const std::string& moduleName, void* functionTable) {
    auto* plugin = new Plugin();
    Plugin::Impl& impl = *plugin->impl_;
    impl.inProcess = true;
    impl.moduleName = moduleName;
    impl.functionTable = functionTable;
    impl.initResult = 1;
    impl.info.displayName = impl.moduleName.c_str();
    impl.info.moduleName = impl.moduleName.c_str();
    state_->plugins.push_back(plugin);
    return plugin;
}

namespace {

bool FileExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    path[length] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

// The directory of the platform library the plugins share: installed, the
// plugins live beside it in lib/netrill; built, in the build's plugins folder.
// Wherever a program runs, this is the library it was linked to, so a
// program of an installation never reaches into a build tree.
static std::string PlatformLibraryDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&platform::AllocVec), &info) == 0 || info.dli_fname == nullptr) return "";
    char real[PATH_MAX];
    std::string path = ::realpath(info.dli_fname, real) != nullptr ? real : info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string Host::PluginPath(const std::string& fileName) {
    const char* override = std::getenv("NETRILL_PLUGIN_PATH");
    if (override != nullptr && *override != '\0') return std::string(override) + "/" + fileName;
    // An installed program finds the plugins beside it or in ../lib/netrill;
    // any other program where its platform library lies.
    const std::string programDirectory = ExecutableDirectory();
    for (const std::string& candidate :
         {programDirectory + "/" + fileName, programDirectory + "/../lib/netrill/" + fileName,
          PlatformLibraryDirectory() + "/" + fileName}) {
        if (FileExists(candidate)) return candidate;
    }
    return programDirectory + "/" + fileName;
}

}  // namespace orvale
