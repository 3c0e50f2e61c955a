// The string, system and encoding services of the table: the C library's
// string functions, QuerySystem, error texts, time, pauses, plugin features and
// Base64.
#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "host_state.h"
#include "platform/platform.h"

namespace orvale {
namespace {

int Stricmp(const char* a, const char* b) { return ::strcasecmp(a, b); }

int Strnicmp(const char* a, const char* b, size_t n) { return ::strncasecmp(a, b, n); }

double Strtod(const char* text, char** end) { return std::strtod(text, end); }

long Strtol(const char* text, char** end, int base) { return std::strtol(text, end, base); }

int Vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return std::vsnprintf(buffer, size, format, args);
}

// Answers the items the host knows; 1 when every item was answered, else 0.
int32_t QuerySystem(TagItem* tags) {
    Host& host = Host::Instance();
    {
        Host::State& state = TheState();
        std::lock_guard<std::mutex> lock(state.recordLock);
        ++state.querySystemCount;
    }
    if (tags == nullptr) return 1;
    int32_t answered = 1;
    for (TagItem* item = tags; item->tag != TagEnd; ++item) {
        if (item->tag == QueryReplyPort && item->data != 0) {
            platform::MsgPort* port = host.ReplyPort();
            *reinterpret_cast<platform::MsgPort**>(item->data) = port;
            if (port == nullptr) answered = 0;
        } else {
            answered = 0;
        }
    }
    return answered;
}

void SetErrorString(const char* text) {
    // The text belongs to the call the plugin gave it in: the calling
    // thread's, when that thread is inside a call that keeps it.
    if (ErrorCapture* capture = ErrorCapture::OfThisThread()) capture->Keep(text != nullptr ? text : "");
    Host::State& state = TheState();
    {
        std::lock_guard<std::mutex> lock(state.recordLock);
        state.lastErrorString = text != nullptr ? text : "";
        ++state.errorStringCount;
    }
    if (auto observer = state.errorStringObserver.load(std::memory_order_acquire))
        observer(text != nullptr ? text : "");
}

void GetSysTime(HostTime* time) {
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    platform::CurrentTime(&seconds, &microseconds);
    time->seconds = seconds;
    time->microseconds = microseconds;
}

// a -= b, borrowing a second when a's microseconds are fewer. Like the
// original, a result below zero wraps around in the unsigned seconds.
void SubTime(HostTime* a, const HostTime* b) {
    uint32_t seconds = a->seconds - b->seconds;
    uint32_t microseconds = a->microseconds;
    if (microseconds < b->microseconds) {
        microseconds += 1000000;
        --seconds;
    }
    a->seconds = seconds;
    a->microseconds = microseconds - b->microseconds;
}

// One unit is one millisecond.
void HostDelay(int32_t units) {
    if (units > 0) platform::PauseMilliseconds(units);
}

int32_t EnablePluginFeature(PluginInfo*, uint32_t feature) {
    Host::State& state = TheState();
    std::lock_guard<std::mutex> lock(state.recordLock);
    ++state.enableFeatureCount;
    state.lastEnabledFeature = feature;
    return state.enableFeatureResult;
}

constexpr uint32_t Base64OutputSize = 4096;
constexpr int32_t Base64Overrun = 1000;  // the output would overrun its buffer
constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding on one line, no terminator. An input whose
// encoding would not fit the 4096-byte output writes nothing and gives 1000.
int32_t EncodeBase64(const void* in, uint32_t length, char* out, uint32_t* outLength, int32_t) {
    uint64_t needed = (static_cast<uint64_t>(length) + 2) / 3 * 4;
    if (needed > Base64OutputSize) {
        if (outLength != nullptr) *outLength = 0;
        return Base64Overrun;
    }
    const auto* bytes = static_cast<const unsigned char*>(in);
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t left = length - i;
        uint32_t group = bytes[i] << 16;
        if (left > 1) group |= bytes[i + 1] << 8;
        if (left > 2) group |= bytes[i + 2];
        out[written++] = Base64Alphabet[(group >> 18) & 63];
        out[written++] = Base64Alphabet[(group >> 12) & 63];
        out[written++] = left > 1 ? Base64Alphabet[(group >> 6) & 63] : '=';
        out[written++] = left > 2 ? Base64Alphabet[group & 63] : '=';
    }
    if (outLength != nullptr) *outLength = written;
    return 0;
}

}  // namespace

namespace {
thread_local ErrorCapture* threadCapture = nullptr;
}  // namespace

ErrorCapture::ErrorCapture() : outer_(threadCapture) { threadCapture = this; }
ErrorCapture::~ErrorCapture() { threadCapture = outer_; }
ErrorCapture* ErrorCapture::OfThisThread() { return threadCapture; }

void FillStringServices(StringServices* strings) {
    strings->vsnprintf = &Vsnprintf;
    strings->strtod = &Strtod;
    strings->strtol = &Strtol;
    strings->stricmp = &Stricmp;
    strings->strnicmp = &Strnicmp;
}

void FillSystemServices(SystemServices* system) {
    system->QuerySystem = &QuerySystem;
    system->SetErrorString = &SetErrorString;
    system->GetSysTime = &GetSysTime;
    system->SubTime = &SubTime;
    system->HostDelay = &HostDelay;
    system->EnablePluginFeature = &EnablePluginFeature;
}

void FillEncodingServices(EncodingServices* encoding) { encoding->EncodeBase64 = &EncodeBase64; }

}  // namespace orvale
