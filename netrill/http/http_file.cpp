// The per-file record: one cleared host block holding the record and the URL
// right behind it.
#include "http/http_file.h"

#include <cstring>
#include <new>

#include "plugin/plugin_state.h"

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
    void* block = host::Alloc(sizeof(HttpFile) + urlLength + 1, host::Clear::Yes, "httpfile");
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
    return file;
}

void FreeHttpFile(HttpFile* file) {
    if (file == nullptr) return;
    file->~HttpFile();
    host::Free(file);
}

}  // namespace netrill
