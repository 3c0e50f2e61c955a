// The per-file record. Its address is the handle Orvale holds for an open URL;
// it carries the file's settings, connection, download state, store and locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "exchange/route.h"
#include "platform/platform.h"

namespace netrill {

struct TcpConnection;
struct WorkerHandle;

constexpr size_t TempFileNameSize = 1024;
constexpr size_t FileTextSettingSize = 1024;
constexpr size_t OpenReasonSize = 512;
constexpr size_t KestrelReasonSize = 256;
constexpr size_t EndNoteSize = 512;
// The most a load at full speed takes from the connection at once.
constexpr uint32_t StraightLoadSize = 256 * 1024;

// Fields in their fixed order. "Flag" fields are 32-bit words used as 0 / nonzero.
//
// Sharing between Orvale's task (the reader) and the file's worker: once FOpen
// has returned, the worker changes `client`, the fill counters and positions of
// the stores, `chunkTotal` and `ramFill` only under `stateLock`. `downloadDone`
// and `chunkedDone` change once, from 0 to 1, and are read without the lock, so
// they are atomic: the worker's release store publishes everything it stored
// before, and the reader's acquire load sees it. How the download ended
// (`workerResult`, `workerError`, the byte counters) is written before
// `downloadDone` and only read once it is seen.
struct HttpFile {
    int32_t fileMode;
    int32_t useKestrel;
    // 1 while this delegated file keeps the open gate shut (TakeOpenGate);
    // written by the opener, read by the close.
    int32_t holdsOpenGate;
    TcpConnection* client;  // the file's connection, null when there is none
    // The body's length when it fits 32 bits, else 0; the whole length is
    // `announcedLength` (set both through SetBodyLength).
    uint32_t contentLength;
    uint32_t chunkTotal;
    int32_t chunked;
    std::atomic<int32_t> chunkedDone;
    uint8_t* ramBuffer;
    uint32_t ramFill;
    uint8_t* ioBuffer;
    uint32_t ioBufferFill;
    uint32_t ioBufferOffset;
    uint8_t* streamBuffer;
    int32_t streamUsed;
    uint32_t streamReadPos;
    uint32_t position;
    uint32_t delegatedReceived;
    uint32_t streamSize;
    const char* url;  // urlText; once a redirect handed the file to kestrel, the Location it fetches
    void* kestrelHandle;
    platform::SignalSemaphore* stateLock;
    platform::SignalSemaphore* apiLock;
    WorkerHandle* workerSelf;
    WorkerHandle* worker;
    char tempFileName[TempFileNameSize];
    char proxy[FileTextSettingSize];
    char userAgent[FileTextSettingSize];
    platform::FileHandle* tempFile;
    std::atomic<int32_t> downloadDone;
    int32_t workerResult;
    int32_t workerError;  // the system's error number behind workerResult (a failed receive or write), else 0
    uint32_t bytesReceived;
    uint32_t lagCounter;
    // The system's error number of a read of the temporary file that failed
    // during the current FRead, else 0; the reader's own, under apiLock.
    int32_t storeReadError;
    // How often the worker's count of stored bytes (bytesReceived, or
    // delegatedReceived) passed 2^32: a stream has no size limit, and the
    // reasons it gives name the whole count. Written with the count.
    uint32_t storedWraps;
    ConfigEntry config[ConfigRowCount];
    // Socket library handles, one per thread. The opener opens its own into
    // `socketBase`/`socketIface` and keeps a copy in the opener* pair; once
    // the worker starts, `socketBase`/`socketIface` are the worker's, which it
    // opens and closes itself, and only the opener* pair is the opener's to
    // close (at the end of the open, or at FClose).
    platform::Library* socketBase;
    platform::Library* openerSocketBase;
    platform::Interface* socketIface;
    platform::Interface* openerSocketIface;
    // 1 when the head announced the length, so that a Content-Length of 0 is
    // an empty body rather than an unknown one.
    int32_t lengthAnnounced;
    // 1 when the body has neither a length nor chunked coding: the server's
    // close of the connection ends it.
    int32_t endsAtClose;
    // Raised by the worker when the download ends, and when it has stored up
    // to `readerWakeAt` (the body position a waiting reader needs, set under
    // stateLock): a reader waiting for bytes goes on at once, and is not woken
    // for every piece before it has what it waits for.
    platform::Event* dataEvent;
    uint32_t readerWakeAt;
    // Why the open failed, in words; the first reason given wins.
    char openReason[OpenReasonSize];
    // kestrel's words for how a delegated transfer failed after the open,
    // written by the worker before `downloadDone`; "" when it gave none.
    char kestrelReason[KestrelReasonSize];
    // 1 when the worker's transfer ended with 1000 because a chunk-size line
    // did not fit its 1024 bytes, not because a store overran; written by
    // the worker before `downloadDone`.
    int32_t chunkLineTooLong;
    // The URL with any password shown as "***", for messages and the trace.
    const char* shownUrl;
    // The body's whole length as the head announced it or kestrel reported
    // it, 0 when unknown: beyond 4 GiB - 1 (up to 2^63 - 1) only for a stream,
    // whose contentLength is then 0 and which the reader treats as of unknown
    // size. The worker's counted transfer and its end use it. Written once,
    // before the worker and the reader share it: by the opener's head before
    // the worker starts, or, delegated, by the worker before it releases the
    // opener (SignalStarted); read-only after that, so it needs no lock.
    uint64_t announcedLength;
    // A redirect to https:// hands the file to kestrel: this host block
    // ("kestrelurl") then holds the Location kestrel fetches, which `url`
    // points at, and its shown form, `shownRedirect`; freed with the record.
    // Null for any other file.
    char* redirectUrl;
    const char* shownRedirect;
    // Of the redirects an open may follow, those not followed yet; kestrel may
    // follow no more.
    int32_t redirectsLeft;
    // The "noproxy" text of this file: the hosts its requests reach without
    // the proxy.
    char noProxy[FileTextSettingSize];
    // The "httpsproxy" text of this file: the proxy kestrel takes for its
    // https:// and ftp:// requests.
    char httpsProxy[FileTextSettingSize];
    // The file's "offset" whole: where in the resource its content starts.
    // Its row in `config` holds at most 2^31 - 1.
    uint64_t offset;
    // Body bytes the worker drops before it stores any: the offset, when the
    // server answered it with the whole body. Set by the open before the
    // worker starts; the worker's alone after that.
    uint64_t skipLeft;
    // The route of the answer the file took and the identity of the
    // resource it reached ("route"): the pool key its connection is kept
    // under, and, when `resumable`, the way back for the rest of the body.
    // Null for a delegated file. Made by the open, read by the worker, freed
    // with the record.
    KeptRoute* route;
    // What the worker adds to the reason its download ended with: why it could
    // not resume, or how its resumes went; "" for nothing. Written by the
    // worker before `downloadDone`.
    char endNote[EndNoteSize];
    // At full speed, the block a load for the temporary file is received into
    // before its one write ("stageblock", StraightLoadSize bytes); null
    // otherwise. The worker's alone; freed with the store.
    uint8_t* stageBlock;
    // The free bytes of the ring a worker waiting for room needs before the
    // reader wakes it (a whole load), set under stateLock; 0: wake on any room.
    uint32_t roomWanted;
    // How long the server lets the connection wait for another request, in
    // seconds: 0 when its answer does not let it be kept (Connection: close,
    // HTTP/1.0 without keep-alive, a body not read as the server framed it).
    // Set by the open from the head it accepted.
    uint32_t keepSeconds;
    // The exact length of a chunked body whose answer's Content-Range gave
    // it, the bytes to drop included: its chunks must add up to it. 0 when
    // the chunks alone tell where the body ends. Set by the open.
    uint64_t partCount;
    char urlText[1];  // the URL, then shownUrl; the record is allocated with room for both
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));

// Allocates a cleared record ("httpfile") with room for `url` behind it, copies
// the plugin-wide configuration into `config` with the text rows pointing
// at the record's own buffers (holding copies of the plugin-wide texts), points
// `url` at `urlText` and copies the URL there. Null when memory is short.
HttpFile* CreateHttpFile(const char* url);
// Makes `location` the URL the file is fetched from, in a "kestrelurl" block
// (`redirectUrl`, with `shownRedirect`); `shownUrl` keeps naming the URL
// opened. False when memory is short, with the file unchanged.
bool SetRedirectUrl(HttpFile* file, const char* location);
// Frees the record itself, its data event, its redirect URL and its kept route (nothing else
// it points at).
void FreeHttpFile(HttpFile* file);

// Sets the body's length as announced or reported: `announcedLength` holds it
// whole, `contentLength` when it fits 32 bits (a stream's may not).
inline void SetBodyLength(HttpFile* file, uint64_t length) {
    file->announcedLength = length;
    file->contentLength = length <= UINT32_MAX ? static_cast<uint32_t>(length) : 0;
}

// A body whose length the head announced (a Content-Length of 0 included) or
// that kestrel reported, and that the reader's 32-bit positions can reach: a
// stream of 4 GiB or more is of unknown size to the reader, and no truncated
// length clamps its reads or ends it.
inline bool KnownLength(const HttpFile* file) {
    return (file->contentLength != 0 || file->lengthAnnounced != 0) && file->announcedLength <= UINT32_MAX;
}

// A 32-bit count of stored bytes (bytesReceived or delegatedReceived) with its
// wraps past 2^32 (storedWraps): the whole count. The worker, which writes
// both, reads it at any time; others under stateLock or once the download has
// ended.
inline uint64_t WholeCount(const HttpFile* file, uint32_t count) {
    return (static_cast<uint64_t>(file->storedWraps) << 32) | count;
}

// Records why the open of `file` fails (when no reason was recorded yet) and
// traces it.
void FailReason(HttpFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A setting of this file's private copy.
inline int32_t FileSetting(const HttpFile* file, ConfigRow row) {
    return file->config[row].value;
}

}  // namespace netrill
