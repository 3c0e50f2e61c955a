// The setters of the settings and the netrill.SetConfig command, against the
// static library started as Orvale 6 would start it: numbers truncated and
// clamped, refusals that change nothing, texts up to their buffers, and the
// timeout's own rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "config/config.h"
#include "support/netrill_fixture.h"

namespace {

using netrill::ConfigTable;
using netrill_test::NetrillTest;
using orvale::ScriptCall;
using orvale::ScriptValue;

// Numbers outside the int32 range are stored as one of these two bounds.
constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();

// This fixture feeds the command the way a script calls it, with the tag as the first argument and
// the value as the second.
class SetConfigTest : public NetrillTest {
protected:
    // This builds a two-argument call, tag first and value second, runs the command on its state
    // and returns the command's code; the value is moved into the call.
    static int32_t SetConfig(const std::string& tag, ScriptValue value) {
        ScriptCall call({ScriptValue::String(tag), std::move(value)});
        return netrill::SetConfig(call.State());
    }
};

// One accepted number: the tag as the script spells it, the double it passes, the row it must land
// in, and the int32 expected after truncation toward zero and clamping.
struct NumberCase {
    const char* name;  // for the test's name
    const char* tag;
    double number;
    int row;
    int32_t stored;
};

// gtest shows a case by this in the test list, where ctest takes its name.
void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.tag << " " << c.number; }

// Each NumberCase becomes its own test, named by its name field through the lambda given at
// instantiation.
class SetConfigNumber : public SetConfigTest, public ::testing::WithParamInterface<NumberCase> {};

// Every case must succeed, store exactly the expected int32, and leave no error string with the
// host; only an unknown tag sets one (see the refusal cases).
TEST_P(SetConfigNumber, StoresTheNumberTruncatedAndClamped) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(SetConfig(c.tag, ScriptValue::Number(c.number)), netrill::ErrNone);
    EXPECT_EQ(ConfigTable[c.row].value, c.stored);
    EXPECT_EQ(Host().ErrorStringCount(), 0);
}

// Negative numbers and NaN go to "testlag": "timeout" refuses them.
INSTANTIATE_TEST_SUITE_P(Cases, SetConfigNumber,
                         ::testing::Values(NumberCase{.name = "UpperCaseTagTruncated",
                                                      .tag = "TIMEOUT",
                                                      .number = 250.9,
                                                      .row = netrill::RowTimeout,
                                                      .stored = 250},
                                           NumberCase{.name = "NegativeTruncatedTowardZero",
                                                      .tag = "testlag",
                                                      .number = -1.5,
                                                      .row = netrill::RowTestLag,
                                                      .stored = -1},
                                           NumberCase{.name = "MixedCaseTag",
                                                      .tag = "IoBufSize",
                                                      .number = 4096,
                                                      .row = netrill::RowIoBufSize,
                                                      .stored = 4096},
                                           NumberCase{.name = "FractionBelowOne",
                                                      .tag = "usekestrel",
                                                      .number = 0.999,
                                                      .row = netrill::RowUseKestrel,
                                                      .stored = 0},
                                           NumberCase{.name = "HugeClampedToMax",
                                                      .tag = "timeout",
                                                      .number = 1e12,
                                                      .row = netrill::RowTimeout,
                                                      .stored = Int32Max},
                                           NumberCase{.name = "HugeTestLagClampedToMax",
                                                      .tag = "testlag",
                                                      .number = 1e12,
                                                      .row = netrill::RowTestLag,
                                                      .stored = Int32Max},
                                           NumberCase{.name = "HugeNegativeClampedToMin",
                                                      .tag = "testlag",
                                                      .number = -1e12,
                                                      .row = netrill::RowTestLag,
                                                      .stored = Int32Min},
                                           NumberCase{.name = "JustBelowMax",
                                                      .tag = "timeout",
                                                      .number = 2147483647.9,
                                                      .row = netrill::RowTimeout,
                                                      .stored = Int32Max},
                                           NumberCase{.name = "MaxPlusOne",
                                                      .tag = "timeout",
                                                      .number = 2147483648.0,
                                                      .row = netrill::RowTimeout,
                                                      .stored = Int32Max},
                                           NumberCase{.name = "JustAboveMin",
                                                      .tag = "testlag",
                                                      .number = -2147483648.9,
                                                      .row = netrill::RowTestLag,
                                                      .stored = Int32Min},
                                           NumberCase{.name = "MinMinusOne",
                                                      .tag = "testlag",
                                                      .number = -2147483649.0,
                                                      .row = netrill::RowTestLag,
                                                      .stored = Int32Min},
                                           NumberCase{.name = "InfinityToMax",
                                                      .tag = "timeout",
                                                      .number = std::numeric_limits<double>::infinity(),
                                                      .row = netrill::RowTimeout,
                                                      .stored = Int32Max},
                                           NumberCase{.name = "MinusInfinityToMin",
                                                      .tag = "testlag",
                                                      .number = -std::numeric_limits<double>::infinity(),
                                                      .row = netrill::RowTestLag,
                                                      .stored = Int32Min},
                                           NumberCase{.name = "NotANumberToZero",
                                                      .tag = "testlag",
                                                      .number = std::nan(""),
                                                      .row = netrill::RowTestLag,
                                                      .stored = 0}),
                         [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// One refused call: the value may be of any script kind, result is the code SetConfig must return,
// and errorStringSet tells whether the host must have received the tag as an error string.
struct RefusalCase {
    const char* name;  // for the test's name
    const char* tag;
    ScriptValue value;
    int32_t result;
    bool errorStringSet;
};

// A refusal case is shown by its tag and the code it expects.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.tag << " gives " << c.result; }

// Each RefusalCase becomes its own test, named by its name field.
class SetConfigRefusal : public SetConfigTest, public ::testing::WithParamInterface<RefusalCase> {};

// After a refusal the whole table is as it was, texts included.
TEST_P(SetConfigRefusal, ReturnsTheCodeAndChangesNothing) {
    const RefusalCase& c = GetParam();
    // A timeout and a user agent that differ from their defaults are set first, so "left
    // unchanged" can be told apart from "reset to the default".
    SetSetting("timeout", 777);
    SetSetting("useragent", "before");
    // This is a snapshot of the whole table, end row included; buffers are compared below only as
    // pointers, so their contents are checked separately afterwards.
    netrill::ConfigEntry before[netrill::ConfigRowCount];
    std::copy(std::begin(ConfigTable), std::end(ConfigTable), before);
    // The host's records are cleared, so the setup calls above add nothing to the error-string
    // count.
    Host().ResetRecords();

    EXPECT_EQ(SetConfig(c.tag, c.value), c.result);

    // Every setting's number and buffer pointer must match the snapshot.
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        EXPECT_EQ(ConfigTable[row].value, before[row].value) << ConfigTable[row].name;
        EXPECT_EQ(ConfigTable[row].buffer, before[row].buffer) << ConfigTable[row].name;
    }
    // These check the text contents: the user agent still reads "before", and the proxy and
    // noproxy buffers are still empty, so an overrun writes no partial text.
    EXPECT_STREQ(ConfigTable[netrill::RowUserAgent].buffer, "before");
    EXPECT_STREQ(ConfigTable[netrill::RowProxy].buffer, "");
    EXPECT_STREQ(ConfigTable[netrill::RowNoProxy].buffer, "");
    // Only an unknown tag with a number or a string sets the error string, and it is the tag as
    // given; a value of neither kind gives ErrNotNumberOrString, even for an unknown tag, with no
    // error string.
    if (c.errorStringSet) {
        EXPECT_EQ(Host().ErrorStringCount(), 1);
        EXPECT_EQ(Host().LastErrorString(), c.tag);
    } else {
        EXPECT_EQ(Host().ErrorStringCount(), 0);
    }
}

// "123" as a string is refused for a number, so digits in a text are not parsed. Proxy and noproxy
// refuse 1024 characters and useragent refuses 264; the next test stores 1023 and 263, so each
// buffer's text is one character shorter than these.
INSTANTIATE_TEST_SUITE_P(Cases, SetConfigRefusal,
                         ::testing::Values(RefusalCase{.name = "DigitsForNumber",
                                                       .tag = "timeout",
                                                       .value = ScriptValue::String("123"),
                                                       .result = netrill::ErrTextForNumber,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "NumberForProxy",
                                                       .tag = "proxy",
                                                       .value = ScriptValue::Number(5),
                                                       .result = netrill::ErrNumberForText,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "NumberForUserAgent",
                                                       .tag = "UserAgent",
                                                       .value = ScriptValue::Number(0),
                                                       .result = netrill::ErrNumberForText,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "UnknownTag",
                                                       .tag = "timeouts",
                                                       .value = ScriptValue::Number(5),
                                                       .result = netrill::ErrUnknownSetting,
                                                       .errorStringSet = true},
                                           RefusalCase{.name = "UnknownTagWithText",
                                                       .tag = "No Such Setting",
                                                       .value = ScriptValue::String("x"),
                                                       .result = netrill::ErrUnknownSetting,
                                                       .errorStringSet = true},
                                           RefusalCase{.name = "UnknownTagNeitherKind",
                                                       .tag = "timeouts",
                                                       .value = ScriptValue::Other(),
                                                       .result = netrill::ErrNotNumberOrString,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "KnownTagNeitherKind",
                                                       .tag = "timeout",
                                                       .value = ScriptValue::Other(),
                                                       .result = netrill::ErrNotNumberOrString,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "ProxyOverrun",
                                                       .tag = "proxy",
                                                       .value = ScriptValue::String(std::string(1024, 'p')),
                                                       .result = netrill::ErrOverrun,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "UserAgentOverrun",
                                                       .tag = "useragent",
                                                       .value = ScriptValue::String(std::string(264, 'u')),
                                                       .result = netrill::ErrOverrun,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "NoProxyOverrun",
                                                       .tag = "noproxy",
                                                       .value = ScriptValue::String(std::string(1024, 'n')),
                                                       .result = netrill::ErrOverrun,
                                                       .errorStringSet = false},
                                           RefusalCase{.name = "NumberForNoProxy",
                                                       .tag = "noproxy",
                                                       .value = ScriptValue::Number(1),
                                                       .result = netrill::ErrNumberForText,
                                                       .errorStringSet = false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// The longest texts the buffers hold are taken whole.
TEST_F(SetConfigTest, TextsUpToTheBufferSizeAreStoredWhole) {
    const std::string proxy = "http://127.0.0.1:8080/" + std::string(1023 - 22, 'p');
    const std::string agent(263, 'u');
    const std::string noProxy(1023, 'n');
    ASSERT_EQ(proxy.size(), 1023u);
    // Tags are matched without regard to case for texts as well as numbers.
    EXPECT_EQ(SetConfig("PROXY", ScriptValue::String(proxy)), netrill::ErrNone);
    EXPECT_EQ(SetConfig("useragent", ScriptValue::String(agent)), netrill::ErrNone);
    EXPECT_EQ(SetConfig("noproxy", ScriptValue::String(noProxy)), netrill::ErrNone);
    EXPECT_EQ(std::string(netrill::thePlugin.proxyBuffer), proxy);
    EXPECT_EQ(std::string(netrill::thePlugin.userAgentBuffer), agent);
    EXPECT_EQ(std::string(netrill::thePlugin.noProxyBuffer), noProxy);
    // Storing a text leaves the row's number at 0.
    EXPECT_EQ(ConfigTable[netrill::RowProxy].value, 0);
}

// An empty string is an accepted text and clears the earlier one; a proxy text with user and
// password in it is stored as given.
TEST_F(SetConfigTest, ProxyCanBeEmptiedAgain) {
    EXPECT_EQ(SetConfig("proxy", ScriptValue::String("http://user:pw@127.0.0.1:3128/")), netrill::ErrNone);
    EXPECT_STREQ(netrill::thePlugin.proxyBuffer, "http://user:pw@127.0.0.1:3128/");
    EXPECT_EQ(SetConfig("proxy", ScriptValue::String("")), netrill::ErrNone);
    EXPECT_STREQ(netrill::thePlugin.proxyBuffer, "");
}

// The setter that RequirePlugin shares: it takes the number as given and
// refuses kinds the same way.
TEST_F(SetConfigTest, SetConfigValueAppliesKindRules) {
    // SetConfigValue takes the tag, a number and a text directly, and a null text means a number.
    // A non-null text on a numeric row is refused even when it holds digits; on a text row the
    // number is ignored.
    EXPECT_EQ(netrill::SetConfigValue("Redir", 0, nullptr), netrill::ErrNone);
    EXPECT_EQ(ConfigTable[netrill::RowRedir].value, 0);
    EXPECT_EQ(netrill::SetConfigValue("redir", 0, "1"), netrill::ErrTextForNumber);
    EXPECT_EQ(netrill::SetConfigValue("useragent", 5, "agent/1"), netrill::ErrNone);
    EXPECT_STREQ(netrill::thePlugin.userAgentBuffer, "agent/1");
    EXPECT_EQ(ConfigTable[netrill::RowUserAgent].value, 0) << "a text setting ignores the number";
    EXPECT_EQ(Host().ErrorStringCount(), 0);
}

// "timeout" 0 waits for ever: half a millisecond must not become that, and a
// negative time is refused rather than read as some 49 days.
TEST_F(SetConfigTest, TimeoutTakesAFractionAsOneMillisecondAndRefusesANegativeOne) {
    // One timeout case: the number passed, the code expected and the value stored afterwards.
    struct Case {
        double number;
        int32_t code;
        int32_t stored;  // the value afterwards (the earlier 700 when refused)
    };
    // 0.5 and 0.0001 would truncate to 0, so they are raised to 1; only an exact 0 stays 0, and
    // 250.9 truncates to 250. Negative numbers and NaN are refused with ErrNumberForText, the same
    // code as a number given for a text.
    const Case cases[] = {
        {0.5, netrill::ErrNone, 1},
        {0.0001, netrill::ErrNone, 1},
        {0, netrill::ErrNone, 0},
        {250.9, netrill::ErrNone, 250},
        {1, netrill::ErrNone, 1},
        {-1, netrill::ErrNumberForText, 700},
        {-0.5, netrill::ErrNumberForText, 700},
        {NAN, netrill::ErrNumberForText, 700},
    };
    // The timeout is reset to 700 before each case, so a refusal shows up as 700 staying in the
    // row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        ASSERT_EQ(SetConfig("timeout", ScriptValue::Number(700)), netrill::ErrNone);
        EXPECT_EQ(SetConfig("timeout", ScriptValue::Number(c.number)), c.code);
        EXPECT_EQ(ConfigTable[netrill::RowTimeout].value, c.stored);
    }
    // Other numbers keep their plain truncation: "pace" 0.5 is full speed.
    EXPECT_EQ(SetConfig("pace", ScriptValue::Number(0.5)), netrill::ErrNone);
    // Here 0.5 becomes 0, whereas for the timeout it would become 1.
    EXPECT_EQ(ConfigTable[netrill::RowPace].value, 0);
}

// "offset" is a byte position of 64 bits: the row shows it capped at 2^31 - 1
// and the whole number stays beside the table; "retries" is a count. A
// negative or NaN number, or an offset of 2^63 or more, is refused and leaves
// both as they were.
TEST_F(SetConfigTest, OffsetIsSixtyFourBitsWideAndRetriesRefuseANegativeCount) {
    // For each case, wide is thePlugin.offset afterwards and row is the table's 32-bit view of it.
    struct Case {
        double number;
        int32_t code;
        uint64_t wide;  // afterwards (the earlier 7 when refused)
        int32_t row;
    };
    // Worked: 2147483648 is 2^31, so the wide field keeps it while the row caps it at Int32Max.
    // 9007199254740992 is 2^53 and is still stored exactly. 9223372036854775808 is 2^63 and is
    // refused, leaving 7 in both places.
    const Case cases[] = {
        {0, netrill::ErrNone, 0, 0},
        {1000.7, netrill::ErrNone, 1000, 1000},
        {2147483648.0, netrill::ErrNone, 2147483648ull, Int32Max},
        {6e12, netrill::ErrNone, 6000000000000ull, Int32Max},
        {9007199254740992.0, netrill::ErrNone, 9007199254740992ull, Int32Max},
        {9223372036854775808.0, netrill::ErrNumberForText, 7, 7},
        {-1, netrill::ErrNumberForText, 7, 7},
        {NAN, netrill::ErrNumberForText, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // The offset is reset with the lowercase tag, and each case then sets it as "Offset", so
        // case is ignored here too.
        ASSERT_EQ(SetConfig("offset", ScriptValue::Number(7)), netrill::ErrNone);
        EXPECT_EQ(SetConfig("Offset", ScriptValue::Number(c.number)), c.code);
        EXPECT_EQ(netrill::thePlugin.offset, c.wide);
        EXPECT_EQ(ConfigTable[netrill::RowOffset].value, c.row);
    }
    // A text for the offset is refused like a text for any other numeric setting.
    EXPECT_EQ(SetConfig("offset", ScriptValue::String("5")), netrill::ErrTextForNumber);

    // Retries truncates 3.9 to 3 and refuses -1; seekrange also refuses a negative number and
    // truncates 1048576.5 to 1048576.
    EXPECT_EQ(SetConfig("retries", ScriptValue::Number(3.9)), netrill::ErrNone);
    EXPECT_EQ(ConfigTable[netrill::RowRetries].value, 3);
    EXPECT_EQ(SetConfig("retries", ScriptValue::Number(-1)), netrill::ErrNumberForText);
    EXPECT_EQ(SetConfig("seekrange", ScriptValue::Number(-1)), netrill::ErrNumberForText);
    EXPECT_EQ(SetConfig("seekrange", ScriptValue::Number(1048576.5)), netrill::ErrNone);
    EXPECT_EQ(netrill::ConfigTable[netrill::RowSeekRange].value, 1048576);
    // The retries row still holds 3, so neither the refused -1 nor the seekrange calls touched it.
    EXPECT_EQ(ConfigTable[netrill::RowRetries].value, 3);
}

}  // namespace
