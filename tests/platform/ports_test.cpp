// The platform's message ports (queue order, requests and replies across
// threads, waits and signals), cleared memory blocks and semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/faults.h"
#include "platform/platform.h"

using namespace platform;

namespace {

// GetMsg hands back a Message*, and the tests cast it back to Request*; that cast holds only while
// message stays the first member.
struct Request {
    Message message;
    int question;
    int answer;
};

// Value-initialises the record, so answer starts at 0, then sets the port that ReplyMsg sends it
// back to and the whole record's size as the message length.
Request MakeRequest(MsgPort* replyPort, int question) {
    Request r{};
    r.message.replyPort = replyPort;
    r.message.length = sizeof r;
    r.question = question;
    return r;
}

// Each test gets two fresh ports with no fault set: requests are put on port and come back on
// replyPort.
class Ports : public ::testing::Test {
protected:
    void SetUp() override {
        ClearAllFaults();
        port = CreateMsgPort();
        replyPort = CreateMsgPort();
        ASSERT_TRUE(port && replyPort);
    }
    void TearDown() override {
        DeleteMsgPort(port);
        DeleteMsgPort(replyPort);
    }
    MsgPort* port = nullptr;
    MsgPort* replyPort = nullptr;
};

// Interleaving puts and gets must keep arrival order: with a and b queued a comes out, c joins
// behind b, then b and c follow and the empty port gives null again.
TEST_F(Ports, GetMsgGivesOldestFirstThenNull) {
    EXPECT_EQ(GetMsg(port), nullptr);
    Request a = MakeRequest(replyPort, 1), b = MakeRequest(replyPort, 2), c = MakeRequest(replyPort, 3);
    PutMsg(port, &a.message);
    PutMsg(port, &b.message);
    EXPECT_EQ(GetMsg(port), &a.message);
    PutMsg(port, &c.message);
    EXPECT_EQ(GetMsg(port), &b.message);
    EXPECT_EQ(GetMsg(port), &c.message);
    EXPECT_EQ(GetMsg(port), nullptr);
}

// A server thread answers requests; every answer must be the one for its
// question, and the sanitizer sees the records cross threads through the ports.
TEST_F(Ports, RequestAndReplyAcrossThreads) {
    constexpr int kRounds = 500;
    // The server blocks until a request is queued, takes it, doubles the question into answer and
    // replies; ASSERT_NE inside the lambda returns only from the lambda.
    std::thread server([this] {
        for (int i = 0; i < kRounds; ++i) {
            WaitPort(port);
            auto* request = reinterpret_cast<Request*>(GetMsg(port));
            ASSERT_NE(request, nullptr);
            request->answer = request->question * 2;
            ReplyMsg(&request->message);
        }
    });
    // One request is out at a time and it lives on this loop's stack, so the client takes its
    // reply before the record leaves scope; round 7, for instance, must come back with answer 14.
    for (int i = 0; i < kRounds; ++i) {
        Request request = MakeRequest(replyPort, i);
        PutMsg(port, &request.message);
        WaitPort(replyPort);
        ASSERT_EQ(GetMsg(replyPort), &request.message);
        EXPECT_EQ(request.answer, i * 2);
    }
    server.join();
}

TEST_F(Ports, WaitPortBlocksUntilAMessageArrivesAndLeavesItQueued) {
    Request request = MakeRequest(replyPort, 7);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // The sleep lets the main thread reach WaitPort first, and sent is set before PutMsg, so a
        // WaitPort that returned without a message would find sent still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sent = true;
        PutMsg(port, &request.message);
    });
    EXPECT_EQ(WaitPort(port), port);
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(GetMsg(port), &request.message) << "WaitPort must not take the message";
    sender.join();
}

TEST_F(Ports, SignalIsTestedAndClearedWithoutTakingTheMessage) {
    EXPECT_FALSE(TestAndClearPortSignal(port));
    EXPECT_FALSE(TestAndClearPortSignal(port)) << "no message, no signal, however often asked";
    Request request = MakeRequest(replyPort, 1);
    PutMsg(port, &request.message);
    EXPECT_TRUE(TestAndClearPortSignal(port));
    EXPECT_FALSE(TestAndClearPortSignal(port));
    // The message is still there: a wait returns at once.
    EXPECT_EQ(WaitPort(port), port);
    EXPECT_EQ(GetMsg(port), &request.message);
}

TEST_F(Ports, SignalSetFromAnotherThreadIsSeen) {
    Request request = MakeRequest(replyPort, 1);
    // The sender is joined before the check, so the signal is set wholly on another thread and
    // must still be seen here.
    std::thread sender([&] { PutMsg(port, &request.message); });
    sender.join();
    EXPECT_TRUE(TestAndClearPortSignal(port));
    EXPECT_EQ(GetMsg(port), &request.message);
}

TEST_F(Ports, ReplyWithoutReplyPortIsDropped) {
    // With a null reply port ReplyMsg must return without delivering anywhere, so replyPort stays
    // empty.
    Request request = MakeRequest(nullptr, 1);
    ReplyMsg(&request.message);
    EXPECT_EQ(GetMsg(replyPort), nullptr);
}

TEST(Memory, ClearFlagZeroesTheBlock) {
    ClearAllFaults();
    // Dirty a block first so that a reused one would show old bytes.
    auto* dirty = static_cast<unsigned char*>(AllocVec(4096, 0));
    ASSERT_NE(dirty, nullptr);
    for (int i = 0; i < 4096; ++i) dirty[i] = 0xAB;
    FreeVec(dirty);
    // Each byte was set to 0xAB, so any byte the clear missed fails the loop and names its index;
    // FreeVec must also take null.
    auto* block = static_cast<unsigned char*>(AllocVec(4096, MEMF_PUBLIC | MEMF_CLEAR));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
    FreeVec(block);
    FreeVec(nullptr);
}

TEST(Semaphores, HolderMayObtainAgain) {
    ClearAllFaults();
    SignalSemaphore* semaphore = CreateSemaphore();
    ASSERT_NE(semaphore, nullptr);
    std::atomic<bool> otherHasIt{false};
    // Two obtains and one release leave the semaphore held once by this thread; the 30 ms sleep
    // gives the other thread time to get in if the count were wrong.
    ObtainSemaphore(semaphore);
    ObtainSemaphore(semaphore);  // nests; a plain mutex would deadlock here
    std::thread other([&] {
        ObtainSemaphore(semaphore);
        otherHasIt = true;
        ReleaseSemaphore(semaphore);
    });
    ReleaseSemaphore(semaphore);
    // Still held once: the other thread must stay out.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(otherHasIt.load());
    ReleaseSemaphore(semaphore);
    other.join();
    EXPECT_TRUE(otherHasIt.load());
    DeleteSemaphore(semaphore);
}

TEST(Semaphores, KeepThreadsApart) {
    ClearAllFaults();
    SignalSemaphore* semaphore = CreateSemaphore();
    ASSERT_NE(semaphore, nullptr);
    long counter = 0;  // guarded by the semaphore only
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            ObtainSemaphore(semaphore);
            ++counter;
            ReleaseSemaphore(semaphore);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Two threads of 20000 guarded increments make 40000; an increment lost to overlap shows as a
    // smaller count.
    EXPECT_EQ(counter, 40000);
    DeleteSemaphore(semaphore);
}

TEST(Semaphores, CreationFailsWhenMemoryDoes) {
    ClearAllFaults();
    // The AllocVec fault holds until noMemory leaves scope, so creation must return null;
    // DeleteSemaphore must then accept that null.
    ScopedFault noMemory(Fault::AllocVec);
    EXPECT_EQ(CreateSemaphore(), nullptr);
    DeleteSemaphore(nullptr);
}

}  // namespace
