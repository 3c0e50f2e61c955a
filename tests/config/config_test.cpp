// The settings table, its setter and the SetConfig command, through the
// static library with the host's service table.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/host_errors.h"
#include "config/config.h"
#include "orvale/host.h"
#include "support/netrill_fixture.h"

namespace {

using netrill::ConfigTable;
using netrill_test::NetrillTest;
using orvale::ScriptValue;

int32_t CallSetConfig(ScriptValue tag, ScriptValue value) {
    orvale::ScriptCall call({std::move(tag), std::move(value)});
    return netrill::SetConfig(call.State());
}

class ConfigTest : public NetrillTest {};

TEST_F(ConfigTest, DefaultsAndOrderOfTheTable) {
    struct Row {
        const char* name;
        int32_t value;
        bool text;
    };
    const Row expected[] = {
        {"filemode", 1, false},          {"fail404", 1, false},           {"redir", 1, false},
        {"timeout", 10000, false},       {"iobufsize", 16384, false},     {"streambufsize", 524288, false},
        {"tmpfilethreshold", 16777216, false}, {"ramfilethreshold", 104857600, false},
        {"setstreaming", 1, false},      {"setnoseek", 0, false},         {"proxy", 0, true},
        {"useragent", 0, true},          {"testlag", 0, false},           {"testcloseconnection", 0, false},
        {"encoded", 0, false},           {"verbose", 0, false},           {"usekestrel", 0, false},
        {"pace", 1, false},
        {"failerrors", 0, false},        {"partialreads", 0, false},
        {"noproxy", 0, true},
    };
    static_assert(std::size(expected) == netrill::ConfigSettingCount);
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        EXPECT_STREQ(ConfigTable[row].name, expected[row].name);
        EXPECT_EQ(ConfigTable[row].buffer != nullptr, expected[row].text) << expected[row].name;
        if (!expected[row].text) {
            EXPECT_EQ(ConfigTable[row].value, expected[row].value) << expected[row].name;
        }
    }
    EXPECT_EQ(ConfigTable[netrill::ConfigSettingCount].name, nullptr);
    EXPECT_STREQ(ConfigTable[netrill::RowUserAgent].buffer, "Netrill.opx");
    EXPECT_STREQ(ConfigTable[netrill::RowProxy].buffer, "");
    EXPECT_STREQ(ConfigTable[netrill::RowNoProxy].buffer, "");
}

TEST_F(ConfigTest, SetConfigNumbersAreTruncatedAndClamped) {
    struct Case {
        const char* tag;
        double number;
        netrill::ConfigRow row;
        int32_t stored;
    };
    const Case cases[] = {
        {"TIMEOUT", 250.9, netrill::RowTimeout, 250},
        {"testlag", -1.5, netrill::RowTestLag, -1},
        {"testlag", 1e12, netrill::RowTestLag, std::numeric_limits<int32_t>::max()},
        {"testlag", -1e12, netrill::RowTestLag, std::numeric_limits<int32_t>::min()},
        {"testlag", std::nan(""), netrill::RowTestLag, 0},
        {"IoBufSize", 4096, netrill::RowIoBufSize, 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallSetConfig(ScriptValue::String(c.tag), ScriptValue::Number(c.number)), 0) << c.tag;
        EXPECT_EQ(ConfigTable[c.row].value, c.stored) << c.tag << " " << c.number;
    }
}

TEST_F(ConfigTest, SetConfigRefusalsLeaveTheTableUnchanged) {
    const std::string longProxy(1024, 'p');  // one more than the buffer holds
    const std::string longAgent(264, 'a');
    struct Case {
        ScriptValue tag, value;
        int32_t code;
    };
    const Case cases[] = {
        {ScriptValue::String("timeout"), ScriptValue::String("123"), netrill::ErrTextForNumber},
        {ScriptValue::String("proxy"), ScriptValue::Number(1), netrill::ErrNumberForText},
        {ScriptValue::String("proxy"), ScriptValue::String(longProxy), netrill::ErrOverrun},
        {ScriptValue::String("useragent"), ScriptValue::String(longAgent), netrill::ErrOverrun},
        {ScriptValue::String("noproxy"), ScriptValue::String(longProxy), netrill::ErrOverrun},
        {ScriptValue::String("noproxy"), ScriptValue::Number(1), netrill::ErrNumberForText},
        {ScriptValue::String("timeout"), ScriptValue::Other(), netrill::ErrNotNumberOrString},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallSetConfig(c.tag, c.value), c.code) << c.tag.text;
        EXPECT_EQ(ConfigTable[netrill::RowTimeout].value, 10000);
        EXPECT_STREQ(ConfigTable[netrill::RowProxy].buffer, "");
        EXPECT_STREQ(ConfigTable[netrill::RowUserAgent].buffer, "Netrill.opx");
        EXPECT_STREQ(ConfigTable[netrill::RowNoProxy].buffer, "");
    }
    // The longest texts that fit are taken whole.
    EXPECT_EQ(CallSetConfig(ScriptValue::String("proxy"), ScriptValue::String(longProxy.substr(1))), 0);
    EXPECT_EQ(std::strlen(ConfigTable[netrill::RowProxy].buffer), 1023u);
    EXPECT_EQ(CallSetConfig(ScriptValue::String("useragent"), ScriptValue::String(longAgent.substr(1))), 0);
    EXPECT_EQ(std::strlen(ConfigTable[netrill::RowUserAgent].buffer), 263u);
    EXPECT_EQ(CallSetConfig(ScriptValue::String("noproxy"), ScriptValue::String(longProxy.substr(1))), 0);
    EXPECT_EQ(std::strlen(ConfigTable[netrill::RowNoProxy].buffer), 1023u);
}

TEST_F(ConfigTest, UnknownTagIsHandedToTheHostUnlessTheValueIsOfNoKind) {
    const int before = Host().ErrorStringCount();
    EXPECT_EQ(CallSetConfig(ScriptValue::String("nosuch"), ScriptValue::Other()), netrill::ErrNotNumberOrString);
    EXPECT_EQ(Host().ErrorStringCount(), before);
    EXPECT_EQ(CallSetConfig(ScriptValue::String("nosuch"), ScriptValue::Number(1)), netrill::ErrUnknownSetting);
    EXPECT_EQ(Host().ErrorStringCount(), before + 1);
    EXPECT_EQ(Host().LastErrorString(), "nosuch");
}

TEST_F(ConfigTest, EmptyProxyTextIsAccepted) {
    ASSERT_EQ(CallSetConfig(ScriptValue::String("proxy"), ScriptValue::String("http://p:3128")), 0);
    ASSERT_EQ(CallSetConfig(ScriptValue::String("proxy"), ScriptValue::String("")), 0);
    EXPECT_STREQ(ConfigTable[netrill::RowProxy].buffer, "");
}

}  // namespace
