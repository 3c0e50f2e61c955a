// The configuration table: 27 settings {name, value, buffer} and a zero end
// row, in a fixed order; the setter shared by SetConfig and the require
// options; the SetConfig script command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvale/records.h"

namespace netrill {

struct ConfigEntry {
    const char* name;  // lower case; null in the end row
    int32_t value;     // the number; 0 for the text settings
    char* buffer;      // the text of a text setting; null for a numeric one
};

// Rows of the table, in their fixed order.
enum ConfigRow : int {
    RowFileMode,
    RowFail404,
    RowRedir,
    RowTimeout,
    RowIoBufSize,
    RowStreamBufSize,
    RowTmpFileThreshold,
    RowRamFileThreshold,
    RowSetStreaming,
    RowSetNoSeek,
    RowProxy,
    RowUserAgent,
    RowTestLag,
    RowTestCloseConnection,
    RowEncoded,
    RowVerbose,
    RowUseKestrel,
    RowPace,
    RowFailErrors,
    RowPartialReads,
    RowNoProxy,
    RowRetries,
    RowOffset,
    RowRangesOnly,
    RowKeepAlive,
    RowHttpsProxy,
    RowSeekRange,
    ConfigSettingCount,  // 27
};
constexpr int ConfigRowCount = ConfigSettingCount + 1;  // with the end row

// The plugin-wide table. Its text rows point at thePlugin's proxyBuffer,
// userAgentBuffer, noProxyBuffer and httpsProxyBuffer once InitPlugin has
// attached them.
extern ConfigEntry ConfigTable[ConfigRowCount];

// The text a text row starts with ("" for proxy, httpsproxy and noproxy, "Netrill.opx"
// for useragent); null for a numeric row.
const char* ConfigTextDefault(int row);
// The size of the plugin-wide buffer behind a text row; 0 for a numeric row.
size_t ConfigTextCapacity(int row);

// The row of `table` whose name equals `tag` ignoring letter case, or -1.
int FindConfigRow(const ConfigEntry* table, const char* tag);

// Stores a number or a text into one row under the kind rules: ErrNone,
// ErrNumberForText (a number, i.e. a null text, for a text row, or a number
// the row cannot take), ErrTextForNumber (a text for a numeric row), or
// ErrOverrun (a text longer than capacity - 1).
// A number is truncated toward zero (ScriptNumberToInt32), except that
// "timeout", where 0 means "never", takes a fraction of a millisecond as 1 ms
// and refuses a negative number; "retries" and "seekrange" refuse a negative
// number.
// "offset" is 64 bits wide: a whole number from 0 to 2^63 - 1 (a fraction is
// dropped), stored whole in *wide and, capped at 2^31 - 1, in the row's
// value; anything else, or a null `wide`, is refused. On failure the row is
// unchanged.
int32_t ApplyConfigValue(ConfigEntry* row, double number, const char* text, size_t capacity, uint64_t* wide = nullptr);

// Sets a plugin-wide setting: ErrNone, ErrUnknownSetting (the tag has been
// passed to SetErrorString), or one of ApplyConfigValue's results.
int32_t SetConfigValue(const char* tag, double number, const char* text);

// The script command netrill.SetConfig(tag$, val).
int32_t SetConfig(orvale::ScriptState* state) noexcept;

// A script number as a 32-bit integer: truncated toward zero, clamped to the
// 32-bit range, NaN as 0.
int32_t ScriptNumberToInt32(double number);

}  // namespace netrill
