// A real static file server on loopback for end-to-end tests: Python's
// http.server, started on a port of the system's choosing over a fresh
// directory that the test fills, and stopped (and the directory removed) at
// the end of its scope.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace netrill_test {

class StaticServer {
public:
    StaticServer();
    ~StaticServer();
    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    // False when the server could not be started; Error() tells why.
    bool Running() const { return port_ != 0; }
    const std::string& Error() const { return error_; }
    uint16_t Port() const { return port_; }
    const std::string& Directory() const { return directory_; }

    // Writes a file of `size` bytes of PatternBytes into the served directory.
    bool AddPatternFile(const std::string& name, uint64_t size);
    std::string Url(const std::string& name) const;

private:
    std::string directory_;
    std::string error_;
    pid_t pid_ = -1;
    int outputFd_ = -1;  // the server's standard output
    uint16_t port_ = 0;
};

}  // namespace netrill_test
