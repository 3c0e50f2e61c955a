// Calling a loaded plugin: require options, script commands and the file
// adapter's entry points.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host_state.h"

namespace orvale {
namespace {

// Orvale calls a plugin from one thread. A second thread that calls in while
// a first is inside does not merely race: netrill's opener waits on one reply
// port for every worker, and two openers waiting there take each other's
// replies and wait for ever. Debug builds stop at the second caller and say
// why; release builds trust the caller, as Orvale's plugins do.
class OneCallerInside {
public:
    OneCallerInside() {
#ifndef NDEBUG
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id none;
        if (depth_ == 0 && !owner_.compare_exchange_strong(none, self)) {
            std::fprintf(stderr,
                         "orvale host: a plugin was called from a second thread while another call was inside it; "
                         "the host calls a plugin from one thread at a time\n");
            std::abort();
        }
        ++depth_;
#endif
    }
    ~OneCallerInside() {
#ifndef NDEBUG
        if (--depth_ == 0) owner_.store(std::thread::id());
#endif
    }
    OneCallerInside(const OneCallerInside&) = delete;
    OneCallerInside& operator=(const OneCallerInside&) = delete;

#ifndef NDEBUG
private:
    static inline std::atomic<std::thread::id> owner_{};
    static inline thread_local int depth_ = 0;
#endif
};

}  // namespace

Plugin::Plugin() : impl_(std::make_unique<Impl>()) {}

Plugin::~Plugin() = default;

PluginInfo& Plugin::Info() { return impl_->info; }

int32_t Plugin::InitResult() const { return impl_->initResult; }

void* Plugin::Entry(const char* name) const {
    return impl_->resolve != nullptr ? impl_->resolve(name) : nullptr;
}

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
    OneCallerInside inside;
    if (impl_->entries.requirePlugin == nullptr) return -1;
    if (options.empty()) return impl_->entries.requirePlugin(nullptr, nullptr, nullptr, nullptr, nullptr);
    std::vector<RequireOption> records = OptionRecords(options);
    TagItem tags[] = {{TagRequireOptions, reinterpret_cast<uintptr_t>(records.data())}, {TagEnd, 0}};
    return impl_->entries.requirePlugin(nullptr, nullptr, nullptr, nullptr, tags);
}

// `command` is the command's name, or "base.name" with the plugin's base name.
// -1 when the plugin has no such command.
int32_t Plugin::CallCommand(const std::string& command, const std::vector<ScriptValue>& args) {
    OneCallerInside inside;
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

std::unique_ptr<File> Plugin::Open(const std::string& name, const std::vector<Option>& options,
                                   uint32_t* replyFlags, uint32_t mode, std::string* reason) {
    if (reason != nullptr) reason->clear();
    if (impl_->entries.fopen == nullptr) return nullptr;
    OneCallerInside inside;
    std::vector<RequireOption> records = OptionRecords(options);
    uint32_t flags = 0;
    std::vector<TagItem> tags;
    if (!records.empty()) tags.push_back({TagOpenOptions, reinterpret_cast<uintptr_t>(records.data())});
    if (replyFlags != nullptr) tags.push_back({TagReplyFlags, reinterpret_cast<uintptr_t>(&flags)});
    tags.push_back({TagEnd, 0});
    Host& host = Host::Instance();
    const int errorStringsBefore = host.ErrorStringCount();
    void* handle = impl_->entries.fopen(name.c_str(), mode, tags.data());
    if (replyFlags != nullptr) *replyFlags = flags;
    if (handle == nullptr) {
        if (reason != nullptr && host.ErrorStringCount() != errorStringsBefore) *reason = host.LastErrorString();
        return nullptr;
    }
    ++impl_->openFiles;
    return std::make_unique<File>(this, handle);
}

File::~File() { Close(); }

int32_t File::Read(void* buffer, int32_t length) {
    OneCallerInside inside;
    auto read = plugin_->impl_->entries.fread;
    return read != nullptr && handle_ != nullptr ? read(handle_, buffer, length) : -1;
}

int32_t File::GetC() {
    OneCallerInside inside;
    auto getc = plugin_->impl_->entries.fgetc;
    return getc != nullptr && handle_ != nullptr ? getc(handle_) : -1;
}

int64_t File::Seek(int64_t offset, int32_t mode) {
    OneCallerInside inside;
    auto seek = plugin_->impl_->entries.fseek;
    return seek != nullptr && handle_ != nullptr ? seek(handle_, offset, mode) : -1;
}

int32_t File::Eof() {
    OneCallerInside inside;
    auto eof = plugin_->impl_->entries.feof;
    return eof != nullptr && handle_ != nullptr ? eof(handle_) : -1;
}

int32_t File::StatRecord(uint32_t flags, FileStatus* status) {
    OneCallerInside inside;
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
    OneCallerInside inside;
    auto close = plugin_->impl_->entries.fclose;
    int32_t result = close != nullptr ? close(handle_) : 1;
    handle_ = nullptr;
    --plugin_->impl_->openFiles;
    return result;
}

}  // namespace orvale
