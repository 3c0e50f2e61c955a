// The per-file record. Its address is the handle Orvale holds for an open URL;
// it carries the file's settings, connection, download state, store and locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "exchange/route.h"
#include "record/held_ranges.h"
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
// A RAM buffer's staging block: a sixteenth of the body, from 16 KiB up to
// StraightLoadSize, so that a thousand small files held at once add little.
constexpr uint64_t RamStageShare = 16;
constexpr uint64_t RamStageLeast = 16 * 1024;

// Which of the three stores holds the body; None until one is had.
enum class StoreKind : uint8_t {
    None,
    Ram,       // a buffer of the announced length: a file of known length up to "tmpfilethreshold"
    TempFile,  // a temporary file: any other file
    Ring,      // a ring of "streambufsize" bytes: a stream
};

// The store of the body, chosen once (download/store.h: ChooseStorage, made
// by the opener, or, delegated, by the worker before it releases the opener):
// `kind` is set there with the one store had, and names it from then on. Only
// that store's fields are in use. The worker changes the fill counters
// (`ramFill`, `ringUsed`, and the temporary file's end) and the reader the
// ring's `ringUsed` and `ringReadPos`, each only under stateLock while the
// download runs.
struct BodyStore {
    StoreKind kind;
    // Ram: the buffer ("buffer", the framing's `contentLength` bytes) and the
    // bytes in it.
    uint8_t* ramBuffer;
    uint32_t ramFill;
    // How far the worker has made the buffer's pages ready ahead of its
    // writes (PrepareRamAhead). The worker's alone.
    uint32_t ramPrepared;
    // TempFile: the open handle and the name the host made it under, the
    // body's ranges it holds, and where the worker's next byte goes.
    platform::FileHandle* tempFile;
    // The reader's own handle on the same file, so that its seeks and reads
    // need not wait for the worker's writes (nor stateLock).
    platform::FileHandle* readerFile;
    char tempFileName[TempFileNameSize];
    HeldRanges held;
    uint64_t writeAt;
    // At full speed, the block a load is received into before it goes to a
    // temporary file (in one write) or a RAM buffer ("stageblock",
    // `stageSize` bytes); null otherwise. The worker's alone; freed when
    // the transfer ends, or else with the store.
    uint8_t* stageBlock;
    uint32_t stageSize;
    // Ring: the buffer ("streambuf", `ringSize` bytes, set by the open from
    // "streambufsize"), the bytes in it and where the oldest of them stands.
    uint8_t* ring;
    int32_t ringUsed;
    uint32_t ringReadPos;
    uint32_t ringSize;
    // The free bytes of the ring a worker waiting for room needs before the
    // reader wakes it (a whole load), set under stateLock; 0: wake on any room.
    uint32_t roomWanted;
};

// A temporary file whose body may arrive in parts out of order: a read that
// wants bytes far past what the worker's transfer brings (more than
// "seekrange" ahead of it, behind it in a hole, or past the part it fetches)
// asks the worker for a part from there; when nothing is asked, the worker
// fills the holes from the first one. Set up by the open for a server that
// sends ranges of a resource of known length under a strong validator.
struct RangedBody {
    bool on;
    // The end of the part the worker's connection brings (the body's length
    // for the first answer). The worker's; read by the reader under stateLock.
    uint64_t partEnd;
    // The reader's request: the position it waits for, written under
    // stateLock before `asked` is raised; the worker lowers `asked` when it
    // takes the request.
    uint64_t wantedAt;
    std::atomic<bool> asked;
};

// The reader's own, under apiLock: its position in the body and the read
// cache ("iobuf", "iobufsize" bytes) that holds `cacheFill` bytes of the body
// from `cacheOffset` on.
struct ReaderState {
    uint64_t position;
    uint8_t* cache;
    uint32_t cacheFill;
    uint64_t cacheOffset;
    // The system's error number of a read of the temporary file that failed
    // during the current FRead, else 0.
    int32_t storeReadError;
    // The bytes read since the last "testlag" delay.
    uint32_t lagCounter;
};

// How the body is framed and how long it is. Set by the open from the head it
// accepted before the worker starts, or, delegated, from kestrel's size by the
// worker before it releases the opener (SignalStarted); read-only after that,
// but for `skipLeft` (the worker's) and the measured length.
struct BodyFraming {
    // The body's whole length as the head announced it or kestrel reported
    // it, 0 when unknown (see `lengthAnnounced`); up to 2^63 - 1 in either
    // mode.
    uint64_t contentLength;
    // The head announced the length, so that a Content-Length of 0 is an
    // empty body rather than an unknown one.
    bool lengthAnnounced;
    // Chunked transfer coding.
    bool chunked;
    // Neither a length nor chunked coding: the server's close of the
    // connection ends the body.
    bool endsAtClose;
    // The exact length of a chunked body whose answer's Content-Range gave
    // it, the bytes to drop included: its chunks must add up to it. 0 when
    // the chunks alone tell where the body ends.
    uint64_t partCount;
    // Body bytes the worker drops before it stores any: the offset, when the
    // server answered it with the whole body. The worker's alone once it runs.
    uint64_t skipLeft;
    // A body without a count of its own (chunked, or ended by the close) is
    // measured once it has all come: `measuredLength` is then what was
    // stored, written under stateLock before `lengthMeasured` changes, once,
    // from false to true (the worker's release store, the reader's acquire
    // load).
    uint64_t measuredLength;
    std::atomic<bool> lengthMeasured;
};

// How the download ended. `done` changes once, from false to true, and is read
// without the lock: the worker's release store publishes everything it stored
// before, and the reader's acquire load sees it. The rest is written by the
// worker before `done` and only read once it is seen.
struct DownloadEnd {
    std::atomic<bool> done;
    Result result;         // Result::Ok for a complete body
    int32_t kestrelError;  // with Result::Kestrel: kestrel's own error number
    int32_t systemError;   // the system's error number behind `result` (a failed receive or write), else 0
    // kestrel's words for how a delegated transfer failed after the open;
    // "" when it gave none.
    char kestrelReason[KestrelReasonSize];
    // What the worker adds to the reason its download ended with: why it could
    // not resume, or how its resumes went; "" for nothing.
    char note[EndNoteSize];
};

// The file's own copy of the settings: the plugin-wide ones as the open
// found them, with its per-open options applied; the text rows point at the
// texts here.
struct FileSettings {
    ConfigEntry config[ConfigRowCount];
    char proxy[FileTextSettingSize];
    char userAgent[FileTextSettingSize];
    // The hosts its requests reach without the proxy ("noproxy").
    char noProxy[FileTextSettingSize];
    // The proxy kestrel takes for its https:// and ftp:// requests ("httpsproxy").
    char httpsProxy[FileTextSettingSize];
    // "offset" whole: where in the resource the content starts. Its row in
    // `config` holds at most 2^31 - 1.
    uint64_t offset;
};

// The file's connection, the route its answer came by, and the socket
// library handles that serve them.
struct FileLink {
    TcpConnection* client;  // null when there is none
    // The route of the answer the file took and the identity of the
    // resource it reached ("route"): the pool key its connection is kept
    // under, and, when `resumable`, the way back for the rest of the body.
    // Null for a delegated file. Made by the open, read by the worker, freed
    // with the record.
    KeptRoute* route;
    // How long the server lets the connection wait for another request, in
    // seconds: 0 when its answer does not let it be kept (Connection: close,
    // HTTP/1.0 without keep-alive, a body not read as the server framed it).
    // Set by the open from the head it accepted.
    uint32_t keepSeconds;
    // Socket library handles, one per thread. The opener opens its own into
    // `socketBase`/`socketIface` and keeps a copy in the opener* pair; once
    // the worker starts, `socketBase`/`socketIface` are the worker's, which it
    // opens and closes itself, and only the opener* pair is the opener's to
    // close (at the end of the open, or at FClose).
    platform::Library* socketBase;
    platform::Library* openerSocketBase;
    platform::Interface* socketIface;
    platform::Interface* openerSocketIface;
};

// What the file asked for: the URL as given and as shown, the Location a
// redirect to https:// handed to kestrel, and why the open failed.
struct FileRequest {
    const char* url;  // urlText; once a redirect handed the file to kestrel, the Location it fetches
    // The URL with any password shown as "***", for messages and the trace.
    const char* shownUrl;
    // A redirect to https:// hands the file to kestrel: this host block
    // ("kestrelurl") then holds the Location kestrel fetches, which `url`
    // points at, and its shown form, `shownRedirect`; freed with the record.
    // Null for any other file.
    char* redirectUrl;
    const char* shownRedirect;
    // Of the redirects an open may follow, those not followed yet; kestrel may
    // follow no more.
    int32_t redirectsLeft;
    // Why the open failed, in words; the first reason given wins.
    char openReason[OpenReasonSize];
};

// How the reader and the worker meet: the worker's handles, the locks, and
// the event a waiting reader sleeps on.
struct FileSync {
    platform::SignalSemaphore* stateLock;
    platform::SignalSemaphore* apiLock;
    WorkerHandle* workerSelf;
    WorkerHandle* worker;
    void* kestrelHandle;
    // Raised by the worker when the download ends, and when it has stored
    // the bytes a waiting reader needs, from `readerWakeFrom` up to
    // `readerWakeAt` (set under stateLock): a reader waiting for bytes goes
    // on at once, and is not woken for every piece before it has what it
    // waits for.
    platform::Event* dataEvent;
    uint64_t readerWakeFrom;
    uint64_t readerWakeAt;
};

// The worker's count of stored bytes: a direct transfer's in `bytesReceived`,
// a delegated one's in `delegatedReceived`.
struct StoredCounts {
    uint64_t bytesReceived;
    uint64_t delegatedReceived;
};

// Sharing between Orvale's task (the reader) and the file's worker: once FOpen
// has returned, the worker changes `link.client`, the store's fill counters and
// positions, the measured length and the byte counters only under
// `sync.stateLock`. The two atomics, `framing.lengthMeasured` and `end.done`,
// are read without it and publish what the worker wrote before them; the byte
// counters, like the rest of how the download ended, are read without the
// lock only once `end.done` is seen.
struct HttpFile {
    bool fileMode;    // "filemode": a seekable file, else a stream
    bool useKestrel;  // "usekestrel", or a redirect to https://: kestrel runs the transfer
    // True while this delegated file keeps the open gate shut (TakeOpenGate);
    // written by the opener, read by the close.
    bool holdsOpenGate;
    FileSettings settings;
    FileRequest request;
    FileLink link;
    FileSync sync;
    BodyFraming framing;
    BodyStore store;
    RangedBody ranged;
    ReaderState reader;
    StoredCounts counts;
    DownloadEnd end;
    char urlText[1];  // the URL, then shownUrl; the record is allocated with room for both
};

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

// Sets the body's length as announced or reported.
inline void SetBodyLength(HttpFile* file, uint64_t length) { file->framing.contentLength = length; }

// A body whose length the head announced (a Content-Length of 0 included) or
// that kestrel reported: the reader's reads stop at it.
inline bool KnownLength(const HttpFile* file) {
    return file->framing.contentLength != 0 || file->framing.lengthAnnounced;
}

// The download has ended (`end.done`), and all the worker wrote before is seen.
inline bool DownloadDone(const HttpFile* file) { return file->end.done.load(std::memory_order_acquire); }

// Records why the open of `file` fails (when no reason was recorded yet) and
// traces it.
void FailReason(HttpFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A setting of this file's private copy.
inline int32_t FileSetting(const HttpFile* file, ConfigRow row) { return file->settings.config[row].value; }

}  // namespace netrill
