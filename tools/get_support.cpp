#include "get_support.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace netrill_get {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string Variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "";
}

// The host of a URL's server part, lower case, without user, port or brackets.
std::string HostOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string server = url.substr(start, end - start);
    const size_t at = server.rfind('@');
    if (at != std::string::npos) server = server.substr(at + 1);
    if (!server.empty() && server[0] == '[') return Lower(server.substr(1, server.find(']') - 1));
    return Lower(server.substr(0, server.find(':')));
}

// no_proxy: names separated by commas (or spaces); "*" is every host; a name
// covers itself and its subdomains, a leading dot changing nothing.
bool NoProxyFor(const std::string& host) {
    const std::string list = Lower(Variable("no_proxy", "NO_PROXY"));
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of(", ", at);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(at, end - at);
        at = end + 1;
        if (name == "*") return true;
        if (!name.empty() && name[0] == '.') name.erase(0, 1);
        if (name.empty()) continue;
        if (host == name) return true;
        if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
            host[host.size() - name.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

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

std::string EnvironmentProxy(const std::string& url) {
    const std::string scheme = Lower(url.substr(0, url.find("://")));
    std::string proxy;
    if (scheme == "http") proxy = Variable("http_proxy", "HTTP_PROXY");
    if (scheme == "https") proxy = Variable("https_proxy", "HTTPS_PROXY");
    if (proxy.empty() || NoProxyFor(HostOf(url))) return "";
    return proxy;
}

std::string WithCredentials(const std::string& url, const std::string& user, const std::string& password) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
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
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    termios saved{};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    std::optional<std::string> password;
    if (isTerminal) {
        SetPromptTerminal(tty, saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        const std::string prompt = "Password for " + user + ": ";
        if (::tcsetattr(tty, TCSAFLUSH, &quiet) == 0 && ::write(tty, prompt.data(), prompt.size()) >= 0) {
            std::string line;
            char c = 0;
            while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
            if (c == '\n') password = line;
        }
        RestoreTerminalAfterPrompt();
        SetPromptTerminal(-1, saved);
    }
    ::close(tty);
    return password;
}

}  // namespace netrill_get
