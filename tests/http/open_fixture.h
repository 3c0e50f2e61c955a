// Opening URLs through FOpen against scripted servers: the fixture shared by
// the http tests.
#pragma once

#include <string>

#include "fileio/fileio.h"
#include "orvale/records.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"

class OpenTest : public NetrillTest {
protected:
    void SetUp() override {
        NetrillTest::SetUp();
        SetSetting("timeout", 2000);
    }
    static netrill::HttpFile* Open(const std::string& url, orvale::TagItem* tags = nullptr) {
        return static_cast<netrill::HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, tags));
    }
    // The text the last failed open gave the host.
    static std::string Reason() { return Host().LastErrorString(); }
    static int32_t SizeOf(netrill::HttpFile* file) {
        orvale::FileStatus status{};
        netrill::StatFile(file, 0, &status);
        return status.size;
    }
};

// "http://127.0.0.1:<port>" for a server's port.
inline std::string Origin(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
