/*
 * Starts a program with posix_spawn, captures its standard output and standard error through
 * pipes, and can give chosen streams a pseudo-terminal. It then drains those streams with poll
 * until each one closes or a deadline passes. Spawn builds the file actions, the argument vector
 * and the merged environment. RunningProgram keeps the three read descriptors and a ProgramResult,
 * and Collect is the single step that every wait, and Finish, loops over. The child is reaped only
 * in Finish, which kills it at the bound, closes every descriptor and calls waitpid; the
 * destructor calls Finish with a zero bound.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

// The process's own environment, which Spawn uses as the base for the given entries.
extern char** environ;

namespace netrill_test {
namespace {

using Clock = std::chrono::steady_clock;

// Negative once `until` has passed, so callers test for > 0 or <= 0 rather than for zero.
int MillisecondsUntil(Clock::time_point until) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
}

// A new pseudo-terminal: its master side, and the name of its slave side.
int OpenTerminal(std::string* slaveName) {
    // O_NOCTTY keeps this test process from taking the terminal as its controlling terminal, and
    // O_CLOEXEC keeps the master out of the child, which reaches only the slave.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    // ptsname is asked only after grantpt and then unlockpt both succeed; a failure at any step
    // closes the master.
    const char* name = ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
    if (name == nullptr) {
        ::close(master);
        return -1;
    }
    *slaveName = name;
    return master;
}

// The streams that go to the terminal: the first opens its slave side (in a
// new session, which makes it the controlling terminal), the others copy it.
void AddTerminal(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes, const std::string& slave,
                 TerminalStreams terminal) {
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSID);
    int first = -1;
    for (auto [on, fd] : {std::pair{terminal.input, STDIN_FILENO}, std::pair{terminal.output, STDOUT_FILENO},
                          std::pair{terminal.error, STDERR_FILENO}}) {
        if (!on) continue;
        // Only the first chosen stream opens the slave; later ones duplicate it. Because these
        // actions run after Spawn's own, they override the pipe or /dev/null already placed on
        // those streams.
        if (first < 0) {
            posix_spawn_file_actions_addopen(actions, fd, slave.c_str(), O_RDWR, 0);
            first = fd;
        } else {
            posix_spawn_file_actions_adddup2(actions, first, fd);
        }
    }
}

// Starts `path` with standard output and standard error on pipes whose read
// ends go to fds[0] and fds[1], and standard input from /dev/null; the streams
// named in `terminal` go to a pseudo-terminal whose master side goes to fds[2].
// -1 with `error` set when it cannot be started.
pid_t Spawn(const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, TerminalStreams terminal, int fds[3], std::string* error) {
    std::string slave;
    int master = -1;
    // master stays -1 when no stream goes to the terminal, and that is what fds[2] then reports.
    if (terminal.Any() && (master = OpenTerminal(&slave)) < 0) {
        *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return -1;
    }
    // Both pipes are close-on-exec; only the dup2 copies on descriptors 1 and 2 survive into the
    // child.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    // argv[0] is the path itself. The const_cast fits posix_spawn's signature, and the strings
    // outlive the call.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The given entries replace inherited ones of the same name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        // Names are compared by the text before the first '='; an entry with no '=' counts as all
        // name. Giving LANG=C drops every inherited LANG entry and appends LANG=C after the
        // inherited ones.
        for (const std::string& given : environment) replaced |= nameOf(given) == nameOf(*e);
        if (!replaced) envText.push_back(*e);
    }
    for (const std::string& e : environment) envText.push_back(e);
    std::vector<char*> envp;
    // envText must not change from here on, because envp points into its strings.
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (terminal.Any()) AddTerminal(&actions, &attributes, slave, terminal);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, which is why strerror takes
    // `spawned`.
    int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends were closed just above on both paths; while they stay open here, the
    // read ends never reach end-of-file.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        if (master >= 0) ::close(master);
        *error = std::string("cannot start ") + path + ": " + std::strerror(spawned);
        return -1;
    }
    fds[0] = out[0];
    fds[1] = err[0];
    fds[2] = master;
    return pid;
}

// Waits for the program; its exit status or the signal that ended it.
void Reap(pid_t pid, bool killed, ProgramResult* result) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // When the child was killed at the bound, neither field is set, so exitStatus stays -1 and
    // signal stays 0.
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
                               const std::vector<std::string>& environment, TerminalStreams terminal) {
    // On failure pid_ is -1, fds_ stay -1, and the message is in result_.err, where Error() finds
    // it.
    pid_ = Spawn(path, arguments, environment, terminal, fds_, &result_.err);
}

bool RunningProgram::Open() const { return fds_[0] >= 0 || fds_[1] >= 0 || fds_[2] >= 0; }

RunningProgram::~RunningProgram() {
    // A zero bound kills at once if any stream is still open, then reaps.
    if (pid_ > 0) Finish(0);
}

bool RunningProgram::Collect(int timeoutMs) {
    // poll ignores entries whose descriptor is -1, so streams that are already closed take part
    // harmlessly.
    pollfd polled[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {fds_[2], POLLIN, 0}};
    std::string* sinks[3] = {&result_.out, &result_.err, &result_.terminal};
    if (!Open()) return false;
    // A negative time left is clamped to 0, so poll never blocks without end here; a timeout or a
    // poll error counts as still open.
    if (::poll(polled, 3, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return true;
    // A terminal whose last user has gone reads EIO: that is its end.
    for (int i = 0; i < 3; ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        char buffer[65536];
        // One read per ready stream per call, of at most 64 KiB, so larger output arrives over
        // several calls.
        ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
            // End-of-file or an error closes the stream. For the terminal, the echo mode is read
            // first, while the master is still open.
            termios mode{};
            if (i == 2 && ::tcgetattr(fds_[i], &mode) == 0) result_.terminalEchoesAtEnd = (mode.c_lflag & ECHO) != 0;
            ::close(fds_[i]);
            fds_[i] = -1;
        }
    }
    return Open();
}

bool RunningProgram::WaitForTerminal(const std::string& text, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search covers all terminal text collected so far, so text split across two reads still
    // matches; the loop also stops once every stream has closed.
    while (result_.terminal.find(text) == std::string::npos && MillisecondsUntil(until) > 0) {
        if (!Collect(MillisecondsUntil(until))) break;
    }
    return result_.terminal.find(text) != std::string::npos;
}

void RunningProgram::TypeOnTerminal(const std::string& text) {
    // Does nothing without a terminal; a failed write is only noted in err.
    if (fds_[2] >= 0 && ::write(fds_[2], text.data(), text.size()) < 0) result_.err += "typing failed\n";
}

bool RunningProgram::WaitForOutput(size_t bytes, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Ends early when every stream has closed before enough bytes arrive.
    while (result_.out.size() < bytes && MillisecondsUntil(until) > 0) {
        if (!Collect(MillisecondsUntil(until))) break;
    }
    return result_.out.size() >= bytes;
}

void RunningProgram::CloseOutput() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Collect then skips this slot, and Open() depends on the other two streams.
    fds_[0] = -1;
}

void RunningProgram::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

ProgramResult RunningProgram::Finish(int timeoutMs) {
    // Returns the stored result unchanged when the program never started or was already finished.
    if (pid_ <= 0) return result_;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    while (Open()) {
        // At the bound, collecting stops; streams still open are closed unread below.
        if (MillisecondsUntil(until) <= 0) {
            ::kill(pid_, SIGKILL);
            killed = true;
            break;
        }
        Collect(MillisecondsUntil(until));
    }
    // Every descriptor is closed before waitpid, whether or not its stream had ended.
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    Reap(pid_, killed, &result_);
    pid_ = -1;
    return result_;
}

}  // namespace netrill_test
