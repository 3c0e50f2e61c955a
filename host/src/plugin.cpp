// Calling a loaded plugin: require options, script commands and the file
// adapter's entry points.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host_state.h"

namespace orvale {
namespace {

// Who may be inside a plugin at once. Opens, reads, seeks, stats and closes
// of files (FileCall) may run on several threads together: netrill waits for
// each of its workers on a port of that worker's own. A require or a script
// command (SettingsCall) changes plugin-wide settings that every open copies,
// so it must not overlap any other call. Debug builds stop at a caller that
// breaks this and say why; release builds trust the caller, as Orvale's
// plugins do. A thread already inside may call again (a nested call).
enum class CallKind { FileCall, SettingsCall };

class CallersInside {
public:
    explicit CallersInside(CallKind kind) {
#ifndef NDEBUG
        if (depth_++ > 0) return;
        kind_ = kind;
        std::lock_guard<std::mutex> lock(mutex_);
        const bool settingsInside = settingsCaller_ != std::thread::id();
        if (settingsInside || (kind == CallKind::SettingsCall && fileCallers_ > 0)) {
            std::fprintf(stderr,
                         "orvale host: a plugin was called from a second thread while another call was inside it; "
                         "only calls on files may overlap, never a require or a command\n");
            std::abort();
        }
        if (kind == CallKind::SettingsCall) {
            settingsCaller_ = std::this_thread::get_id();
        } else {
            ++fileCallers_;
        }
#else
        (void)kind;
#endif
    }
    ~CallersInside() {
#ifndef NDEBUG
        if (--depth_ > 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (kind_ == CallKind::SettingsCall) {
            settingsCaller_ = std::thread::id();
        } else {
            --fileCallers_;
        }
#endif
    }
    CallersInside(const CallersInside&) = delete;
    CallersInside& operator=(const CallersInside&) = delete;

#ifndef NDEBUG
private:
    static inline std::mutex mutex_;
    static inline std::thread::id settingsCaller_{};  // under mutex_
    static inline int fileCallers_ = 0;               // threads inside with file calls, under mutex_
    static inline thread_local int depth_ = 0;
    CallKind kind_ = CallKind::FileCall;  // this thread's outermost call
#endif
};

}  // namespace

Plugin::Plugin() : impl_(std::make_unique<Impl>()) {}

Plugin::~Plugin() = default;

PluginInfo& Plugin::Info() { return impl_->info; }

int32_t Plugin::InitResult() const { return impl_->initResult; }

void* Plugin::Entry(const char* name) const { return impl_->resolve != nullptr ? impl_->resolve(name) : nullptr; }

std::string Plugin::BaseName() const {
    if (impl_->entries.getBaseTable == nullptr) return {};
    const char* base = impl_->entries.getBaseTable();
    return base != nullptr ? base : "";
}

namespace {

// Orvale's option records for `options`, linked in order. Their texts point
// into `options`, which must outlive them.
std::vector<RequireOption> OptionRecords(const std::vector<Option>& options) {
    std::vector<RequireOption> records(options.size());
    for (size_t i = 0; i < options.size(); ++i) {
        const ScriptValue& value = options[i].value;
        records[i].next = i + 1 < options.size() ? &records[i + 1] : nullptr;
        records[i].key = options[i].key.c_str();
        records[i].text = value.kind == ScriptValue::Kind::String ? value.text.c_str() : nullptr;
        records[i].unused = 0;
        records[i].number = value.kind == ScriptValue::Kind::Number ? value.number : 0;
    }
    return records;
}

}  // namespace

int32_t Plugin::Require(const std::vector<Option>& options) {
    CallersInside inside(CallKind::SettingsCall);
    if (impl_->entries.requirePlugin == nullptr) return -1;
    if (options.empty()) return impl_->entries.requirePlugin(nullptr, nullptr, nullptr, nullptr, nullptr);
    std::vector<RequireOption> records = OptionRecords(options);
    TagItem tags[] = {{TagRequireOptions, reinterpret_cast<uintptr_t>(records.data())}, {TagEnd, 0}};
    return impl_->entries.requirePlugin(nullptr, nullptr, nullptr, nullptr, tags);
}

// `command` is the command's name, or "base.name" with the plugin's base name.
// -1 when the plugin has no such command.
int32_t Plugin::CallCommand(const std::string& command, const std::vector<ScriptValue>& args) {
    CallersInside inside(CallKind::SettingsCall);
    std::string name = command;
    size_t dot = command.find('.');
    if (dot != std::string::npos) {
        if (command.compare(0, dot, BaseName()) != 0) return -1;
        name = command.substr(dot + 1);
    }
    if (impl_->entries.getCommands == nullptr) return -1;
    for (const CommandEntry* entry = impl_->entries.getCommands(); entry != nullptr && entry->name != nullptr;
         ++entry) {
        if (name == entry->name && entry->function != nullptr) {
            ScriptCall call(args);
            return entry->function(call.State());
        }
    }
    return -1;
}

std::unique_ptr<File> Plugin::Open(const std::string& name, const std::vector<Option>& options, uint32_t* replyFlags,
                                   uint32_t mode, std::string* reason) {
    if (reason != nullptr) reason->clear();
    if (impl_->entries.fopen == nullptr) return nullptr;
    CallersInside inside(CallKind::FileCall);
    std::vector<RequireOption> records = OptionRecords(options);
    uint32_t flags = 0;
    std::vector<TagItem> tags;
    if (!records.empty()) tags.push_back({TagOpenOptions, reinterpret_cast<uintptr_t>(records.data())});
    if (replyFlags != nullptr) tags.push_back({TagReplyFlags, reinterpret_cast<uintptr_t>(&flags)});
    tags.push_back({TagEnd, 0});
    ErrorCapture capture;
    void* handle = impl_->entries.fopen(name.c_str(), mode, tags.data());
    if (replyFlags != nullptr) *replyFlags = flags;
    if (handle == nullptr) {
        if (reason != nullptr && capture.Given()) *reason = capture.Text();
        return nullptr;
    }
    ++impl_->openFiles;
    return std::make_unique<File>(this, handle);
}

File::~File() { Close(); }

int32_t File::Read(void* buffer, int32_t length) {
    CallersInside inside(CallKind::FileCall);
    auto read = plugin_->impl_->entries.fread;
    return read != nullptr && handle_ != nullptr ? read(handle_, buffer, length) : -1;
}

int32_t File::GetC() {
    CallersInside inside(CallKind::FileCall);
    auto getc = plugin_->impl_->entries.fgetc;
    return getc != nullptr && handle_ != nullptr ? getc(handle_) : -1;
}

int64_t File::Seek(int64_t offset, int32_t mode) {
    CallersInside inside(CallKind::FileCall);
    auto seek = plugin_->impl_->entries.fseek;
    return seek != nullptr && handle_ != nullptr ? seek(handle_, offset, mode) : -1;
}

int32_t File::Eof() {
    CallersInside inside(CallKind::FileCall);
    auto eof = plugin_->impl_->entries.feof;
    return eof != nullptr && handle_ != nullptr ? eof(handle_) : -1;
}

int32_t File::StatRecord(uint32_t flags, FileStatus* status) {
    CallersInside inside(CallKind::FileCall);
    auto stat = plugin_->impl_->entries.fstat;
    return stat != nullptr && handle_ != nullptr ? stat(handle_, flags, status) : -1;
}

int32_t File::Stat(uint32_t flags, int32_t* size, std::string* name) {
    FileStatus status{};
    int32_t result = StatRecord(flags, &status);
    if (size != nullptr) *size = status.size;
    if (name != nullptr) *name = status.name != nullptr ? status.name : "";
    // The copy is Orvale's to free, whatever the result.
    if ((flags & StatFlagCopyName) != 0 && status.name != nullptr) {
        FreeHostBlock(const_cast<char*>(status.name));
    }
    return result;
}

int32_t File::Close() {
    if (handle_ == nullptr) return 1;
    CallersInside inside(CallKind::FileCall);
    auto close = plugin_->impl_->entries.fclose;
    int32_t result = close != nullptr ? close(handle_) : 1;
    handle_ = nullptr;
    --plugin_->impl_->openFiles;
    return result;
}

}  // namespace orvale
