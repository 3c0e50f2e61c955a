// The host's inner records: the singleton's state, the record behind each
// Plugin, and the script state a command receives. Shared by host/src only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvale/host.h"
#include "orvale/records.h"

namespace orvale {

// The error text a plugin gives during one call, kept for that call: while
// it lives, SetErrorString from this thread keeps its text here as well as
// in the host's last text, which calls on other threads may overwrite.
class ErrorCapture {
public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    void Keep(const char* text) {
        text_ = text;
        given_ = true;
    }
    bool Given() const { return given_; }
    const std::string& Text() const { return text_; }
    // The capture of the innermost call on this thread, or null.
    static ErrorCapture* OfThisThread();

private:
    ErrorCapture* outer_;
    std::string text_;
    bool given_ = false;
};

// What a script command call hands over: its arguments, and the texts that
// ArgString made from numbers, kept as long as the call lives.
struct ScriptState {
    std::vector<ScriptValue> args;
    std::map<int32_t, std::string> numberTexts;
};

// The entry points the host calls, resolved once at load; null when the plugin
// does not have one.
struct PluginEntries {
    InitPluginFn initPlugin = nullptr;
    ClosePluginFn closePlugin = nullptr;
    RequirePluginFn requirePlugin = nullptr;
    GetBaseTableFn getBaseTable = nullptr;
    GetCommandsFn getCommands = nullptr;
    FOpenFn fopen = nullptr;
    FCloseFn fclose = nullptr;
    FReadFn fread = nullptr;
    FGetCFn fgetc = nullptr;
    FSeekFn fseek = nullptr;
    FEofFn feof = nullptr;
    FStatFn fstat = nullptr;
};

struct Plugin::Impl {
    std::string path;         // "" for an in-process plugin
    void* library = nullptr;  // the dlopen handle of a loaded .opx
    ResolveEntryFn resolve = nullptr;
    PluginEntries entries;
    PluginInfo info{};  // the record InitPlugin filled; its address stays put
    int32_t initResult = 0;
    bool inProcess = false;
    std::string moduleName;         // in-process: what info.moduleName points at
    void* functionTable = nullptr;  // in-process: what OpenPluginFunctions gives
    std::atomic<int> openFiles{0};  // files may be opened and closed on several threads at once
};

// A file TempFileName made, or only named. Until DeleteTempFile the host
// keeps a descriptor of its own on a file it made, so that it can tell its
// file from any other that later stands under the same name; a name without
// a file has no descriptor (-1).
struct TempFile {
    int fd = -1;
    bool deleted = false;
};

struct Host::State {
    State();

    HostApi api{};
    StringServices stringServices{};
    SystemServices systemServices{};
    FileServices fileServices{};
    ScriptServices scriptServices{};
    PluginServices pluginServices{};
    EncodingServices encodingServices{};

    // HostAlloc accounting, under memoryLock: workers allocate too.
    struct Block {
        size_t size;
        std::string label;
    };
    mutable std::mutex memoryLock;
    std::unordered_map<void*, Block> liveBlocks;
    uint64_t allocationCount = 0;
    uint64_t failedAllocations = 0;
    uint64_t failAtCount = 0;    // 0: no nth-allocation fault armed
    uint64_t failFromCount = 0;  // this allocation and every later one fail; 0: none
    std::set<std::string> failingLabels;
    std::atomic<bool> fillPatterns{false};                            // the test aid of SetFillPatterns
    std::atomic<void (*)(const char*)> errorStringObserver{nullptr};  // the test aid of SetErrorStringObserver
    std::atomic<bool> tempFileNamesOnly{false};                       // the test aid of SetTempFileNamesOnly

    // What plugins told the host, under recordLock.
    mutable std::mutex recordLock;
    std::string lastErrorString;
    int errorStringCount = 0;
    int querySystemCount = 0;
    int enableFeatureCount = 0;
    uint32_t lastEnabledFeature = 0;
    int32_t enableFeatureResult = 0;
    int outstandingPluginLists = 0;
    int obtainPluginListCount = 0;
    std::map<std::string, TempFile> tempFiles;  // by the name TempFileName handed out
    platform::MsgPort* replyPort = nullptr;

    // Loaded plugins in load order. Only the host's one calling thread changes
    // the list; service calls from plugins read it on that same thread.
    std::vector<Plugin*> plugins;
};

// The singleton's state, for the service functions.
struct HostAccess {
    static Host::State& StateOf(Host& host) { return *host.state_; }
};
inline Host::State& TheState() { return HostAccess::StateOf(Host::Instance()); }

// Service table parts, each filled by the file that implements it.
void FillStringServices(StringServices* strings);
void FillSystemServices(SystemServices* system);
void FillMemoryServices(SystemServices* system);
void FillFileServices(FileServices* files);
// Temporary files still taking room: not deleted yet, still under their name,
// or held open by a descriptor of this process. Forgets the others. The caller
// holds recordLock.
size_t CountLiveTempFiles(Host::State& state);
void FillScriptServices(ScriptServices* script);
void FillPluginServices(PluginServices* plugins);
void FillEncodingServices(EncodingServices* encoding);

// HostFree for the host's own use (FStat name copies).
void FreeHostBlock(void* block);

}  // namespace orvale
