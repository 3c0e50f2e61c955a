// Files opened through the host with the real kestrel loaded, as Orvale
// would: kestrel.opx before netrill.opx, which looks for it when it starts.
#pragma once

#include <cstdlib>
#include <string>

#include "fileio/file_fixture.h"

namespace netrill_test {

// kestrel trusts the test server's own CA while this lives: it reads
// CURL_CA_BUNDLE as each transfer opens, as the curl command does.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& file) { ::setenv("CURL_CA_BUNDLE", file.c_str(), 1); }
    ~TrustedCa() { ::unsetenv("CURL_CA_BUNDLE"); }
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
};

class KestrelFileTest : public FileTest {
protected:
    static void SetUpTestSuite() {
        orvale::Host& host = orvale::Host::Instance();
        if (host.Find("kestrel") == nullptr) {
            ASSERT_EQ(host.Find("netrill"), nullptr) << "netrill looks for kestrel when it starts";
            std::string error;
            ASSERT_NE(host.Load(orvale::Host::PluginPath("kestrel.opx"), &error), nullptr) << error;
        }
        FileTest::SetUpTestSuite();
    }
};

}  // namespace netrill_test
