// netrill-demo: the README's main job without a network. It serves a generated
// body on loopback, downloads it through the plugin once in file mode and once
// in stream mode, and prints the size, the time, the rate and whether every
// byte matches what was served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvale/host.h"

namespace {

constexpr uint64_t DefaultBodySize = 64ull << 20;

uint8_t BodyByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 11) * 7 + 13) & 0xff); }

// Answers every connection with the generated body, until stopped.
class BodyServer {
public:
    explicit BodyServer(uint64_t size) : size_(size) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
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
            Serve(client);
            ::close(client);
        }
    }
    void Serve(int client) {
        // The request head, up to its empty line.
        std::string head;
        char c;
        while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) {
            head.push_back(c);
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        if (!SendAll(client, answer.data(), answer.size())) return;
        std::vector<char> piece(256 * 1024);
        for (uint64_t offset = 0; offset < size_ && !stop_;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - offset));
            for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>(BodyByte(offset + i));
            if (!SendAll(client, piece.data(), n)) return;
            offset += n;
        }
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
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Outcome {
    bool opened = false;
    uint64_t bytes = 0;
    uint64_t mismatches = 0;
    double seconds = 0;
};

Outcome Download(orvale::Plugin* netrill, const std::string& url, bool stream) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    std::vector<orvale::Option> options;
    if (stream) options.push_back({"filemode", orvale::ScriptValue::Number(0)});
    std::unique_ptr<orvale::File> file = netrill->Open(url, options);
    if (file == nullptr) return outcome;
    outcome.opened = true;
    std::vector<uint8_t> buffer(64 * 1024);
    for (int32_t n; (n = file->Read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;) {
        for (int32_t i = 0; i < n; ++i) outcome.mismatches += buffer[i] != BodyByte(outcome.bytes + i);
        outcome.bytes += static_cast<uint64_t>(n);
    }
    file->Close();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : DefaultBodySize;
    BodyServer server(size);
    if (server.Port() == 0) {
        std::fprintf(stderr, "netrill-demo: cannot listen on loopback\n");
        return 1;
    }
    std::string error;
    orvale::Plugin* netrill = orvale::Host::Instance().Load(orvale::Host::PluginPath("netrill.opx"), &error);
    if (netrill == nullptr) {
        std::fprintf(stderr, "netrill-demo: cannot load netrill.opx: %s\n", error.c_str());
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/generated.bin";
    std::printf("Downloading %s (%.1f MiB) through netrill.opx\n", url.c_str(), size / 1048576.0);
    std::printf("%-12s %12s %9s %11s  %s\n", "mode", "bytes", "seconds", "MiB/s", "bytes match");
    bool allGood = true;
    for (bool stream : {false, true}) {
        Outcome o = Download(netrill, url, stream);
        const char* mode = stream ? "stream mode" : "file mode";
        if (!o.opened) {
            std::printf("%-12s could not open\n", mode);
            allGood = false;
            continue;
        }
        const bool good = o.bytes == size && o.mismatches == 0;
        allGood = allGood && good;
        std::printf("%-12s %12" PRIu64 " %9.2f %11.2f  %s\n", mode, o.bytes, o.seconds,
                    o.seconds > 0 ? o.bytes / 1048576.0 / o.seconds : 0.0,
                    good ? "yes" : (o.bytes != size ? "no (size differs)" : "no"));
    }
    orvale::Host::Instance().UnloadAll();
    return allGood ? 0 : 1;
}
