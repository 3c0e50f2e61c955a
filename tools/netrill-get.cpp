// netrill-get: downloads one URL through the Netrill plugin, loaded by the
// host as Orvale loads it, and writes the body to a file or standard output.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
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

#include "orvale/host.h"

namespace {

constexpr char Program[] = "netrill-get";
constexpr char Version[] = "1.0";
constexpr size_t ReadSize = 64 * 1024;
constexpr auto ProgressInterval = std::chrono::milliseconds(250);

enum Exit : int { ExitOk = 0, ExitOpen = 1, ExitUsage = 2, ExitShort = 3, ExitWrite = 4 };

const char Usage[] =
    "Usage: netrill-get [OPTIONS] URL\n"
    "Downloads URL through the Netrill plugin and writes the body to standard output.\n"
    "\n"
    "  -o, --output FILE      write the body to FILE\n"
    "  -s, --set TAG=VALUE    a plugin-wide setting, through SetConfig (repeatable)\n"
    "  -O, --option TAG=VALUE an option of this open only (repeatable)\n"
    "      --stream           stream mode for this open (filemode=0)\n"
    "      --kestrel          load kestrel and delegate the transfer (usekestrel=1)\n"
    "      --paced            the plugin's paced transfer: a 1 ms rest after every\n"
    "                         8 KiB load (pace=1); without it, full speed (pace=0)\n"
    "      --offset N         seek to N before reading (file mode)\n"
    "      --max N            read at most N bytes\n"
    "      --progress         show progress even when standard error is not a terminal\n"
    "  -q, --quiet            no progress\n"
    "  -v, --verbose          tell on standard error what happened\n"
    "  -h, --help             this text\n"
    "      --version          the versions of netrill-get and the plugin\n"
    "\n"
    "VALUE is passed as a number when it is a decimal number (\"timeout=500\"),\n"
    "otherwise as a text (\"proxy=http://127.0.0.1:3128\"). Write TAG:=VALUE to pass\n"
    "VALUE as a text whatever it looks like (\"useragent:=1234\"); an empty VALUE is\n"
    "the empty text (\"proxy=\").\n"
    "\n"
    "Exit status: 0 the body was read to its end; 1 the URL could not be opened;\n"
    "2 a usage error or a refused setting; 3 the body ended early (a failed download);\n"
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
    bool progress = false;
    bool quiet = false;
    bool verbose = false;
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
const char* SettingRefusal(int32_t code) {
    switch (code) {
        case 1000: return "the text is too long";
        case 1024: return "the setting takes a number, not a text";
        case 1055: return "the value is neither a number nor a text";
        case 1197: return "the setting takes a text, not a number (write TAG:=VALUE)";
        case 1222: return "no setting has this name";
        default: return "refused";
    }
}

enum class Parse { Run, Exit0, Usage };

Parse ParseArguments(int argc, char** argv, Options* options) {
    enum { OptStream = 256, OptKestrel, OptOffset, OptMax, OptProgress, OptVersion, OptPaced };
    static const option longOptions[] = {
        {"output", required_argument, nullptr, 'o'}, {"set", required_argument, nullptr, 's'},
        {"option", required_argument, nullptr, 'O'}, {"stream", no_argument, nullptr, OptStream},
        {"kestrel", no_argument, nullptr, OptKestrel}, {"offset", required_argument, nullptr, OptOffset},
        {"max", required_argument, nullptr, OptMax},   {"progress", no_argument, nullptr, OptProgress},
        {"quiet", no_argument, nullptr, 'q'},          {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, OptVersion},
        {"paced", no_argument, nullptr, OptPaced},     {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":o:s:O:qvh", longOptions, nullptr)) != -1;) {
        switch (c) {
            case 'o': options->output = optarg; break;
            case 's':
            case 'O': {
                std::optional<Setting> setting = ParseSetting(optarg);
                if (!setting) {
                    Say("'%s' is not TAG=VALUE", optarg);
                    return Parse::Usage;
                }
                (c == 's' ? options->settings : options->openOptions).push_back(*setting);
                break;
            }
            case OptStream: options->stream = true; break;
            case OptKestrel: options->kestrel = true; break;
            case OptPaced: options->paced = true; break;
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
            case OptProgress: options->progress = true; break;
            case 'q': options->quiet = true; break;
            case 'v': options->verbose = true; break;
            case 'h': std::fputs(Usage, stdout); return Parse::Exit0;
            case OptVersion: std::printf("%s %s\n", Program, Version); return Parse::Exit0;
            case ':': Say("%s needs a value", argv[optind - 1]); return Parse::Usage;
            default: Say("unknown option '%s' (try --help)", argv[optind - 1]); return Parse::Usage;
        }
    }
    if (optind != argc - 1) {
        Say(optind >= argc ? "no URL given (try --help)" : "only one URL, please");
        return Parse::Usage;
    }
    options->url = argv[optind];
    // A file position has 32 bits: a larger offset would silently wrap.
    if (options->offset.value_or(0) > UINT32_MAX) {
        Say("--offset %" PRIu64 " is beyond 4 GiB - 1, the last position a file has", *options->offset);
        return Parse::Usage;
    }
    if (options->stream && options->offset.value_or(0) != 0) {
        Say("--offset needs file mode: a stream cannot seek");
        return Parse::Usage;
    }
    return Parse::Run;
}

std::string Bytes(double n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (n >= 1024 && unit < 3) {
        n /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", n, units[unit]);
    return text;
}

class Progress {
public:
    Progress(bool on, int64_t total) : on_(on), total_(total), start_(Clock::now()), last_(start_) {}

    void Update(uint64_t done, bool final = false) {
        if (!on_) return;
        auto now = Clock::now();
        if (!final && now - last_ < ProgressInterval) return;
        last_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        std::string line = "\r" + Bytes(static_cast<double>(done));
        if (total_ > 0) line += " of " + Bytes(static_cast<double>(total_));
        line += ", " + Bytes(rate) + "/s";
        if (total_ > 0 && rate > 0 && static_cast<uint64_t>(total_) > done && !final) {
            char left[32];
            std::snprintf(left, sizeof left, ", %.0f s left", static_cast<double>(total_ - done) / rate);
            line += left;
        }
        line += "   ";
        std::fputs(line.c_str(), stderr);
        if (final) std::fputc('\n', stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
    bool on_;
    int64_t total_;
    Clock::time_point start_, last_;
};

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

orvale::Plugin* LoadPlugin(const char* fileName) {
    std::string error;
    orvale::Plugin* plugin = orvale::Host::Instance().Load(orvale::Host::PluginPath(fileName), &error);
    if (plugin == nullptr) Say("cannot load %s: %s", fileName, error.c_str());
    return plugin;
}

// Whether a read that gave `n` (0 or -1) ended the body early; says why if so.
// The plugin reads -1 once the bytes of a failed download are read, and hands
// the reason to the host. A 0 is a clean end; a body of known end that is not
// there yet is still told, should a plugin read 0 at a failure.
bool EndedEarly(orvale::File& file, int32_t n, uint64_t done, int32_t size, const Options& options) {
    if (n < 0) {
        std::string reason = orvale::Host::Instance().LastErrorString();
        Say("%s", reason.empty() ? "the body ended early" : reason.c_str());
        return true;
    }
    const bool endKnowable = size >= 0 || !options.stream;
    if (!endKnowable || file.Eof() != 0) return false;
    Say("the body ended early after %" PRIu64 " bytes%s", done,
        size >= 0 ? (" of " + std::to_string(size)).c_str() : "");
    return true;
}

// Reads the body into `out` up to its end, or up to --max; the exit status.
int CopyBody(orvale::File& file, std::FILE* out, const char* outName, int32_t size, const Options& options) {
    const bool showProgress = !options.quiet && (options.progress || ::isatty(STDERR_FILENO));
    int64_t total = size;
    if (total >= 0 && options.offset) total = std::max<int64_t>(0, total - static_cast<int64_t>(*options.offset));
    if (total >= 0 && options.max) total = std::min<int64_t>(total, static_cast<int64_t>(*options.max));
    Progress progress(showProgress, total);

    std::vector<char> buffer(ReadSize);
    uint64_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    int status = ExitOk;
    for (;;) {
        if (StopRequested()) break;
        uint64_t want = ReadSize;
        if (options.max) want = std::min<uint64_t>(want, *options.max - done);
        if (want == 0) break;
        int32_t n = file.Read(buffer.data(), static_cast<int32_t>(want));
        if (n <= 0) {
            if (EndedEarly(file, n, done, size, options)) status = ExitShort;
            break;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            Say("cannot write %s: %s", outName, std::strerror(errno));
            status = ExitWrite;
            break;
        }
        done += static_cast<uint64_t>(n);
        progress.Update(done);
    }
    progress.Update(done, true);
    if (options.verbose) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Say("read %" PRIu64 " bytes in %.2f s", done, seconds);
    }
    return status;
}

int Run(const Options& options) {
    if (options.verbose) ::setenv("NETRILL_TRACE", "1", 1);
    // kestrel first: Netrill looks for it when it starts.
    if (options.kestrel && LoadPlugin("kestrel.opx") == nullptr) return ExitOpen;
    orvale::Plugin* netrill = LoadPlugin("netrill.opx");
    if (netrill == nullptr) return ExitOpen;

    // A person at the command line wants the body as fast as it comes; the
    // plugin's own default paces it for scripts. "-s pace=N" still wins.
    std::vector<Setting> settings{{"pace", orvale::ScriptValue::Number(options.paced ? 1 : 0)}};
    settings.insert(settings.end(), options.settings.begin(), options.settings.end());
    for (const Setting& setting : settings) {
        int32_t code = netrill->CallCommand("SetConfig", {orvale::ScriptValue::String(setting.tag), setting.value});
        if (code != 0) {
            Say("setting %s refused: %s (%" PRId32 ")", setting.tag.c_str(), SettingRefusal(code), code);
            return ExitUsage;
        }
    }
    std::vector<orvale::Option> openOptions;
    for (const Setting& setting : options.openOptions) openOptions.push_back({setting.tag, setting.value});
    if (options.stream) openOptions.push_back({"filemode", orvale::ScriptValue::Number(0)});
    if (options.kestrel) openOptions.push_back({"usekestrel", orvale::ScriptValue::Number(1)});

    std::string reason;
    std::unique_ptr<orvale::File> file = netrill->Open(options.url, openOptions, nullptr, orvale::OpenModeRead, &reason);
    if (file == nullptr) {
        SayCannotOpen(options, reason);
        return ExitOpen;
    }
    int32_t size = -1;
    file->Stat(0, &size, nullptr);
    if (options.verbose) {
        Say("opened %s in %s mode, size %s", ShownUrl(options.url).c_str(), options.stream ? "stream" : "file",
            size >= 0 ? std::to_string(size).c_str() : "not reported");
    }
    if (options.offset && file->Seek(static_cast<int64_t>(*options.offset), orvale::SeekBeginning) < 0) {
        Say("cannot seek to %" PRIu64, *options.offset);
        return ExitOpen;
    }

    std::FILE* out = stdout;
    if (!options.output.empty()) {
        out = std::fopen(options.output.c_str(), "wb");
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (ParseArguments(argc, argv, &options)) {
        case Parse::Exit0: return ExitOk;
        case Parse::Usage: return ExitUsage;
        case Parse::Run: break;
    }
    HandleSignals();
    return Run(options);
}
