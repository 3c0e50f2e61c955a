// Many files: three hundred open at once, their sockets numbered past 255,
// each read whole and byte for byte; and a thousand opens and closes, which
// must leave host blocks, descriptors and threads where they were and memory
// within a small bound.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stress/stress_support.h"
#include "support/loopback.h"
#include "support/netrill_fixture.h"

namespace {

using netrill::HttpFile;
using netrill_test::BodyReply;
using netrill_test::CheckedReader;
using netrill_test::ConcurrentServer;
using netrill_test::Framing;
using netrill_test::Mode;
using netrill_test::NetrillTest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UnderSanitizer = true;
#else
constexpr bool UnderSanitizer = false;
#endif

// The socket descriptors this process has open now.
std::set<int> OpenSockets() {
    std::set<int> sockets;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
        if (target.rfind("socket:", 0) == 0) sockets.insert(std::stoi(it->path().filename().string()));
    }
    return sockets;
}

// Raises the soft limit on descriptors to at least `wanted` (within the hard
// limit); the old limit comes back at the end of the scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &raised);
        ::getrlimit(RLIMIT_NOFILE, &raised);
        limit_ = raised.rlim_cur;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    rlim_t Limit() const { return limit_; }

private:
    rlimit saved_{};
    rlim_t limit_ = 0;
};

class LoadTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", 10000);  // a bound only: nothing here waits for it
    }

    // One open and close of the cycle test, one of three kinds in turn: closed at
    // once, after part of the body, after all of it. Stores, modes and paces vary
    // along the way.
    static void Cycle(const ConcurrentServer& server, int i, uint32_t size) {
        const Mode mode = (i / 3) % 2 == 0 ? Mode::File : Mode::Stream;
        SetSetting("filemode", mode == Mode::File ? 1 : 0);
        SetSetting("pace", (i / 6) % 4 == 0 ? 1 : 0);
        SetSetting("tmpfilethreshold", i % 5 == 0 ? 1024 : 16777216);
        const bool chunked = i % 7 == 0;
        HttpFile* file = netrill_test::OpenUrl(server.Url(chunked ? "/chunked" : "/"));
        ASSERT_NE(file, nullptr) << "cycle " << i << ": " << orvale::Host::Instance().LastErrorString();
        CheckedReader reader(file, size);
        switch (i % 3) {
            case 0: break;
            case 1: reader.Read(static_cast<uint32_t>(i * 37) % size); break;
            case 2: reader.ReadToTheEnd(); break;
        }
        EXPECT_EQ(netrill::CloseFile(file), 1) << "cycle " << i;
    }
};

TEST_F(LoadTest, ThreeHundredFilesAtOnceEachReadWhole) {
    constexpr int Files = 300;
    constexpr uint32_t Size = 16 * 1024;
    constexpr uint32_t HeldAt = 5000;
    DescriptorLimit limit(4096);
    // The first workers wait for the held bytes while the others open, which
    // takes seconds under ThreadSanitizer: their "timeout" must outlast that.
    SetSetting("timeout", 60000);
    ASSERT_GE(limit.Limit(), 2u * Files + 64) << "too few descriptors allowed";
    ConcurrentServer server([](const std::string& path) {
        return BodyReply(path == "/chunked" ? Framing::Chunked : Framing::Counted, Size, 4000, HeldAt);
    });
    const std::set<int> socketsBefore = OpenSockets();

    // Every file is open, each with its worker waiting for bytes the server holds.
    std::vector<HttpFile*> files;
    for (int i = 0; i < Files; ++i) {
        SetSetting("filemode", i % 2 == 0 ? 1 : 0);
        SetSetting("pace", (i / 2) % 2);
        HttpFile* file = netrill_test::OpenUrl(server.Url(i % 3 == 0 ? "/chunked" : "/"));
        EXPECT_NE(file, nullptr) << "file " << i << ": " << Host().LastErrorString();
        if (file == nullptr) break;
        files.push_back(file);
    }
    const std::set<int> serverFds = server.Descriptors();
    std::vector<int> ours;
    for (int fd : OpenSockets()) {
        if (socketsBefore.count(fd) == 0 && serverFds.count(fd) == 0) ours.push_back(fd);
    }
    EXPECT_EQ(static_cast<int>(ours.size()), Files) << "the files' own sockets";
    const long above255 = std::count_if(ours.begin(), ours.end(), [](int fd) { return fd > 255; });
    EXPECT_GE(above255, Files / 4) << "sockets numbered above 255";
    const int highest = ours.empty() ? -1 : ours.back();
    std::printf("%d files at once, %ld of their sockets above 255, the highest %d\n", Files, above255, highest);

    // All files read a piece in turn, so all download at once.
    server.Release();
    std::vector<CheckedReader> readers;
    for (HttpFile* file : files) readers.emplace_back(file, Size);
    bool whole = true;
    for (uint32_t done = 0; done < Size && whole;) {
        const uint32_t piece = std::min<uint32_t>(4096, Size - done);
        for (CheckedReader& reader : readers) whole = whole && reader.Read(piece, 1500);
        done += piece;
    }
    for (size_t i = 0; i < files.size() && whole; ++i) {
        char byte;
        EXPECT_EQ(netrill::ReadFile(files[i], &byte, 1), 0) << "file " << i;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(netrill::CloseFile(files[i]), 1);
    }
}

struct Figures {
    std::map<std::string, size_t> blocks;
    size_t blockCount;
    size_t tempFiles;
    int descriptors;
    int threads;
    size_t heapBytes;
    long residentKiB;
};

Figures Measure(const ConcurrentServer& server) {
    // The server closes its side once it sees the close: wait for that, so
    // that only the plugin's descriptors are counted.
    EXPECT_TRUE(server.WaitIdle(5000));
    // Counting the temporary files also lets the host forget the deleted ones.
    orvale::Host& host = orvale::Host::Instance();
    return {host.LiveBlocksByLabel(),    host.LiveBlocks(),
            host.LiveTempFiles(),        netrill_test::OpenDescriptorCount(),
            netrill_test::ThreadCount(), netrill_test::HeapBytesInUse(),
            netrill_test::ResidentKiB()};
}

TEST_F(LoadTest, AThousandOpensAndClosesLeaveEverythingFlat) {
    constexpr int WarmUp = 30;
    constexpr int Cycles = 1000;
    constexpr uint32_t Size = 24 * 1024;
    constexpr size_t HeapBound = 512 * 1024;
    constexpr long ResidentBoundKiB = 4096;
    ConcurrentServer server([](const std::string& path) {
        return BodyReply(path == "/chunked" ? Framing::Chunked : Framing::Counted, Size, 6000);
    });
    for (int i = 0; i < WarmUp; ++i) Cycle(server, i, Size);
    const Figures baseline = Measure(server);
    for (int i = 0; i < Cycles; ++i) {
        Cycle(server, i, Size);
        if (HasFailure()) return;
        if ((i + 1) % 250 != 0) continue;
        const Figures now = Measure(server);
        SCOPED_TRACE(testing::Message() << "after " << i + 1 << " cycles");
        EXPECT_EQ(now.blocks, baseline.blocks);
        EXPECT_EQ(now.tempFiles, baseline.tempFiles);
        EXPECT_EQ(now.descriptors, baseline.descriptors);
        EXPECT_EQ(now.threads, baseline.threads);
        EXPECT_LE(now.heapBytes, baseline.heapBytes + HeapBound)
            << "heap grew from " << baseline.heapBytes << " to " << now.heapBytes;
        // Under a sanitizer the resident size holds its own records (freed
        // blocks kept back, shadow memory), so only the heap counts there.
        if (!UnderSanitizer) {
            EXPECT_LE(now.residentKiB, baseline.residentKiB + ResidentBoundKiB)
                << "resident size grew from " << baseline.residentKiB << " KiB to " << now.residentKiB << " KiB";
        }
        std::printf(
            "after %d cycles: %zu blocks, %d descriptors, %d threads, heap %zu bytes, RSS %ld KiB "
            "(baseline %zu, %d, %d, %zu, %ld)\n",
            i + 1, now.blockCount, now.descriptors, now.threads, now.heapBytes, now.residentKiB, baseline.blockCount,
            baseline.descriptors, baseline.threads, baseline.heapBytes, baseline.residentKiB);
    }
}

}  // namespace
