// Files opened through the host with the real kestrel loaded, as Orvale
// would: kestrel.opx before netrill.opx, which looks for it when it starts.
#pragma once

#include <string>

#include "fileio/file_fixture.h"

namespace netrill_test {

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
