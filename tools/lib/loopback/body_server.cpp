// The body server: one thread per connection reads a request head, decides
// the answer (200, 206 or 416) from the Range and If-Range lines and the
// validator of that connection, then sends the generated body in pieces, each
// one chunk when chunked, until the body ends or the drop policy ends the
// connection; on a kept connection it then reads the next head.
#include "loopback/body_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace netrill_tools {
namespace {

constexpr uint64_t NoDrop = std::numeric_limits<uint64_t>::max();

// The value of the first header line called `name` (lower case), trimmed; "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
    std::string lower(head.size(), '\0');
    std::transform(head.begin(), head.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t begin = at + 3 + name.size();
    size_t end = head.find("\r\n", begin);
    if (end == std::string::npos) end = head.size();
    while (begin < end && (head[begin] == ' ' || head[begin] == '\t')) ++begin;
    while (end > begin && (head[end - 1] == ' ' || head[end - 1] == '\t')) --end;
    return head.substr(begin, end - begin);
}

// The digits at `*at` as a number; false when there are none or they overflow.
bool ParseDigits(const std::string& text, size_t* at, uint64_t* number) {
    uint64_t n = 0;
    const size_t begin = *at;
    for (; *at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at])); ++*at) {
        if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
        n = n * 10 + static_cast<uint64_t>(text[*at] - '0');
    }
    *number = n;
    return *at > begin;
}

// The K and Q of "bytes=K-Q", Q the largest number for "bytes=K-"; false for
// any other form (a suffix, a list, Q below K), which the server ignores.
bool ParseRange(const std::string& value, uint64_t* first, uint64_t* last) {
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    if (!ParseDigits(value, &at, first) || at == value.size() || value[at] != '-') return false;
    ++at;
    if (at == value.size()) {
        *last = std::numeric_limits<uint64_t>::max();
        return true;
    }
    return ParseDigits(value, &at, last) && at == value.size() && *last >= *first;
}

// Whether the client lets the connection stay: HTTP/1.1 without `Connection: close`.
bool ClientKeeps(const std::string& head) {
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    if (line.size() < 8 || line.compare(line.size() - 8, 8, "HTTP/1.1") != 0) return false;
    std::string connection = HeaderValue(head, "connection");
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return connection.find("close") == std::string::npos;
}

// The IMF-fixdate of `when`.
std::string HttpDateAt(time_t when) {
    tm parts{};
    ::gmtime_r(&when, &parts);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday], parts.tm_mday,
                  months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// A Last-Modified date, a day later for each version.
std::string HttpDate(int version) {
    return HttpDateAt(1728293400 + static_cast<time_t>(version) * 86400);  // 2024-10-07 09:30:00 UTC
}

}  // namespace

struct BodyServer::Answer {
    std::string head;
    uint64_t first = 0;  // the body's first byte sent
    uint64_t end = 0;    // one past its last
    bool body = false;   // false: the head alone (a 416)
    bool keep = false;   // the connection waits for the next request afterwards
    uint8_t mask = 0;
};

BodyServer::BodyServer(uint64_t size, Coding coding) : BodyServer(size, Options{.coding = coding}) {}

BodyServer::BodyServer(uint64_t size, const Options& options) : size_(size), options_(options) {
    service_.Start([this](int fd, int connection) { Serve(fd, connection); });
}

BodyServer::~BodyServer() { service_.Stop(); }

std::string BodyServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

std::vector<std::string> BodyServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int BodyServer::VersionOf(int connection) const {
    return options_.validatorChangesAfter > 0 && connection > options_.validatorChangesAfter ? 1 : 0;
}

std::string BodyServer::ValidatorOf(int connection) const {
    const int version = VersionOf(connection);
    switch (options_.validator) {
        case Validator::None: return "";
        case Validator::ETag: return "\"body-" + std::to_string(size_) + "-v" + std::to_string(version) + "\"";
        case Validator::LastModified: return HttpDate(version);
    }
    return "";
}

void BodyServer::Serve(int fd, int connection) {
    std::string carry;
    for (int request = 1;; ++request) {
        const std::string head = service_.ReadHead(fd, &carry);
        // A kept connection that the client closes sent no further head: no request.
        if (head.empty() && request > 1) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(head);
        }
        if (head.empty()) return;
        const Answer answer = AnswerFor(head, connection);
        if (!service_.SendAll(fd, answer.head.data(), answer.head.size())) return;
        const Drop& drop = options_.drop;
        const bool drops = drop.every > 0 && (drop.firstConnections <= 0 || connection <= drop.firstConnections);
        if (answer.body && !SendBody(fd, answer, drops ? drop.every : NoDrop)) {
            service_.End(fd, drop.end);
            return;
        }
        if (!answer.keep) return;
    }
}

BodyServer::Answer BodyServer::AnswerFor(const std::string& head, int connection) const {
    Answer answer;
    answer.keep = options_.keepAlive && ClientKeeps(head);
    const std::string close = answer.keep ? "" : "Connection: close\r\n";
    const std::string validator = ValidatorOf(connection);
    uint64_t first = 0, last = 0;
    const bool ranged = options_.honourRange && ParseRange(HeaderValue(head, "range"), &first, &last);
    const std::string ifRange = HeaderValue(head, "if-range");
    const bool rangeStands = ranged && (ifRange.empty() || (!validator.empty() && ifRange == validator));
    if (rangeStands && first >= size_) {
        answer.head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size_) +
                      "\r\nContent-Length: 0\r\n" + close + "\r\n";
        return answer;
    }
    answer.body = true;
    answer.first = rangeStands ? first : 0;
    answer.end = rangeStands ? std::min(last, size_ - 1) + 1 : size_;
    answer.mask = VersionOf(connection) > 0 ? ChangedBodyMask : 0;
    std::string& text = answer.head;
    text = rangeStands ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (rangeStands) {
        text += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(answer.end - 1) + "/" +
                std::to_string(size_) + "\r\n";
    }
    text += options_.coding == Coding::Chunked
                ? std::string("Transfer-Encoding: chunked\r\n")
                : "Content-Length: " + std::to_string(answer.end - answer.first) + "\r\n";
    if (options_.validator == Validator::ETag) text += "ETag: " + validator + "\r\n";
    if (options_.validator == Validator::LastModified) text += "Last-Modified: " + validator + "\r\n";
    // The date of the answer, long after any Last-Modified: a date that
    // validates ranges.
    text += "Date: " + HttpDateAt(::time(nullptr)) + "\r\n";
    if (options_.acceptRanges) text += "Accept-Ranges: bytes\r\n";
    text += "Content-Type: application/octet-stream\r\n" + close + "\r\n";
    return answer;
}

// False when the drop policy ends the connection; true when the body went out
// whole or the client went away.
bool BodyServer::SendBody(int fd, const Answer& answer, uint64_t dropAfter) {
    const bool chunked = options_.coding == Coding::Chunked;
    // Each piece is one chunk when chunked: its size line, the data, CR LF.
    constexpr size_t Room = 16;
    std::vector<char> piece(Room + 256 * 1024 + 2);
    uint64_t sent = 0;
    for (uint64_t offset = answer.first; offset < answer.end;) {
        if (sent >= dropAfter) return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size() - Room - 2, answer.end - offset));
        char* data = piece.data() + Room;
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(BodyByte(offset + i) ^ answer.mask);
        char* begin = data;
        size_t length = n;
        if (chunked) {
            char line[Room + 1];
            const int lineLength = std::snprintf(line, sizeof line, "%zx\r\n", n);
            begin -= lineLength;
            std::memcpy(begin, line, static_cast<size_t>(lineLength));
            std::memcpy(data + n, "\r\n", 2);
            length += static_cast<size_t>(lineLength) + 2;
        }
        // A drop inside this piece cuts it after the data before the drop:
        // inside the chunk when chunked.
        const bool cut = dropAfter - sent < n;
        if (cut) length = static_cast<size_t>(data - begin) + static_cast<size_t>(dropAfter - sent);
        size_t out = 0;
        const bool whole = service_.SendAll(fd, begin, length, &out);
        // Of what went out, the data alone: not the size line, not the CR LF.
        const size_t framing = static_cast<size_t>(data - begin);
        bodyBytesSent_ += std::min<uint64_t>(out > framing ? out - framing : 0, n);
        if (cut) return !whole;
        if (!whole) return true;
        sent += n;
        offset += n;
    }
    if (chunked) service_.SendAll(fd, "0\r\n\r\n", 5);
    return true;
}

}  // namespace netrill_tools
