// The platform's events: a raise before the wait is kept, a wait ends on a
// raise from another thread or at its limit; and the wait on a socket or an
// event together, which ends on incoming bytes, a closing peer or a raise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "loopback.h"
#include "platform/platform.h"

using namespace platform;
using netrill_test::LoopbackAddress;
using netrill_test::SocketLibrary;
using netrill_tools::LoopbackListener;

namespace {

struct EventDeleter {
    void operator()(Event* event) const { DeleteEvent(event); }
};
using EventPtr = std::unique_ptr<Event, EventDeleter>;

TEST(Events, ARaiseBeforeTheWaitIsNotLost) {
    EventPtr event(CreateEvent());
    ASSERT_NE(event, nullptr);
    const uint64_t seen = EventCount(event.get());
    RaiseEvent(event.get());
    // No limit: a lost raise would block this test for ever.
    EXPECT_TRUE(WaitEvent(event.get(), seen, -1));
    EXPECT_EQ(EventCount(event.get()), seen + 1);
}

TEST(Events, AWaitEndsWhenAnotherThreadRaises) {
    EventPtr event(CreateEvent());
    const uint64_t seen = EventCount(event.get());
    std::thread raiser([&] { RaiseEvent(event.get()); });
    EXPECT_TRUE(WaitEvent(event.get(), seen, -1));
    raiser.join();
}

TEST(Events, AWaitWithoutARaiseEndsAtItsLimit) {
    EventPtr event(CreateEvent());
    EXPECT_FALSE(WaitEvent(event.get(), EventCount(event.get()), 2000));
}

class SocketOrEvent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library.Iface(), nullptr);
        ASSERT_NE(event, nullptr);
        fd = Socket(library.Iface(), SockAF_INET, SockSOCK_STREAM, 0);
        SocketAddressIn address = LoopbackAddress(listener.Port());
        ASSERT_EQ(Connect(library.Iface(), fd, &address, sizeof address), 0);
        peer = listener.Accept().Release();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        CloseSocket(library.Iface(), fd);
        ::close(peer);
    }

    SocketLibrary library;
    LoopbackListener listener;
    EventPtr event{CreateEvent()};
    int32_t fd = -1;
    int peer = -1;
    bool ready = false, raised = false;
};

TEST_F(SocketOrEvent, EndsOnARaiseFromAnotherThread) {
    const uint64_t seen = EventCount(event.get());
    std::thread raiser([&] { RaiseEvent(event.get()); });
    ASSERT_EQ(WaitSocketOrEvent(library.Iface(), fd, true, false, event.get(), seen, -1, &ready, &raised), 0);
    raiser.join();
    EXPECT_TRUE(raised);
    EXPECT_FALSE(ready);
    // The wake-up was drained: a second wait does not end at once on it.
    EXPECT_EQ(WaitSocketOrEvent(library.Iface(), fd, true, false, event.get(), EventCount(event.get()), 1000, &ready,
                                &raised),
              0);
    EXPECT_FALSE(raised);
    EXPECT_FALSE(ready);
}

TEST_F(SocketOrEvent, EndsOnIncomingBytes) {
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    ASSERT_EQ(
        WaitSocketOrEvent(library.Iface(), fd, true, false, event.get(), EventCount(event.get()), -1, &ready, &raised),
        0);
    EXPECT_TRUE(ready);
    EXPECT_FALSE(raised);
}

TEST_F(SocketOrEvent, ARaiseBeforeTheWaitEndsItAtOnce) {
    const uint64_t seen = EventCount(event.get());
    RaiseEvent(event.get());
    ASSERT_EQ(WaitSocketOrEvent(library.Iface(), fd, true, false, event.get(), seen, -1, &ready, &raised), 0);
    EXPECT_TRUE(raised);
}

TEST_F(SocketOrEvent, APeerThatClosesCountsAsReady) {
    ::close(peer);
    peer = -1;
    ASSERT_EQ(
        WaitSocketOrEvent(library.Iface(), fd, true, false, event.get(), EventCount(event.get()), -1, &ready, &raised),
        0);
    EXPECT_TRUE(ready);
}

}  // namespace
