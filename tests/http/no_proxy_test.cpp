// The "noproxy" list against hosts: names by their end, addresses whole or by
// range, never by their end.
#include "http/no_proxy.h"

#include <gtest/gtest.h>

namespace {

struct MatchCase {
    const char* list;
    const char* host;
    bool matches;
};

TEST(NoProxyMatches, NamesAddressesAndRanges) {
    const MatchCase cases[] = {
        // Every host.
        {"*", "example.com", true},
        {"*", "127.0.0.1", true},
        {"other.test, *", "example.com", true},
        {"*.example.com", "a.example.com", false},  // no wildcards inside a name
        // A name covers itself and the names below it, a leading dot or not.
        {"example.com", "example.com", true},
        {"example.com", "a.example.com", true},
        {".example.com", "example.com", true},
        {".example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil.test", false},
        {"a.example.com", "example.com", false},
        {"EXAMPLE.com", "Example.COM", true},
        {"example.com.", "example.com", true},
        {"example.com", "example.com.", true},
        {"host", "localhost", false},
        // Lists: commas, spaces, or both; empty entries are nothing.
        {"a.test,b.test", "b.test", true},
        {"a.test b.test", "b.test", true},
        {" a.test ,, b.test ", "b.test", true},
        {"a.test,b.test", "c.test", false},
        {"", "example.com", false},
        {",, ,", "example.com", false},
        {".", "example.com", false},
        // An address matches whole, never by its end.
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.1", "127.0.0.1", false},
        {".0.0.1", "127.0.0.1", false},
        {"1", "127.0.0.1", false},
        {"27.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.10", false},
        {"0.1", "127.1", false},  // a short form the resolver reads as an address
        {"::1", "[::1]", true},
        {"[::1]", "[::1]", true},
        {":1", "[::1]", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"0:0:0::1", "::1", true},  // the same address written another way
        {"::2", "::1", false},
        {"2001:DB8::1", "2001:db8:0::1", true},
        {"db8::1", "2001:db8::1", false},  // never by its end
        // IPv4 ranges.
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/8", "127.255.255.255", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.1/32", "127.0.0.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "example.com", false},  // a range names addresses only
        {"127.0.0.0/33", "127.0.0.1", false},
        {"127.0.0.0/", "127.0.0.1", false},
        {"127.0.0/8", "127.0.0.1", false},
        {"127.0.0.0/08", "127.0.0.1", false},
        {"127.0.0.0/8", "0127.0.0.1", false},  // read as octal by a resolver
        // IPv6 ranges are not understood.
        {"::1/128", "[::1]", false},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(netrill::NoProxyMatches(c.list, c.host), c.matches) << "\"" << c.list << "\" and " << c.host;
    }
    EXPECT_FALSE(netrill::NoProxyMatches(nullptr, "example.com"));
}

}  // namespace
