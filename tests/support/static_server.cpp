/*
 * Runs Python's http.server as a child process over a fresh temporary directory and learns its
 * port from the child's standard output. The constructor makes the directory, spawns the server
 * with standard output on a pipe and standard error discarded, then reads the pipe until a port is
 * named; any failure leaves a reason in error_ and port_ at 0. The destructor sends SIGTERM, reaps
 * the child, closes the pipe and removes the directory.
 */
#include "support/static_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "support/scripted_server.h"

extern char** environ;

namespace netrill_test {
namespace {

constexpr const char* Python = "/usr/bin/python3";
constexpr int StartTimeoutMs = 10000;

// Reads the child's standard output until it names its port, bounded.
uint16_t ReadAnnouncedPort(int fd) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs);
    // The non-digit after the number keeps a port cut between two reads from being taken short:
    // "port 80" alone does not match until the next character arrives.
    const std::regex announcement("port ([0-9]+)[^0-9]");
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 100 ms slices lets the deadline end the wait even when the child stays
        // silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return 0;
        seen.append(buffer, static_cast<size_t>(n));
        std::smatch match;
        if (std::regex_search(seen, match, announcement)) return static_cast<uint16_t>(std::stoi(match[1]));
    }
    return 0;
}

}  // namespace

StaticServer::StaticServer() {
    char pattern[] = "/tmp/netrill-static-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = "cannot make a directory to serve";
        return;
    }
    directory_ = pattern;
    if (::access(Python, X_OK) != 0) {
        error_ = std::string(Python) + " is not installed";
        return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string dir = directory_;
    // Port 0 lets the system choose, and -u keeps the announcement from waiting in Python's output
    // buffer.
    const char* argv[] = {Python,   "-u",        "-m",          "http.server", "0",
                          "--bind", "127.0.0.1", "--directory", dir.c_str(),   nullptr};
    int spawned = ::posix_spawn(&pid_, Python, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(out[0]);
        error_ = "cannot start the static server";
        return;
    }
    // The read end stays open while the server runs: Python may still be
    // writing the rest of its announcement, and a closed pipe would end it.
    outputFd_ = out[0];
    port_ = ReadAnnouncedPort(outputFd_);
    if (port_ == 0) error_ = "the static server did not announce its port";
}

StaticServer::~StaticServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (outputFd_ >= 0) ::close(outputFd_);
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

bool StaticServer::AddPatternFile(const std::string& name, uint64_t size) {
    std::FILE* file = std::fopen((directory_ + "/" + name).c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = true;
    for (uint64_t offset = 0; offset < size && ok;) {
        // Pieces of at most 1 MiB keep large files out of memory, and passing offset continues the
        // pattern across pieces.
        size_t n = static_cast<size_t>(std::min<uint64_t>(size - offset, 1 << 20));
        std::string piece = PatternBytes(offset, n);
        ok = std::fwrite(piece.data(), 1, n, file) == n;
        offset += n;
    }
    return std::fclose(file) == 0 && ok;
}

std::string StaticServer::Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace netrill_test
