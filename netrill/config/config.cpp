// The plugin-wide configuration table and the setter behind SetConfig and the
// require options.
#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/host_errors.h"
#include "base/plugin_state.h"

namespace netrill {

// The text rows get their buffers in InitPlugin; until then they count as
// numeric, since a row's kind is decided by its buffer alone.
ConfigEntry ConfigTable[ConfigRowCount] = {
    {"filemode", 1, nullptr},
    {"fail404", 1, nullptr},
    {"redir", 1, nullptr},
    {"timeout", 10000, nullptr},
    {"iobufsize", 16384, nullptr},
    {"streambufsize", 524288, nullptr},
    {"tmpfilethreshold", 16777216, nullptr},
    {"ramfilethreshold", 104857600, nullptr},
    {"setstreaming", 1, nullptr},
    {"setnoseek", 0, nullptr},
    {"proxy", 0, nullptr},
    {"useragent", 0, nullptr},
    {"testlag", 0, nullptr},
    {"testcloseconnection", 0, nullptr},
    {"encoded", 0, nullptr},
    {"verbose", 0, nullptr},
    {"usekestrel", 0, nullptr},
    {"pace", 1, nullptr},
    {"failerrors", 0, nullptr},
    {"partialreads", 0, nullptr},
    {"noproxy", 0, nullptr},
    {"retries", 0, nullptr},
    {"offset", 0, nullptr},
    {"rangesonly", 0, nullptr},
    {"keepalive", 0, nullptr},
    {"httpsproxy", 0, nullptr},
    {"seekrange", 0, nullptr},
    {nullptr, 0, nullptr},
};

size_t ConfigTextCapacity(int row) {
    switch (row) {
        case RowProxy:
        case RowHttpsProxy: return ProxyBufferSize;
        case RowUserAgent: return UserAgentBufferSize;
        case RowNoProxy: return NoProxyBufferSize;
        default: return 0;
    }
}

const char* ConfigTextDefault(int row) {
    switch (row) {
        case RowProxy:
        case RowHttpsProxy:
        case RowNoProxy: return "";
        case RowUserAgent: return "Netrill.opx";
        default: return nullptr;
    }
}

int FindConfigRow(const ConfigEntry* table, const char* tag) {
    if (tag == nullptr) return -1;
    for (int row = 0; table[row].name != nullptr; ++row) {
        if (host::Stricmp(tag, table[row].name) == 0) return row;
    }
    return -1;
}

namespace {

// "timeout" is a duration whose 0 means "wait for ever": a script asking for
// half a millisecond must not get that, and a negative wait means nothing.
// Nor does a negative count of attempts, or a negative distance.
int32_t NumberFor(const ConfigEntry* row, double number, int32_t* value) {
    const bool timeout = std::strcmp(row->name, "timeout") == 0;
    const bool count = std::strcmp(row->name, "retries") == 0 || std::strcmp(row->name, "seekrange") == 0;
    if (!timeout && !count) {
        *value = ScriptNumberToInt32(number);
        return ErrNone;
    }
    if (std::isnan(number) || number < 0) return ErrNumberForText;
    *value = timeout && number > 0 && number < 1 ? 1 : ScriptNumberToInt32(number);
    return ErrNone;
}

// A byte position: a whole number from 0 to 2^63 - 1. A double holds every
// integer up to 2^53 exactly, and 2^63 is the first it cannot take here.
int32_t OffsetFor(double number, int32_t* value, uint64_t* wide) {
    if (wide == nullptr || std::isnan(number) || number < 0 || number >= 9223372036854775808.0) {
        return ErrNumberForText;
    }
    *wide = static_cast<uint64_t>(number);
    *value = static_cast<int32_t>(std::min<uint64_t>(*wide, std::numeric_limits<int32_t>::max()));
    return ErrNone;
}

}  // namespace

int32_t ApplyConfigValue(ConfigEntry* row, double number, const char* text, size_t capacity, uint64_t* wide) {
    if (row->buffer == nullptr) {
        if (text != nullptr) return ErrTextForNumber;
        int32_t value = 0;
        const int32_t code =
            std::strcmp(row->name, "offset") == 0 ? OffsetFor(number, &value, wide) : NumberFor(row, number, &value);
        if (code == ErrNone) row->value = value;
        return code;
    }
    if (text == nullptr) return ErrNumberForText;
    // A text that does not fit is refused whole rather than cut short, so the
    // setting never holds something the script did not ask for.
    size_t length = strnlen(text, capacity);
    if (length >= capacity) return ErrOverrun;
    std::memcpy(row->buffer, text, length + 1);
    return ErrNone;
}

int32_t SetConfigValue(const char* tag, double number, const char* text) {
    int row = FindConfigRow(ConfigTable, tag);
    if (row < 0) {
        host::SetErrorString(tag != nullptr ? tag : "");
        return ErrUnknownSetting;
    }
    return ApplyConfigValue(&ConfigTable[row], number, text, ConfigTextCapacity(row), &thePlugin.offset);
}

int32_t SetConfig(orvale::ScriptState* state) noexcept {
    const char* tag = host::ArgString(state, 1);
    switch (host::ArgType(state, 2)) {
        case orvale::ArgTypeNumber: return SetConfigValue(tag, host::ArgNumber(state, 2), nullptr);
        case orvale::ArgTypeString: return SetConfigValue(tag, 0, host::ArgString(state, 2));
        default: return ErrNotNumberOrString;
    }
}

int32_t ScriptNumberToInt32(double number) {
    if (std::isnan(number)) return 0;
    // Beyond these bounds the conversion would be undefined; the nearest limit
    // is what a script asking for "a lot" means.
    if (number >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (number <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(number);  // truncates toward zero
}

}  // namespace netrill
