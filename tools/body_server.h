// A loopback HTTP server of the project's own for demonstrations and
// benchmarks: every connection gets the same generated body, with its length
// or in chunked coding.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace netrill_tools {

// Each byte depends only on its offset, so any range of the body can be produced or checked alone:
// offset 0 gives 13, offset 1 gives 131 + 13 = 144.
inline uint8_t BodyByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 11) * 7 + 13) & 0xff); }

// Answers every connection with the generated body, until stopped.
class BodyServer {
public:
    enum class Coding { Length, Chunked };

    // Binds with port 0 so the kernel picks a free port, which getsockname reads back; on any
    // failure the constructor returns early, leaving Port() at 0 and no thread running.
    explicit BodyServer(uint64_t size, Coding coding = Coding::Length) : size_(size), coding_(coding) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // The server thread sees stop_ within one 100 ms poll or between pieces; the socket is closed
    // only after the join, so the thread never uses a closed descriptor.
    ~BodyServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Connections are served one at a time, each to completion before the next accept.
            Serve(client);
            ::close(client);
        }
    }
    void Serve(int client) {
        // The request head, up to its empty line.
        std::string head;
        char c;
        // Reads a byte at a time up to the blank line, 64 KiB or end of input; the request's
        // content never changes the answer.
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
        // A piece has 16 bytes of room in front for the chunk-size line, up to 256 KiB of data,
        // then 2 bytes for the CR LF.
        std::vector<char> piece(Room + 256 * 1024 + 2);
        for (uint64_t offset = 0; offset < size_ && !stop_;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size() - Room - 2, size_ - offset));
            char* data = piece.data() + Room;
            for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(BodyByte(offset + i));
            char* begin = data;
            size_t length = n;
            if (chunked) {
                char line[Room + 1];
                // The hex size goes just before the data so the chunk goes out in one send: 262144
                // bytes gives "40000\r\n", 7 bytes.
                int lineLength = std::snprintf(line, sizeof line, "%zx\r\n", n);
                begin -= lineLength;
                std::memcpy(begin, line, static_cast<size_t>(lineLength));
                std::memcpy(data + n, "\r\n", 2);
                length += static_cast<size_t>(lineLength) + 2;
            }
            if (!SendAll(client, begin, length)) return;
            offset += n;
        }
        // The closing zero-size chunk goes out only when the body was not cut short by a stop.
        if (chunked && !stop_) SendAll(client, "0\r\n\r\n", 5);
    }
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a failed send instead of
    // SIGPIPE.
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
    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destructor's thread writes it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace netrill_tools
