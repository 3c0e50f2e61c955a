// The file adapter's operations: open, read, seek, end-of-file, status and close.
#pragma once

#include <cstdint>

#include "orvale/records.h"

namespace netrill {

struct HttpFile;

// Opens a URL: the HttpFile as the handle, or null when declined or failed.
void* FOpen(const char* name, uint32_t mode, orvale::TagItem* tags);           // FOpen
int32_t ReadFile(HttpFile* file, void* destination, int32_t length);           // FRead
int32_t GetCharacter(HttpFile* file);                                          // FGetC
int64_t SeekFile(HttpFile* file, int64_t offset, int32_t mode);                // FSeek
int32_t EndOfFile(HttpFile* file);                                             // FEof
int32_t StatFile(HttpFile* file, uint32_t flags, orvale::FileStatus* status);  // FStat
int32_t CloseFile(HttpFile* file);                                             // FClose

}  // namespace netrill
