// The opener's socket library handle and a connection made through it, for
// the transport tests; everything they hold is given back before the leak
// checks run.
#pragma once

#include <chrono>

#include "base/plugin_state.h"
#include "net/clock.h"
#include "net/connection.h"
#include "net/setup.h"
#include "support/loopback.h"
#include "support/netrill_fixture.h"
#include "support/sleep.h"

namespace netrill_test {

class NetTest : public NetrillTest {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        NetrillTest::SetUp();
        ASSERT_TRUE(netrill::OpenSocketLibrary(&socketBase_, &socketIface_));
    }

    void TearDown() override {
        DropClient();
        netrill::CloseSocketLibrary(&socketBase_, &socketIface_);
        NetrillTest::TearDown();
    }

    // Destroys the connection the fixture holds, if any.
    void DropClient() {
        netrill::ConnectionDestroy(client_);
        client_ = nullptr;
    }

    // The limit of a connect, as the "timeout" setting gives it.
    void SetTimeout(uint32_t ms) { timeoutMs_ = ms; }

    // Connects to `host`:port under the timeout; null with the reason in reason_.
    netrill::TcpConnection* ConnectTo(const char* host, uint16_t port) {
        return netrill::ConnectToHost(host, port, socketIface_, netrill::Peer::Server,
                                      netrill::DeadlineAfterMilliseconds(timeoutMs_), reason_, sizeof reason_);
    }

    // Connects to a loopback port; the fixture holds the connection.
    netrill::TcpConnection* ConnectAndHold(uint16_t port) {
        client_ = ConnectTo("127.0.0.1", port);
        return client_;
    }

    static double MillisecondsSince(Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    platform::Library* socketBase_ = nullptr;
    platform::Interface* socketIface_ = nullptr;
    netrill::TcpConnection* client_ = nullptr;
    uint32_t timeoutMs_ = 10000;  // the setting's default
    char reason_[512] = {};
};

}  // namespace netrill_test
