// URL preparation tables: the scheme test, escaping, decoding, splitting and
// the resolution of redirect Locations.
#include "http/url.h"

#include <cstring>
#include <string>

#include "base/plugin_state.h"
#include "http/target.h"
#include "support/netrill_fixture.h"

namespace {

using netrill_test::NetrillTest;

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
        // The brackets of an IPv6 address, and its zone's "%", stay in the
        // server part; elsewhere they are escaped as before.
        {"http://[::1]:8080/[x]", "http://[::1]:8080/%5bx%5d"},
        {"http://[fe80::1%25lo]/100%", "http://[fe80::1%25lo]/100%25"},
        {"http://u%:p@[::1]/", "http://u%25:p@[::1]/"},
        {"ftp://[::1]/", "ftp://%5b::1%5d/"},
    };
    for (const Case& c : cases) EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

TEST_F(UrlTest, Decoding) {
    struct Case {
        const char* in;
        const char* out;  // null: the decode fails
    };
    const Case cases[] = {
        {"http://e/%41", "http://e/A"},     {"http://e/%7Ex", "http://e/%7Ex"},
        {"http://e/%2F%3a", "http://e//:"}, {"http://e/%20%25%e9", "http://e/%20%25%e9"},
        {"http://e/%4", "http://e/%4"},     {"http%3A%2F%2Fexample.com%2Fa", "http://example.com/a"},
        {"http://e/100%", nullptr},         {"http://e/%zz", nullptr},
        {"http://e/%-1", nullptr},          {"http://e/% 1", nullptr},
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
    using netrill::SplitResult;
    struct Case {
        const char* source;
        SplitResult result;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://example.com", SplitResult::Ok, "example.com", 80, "", ""},
        {"http://example.com:81/x", SplitResult::Ok, "example.com", 81, "", ""},
        {"http://example.com:65535/", SplitResult::Ok, "example.com", 65535, "", ""},
        {"http://example.com:1", SplitResult::Ok, "example.com", 1, "", ""},
        {"http://user:pa:ss@example.com/", SplitResult::Ok, "example.com", 80, "user", "pa:ss"},
        {"http://u:p@q@h:8080/", SplitResult::Ok, "h", 8080, "u", "p@q"},
        // The server part ends at the first "/", "?" or "#".
        {"http://127.0.0.1:8000?x=@127.0.0.1:9000/", SplitResult::Ok, "127.0.0.1", 8000, "", ""},
        {"http://h:8000#x=@evil:9000/", SplitResult::Ok, "h", 8000, "", ""},
        {"http://h?a:b@c", SplitResult::Ok, "h", 80, "", ""},
        // Percent-escapes in credentials are decoded; a lone "%" stands for itself.
        {"http://us%40r:p%3Aw%40d@h/", SplitResult::Ok, "h", 80, "us@r", "p:w@d"},
        {"http://u:100%@h/", SplitResult::Ok, "h", 80, "u", "100%"},
        {"http://u:%zz@h/", SplitResult::Ok, "h", 80, "u", "%zz"},
        // Ports: digits only, 1 to 65535.
        {"http://example.com:80x/", SplitResult::Port, "", 0, "", ""},
        {"http://example.com:65537/", SplitResult::Port, "", 0, "", ""},
        {"http://example.com:88536/", SplitResult::Port, "", 0, "", ""},
        {"http://example.com:0/", SplitResult::Port, "", 0, "", ""},
        {"http://example.com:000080/", SplitResult::Port, "", 0, "", ""},
        {"http://example.com:-1/", SplitResult::Port, "", 0, "", ""},
        {"http://example.com:/x", SplitResult::Port, "", 0, "", ""},
        {"http://example.com:http/x", SplitResult::Port, "", 0, "", ""},
        // Each way credentials can be wrong is told apart.
        {"http://user@example.com/", SplitResult::NoPassword, "", 0, "", ""},
        {"http://:pw@example.com/", SplitResult::EmptyUser, "", 0, "", ""},
        {"http://%zz:pw@example.com/", SplitResult::Ok, "example.com", 80, "%zz", "pw"},
        {"http://user:@example.com/", SplitResult::EmptyPassword, "", 0, "", ""},
        {"http://a@b:c/", SplitResult::NoPassword, "", 0, "", ""},
        {"http://u:p%0d%0aX: 1@h/", SplitResult::PasswordControl, "", 0, "", ""},
        {"http://u:p%00@h/", SplitResult::PasswordControl, "", 0, "", ""},
        {"http://u:p\x01@h/", SplitResult::PasswordControl, "", 0, "", ""},
        {"http://u%0a:p@h/", SplitResult::UserControl, "", 0, "", ""},
        // Nothing that would bend a Host header or a request line.
        {"http://a\r\nX-Evil: 1/x", SplitResult::Host, "", 0, "", ""},
        {"http://a b/", SplitResult::Host, "", 0, "", ""},
        {"http://a\x7f/", SplitResult::Host, "", 0, "", ""},
        {"http:///x", SplitResult::Host, "", 0, "", ""},
        {"http://u:p@/x", SplitResult::Host, "", 0, "", ""},
        {"http:", SplitResult::TooShort, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string buffer(std::strlen(c.source) + 2, '\0');
        netrill::ServerPart part;
        ASSERT_EQ(netrill::SplitServerPart(c.source, buffer.data(), &part), c.result) << c.source;
        if (c.result != SplitResult::Ok) continue;
        EXPECT_STREQ(part.host, c.host) << c.source;
        EXPECT_EQ(part.port, c.port) << c.source;
        EXPECT_STREQ(part.user, c.user) << c.source;
        EXPECT_STREQ(part.password, c.password) << c.source;
        EXPECT_EQ(part.credentials, c.user[0] != '\0') << c.source;
    }
}

// An IPv6 address in brackets: the port after "]", the host without the
// brackets (a zone's "%25" read as "%"), the Host header with them again but
// without the zone.
TEST_F(UrlTest, SplittingBracketedAddresses) {
    using netrill::SplitResult;
    struct Case {
        const char* source;
        SplitResult result;
        const char* host = "";
        uint16_t port = 0;
        const char* hostHeader = "";  // as WriteHostForHeader writes it
        const char* user = "";
    };
    const Case cases[] = {
        {.source = "http://[::1]/", .result = SplitResult::Ok, .host = "::1", .port = 80, .hostHeader = "[::1]"},
        {.source = "http://[::1]:8080/x",
         .result = SplitResult::Ok,
         .host = "::1",
         .port = 8080,
         .hostHeader = "[::1]"},
        {.source = "http://[2001:db8::1]:8080",
         .result = SplitResult::Ok,
         .host = "2001:db8::1",
         .port = 8080,
         .hostHeader = "[2001:db8::1]"},
        {.source = "http://[::ffff:127.0.0.1]:81/",
         .result = SplitResult::Ok,
         .host = "::ffff:127.0.0.1",
         .port = 81,
         .hostHeader = "[::ffff:127.0.0.1]"},
        {.source = "http://[1:2:3:4:5:6:7:8]/",
         .result = SplitResult::Ok,
         .host = "1:2:3:4:5:6:7:8",
         .port = 80,
         .hostHeader = "[1:2:3:4:5:6:7:8]"},
        {.source = "http://u:p@[::1]:8080/",
         .result = SplitResult::Ok,
         .host = "::1",
         .port = 8080,
         .hostHeader = "[::1]",
         .user = "u"},
        {.source = "http://u:p@q@[::1]/",
         .result = SplitResult::Ok,
         .host = "::1",
         .port = 80,
         .hostHeader = "[::1]",
         .user = "u"},
        {.source = "http://[fe80::1%25lo]:81/",
         .result = SplitResult::Ok,
         .host = "fe80::1%lo",
         .port = 81,
         .hostHeader = "[fe80::1]"},
        {.source = "http://[fe80::1%25eth0.5_a~-]/",
         .result = SplitResult::Ok,
         .host = "fe80::1%eth0.5_a~-",
         .port = 80,
         .hostHeader = "[fe80::1]"},
        {.source = "http://example.com:81/",
         .result = SplitResult::Ok,
         .host = "example.com",
         .port = 81,
         .hostHeader = "example.com"},
        // Refused, each with its own words.
        {.source = "http://[::1/", .result = SplitResult::LiteralUnclosed},
        {.source = "http://[::1:8080/", .result = SplitResult::LiteralUnclosed},
        {.source = "http://[::1]x:8080/", .result = SplitResult::LiteralJunk},
        {.source = "http://[::1]]/", .result = SplitResult::LiteralJunk},
        {.source = "http://[::1][::2]/", .result = SplitResult::LiteralJunk},
        {.source = "http://[]:80/", .result = SplitResult::LiteralEmpty},
        {.source = "http://[example.com]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[127.0.0.1]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[:::1]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[1::2::3]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[1:2:3:4:5:6:7:8:9]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[12345::1]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[::1:]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[::1.2.3.256]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[[::1]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[fe80::1%lo]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[fe80::1%25]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[fe80::1%25l:o]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[fe80::1%25l%25o]/", .result = SplitResult::LiteralInvalid},
        {.source = "http://[::1\r\nX: y]/", .result = SplitResult::Host},
        {.source = "http://[::1]:0/", .result = SplitResult::Port},
        {.source = "http://[::1]:/", .result = SplitResult::Port},
        {.source = "http://[::1]:8080x/", .result = SplitResult::Port},
        {.source = "http://::1/", .result = SplitResult::Port},
        {.source = "http://a[b]/", .result = SplitResult::HostBracket},
        {.source = "http://a]:80/", .result = SplitResult::HostBracket},
    };
    for (const Case& c : cases) {
        std::string buffer(std::strlen(c.source) + 2, '\0');
        netrill::ServerPart part;
        ASSERT_EQ(netrill::SplitServerPart(c.source, buffer.data(), &part), c.result) << c.source;
        const char* text = netrill::SplitResultText(c.result);
        EXPECT_STRNE(text, "malformed") << c.source;
        if (c.result != SplitResult::Ok) continue;
        EXPECT_STREQ(part.host, c.host) << c.source;
        EXPECT_EQ(part.port, c.port) << c.source;
        EXPECT_STREQ(part.user, c.user) << c.source;
        std::string header(std::strlen(part.host) + netrill::HostHeaderGrowth + 1, '\0');
        netrill::WriteHostForHeader(part, header.data(), header.size());
        EXPECT_STREQ(header.c_str(), c.hostHeader) << c.source;
    }
}

// The limit of 255 characters is on a credential as decoded: 255 escaped
// characters are 765 in the URL and still fit.
TEST_F(UrlTest, CredentialsAreMeasuredDecoded) {
    using netrill::SplitResult;
    auto escaped = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "%21";
        return text;
    };
    struct Case {
        std::string credentials;
        SplitResult result;
        std::string user = "";  // decoded, when the split succeeds
        std::string password = "";
    };
    const Case cases[] = {
        {std::string(255, 'u') + ":p", SplitResult::Ok, std::string(255, 'u'), "p"},
        {std::string(256, 'u') + ":p", SplitResult::UserTooLong},
        {escaped(255) + ":p", SplitResult::Ok, std::string(255, '!'), "p"},
        {escaped(256) + ":p", SplitResult::UserTooLong},
        {"u:" + escaped(255), SplitResult::Ok, "u", std::string(255, '!')},
        {"u:" + escaped(256), SplitResult::PasswordTooLong},
        {"u:" + std::string(256, 'p'), SplitResult::PasswordTooLong},
    };
    for (const Case& c : cases) {
        const std::string url = "http://" + c.credentials + "@h/";
        SCOPED_TRACE(url);
        std::string buffer(url.size() + 2, '\0');
        netrill::ServerPart part;
        ASSERT_EQ(netrill::SplitServerPart(url.c_str(), buffer.data(), &part), c.result);
        if (c.result != SplitResult::Ok) continue;
        EXPECT_EQ(part.user, c.user);
        EXPECT_EQ(part.password, c.password);
        EXPECT_STREQ(part.host, "h");
    }
}

TEST_F(UrlTest, PasswordsAreMaskedAndControlBytesEscapedForShow) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"http://user:secret@h/x", "http://user:***@h/x"},
        {"http://u:p@q@h:81/x?y=a:b@c", "http://u:***@h:81/x?y=a:b@c"},
        {"http://u:p@h", "http://u:***@h"},
        {"http://u:@h/x", "http://u:@h/x"},  // an empty password: nothing to hide
        {"http://:@h", "http://:@h"},
        {"http://h/x?u:p@q", "http://h/x?u:p@q"},  // no credentials in a query
        {"http://h:81/a", "http://h:81/a"},
        {"http://a\r\nX: 1/", "http://a%0d%0aX: 1/"},
        {"https://user:pw@h/x", "https://user:***@h/x"},
        {"ftp://u:p@h:21/", "ftp://u:***@h:21/"},
        {"/local/u:p@h", "/local/u:p@h"},
        {"http:", "http:"},
        {"http://u:secret@[::1]:8080/x", "http://u:***@[::1]:8080/x"},
        {"http://[::1]:8080/u:p@q", "http://[::1]:8080/u:p@q"},
        {"http://u:p@[fe80::1%25lo]/", "http://u:***@[fe80::1%25lo]/"},
    };
    for (const Case& c : cases) {
        std::string out(3 * std::strlen(c.url) + netrill::MaskGrowth + 1, '\0');
        netrill::MaskPassword(c.url, out.data());
        EXPECT_STREQ(out.c_str(), c.shown) << c.url;
    }
}

std::string Owned(char* block) {
    std::string text = block != nullptr ? block : "(null)";
    netrill::host::Free(block);
    return text;
}

// A proxy is sent the absolute form without an IPv6 address's zone.
TEST_F(UrlTest, RequestTargetsCarryNoCredentialsAndNoFragment) {
    struct Case {
        const char* requestText;
        const char* origin;
        const char* absolute;
        const char* proxied = nullptr;  // null: as absolute
    };
    const Case cases[] = {
        {"http://h/a?b", "/a?b", "http://h/a?b"},
        {"http://h", "/", "http://h/"},
        {"http://h:81?x=1", "/?x=1", "http://h:81/?x=1"},
        {"http://h#f", "/", "http://h/"},
        {"http://h/x?q=1#frag", "/x?q=1", "http://h/x?q=1"},
        {"http://u:p%40@h:81/p?q#f", "/p?q", "http://h:81/p?q"},
        {"HTTP://Example.COM/a%20b", "/a%20b", "http://Example.COM/a%20b"},
        {"http://u:p@[::1]:8080/a#f", "/a", "http://[::1]:8080/a"},
        {"http://[fe80::1%25lo]:81/a%25b", "/a%25b", "http://[fe80::1%25lo]:81/a%25b", "http://[fe80::1]:81/a%25b"},
        {"http://u:p@[fe80::1%25eth0.5_a~-]?q", "/?q", "http://[fe80::1%25eth0.5_a~-]/?q", "http://[fe80::1]/?q"},
        {"http://h/[::1%25lo]", "/[::1%25lo]", "http://h/[::1%25lo]"},
        {"http://h?[::1%25lo]", "/?[::1%25lo]", "http://h/?[::1%25lo]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Owned(netrill::RequestTargetOf(c.requestText, netrill::TargetForm::Origin)), c.origin)
            << c.requestText;
        EXPECT_EQ(Owned(netrill::RequestTargetOf(c.requestText, netrill::TargetForm::Absolute)), c.absolute)
            << c.requestText;
        EXPECT_EQ(Owned(netrill::RequestTargetOf(c.requestText, netrill::TargetForm::Proxied)),
                  c.proxied != nullptr ? c.proxied : c.absolute)
            << c.requestText;
    }
}

TEST_F(UrlTest, ProxySetting) {
    struct Case {
        const char* setting;
        const char* url;  // null: refused
    };
    const Case cases[] = {
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"proxy.example", "http://proxy.example"},
        {"http://u:p@proxy:8080", "http://u:p@proxy:8080"},
        {"HTTP://proxy:8080/", "HTTP://proxy:8080/"},
        {"https://proxy:443", nullptr},
        {"socks5://proxy:1080", nullptr},
    };
    for (const Case& c : cases) {
        bool otherScheme = false;
        char* url = netrill::ProxyUrl(c.setting, &otherScheme);
        EXPECT_EQ(url != nullptr, c.url != nullptr) << c.setting;
        if (url == nullptr) {
            EXPECT_TRUE(otherScheme) << c.setting;
        } else if (c.url != nullptr) {
            EXPECT_STREQ(url, c.url) << c.setting;
        }
        netrill::host::Free(url);
    }
}

// RFC 3986, section 5.4: the normal and abnormal examples against its base
// (fragments stay in the resolved text; they never reach a request target).
TEST_F(UrlTest, LocationsResolveLikeRelativeReferences) {
    const char* base = "http://a/b/c/d;p?q";
    struct Case {
        const char* location;
        const char* resolved;  // null: refused
    };
    const Case cases[] = {
        {"g:h", nullptr},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", nullptr},  // strict: another scheme's form, not ours
    };
    for (const Case& c : cases) {
        char* resolved = nullptr;
        const netrill::LocationResult result = netrill::ResolveLocation(base, c.location, &resolved);
        EXPECT_EQ(result == netrill::LocationResult::Ok, c.resolved != nullptr) << c.location;
        if (resolved != nullptr && c.resolved != nullptr) {
            EXPECT_STREQ(resolved, c.resolved) << c.location;
        }
        netrill::host::Free(resolved);
    }
}

TEST_F(UrlTest, LocationsResolveAgainstTheRequestTheyAnswer) {
    using netrill::LocationResult;
    struct Case {
        const char* base;
        const char* location;
        LocationResult result;
        const char* resolved;
    };
    const Case cases[] = {
        {"http://h/a/b", "http://x/y", LocationResult::Ok, "http://x/y"},
        {"http://h/a/b", "HTTP://x/./y/../z", LocationResult::Ok, "HTTP://x/z"},
        {"http://h/a/b", "/c", LocationResult::Ok, "http://h/c"},
        {"http://h:81/a/b?q", "c", LocationResult::Ok, "http://h:81/a/c"},
        {"http://h/a/b", "../c", LocationResult::Ok, "http://h/c"},
        {"http://h/a/b/c", "./d/../e", LocationResult::Ok, "http://h/a/b/e"},
        {"http://h/", "c", LocationResult::Ok, "http://h/c"},
        {"http://h/", "?x=1", LocationResult::Ok, "http://h/?x=1"},
        {"http://h/", "#f", LocationResult::Ok, "http://h/#f"},
        {"http://h/a/b", "//x/y", LocationResult::Ok, "http://x/y"},
        {"http://h/a/b?old", "?new", LocationResult::Ok, "http://h/a/b?new"},
        // The base is the request as sent: its escapes keep their meaning.
        {"http://h/a%7eb/100%2525/rel", "d", LocationResult::Ok, "http://h/a%7eb/100%2525/d"},
        {"http://h/a+b/c", "d?x=a+b", LocationResult::Ok, "http://h/a+b/d?x=a+b"},
        {"http://h/a", "/with space\x01", LocationResult::Ok, "http://h/with%20space%01"},
        {"http://h/a", "/kept%20escape", LocationResult::Ok, "http://h/kept%20escape"},
        // IPv6 addresses in brackets, in the base or the Location.
        {"http://[::1]:8080/a/b", "c", LocationResult::Ok, "http://[::1]:8080/a/c"},
        {"http://h/a", "http://[::1]:81/x", LocationResult::Ok, "http://[::1]:81/x"},
        {"http://h/a", "//[fe80::1%25lo]/x", LocationResult::Ok, "http://[fe80::1%25lo]/x"},
        // An absolute https:// Location is kestrel's to fetch, checked and
        // escaped like any other; its own credentials stay, the base's never
        // come into it.
        {"http://h/a", "https://h/a", LocationResult::Secure, "https://h/a"},
        {"http://h/a", "HTTPS://x:8443/./y/../z?q#f", LocationResult::Secure, "HTTPS://x:8443/z?q#f"},
        {"http://u:p@h/a", "https://lu:lp@x/y z\x01", LocationResult::Secure, "https://lu:lp@x/y%20z%01"},
        {"http://h/a", "https://a b/x", LocationResult::BadServer, nullptr},
        {"http://h/a", "https://a\x7f/x", LocationResult::BadServer, nullptr},
        {"http://h/a", "https:///x", LocationResult::BadServer, nullptr},
        {"http://h/a", "https:x", LocationResult::OtherScheme, nullptr},
        {"http://h/a", "ftp://h/a", LocationResult::OtherScheme, nullptr},
        {"http://h/a", "http://a\x01b/x", LocationResult::BadServer, nullptr},
        {"http://h/a", "http://a b/x", LocationResult::BadServer, nullptr},
        {"http://h/a", "//\x7fh/x", LocationResult::BadServer, nullptr},
        {"http://h/a", "http:///x", LocationResult::BadServer, nullptr},
    };
    for (const Case& c : cases) {
        char* resolved = nullptr;
        EXPECT_EQ(netrill::ResolveLocation(c.base, c.location, &resolved), c.result) << c.location;
        if (c.resolved != nullptr) {
            EXPECT_EQ(Owned(resolved), c.resolved) << c.location;
        } else {
            EXPECT_EQ(resolved, nullptr) << c.location;
        }
    }
}

}  // namespace
