// Many delegated files at once beside a direct one, through the real kestrel:
// every open is let in, each file reads its own bytes whatever the others do,
// a close of one leaves the others whole, and opens one after the other to the
// same server go over one connection.
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/kestrel_fixture.h"
#include "loopback/body_server.h"
#include "support/https_server.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::HttpsServer;
using netrill_test::LoggedRequest;
using netrill_test::PatternBytes;
using netrill_test::TrustedCa;

constexpr size_t HttpsFiles = 20;
constexpr int32_t Piece = 1000;  // each read asks for this much

std::string GeneratedBody(uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(netrill_tools::BodyByte(i));
    return bytes;
}

// Twenty https files, each of its own size and bytes, and after them one http
// file from a direct server, with the bytes each must read.
class ManyFiles {
public:
    ManyFiles(uint64_t httpsSize, uint64_t directSize) : direct_(directSize) {
        if (!https_.Running()) {
            error_ = https_.Error();
            return;
        }
        if (direct_.Port() == 0) {
            error_ = "the body server did not start";
            return;
        }
        for (size_t i = 0; i < HttpsFiles; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            std::string bytes = PatternBytes(i * 1000003, httpsSize + i * 7919);
            if (!https_.AddFile(name, bytes)) error_ = "cannot write " + name;
            urls_.push_back(https_.Url(name));
            expected_.push_back(std::move(bytes));
        }
        urls_.push_back(direct_.Url());
        expected_.push_back(GeneratedBody(directSize));
    }

    const std::string& Error() const { return error_; }
    std::string CaFile() const { return https_.CaFile(); }
    size_t Count() const { return urls_.size(); }
    bool Delegated(size_t i) const { return i < HttpsFiles; }
    const std::string& Url(size_t i) const { return urls_[i]; }
    const std::string& Expected(size_t i) const { return expected_[i]; }

private:
    HttpsServer https_;
    netrill_tools::BodyServer direct_;
    std::string error_;
    std::vector<std::string> urls_;
    std::vector<std::string> expected_;
};

class SideBySideTest : public netrill_test::KestrelFileTest {
protected:
    static std::unique_ptr<orvale::File> OpenOf(const ManyFiles& many, size_t i, int32_t pace) {
        std::vector<orvale::Option> options{Number("pace", pace)};
        if (many.Delegated(i)) options.push_back(Number("usekestrel", 1));
        return Open(many.Url(i), options);
    }
};

// All open before any is read; then one piece of each in turn, so that every
// transfer runs while the others are read.
TEST_F(SideBySideTest, TwentyHttpsFilesAndADirectOneReadRoundRobin) {
    ManyFiles many(200000, 1 << 20);
    ASSERT_TRUE(many.Error().empty()) << many.Error();
    TrustedCa ca(many.CaFile());
    std::vector<std::unique_ptr<orvale::File>> files;
    for (size_t i = 0; i < many.Count(); ++i) {
        files.push_back(OpenOf(many, i, 0));
        ASSERT_NE(files.back(), nullptr) << "the open of " << many.Url(i) << " was declined";
    }
    std::vector<std::string> got(many.Count());
    std::vector<int32_t> last(many.Count(), Piece);
    std::vector<char> buffer(Piece);
    for (bool reading = true; reading;) {
        reading = false;
        for (size_t i = 0; i < many.Count(); ++i) {
            if (last[i] != Piece) continue;
            last[i] = files[i]->Read(buffer.data(), Piece);
            if (last[i] > 0) got[i].append(buffer.data(), static_cast<size_t>(last[i]));
            reading |= last[i] == Piece;
        }
    }
    for (size_t i = 0; i < many.Count(); ++i) {
        SCOPED_TRACE(many.Url(i));
        EXPECT_GE(last[i], 0) << "the body ended with an error";
        EXPECT_EQ(got[i].size(), many.Expected(i).size());
        EXPECT_TRUE(got[i] == many.Expected(i)) << "bytes differ";
    }
}

// Every file is opened, read and closed on a thread of its own. Once each has
// read its first piece, one is closed; the others read on to their ends.
TEST_F(SideBySideTest, ACloseOfOneWhileTheOthersReadLeavesThemWhole) {
    ManyFiles many(1 << 20, 2 << 20);
    ASSERT_TRUE(many.Error().empty()) << many.Error();
    TrustedCa ca(many.CaFile());
    struct Case {
        const char* name;
        size_t closed;
    };
    const Case cases[] = {{"the first", 0}, {"a middle one", HttpsFiles / 2}, {"the direct one", HttpsFiles}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t count = many.Count();
        std::latch firstPieces(static_cast<std::ptrdiff_t>(count));
        std::latch closed(1);
        std::vector<std::string> got(count);
        std::vector<int> opened(count, 0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                std::unique_ptr<orvale::File> file = OpenOf(many, i, 1);
                opened[i] = file != nullptr;
                std::vector<char> buffer(Piece);
                int32_t n = file != nullptr ? file->Read(buffer.data(), Piece) : -1;
                if (n > 0) got[i].append(buffer.data(), static_cast<size_t>(n));
                firstPieces.arrive_and_wait();
                if (i == c.closed) {
                    if (file != nullptr) file->Close();
                    closed.count_down();
                    return;
                }
                closed.wait();
                while (n == Piece) {
                    n = file->Read(buffer.data(), Piece);
                    if (n > 0) got[i].append(buffer.data(), static_cast<size_t>(n));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(many.Url(i));
            EXPECT_EQ(opened[i], 1);
            const std::string& expected = many.Expected(i);
            if (i == c.closed) {
                EXPECT_TRUE(got[i] == expected.substr(0, Piece)) << "the first piece differs";
                continue;
            }
            EXPECT_EQ(got[i].size(), expected.size());
            EXPECT_TRUE(got[i] == expected) << "bytes differ";
        }
    }
}

// The second open finds the connection the first one left, TLS session and
// all: the server sees both requests on one connection.
TEST_F(SideBySideTest, OpensOneAfterTheOtherToOneServerShareItsConnection) {
    HttpsServer https;
    ASSERT_TRUE(https.Running()) << https.Error();
    const std::vector<std::string> names{"a.bin", "b.bin"};
    for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(https.AddFile(names[i], PatternBytes(i * 77, 100000)));
    TrustedCa ca(https.CaFile());
    for (size_t i = 0; i < names.size(); ++i) {
        auto file = Open(https.Url(names[i]), {Number("usekestrel", 1)});
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(ReadAll(*file, 5000) == PatternBytes(i * 77, 100000)) << names[i] << ": bytes differ";
        file->Close();
    }
    // The server logs a request once it has answered it, which may be a moment
    // after the body has arrived.
    std::vector<LoggedRequest> logged = https.LoggedRequests();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (logged.size() < names.size() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        logged = https.LoggedRequests();
    }
    ASSERT_EQ(logged.size(), names.size());
    EXPECT_EQ(logged[0].path, "/a.bin");
    EXPECT_EQ(logged[1].path, "/b.bin");
    EXPECT_EQ(logged[0].connection, logged[1].connection) << "the second open made a connection of its own";
}

}  // namespace
