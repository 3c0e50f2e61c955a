// Reading through the host: every store, read while the body arrives and
// after, with reads of several sizes; stream mode; early ends; closing during
// a download; a real static file server.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

#include "download/worker_handle.h"
#include "fileio/file_fixture.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/static_server.h"

namespace {

using netrill_test::ChunkedBody;
using netrill_test::FileTest;
using netrill_test::OkResponse;
using netrill_test::PatternBytes;
using netrill_test::ScriptedServer;
using netrill_test::Step;

class ReadTest : public FileTest {};

// The head a plain request gets, to tell why an open failed.
std::string RawHead(uint16_t port, const std::string& path) {
    netrill_test::ScopedFd fd = netrill_test::ConnectLoopback(port);
    if (!fd.Valid()) return "(no connection)";
    netrill_test::SendText(fd.Get(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string answer = netrill_test::ReceiveUpTo(fd.Get(), 400, 2000);
    return answer.substr(0, answer.find("\r\n\r\n"));
}

std::string LengthHead(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct Store {
    const char* name;
    std::vector<orvale::Option> options;
    bool ram, tempFile, inShm, ring;
};

// The four stores for a body of 60000 bytes.
std::vector<Store> Stores() {
    return {
        {"RAM buffer", {}, true, false, false, false},
        {"temporary file in RAM", {{"tmpfilethreshold", orvale::ScriptValue::Number(1000)}}, false, true, true, false},
        {"temporary file on disk",
         {{"tmpfilethreshold", orvale::ScriptValue::Number(1000)},
          {"ramfilethreshold", orvale::ScriptValue::Number(1)}},
         false,
         true,
         false,
         false},
        {"ring",
         {{"filemode", orvale::ScriptValue::Number(0)}, {"streambufsize", orvale::ScriptValue::Number(5000)}},
         false,
         false,
         false,
         true},
    };
}

TEST_F(ReadTest, EveryStoreDeliversTheBodyWhileItArrivesAndAfter) {
    const size_t size = 60000;
    const std::string body = PatternBytes(0, size);
    for (const Store& store : Stores()) {
        for (int32_t pace : {1, 0}) {
            for (int32_t readSize : {1, 7, 4096, 100000}) {
                for (bool afterTheEnd : {false, true}) {
                    SCOPED_TRACE(testing::Message() << store.name << ", pace " << pace << ", reads of " << readSize
                                                    << (afterTheEnd ? ", after the end" : ", while it arrives"));
                    if (store.ring && afterTheEnd) continue;  // a ring never holds the whole body
                    ScriptedServer server({{Step::Send(LengthHead(size)), Step::Send(body, 8000, 5)}});
                    std::vector<orvale::Option> options = store.options;
                    options.push_back(Number("iobufsize", 3000));
                    options.push_back(Number("pace", pace));
                    auto file = Open(server.Url(), options);
                    ASSERT_NE(file, nullptr);
                    netrill::HttpFile* record = Record(*file);
                    EXPECT_EQ(record->store.ramBuffer != nullptr, store.ram);
                    EXPECT_EQ(record->store.tempFile != nullptr, store.tempFile);
                    EXPECT_EQ(record->store.ring != nullptr, store.ring);
                    if (store.tempFile) {
                        EXPECT_EQ(std::strncmp(record->store.tempFileName, "/dev/shm/", 9) == 0, store.inShm);
                    }
                    if (afterTheEnd) {
                        ASSERT_TRUE(WaitForEnd(*file));
                    } else {
                        EXPECT_FALSE(DownloadDone(*file));
                    }
                    std::string got = ReadAll(*file, readSize);
                    ASSERT_EQ(got.size(), size);
                    EXPECT_TRUE(got == body) << "bytes differ";
                    EXPECT_EQ(file->Eof(), 1);
                    EXPECT_EQ(file->Close(), 1);
                }
            }
        }
    }
}

// With "partialreads" a read gives what has arrived as soon as it has a byte:
// bytes the server sent and then paused after are all read while the
// download still runs; after an early end the read is -1 as always.
TEST_F(ReadTest, PartialReadsGiveWhatHasArrivedWithoutWaitingForTheRest) {
    const std::string sent = PatternBytes(0, 30000);
    for (const Store& store : Stores()) {
        for (bool closes : {false, true}) {
            SCOPED_TRACE(testing::Message() << store.name << (closes ? ", then the server closes" : ", then silence"));
            Step after = closes ? Step::Pause(0) : Step::Stall();
            ScriptedServer server({{Step::Send(LengthHead(100000)), Step::Send(sent, 7000, 2), after}});
            std::vector<orvale::Option> options = store.options;
            options.push_back(Number("partialreads", 1));
            options.push_back(Number("timeout", 60000));
            auto file = Open(server.Url(), options);
            ASSERT_NE(file, nullptr);
            std::string got;
            std::vector<char> buffer(65536);
            while (got.size() < sent.size()) {
                const int32_t n = file->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
                ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
                got.append(buffer.data(), static_cast<size_t>(n));
            }
            EXPECT_TRUE(got == sent) << "bytes differ";
            if (!closes) {
                // A read that waited for the 64 KiB it asked for would have
                // ended only with the download, after the timeout.
                EXPECT_FALSE(DownloadDone(*file));
            } else {
                EXPECT_EQ(file->Read(buffer.data(), static_cast<int32_t>(buffer.size())), -1);
                EXPECT_NE(Host().LastErrorString().find("after 30000 of 100000 bytes"), std::string::npos)
                    << Host().LastErrorString();
                EXPECT_EQ(file->Eof(), 0);
            }
            EXPECT_EQ(file->Close(), 1);
        }
    }
}

// Paced, and at full speed where the worker and the reader wake each other
// for every piece: a lost wake-up would hang this test.
TEST_F(ReadTest, StreamModeDeliversEveryByteOnceInOrderAsTheRingWraps) {
    for (int32_t pace : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "pace " << pace);
        const size_t size = 256 << 10;  // the ring goes round 64 times
        ScriptedServer server({{Step::Send(LengthHead(size)), Step::Pattern(size)}});
        auto file = Open(server.Url(), {Number("filemode", 0), Number("streambufsize", 4096), Number("iobufsize", 300),
                                        Number("pace", pace)});
        ASSERT_NE(file, nullptr);
        std::string got;
        char buffer[777];
        for (int i = 0;; ++i) {
            int32_t want = 1 + (i * 37) % 777;
            int32_t n = file->Read(buffer, want);
            if (n <= 0) break;
            ASSERT_LE(n, want);
            got.append(buffer, static_cast<size_t>(n));
        }
        ASSERT_EQ(got.size(), size);
        EXPECT_TRUE(got == PatternBytes(0, size)) << "bytes differ";
        EXPECT_EQ(Record(*file)->end.result, netrill::Result::Ok);
    }
}

// Reads that make room in the ring wake a worker that waits for room; a
// paced worker rests its pace whatever the reader does, so reads leave it be.
TEST_F(ReadTest, ReadsWakeAWorkerWaitingForRoomButNotAPacedOne) {
    const size_t size = 256 << 10;
    for (int32_t pace : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "pace " << pace);
        ScriptedServer server({{Step::Send(LengthHead(size)), Step::Pattern(size)}});
        auto file = Open(server.Url(), {Number("filemode", 0), Number("streambufsize", 16384), Number("pace", pace)});
        ASSERT_NE(file, nullptr);
        const netrill::WorkerHandle* worker = Record(*file)->sync.worker;
        const uint64_t before = platform::EventCount(worker->wake);
        std::string got;
        char buffer[4096];
        for (int i = 0; i < 16; ++i) {
            const int32_t n = file->Read(buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            got.append(buffer, static_cast<size_t>(n));
        }
        const uint64_t wakes = platform::EventCount(worker->wake) - before;
        EXPECT_TRUE(got == PatternBytes(0, got.size())) << "bytes differ";
        if (pace != 0) {
            EXPECT_EQ(wakes, 0u);
        } else {
            EXPECT_GT(wakes, 0u);
        }
    }
}

TEST_F(ReadTest, AChunkedBodyOfUnknownLengthIsReadToItsEnd) {
    const std::string body = PatternBytes(0, 30000);
    const std::string chunked = ChunkedBody(body, 7000);
    for (int32_t fileMode : {1, 0}) {
        SCOPED_TRACE(fileMode ? "file mode" : "stream mode");
        ScriptedServer server(
            {{Step::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), Step::Send(chunked, 5000, 2)}});
        auto file = Open(server.Url(), {Number("filemode", fileMode)});
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(ReadAll(*file, 4096) == body);
        EXPECT_EQ(file->Eof(), fileMode);  // an unknown length has no end in stream mode
    }
}

// Reads smaller than the cache go through it; larger ones pass it by. Either
// way the bytes, the -1 and FEof are the same.
TEST_F(ReadTest, ADownloadThatEndsEarlyKeepsWhatArrivedThenFailsAndNeverReachesTheEnd) {
    for (const Store& store : Stores()) {
        for (int32_t cache : {16384, 500}) {
            SCOPED_TRACE(testing::Message() << store.name << ", a cache of " << cache);
            const std::string part = PatternBytes(0, 2500);
            ScriptedServer server({{Step::Send(LengthHead(6000) + part)}});
            std::vector<orvale::Option> options = store.options;
            options.push_back(Number("iobufsize", cache));
            auto file = Open(server.Url(), options);
            ASSERT_NE(file, nullptr);
            EXPECT_TRUE(ReadAll(*file, 1000) == part);
            EXPECT_EQ(file->Read(nullptr, 0), 0);
            char byte;
            EXPECT_EQ(file->Read(&byte, 1), -1);  // unlike a clean end
            EXPECT_EQ(file->GetC(), -1);
            EXPECT_EQ(file->Eof(), 0);
            EXPECT_EQ(Record(*file)->end.result, netrill::Result::ConnectionClosed);
        }
    }
}

TEST_F(ReadTest, AFailingTemporaryFileReadFailsWithItsReasonAndALaterReadGoesOn) {
    for (int32_t cache : {16384, 500}) {
        SCOPED_TRACE(testing::Message() << "a cache of " << cache);
        const std::string body = PatternBytes(0, 5000);
        ScriptedServer server({{Step::Send(OkResponse(body))}});
        auto file = Open(server.Url(), {Number("tmpfilethreshold", 10), Number("iobufsize", cache)});
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(WaitForEnd(*file));
        char buffer[6000];
        ASSERT_EQ(file->Read(buffer, 1000), 1000);
        {
            // The bytes are stored but cannot be read: no end of the body.
            platform::ScopedFault fault(platform::Fault::FileRead);
            EXPECT_EQ(file->Read(buffer, 1000), -1);
            EXPECT_EQ(Record(*file)->reader.position, 1000u);
            EXPECT_NE(Host().LastErrorString().find("could not be read: Input/output error"), std::string::npos)
                << Host().LastErrorString();
            EXPECT_EQ(file->Eof(), 0);
        }
        ASSERT_EQ(file->Read(buffer + 1000, 5000), 4000);
        EXPECT_EQ(std::string(buffer, 5000), body);
    }
}

TEST_F(ReadTest, TestLagPausesTheReaderOncePerThreshold) {
    ScriptedServer server({{Step::Send(OkResponse(PatternBytes(0, 300)))}});
    auto file = Open(server.Url(), {Number("testlag", 200)});
    ASSERT_NE(file, nullptr);
    char buffer[300];
    ASSERT_EQ(file->Read(buffer, 150), 150);
    EXPECT_EQ(Record(*file)->reader.lagCounter, 150u);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(file->Read(buffer, 100), 100);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(900));  // 50 ticks
    EXPECT_EQ(Record(*file)->reader.lagCounter, 0u);
}

TEST_F(ReadTest, CloseDuringADownloadWaitsForTheWorkerAndRemovesEverything) {
    for (const Store& store : Stores()) {
        SCOPED_TRACE(store.name);
        ScriptedServer server({{Step::Send(LengthHead(50000000)), Step::Pattern(50000000)}});
        auto file = Open(server.Url(), store.options);
        ASSERT_NE(file, nullptr);
        char buffer[100];
        ASSERT_EQ(file->Read(buffer, 100), 100);
        const std::string tempName = Record(*file)->store.tempFileName;
        EXPECT_FALSE(DownloadDone(*file));
        EXPECT_EQ(platform::LiveProcessCount(), 1);
        EXPECT_EQ(file->Close(), 1);
        EXPECT_EQ(platform::LiveProcessCount(), 0);
        EXPECT_EQ(platform::LiveSocketCount(), 0);
        if (store.tempFile) {
            struct stat status;
            EXPECT_NE(::stat(tempName.c_str(), &status), 0) << tempName << " still exists";
        }
        // The fixture checks at the end that every host block was given back.
    }
}

TEST_F(ReadTest, ARealStaticServerDeliversFilesByteForByte) {
    netrill_test::StaticServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    const uint64_t size = 3 << 20;
    ASSERT_TRUE(server.AddPatternFile("body.bin", size));
    for (int32_t fileMode : {1, 0}) {
        SCOPED_TRACE(fileMode ? "file mode" : "stream mode");
        auto file = Open(server.Url("body.bin"), {Number("filemode", fileMode)});
        ASSERT_NE(file, nullptr) << "the server answers: " << RawHead(server.Port(), "/body.bin");
        int32_t reported = 0;
        std::string name;
        EXPECT_EQ(file->Stat(0, &reported, &name), 1);
        EXPECT_EQ(reported, fileMode ? static_cast<int32_t>(size) : -1);
        std::string got = ReadAll(*file, 65536);
        ASSERT_EQ(got.size(), size);
        EXPECT_TRUE(got == PatternBytes(0, size)) << "bytes differ";
    }
    EXPECT_EQ(Open(server.Url("missing.bin")), nullptr);  // 404 with "fail404" on
}

}  // namespace
