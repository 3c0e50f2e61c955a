// Runs a program of the build as a person would, with its standard output and
// standard error captured, and waits for it with a bound.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace netrill_test {

struct ProgramResult {
    int exitStatus = -1;  // -1: did not exit normally (signal, or killed at the bound)
    int signal = 0;       // the signal that ended it, if one did
    std::string out;
    std::string err;
    std::string terminal;  // what the program wrote to its pseudo-terminal
    // Whether the pseudo-terminal echoed typing when its last user went, as
    // the next program on it would find it.
    bool terminalEchoesAtEnd = false;
};

// Which standard streams go to a pseudo-terminal instead of pipes (standard
// input otherwise reads /dev/null). The terminal is the program's controlling
// terminal, so it is also what the program finds as /dev/tty.
struct TerminalStreams {
    bool input = false;
    bool output = false;
    bool error = false;
    bool Any() const { return input || output || error; }
};

// `environment` entries ("NAME=value") are added to this process's environment.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {}, int timeoutMs = 60000);

// A program that runs while the test acts on it: it can wait for output, send
// signals, or stop reading the program's standard output. A program still
// running when this goes is killed.
class RunningProgram {
public:
    RunningProgram(const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {}, TerminalStreams terminal = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return pid_; }
    const std::string& Error() const { return result_.err; }  // why it did not start
    // Collects output until standard output holds at least `bytes` bytes;
    // false when the program ends or `timeoutMs` passes first.
    bool WaitForOutput(size_t bytes, int timeoutMs);
    // Collects output until the terminal shows `text`; false when the program
    // ends or `timeoutMs` passes first.
    bool WaitForTerminal(const std::string& text, int timeoutMs);
    // Types `text` on the terminal.
    void TypeOnTerminal(const std::string& text);
    // The reader of standard output goes away: the program's next write fails.
    void CloseOutput();
    void Signal(int signal);
    // Collects the rest and waits for the end, killing the program at the bound.
    ProgramResult Finish(int timeoutMs);

private:
    // Reads what comes within `timeoutMs`; false once every stream is closed.
    bool Collect(int timeoutMs);
    bool Open() const;

    pid_t pid_ = -1;
    int fds_[3] = {-1, -1, -1};  // standard output, standard error, the terminal's master side
    ProgramResult result_;
};

}  // namespace netrill_test
