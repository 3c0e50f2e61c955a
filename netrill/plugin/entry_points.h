// The entry points Orvale reaches through the entry table, other than the
// lifecycle ones of entry.h. Signatures are those Orvale calls with; arguments
// the plugin does not use stay unnamed.
#pragma once

#include <cstdint>

#include "orvale/records.h"

namespace netrill::entries {

// The file adapter. These hand their arguments to the open and file operations
// unchanged and return their results unchanged.
void* FOpen(const char* name, uint32_t mode, orvale::TagItem* tags) noexcept;
int32_t FClose(void* file) noexcept;
int32_t FRead(void* file, void* buffer, int32_t length) noexcept;
// One byte read through FRead's operation: 0..255, or -1 when no byte came.
int32_t FGetC(void* file) noexcept;
int64_t FSeek(void* file, int64_t offset, int32_t mode) noexcept;
int32_t FEof(void* file) noexcept;
int32_t FStat(void* file, uint32_t flags, orvale::FileStatus* status) noexcept;

// Files are read-only: the write side does nothing and answers 0.
int32_t FWrite(void*, const void*, int32_t) noexcept;
int32_t FPutC(void*, int32_t) noexcept;
int32_t FFlush(void*) noexcept;
int32_t Stat(const char*, orvale::FileStatus*) noexcept;

// The script library: base name "netrill", one command, its help text, no
// constants.
const char* GetBaseTable() noexcept;
const orvale::CommandEntry* GetCommands() noexcept;
const void* GetConstants() noexcept;
const char* const* GetHelpStrings() noexcept;
// 4 for the question 2, 0 for every other.
int32_t GetExtensions(int32_t question) noexcept;
int32_t InitLibrary(orvale::ScriptState*) noexcept;
void FreeLibrary(orvale::ScriptState*) noexcept;

}  // namespace netrill::entries
