// The entry points behind the entry table that are not the lifecycle: the file
// adapter, which leads to the open and file operations, and the constant
// answers of the write side and of the script library.
#include "plugin/entry_points.h"

#include "config/config.h"
#include "fileio/fileio.h"
#include "plugin/entry.h"

namespace netrill::entries {
namespace {

// Turns the opaque handle Orvale passes back into the HttpFile that the open operation returned;
// no check is made on it.
HttpFile* AsFile(void* handle) { return static_cast<HttpFile*>(handle); }

// The null pair ends the table. SetConfig is the only command a script can call.
const orvale::CommandEntry CommandTable[] = {
    {"SetConfig", &SetConfig},
    {nullptr, nullptr},
};

// Help lines in command order, ended by a null pointer as CommandTable is.
const char* const HelpStrings[] = {
    "netrill.SetConfig(tag$, val) -- configure Netrill plugin",
    nullptr,
};

// GetExtensions answers ExtensionsAnswer only when asked ExtensionsQuestion; every other question
// gets 0.
constexpr int32_t ExtensionsQuestion = 2;
constexpr int32_t ExtensionsAnswer = 4;

}  // namespace

// The qualified name reaches the open operation in netrill rather than this wrapper of the same
// name in netrill::entries.
void* FOpen(const char* name, uint32_t mode, orvale::TagItem* tags) noexcept {
    return netrill::FOpen(name, mode, tags);
}

int32_t FClose(void* file) noexcept { return CloseFile(AsFile(file)); }

int32_t FRead(void* file, void* buffer, int32_t length) noexcept { return ReadFile(AsFile(file), buffer, length); }

int32_t FGetC(void* file) noexcept { return GetCharacter(AsFile(file)); }

int64_t FSeek(void* file, int64_t offset, int32_t mode) noexcept { return SeekFile(AsFile(file), offset, mode); }

int32_t FEof(void* file) noexcept { return EndOfFile(AsFile(file)); }

int32_t FStat(void* file, uint32_t flags, orvale::FileStatus* status) noexcept {
    return StatFile(AsFile(file), flags, status);
}

// Arguments are ignored and 0 is returned, so a write through the adapter moves no bytes.
int32_t FWrite(void*, const void*, int32_t) noexcept { return 0; }

int32_t FPutC(void*, int32_t) noexcept { return 0; }

int32_t FFlush(void*) noexcept { return 0; }

int32_t Stat(const char*, orvale::FileStatus*) noexcept { return 0; }

const char* GetBaseTable() noexcept { return "netrill"; }

const orvale::CommandEntry* GetCommands() noexcept { return CommandTable; }

const void* GetConstants() noexcept { return nullptr; }

const char* const* GetHelpStrings() noexcept { return HelpStrings; }

int32_t GetExtensions(int32_t question) noexcept { return question == ExtensionsQuestion ? ExtensionsAnswer : 0; }

// Nothing is set up per script state, so InitLibrary answers 0 and FreeLibrary has nothing to
// free.
int32_t InitLibrary(orvale::ScriptState*) noexcept { return 0; }

void FreeLibrary(orvale::ScriptState*) noexcept {}

}  // namespace netrill::entries
