// A loopback HTTP server of the project's own for demonstrations and
// benchmarks: every connection gets the same generated body, with its length
// or in chunked coding.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback/listener.h"

namespace netrill_tools {

inline uint8_t BodyByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 11) * 7 + 13) & 0xff); }

// Answers every connection with the generated body, until stopped.
class BodyServer {
public:
    enum class Coding { Length, Chunked };

    explicit BodyServer(uint64_t size, Coding coding = Coding::Length)
        : size_(size), coding_(coding), listener_(128) {
        if (listener_.Port() != 0) thread_ = std::thread([this] { Run(); });
    }
    ~BodyServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t Port() const { return listener_.Port(); }

private:
    void Run() {
        while (!stop_) {
            // A bounded wait, so that a stop is seen within a tenth of a second.
            ScopedFd client = listener_.Accept(100);
            if (client.Valid()) Serve(client.Get());
        }
    }
    void Serve(int client) {
        // The request head, up to its empty line.
        std::string head;
        char c;
        while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) {
            head.push_back(c);
        }
        const bool chunked = coding_ == Coding::Chunked;
        std::string answer = "HTTP/1.1 200 OK\r\n" +
                             (chunked ? std::string("Transfer-Encoding: chunked")
                                      : "Content-Length: " + std::to_string(size_)) +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        if (!SendAll(client, answer.data(), answer.size())) return;
        // Each piece is one chunk when chunked: its size line, the data, CR LF.
        constexpr size_t Room = 16;
        std::vector<char> piece(Room + 256 * 1024 + 2);
        for (uint64_t offset = 0; offset < size_ && !stop_;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size() - Room - 2, size_ - offset));
            char* data = piece.data() + Room;
            for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(BodyByte(offset + i));
            char* begin = data;
            size_t length = n;
            if (chunked) {
                char line[Room + 1];
                int lineLength = std::snprintf(line, sizeof line, "%zx\r\n", n);
                begin -= lineLength;
                std::memcpy(begin, line, static_cast<size_t>(lineLength));
                std::memcpy(data + n, "\r\n", 2);
                length += static_cast<size_t>(lineLength) + 2;
            }
            if (!SendAll(client, begin, length)) return;
            offset += n;
        }
        if (chunked && !stop_) SendAll(client, "0\r\n\r\n", 5);
    }
    static bool SendAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }

    uint64_t size_;
    Coding coding_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace netrill_tools
