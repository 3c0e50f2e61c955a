/*
 * Starts and stops server programs for end-to-end tests, and writes their configuration text.
 * Daemon spawns the program with stdout appended to the log, stderr joined to it and stdin from
 * /dev/null. WaitForPort tries to connect until the port answers, reaping the child if it exits
 * first. The destructor sends SIGTERM and waits. FileText reads logs back for error messages.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"

extern char** environ;

namespace netrill_test {

uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    // 0 when no port could be bound; the socket closes with its temporary, so another process may
    // take the port before it is used.
    return netrill_tools::BindLoopback(&port).Valid() ? port : 0;
}

Daemon::Daemon(const std::string& program, const std::vector<std::string>& arguments, const std::string& logPath) {
    // argv points into the strings, which outlive the spawn; posix_spawn takes non-const char
    // pointers.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // stdout is opened first so stderr duplicates the log file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // pid_ -1 makes Started false and the destructor skip.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Daemon::~Daemon() {
    // After WaitForPort reaps an ended child pid_ is -1, so no signal is sent.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool Daemon::WaitForPort(uint16_t port, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
        if (ConnectLoopback(port).Valid()) return true;
        int status = 0;
        // WNOHANG reaps a child that ended before its port opened, without waiting for a live one.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // ended: nothing to stop
            return false;
        }
        // With the default 5000 ms this makes at most about 500 tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string NginxConfig(const std::string& dir, const std::string& serverBlock) {
    // Run as root, nginx would hand its workers to another user, who could
    // not read this directory.
    const std::string user = ::getuid() == 0 ? "user root;\n" : "";
    return user + "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
           "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + dir +
           "/nginx-access.log;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
           "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
           "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n" + serverBlock + "}\n";
}

std::string TinyproxyConfig(const std::string& dir, uint16_t port) {
    // A User or Group line is left out when its lookup fails.
    const passwd* user = ::getpwuid(::getuid());
    const group* grp = ::getgrgid(::getgid());
    std::string text;
    if (user != nullptr) text += "User " + std::string(user->pw_name) + "\n";
    if (grp != nullptr) text += "Group " + std::string(grp->gr_name) + "\n";
    return text + "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 10\nLogFile \"" + dir +
           "/tinyproxy.log\"\nLogLevel Info\nPidFile \"" + dir + "/tinyproxy.pid\"\nMaxClients 8\nAllow 127.0.0.1\n";
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace netrill_test
