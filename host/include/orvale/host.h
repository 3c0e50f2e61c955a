// The Orvale stand-in: the service table a plugin receives, plugin loading,
// script commands and the file-adapter calls, for programs and tests.
//
// HostApi is a table of plain functions without a context argument, so there
// is one host per process: `Host` is a singleton. Like Orvale, the host may
// call a plugin's file adapter from several threads at once (opens, reads and
// closes of different files overlap); a require or a script command, which
// change the settings every open copies, may not overlap any other call.
// Debug builds abort such a caller, with words that say so.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvale/records.h"

namespace platform {
struct MsgPort;
}

namespace orvale {

class Plugin;
class File;

// A value handed to a script command or given as a require/open option.
struct ScriptValue {
    enum class Kind { Number, String, Other } kind = Kind::Number;
    double number = 0;
    std::string text;

    static ScriptValue Number(double n) { return {Kind::Number, n, {}}; }
    static ScriptValue String(std::string s) { return {Kind::String, 0, std::move(s)}; }
    static ScriptValue Other() { return {Kind::Other, 0, {}}; }
};

struct Option {
    std::string key;
    ScriptValue value;
};

// What ArgType reports besides ArgTypeNumber and ArgTypeString: no argument at
// that index, or an argument that is neither a number nor a text.
constexpr int32_t ArgTypeNone = 0;
constexpr int32_t ArgTypeOther = 1;

// The argument list of one script command call, as a command receives it:
// `State()` goes to the command, which reads it through ArgType, ArgString and
// ArgNumber. Indexes are 1-based. ArgString of a number gives its text, of a
// missing or other argument ""; ArgNumber of a text parses it, of a missing or
// other argument gives 0. Texts stay valid while the ScriptCall lives.
class ScriptCall {
public:
    explicit ScriptCall(std::vector<ScriptValue> args);
    ~ScriptCall();
    ScriptCall(const ScriptCall&) = delete;
    ScriptCall& operator=(const ScriptCall&) = delete;

    ScriptState* State() { return state_.get(); }

private:
    std::unique_ptr<ScriptState> state_;
};

class Host {
public:
    static Host& Instance();

    HostApi* Api();
    platform::MsgPort* ReplyPort();  // what QuerySystem item 34 hands out

    // --- memory accounting of HostAlloc/HostFree -------------------------
    size_t LiveBlocks() const;
    size_t LiveBlocks(const std::string& label) const;
    std::map<std::string, size_t> LiveBlocksByLabel() const;
    uint64_t AllocationCount() const;        // HostAlloc calls since ResetAllocationFaults
    uint64_t FailedAllocationCount() const;  // of those, the ones that returned null
    // The nth HostAlloc from now (1 = the next) returns null; later ones succeed.
    void FailNthAllocation(uint64_t n);
    // The nth HostAlloc from now and every later one return null until reset.
    void FailAllocationsFrom(uint64_t n);
    // Every HostAlloc with this label returns null until cleared.
    void FailAllocationsLabelled(const std::string& label);
    void ResetAllocationFaults();  // clears all three and restarts the count
    // A test aid, off unless a test turns it on: blocks without the clear flag
    // start filled with 0xA5 and freed blocks are overwritten with 0xDD, so a
    // plugin that relies on fresh memory being zero, or reads a freed block,
    // fails its tests.
    void SetFillPatterns(bool on);

    // --- what plugins told the host --------------------------------------
    std::string LastErrorString() const;  // text of the last SetErrorString ("" if none)
    int ErrorStringCount() const;
    // Test aid: called on the plugin's thread after each SetErrorString has
    // been recorded, with its text; null: none.
    void SetErrorStringObserver(void (*observer)(const char* text));
    int QuerySystemCount() const;
    // EnablePluginFeature calls, and the result the host gives them (default 0).
    int EnableFeatureCount() const;
    uint32_t LastEnabledFeature() const;
    void SetEnableFeatureResult(int32_t result);
    void ResetRecords();

    // Plugin lists handed out by ObtainPluginList and not yet released, and the
    // ObtainPluginList calls since ResetRecords.
    int OutstandingPluginLists() const;
    int ObtainPluginListCount() const;

    // Files TempFileName named that still take room: DeleteTempFile not
    // called, a file under the name, or the file still open in this process
    // though its name is gone. A plugin that forgets one leaves it behind.
    size_t LiveTempFiles() const;
    // A test aid, off unless a test turns it on: TempFileName only gives a
    // fresh name and makes no file, as a host may, so the plugin must create
    // the file itself. DeleteTempFile then deletes whatever stands under a
    // name it gave, since the host holds no file of its own to tell it by.
    void SetTempFileNamesOnly(bool on);

    // --- plugins ------------------------------------------------------------
    // Loads an .opx: finds its header by the magic in its read-only data, checks
    // the value 3, resolves entry points through its resolver and calls
    // InitPlugin with a fresh PluginInfo (hostVersion preset to `hostVersion`).
    // Null with `error` set when it cannot be loaded or InitPlugin returns 0.
    Plugin* Load(const std::string& path, std::string* error = nullptr, int32_t hostVersion = 6);
    // Calls ClosePlugin and unloads; the Plugin pointer becomes invalid.
    void Unload(Plugin* plugin);
    void UnloadAll();
    // Registers a plugin that lives in this process (a test's scripted kestrel,
    // say): it appears in the plugin list under `moduleName`, and
    // OpenPluginFunctions on its PluginInfo gives `functionTable`.
    Plugin* RegisterInProcess(const std::string& moduleName, void* functionTable);
    const std::vector<Plugin*>& Plugins() const;  // in load order
    Plugin* Find(const std::string& moduleName) const;

    // Where to find netrill.opx (or kestrel.opx): the directory named by
    // NETRILL_PLUGIN_PATH; else beside the program or in its ../lib/netrill
    // (an installed program); else beside the platform library this program
    // was linked to (lib/netrill of an installation, the plugins folder of a
    // build). No directory of the build is compiled in.
    static std::string PluginPath(const std::string& fileName);

    struct State;

private:
    Host();
    friend struct HostAccess;
    std::unique_ptr<State> state_;
};

class Plugin {
public:
    PluginInfo& Info();
    int32_t InitResult() const;
    void* Entry(const char* name) const;  // through the plugin's resolver
    template <typename Fn>
    Fn EntryAs(const char* name) const {
        return reinterpret_cast<Fn>(Entry(name));
    }

    // RequirePlugin with these options in one tag-2 item (none: a null tag list).
    int32_t Require(const std::vector<Option>& options);
    // Calls the script command `base.command(args...)`, e.g. ("SetConfig", {tag, val}).
    int32_t CallCommand(const std::string& command, const std::vector<ScriptValue>& args);
    std::string BaseName() const;  // GetBaseTable

    // Opens a file through the plugin's file adapter (mode 4). `replyFlags`
    // receives the word of a tag-1 item when not null. Null when FOpen declines;
    // `reason` then receives the text the plugin gave SetErrorString during the
    // call, or "" when it gave none.
    std::unique_ptr<File> Open(const std::string& name, const std::vector<Option>& options = {},
                               uint32_t* replyFlags = nullptr, uint32_t mode = OpenModeRead,
                               std::string* reason = nullptr);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    Plugin();
    ~Plugin();
};

// An open file; closing (FClose) happens in Close() or the destructor.
class File {
public:
    ~File();
    void* Handle() const { return handle_; }
    int32_t Read(void* buffer, int32_t length);
    int32_t GetC();
    int64_t Seek(int64_t offset, int32_t mode);
    int32_t Eof();
    // FStat; with StatFlagCopyName the host frees the copy after taking the name.
    int32_t Stat(uint32_t flags, int32_t* size, std::string* name);
    // FStat into the caller's record, left as the plugin wrote it. The caller
    // frees a copied name with HostFree.
    int32_t StatRecord(uint32_t flags, FileStatus* status);
    int32_t Close();  // 1; idempotent

    File(Plugin* plugin, void* handle) : plugin_(plugin), handle_(handle) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;

private:
    Plugin* plugin_;
    void* handle_;
};

}  // namespace orvale
