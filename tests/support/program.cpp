#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace netrill_test {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point until) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
}

// Starts `path` with standard output and standard error on pipes whose read
// ends go to fds[0] and fds[1], and standard input from /dev/null. -1 with
// `error` set when it cannot be started.
pid_t Spawn(const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, int fds[2], std::string* error) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The given entries replace inherited ones of the same name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string& given : environment) replaced |= nameOf(given) == nameOf(*e);
        if (!replaced) envText.push_back(*e);
    }
    for (const std::string& e : environment) envText.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        *error = std::string("cannot start ") + path + ": " + std::strerror(spawned);
        return -1;
    }
    fds[0] = out[0];
    fds[1] = err[0];
    return pid;
}

// Waits for the program; its exit status or the signal that ended it.
void Reap(pid_t pid, bool killed, ProgramResult* result) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) result->exitStatus = WEXITSTATUS(status);
    if (!killed && WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, int timeoutMs) {
    RunningProgram program(path, arguments, environment);
    return program.Finish(timeoutMs);
}

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) {
    pid_ = Spawn(path, arguments, environment, fds_, &result_.err);
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) Finish(0);
}

bool RunningProgram::Collect(int timeoutMs) {
    pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (::poll(polled, 2, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        char buffer[65536];
        ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
            ::close(fds_[i]);
            fds_[i] = -1;
        }
    }
    return fds_[0] >= 0 || fds_[1] >= 0;
}

bool RunningProgram::WaitForOutput(size_t bytes, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result_.out.size() < bytes && MillisecondsUntil(until) > 0) {
        if (!Collect(MillisecondsUntil(until))) break;
    }
    return result_.out.size() >= bytes;
}

void RunningProgram::CloseOutput() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
}

void RunningProgram::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

ProgramResult RunningProgram::Finish(int timeoutMs) {
    if (pid_ <= 0) return result_;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    while (fds_[0] >= 0 || fds_[1] >= 0) {
        if (MillisecondsUntil(until) <= 0) {
            ::kill(pid_, SIGKILL);
            killed = true;
            break;
        }
        Collect(MillisecondsUntil(until));
    }
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    Reap(pid_, killed, &result_);
    pid_ = -1;
    return result_;
}

}  // namespace netrill_test
