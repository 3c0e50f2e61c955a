#include "support/lighttpd_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace netrill_test {
namespace {

constexpr char Lighttpd[] = "/usr/sbin/lighttpd";

// lighttpd sends a relative Location for the directory slash unless told to
// make it absolute; absolute, it takes the authority from the Host header, so
// a Host without the port sends the client to port 80.
std::string LighttpdConfig(const std::string& directory, uint16_t port) {
    return "server.document-root = \"" + directory +
           "/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\nserver.errorlog = \"" +
           directory + "/error.log\"\nserver.upload-dirs = ( \"" + directory +
           "\" )\nindex-file.names = ( \"index.html\" )\n" +
           "server.feature-flags = ( \"server.absolute-dir-redirect\" => \"enable\" )\n";
}

}  // namespace

LighttpdServer::LighttpdServer() {
    char pattern[] = "/tmp/netrill-lighttpd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = "cannot make a directory to serve";
        return;
    }
    directory_ = pattern;
    if (::access(Lighttpd, X_OK) != 0) {
        error_ = "lighttpd is missing: `make test` installs it";
        return;
    }
    std::filesystem::create_directories(Directory());
    port_ = FreeLoopbackPort();
    const std::string config = directory_ + "/lighttpd.conf";
    std::ofstream(config) << LighttpdConfig(directory_, port_);
    // -D keeps it in the foreground, so the Daemon's stop reaches it.
    lighttpd_ =
        std::make_unique<Daemon>(Lighttpd, std::vector<std::string>{"-D", "-f", config}, directory_ + "/lighttpd.out");
    if (!lighttpd_->WaitForPort(port_)) {
        error_ =
            "lighttpd did not start: " + FileText(directory_ + "/lighttpd.out") + FileText(directory_ + "/error.log");
    }
}

LighttpdServer::~LighttpdServer() {
    lighttpd_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string LighttpdServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

bool LighttpdServer::AddSparseFile(const std::string& name, uint64_t start, const std::string& bytes) const {
    std::ofstream out(Directory() + "/" + name, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(start));
    out << bytes;
    return static_cast<bool>(out.flush());
}

}  // namespace netrill_test
