// The response head's status line, read on its own.
#include "http/request.h"
#include "support/netrill_fixture.h"

namespace {

using netrill_test::NetrillTest;

class HeadTest : public NetrillTest {};

TEST_F(HeadTest, StatusLines) {
    struct Case {
        const char* line;
        int32_t status;  // -1: refused
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200},     {"HTTP/1.0 404 Not Found", 404}, {"HTTP/1.1 599", 599},
        {"HTTP/2.0 200 OK", -1},      {"HTTP/5.6 200 OK", -1},         {"HTTP/0.9 200 OK", -1},
        {"HTTP/1.2 200 OK", -1},
        {"HTTP/1.1 100 Continue", 100}, {"HTTP/1.1 abc OK", -1},       {"HTTP/1.1 -200 OK", -1},
        {"HTTP/1.1 999 X", -1},       {"HTTP/1.1 099 X", -1},          {"HTTP/1.1 20 OK", -1},
        {"HTTP/1.1 2000 OK", -1},     {"HTTP/1.1  200 OK", -1},        {"HTTP/1,1 200 OK", -1},
        {"HTTP/1.10 200 OK", -1},     {"http/1.1 200 OK", -1},         {"HTTP/1.1 200\tOK", -1},
        {"HTTP/1.1", -1},             {"", -1},
    };
    for (const Case& c : cases) {
        int32_t status = -1;
        EXPECT_EQ(netrill::ParseStatusLine(c.line, &status), c.status != -1) << c.line;
        if (c.status != -1) {
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
}

}  // namespace
