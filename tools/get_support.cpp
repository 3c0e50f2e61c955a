/*
 * Reads proxy settings from the environment, puts credentials into a URL's server part, and asks
 * for a password on the controlling terminal with echo off. While the prompt asks, it keeps the
 * terminal and its earlier mode in one process-wide record guarded by a mutex.
 * RestoreTerminalAfterPrompt can then put the mode back from elsewhere, and does nothing once the
 * prompt has cleared the record.
 */
#include "get_support.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace netrill_get {
namespace {

// The first of the variables that is set and not empty.
std::string Variable(const char* name, const char* otherName = nullptr) {
    // `name` is tried before `otherName`; a variable set to the empty string counts as unset.
    for (const char* each : {name, otherName}) {
        const char* value = each != nullptr ? std::getenv(each) : nullptr;
        if (value != nullptr && *value != '\0') return value;
    }
    return "";
}

// Keeps letters, digits and "-._~"; every other byte becomes %XX in upper-case hex, so "s3cr@t"
// becomes "s3cr%40t".
std::string PercentEncoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-._~", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

}  // namespace

std::string EnvironmentHttpProxy() { return Variable("http_proxy"); }

std::string EnvironmentHttpsProxy() { return Variable("https_proxy", "HTTPS_PROXY"); }

std::string EnvironmentNoProxy() { return Variable("no_proxy", "NO_PROXY"); }

std::string WithCredentials(const std::string& url, const std::string& user, const std::string& password) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    // Searching backwards from just before the server part's end finds its last "@"; one found
    // before `start` lies outside the server part and is ignored.
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    const size_t server = at != std::string::npos && at >= start && at < end ? at + 1 : start;
    return url.substr(0, start) + PercentEncoded(user) + ":" + PercentEncoded(password) + "@" + url.substr(server);
}

namespace {

// The terminal a prompt is asking on and its mode before, for a stop that
// comes while it asks: the program then ends without passing the prompt's own
// restore.
struct Prompt {
    std::mutex lock;
    int tty = -1;
    termios saved{};
};
// A function-local static, built on first use and shared by the prompt and the restore.
Prompt& ThePrompt() {
    static Prompt prompt;
    return prompt;
}

void SetPromptTerminal(int tty, const termios& saved) {
    Prompt& prompt = ThePrompt();
    std::lock_guard<std::mutex> guard(prompt.lock);
    prompt.tty = tty;
    prompt.saved = saved;
}

}  // namespace

void RestoreTerminalAfterPrompt() {
    Prompt& prompt = ThePrompt();
    std::lock_guard<std::mutex> guard(prompt.lock);
    if (prompt.tty >= 0) ::tcsetattr(prompt.tty, TCSAFLUSH, &prompt.saved);
}

std::optional<std::string> AskPassword(const std::string& user) {
    // /dev/tty is the controlling terminal even when standard input and output are redirected;
    // without one there is nothing to ask on.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    termios saved{};
    // When the device is not a terminal, no prompt is shown and the result stays empty.
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    std::optional<std::string> password;
    if (isTerminal) {
        // Recorded before the mode changes, so that a stop during the prompt can restore it.
        SetPromptTerminal(tty, saved);
        termios quiet = saved;
        // ECHO off hides what is typed; ECHONL still echoes the newline so that the next output
        // starts on a fresh line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        const std::string prompt = "Password for " + user + ": ";
        if (::tcsetattr(tty, TCSAFLUSH, &quiet) == 0 && ::write(tty, prompt.data(), prompt.size()) >= 0) {
            std::string line;
            char c = 0;
            while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
            // Only an answer ended by a newline counts; end of input or a read error leaves the
            // result empty.
            if (c == '\n') password = line;
        }
        RestoreTerminalAfterPrompt();
        // Clearing the record makes any later RestoreTerminalAfterPrompt do nothing.
        SetPromptTerminal(-1, saved);
    }
    ::close(tty);
    return password;
}

}  // namespace netrill_get
