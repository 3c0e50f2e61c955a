// URL preparation tables: the scheme test, escaping, decoding, splitting and
// the resolution of redirect Locations.
#include <cstring>
#include <string>

#include "http/url.h"
#include "plugin/plugin_state.h"
#include "support/netrill_fixture.h"

namespace {

class UrlTest : public NetrillTest {};

std::string Escaped(const std::string& url) {
    std::string out(3 * url.size() + 1, '\0');
    netrill::EscapeUrl(url.c_str(), out.data());
    return out.c_str();
}

TEST_F(UrlTest, SchemeTest) {
    EXPECT_TRUE(netrill::AcceptsUrl("HTTP://Example.COM/a", 0));
    EXPECT_TRUE(netrill::AcceptsUrl("Http%3a%2f%2fexample.com", 0));
    EXPECT_FALSE(netrill::AcceptsUrl("https://example.com/", 0));
    EXPECT_FALSE(netrill::AcceptsUrl("http:/", 0));
    // Delegation needs kestrel's table.
    EXPECT_FALSE(netrill::AcceptsUrl("ftp://example.com/x", 1));
}

TEST_F(UrlTest, Escaping) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"HTTP://Example.COM/a b", "HTTP://Example.COM/a%20b"},
        {"http://e/~x", "http://e/%7ex"},
        {"http://e/{|}", "http://e/%7b%7c%7d"},
        {"http://e/\xff", "http://e/%ff"},
        {"http://e/100%", "http://e/100%25"},
        {"http://e/a+b$c,d\"<>\\^[]`", "http://e/a%2bb%24c%2cd%22%3c%3e%5c%5e%5b%5d%60"},
        {"http://e/!#&'()*-.:;=?@_", "http://e/!#&'()*-.:;=?@_"},
    };
    for (const Case& c : cases) EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

TEST_F(UrlTest, Decoding) {
    struct Case {
        const char* in;
        const char* out;  // null: the decode fails
    };
    const Case cases[] = {
        {"http://e/%41", "http://e/A"},       {"http://e/%7Ex", "http://e/%7Ex"},
        {"http://e/%2F%3a", "http://e//:"},   {"http://e/%20%25%e9", "http://e/%20%25%e9"},
        {"http://e/%4", "http://e/%4"},       {"http%3A%2F%2Fexample.com%2Fa", "http://example.com/a"},
        {"http://e/100%", nullptr},           {"http://e/%zz", nullptr},
        {"http://e/%-1", nullptr},            {"http://e/% 1", nullptr},
    };
    for (const Case& c : cases) {
        std::string out(std::strlen(c.in) + 1, '\0');
        bool ok = netrill::DecodeUrl(c.in, out.data());
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        if (ok && c.out != nullptr) {
            EXPECT_STREQ(out.c_str(), c.out) << c.in;
        }
    }
}

TEST_F(UrlTest, SplittingServerParts) {
    struct Case {
        const char* source;
        bool ok;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://example.com", true, "example.com", 80, "", ""},
        {"http://example.com:81/x", true, "example.com", 81, "", ""},
        {"http://example.com:80x/", true, "example.com", 80, "", ""},
        {"http://example.com:65537/", true, "example.com", 1, "", ""},
        {"http://user:pa:ss@example.com/", true, "example.com", 80, "user", "pa:ss"},
        {"http://u:p@q@h:8080/", true, "h", 8080, "u", "p@q"},
        {"http://example.com:/x", false, "", 0, "", ""},
        {"http://example.com:http/x", false, "", 0, "", ""},
        {"http://user@example.com/", false, "", 0, "", ""},
        {"http://:pw@example.com/", false, "", 0, "", ""},
        {"http://user:@example.com/", false, "", 0, "", ""},
        {"http://a@b:c/", false, "", 0, "", ""},
        {"http:", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string buffer(std::strlen(c.source) + 2, '\0');
        netrill::ServerPart part;
        ASSERT_EQ(netrill::SplitServerPart(c.source, buffer.data(), &part), c.ok) << c.source;
        if (!c.ok) continue;
        EXPECT_STREQ(part.host, c.host) << c.source;
        EXPECT_EQ(part.port, c.port) << c.source;
        EXPECT_STREQ(part.user, c.user) << c.source;
        EXPECT_STREQ(part.password, c.password) << c.source;
        EXPECT_EQ(part.credentials, c.user[0] != '\0') << c.source;
    }
    const std::string longUser = "http://" + std::string(256, 'u') + ":p@h/";
    std::string buffer(longUser.size() + 2, '\0');
    netrill::ServerPart part;
    EXPECT_FALSE(netrill::SplitServerPart(longUser.c_str(), buffer.data(), &part));
}

TEST_F(UrlTest, LocationsResolveAgainstTheRequestTheyAnswer) {
    struct Case {
        const char* base;
        const char* location;
        const char* resolved;  // null: refused
    };
    const Case cases[] = {
        {"http://h/a/b", "http://x/y", "http://x/y"},
        {"http://h/a/b", "/c", "http://h/c"},
        {"http://h:81/a/b?q", "c", "http://h:81/a/c"},
        {"http://h/a/b", "../c", "http://h/c"},
        {"http://h/a/b/c", "./d/../e", "http://h/a/b/e"},
        {"http://h", "c", "http://h/c"},
        {"http://h/a/b", "//x/y", "http://x/y"},
        {"http://h/a/b?old", "?new", "http://h/a/b?new"},
        {"http://h/a", "/with space\x01", "http://h/with%20space%01"},
        {"http://h/a", "/kept%20escape", "http://h/kept%20escape"},
        {"http://h/a", "https://h/a", nullptr},
        {"http://h/a", "ftp://h/a", nullptr},
    };
    for (const Case& c : cases) {
        char* resolved = netrill::ResolveLocation(c.base, c.location);
        EXPECT_EQ(resolved != nullptr, c.resolved != nullptr) << c.location;
        if (resolved != nullptr && c.resolved != nullptr) {
            EXPECT_STREQ(resolved, c.resolved) << c.location;
        }
        netrill::host::Free(resolved);
    }
}

}  // namespace
