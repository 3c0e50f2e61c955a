// A real server program (a web server, a proxy) run in the foreground for an
// end-to-end test: started with its arguments, its output going to a file,
// waited for until it accepts connections on its port, and stopped at the end
// of its scope.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace netrill_test {

// A loopback port that was free a moment ago: bound to port 0, then let go.
uint16_t FreeLoopbackPort();

class Daemon {
public:
    // Starts `program`; its standard output and error go to `logPath`.
    Daemon(const std::string& program, const std::vector<std::string>& arguments, const std::string& logPath);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // True once 127.0.0.1:port takes a connection, within `timeoutMs`; false
    // when the program ended first or the time passed.
    bool WaitForPort(uint16_t port, int timeoutMs = 5000);
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The configuration around one nginx `server` block: one worker, and the pid,
// logs and temporary paths kept in `directory`.
std::string NginxConfig(const std::string& directory, const std::string& serverBlock);

// The configuration of a tinyproxy on 127.0.0.1:`port`, run as this user,
// its log (tinyproxy.log, each request line at level Info) and pid file in
// `directory`. Any port may be reached through CONNECT.
std::string TinyproxyConfig(const std::string& directory, uint16_t port);

// The whole text of a file ("" when it cannot be read).
std::string FileText(const std::string& path);

}  // namespace netrill_test
