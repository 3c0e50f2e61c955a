// The connect timeout kestrel hands libcurl for each "timeout" setting: 0 must
// not fall back to libcurl's own limit of 300 s, and libcurl must take every
// value (a refused one would leave that limit in place).
#include "connect_timeout.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

constexpr long CurlDefaultConnectMs = 300000;

TEST(KestrelConnectTimeout, ZeroWaitsLongerThanAnyConnectAndLibcurlTakesEveryValue) {
    struct Case {
        uint32_t timeoutMs;
        long expected;
    } const cases[] = {
        {0, INT_MAX},  // for ever, as far as libcurl goes
        {1, 1},
        {2000, 2000},
        {10000, 10000},
        {600000, 600000},
        {0x80000000u, INT_MAX},  // a negative setting read as unsigned
        {UINT32_MAX, INT_MAX},
    };
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    for (const Case& c : cases) {
        const long ms = kestrel::ConnectTimeoutMs(c.timeoutMs);
        EXPECT_EQ(c.expected, ms) << c.timeoutMs;
        EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms)) << c.timeoutMs;
    }
    EXPECT_GT(kestrel::ConnectTimeoutMs(0), CurlDefaultConnectMs * 1000);
    curl_easy_cleanup(easy);
}

}  // namespace
