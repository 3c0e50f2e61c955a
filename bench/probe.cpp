// netrill-bench-probe: the measuring end of `make bench`. Each subcommand does
// one kind of run and prints one line of JSON; bench/run_bench.py starts it as
// a child process and takes CPU time and peak memory from the kernel's account
// of that child, the same way it measures curl and wget.
//
//   plugin URL SIZE [TAG=VALUE...]     one file through netrill.opx, read to the end
//   generated URL SIZE FIRST [TAG=VALUE...]
//                                      the same, every byte checked against the generated
//                                      body from position FIRST (the project's body server)
//   fetches URL COUNT SIZE FIRST [TAG=VALUE...]
//                                      COUNT such reads one after another: the median time
//   bare URL SIZE PAUSE_MS             a plain socket: 8192-byte receives, PAUSE_MS rest after each
//   ttfb URL COUNT SIZE [TAG=VALUE...] COUNT opens one after another: time to the first byte
//   sequence URL COUNT SIZE [TAG=VALUE...]
//                                      COUNT files URL0 .. URL<COUNT-1> one after another,
//                                      each read whole and closed
//   many URL SIZE COUNT [TAG=VALUE...] COUNT files open at once, read round-robin
//   silent URL SECONDS [TAG=VALUE...]  a reader waiting on a server that sends nothing
//   scattered URL SIZE [TAG=VALUE...]  32 reads of 64 KiB of the generated body, each after an FSeek:
//                                      the first at the very end, the rest at offsets drawn with a
//                                      fixed seed; every byte checked; the time from open to close
//   curl-ranges URL SIZE DIR           curl fetching the same ranges, one after another in one
//                                      process (one kept connection), each into a file in DIR,
//                                      timed as `spawn` times; then every byte checked
//   serve-chunked SIZE                 serves a generated chunked body; prints its port
//   serve-ranges SIZE                  serves a generated body with its length, an ETag and
//                                      ranges, keeping connections; prints its port
//   cut-proxy PORT BYTES               forwards to 127.0.0.1:PORT, cutting each connection
//                                      after BYTES sent to the client (0: never); prints its port
//   delay-proxy PORT MS                forwards to 127.0.0.1:PORT, every byte MS milliseconds after
//                                      it arrived, both ways; prints its port
//   spawn PROGRAM ARGS...              runs a program (curl, wget) and reports its CPU and peak memory
//
// The servers and proxies serve until their standard input closes; each line
// they read there first makes them print their counts so far as one line of
// JSON: "connections", and for the body servers "body_bytes", the body bytes
// sent.
//
// Peak memory is the process's own high-water mark (VmHWM). The kernel's
// account of a child keeps the high-water mark of the process it was forked
// from, so programs are started from this small process, not from Python.
//
// With SAMPLES=path in the environment, `plugin` and `bare` append "seconds
// bytes" lines every 50 ms for the throughput plot.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback/body_server.h"
#include "loopback/cutting_proxy.h"
#include "loopback/delay_proxy.h"
#include "loopback/listener.h"
#include "orvale/host.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Peak resident memory of this process in bytes.
uint64_t PeakResident() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    uint64_t kib = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
    }
    if (status != nullptr) std::fclose(status);
    return kib * 1024;
}

// CPU seconds of the whole process (every thread) so far.
double ProcessCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Writes "seconds bytes" every 50 ms of a run, when SAMPLES names a file.
class Sampler {
public:
    Sampler() {
        const char* path = std::getenv("SAMPLES");
        if (path != nullptr && *path != '\0') out_ = std::fopen(path, "w");
    }
    ~Sampler() {
        if (out_ != nullptr) std::fclose(out_);
    }
    void Start() { start_ = next_ = Clock::now(); }
    void Add(uint64_t total) {
        if (out_ == nullptr) return;
        const auto now = Clock::now();
        if (now < next_) return;
        std::fprintf(out_, "%.3f %llu\n", SecondsSince(start_), static_cast<unsigned long long>(total));
        next_ = now + std::chrono::milliseconds(50);
    }

private:
    std::FILE* out_ = nullptr;
    Clock::time_point start_, next_;
};

std::vector<orvale::Option> ParseOptions(int argc, char** argv, int first) {
    std::vector<orvale::Option> options;
    for (int i = first; i < argc; ++i) {
        std::string item = argv[i];
        size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        std::string key = item.substr(0, equals), value = item.substr(equals + 1);
        char* end = nullptr;
        double number = std::strtod(value.c_str(), &end);
        if (!value.empty() && end != nullptr && *end == '\0') {
            options.push_back({key, orvale::ScriptValue::Number(number)});
        } else {
            options.push_back({key, orvale::ScriptValue::String(value)});
        }
    }
    return options;
}

bool WantsKestrel(const std::vector<orvale::Option>& options) {
    for (const auto& o : options) {
        if (o.key == "usekestrel" && o.value.number != 0) return true;
    }
    return false;
}

orvale::Plugin* LoadNetrill(bool kestrel) {
    orvale::Host& host = orvale::Host::Instance();
    std::string error;
    if (kestrel && host.Load(orvale::Host::PluginPath("kestrel.opx"), &error) == nullptr) {
        std::fprintf(stderr, "netrill-bench-probe: cannot load kestrel.opx: %s\n", error.c_str());
        std::exit(1);
    }
    orvale::Plugin* netrill = host.Load(orvale::Host::PluginPath("netrill.opx"), &error);
    if (netrill == nullptr) {
        std::fprintf(stderr, "netrill-bench-probe: cannot load netrill.opx: %s\n", error.c_str());
        std::exit(1);
    }
    return netrill;
}

int ThreadCount() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    int threads = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
    }
    if (status != nullptr) std::fclose(status);
    return threads;
}

// Compares what a read returned with the generated body at its position.
class BodyCheck {
public:
    explicit BodyCheck(uint64_t first) : next_(first) {}
    void Add(const char* data, size_t n) {
        expected_.resize(n);
        for (size_t i = 0; i < n; ++i) expected_[i] = static_cast<char>(netrill_tools::BodyByte(next_ + i));
        if (std::memcmp(data, expected_.data(), n) != 0) intact_ = false;
        next_ += n;
    }
    bool Intact() const { return intact_; }

private:
    uint64_t next_;
    std::vector<char> expected_;
    bool intact_ = true;
};

struct Transfer {
    uint64_t bytes = 0;
    double seconds = 0;
    bool intact = true;
    bool opened = false;
    std::string reason;  // when the open failed: what the plugin said, if anything
};

// Says why an open failed, with what the plugin gave SetErrorString; 1.
int OpenFailed(const std::string& url, const std::string& reason) {
    std::fprintf(stderr, "netrill-bench-probe: cannot open %s: %s\n", url.c_str(),
                 reason.empty() ? "the plugin gave no reason" : reason.c_str());
    return 1;
}

// One open read to its end; `check` (when given) sees every byte.
Transfer ReadOnce(orvale::Plugin* netrill, const std::string& url, const std::vector<orvale::Option>& options,
                  Sampler* sampler, BodyCheck* check) {
    Transfer transfer;
    const auto start = Clock::now();
    auto file = netrill->Open(url, options, nullptr, orvale::OpenModeRead, &transfer.reason);
    if (file == nullptr) return transfer;
    transfer.opened = true;
    std::vector<char> buffer(64 * 1024);
    for (int32_t n; (n = file->Read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;) {
        transfer.bytes += static_cast<uint64_t>(n);
        if (check != nullptr) check->Add(buffer.data(), static_cast<size_t>(n));
        if (sampler != nullptr) sampler->Add(transfer.bytes);
    }
    file->Close();
    transfer.seconds = SecondsSince(start);
    if (check != nullptr) transfer.intact = check->Intact();
    return transfer;
}

// `first` >= 0: the body is the generated one from that position, checked.
int Plugin(const std::string& url, uint64_t size, int64_t first, const std::vector<orvale::Option>& options) {
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    Sampler sampler;
    BodyCheck check(first >= 0 ? static_cast<uint64_t>(first) : 0);
    const double cpuBefore = ProcessCpu();
    sampler.Start();
    const Transfer transfer = ReadOnce(netrill, url, options, &sampler, first >= 0 ? &check : nullptr);
    if (!transfer.opened) return OpenFailed(url, transfer.reason);
    std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"cpu\": %.6f, \"rss\": %llu, \"intact\": %s}\n",
                static_cast<unsigned long long>(transfer.bytes), transfer.seconds, ProcessCpu() - cpuBefore,
                static_cast<unsigned long long>(PeakResident()), transfer.intact ? "true" : "false");
    if (!transfer.intact) std::fprintf(stderr, "netrill-bench-probe: the body read is not the body served\n");
    return transfer.bytes == size && transfer.intact ? 0 : 1;
}

// COUNT checked reads of the generated body from FIRST, one after another.
int Fetches(const std::string& url, int count, uint64_t size, uint64_t first,
            const std::vector<orvale::Option>& options) {
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        BodyCheck check(first);
        const Transfer transfer = ReadOnce(netrill, url, options, nullptr, &check);
        if (transfer.bytes != size || !transfer.intact) {
            std::fprintf(stderr, "netrill-bench-probe: %llu bytes%s instead of %llu\n",
                         static_cast<unsigned long long>(transfer.bytes), transfer.intact ? "" : ", not intact,",
                         static_cast<unsigned long long>(size));
            return 1;
        }
        times.push_back(transfer.seconds);
    }
    std::sort(times.begin(), times.end());
    std::printf("{\"median\": %.7f, \"count\": %d}\n", times[times.size() / 2], count);
    return 0;
}

// `count` opens of the same `url` one after the other, each read to its end:
// the bytes and the time of them all, the plugin's loading left out.
int Repeat(const std::string& url, uint64_t size, int count, const std::vector<orvale::Option>& options) {
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    const double cpuBefore = ProcessCpu();
    const auto start = Clock::now();
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const Transfer transfer = ReadOnce(netrill, url, options, nullptr, nullptr);
        if (transfer.bytes != size) {
            std::fprintf(stderr, "netrill-bench-probe: %llu bytes instead of %llu\n",
                         static_cast<unsigned long long>(transfer.bytes), static_cast<unsigned long long>(size));
            return 1;
        }
        total += transfer.bytes;
    }
    std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"cpu\": %.6f, \"rss\": %llu}\n",
                static_cast<unsigned long long>(total), SecondsSince(start), ProcessCpu() - cpuBefore,
                static_cast<unsigned long long>(PeakResident()));
    return 0;
}

int ConnectTo(const std::string& url) {
    // http://127.0.0.1:PORT/...
    unsigned port = 0;
    if (std::sscanf(url.c_str(), "http://127.0.0.1:%u", &port) != 1) return -1;
    return netrill_tools::ConnectLoopback(static_cast<uint16_t>(port)).Release();
}

// The design's bound: receive at most 8192 bytes, rest, again. The rest is
// taken with the same minimal timer slack the plugin's worker uses.
int Bare(const std::string& url, uint64_t size, int pauseMs) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    int fd = ConnectTo(url);
    if (fd < 0) return 1;
    std::string path = url.substr(url.find('/', 7));
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    Sampler sampler;
    const double cpuBefore = ProcessCpu();
    const auto start = Clock::now();
    sampler.Start();
    std::vector<char> buffer(8192);
    uint64_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        total += static_cast<uint64_t>(n);
        sampler.Add(total);
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    ::close(fd);
    const double seconds = SecondsSince(start);
    // The head is counted in total; the body is what matters.
    std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"cpu\": %.6f, \"rss\": %llu}\n",
                static_cast<unsigned long long>(total), seconds, ProcessCpu() - cpuBefore,
                static_cast<unsigned long long>(PeakResident()));
    return total >= size ? 0 : 1;
}

// The bytes read from here to the end of the file.
uint64_t ReadToEnd(orvale::File* file, std::vector<char>* buffer) {
    uint64_t total = 0;
    for (int32_t n; (n = file->Read(buffer->data(), static_cast<int32_t>(buffer->size()))) > 0;) total += n;
    return total;
}

int Ttfb(const std::string& url, int count, uint64_t size, const std::vector<orvale::Option>& options) {
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    std::vector<double> times;
    std::vector<char> buffer(64 * 1024);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        auto file = netrill->Open(url, options);
        if (file == nullptr) return 1;
        if (file->Read(buffer.data(), 1) != 1) return 1;
        times.push_back(SecondsSince(start));
        const uint64_t total = 1 + ReadToEnd(file.get(), &buffer);
        file->Close();
        if (total != size) {
            std::fprintf(stderr, "netrill-bench-probe: %llu bytes instead of %llu\n",
                         static_cast<unsigned long long>(total), static_cast<unsigned long long>(size));
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("{\"median\": %.7f, \"p10\": %.7f, \"p90\": %.7f, \"count\": %d}\n", times[times.size() / 2],
                times[times.size() / 10], times[times.size() * 9 / 10], count);
    return 0;
}

// Timed as a whole process by the caller, as curl fetching the same URLs is.
int Sequence(const std::string& url, int count, uint64_t size, const std::vector<orvale::Option>& options) {
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    std::vector<char> buffer(64 * 1024);
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        auto file = netrill->Open(url + std::to_string(i), options);
        if (file == nullptr) return 1;
        const uint64_t bytes = ReadToEnd(file.get(), &buffer);
        file->Close();
        if (bytes != size) {
            std::fprintf(stderr, "netrill-bench-probe: %llu bytes instead of %llu\n",
                         static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(size));
            return 1;
        }
        total += bytes;
    }
    std::printf("%llu bytes\n", static_cast<unsigned long long>(total));
    return 0;
}

// The body every file of Many is checked against: the file named by
// NETRILL_BENCH_CHECK (the server's own copy), mapped; none without it.
struct Reference {
    const char* bytes = nullptr;
    size_t size = 0;
};
Reference MapReference() {
    Reference reference;
    const char* path = std::getenv("NETRILL_BENCH_CHECK");
    if (path == nullptr) return reference;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return reference;
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return reference;
    reference.bytes = static_cast<const char*>(map);
    reference.size = static_cast<size_t>(st.st_size);
    return reference;
}

// All files open at once, read round-robin in 64 KiB reads, each read checked
// against the reference when there is one. Prints the time, the part of it
// the opens took, the process's CPU, its threads and peak memory.
int Many(const std::string& url, uint64_t size, int count, const std::vector<orvale::Option>& options) {
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    const Reference reference = MapReference();
    if (std::getenv("NETRILL_BENCH_CHECK") != nullptr && reference.size != size) {
        std::fprintf(stderr, "netrill-bench-probe: the reference is not the body\n");
        return 1;
    }
    const double cpuBefore = ProcessCpu();
    const auto start = Clock::now();
    std::vector<std::unique_ptr<orvale::File>> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(netrill->Open(url, options));
        if (files.back() == nullptr) return 1;
    }
    const double opens = SecondsSince(start);
    int peakThreads = ThreadCount();
    std::vector<char> buffer(64 * 1024);
    std::vector<uint64_t> got(files.size(), 0);
    uint64_t total = 0;
    bool intact = true;
    for (size_t open = files.size(); open > 0;) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i] == nullptr) continue;
            int32_t n = files[i]->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
            if (n > 0) {
                if (reference.bytes != nullptr &&
                    (got[i] + static_cast<uint64_t>(n) > reference.size ||
                     std::memcmp(buffer.data(), reference.bytes + got[i], static_cast<size_t>(n)) != 0)) {
                    intact = false;
                }
                got[i] += static_cast<uint64_t>(n);
                total += static_cast<uint64_t>(n);
                continue;
            }
            files[i]->Close();
            files[i].reset();
            --open;
        }
        peakThreads = std::max(peakThreads, ThreadCount());
    }
    const double seconds = SecondsSince(start);
    const bool complete = std::all_of(got.begin(), got.end(), [&](uint64_t g) { return g == size; });
    if (!intact) std::fprintf(stderr, "netrill-bench-probe: a file's bytes differ from the reference\n");
    std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"opens_seconds\": %.6f, \"cpu\": %.6f, \"threads\": %d, "
                "\"rss\": %llu}\n",
                static_cast<unsigned long long>(total), seconds, opens, ProcessCpu() - cpuBefore, peakThreads,
                static_cast<unsigned long long>(PeakResident()));
    return complete && intact ? 0 : 1;
}

int Silent(const std::string& url, int seconds, const std::vector<orvale::Option>& options) {
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    auto file = netrill->Open(url, options);
    if (file == nullptr) return 1;
    const double cpuBefore = ProcessCpu();
    // The read waits for bytes that never come; the server's silence ends it.
    std::thread reader([&] {
        char byte;
        file->Read(&byte, 1);
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("{\"cpu\": %.6f, \"seconds\": %d}\n", ProcessCpu() - cpuBefore, seconds);
    std::fflush(stdout);
    // The reader holds the file until the server's silence ends its wait.
    reader.join();
    file->Close();
    return 0;
}

// The scattered reads: ScatteredReads ranges of ScatteredLength bytes, the
// first at the very end of the body, the rest spread over it by a generator
// with a fixed seed, so every run and every reader (the plugin, curl) asks for
// the same ranges in the same order.
constexpr int ScatteredReads = 32;
constexpr uint64_t ScatteredLength = 64 * 1024;

std::vector<uint64_t> ScatteredOffsets(uint64_t size) {
    std::vector<uint64_t> offsets;
    if (size < ScatteredLength) return offsets;
    const uint64_t last = size - ScatteredLength;
    offsets.push_back(last);
    std::mt19937_64 generator(20241007);
    while (offsets.size() < static_cast<size_t>(ScatteredReads)) offsets.push_back(generator() % (last + 1));
    return offsets;
}

// Reads `length` bytes from the file's position, in as many reads as it takes;
// fewer only at the end or on a failed read.
uint64_t ReadRange(orvale::File* file, char* buffer, uint64_t length) {
    uint64_t got = 0;
    for (int32_t n; got < length && (n = file->Read(buffer + got, static_cast<int32_t>(length - got))) > 0;) {
        got += static_cast<uint64_t>(n);
    }
    return got;
}

int Scattered(const std::string& url, uint64_t size, const std::vector<orvale::Option>& options) {
    const std::vector<uint64_t> offsets = ScatteredOffsets(size);
    if (offsets.empty()) return 2;
    orvale::Plugin* netrill = LoadNetrill(WantsKestrel(options));
    const double cpuBefore = ProcessCpu();
    const auto start = Clock::now();
    std::string reason;
    auto file = netrill->Open(url, options, nullptr, orvale::OpenModeRead, &reason);
    if (file == nullptr) return OpenFailed(url, reason);
    std::vector<char> buffer(ScatteredLength);
    uint64_t total = 0;
    bool intact = true;
    for (uint64_t offset : offsets) {
        if (file->Seek(static_cast<int64_t>(offset), orvale::SeekBeginning) < 0) {
            std::fprintf(stderr, "netrill-bench-probe: the seek to %llu was refused\n",
                         static_cast<unsigned long long>(offset));
            return 1;
        }
        const uint64_t got = ReadRange(file.get(), buffer.data(), ScatteredLength);
        BodyCheck check(offset);
        check.Add(buffer.data(), static_cast<size_t>(got));
        intact = intact && check.Intact() && got == ScatteredLength;
        total += got;
    }
    file->Close();
    const double seconds = SecondsSince(start);
    std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"cpu\": %.6f, \"rss\": %llu, \"intact\": %s}\n",
                static_cast<unsigned long long>(total), seconds, ProcessCpu() - cpuBefore,
                static_cast<unsigned long long>(PeakResident()), intact ? "true" : "false");
    if (!intact) std::fprintf(stderr, "netrill-bench-probe: the ranges read are not the body served\n");
    return intact ? 0 : 1;
}

struct ChildRun {
    double seconds = 0;
    double cpu = 0;
    uint64_t rss = 0;
    int status = 1;  // the exit status; 1 when it did not exit by itself
};

ChildRun RunChild(char** argv) {
    ChildRun run;
    const auto start = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    if (child < 0) return run;
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run.seconds = SecondsSince(start);
    run.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return run;
}

int Spawn(char** argv) {
    const ChildRun run = RunChild(argv);
    std::printf("{\"seconds\": %.6f, \"cpu\": %.6f, \"rss\": %llu}\n", run.seconds, run.cpu,
                static_cast<unsigned long long>(run.rss));
    return run.status;
}

// Whether the file at `path` holds exactly the generated body's `length` bytes from `first`.
bool FileHoldsRange(const std::string& path, uint64_t first, uint64_t length) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    std::vector<char> bytes(length + 1);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
    std::fclose(in);
    BodyCheck check(first);
    check.Add(bytes.data(), got);
    return got == length && check.Intact();
}

// One curl process, one transfer per range joined by --next: curl keeps its
// connection from one to the next.
int CurlRanges(const std::string& url, uint64_t size, const std::string& dir) {
    const std::vector<uint64_t> offsets = ScatteredOffsets(size);
    if (offsets.empty()) return 2;
    std::vector<std::string> args = {"curl"};
    std::vector<std::string> paths;
    for (uint64_t offset : offsets) {
        if (!paths.empty()) args.push_back("--next");
        paths.push_back(dir + "/range-" + std::to_string(paths.size()));
        args.insert(args.end(), {"-sSf", "-o", paths.back(), "-r",
                                 std::to_string(offset) + "-" + std::to_string(offset + ScatteredLength - 1), url});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const ChildRun run = RunChild(argv.data());
    bool intact = run.status == 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        intact = intact && FileHoldsRange(paths[i], offsets[i], ScatteredLength);
        std::remove(paths[i].c_str());
    }
    std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"cpu\": %.6f, \"rss\": %llu, \"intact\": %s}\n",
                static_cast<unsigned long long>(offsets.size() * ScatteredLength), run.seconds, run.cpu,
                static_cast<unsigned long long>(run.rss), intact ? "true" : "false");
    if (run.status != 0) std::fprintf(stderr, "netrill-bench-probe: curl exited %d\n", run.status);
    if (run.status == 0 && !intact)
        std::fprintf(stderr, "netrill-bench-probe: curl's ranges are not the body served\n");
    return intact ? 0 : 1;
}

// Prints the port and serves until the parent closes our standard input; each
// line read there first prints `counts()`.
int ServeUntilStdinCloses(uint16_t port, const std::function<std::string()>& counts) {
    if (port == 0) return 1;
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
        if (c != '\n') continue;
        std::printf("%s\n", counts().c_str());
        std::fflush(stdout);
    }
    return 0;
}

int Serve(const std::string& command, uint64_t size) {
    using netrill_tools::BodyServer;
    const BodyServer::Options options = command == "serve-chunked"
                                            ? BodyServer::Options{.coding = BodyServer::Coding::Chunked}
                                            : BodyServer::Options{.validator = BodyServer::Validator::ETag,
                                                                  .acceptRanges = true,
                                                                  .honourRange = true,
                                                                  .keepAlive = true};
    BodyServer server(size, options);
    return ServeUntilStdinCloses(server.Port(), [&] {
        return "{\"connections\": " + std::to_string(server.Connections()) +
               ", \"body_bytes\": " + std::to_string(server.BodyBytesSent()) + "}";
    });
}

template <typename Proxy>
std::function<std::string()> ConnectionCount(const Proxy& proxy) {
    return [&proxy] { return "{\"connections\": " + std::to_string(proxy.Connections()) + "}"; };
}

int CutProxy(uint16_t upstreamPort, uint64_t cutAfter) {
    netrill_tools::CuttingProxy proxy("127.0.0.1", upstreamPort, cutAfter);
    return ServeUntilStdinCloses(proxy.Port(), ConnectionCount(proxy));
}

int DelayProxy(uint16_t upstreamPort, uint64_t delayMs) {
    netrill_tools::DelayProxy proxy("127.0.0.1", upstreamPort, std::chrono::milliseconds(delayMs));
    return ServeUntilStdinCloses(proxy.Port(), ConnectionCount(proxy));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: netrill-bench-probe plugin|generated|fetches|bare|ttfb|sequence|repeat|many|silent|"
                     "scattered|curl-ranges|serve-chunked|serve-ranges|cut-proxy|delay-proxy|spawn ...\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "serve-chunked" || command == "serve-ranges") {
        return Serve(command, std::strtoull(argv[2], nullptr, 10));
    }
    if (command == "spawn") return Spawn(argv + 2);
    if (argc < 4) return 2;
    const std::string url = argv[2];
    const uint64_t number = std::strtoull(argv[3], nullptr, 10);
    if (command == "cut-proxy") {
        return CutProxy(static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10)), number);
    }
    if (command == "delay-proxy") {
        return DelayProxy(static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10)), number);
    }
    if (command == "scattered") return Scattered(url, number, ParseOptions(argc, argv, 4));
    if (command == "curl-ranges" && argc > 4) return CurlRanges(url, number, argv[4]);
    if (command == "plugin") return Plugin(url, number, -1, ParseOptions(argc, argv, 4));
    if (command == "generated" && argc > 4) {
        return Plugin(url, number, std::strtoll(argv[4], nullptr, 10), ParseOptions(argc, argv, 5));
    }
    if (command == "fetches" && argc > 5) {
        return Fetches(url, static_cast<int>(number), std::strtoull(argv[4], nullptr, 10),
                       std::strtoull(argv[5], nullptr, 10), ParseOptions(argc, argv, 6));
    }
    if (command == "bare") return Bare(url, number, argc > 4 ? std::atoi(argv[4]) : 0);
    if (command == "ttfb" && argc > 4) {
        return Ttfb(url, static_cast<int>(number), std::strtoull(argv[4], nullptr, 10), ParseOptions(argc, argv, 5));
    }
    if (command == "sequence" && argc > 4) {
        return Sequence(url, static_cast<int>(number), std::strtoull(argv[4], nullptr, 10),
                        ParseOptions(argc, argv, 5));
    }
    if (command == "repeat" && argc > 4) {
        return Repeat(url, number, std::atoi(argv[4]), ParseOptions(argc, argv, 5));
    }
    if (command == "many" && argc > 4) {
        return Many(url, number, std::atoi(argv[4]), ParseOptions(argc, argv, 5));
    }
    if (command == "silent") return Silent(url, static_cast<int>(number), ParseOptions(argc, argv, 4));
    return 2;
}
