// netrill-get: downloads one URL through the Netrill plugin, loaded by the
// host as Orvale loads it, and writes the body to a file or standard output.
#include <curl/curl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "get_progress.h"
#include "get_support.h"
#include "orvale/host.h"
#include "plugin_date.h"

namespace {

constexpr char Program[] = "netrill-get";
constexpr char Version[] = "1.1";
constexpr size_t ReadSize = 64 * 1024;
constexpr uint32_t DefaultRetries = 5;
// An offset travels as a script number, a double: every whole number up to
// 2^53 is exact there, and none is lost on the way.
constexpr uint64_t LargestOffset = uint64_t{1} << 53;

using netrill_get::Progress;

enum Exit : int { ExitOk = 0, ExitOpen = 1, ExitUsage = 2, ExitShort = 3, ExitWrite = 4 };

const char Usage[] =
    "Usage: netrill-get [OPTIONS] URL\n"
    "Downloads URL through the Netrill plugin and writes the body to standard output.\n"
    "A URL that is not http:// (https://, ftp://, file://, ...) goes through kestrel,\n"
    "and so does an http:// URL from the moment it is redirected to https://.\n"
    "\n"
    "  -o, --output FILE      write the body to FILE (\"-\": standard output)\n"
    "  -s, --set TAG=VALUE    a plugin-wide setting, through SetConfig (repeatable)\n"
    "  -O, --option TAG=VALUE an option of this open only (repeatable)\n"
    "      --stream           stream mode for this open (filemode=0)\n"
    "      --kestrel          delegate an http:// transfer to kestrel too (usekestrel=1)\n"
    "      --paced            the plugin's paced transfer: a 1 ms rest after every\n"
    "                         8 KiB load (pace=1); without it, full speed (pace=0)\n"
    "  -u, --user USER[:PASSWORD]  credentials for the server; without :PASSWORD\n"
    "                         the password is asked on the terminal\n"
    "  -A, --user-agent TEXT  the User-Agent header (useragent=TEXT)\n"
    "      --offset N         the content from byte N of the resource on (a range\n"
    "                         request; a server without ranges has N bytes dropped)\n"
    "  -c, --continue         with -o FILE: keep FILE's bytes and add the rest from\n"
    "                         the server, which must send ranges\n"
    "      --retry N          resume a body that ends early up to N times (default 5;\n"
    "                         0: never)\n"
    "      --max N            read at most N bytes\n"
    "      --progress         show progress even when standard error is not a terminal,\n"
    "                         or when the body goes to the terminal\n"
    "  -q, --quiet            no progress\n"
    "  -v, --verbose          tell on standard error what happened\n"
    "  -h, --help             this text\n"
    "      --version          the versions of netrill-get, the plugin, kestrel and libcurl\n"
    "\n"
    "VALUE is passed as a number when it is a decimal number (\"timeout=500\"),\n"
    "otherwise as a text (\"proxy=http://127.0.0.1:3128\"). Write TAG:=VALUE to pass\n"
    "VALUE as a text whatever it looks like (\"useragent:=1234\"); an empty VALUE is\n"
    "the empty text (\"proxy=\").\n"
    "\n"
    "HTTP errors (status 400 and above) fail the open; -s failerrors=0 writes the\n"
    "error page instead. The proxy comes from http_proxy (https_proxy for https://;\n"
    "never HTTP_PROXY); each request to a host that no_proxy names goes direct;\n"
    "-s proxy=... and -s noproxy=... win, and -s proxy= turns the proxy off.\n"
    "\n"
    "Exit status: 0 the body was read to its end; 1 the URL could not be opened;\n"
    "2 a usage error or a refused setting or option; 3 the body ended early;\n"
    "4 the output could not be written; 130 and 143 stopped by SIGINT and SIGTERM.\n";

struct Setting {
    std::string tag;
    orvale::ScriptValue value;
};

struct Options {
    std::string url;
    std::string output;
    std::vector<Setting> settings;
    std::vector<Setting> openOptions;
    bool stream = false;
    bool kestrel = false;
    bool paced = false;
    std::optional<uint64_t> offset;
    std::optional<uint64_t> max;
    uint64_t retries = DefaultRetries;
    bool resume = false;  // --continue
    bool progress = false;
    bool quiet = false;
    bool verbose = false;
    std::string user;                     // empty: no -u
    std::optional<std::string> password;  // none: ask on the terminal
};

// One line on standard error: a failure, or with -v what happened.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    std::fprintf(stderr, "%s: ", Program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

bool IsDecimalNumber(const std::string& text) {
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    size_t digits = 0, dots = 0;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && dots == 0) {
            ++dots;
        } else {
            return false;
        }
    }
    return digits > 0;
}

// TAG=VALUE (a number when VALUE is a decimal number) or TAG:=VALUE (a text).
std::optional<Setting> ParseSetting(const std::string& argument) {
    size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    bool forceText = argument[equals - 1] == ':';
    std::string tag = argument.substr(0, forceText ? equals - 1 : equals);
    std::string value = argument.substr(equals + 1);
    if (tag.empty()) return std::nullopt;
    if (!forceText && !value.empty() && IsDecimalNumber(value)) {
        return Setting{tag, orvale::ScriptValue::Number(std::strtod(value.c_str(), nullptr))};
    }
    return Setting{tag, orvale::ScriptValue::String(value)};
}

std::optional<uint64_t> ParseCount(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return n;
}

// What SetConfig's result codes mean.
// The words for a refused setting. 1197 is the code for a value the setting
// cannot take: a number for a text setting, or a number out of a setting's
// range (a negative "timeout").
const char* SettingRefusal(const std::string& tag, int32_t code) {
    bool text = false;
    for (const char* name : {"proxy", "httpsproxy", "useragent", "noproxy"})
        text = text || strcasecmp(tag.c_str(), name) == 0;
    switch (code) {
        case 1000: return "the text is too long";
        case 1024: return "the setting takes a number, not a text";
        case 1055: return "the value is neither a number nor a text";
        case 1197:
            if (text) return "the setting takes a text, not a number (write TAG:=VALUE)";
            return strcasecmp(tag.c_str(), "timeout") == 0
                       ? "the setting cannot take this number (milliseconds from 0; 0 waits for ever)"
                       : "the setting cannot take this number";
        case 1222: return "no setting has this name";
        default: return "refused";
    }
}

enum class Parse { Run, Exit0, Usage, Version };

// -u USER[:PASSWORD]. The password is blanked in the program's arguments,
// where other users could read it. A user name is needed: without one the
// credentials could not be sent, and a run without them is not what was asked.
bool TakeUser(char* argument, Options* options) {
    char* colon = std::strchr(argument, ':');
    if (colon == nullptr) {
        options->user = argument;
    } else {
        options->user.assign(argument, colon);
        options->password = std::string(colon + 1);
        for (char* c = colon + 1; *c != '\0'; ++c) *c = '*';
    }
    if (options->user.empty()) Say("-u: the user name is empty");
    return !options->user.empty();
}

// -s or -O proxy=TEXT: the proxy's password may be in TEXT, so the whole text
// is blanked in the program's arguments once it is copied, as -u's password.
void HideProxyText(char* argument, const Setting& setting) {
    if (strcasecmp(setting.tag.c_str(), "proxy") != 0) return;
    for (char* c = std::strchr(argument, '=') + 1; *c != '\0'; ++c) *c = '*';
}

Parse ParseArguments(int argc, char** argv, Options* options) {
    enum { OptStream = 256, OptKestrel, OptOffset, OptMax, OptProgress, OptVersion, OptPaced, OptRetry };
    // clang-format off
    static const option longOptions[] = {
        {"output", required_argument, nullptr, 'o'}, {"set", required_argument, nullptr, 's'},
        {"option", required_argument, nullptr, 'O'}, {"stream", no_argument, nullptr, OptStream},
        {"kestrel", no_argument, nullptr, OptKestrel}, {"offset", required_argument, nullptr, OptOffset},
        {"max", required_argument, nullptr, OptMax},   {"progress", no_argument, nullptr, OptProgress},
        {"quiet", no_argument, nullptr, 'q'},          {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, OptVersion},
        {"user", required_argument, nullptr, 'u'},     {"user-agent", required_argument, nullptr, 'A'},
        {"paced", no_argument, nullptr, OptPaced},     {"continue", no_argument, nullptr, 'c'},
        {"retry", required_argument, nullptr, OptRetry}, {nullptr, 0, nullptr, 0},
    };
    // clang-format on
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":o:s:O:qvhu:A:c", longOptions, nullptr)) != -1;) {
        switch (c) {
            case 'o': options->output = std::strcmp(optarg, "-") == 0 ? "" : optarg; break;
            case 'u':
                if (!TakeUser(optarg, options)) return Parse::Usage;
                break;
            case 'A': options->settings.push_back({"useragent", orvale::ScriptValue::String(optarg)}); break;
            case 's':
            case 'O': {
                std::optional<Setting> setting = ParseSetting(optarg);
                if (!setting) {
                    Say("'%s' is not TAG=VALUE", optarg);
                    return Parse::Usage;
                }
                (c == 's' ? options->settings : options->openOptions).push_back(*setting);
                HideProxyText(optarg, *setting);
                break;
            }
            case OptStream: options->stream = true; break;
            case OptKestrel: options->kestrel = true; break;
            case OptPaced: options->paced = true; break;
            case 'c': options->resume = true; break;
            case OptOffset:
            case OptMax: {
                std::optional<uint64_t> n = ParseCount(optarg);
                if (!n) {
                    Say("'%s' is not a number of bytes", optarg);
                    return Parse::Usage;
                }
                (c == OptOffset ? options->offset : options->max) = n;
                break;
            }
            case OptRetry: {
                std::optional<uint64_t> n = ParseCount(optarg);
                if (!n || *n > INT32_MAX) {
                    Say("--retry '%s' is not a count from 0 to %d", optarg, INT32_MAX);
                    return Parse::Usage;
                }
                options->retries = *n;
                break;
            }
            case OptProgress: options->progress = true; break;
            case 'q': options->quiet = true; break;
            case 'v': options->verbose = true; break;
            case 'h': std::fputs(Usage, stdout); return Parse::Exit0;
            case OptVersion: return Parse::Version;
            case ':': Say("%s needs a value", argv[optind - 1]); return Parse::Usage;
            default: Say("unknown option '%s' (try --help)", argv[optind - 1]); return Parse::Usage;
        }
    }
    if (optind != argc - 1) {
        Say(optind >= argc ? "no URL given (try --help)" : "only one URL, please");
        return Parse::Usage;
    }
    options->url = argv[optind];
    if (options->offset.value_or(0) > LargestOffset) {
        Say("--offset %" PRIu64 " is beyond 2^53, the largest offset passed exactly", *options->offset);
        return Parse::Usage;
    }
    if (options->resume && options->output.empty()) {
        Say("--continue needs -o FILE: the bytes to keep are in it");
        return Parse::Usage;
    }
    if (options->resume && options->offset) {
        Say("--continue takes its offset from the file's size: leave out --offset");
        return Parse::Usage;
    }
    return Parse::Run;
}

// The URL as it may be shown: a password in its server part becomes "***",
// control bytes become percent-escapes.
std::string ShownUrl(const std::string& url) {
    std::string shown = url;
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? std::string::npos : scheme + 3;
    if (start != std::string::npos) {
        const size_t end = std::min(url.find_first_of("/?#", start), url.size());
        const size_t at = url.rfind('@', end - 1);
        const size_t colon = url.find(':', start);
        if (at != std::string::npos && at >= start && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
    }
    std::string out;
    for (unsigned char c : shown) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02x", c);
        out += c < 0x20 || c == 0x7F ? std::string(escape) : std::string(1, static_cast<char>(c));
    }
    return out;
}

// Why an open failed: the plugin's reason, or where to look for it. The
// reason of a delegated open starts with the URL, which the line names already.
void SayCannotOpen(const Options& options, std::string reason) {
    const std::string shown = ShownUrl(options.url);
    if (reason.rfind(shown + ": ", 0) == 0) reason.erase(0, shown.size() + 2);
    if (!reason.empty()) {
        Say("cannot open %s: %s", shown.c_str(), reason.c_str());
    } else {
        Say("cannot open %s%s", shown.c_str(), options.verbose ? "" : " (-v tells why)");
    }
}

// Ctrl-C and SIGTERM stop the copy at its next read: the file is closed, so
// the plugin frees everything, and the program exits 128 + the signal with
// what it wrote. One thread takes these signals; they are blocked in every
// other, the plugin's included. A read that waits on a silent server longer
// than StopGrace is not waited for: the program ends at once with the same
// status. Nothing is lost then either: the output is unbuffered, and the
// plugin's temporary file has no name to leave behind.
constexpr auto StopGrace = std::chrono::milliseconds(1500);
std::atomic<int> stopSignal{0};

bool StopRequested() { return stopSignal.load() != 0; }

int StatusAfterStop(int status) { return StopRequested() ? 128 + stopSignal.load() : status; }

void WatchStopSignals(sigset_t signals) {
    int signal = 0;
    if (::sigwait(&signals, &signal) != 0) return;
    stopSignal.store(signal);
    // A stop at the password prompt must not leave the terminal without echo.
    netrill_get::RestoreTerminalAfterPrompt();
    std::this_thread::sleep_for(StopGrace);
    ::_exit(128 + signal);
}

// A closed output pipe is then a write error (EPIPE), reported as such.
void HandleSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(WatchStopSignals, signals).detach();
}

enum class Needed { Yes, IfThere };

// A plugin that is needed and cannot be loaded is said; one only used when it
// is there is silently done without.
orvale::Plugin* LoadPlugin(const char* fileName, Needed needed = Needed::Yes) {
    std::string error;
    orvale::Plugin* plugin = orvale::Host::Instance().Load(orvale::Host::PluginPath(fileName), &error);
    if (plugin == nullptr && needed == Needed::Yes) Say("cannot load %s: %s", fileName, error.c_str());
    return plugin;
}

// Why a read that gave `n` (0 or -1) ended the body early, or "" when it did
// not. The plugin reads -1 once the bytes of a failed download are read, and
// hands the reason to the host. A 0 is a clean end; a body of known end that
// is not there yet is still told, should a plugin read 0 at a failure.
std::string EarlyEnd(orvale::File& file, int32_t n, uint64_t done, int32_t size, const Options& options) {
    if (n < 0) {
        std::string reason = orvale::Host::Instance().LastErrorString();
        return reason.empty() ? "the body ended early" : reason;
    }
    const bool endKnowable = size >= 0 || !options.stream;
    if (!endKnowable || file.Eof() != 0) return "";
    return "the body ended early after " + std::to_string(done) + " bytes" +
           (size >= 0 ? " of " + std::to_string(size) : "");
}

// Progress goes to standard error when it is a terminal, unless the body goes
// to that terminal too; --progress draws it anyway.
bool ShowProgress(const Options& options, std::FILE* out) {
    if (options.quiet) return false;
    if (options.progress) return true;
    return ::isatty(STDERR_FILENO) && !(out == stdout && ::isatty(STDOUT_FILENO));
}

// Reads the body into `out` up to its end, or up to --max; the exit status.
int CopyBody(orvale::File& file, std::FILE* out, const char* outName, int32_t size, const Options& options) {
    // The size reported is the content's, which starts at the offset.
    int64_t total = size;
    if (total >= 0 && options.max) total = std::min<int64_t>(total, static_cast<int64_t>(*options.max));
    Progress progress(ShowProgress(options, out), total);

    std::vector<char> buffer(ReadSize);
    uint64_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    int status = ExitOk;
    std::string failure;  // said once the progress line has ended
    while (!StopRequested()) {
        uint64_t want = ReadSize;
        if (options.max) want = std::min<uint64_t>(want, *options.max - done);
        if (want == 0) break;
        int32_t n = file.Read(buffer.data(), static_cast<int32_t>(want));
        if (n <= 0) {
            failure = EarlyEnd(file, n, done, size, options);
            if (!failure.empty()) status = ExitShort;
            break;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            failure = "cannot write " + std::string(outName) + ": " + std::strerror(errno);
            status = ExitWrite;
            break;
        }
        done += static_cast<uint64_t>(n);
        progress.Add(static_cast<uint64_t>(n));
    }
    progress.Finish();
    if (!failure.empty()) Say("%s", failure.c_str());
    if (options.verbose) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Say("read %" PRIu64 " bytes in %.2f s", done, seconds);
    }
    return status;
}

bool IsHttpUrl(const std::string& url) { return url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0; }

// Through kestrel when asked, or when the URL is not one Netrill speaks itself.
bool Delegated(const Options& options) { return options.kestrel || !IsHttpUrl(options.url); }

bool Mentions(const std::vector<Setting>& settings, const char* tag) {
    for (const Setting& setting : settings) {
        if (strcasecmp(setting.tag.c_str(), tag) == 0) return true;
    }
    return false;
}

// What netrill-get sets before the user's own settings: full speed (a person
// at the command line wants the body as fast as it comes; the plugin's own
// default paces it for scripts), HTTP errors fail, an http:// URL goes out as
// the user wrote it (it is a URL, already percent-encoded, not a script's file
// name), and the proxy of the environment unless a setting or option names
// one. kestrel already sends a URL as written, escaping only what cannot stand
// in one (a raw space), which it would refuse if told the URL is encoded.
std::vector<Setting> DefaultSettings(const Options& options) {
    std::vector<Setting> settings = {{"pace", orvale::ScriptValue::Number(options.paced ? 1 : 0)},
                                     {"failerrors", orvale::ScriptValue::Number(1)}};
    if (!Delegated(options)) settings.push_back({"encoded", orvale::ScriptValue::Number(1)});
    // Both proxies, whatever the first URL's scheme: the plugin picks by the
    // scheme of each request, redirects included.
    const struct {
        const char* tag;
        std::string (*fromEnvironment)();
    } proxies[] = {{"proxy", &netrill_get::EnvironmentHttpProxy}, {"httpsproxy", &netrill_get::EnvironmentHttpsProxy}};
    for (const auto& proxy : proxies) {
        if (Mentions(options.settings, proxy.tag) || Mentions(options.openOptions, proxy.tag)) continue;
        const std::string url = proxy.fromEnvironment();
        if (!url.empty()) settings.push_back({proxy.tag, orvale::ScriptValue::String(url)});
    }
    // Which hosts go past the proxy is the plugin's to decide, for every
    // request of the open, redirects included.
    if (!Mentions(options.settings, "noproxy") && !Mentions(options.openOptions, "noproxy")) {
        const std::string noProxy = netrill_get::EnvironmentNoProxy();
        if (!noProxy.empty()) settings.push_back({"noproxy", orvale::ScriptValue::String(noProxy)});
    }
    return settings;
}

bool ApplySettings(orvale::Plugin& netrill, const std::vector<Setting>& settings, const char* what) {
    for (const Setting& setting : settings) {
        int32_t code = netrill.CallCommand("SetConfig", {orvale::ScriptValue::String(setting.tag), setting.value});
        // A long text may still fit an open's own copy: the open judges it.
        if (code != 0 && !(code == 1000 && std::strcmp(what, "option") == 0)) {
            Say("%s %s refused: %s (%" PRId32 ")", what, setting.tag.c_str(), SettingRefusal(setting.tag, code), code);
            return false;
        }
    }
    return true;
}

// The plugin-wide settings, then the open's options. An open only says that
// an option was refused; tried first as plugin-wide settings, a refusal comes
// with its code. For this one open that changes nothing: the options then
// override the open's copy all the same.
bool Configure(orvale::Plugin& netrill, const Options& options) {
    return ApplySettings(netrill, options.openOptions, "option") &&
           ApplySettings(netrill, DefaultSettings(options), "setting") &&
           ApplySettings(netrill, options.settings, "setting");
}

std::unique_ptr<orvale::File> OpenUrl(orvale::Plugin& netrill, const Options& options, std::string* reason) {
    // --retry first, so that -O retries=N wins as it does elsewhere.
    std::vector<orvale::Option> openOptions{
        {"retries", orvale::ScriptValue::Number(static_cast<double>(options.retries))}};
    for (const Setting& setting : options.openOptions) openOptions.push_back({setting.tag, setting.value});
    // The server sends the content from the offset on, or the plugin drops
    // what comes before it; only --continue insists on a range, since its
    // bytes go after those already in the file.
    if (options.offset) {
        openOptions.push_back({"offset", orvale::ScriptValue::Number(static_cast<double>(*options.offset))});
    }
    if (options.resume) openOptions.push_back({"rangesonly", orvale::ScriptValue::Number(1)});
    if (options.stream) openOptions.push_back({"filemode", orvale::ScriptValue::Number(0)});
    // Bytes are written as they arrive: a slow or live source shows at once,
    // the progress is true, and a stop keeps every byte received.
    openOptions.push_back({"partialreads", orvale::ScriptValue::Number(1)});
    if (Delegated(options)) openOptions.push_back({"usekestrel", orvale::ScriptValue::Number(1)});
    std::string url = options.url;
    if (!options.user.empty()) url = netrill_get::WithCredentials(url, options.user, options.password.value_or(""));
    return netrill.Open(url, openOptions, nullptr, orvale::OpenModeRead, reason);
}

// --continue: the content starts where FILE ends. A FILE not there yet is
// an empty one. False when its size cannot be known.
bool OffsetFromOutput(Options* options) {
    struct stat status {};
    if (::stat(options->output.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            Say("cannot read the size of %s: %s", options->output.c_str(), std::strerror(errno));
            return false;
        }
        status.st_size = 0;
    } else if (!S_ISREG(status.st_mode)) {
        Say("--continue needs a regular file: %s is not one", options->output.c_str());
        return false;
    }
    options->offset = static_cast<uint64_t>(status.st_size);
    return true;
}

int Run(Options options) {
    if (!options.user.empty() && !options.password) {
        options.password = netrill_get::AskPassword(options.user);
        if (!options.password) {
            Say("-u %s needs a terminal to ask for the password (or write -u %s:PASSWORD)", options.user.c_str(),
                options.user.c_str());
            return ExitUsage;
        }
    }
    if (options.resume && !OffsetFromOutput(&options)) return ExitWrite;
    if (options.verbose) ::setenv("NETRILL_TRACE", "1", 1);
    // kestrel first: Netrill looks for it when it starts. An http:// URL needs
    // it only once a redirect leads to https://, and opens without it.
    if (Delegated(options)) {
        if (LoadPlugin("kestrel.opx") == nullptr) return ExitOpen;
    } else {
        LoadPlugin("kestrel.opx", Needed::IfThere);
    }
    orvale::Plugin* netrill = LoadPlugin("netrill.opx");
    if (netrill == nullptr) return ExitOpen;
    if (!Configure(*netrill, options)) return ExitUsage;

    std::string reason;
    std::unique_ptr<orvale::File> file = OpenUrl(*netrill, options, &reason);
    if (file == nullptr) {
        if (!options.user.empty()) options.url = netrill_get::WithCredentials(options.url, options.user, "-");
        SayCannotOpen(options, reason);
        return ExitOpen;
    }
    int32_t size = -1;
    file->Stat(0, &size, nullptr);
    if (options.verbose) {
        Say("opened %s in %s mode, size %s", ShownUrl(options.url).c_str(), options.stream ? "stream" : "file",
            size >= 0 ? std::to_string(size).c_str() : "not reported");
    }
    // The output is opened only now: a failed open leaves it as it was.
    std::FILE* out = stdout;
    if (!options.output.empty()) {
        out = std::fopen(options.output.c_str(), options.resume ? "ab" : "wb");
        if (out == nullptr) {
            Say("cannot write %s: %s", options.output.c_str(), std::strerror(errno));
            return ExitWrite;
        }
    }
    // Unbuffered: every byte read is written at once, and a stop loses none.
    std::setvbuf(out, nullptr, _IONBF, 0);
    const char* outName = options.output.empty() ? "standard output" : options.output.c_str();
    int status = CopyBody(*file, out, outName, size, options);
    if ((out == stdout ? std::fflush(out) : std::fclose(out)) != 0 && status == ExitOk) {
        Say("cannot write %s: %s", outName, std::strerror(errno));
        status = ExitWrite;
    }
    file->Close();
    orvale::Host::Instance().UnloadAll();
    return StatusAfterStop(status);
}

// One plugin's line of --version: its file, version and date.
void PrintPluginVersion(const char* fileName) {
    std::string error;
    orvale::Plugin* plugin = orvale::Host::Instance().Load(orvale::Host::PluginPath(fileName), &error);
    if (plugin == nullptr) {
        std::printf("%s not found: %s\n", fileName, error.c_str());
        return;
    }
    const orvale::PluginInfo& info = plugin->Info();
    std::printf("%s %" PRId32 ".%" PRId32 " (%s)\n", fileName, info.version, info.revision,
                netrill_tools::PluginDate(info.date).c_str());
}

void PrintVersions() {
    std::printf("%s %s\n", Program, Version);
    PrintPluginVersion("netrill.opx");
    PrintPluginVersion("kestrel.opx");
    std::printf("libcurl %s\n", curl_version_info(CURLVERSION_NOW)->version);
    orvale::Host::Instance().UnloadAll();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (ParseArguments(argc, argv, &options)) {
        case Parse::Exit0: return ExitOk;
        case Parse::Version: PrintVersions(); return ExitOk;
        case Parse::Usage: return ExitUsage;
        case Parse::Run: break;
    }
    HandleSignals();
    return Run(options);
}
