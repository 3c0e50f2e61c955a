// The settings table: its rows in their order with their defaults and kinds,
// and a file's private copy of it, searched and filled within its own buffer.
#include "config/config.h"

#include <algorithm>
#include <iterator>

#include "base/host_errors.h"
#include "base/plugin_state.h"
#include "support/netrill_fixture.h"

namespace {

using netrill::ConfigTable;
using netrill_test::NetrillTest;

// The fixture adds nothing to NetrillTest; it only gives these tests their own suite name.
class ConfigTest : public NetrillTest {};

// The list below is compared by index, so the order of the rows is part of what is tested:
// inserting or moving a setting shifts every later index and fails here under that setting's name.
TEST_F(ConfigTest, TableHoldsTheSettingsInTheirOrderWithTheirDefaultsAndKinds) {
    // One expected row: the name as stored, the starting number, and whether the row has a text
    // buffer.
    struct Row {
        const char* name;
        int32_t value;  // a text's numeric value stays 0
        bool text;
    };
    const Row expected[] = {
        {"filemode", 1, false},
        {"fail404", 1, false},
        {"redir", 1, false},
        {"timeout", 10000, false},
        {"iobufsize", 16384, false},
        {"streambufsize", 524288, false},
        {"tmpfilethreshold", 16777216, false},
        {"ramfilethreshold", 104857600, false},
        {"setstreaming", 1, false},
        {"setnoseek", 0, false},
        {"proxy", 0, true},
        {"useragent", 0, true},
        {"testlag", 0, false},
        {"testcloseconnection", 0, false},
        {"encoded", 0, false},
        {"verbose", 0, false},
        {"usekestrel", 0, false},
        {"pace", 1, false},
        {"failerrors", 0, false},
        {"partialreads", 0, false},
        {"noproxy", 0, true},
        {"retries", 0, false},
        {"offset", 0, false},
        {"rangesonly", 0, false},
        {"keepalive", 0, false},
        {"httpsproxy", 0, true},
        {"seekrange", 0, false},
    };
    // The build fails if a setting is added to or removed from the table without this list
    // following, so the loop can never read past either array.
    static_assert(std::size(expected) == netrill::ConfigSettingCount);
    for (int row = 0; row < netrill::ConfigSettingCount; ++row) {
        // A null name before the end row means the table is shorter than ConfigSettingCount, so
        // the test stops at the first such row.
        ASSERT_NE(ConfigTable[row].name, nullptr) << row;
        EXPECT_STREQ(ConfigTable[row].name, expected[row].name) << row;
        EXPECT_EQ(ConfigTable[row].value, expected[row].value) << expected[row].name;
        // A row counts as a text setting exactly when its buffer pointer is set, and numeric rows
        // keep it null.
        EXPECT_EQ(ConfigTable[row].buffer != nullptr, expected[row].text) << expected[row].name;
        // This cross-checks the four Row constants against the literal list, so a constant that no
        // longer matches the table's order is caught with the setting's name.
        const bool textRow = row == netrill::RowProxy || row == netrill::RowUserAgent || row == netrill::RowNoProxy ||
                             row == netrill::RowHttpsProxy;
        EXPECT_EQ(textRow, expected[row].text) << expected[row].name;
    }
    // The row after the last setting is the end row, with a null name, a zero value and a null
    // buffer.
    const netrill::ConfigEntry& end = ConfigTable[netrill::ConfigSettingCount];
    EXPECT_EQ(end.name, nullptr);
    EXPECT_EQ(end.value, 0);
    EXPECT_EQ(end.buffer, nullptr);

    // The text rows point straight into the plugin-wide buffers, so a text written through the
    // table is written into thePlugin's field.
    EXPECT_EQ(ConfigTable[netrill::RowProxy].buffer, netrill::thePlugin.proxyBuffer);
    EXPECT_EQ(ConfigTable[netrill::RowUserAgent].buffer, netrill::thePlugin.userAgentBuffer);
    EXPECT_EQ(ConfigTable[netrill::RowNoProxy].buffer, netrill::thePlugin.noProxyBuffer);
    EXPECT_EQ(ConfigTable[netrill::RowHttpsProxy].buffer, netrill::thePlugin.httpsProxyBuffer);
    // At the start three texts are empty, and only the user agent has a starting text.
    EXPECT_STREQ(ConfigTable[netrill::RowProxy].buffer, "");
    EXPECT_STREQ(ConfigTable[netrill::RowHttpsProxy].buffer, "");
    EXPECT_STREQ(ConfigTable[netrill::RowNoProxy].buffer, "");
    EXPECT_STREQ(ConfigTable[netrill::RowUserAgent].buffer, "Netrill.opx");
}

// A file's private copy of the table, with a buffer of its own: the same row
// search and kind rules, within that buffer's size.
TEST_F(ConfigTest, PrivateCopyIsSearchedAndFilledWithinItsBuffer) {
    // Sixteen bytes hold fifteen characters and the terminator, and the calls below test both
    // sides of that edge.
    char proxy[16] = "";
    // ConfigRowCount entries, so the copy takes the end row as well as the settings.
    netrill::ConfigEntry copy[netrill::ConfigRowCount];
    std::copy(std::begin(ConfigTable), std::end(ConfigTable), copy);
    // Only the proxy row is pointed elsewhere; the copy's other text rows still point at the
    // plugin-wide buffers.
    copy[netrill::RowProxy].buffer = proxy;

    // The search ignores case, so "ProXy" finds the proxy row, but it needs the whole name, so
    // "prox" gives -1.
    int row = netrill::FindConfigRow(copy, "ProXy");
    ASSERT_EQ(row, netrill::RowProxy);
    EXPECT_EQ(netrill::FindConfigRow(copy, "prox"), -1);
    EXPECT_EQ(netrill::FindConfigRow(copy, "usekestrel"), netrill::RowUseKestrel);

    EXPECT_EQ(netrill::ApplyConfigValue(&copy[row], 0, "http://a.b:1/", sizeof proxy), netrill::ErrNone);
    EXPECT_STREQ(proxy, "http://a.b:1/");
    EXPECT_EQ(netrill::ApplyConfigValue(&copy[row], 0, "http://a.b:12/x", sizeof proxy), netrill::ErrNone);
    EXPECT_EQ(netrill::ApplyConfigValue(&copy[row], 0, "http://a.b:123/x", sizeof proxy), netrill::ErrOverrun);
    EXPECT_STREQ(proxy, "http://a.b:12/x");
    EXPECT_STREQ(netrill::thePlugin.proxyBuffer, "") << "the plugin-wide text is not touched";

    // For a numeric row the text is null and the size 0; the number lands in the copy alone, and
    // the shared table keeps its 10000.
    EXPECT_EQ(netrill::ApplyConfigValue(&copy[netrill::RowTimeout], 5, nullptr, 0), netrill::ErrNone);
    EXPECT_EQ(copy[netrill::RowTimeout].value, 5);
    EXPECT_EQ(ConfigTable[netrill::RowTimeout].value, 10000);
}

}  // namespace
