// A real web server on loopback for end-to-end tests: lighttpd in the
// foreground as this user, on a free port, serving a fresh directory that the
// test fills. It answers a directory asked for without its slash with a 301
// whose absolute Location it builds from the request's Host header, the way
// many servers in the field do. Its configuration and log live beside the
// served directory, all removed (and lighttpd stopped) at the end of the scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/daemon.h"

namespace netrill_test {

class LighttpdServer {
public:
    LighttpdServer();
    ~LighttpdServer();
    LighttpdServer(const LighttpdServer&) = delete;
    LighttpdServer& operator=(const LighttpdServer&) = delete;

    // False when lighttpd is missing or did not start; Error() tells why.
    bool Running() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    uint16_t Port() const { return port_; }
    // The served directory; a directory in it serves its index.html.
    std::string Directory() const { return directory_ + "/www"; }
    // http://127.0.0.1:<port>/<path>
    std::string Url(const std::string& path) const;
    // Serves `name`: a hole of `start` bytes, which takes no room on the
    // disk, then `bytes`; false when it cannot be written.
    bool AddSparseFile(const std::string& name, uint64_t start, const std::string& bytes) const;

private:
    std::string directory_;
    std::string error_;
    uint16_t port_ = 0;
    std::unique_ptr<Daemon> lighttpd_;
};

}  // namespace netrill_test
