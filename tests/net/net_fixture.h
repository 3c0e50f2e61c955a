// A file record with the opener's socket library handle, for the transport
// tests; everything it holds is given back before the leak checks run.
#pragma once

#include <chrono>

#include "base/plugin_state.h"
#include "net/connection.h"
#include "net/setup.h"
#include "record/http_file.h"
#include "support/loopback.h"
#include "support/netrill_fixture.h"

namespace netrill_test {

class NetTest : public NetrillTest {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        NetrillTest::SetUp();
        file_ = netrill::CreateHttpFile("http://127.0.0.1/");
        ASSERT_NE(nullptr, file_);
        ASSERT_TRUE(netrill::OpenSocketLibrary(file_));
        file_->openerSocketBase = file_->socketBase;
        file_->openerSocketIface = file_->socketIface;
    }

    void TearDown() override {
        if (file_ != nullptr) {
            DropClient();
            // The worker's handle, if a test made one, then the opener's.
            if (file_->socketIface != file_->openerSocketIface) netrill::CloseSocketLibrary(file_);
            file_->socketBase = nullptr;
            file_->socketIface = nullptr;
            netrill::CloseOpenerSocketLibrary(file_);
            netrill::FreeHttpFile(file_);
            file_ = nullptr;
        }
        NetrillTest::TearDown();
    }

    // What CloseClient does: the connection, then its ClientInfo.
    void DropClient() {
        if (file_->client == nullptr) return;
        netrill::ConnectionDestroy(file_, file_->client->conn);
        netrill::host::Free(file_->client);
        file_->client = nullptr;
    }

    void SetTimeout(int32_t ms) { file_->config[netrill::RowTimeout].value = ms; }

    // Connects to a loopback port and attaches the connection to the file.
    netrill::TcpConnection* ConnectAndAttach(uint16_t port) {
        netrill::TcpConnection* conn = netrill::ConnectToHost(file_, "127.0.0.1", port);
        if (conn == nullptr || !netrill::AttachConnection(file_, conn)) return nullptr;
        return conn;
    }

    static double MillisecondsSince(Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    netrill::HttpFile* file_ = nullptr;
};

}  // namespace netrill_test
