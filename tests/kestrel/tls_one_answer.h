// A TLS peer of the test's own on 127.0.0.1, with the certificate of the
// https test server, that answers one connection with bytes the test gives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/https_server.h"

namespace netrill_test {

// Answers one TLS connection on 127.0.0.1 with `answer`, then closes it with
// a close_notify; the destructor waits for it, bounded by the client's
// timeout.
class TlsOneAnswer {
public:
    TlsOneAnswer(const netrill_test::HttpsServer& certificates, std::string answer) : answer_(std::move(answer)) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context_, certificates.CertificateFile().c_str());
        SSL_CTX_use_PrivateKey_file(context_, certificates.KeyFile().c_str(), SSL_FILETYPE_PEM);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TlsOneAnswer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    uint16_t Port() const { return port_; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/r"; }

private:
    void Serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, fd);
        if (SSL_accept(tls) == 1) {
            std::string request;
            char buffer[1024];
            int n = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(tls, buffer, sizeof buffer)) > 0) {
                request.append(buffer, static_cast<size_t>(n));
            }
            SSL_write(tls, answer_.data(), static_cast<int>(answer_.size()));
            SSL_shutdown(tls);
        }
        SSL_free(tls);
        ::close(fd);
    }

    std::string answer_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace netrill_test
