// A loopback HTTP server of the project's own for demonstrations, benchmarks
// and tests: every request gets the same generated body, with its length or
// in chunked coding. It can serve ranges (`Range: bytes=K-` and `bytes=K-Q`)
// under a validator, keep a connection for the next request, change that
// validator after a number of connections, and drop connections after a
// number of body bytes, by close, reset or silence: what a download that
// resumes or seeks has to live through. It counts the body bytes it sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "loopback/service.h"

namespace netrill_tools {

// The generated body's byte at position i.
inline uint8_t BodyByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 11) * 7 + 13) & 0xff); }
// After a change of the validator (see Options::validatorChangesAfter) the
// body changes too: every byte is BodyByte(i) ^ ChangedBodyMask.
constexpr uint8_t ChangedBodyMask = 0xa5;

class BodyServer {
public:
    enum class Coding { Length, Chunked };
    enum class Validator { None, ETag, LastModified };

    // Ends the connection after `every` bytes of an answer's body, when more
    // of that body remains; only on the first `firstConnections` connections
    // when that is above 0. `every` 0 never drops.
    struct Drop {
        ConnectionEnd end = ConnectionEnd::Close;
        uint64_t every = 0;
        int firstConnections = 0;
    };

    struct Options {
        Coding coding = Coding::Length;
        // Sent with every 200 and 206: a strong ETag, or a Last-Modified date.
        Validator validator = Validator::None;
        // `Accept-Ranges: bytes` on every 200 and 206.
        bool acceptRanges = false;
        // Off: every request gets a 200 with the whole body. On: `Range:
        // bytes=K-` gets a 206 from K, and `bytes=K-Q` (Q not below K) one
        // from K to Q or to the end, whichever comes first; a 416 when K is
        // past the end; a 200 when an If-Range is not the current validator.
        // Other forms (suffixes, lists) are ignored: a 200.
        bool honourRange = false;
        // Off: every answer says `Connection: close` and the connection ends
        // after it. On: after an answer to an HTTP/1.1 request without
        // `Connection: close` the connection waits for the next request
        // (five seconds at most).
        bool keepAlive = false;
        // Above 0: from connection n + 1 on, the validator and the body differ
        // from those of the first n connections.
        int validatorChangesAfter = 0;
        Drop drop = Drop{};
    };

    explicit BodyServer(uint64_t size, Coding coding = Coding::Length);
    BodyServer(uint64_t size, const Options& options);
    ~BodyServer();
    BodyServer(const BodyServer&) = delete;
    BodyServer& operator=(const BodyServer&) = delete;

    // 0 when the server could not be set up.
    uint16_t Port() const { return service_.Port(); }
    std::string Url(const std::string& path = "/body") const;
    int Connections() const { return service_.Connections(); }
    // The request heads received so far, in the order they were read.
    std::vector<std::string> Requests() const;
    // The body bytes sent so far on every connection, ranges and cut answers
    // included; chunk framing and heads not.
    uint64_t BodyBytesSent() const { return bodyBytesSent_.load(); }
    // The validator the n-th connection is served with ("" for none): the
    // quoted ETag, or the date.
    std::string ValidatorOf(int connection) const;

private:
    struct Answer;
    int VersionOf(int connection) const;
    void Serve(int fd, int connection);
    Answer AnswerFor(const std::string& head, int connection) const;
    bool SendBody(int fd, const Answer& answer, uint64_t dropAfter);

    uint64_t size_;
    Options options_;
    std::atomic<uint64_t> bodyBytesSent_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    LoopbackService service_;  // last: its threads stop before the rest goes
};

}  // namespace netrill_tools
