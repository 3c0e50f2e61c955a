// The three stores: which one a file gets, appending to each, and the ring's
// wrap-around arithmetic on a small ring.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/plugin_state.h"
#include "download/store.h"
#include "platform/faults.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"

namespace {

using netrill::HttpFile;
using netrill_test::NetrillTest;

class StorageTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        file_ = netrill::CreateHttpFile("http://127.0.0.1/");
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        netrill::FreeStorage(file_);
        netrill::FreeHttpFile(file_);
        NetrillTest::TearDown();
    }

    // A ring of `size` bytes whose bytes are '.', with the given read position and fill.
    void MakeRing(uint32_t size, uint32_t readPos, int32_t used) {
        file_->fileMode = 0;
        file_->store.ringSize = size;
        ASSERT_TRUE(netrill::ChooseStorage(file_));
        std::memset(file_->store.ring, '.', size);
        file_->store.ringReadPos = readPos;
        file_->store.ringUsed = used;
    }
    std::string Ring() const {
        return std::string(reinterpret_cast<const char*>(file_->store.ring), file_->store.ringSize);
    }
    netrill::Result Store(const char* text, int32_t* n, const uint8_t** source) {
        *source = reinterpret_cast<const uint8_t*>(text);
        return netrill::StoreReceived(file_, source, n);
    }

    HttpFile* file_ = nullptr;
};

TEST_F(StorageTest, ChoosesTheStoreBySizeAndMode) {
    const uint32_t tmpLimit = 16777216, ramLimit = 104857600;
    struct Case {
        int32_t fileMode;
        uint32_t contentLength;
        int32_t chunked;
        enum { Ram, DiskFile, RamFile, Ring } store;
    };
    const Case cases[] = {
        {1, tmpLimit, 0, Case::Ram},
        {1, 1, 0, Case::Ram},
        {1, tmpLimit + 1, 0, Case::RamFile},
        {1, ramLimit - 1, 0, Case::RamFile},
        {1, ramLimit, 0, Case::DiskFile},
        {1, 0, 0, Case::RamFile},    // unknown size
        {1, 100, 1, Case::RamFile},  // chunked: never sized by a Content-Length
        {0, 100, 0, Case::Ring},
        {0, ramLimit, 0, Case::Ring},
    };
    // A host may make the temporary file it names, or only name it.
    for (bool namesOnly : {false, true}) {
        Host().SetTempFileNamesOnly(namesOnly);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << c.fileMode << " length " << c.contentLength
                                            << (namesOnly ? ", the host names files only" : ""));
            HttpFile* file = netrill::CreateHttpFile("http://127.0.0.1/");
            ASSERT_NE(file, nullptr);
            file->settings.config[netrill::RowTmpFileThreshold].value = static_cast<int32_t>(tmpLimit);
            file->settings.config[netrill::RowRamFileThreshold].value = static_cast<int32_t>(ramLimit);
            file->fileMode = c.fileMode;
            file->framing.contentLength = c.contentLength;
            file->framing.chunked = c.chunked;
            file->store.ringSize = 64;
            const size_t buffersBefore = Host().LiveBlocks("buffer");
            ASSERT_TRUE(netrill::ChooseStorage(file));
            EXPECT_EQ(file->store.ramBuffer != nullptr, c.store == Case::Ram);
            EXPECT_EQ(file->store.tempFile != nullptr, c.store == Case::RamFile || c.store == Case::DiskFile);
            EXPECT_EQ(file->store.ring != nullptr, c.store == Case::Ring);
            if (c.store == Case::Ram) {
                EXPECT_EQ(Host().LiveBlocks("buffer"), buffersBefore + 1);
            }
            if (file->store.tempFile != nullptr) {
                // The host puts files asked for "in RAM" under /dev/shm.
                EXPECT_EQ(std::strncmp(file->store.tempFileName, "/dev/shm/", 9) == 0, c.store == Case::RamFile)
                    << file->store.tempFileName;
            }
            netrill::FreeStorage(file);
            netrill::FreeHttpFile(file);
        }
    }
    EXPECT_EQ(Host().LiveTempFiles(), 0u);
}

TEST_F(StorageTest, FailuresToCreateAStoreLeaveNothingBehind) {
    file_->fileMode = 1;
    file_->framing.contentLength = 10;
    Host().FailAllocationsLabelled("buffer");
    EXPECT_FALSE(netrill::ChooseStorage(file_));
    Host().ResetAllocationFaults();

    file_->fileMode = 0;
    file_->store.ringSize = 10;
    Host().FailAllocationsLabelled("streambuf");
    EXPECT_FALSE(netrill::ChooseStorage(file_));
    Host().ResetAllocationFaults();

    // A temporary file that cannot be opened: the name the host gave is
    // deleted, whether the host made a file under it or not.
    file_->fileMode = 1;
    file_->framing.contentLength = 0;
    platform::ScopedFault fault(platform::Fault::FileOpen);
    for (bool namesOnly : {false, true}) {
        SCOPED_TRACE(namesOnly ? "the host names files only" : "the host makes them");
        Host().SetTempFileNamesOnly(namesOnly);
        EXPECT_FALSE(netrill::ChooseStorage(file_));
        EXPECT_EQ(file_->store.tempFile, nullptr);
        EXPECT_EQ(Host().LiveTempFiles(), 0u);
    }
}

// The reader's own handle on the temporary file is a second open of it: when
// that fails, the first is closed, the host's name deleted, and the reason
// says which open failed.
TEST_F(StorageTest, ATemporaryFileWithoutTheReadersHandleLeavesNothingBehind) {
    file_->fileMode = 1;
    file_->framing.contentLength = 0;
    for (bool namesOnly : {false, true}) {
        SCOPED_TRACE(namesOnly ? "the host names files only" : "the host makes them");
        Host().SetTempFileNamesOnly(namesOnly);
        platform::ScopedFault fault(platform::Fault::FileOpen, 2);
        EXPECT_FALSE(netrill::ChooseStorage(file_));
        EXPECT_EQ(file_->store.tempFile, nullptr);
        EXPECT_EQ(file_->store.readerFile, nullptr);
        EXPECT_EQ(Host().LiveTempFiles(), 0u);
        const std::string reason = file_->request.openReason;
        EXPECT_NE(reason.find("a second time for the reader"), std::string::npos) << reason;
    }
}

TEST_F(StorageTest, RamBufferTakesExactlyItsLength) {
    file_->fileMode = 1;
    file_->framing.contentLength = 100;
    ASSERT_TRUE(netrill::ChooseStorage(file_));
    std::string data(100, 'x');
    const uint8_t* source = nullptr;
    int32_t n = 90;
    ASSERT_EQ(Store(data.c_str(), &n, &source), netrill::Result::Ok);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(file_->store.ramFill, 90u);
    n = 11;
    EXPECT_EQ(Store(data.c_str(), &n, &source), netrill::Result::Overrun);
    EXPECT_EQ(file_->store.ramFill, 90u);
    n = 10;
    EXPECT_EQ(Store(data.c_str(), &n, &source), netrill::Result::Ok);
    EXPECT_EQ(file_->store.ramFill, 100u);
}

TEST_F(StorageTest, StoringIntoTheRing) {
    struct Case {
        uint32_t readPos;
        int32_t used;
        int32_t n;
        const char* ringAfter;
        int32_t usedAfter;
        int32_t nAfter;
    };
    const Case cases[] = {
        {6, 1, 5, "bcde...a", 6, 0},  // wraps: one byte at the end, four at the start
        {0, 8, 3, "........", 8, 3},  // full: nothing stored, the count stays
        {0, 6, 5, "......ab", 8, 3},  // room for two
        {8, 0, 3, "abc.....", 3, 0},  // read position at the end of the ring counts as 0
        {8, 2, 3, "..abc...", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "readPos " << c.readPos << " used " << c.used);
        MakeRing(8, c.readPos, c.used);
        const char* text = "abcde";
        const uint8_t* source = nullptr;
        int32_t n = c.n;
        EXPECT_EQ(Store(text, &n, &source), netrill::Result::Ok);
        EXPECT_EQ(Ring(), c.ringAfter);
        EXPECT_EQ(file_->store.ringUsed, c.usedAfter);
        EXPECT_EQ(n, c.nAfter);
        EXPECT_EQ(source, reinterpret_cast<const uint8_t*>(text) + (c.n - c.nAfter));
        netrill::FreeStorage(file_);
    }
}

TEST_F(StorageTest, TakingFromTheRing) {
    struct Case {
        uint32_t readPos;
        int32_t used;
        int32_t wanted;
        const char* taken;
        uint32_t readPosAfter;
        int32_t usedAfter;
    };
    const Case cases[] = {
        {6, 5, 4, "6701", 2, 1},    // wraps after two bytes
        {2, 6, 6, "234567", 8, 0},  // ends exactly at the end of the ring
        {8, 3, 2, "01", 2, 1},      // starts at ring[0] after such a take
        {3, 2, 10, "34", 5, 0},     // takes no more than the ring holds
        {5, 0, 4, "", 5, 0},        // empty ring: nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "readPos " << c.readPos << " used " << c.used);
        MakeRing(8, c.readPos, c.used);
        std::memcpy(file_->store.ring, "01234567", 8);
        char out[16] = {};
        uint8_t* destination = reinterpret_cast<uint8_t*>(out);
        int32_t wanted = c.wanted;
        uint64_t offset = 1000;
        netrill::TakeFromRing(file_, &destination, &wanted, &offset);
        const size_t taken = std::strlen(c.taken);
        EXPECT_EQ(std::string(out, taken), c.taken);
        EXPECT_EQ(destination, reinterpret_cast<uint8_t*>(out) + taken);
        EXPECT_EQ(wanted, c.wanted - static_cast<int32_t>(taken));
        EXPECT_EQ(offset, 1000 + taken);
        EXPECT_EQ(file_->store.ringReadPos, c.readPosAfter);
        EXPECT_EQ(file_->store.ringUsed, c.usedAfter);
        netrill::FreeStorage(file_);
    }
}

TEST_F(StorageTest, RingCarriesAStreamInOrderAcrossManyWraps) {
    MakeRing(7, 0, 0);
    std::string source, sink;
    for (int i = 0; i < 1000; ++i) source.push_back(static_cast<char>('A' + i % 53));
    size_t next = 0;
    for (int step = 0; sink.size() < source.size(); ++step) {
        int32_t n = static_cast<int32_t>(std::min<size_t>(1 + step % 5, source.size() - next));
        const uint8_t* from = reinterpret_cast<const uint8_t*>(source.data() + next);
        ASSERT_EQ(netrill::StoreReceived(file_, &from, &n), netrill::Result::Ok);
        next = static_cast<size_t>(from - reinterpret_cast<const uint8_t*>(source.data()));
        char out[8];
        uint8_t* to = reinterpret_cast<uint8_t*>(out);
        int32_t wanted = 1 + step % 4;
        uint64_t offset = 0;
        netrill::TakeFromRing(file_, &to, &wanted, &offset);
        sink.append(out, offset);
        ASSERT_LE(file_->store.ringUsed, 7);
    }
    EXPECT_EQ(sink, source);
}

TEST_F(StorageTest, DelegatedStoresCountTowardsTheEnd) {
    file_->useKestrel = 1;
    file_->fileMode = 1;
    netrill::SetBodyLength(file_, 100);
    ASSERT_TRUE(netrill::ChooseStorage(file_));
    std::string data(100, 'x');
    const uint8_t* source = nullptr;
    int32_t n = 99;
    ASSERT_EQ(Store(data.c_str(), &n, &source), netrill::Result::Ok);
    EXPECT_EQ(file_->end.done.load(), 0);
    n = 1;
    ASSERT_EQ(Store(data.c_str(), &n, &source), netrill::Result::Ok);
    EXPECT_EQ(file_->counts.delegatedReceived, 100u);
    EXPECT_EQ(file_->end.done.load(), 1);

    // Of unknown size, the store never ends it.
    netrill::FreeStorage(file_);
    file_->end.done.store(0);
    netrill::SetBodyLength(file_, 0);
    ASSERT_TRUE(netrill::ChooseStorage(file_));
    n = 100;
    ASSERT_EQ(Store(data.c_str(), &n, &source), netrill::Result::Ok);
    EXPECT_EQ(file_->end.done.load(), 0);
}

// One line of the kernel's account of the mapping that holds `address` in
// /proc/self/smaps: the line that starts with `key`; empty when none.
std::string MappingLine(const void* address, const std::string& key) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') != std::string::npos) {
            inside = from <= at && at < to;
        } else if (inside && line.rfind(key, 0) == 0) {
            return line;
        }
    }
    return {};
}

// Whether the mapping was advised to take large pages ("hg" in its flags).
bool AdvisedLargePages(const void* address) { return MappingLine(address, "VmFlags:").find(" hg") != std::string::npos; }

// The bytes in memory of the mappings that hold any of [begin, end): a
// block advised to take large pages may lie in several.
uint64_t ResidentBytes(const uint8_t* begin, const uint8_t* end) {
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    uint64_t total = 0;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') != std::string::npos) {
            inside = from < reinterpret_cast<uintptr_t>(end) && reinterpret_cast<uintptr_t>(begin) < to;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            std::istringstream rss(line.substr(4));
            uint64_t kib = 0;
            rss >> kib;
            total += kib * 1024;
        }
    }
    return total;
}

// Every RAM buffer is advised to take large pages, however many are held at
// once: with its pages made ready ahead of the writes, a hundred buffers
// filled side by side no longer stall one another's faults.
TEST_F(StorageTest, EveryRamBufferTakesLargePages) {
    constexpr uint32_t Length = 8 << 20;  // spans whole large pages wherever it lies
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no large pages here";
    std::vector<HttpFile*> files;
    for (int i = 0; i < 5; ++i) {
        HttpFile* file = netrill::CreateHttpFile("http://127.0.0.1/");
        ASSERT_NE(file, nullptr);
        files.push_back(file);
        file->fileMode = 1;
        file->framing.contentLength = Length;
        ASSERT_TRUE(netrill::ChooseStorage(file));
        ASSERT_EQ(file->store.kind, netrill::StoreKind::Ram);
        EXPECT_TRUE(AdvisedLargePages(file->store.ramBuffer + (4 << 20))) << "buffer " << i;
    }
    for (HttpFile* file : files) {
        netrill::FreeStorage(file);
        netrill::FreeHttpFile(file);
    }
}

// The worker makes a RAM buffer's pages ready a step ahead of what it
// writes, and no further: the first store brings a step of them into memory,
// not the whole buffer, and the writes within that step bring no more.
TEST_F(StorageTest, ARamBufferIsMadeReadyAStepAheadOfTheWrites) {
    constexpr uint32_t Length = 64 << 20;
    // The test aid would write every fresh byte, and so bring every page in.
    Host().SetFillPatterns(false);
    file_->settings.config[netrill::RowTmpFileThreshold].value = static_cast<int32_t>(Length);
    file_->fileMode = 1;
    file_->framing.contentLength = Length;
    netrill::FreeStorage(file_);
    ASSERT_TRUE(netrill::ChooseStorage(file_));
    uint8_t* buffer = file_->store.ramBuffer;
    ASSERT_EQ(file_->store.kind, netrill::StoreKind::Ram);
    // Large pages or not, malloc's own bookkeeping is all that is in memory yet.
    ASSERT_LT(ResidentBytes(buffer, buffer + Length), 4u << 20);

    const std::string data(100, 'r');
    const uint8_t* source = nullptr;
    int32_t n = 100;
    ASSERT_EQ(Store(data.c_str(), &n, &source), netrill::Result::Ok);
    const uint64_t afterFirst = ResidentBytes(buffer, buffer + Length);
    EXPECT_GE(afterFirst, netrill::RamPreparedStep);
    EXPECT_LT(afterFirst, Length / 4);
    EXPECT_EQ(file_->store.ramPrepared, netrill::RamPreparedStep);

    // Up to the step: nothing new. Past it: the next step.
    netrill::PrepareRamAhead(file_, netrill::RamPreparedStep);
    EXPECT_EQ(file_->store.ramPrepared, netrill::RamPreparedStep);
    netrill::PrepareRamAhead(file_, netrill::RamPreparedStep + 1);
    EXPECT_EQ(file_->store.ramPrepared, 2 * netrill::RamPreparedStep);
    EXPECT_GE(ResidentBytes(buffer, buffer + Length), 2 * netrill::RamPreparedStep);
    // Never past the buffer's end.
    netrill::PrepareRamAhead(file_, uint64_t{Length} * 2);
    EXPECT_EQ(file_->store.ramPrepared, Length);
    EXPECT_GE(ResidentBytes(buffer, buffer + Length), uint64_t{Length});
    EXPECT_EQ(std::memcmp(buffer, data.data(), data.size()), 0);
}

}  // namespace
