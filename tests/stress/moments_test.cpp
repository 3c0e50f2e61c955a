// The host's calls at every moment of a file's life while its worker
// downloads: right after the open hands the socket to the worker, after any
// number of bytes, inside a chunk while the server holds the rest back, with
// a full ring in stream mode, and after the end; in file and stream mode, at
// full speed and paced. Every byte read is checked against the body, every
// answer against what the file knows, and each close must give back all the
// file took.
#include <chrono>
#include <string>
#include <thread>

#include "download/worker_handle.h"
#include "stress/stress_support.h"
#include "support/netrill_fixture.h"

namespace {

using netrill::HttpFile;
using netrill_test::BodyReply;
using netrill_test::CheckedReader;
using netrill_test::ConcurrentServer;
using netrill_test::Framing;
using netrill_test::Holdings;
using netrill_test::Mode;
using netrill_test::NetrillTest;
using netrill_test::Reply;

constexpr int32_t TimeoutMs = 2000;
constexpr Mode Modes[] = {Mode::File, Mode::Stream};
constexpr Framing Framings[] = {Framing::Counted, Framing::Chunked};
constexpr int Paces[] = {0, 1};

void SpinFor(int micros) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Waits, bounded, until the worker has filled the ring.
// Waits until the worker holds back for the reader: the ring is full, or it
// has less room than the whole load the worker waits to make (at full speed
// it is not woken for less).
bool WaitForFullRing(HttpFile* file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        {
            netrill::LockGuard state(file->sync.stateLock);
            const uint32_t free = file->store.ringSize - static_cast<uint32_t>(file->store.ringUsed);
            if (free == 0 || (file->store.roomWanted != 0 && free < file->store.roomWanted)) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

class MomentsTest : public NetrillTest {
protected:
    void Configure(Mode mode, int pace) {
        SetSetting("filemode", mode == Mode::File ? 1 : 0);
        SetSetting("pace", pace);
        SetSetting("timeout", TimeoutMs);
    }
    // Runs `run`(mode, pace) in both modes at both paces.
    template <typename Run>
    void ForEachModeAndPace(Run run) {
        for (Mode mode : Modes) {
            for (int pace : Paces) {
                SCOPED_TRACE(testing::Message() << netrill_test::Name(mode) << ", pace " << pace);
                Configure(mode, pace);
                run(mode, pace);
            }
        }
    }
    // Closes the file: it must give back everything it took since `before`.
    static void Close(HttpFile* file, const Holdings& before) {
        EXPECT_EQ(netrill::CloseFile(file), 1);
        EXPECT_EQ(Holdings::Now(), before) << "left behind by the close";
    }
};

TEST_F(MomentsTest, CallsAndCloseAtEveryMomentOfADownload) {
    constexpr uint32_t Size = 48 * 1024;
    ConcurrentServer server([](const std::string& path) {
        return BodyReply(path == "/chunked" ? Framing::Chunked : Framing::Counted, Size);
    });
    const int delaysMicros[] = {0, 10, 30, 100, 300, 1000, 3000};
    const uint32_t readsBefore[] = {1, 8191, 8192, 30000, Size};
    ForEachModeAndPace([&](Mode mode, int) {
        for (Framing framing : Framings) {
            const std::string url = server.Url(framing == Framing::Chunked ? "/chunked" : "/counted");
            for (int delay : delaysMicros) {
                SCOPED_TRACE(testing::Message()
                             << netrill_test::Name(framing) << ", " << delay << " us after the open");
                const Holdings before = Holdings::Now();
                HttpFile* file = netrill_test::OpenUrl(url);
                ASSERT_NE(file, nullptr) << Host().LastErrorString();
                SpinFor(delay);
                CheckedReader reader(file, Size);
                reader.Probe(mode, framing);
                if (delay % 20 == 0) reader.GetC();
                Close(file, before);
            }
            for (uint32_t count : readsBefore) {
                SCOPED_TRACE(testing::Message() << netrill_test::Name(framing) << ", " << count << " bytes read first");
                const Holdings before = Holdings::Now();
                HttpFile* file = netrill_test::OpenUrl(url);
                ASSERT_NE(file, nullptr) << Host().LastErrorString();
                CheckedReader reader(file, Size);
                reader.Read(count);
                reader.Probe(mode, framing);
                if (mode == Mode::File) reader.SeekBackAndForth(count / 2);
                if (count == Size) reader.ReadToTheEnd();
                Close(file, before);
            }
        }
    });
}

TEST_F(MomentsTest, StatAndCloseInsideAChunkTheServerHolds) {
    constexpr uint32_t Size = 30000;
    constexpr uint32_t HeldAt = 15000;  // inside the second chunk of 10000
    const uint32_t readsBefore[] = {0, 1, 4999, 5000, 5001, 10000, 14999, HeldAt};
    // A read waits until the cache is full or the download ended: a cache that
    // divides the held part lets every read end before the hold.
    SetSetting("iobufsize", 1000);
    ForEachModeAndPace([&](Mode mode, int) {
        for (size_t row = 0; row < std::size(readsBefore); ++row) {
            const uint32_t count = readsBefore[row];
            const bool readOn = row % 2 == 1;
            SCOPED_TRACE(testing::Message() << count << " bytes read, then " << (readOn ? "the rest" : "the close"));
            ConcurrentServer server(
                [](const std::string&) { return BodyReply(Framing::Chunked, Size, 10000, HeldAt); });
            const Holdings before = Holdings::Now();
            HttpFile* file = netrill_test::OpenUrl(server.Url("/"));
            ASSERT_NE(file, nullptr) << Host().LastErrorString();
            CheckedReader reader(file, Size);
            reader.Read(count);
            reader.Probe(mode, Framing::Chunked);
            if (mode == Mode::File && count > 0) reader.SeekBackAndForth(count - 1);
            if (readOn) {
                server.Release();
                reader.ReadToTheEnd(7000);
                reader.Probe(mode, Framing::Chunked);
                EXPECT_EQ(netrill::EndOfFile(file), mode == Mode::File ? 1 : 0);
            }
            Close(file, before);
        }
    });
}

TEST_F(MomentsTest, SeekReadAndCloseWithAFullRing) {
    constexpr uint32_t Size = 256 * 1024;
    SetSetting("streambufsize", 4096);
    SetSetting("iobufsize", 1024);
    ConcurrentServer server([](const std::string& path) {
        return BodyReply(path == "/chunked" ? Framing::Chunked : Framing::Counted, Size, 3000);
    });
    const uint32_t readsBefore[] = {0, 1, 1000, 4096, 9000, 20000};
    for (int pace : Paces) {
        for (Framing framing : Framings) {
            Configure(Mode::Stream, pace);
            for (size_t row = 0; row < std::size(readsBefore); ++row) {
                const uint32_t count = readsBefore[row];
                SCOPED_TRACE(testing::Message() << "pace " << pace << ", " << netrill_test::Name(framing) << ", "
                                                << count << " bytes read first");
                const Holdings before = Holdings::Now();
                HttpFile* file = netrill_test::OpenUrl(server.Url(framing == Framing::Chunked ? "/chunked" : "/"));
                ASSERT_NE(file, nullptr) << Host().LastErrorString();
                CheckedReader reader(file, Size);
                reader.Read(count, 777);
                EXPECT_TRUE(WaitForFullRing(file));
                reader.Probe(Mode::Stream, framing);
                reader.Read(3000, 1000);
                EXPECT_TRUE(WaitForFullRing(file));
                reader.GetC();
                if (row % 2 == 1) reader.ReadToTheEnd(1500);
                Close(file, before);
            }
        }
    }
}

TEST_F(MomentsTest, CallsAfterTheEnd) {
    constexpr uint32_t Size = 20000;
    ConcurrentServer server([](const std::string& path) {
        return BodyReply(path == "/chunked" ? Framing::Chunked : Framing::Counted, Size, 4096);
    });
    ForEachModeAndPace([&](Mode mode, int) {
        for (Framing framing : Framings) {
            SCOPED_TRACE(netrill_test::Name(framing));
            const Holdings before = Holdings::Now();
            HttpFile* file = netrill_test::OpenUrl(server.Url(framing == Framing::Chunked ? "/chunked" : "/"));
            ASSERT_NE(file, nullptr) << Host().LastErrorString();
            CheckedReader reader(file, Size);
            reader.ReadToTheEnd(4000);
            EXPECT_TRUE(WaitForDownloadEnd(file));
            reader.Probe(mode, framing);
            char byte;
            EXPECT_EQ(netrill::ReadFile(file, &byte, 1), 0);
            EXPECT_EQ(netrill::GetCharacter(file), -1);
            if (mode == Mode::File) {
                reader.SeekBackAndForth(0);
                reader.SeekBackAndForth(Size - 64);
                EXPECT_EQ(netrill::EndOfFile(file), 1);
            }
            Close(file, before);
        }
    });
}

}  // namespace
