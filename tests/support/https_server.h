// A real https server on loopback for end-to-end tests: nginx with a
// certificate for 127.0.0.1 signed by a certificate authority that the server
// makes for itself, so a client trusts it only when told to. The CA is offered
// as a file and as a hashed directory. Everything lives in a fresh directory,
// removed (and nginx stopped) at the end of the scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"

namespace netrill_test {

// A request as the server logged it once it was answered.
struct LoggedRequest {
    std::string connection;  // the server's number for the connection it came on
    std::string path;
    std::string range;  // its Range field, "" for none
};

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // False when the certificates could not be made or nginx did not start;
    // Error() tells why.
    bool Running() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    uint16_t Port() const { return port_; }

    // Writes `text` as the file `name` of the served directory; `name` may
    // name subdirectories ("dir/index.html"), which are made. nginx answers a
    // directory asked for without its final "/" with a 301 to "<name>/".
    bool AddFile(const std::string& name, const std::string& text);
    // https://<host>:<port>/<name>; the certificate names 127.0.0.1 only.
    std::string Url(const std::string& name, const std::string& host = "127.0.0.1") const;
    // The same files over plain http, on a port of their own.
    std::string HttpUrl(const std::string& name) const;
    // The server's own directory; the files served are under its "www".
    std::string Directory() const { return directory_; }
    std::string CaFile() const { return directory_ + "/ca.pem"; }
    std::string CaDirectory() const { return directory_ + "/cadir"; }
    // The server's certificate for 127.0.0.1 and its key, for a test's own
    // TLS peer that must speak as this server does.
    std::string CertificateFile() const { return directory_ + "/server.pem"; }
    std::string KeyFile() const { return directory_ + "/server.key"; }
    // The requests answered so far, in the order the server finished them.
    std::vector<LoggedRequest> LoggedRequests() const;

private:
    bool MakeCertificates();
    std::string ConnectionLog() const { return directory_ + "/connections.log"; }

    std::string directory_;
    std::string error_;
    uint16_t port_ = 0;
    uint16_t httpPort_ = 0;
    std::unique_ptr<Daemon> nginx_;
};

}  // namespace netrill_test
