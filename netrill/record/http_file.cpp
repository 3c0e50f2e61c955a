// The per-file record: one cleared host block holding the record and the URL
// right behind it.
#include "record/http_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/plugin_state.h"
#include "base/trace.h"
#include "exchange/conversation.h"
#include "http/url.h"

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
    file->settings.config[row].buffer = buffer;
}

// Room for a URL and, behind it, its shown form (see MaskPassword).
size_t TextsSize(size_t urlLength) { return (urlLength + 1) + (3 * urlLength + MaskGrowth + 1); }

// Copies `url` to `texts` and its shown form behind it; the shown form.
const char* CopyWithShown(const char* url, size_t urlLength, char* texts) {
    std::memcpy(texts, url, urlLength + 1);
    char* shown = texts + urlLength + 1;
    MaskPassword(url, shown);
    return shown;
}

}  // namespace

HttpFile* CreateHttpFile(const char* url) {
    const size_t urlLength = std::strlen(url);
    void* block = host::Alloc(sizeof(HttpFile) + TextsSize(urlLength), host::Clear::Yes, "httpfile");
    if (block == nullptr) return nullptr;
    // Value-initialised: every field 0, null or empty, the atomics included.
    HttpFile* file = new (block) HttpFile{};
    std::memcpy(file->settings.config, ConfigTable, sizeof file->settings.config);
    OwnTextRow(file, RowProxy, file->settings.proxy);
    OwnTextRow(file, RowUserAgent, file->settings.userAgent);
    OwnTextRow(file, RowNoProxy, file->settings.noProxy);
    OwnTextRow(file, RowHttpsProxy, file->settings.httpsProxy);
    file->settings.offset = thePlugin.offset;
    // The block has room for the whole URL from urlText on.
    file->request.shownUrl = CopyWithShown(url, urlLength, file->urlText);
    file->request.url = file->urlText;
    file->request.redirectsLeft = MaxRedirects;
    return file;
}

bool SetRedirectUrl(HttpFile* file, const char* location) {
    const size_t length = std::strlen(location);
    char* block = static_cast<char*>(host::Alloc(TextsSize(length), host::Clear::No, "kestrelurl"));
    if (block == nullptr) return false;
    host::Free(file->request.redirectUrl);
    file->request.redirectUrl = block;
    file->request.shownRedirect = CopyWithShown(location, length, block);
    file->request.url = block;
    return true;
}

void FailReason(HttpFile* file, const char* format, ...) {
    char reason[OpenReasonSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    ReasonText{file->request.openReason, sizeof file->request.openReason}.Give("%s", reason);
}

void FreeHttpFile(HttpFile* file) {
    if (file == nullptr) return;
    platform::DeleteEvent(file->sync.dataEvent);
    host::Free(file->request.redirectUrl);
    FreeKeptRoute(file->link.route);
    file->~HttpFile();
    host::Free(file);
}

}  // namespace netrill
