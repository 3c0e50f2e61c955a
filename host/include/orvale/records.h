// Orvale's records as a plugin sees them: the service table (HostApi) with its
// sub-tables, the plugin information record, tag lists, require options, the
// plugin list, the file status record, the plugin image header and the entry
// point signatures, and the function table of the kestrel plugin.
//
// Field order and meanings are those of Orvale. On this platform words are
// native-endian and pointers native-width; a sub-table slot is a pointer whose
// index is the slot's byte offset on the original 32-bit system divided by 4.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace orvale {

// ---------------------------------------------------------------------------
// Tag lists: items {tag, data} ended by an item whose tag is 0.
struct TagItem {
    uint32_t tag;
    uintptr_t data;  // a number or a pointer
};

constexpr uint32_t TagEnd = 0;
constexpr uint32_t TagReplyFlags = 1;      // FOpen: data points at a 32-bit word
constexpr uint32_t TagRequireOptions = 2;  // RequirePlugin: data is the first RequireOption
constexpr uint32_t TagOpenOptions = 6;     // FOpen: data is the first option record
constexpr uint32_t QueryReplyPort = 34;    // QuerySystem: data is the address of a MsgPort*

constexpr uint32_t ReplyFlagStreaming = 1;
constexpr uint32_t ReplyFlagNoSeek = 2;

// The open mode bit FOpen requires.
constexpr uint32_t OpenModeRead = 4;

// ---------------------------------------------------------------------------
// Plugin information, written by the plugin in InitPlugin.
struct PluginInfo {
    uint32_t capabilities;
    int32_t version;
    int32_t revision;
    int32_t hostVersion;  // on entry Orvale's own version
    int32_t hostRevision;
    const char* displayName;
    const char* moduleName;
    const char* author;
    const char* description;
    const char* copyright;
    const char* webAddress;
    const char* date;
    uint32_t reserved1;
    uint32_t reserved2;
};

constexpr uint32_t FeatureFileAdapter = 0x4000;

// One require option (and, with the same layout, one per-open option).
struct RequireOption {
    RequireOption* next;
    const char* key;
    const char* text;  // null when the option is a number
    uint32_t unused;
    double number;
};
using OpenOption = RequireOption;

// One node of the list ObtainPluginList returns.
struct PluginListNode {
    PluginListNode* next;
    PluginInfo* info;
};

// Time as Orvale keeps it: seconds since 1 January 1978 and microseconds.
struct HostTime {
    uint32_t seconds;
    uint32_t microseconds;
};

// Orvale's script state; opaque to plugins.
struct ScriptState;

// Argument types ArgType reports.
constexpr int32_t ArgTypeNumber = 3;
constexpr int32_t ArgTypeString = 4;

// File status record, as far as a file adapter's FStat writes it. On the
// original system the name pointer sits at byte 92; here it follows the same
// words in the same order at native alignment.
struct FileStatus {
    uint32_t word0;  // written 0
    uint32_t word4;
    uint32_t word8;      // written 0
    int32_t size;        // body size, or -1 when unknown
    uint32_t other[19];  // bytes 16..91 on the original system; left alone
    const char* name;    // the file's name
    uint32_t word96;     // written 0
    uint32_t word100;    // written 1
};

// ---------------------------------------------------------------------------
// Service sub-tables. Unused slots are plain pointers so that every named slot
// sits at index = original byte offset / 4.
struct StringServices {
    void* unused0[16];
    int (*vsnprintf)(char* buffer, size_t size, const char* format, va_list args);  // 64
    void* unused17[3];
    double (*strtod)(const char* text, char** end);          // 80
    long (*strtol)(const char* text, char** end, int base);  // 84
    void* unused22;
    int (*stricmp)(const char* a, const char* b);             // 92
    int (*strnicmp)(const char* a, const char* b, size_t n);  // 96
};

struct SystemServices {
    int32_t (*QuerySystem)(TagItem* tags);  // 0
    void* unused1;
    void (*SetErrorString)(const char* text);  // 8
    void* unused3[2];
    void (*GetSysTime)(HostTime* time);               // 20
    void (*SubTime)(HostTime* a, const HostTime* b);  // 24
    void* unused7[2];
    void (*HostDelay)(int32_t units);  // 36
    void* unused10;
    void* (*HostAlloc)(size_t size, int32_t clear, const char* label);  // 44
    void (*HostFree)(void* block);                                      // 48
    void* unused13[30];
    int32_t (*EnablePluginFeature)(PluginInfo* info, uint32_t feature);  // 172
};

struct FileServices {
    void* unused0[8];
    int32_t (*DeleteTempFile)(const char* name);  // 32
    void* unused9[22];
    // 124; null on failure, with errno telling why and, when it fits, the
    // name that could not be made left in the buffer.
    char* (*TempFileName)(char* buffer, int32_t inRam);
};

struct ScriptServices {
    void* unused0[10];
    int32_t (*ArgType)(ScriptState* state, int32_t index);  // 40
    void* unused11[34];
    const char* (*ArgString)(ScriptState* state, int32_t index, int32_t flags);  // 180
    void* unused46;
    double (*ArgNumber)(ScriptState* state, int32_t index);  // 188
};

struct PluginServices {
    PluginListNode* (*ObtainPluginList)(void* reserved);  // 0
    void (*ReleasePluginList)(PluginListNode* list);      // 4
    void* unused2[2];
    void* (*OpenPluginFunctions)(PluginInfo* info);  // 16
};

struct EncodingServices {
    int32_t (*EncodeBase64)(const void* in, uint32_t length, char* out, uint32_t* outLength,
                            int32_t flags);  // 0; out holds 4096 bytes
};

struct HostApi {
    void* unused0[2];
    StringServices* strings;  // 8
    SystemServices* system;   // 12
    FileServices* files;      // 16
    void* unused5[5];
    ScriptServices* script;  // 40
    void* unused11[3];
    PluginServices* plugins;     // 56
    EncodingServices* encoding;  // 60
};

#define ORVALE_SLOT(record, field, original_offset) \
    static_assert(offsetof(record, field) == (original_offset) / 4 * sizeof(void*))
ORVALE_SLOT(StringServices, vsnprintf, 64);
ORVALE_SLOT(StringServices, strtod, 80);
ORVALE_SLOT(StringServices, strtol, 84);
ORVALE_SLOT(StringServices, stricmp, 92);
ORVALE_SLOT(StringServices, strnicmp, 96);
ORVALE_SLOT(SystemServices, QuerySystem, 0);
ORVALE_SLOT(SystemServices, SetErrorString, 8);
ORVALE_SLOT(SystemServices, GetSysTime, 20);
ORVALE_SLOT(SystemServices, SubTime, 24);
ORVALE_SLOT(SystemServices, HostDelay, 36);
ORVALE_SLOT(SystemServices, HostAlloc, 44);
ORVALE_SLOT(SystemServices, HostFree, 48);
ORVALE_SLOT(SystemServices, EnablePluginFeature, 172);
ORVALE_SLOT(FileServices, DeleteTempFile, 32);
ORVALE_SLOT(FileServices, TempFileName, 124);
ORVALE_SLOT(ScriptServices, ArgType, 40);
ORVALE_SLOT(ScriptServices, ArgString, 180);
ORVALE_SLOT(ScriptServices, ArgNumber, 188);
ORVALE_SLOT(PluginServices, ObtainPluginList, 0);
ORVALE_SLOT(PluginServices, ReleasePluginList, 4);
ORVALE_SLOT(PluginServices, OpenPluginFunctions, 16);
ORVALE_SLOT(EncodingServices, EncodeBase64, 0);
ORVALE_SLOT(HostApi, strings, 8);
ORVALE_SLOT(HostApi, system, 12);
ORVALE_SLOT(HostApi, files, 16);
ORVALE_SLOT(HostApi, script, 40);
ORVALE_SLOT(HostApi, plugins, 56);
ORVALE_SLOT(HostApi, encoding, 60);
#undef ORVALE_SLOT

// ---------------------------------------------------------------------------
// The plugin image. Orvale finds the header by its magic in the plugin's
// read-only data and resolves every entry point by name through `resolve`.
using ResolveEntryFn = void* (*)(const char* name);

struct PluginHeader {
    char magic[8];   // "ORVALEPG", no terminator
    uint32_t value;  // 3
    ResolveEntryFn resolve;
};

// Inline, so that a source file that does not use it emits no copy of it: the
// magic then occurs in a plugin image only in its header, even unoptimised.
inline constexpr char PluginMagic[8] = {'O', 'R', 'V', 'A', 'L', 'E', 'P', 'G'};
constexpr uint32_t PluginHeaderValue = 3;

// Name/function pairs of a plugin's script command table, ended by {null, null}.
using CommandFn = int32_t (*)(ScriptState* state);
struct CommandEntry {
    const char* name;
    CommandFn function;
};

// Entry point signatures, as Orvale calls them. Arguments a plugin does not use
// are still passed.
using InitPluginFn = int32_t (*)(PluginInfo* info, HostApi* api);
using ClosePluginFn = void (*)();
using RequirePluginFn = int32_t (*)(void* a1, void* a2, void* a3, void* a4, TagItem* tags);
using FOpenFn = void* (*)(const char* name, uint32_t mode, TagItem* tags);
using FCloseFn = int32_t (*)(void* file);
using FReadFn = int32_t (*)(void* file, void* buffer, int32_t length);
using FGetCFn = int32_t (*)(void* file);
using FWriteFn = int32_t (*)(void* file, const void* buffer, int32_t length);
using FPutCFn = int32_t (*)(void* file, int32_t byte);
using FSeekFn = int64_t (*)(void* file, int64_t offset, int32_t mode);
using FFlushFn = int32_t (*)(void* file);
using FEofFn = int32_t (*)(void* file);
using FStatFn = int32_t (*)(void* file, uint32_t flags, FileStatus* status);
using StatFn = int32_t (*)(const char* name, FileStatus* status);
using GetBaseTableFn = const char* (*)();
using GetCommandsFn = const CommandEntry* (*)();
using GetConstantsFn = const void* (*)();
using GetHelpStringsFn = const char* const* (*)();
using GetExtensionsFn = int32_t (*)(int32_t question);
using InitLibraryFn = int32_t (*)(ScriptState* state);
using FreeLibraryFn = void (*)(ScriptState* state);

// Seek modes of FSeek.
constexpr int32_t SeekCurrent = 0;
constexpr int32_t SeekBeginning = 1;
constexpr int32_t SeekEnd = 2;

// FStat flag: hand out a separate copy of the name, which Orvale frees.
constexpr uint32_t StatFlagCopyName = 2;

// ---------------------------------------------------------------------------
// The kestrel plugin's function table: six entries, every kestrel's. Nothing
// past them may be read, since a kestrel's table may end there.
struct KestrelFunctions {
    int32_t (*KestrelBegin)();
    int32_t (*KestrelEnd)();
    void* (*KestrelOpen)(const char* name, int32_t mode, TagItem* tags);
    int32_t (*KestrelClose)(void* handle);
    int32_t (*KestrelQuery)(void* handle, TagItem* tags);
    int32_t (*KestrelRead)(void* handle, void* buffer, uint32_t size, uint32_t* count, int32_t zero);
};

// kestrel's wait on a transfer, handed over through query item
// KestrelTagWaitFunction: blocks until a KestrelRead has something to give,
// `wakeFd` becomes readable, or timeoutMs passed (< 0: no limit); 1 when a
// read has something.
using KestrelWaitFn = int32_t (*)(void* handle, int32_t wakeFd, int32_t timeoutMs);

// Tags of kestrel's open list and query list.
constexpr uint32_t KestrelTagTimeout = 2;
constexpr uint32_t KestrelTagUrl = 3;
constexpr uint32_t KestrelTagStatus = 4;
constexpr uint32_t KestrelTagSize = 5;
constexpr uint32_t KestrelTagRedirect = 9;
constexpr uint32_t KestrelTagProxy = 12;
constexpr uint32_t KestrelTagUserAgent = 13;
constexpr uint32_t KestrelTagVerbose = 15;
constexpr uint32_t KestrelTagFail404 = 19;
constexpr uint32_t KestrelTagEncoded = 20;
// The most redirects kestrel may follow in this transfer; without the tag,
// KestrelDefaultMaxRedirects. A kestrel that does not know the tag ignores it.
constexpr uint32_t KestrelTagMaxRedirects = 21;
constexpr int32_t KestrelDefaultMaxRedirects = 5;
// The hosts reached without the proxy: a list of names, addresses and
// address ranges, separated by commas or spaces ("*" for every host). Without
// the tag every host goes through the proxy, whatever the environment says.
constexpr uint32_t KestrelTagNoProxy = 22;
// How many times, in all, kestrel may resume a transfer whose body ended early
// after its head (the connection closed or reset, or silence past the
// timeout): each resume asks for the rest with a Range, and with an If-Range
// holding the first answer's strong ETag or else its Last-Modified. Without
// the tag, or with 0, an early end is final.
constexpr uint32_t KestrelTagRetries = 23;
// A pointer to a uint64_t: the byte of the resource the content starts at
// (the request asks for "bytes=N-1-" and drops the byte before N). A 206
// from N-1 to the end gives the bytes from N; a 200 has its first N bytes
// dropped; a 416 is a failure (past the end). A pointer, so that the whole 64 bits
// pass where a tag's value has 32. Without the tag, or with a null pointer, 0.
constexpr uint32_t KestrelTagOffset = 24;
// Nonzero: a 200 answered to an offset fails the transfer ("the server does
// not send ranges") instead of having its first bytes dropped.
constexpr uint32_t KestrelTagRangesOnly = 25;
// The proxy of https:// (and ftp://) requests, a URL as KestrelTagProxy's,
// which is then the proxy of http:// requests only. kestrel decides for each
// request, redirects included, by the request's scheme and the
// KestrelTagNoProxy list; without this tag such requests go direct.
constexpr uint32_t KestrelTagHttpsProxy = 26;
// A pointer to a KestrelPart: the transfer brings one part of a version
// of the resource that an earlier transfer's first answer described (see
// KestrelTagVersion), asked with "Range: bytes=from-last" and an If-Range
// holding the validator. Only a 206 of exactly those bytes, of that total
// and validator, is taken; any other answer (a 200, another version, another
// range) fails the transfer and says why. KestrelTagOffset and
// KestrelTagRangesOnly do not apply. A resume under KestrelTagRetries asks
// for the rest of the part. A kestrel that does not know the tag never says
// it can fetch parts (KestrelTagVersion), so it is never given one.
constexpr uint32_t KestrelTagPart = 27;
constexpr size_t KestrelValidatorSize = 256;  // the validator's text, its zero byte included
enum : uint32_t { KestrelValidatorNone = 0, KestrelValidatorEntityTag = 1, KestrelValidatorDate = 2 };
struct KestrelPart {
    uint64_t from;  // the resource's first byte of the part
    uint64_t last;  // its last byte
    uint64_t total;  // the resource's whole length
    uint32_t validatorKind;  // KestrelValidatorEntityTag or KestrelValidatorDate
    const char* validator;   // the ETag, quotes included, or the Last-Modified date
};
// Query item: a pointer to a KestrelVersion preset to zeros. Once the first
// answer has been judged, a kestrel that can fetch parts of what it answered
// fills it; `partsAllowed` is 1 only when the server sends byte ranges, told
// the resource's whole length and gave a strong validator. One that cannot,
// or does not know the item, leaves the zeros.
constexpr uint32_t KestrelTagVersion = 43;
struct KestrelVersion {
    uint32_t partsAllowed;
    uint32_t validatorKind;
    uint64_t total;
    char validator[KestrelValidatorSize];
};
// Query item: a pointer to a text buffer of KestrelReasonSize bytes, which
// kestrel fills with the words for how the transfer failed ("" while it has
// not failed).
constexpr uint32_t KestrelTagReason = 40;
constexpr size_t KestrelReasonSize = 256;
// Query item: a pointer to a KestrelWaitFn preset to null, which a kestrel
// that can wait on a transfer sets to its wait; one that cannot, or does not
// know the item, leaves the null.
constexpr uint32_t KestrelTagWaitFunction = 41;
// Query item asked with a null handle, once, at the first delegated open: a
// pointer to a uint32_t preset to 0, which a kestrel whose transfers may run side by side
// (any number open at once, each driven from its own thread) sets to 1. One
// that does not know the item leaves the 0, and then has one transfer open at
// a time.
constexpr uint32_t KestrelTagSideBySide = 42;

// KestrelRead results.
constexpr int32_t KestrelReadRunning = 0;
constexpr int32_t KestrelReadEnded = -1;

}  // namespace orvale
