// The words for each way a download can end. The worker keeps the result code
// and the system's error number; the texts are made from them, and from the
// file's own settings, only when someone asks.
#include "download/end_reason.h"

#include <cstdio>
#include <cstring>

#include "base/result.h"
#include "http/body_parser.h"
#include "http/resume_policy.h"
#include "platform/platform.h"
#include "record/http_file.h"

namespace netrill {
namespace {

// Room for the system's words for an error number, as ErrorNumberText fills them.
constexpr size_t SystemTextSize = 128;

// The directory part of the temporary file's name, without the last slash.
void TempDirectory(const HttpFile* file, char* out, size_t size) {
    const char* slash = std::strrchr(file->store.tempFileName, '/');
    // Takes everything before the last slash, cut to size - 1 bytes: "/tmp/a.part" gives "/tmp".
    size_t length = slash != nullptr ? static_cast<size_t>(slash - file->store.tempFileName) : 0;
    if (length >= size) length = size - 1;
    std::memcpy(out, file->store.tempFileName, length);
    out[length] = '\0';
    // An empty directory part still names a place: "/a.part" gives "/", and a name with no slash
    // at all gives ".".
    if (length == 0) std::snprintf(out, size, "%s", slash != nullptr ? "/" : ".");
}

void DescribeWriteFailure(const HttpFile* file, char* out, size_t size) {
    char directory[TempFileNameSize];
    TempDirectory(file, directory, sizeof directory);
    // A full disk gets its own words; any other error number is spelled out by the platform's text
    // for it.
    if (file->end.systemError == platform::DosENOSPC) {
        std::snprintf(out, size, "no space left for the temporary file in %s", directory);
        return;
    }
    char system[SystemTextSize];
    std::snprintf(out, size, "the temporary file in %s could not be written: %s", directory,
                  platform::ErrorNumberText(file->end.systemError, system, sizeof system));
}

void DescribeReceiveFailure(const HttpFile* file, char* out, size_t size) {
    // A reset connection is named plainly; every other receive error carries the system's text for
    // its number.
    if (file->end.systemError == platform::SockECONNRESET) {
        std::snprintf(out, size, "the connection was reset");
        return;
    }
    char system[SystemTextSize];
    std::snprintf(out, size, "receive error: %s",
                  platform::ErrorNumberText(file->end.systemError, system, sizeof system));
}

}  // namespace

void DescribeStoreReadFailure(const HttpFile* file, int32_t error, char* out, size_t size) {
    char directory[TempFileNameSize];
    TempDirectory(file, directory, sizeof directory);
    char system[SystemTextSize];
    std::snprintf(out, size, "the temporary file in %s could not be read: %s", directory,
                  platform::ErrorNumberText(error, system, sizeof system));
}

void DescribeTempFileFailure(const HttpFile* file, const char* what, int32_t error, char* out, size_t size) {
    // Stays empty when no temporary file was named, so the text then reads just `what` and the
    // error.
    char where[TempFileNameSize + 4] = "";
    if (file->store.tempFileName[0] != '\0') {
        char directory[TempFileNameSize];
        TempDirectory(file, directory, sizeof directory);
        std::snprintf(where, sizeof where, " in %s", directory);
    }
    char system[SystemTextSize] = "";
    // An error of 0 adds nothing; otherwise the words are kept two bytes shorter than `system`,
    // which leaves room for the ": " before them.
    if (error != 0) {
        char words[SystemTextSize - 2];
        std::snprintf(system, sizeof system, ": %s", platform::ErrorNumberText(error, words, sizeof words));
    }
    std::snprintf(out, size, "%s%s%s", what, where, system);
}

uint64_t StoredBytes(const HttpFile* file) {
    // A download through kestrel is counted in delegatedReceived, any other in bytesReceived.
    return file->useKestrel ? file->counts.delegatedReceived : file->counts.bytesReceived;
}

namespace {

void DescribeCode(const HttpFile* file, Result code, char* out, size_t size) {
    const bool delegated = file->useKestrel;
    // Codes with fixed words are answered here; the rest fall through to kestrel's text, then
    // kestrel's number, then the host's number for the code.
    switch (code) {
        case Result::Ok: std::snprintf(out, size, "complete"); return;
        case Result::ShortWrite: return DescribeWriteFailure(file, out, size);
        case Result::ReceiveFailed: return DescribeReceiveFailure(file, out, size);
        case Result::ReceiveTimeout:
            // The limit shown is the file's own timeout setting, read when the words are asked
            // for.
            std::snprintf(out, size, "no data for %d ms", static_cast<int>(FileSetting(file, RowTimeout)));
            return;
        case Result::ConnectionClosed:
            // The words depend on whether the file went through kestrel.
            std::snprintf(out, size, delegated ? "kestrel ended the transfer" : "the connection closed");
            return;
        case Result::ChunkLineTooLong:
            std::snprintf(out, size, "a chunk-size line longer than %u characters",
                          static_cast<unsigned>(ChunkLineSize - 1));
            return;
        // A RAM buffer holds exactly the announced length.
        case Result::Overrun: std::snprintf(out, size, "more data than the announced length"); return;
        case Result::MalformedChunkLine: std::snprintf(out, size, "a malformed chunk-size line"); return;
        case Result::ChunkTooLong: std::snprintf(out, size, "a chunk is longer than its size line says"); return;
        case Result::PartEndedShort: std::snprintf(out, size, "%s", PartEndedShortText); return;
        case Result::PartTooLong: std::snprintf(out, size, "%s", PartTooLongText); return;
        case Result::PartRefused: std::snprintf(out, size, "a part of the body could not be fetched"); return;
        default: break;
    }
    // For a delegated file, kestrel's stored reason names any code not handled above,
    // Result::Kestrel included.
    if (delegated && file->end.kestrelReason[0] != '\0') {
        std::snprintf(out, size, "%s", file->end.kestrelReason);
        return;
    }
    if (code == Result::Kestrel) {
        std::snprintf(out, size, "kestrel reported error %d", static_cast<int>(file->end.kestrelError));
        return;
    }
    // Last resort: the code's number as the host knows it.
    std::snprintf(out, size, "error %d", static_cast<int>(HostNumberOf(code)));
}

}  // namespace

void DescribeDownloadEnd(const HttpFile* file, Result code, char* out, size_t size) {
    DescribeCode(file, code, out, size);
    // What the worker found out after the end itself: why it could not resume, or how that went.
    if (code != Result::Ok && file->end.note[0] != '\0') {
        // The note goes after "; " only when those two characters and the end byte fit; snprintf
        // cuts the note itself to what is left, so with size 10 and 7 used, only "; " fits.
        const size_t used = std::strlen(out);
        if (used + 2 < size) std::snprintf(out + used, size - used, "; %s", file->end.note);
    }
}

void DescribeEarlyEnd(const HttpFile* file, char* out, size_t size) {
    char reason[TempFileNameSize + 64];
    // The recorded end result is described with its note, cut to this buffer's size.
    DescribeDownloadEnd(file, file->end.result, reason, sizeof reason);
    const unsigned long long stored = StoredBytes(file);
    // A content length of 0 stands for an unknown length, so only the stored count is given:
    // "after 500 of 1000 bytes" against "after 500 bytes".
    if (file->framing.contentLength != 0) {
        std::snprintf(out, size, "the body ended early after %llu of %llu bytes: %s", stored,
                      static_cast<unsigned long long>(file->framing.contentLength), reason);
    } else {
        std::snprintf(out, size, "the body ended early after %llu bytes: %s", stored, reason);
    }
}

}  // namespace netrill
