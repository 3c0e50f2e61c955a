// The project's own loopback peers that the resume tests and the benchmarks
// stand on: the body server's answers to Range and If-Range, its kept
// connections, its count of the body sent, its drops, its change of
// validator, the cutting proxy's cut and the delay proxy's delay.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "loopback/body_server.h"
#include "loopback/cutting_proxy.h"
#include "loopback/delay_proxy.h"
#include "support/loopback.h"

namespace {

using netrill_tools::BodyByte;
using netrill_tools::BodyServer;
using netrill_tools::ConnectionEnd;
using netrill_tools::CuttingProxy;
using netrill_tools::DelayProxy;

// What one request got: every byte up to the end, and how it ended.
struct Exchange {
    std::string bytes;
    enum class End { Closed, Reset, StillOpen } end = End::StillOpen;
    std::string Head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }
    std::string Body() const { return bytes.substr(bytes.find("\r\n\r\n") + 4); }
};

// Sends `request` to the port and reads until the peer ends the connection or
// nothing arrives for `quietMs`.
Exchange Fetch(uint16_t port, const std::string& request, int quietMs = 2000) {
    Exchange exchange;
    netrill_test::ScopedFd fd = netrill_test::ConnectLoopback(port);
    if (!fd.Valid() || !netrill_test::SendText(fd.Get(), request)) return exchange;
    char buffer[65536];
    while (netrill_test::WaitReadable(fd.Get(), quietMs)) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            exchange.bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        exchange.end = n == 0 ? Exchange::End::Closed : Exchange::End::Reset;
        break;
    }
    return exchange;
}

std::string Get(const std::string& extraLines = "") {
    return "GET /body HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraLines + "\r\n";
}

std::string Generated(uint64_t first, uint64_t n, uint8_t mask = 0) {
    std::string out(n, '\0');
    for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>(BodyByte(first + i) ^ mask);
    return out;
}

// The chunked coding undone; "!" when it is broken.
std::string Dechunk(const std::string& coded) {
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t lineEnd = coded.find("\r\n", at);
        if (lineEnd == std::string::npos) return "!";
        const size_t size = std::stoul(coded.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) return coded.substr(lineEnd) == "\r\n\r\n" ? out : "!";
        out += coded.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

// One answer read from a kept connection: its head, then the body bytes its
// Content-Length announces.
struct Answer {
    std::string head;
    std::string body;
};

Answer ReadAnswer(int fd) {
    Answer answer;
    while (answer.head.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = netrill_test::ReceiveUpTo(fd, 1, 2000);
        if (byte.empty()) return answer;
        answer.head += byte;
    }
    const size_t at = answer.head.find("Content-Length: ");
    if (at != std::string::npos) {
        answer.body = netrill_test::ReceiveUpTo(fd, std::stoull(answer.head.substr(at + 16)), 2000);
    }
    return answer;
}

// How the connection stands once its answers are read: "closed", "reset",
// "more bytes", or "open" when nothing comes within `quietMs`.
std::string EndOf(int fd, int quietMs) {
    if (!netrill_test::WaitReadable(fd, quietMs)) return "open";
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 ? "closed" : n < 0 ? "reset" : "more bytes";
}

class BodyServerTest : public ::testing::Test {};

TEST_F(BodyServerTest, AnswersRangesUnderItsValidator) {
    const uint64_t size = 300000;
    const BodyServer::Options etag{.validator = BodyServer::Validator::ETag, .acceptRanges = true, .honourRange = true};
    const BodyServer::Options date{.validator = BodyServer::Validator::LastModified, .honourRange = true};
    const BodyServer::Options ignoring{.validator = BodyServer::Validator::ETag};
    struct Case {
        const char* name;
        BodyServer::Options options;
        std::string lines;  // the request's Range and If-Range lines; "V" stands for the validator
        std::string status;
        std::string contentRange;  // "" when none is expected
        uint64_t first;            // the body's first byte, when there is a body
        uint64_t end = size;       // one past its last
    };
    const Case cases[] = {
        {"no range", etag, "", "200 OK", "", 0},
        {"a range", etag, "Range: bytes=123457-\r\n", "206 Partial Content", "bytes 123457-299999/300000", 123457},
        {"the last byte", etag, "range:  bytes=299999- \r\n", "206 Partial Content", "bytes 299999-299999/300000",
         299999},
        {"past the end", etag, "Range: bytes=300000-\r\n", "416 Range Not Satisfiable", "bytes */300000", 0},
        {"a closed range", etag, "Range: bytes=10-20\r\n", "206 Partial Content", "bytes 10-20/300000", 10, 21},
        {"one byte", etag, "Range: bytes=0-0\r\n", "206 Partial Content", "bytes 0-0/300000", 0, 1},
        {"a range beyond the end, cut to it", etag, "Range: bytes=299000-999999\r\n", "206 Partial Content",
         "bytes 299000-299999/300000", 299000},
        {"a closed range past the end", etag, "Range: bytes=300000-300010\r\n", "416 Range Not Satisfiable",
         "bytes */300000", 0},
        {"If-Range that matches", etag, "Range: bytes=1000-\r\nIf-Range: V\r\n", "206 Partial Content",
         "bytes 1000-299999/300000", 1000},
        {"If-Range that matches a closed range", etag, "Range: bytes=1000-1999\r\nIf-Range: V\r\n",
         "206 Partial Content", "bytes 1000-1999/300000", 1000, 2000},
        {"If-Range that does not", etag, "Range: bytes=1000-\r\nIf-Range: \"other\"\r\n", "200 OK", "", 0},
        {"If-Range with the date", date, "Range: bytes=1000-\r\nIf-Range: V\r\n", "206 Partial Content",
         "bytes 1000-299999/300000", 1000},
        {"a range that ends before it starts", etag, "Range: bytes=20-10\r\n", "200 OK", "", 0},
        {"a suffix, not served", etag, "Range: bytes=-500\r\n", "200 OK", "", 0},
        {"a list, not served", etag, "Range: bytes=0-1,5-6\r\n", "200 OK", "", 0},
        {"ranges ignored", ignoring, "Range: bytes=1000-\r\n", "200 OK", "", 0},
    };
    for (const Case& c : cases) {
        for (BodyServer::Coding coding : {BodyServer::Coding::Length, BodyServer::Coding::Chunked}) {
            const bool chunked = coding == BodyServer::Coding::Chunked;
            SCOPED_TRACE(testing::Message() << c.name << (chunked ? ", chunked" : ", with its length"));
            BodyServer::Options options = c.options;
            options.coding = coding;
            BodyServer server(size, options);
            ASSERT_NE(server.Port(), 0);
            const std::string validator = server.ValidatorOf(1);
            std::string lines = c.lines;
            if (const size_t v = lines.find(": V\r\n"); v != std::string::npos) lines.replace(v + 2, 1, validator);
            const Exchange got = Fetch(server.Port(), Get(lines));
            EXPECT_EQ(got.end, Exchange::End::Closed);
            const std::string head = got.Head();
            EXPECT_EQ(head.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << head;
            EXPECT_EQ(head.find("Content-Range: " + c.contentRange + "\r\n") != std::string::npos,
                      !c.contentRange.empty())
                << head;
            const std::string validatorLine =
                (options.validator == BodyServer::Validator::ETag ? "ETag: " : "Last-Modified: ") + validator;
            EXPECT_EQ(head.find(validatorLine + "\r\n") != std::string::npos, c.status[0] != '4') << head;
            if (c.status[0] == '4') {
                EXPECT_EQ(got.Body(), "");
                EXPECT_EQ(server.BodyBytesSent(), 0u);
                continue;
            }
            // The count leaves out the chunk framing.
            EXPECT_EQ(server.BodyBytesSent(), c.end - c.first);
            EXPECT_EQ(head.find("Accept-Ranges: bytes\r\n") != std::string::npos, options.acceptRanges) << head;
            const std::string body = chunked ? Dechunk(got.Body()) : got.Body();
            EXPECT_TRUE(body == Generated(c.first, c.end - c.first)) << "a body of " << body.size() << " bytes";
            if (!chunked) {
                EXPECT_NE(head.find("Content-Length: " + std::to_string(c.end - c.first) + "\r\n"), std::string::npos);
            }
            ASSERT_EQ(server.Requests().size(), 1u);
            EXPECT_EQ(server.Requests()[0], Get(lines));
        }
    }
}

TEST_F(BodyServerTest, KeepsTheConnectionWhenBothSidesMayKeepIt) {
    const uint64_t size = 5000;
    struct Case {
        const char* name;
        bool keepAlive;       // the server's option
        std::string request;  // the first request
        bool atOnce;          // the second request goes out with the first, before any answer
        bool kept;            // the first answer leaves the connection for the second
    };
    const Case cases[] = {
        {"one request after the other", true, Get(), false, true},
        {"both requests at once", true, Get("Range: bytes=0-99\r\n"), true, true},
        {"after a 416", true, Get("Range: bytes=5000-\r\n"), false, true},
        {"the client asks for close", true, Get("Connection: close\r\n"), false, false},
        {"close among other words", true, Get("connection: Keep-Alive, CLOSE\r\n"), false, false},
        {"HTTP/1.0", true, "GET /body HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", false, false},
        {"a server that does not keep", false, Get(), false, false},
    };
    const std::string second = Get("Range: bytes=4990-\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyServer server(size,
                          {.validator = BodyServer::Validator::ETag, .honourRange = true, .keepAlive = c.keepAlive});
        netrill_test::ScopedFd fd = netrill_test::ConnectLoopback(server.Port());
        ASSERT_TRUE(netrill_test::SendText(fd.Get(), c.atOnce ? c.request + second : c.request));
        const Answer first = ReadAnswer(fd.Get());
        EXPECT_EQ(first.head.rfind("HTTP/1.1 ", 0), 0u) << first.head;
        EXPECT_EQ(first.head.find("Connection: close\r\n") == std::string::npos, c.kept) << first.head;
        if (!c.kept) {
            EXPECT_EQ(EndOf(fd.Get(), 2000), "closed");
            EXPECT_EQ(server.Requests(), std::vector<std::string>{c.request});
            continue;
        }
        if (!c.atOnce) {
            ASSERT_TRUE(netrill_test::SendText(fd.Get(), second));
        }
        const Answer next = ReadAnswer(fd.Get());
        EXPECT_EQ(next.head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << next.head;
        EXPECT_TRUE(next.body == Generated(4990, 10));
        EXPECT_EQ(EndOf(fd.Get(), 200), "open");
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_EQ(server.Requests(), (std::vector<std::string>{c.request, second}));
        // The client's close ends the connection without a request more.
        ::shutdown(fd.Get(), SHUT_WR);
        EXPECT_EQ(EndOf(fd.Get(), 2000), "closed");
        EXPECT_EQ(server.Requests().size(), 2u);
    }
}

TEST_F(BodyServerTest, DropsAfterTheBytesAskedOnTheConnectionsAsked) {
    const uint64_t size = 100000, every = 30000;
    for (ConnectionEnd end : {ConnectionEnd::Close, ConnectionEnd::Reset, ConnectionEnd::Silent}) {
        for (BodyServer::Coding coding : {BodyServer::Coding::Length, BodyServer::Coding::Chunked}) {
            const bool chunked = coding == BodyServer::Coding::Chunked;
            SCOPED_TRACE(testing::Message() << "end " << static_cast<int>(end) << (chunked ? ", chunked" : ""));
            BodyServer server(size, {.coding = coding,
                                     .validator = BodyServer::Validator::ETag,
                                     .honourRange = true,
                                     .drop = {.end = end, .every = every, .firstConnections = 2}});
            // The first connection ends after `every` bytes of the body, in
            // the middle of a chunk when chunked.
            const Exchange first = Fetch(server.Port(), Get(), 300);
            const Exchange::End expected = end == ConnectionEnd::Close   ? Exchange::End::Closed
                                           : end == ConnectionEnd::Reset ? Exchange::End::Reset
                                                                         : Exchange::End::StillOpen;
            EXPECT_EQ(first.end, expected);
            std::string body = first.Body();
            if (chunked) body = body.substr(body.find("\r\n") + 2);
            EXPECT_TRUE(body == Generated(0, every)) << "a body of " << body.size() << " bytes";
            EXPECT_EQ(server.BodyBytesSent(), every);
            // The second drops after `every` bytes from where it starts.
            const Exchange second = Fetch(server.Port(), Get("Range: bytes=80000-\r\n"), 300);
            EXPECT_EQ(second.Head().rfind("HTTP/1.1 206", 0), 0u);
            EXPECT_EQ(second.end, Exchange::End::Closed) << "20000 bytes were left: no drop";
            // The third is past the first two: whole.
            const Exchange third = Fetch(server.Port(), Get());
            EXPECT_EQ(third.end, Exchange::End::Closed);
            const std::string whole = chunked ? Dechunk(third.Body()) : third.Body();
            EXPECT_TRUE(whole == Generated(0, size)) << "a body of " << whole.size() << " bytes";
        }
    }
}

TEST_F(BodyServerTest, TheValidatorAndTheBodyChangeAfterTheConnectionsAsked) {
    BodyServer server(5000,
                      {.validator = BodyServer::Validator::ETag, .honourRange = true, .validatorChangesAfter = 1});
    const std::string before = server.ValidatorOf(1);
    EXPECT_NE(before, server.ValidatorOf(2));
    EXPECT_EQ(before.front(), '"');
    const Exchange first = Fetch(server.Port(), Get());
    EXPECT_NE(first.Head().find("ETag: " + before + "\r\n"), std::string::npos);
    const Exchange second = Fetch(server.Port(), Get("Range: bytes=100-\r\nIf-Range: " + before + "\r\n"));
    EXPECT_EQ(second.Head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(second.Head().find("ETag: " + server.ValidatorOf(2) + "\r\n"), std::string::npos);
    EXPECT_TRUE(second.Body() == Generated(0, 5000, netrill_tools::ChangedBodyMask));
}

TEST_F(BodyServerTest, StopsWhileAConnectionIsSilent) {
    auto server = std::make_unique<BodyServer>(
        1000000, BodyServer::Options{.drop = {.end = ConnectionEnd::Silent, .every = 1000}});
    netrill_test::ScopedFd silent = netrill_test::ConnectLoopback(server->Port());
    ASSERT_TRUE(netrill_test::SendText(silent.Get(), Get()));
    // A silent connection does not hold up the next one.
    const Exchange next = Fetch(server->Port(), Get(), 300);
    EXPECT_EQ(next.Body().size(), 1000u);
    const uint16_t port = server->Port();
    server.reset();  // returns although both clients still hold their connections
    EXPECT_FALSE(netrill_test::ConnectLoopback(port).Valid()) << "still listening";
}

class CuttingProxyTest : public ::testing::Test {};

TEST_F(CuttingProxyTest, CutsEachConnectionAfterTheBytesAsked) {
    const uint64_t size = 1000000, cut = 250000;
    BodyServer server(size, {.validator = BodyServer::Validator::ETag, .honourRange = true});
    CuttingProxy proxy("127.0.0.1", server.Port(), cut);
    ASSERT_NE(proxy.Port(), 0);
    const Exchange first = Fetch(proxy.Port(), Get());
    EXPECT_EQ(first.end, Exchange::End::Closed);
    ASSERT_EQ(first.bytes.size(), cut);
    EXPECT_TRUE(first.Body() == Generated(0, cut - first.Head().size()));
    // The request passed upstream as it was sent.
    const Exchange rest = Fetch(proxy.Port(), Get("Range: bytes=900000-\r\n"));
    EXPECT_EQ(rest.end, Exchange::End::Closed);
    EXPECT_TRUE(rest.Body() == Generated(900000, 100000));
    EXPECT_EQ(server.Requests().back(), Get("Range: bytes=900000-\r\n"));
    EXPECT_EQ(proxy.Cuts(), 1);
    EXPECT_EQ(proxy.Connections(), 2);
}

class DelayProxyTest : public ::testing::Test {};

TEST_F(DelayProxyTest, EachWayTakesTheDelayAndTheBytesPassIntact) {
    using Clock = std::chrono::steady_clock;
    const uint64_t size = 3000000;
    const auto delay = std::chrono::milliseconds(25);
    BodyServer server(size, {.validator = BodyServer::Validator::ETag, .honourRange = true, .keepAlive = true});
    DelayProxy proxy("127.0.0.1", server.Port(), delay);
    ASSERT_NE(proxy.Port(), 0);
    netrill_test::ScopedFd fd = netrill_test::ConnectLoopback(proxy.Port());
    // Two requests on one connection, the second asking the server to close it.
    const struct {
        std::string request;
        uint64_t first;
    } steps[] = {{Get(), 0}, {Get("Range: bytes=2999000-\r\nConnection: close\r\n"), 2999000}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request);
        const auto start = Clock::now();
        ASSERT_TRUE(netrill_test::SendText(fd.Get(), step.request));
        ASSERT_TRUE(netrill_test::WaitReadable(fd.Get(), 2000));
        // The request waited once on its way, the answer once on its way back.
        EXPECT_GE(Clock::now() - start, 2 * delay);
        const Answer answer = ReadAnswer(fd.Get());
        EXPECT_TRUE(answer.body == Generated(step.first, size - step.first)) << answer.body.size() << " bytes";
    }
    // The server's close comes through after the answer.
    EXPECT_EQ(EndOf(fd.Get(), 2000), "closed");
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{steps[0].request, steps[1].request}));
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(proxy.Connections(), 1);
}

TEST_F(DelayProxyTest, TheClientsCloseReachesTheServerLateToo) {
    using Clock = std::chrono::steady_clock;
    const auto delay = std::chrono::milliseconds(25);
    BodyServer server(1000, {.keepAlive = true});
    DelayProxy proxy("127.0.0.1", server.Port(), delay);
    netrill_test::ScopedFd fd = netrill_test::ConnectLoopback(proxy.Port());
    ASSERT_TRUE(netrill_test::SendText(fd.Get(), Get()));
    EXPECT_TRUE(ReadAnswer(fd.Get()).body == Generated(0, 1000));
    const auto start = Clock::now();
    ::shutdown(fd.Get(), SHUT_WR);
    // The end goes to the server after the delay; its close comes back after another.
    EXPECT_EQ(EndOf(fd.Get(), 2000), "closed");
    EXPECT_GE(Clock::now() - start, 2 * delay);
    EXPECT_EQ(DelayProxy("localhost", server.Port(), delay).Port(), 0) << "a name, not an address";
}

}  // namespace
