// The SetConfig command with any tag and any value (a number, a text or
// neither): the answer is one of the documented codes, a refused value leaves
// the table as it was, an accepted one is stored as given, and every text row
// stays a terminated text within its buffer. The table is put back after
// each input.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "config/config.h"
#include "fuzz_host.h"
#include "orvale/host.h"

namespace {

struct SavedRow {
    int32_t value;
    std::string text;
};

std::vector<SavedRow> SaveTable() {
    std::vector<SavedRow> rows;
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        const netrill::ConfigEntry& entry = netrill::ConfigTable[row];
        rows.push_back({entry.value, entry.buffer != nullptr ? entry.buffer : ""});
    }
    return rows;
}

void RestoreTable(const std::vector<SavedRow>& rows) {
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        netrill::ConfigEntry& entry = netrill::ConfigTable[row];
        entry.value = rows[row].value;
        if (entry.buffer != nullptr) std::memcpy(entry.buffer, rows[row].text.c_str(), rows[row].text.size() + 1);
    }
}

bool SameExcept(const std::vector<SavedRow>& before, int changed) {
    const std::vector<SavedRow> after = SaveTable();
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        if (row == changed) continue;
        if (before[row].value != after[row].value || before[row].text != after[row].text) return false;
    }
    return true;
}

// The value: a kind byte, then 8 bytes of a number or the rest as a text.
orvale::ScriptValue ReadValue(fuzz::Input& input) {
    const uint8_t kind = input.Byte() % 3;
    if (kind == 0) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | input.Byte();
        double number;
        std::memcpy(&number, &bits, sizeof number);
        return orvale::ScriptValue::Number(number);
    }
    if (kind == 1) {
        size_t length = 0;
        const uint8_t* text = input.Take(input.Left(), &length);
        return orvale::ScriptValue::String(std::string(reinterpret_cast<const char*>(text), length));
    }
    return orvale::ScriptValue::Other();
}

// "timeout" takes a fraction of a millisecond as 1 (its 0 means "never") and
// refuses a negative number or NaN, as "retries" does; "offset" refuses those
// and 2^63 or more, and shows what it takes capped at 2^31 - 1; every other
// number is truncated.
bool Refuses(int row, double number) {
    const bool bounded = row == netrill::RowTimeout || row == netrill::RowRetries || row == netrill::RowOffset ||
                         row == netrill::RowSeekRange;
    if (bounded && (std::isnan(number) || number < 0)) return true;
    return row == netrill::RowOffset && number >= 9223372036854775808.0;
}
int32_t StoredNumber(int row, double number) {
    if (row == netrill::RowTimeout && number > 0 && number < 1) return 1;
    if (row == netrill::RowOffset) return number >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(number);
    return netrill::ScriptNumberToInt32(number);
}

void CheckResult(int32_t code, const std::string& tag, const orvale::ScriptValue& value,
                 const std::vector<SavedRow>& before) {
    const int row = netrill::FindConfigRow(netrill::ConfigTable, tag.c_str());
    const bool isText = value.kind == orvale::ScriptValue::Kind::String;
    if (value.kind == orvale::ScriptValue::Kind::Other) {
        FUZZ_CHECK(code == netrill::ErrNotNumberOrString);
    } else if (row < 0) {
        FUZZ_CHECK(code == netrill::ErrUnknownSetting);
    } else if (code == netrill::ErrNone) {
        const netrill::ConfigEntry& entry = netrill::ConfigTable[row];
        if (isText) FUZZ_CHECK(entry.buffer != nullptr && value.text.c_str() == std::string(entry.buffer));
        if (!isText) FUZZ_CHECK(entry.buffer == nullptr && entry.value == StoredNumber(row, value.number));
        if (!isText) FUZZ_CHECK(!Refuses(row, value.number));
        // The offset is kept whole beside its row.
        if (!isText && row == netrill::RowOffset) {
            FUZZ_CHECK(netrill::thePlugin.offset == static_cast<uint64_t>(value.number));
        }
    } else if (!isText && netrill::ConfigTable[row].buffer == nullptr) {
        FUZZ_CHECK(code == netrill::ErrNumberForText && Refuses(row, value.number));
    } else {
        FUZZ_CHECK(code == netrill::ErrNumberForText || code == netrill::ErrTextForNumber ||
                   code == netrill::ErrOverrun);
    }
    FUZZ_CHECK(SameExcept(before, code == netrill::ErrNone ? row : -1));
    for (int text : {netrill::RowProxy, netrill::RowUserAgent, netrill::RowNoProxy}) {
        const size_t capacity = netrill::ConfigTextCapacity(text);
        FUZZ_CHECK(strnlen(netrill::ConfigTable[text].buffer, capacity) < capacity);
    }
}

}  // namespace

// The input is a tag, a zero byte and the value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartPlugin();
    const size_t blocksBefore = fuzz::LiveHostBlocks();
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t tagLength = end != nullptr ? static_cast<size_t>(end - data) : size;
    const std::string tag(reinterpret_cast<const char*>(data), tagLength);
    fuzz::Input input(data + tagLength, size - tagLength);
    input.Byte();  // the zero byte
    const orvale::ScriptValue value = ReadValue(input);

    const std::vector<SavedRow> before = SaveTable();
    const uint64_t offsetBefore = netrill::thePlugin.offset;
    int32_t code;
    {
        orvale::ScriptCall call({orvale::ScriptValue::String(tag), value});
        code = netrill::SetConfig(call.State());
    }
    CheckResult(code, tag, value, before);
    if (code != netrill::ErrNone) FUZZ_CHECK(netrill::thePlugin.offset == offsetBefore);
    RestoreTable(before);
    netrill::thePlugin.offset = offsetBefore;
    FUZZ_CHECK(fuzz::LiveHostBlocks() == blocksBefore);
    return 0;
}
