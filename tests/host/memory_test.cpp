// HostAlloc/HostFree: the account of live blocks by label and the two ways a
// test makes allocations fail.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "orvale/host.h"

namespace {

using orvale::Host;

class HostMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.ResetAllocationFaults();
        host.SetFillPatterns(true);
        before = host.LiveBlocksByLabel();
    }
    void TearDown() override {
        host.ResetAllocationFaults();
        host.SetFillPatterns(false);
        EXPECT_EQ(before, host.LiveBlocksByLabel());
    }

    void* Alloc(size_t size, int32_t clear, const char* label) {
        return host.Api()->system->HostAlloc(size, clear, label);
    }
    void Free(void* block) { host.Api()->system->HostFree(block); }

    Host& host = Host::Instance();
    std::map<std::string, size_t> before;
};

// LiveBlocks() with no label counts across all labels, so this test works from the total live
// before it rather than assuming zero.
TEST_F(HostMemoryTest, CountsLiveBlocksByLabel) {
    size_t total = host.LiveBlocks();
    void* file1 = Alloc(100, 1, "httpfile");
    void* file2 = Alloc(100, 1, "httpfile");
    void* tcp = Alloc(40, 0, "tcp");
    ASSERT_NE(nullptr, file1);
    ASSERT_NE(nullptr, file2);
    ASSERT_NE(nullptr, tcp);
    EXPECT_EQ(2u, host.LiveBlocks("httpfile"));
    EXPECT_EQ(1u, host.LiveBlocks("tcp"));
    EXPECT_EQ(0u, host.LiveBlocks("iobuf"));
    EXPECT_EQ(total + 3, host.LiveBlocks());
    EXPECT_EQ(2u, host.LiveBlocksByLabel()["httpfile"]);

    Free(file1);
    EXPECT_EQ(1u, host.LiveBlocks("httpfile"));
    Free(tcp);
    Free(file2);
    Free(nullptr);  // nothing
    EXPECT_EQ(total, host.LiveBlocks());
    // A label whose count falls to zero is dropped from the map, not kept with a zero entry.
    EXPECT_EQ(0u, host.LiveBlocksByLabel().count("httpfile"));
}

TEST_F(HostMemoryTest, ClearFlagZeroesAndOnlyIt) {
    constexpr size_t size = 256;
    auto* cleared = static_cast<unsigned char*>(Alloc(size, 1, "buffer"));
    auto* fresh = static_cast<unsigned char*>(Alloc(size, 0, "buffer"));
    ASSERT_NE(nullptr, cleared);
    ASSERT_NE(nullptr, fresh);
    std::vector<unsigned char> zero(size, 0);
    EXPECT_EQ(0, std::memcmp(cleared, zero.data(), size));
    // With the test aid on, a block without the clear flag is not zero, so a
    // plugin that forgets the flag fails its tests.
    EXPECT_EQ(std::vector<unsigned char>(fresh, fresh + size), std::vector<unsigned char>(size, 0xA5));
    Free(cleared);
    Free(fresh);
}

TEST_F(HostMemoryTest, FailsOnlyTheNthAllocation) {
    // For each n from 1 to 4, only call n of the six fails: with n = 3 the results are block,
    // block, null, block, block, block. The null is pushed and freed too, since freeing null does
    // nothing.
    for (uint64_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("n = " + std::to_string(n));
        // The reset also zeroes AllocationCount and FailedAllocationCount, which is why they read
        // 6 and 1 on every pass.
        host.ResetAllocationFaults();
        host.FailNthAllocation(n);
        std::vector<void*> blocks;
        for (uint64_t call = 1; call <= 6; ++call) {
            void* block = Alloc(16, 0, "workbuf1");
            EXPECT_EQ(call == n, block == nullptr) << "call " << call;
            blocks.push_back(block);
        }
        EXPECT_EQ(6u, host.AllocationCount());
        EXPECT_EQ(1u, host.FailedAllocationCount());
        for (void* block : blocks) Free(block);
    }
}

TEST_F(HostMemoryTest, NthCountsFromWhenItIsArmed) {
    // This block is made before arming, so counting starts at FailNthAllocation: of the two later
    // calls the second fails, not the first.
    void* early = Alloc(8, 0, "host");
    host.FailNthAllocation(2);
    void* first = Alloc(8, 0, "host");
    void* second = Alloc(8, 0, "host");
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, second);
    Free(early);
    Free(first);
}

TEST_F(HostMemoryTest, FailsFromTheNthAllocationOnUntilReset) {
    void* early = Alloc(8, 0, "host");  // made before the switch: not counted towards n
    host.FailAllocationsFrom(3);
    std::vector<void*> blocks;
    for (int call = 1; call <= 6; ++call) {
        void* block = Alloc(16, 0, "workbuf1");
        // Armed with 3, calls 3 through 6 all fail, four failures in all, and the fault holds
        // until ResetAllocationFaults clears it.
        EXPECT_EQ(call >= 3, block == nullptr) << "call " << call;
        blocks.push_back(block);
    }
    EXPECT_EQ(4u, host.FailedAllocationCount());
    host.ResetAllocationFaults();
    void* after = Alloc(16, 0, "workbuf1");
    EXPECT_NE(nullptr, after);
    blocks.push_back(after);
    blocks.push_back(early);
    for (void* block : blocks) Free(block);
}

TEST_F(HostMemoryTest, FailsEveryAllocationOfALabelUntilReset) {
    // Both labels fail at once, and other labels are untouched. A refused block adds nothing to
    // its label's live count but counts as a failure, three in all.
    host.FailAllocationsLabelled("tcp");
    host.FailAllocationsLabelled("iobuf");
    EXPECT_EQ(nullptr, Alloc(40, 1, "tcp"));
    EXPECT_EQ(nullptr, Alloc(40, 1, "tcp"));
    EXPECT_EQ(nullptr, Alloc(40, 1, "iobuf"));
    void* other = Alloc(40, 1, "clientinfo");
    EXPECT_NE(nullptr, other);
    EXPECT_EQ(0u, host.LiveBlocks("tcp"));
    EXPECT_EQ(3u, host.FailedAllocationCount());

    host.ResetAllocationFaults();
    void* tcp = Alloc(40, 1, "tcp");
    EXPECT_NE(nullptr, tcp);
    // Reads 1 because the reset also zeroed the count raised by the four calls before it.
    EXPECT_EQ(1u, host.AllocationCount());
    Free(tcp);
    Free(other);
}

// Each thread has its own label and frees its oldest block on rounds 2, 5, …, 497, 166 frees, then
// frees the 334 it still holds. LiveBlocks is read while other threads write. SetUp zeroed the
// counter, so exactly 2000 allocations are expected.
TEST_F(HostMemoryTest, AccountsAllocationsFromManyThreads) {
    constexpr int threads = 4;
    constexpr int rounds = 500;
    const char* labels[threads] = {"iobuf", "buffer", "streambuf", "location"};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<void*> held;
            for (int i = 0; i < rounds; ++i) {
                held.push_back(Alloc(32 + i % 64, i % 2, labels[t]));
                if (i % 3 == 2) {
                    Free(held.front());
                    held.erase(held.begin());
                }
                (void)host.LiveBlocks(labels[t]);
            }
            for (void* block : held) Free(block);
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(static_cast<uint64_t>(threads * rounds), host.AllocationCount());
    for (const char* label : labels) EXPECT_EQ(0u, host.LiveBlocks(label));
}

TEST(HostMemoryDeathTest, FreeingABlockTwiceAborts) {
    // The threadsafe style runs the death statement in a newly started copy of the test binary.
    // The second HostFree must abort with a message containing the quoted text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* system = Host::Instance().Api()->system;
    EXPECT_DEATH(
        {
            void* block = system->HostAlloc(8, 0, "buffer");
            system->HostFree(block);
            system->HostFree(block);
        },
        "HostFree of unknown block");
}

}  // namespace
