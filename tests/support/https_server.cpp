/*
 * Makes a real https server in a fresh temporary directory. The constructor checks for nginx and
 * openssl, makes a CA and a server certificate through openssl, picks two free ports, writes a
 * config with a per-connection access log, starts nginx under Daemon and waits for both ports.
 * Each failure stops setup and leaves its message in error_, which Running reports. The destructor
 * stops nginx before removing the directory. LoggedRequests parses the access log into connection,
 * path and range.
 */
#include "support/https_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/program.h"

namespace netrill_test {
namespace {

constexpr char Nginx[] = "/usr/sbin/nginx";
constexpr char Openssl[] = "/usr/bin/openssl";

// True only when the file opened and the write and flush succeeded.
bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// Runs openssl with these arguments in `directory`; "" when it succeeded,
// else its complaint.
std::string RunOpenssl(const std::string& directory, const std::vector<std::string>& arguments) {
    // The shell takes directory as $0 and openssl with its arguments as $@, changes into the
    // directory and execs them; the quotes keep paths with spaces whole.
    std::vector<std::string> command{"-c", "cd \"$0\" && exec \"$@\"", directory, Openssl};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProgramResult r = RunProgram("/bin/sh", command, {}, 20000);
    // arguments[0] is the openssl subcommand, which names the failed step; the message ends with
    // its standard error.
    return r.exitStatus == 0 ? "" : "openssl " + arguments[0] + " failed: " + r.err;
}

}  // namespace

bool HttpsServer::MakeCertificates() {
    const std::string curve = "ec_paramgen_curve:prime256v1";
    // The order matters: the self-signed CA, then the server key and request, then the CA signs it
    // using server.ext, then cadir is rehashed.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
         "2", "-subj", "/CN=Netrill test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
         "/CN=Netrill test server"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "server.ext"},
        {"rehash", "cadir"},
    };
    // server.ext must exist before the x509 step reads it; its IP entry is what lets a client
    // match 127.0.0.1.
    if (!WriteText(directory_ + "/server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")) {
        error_ = "cannot write the certificate's extensions";
        return false;
    }
    std::error_code failed;
    std::filesystem::create_directories(CaDirectory(), failed);
    for (const std::vector<std::string>& step : steps) {
        // ca.pem is copied into cadir just before the rehash step, so rehash links it under its
        // hash name.
        if (step[0] == "rehash") std::filesystem::copy_file(CaFile(), CaDirectory() + "/ca.pem", failed);
        error_ = RunOpenssl(directory_, step);
        if (!error_.empty()) return false;
    }
    return true;
}

HttpsServer::HttpsServer() {
    // mkdtemp replaces the XXXXXX in place, giving a new directory.
    char pattern[] = "/tmp/netrill-https-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = "cannot make a directory to serve";
        return;
    }
    directory_ = pattern;
    // directory_ is set first, so the destructor removes it even when a tool is missing.
    if (::access(Nginx, X_OK) != 0 || ::access(Openssl, X_OK) != 0) {
        error_ = "nginx or openssl is missing: `make test` installs nginx-light and openssl";
        return;
    }
    std::filesystem::create_directories(directory_ + "/www");
    if (!MakeCertificates()) return;
    // FreeLoopbackPort may return the same port twice, so the plain http port is drawn again until
    // it differs.
    port_ = FreeLoopbackPort();
    do httpPort_ = FreeLoopbackPort();
    while (httpPort_ == port_);
    // Each request is logged with the number of the connection it came on,
    // and its Range ("-" for none).
    const std::string server = "  log_format connections '$connection $request_uri $http_range';\n" +
                               std::string("  server {\n    listen 127.0.0.1:") + std::to_string(port_) + " ssl;\n" +
                               "    listen 127.0.0.1:" + std::to_string(httpPort_) + ";\n" +
                               "    access_log " + ConnectionLog() + " connections;\n" + "    ssl_certificate " +
                               directory_ + "/server.pem;\n    ssl_certificate_key " + directory_ +
                               "/server.key;\n    root " + directory_ + "/www;\n  }\n";
    WriteText(directory_ + "/nginx.conf", NginxConfig(directory_, server));
    nginx_ = std::make_unique<Daemon>(Nginx,
                                      std::vector<std::string>{"-p", directory_, "-c", directory_ + "/nginx.conf", "-e",
                                                               directory_ + "/nginx-error.log", "-g", "daemon off;"},
                                      directory_ + "/nginx.out");
    // Both the TLS and plain listeners must accept; the error carries nginx's output and its error
    // log.
    if (!nginx_->WaitForPort(port_) || !nginx_->WaitForPort(httpPort_)) {
        error_ =
            "nginx did not start: " + FileText(directory_ + "/nginx.out") + FileText(directory_ + "/nginx-error.log");
    }
}

HttpsServer::~HttpsServer() {
    // nginx is stopped before its directory is removed.
    nginx_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

bool HttpsServer::AddFile(const std::string& name, const std::string& text) {
    const std::filesystem::path path = directory_ + "/www/" + name;
    std::error_code failed;
    std::filesystem::create_directories(path.parent_path(), failed);
    // A failed directory creation returns false before any write.
    return !failed && WriteText(path.string(), text);
}

std::vector<LoggedRequest> HttpsServer::LoggedRequests() const {
    std::vector<LoggedRequest> requests;
    std::istringstream lines(FileText(ConnectionLog()));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        LoggedRequest request;
        // Lines without a connection and path are skipped; a missing range stays empty, and "-" is
        // cleared. "3 /a.txt bytes=0-9" gives connection 3, path /a.txt and range bytes=0-9.
        if (!(words >> request.connection >> request.path)) continue;
        words >> request.range;
        if (request.range == "-") request.range.clear();
        requests.push_back(request);
    }
    return requests;
}

std::string HttpsServer::Url(const std::string& name, const std::string& host) const {
    // Only the name in the URL changes with host; the port is always the TLS one.
    return "https://" + host + ":" + std::to_string(port_) + "/" + name;
}

std::string HttpsServer::HttpUrl(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + "/" + name;
}

}  // namespace netrill_test
