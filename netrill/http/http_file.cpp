// The per-file record: one cleared host block holding the record and the URL
// right behind it.
#include "http/http_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "http/url.h"
#include "plugin/plugin_state.h"
#include "plugin/trace.h"

namespace netrill {
namespace {

// Points the file's text row at its own buffer, holding a copy of the
// plugin-wide text (cut to the buffer, which is never smaller).
void OwnTextRow(HttpFile* file, ConfigRow row, char* buffer) {
    const char* pluginWide = ConfigTable[row].buffer;
    if (pluginWide != nullptr) {
        std::strncpy(buffer, pluginWide, FileTextSettingSize - 1);
        buffer[FileTextSettingSize - 1] = '\0';
    }
    file->config[row].buffer = buffer;
}

}  // namespace

HttpFile* CreateHttpFile(const char* url) {
    const size_t urlLength = std::strlen(url);
    // The URL, then the copy to show (see MaskPassword for its size).
    const size_t texts = (urlLength + 1) + (3 * urlLength + MaskGrowth + 1);
    void* block = host::Alloc(sizeof(HttpFile) + texts, host::Clear::Yes, "httpfile");
    if (block == nullptr) return nullptr;
    // Value-initialised: every field 0, null or empty, the atomics included.
    HttpFile* file = new (block) HttpFile{};
    std::memcpy(file->config, ConfigTable, sizeof file->config);
    OwnTextRow(file, RowProxy, file->proxy);
    OwnTextRow(file, RowUserAgent, file->userAgent);
    // The block has room for the whole URL from urlText on.
    char* text = file->urlText;
    std::memcpy(text, url, urlLength + 1);
    file->url = text;
    char* shown = text + urlLength + 1;
    MaskPassword(url, shown);
    file->shownUrl = shown;
    return file;
}

void FailReason(HttpFile* file, const char* format, ...) {
    char reason[OpenReasonSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    Trace("%s", reason);
    if (file->openReason[0] == '\0') std::memcpy(file->openReason, reason, sizeof reason);
}

void FreeHttpFile(HttpFile* file) {
    if (file == nullptr) return;
    platform::DeleteEvent(file->dataEvent);
    file->~HttpFile();
    host::Free(file);
}

}  // namespace netrill
