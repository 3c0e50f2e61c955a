// Heads cut short over TLS: a peer of the test's own, with the certificate of
// the https test server, answers one request with the bytes of a head that
// does not end and closes cleanly; kestrel fails the open with the direct
// path's words, whatever libcurl makes of the close.
#include <string>

#include "kestrel/kestrel_fixture.h"
#include "kestrel/tls_one_answer.h"
#include "support/https_server.h"

namespace {

using netrill_test::TlsOneAnswer;

class KestrelTlsTest : public netrill_test::KestrelFileTest {};

TEST_F(KestrelTlsTest, AHeadCutShortFailsTheOpen) {
    netrill_test::HttpsServer certificates;
    ASSERT_TRUE(certificates.Running()) << certificates.Error();
    netrill_test::TrustedCa trust(certificates.CaFile());
    for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Len", "HTTP/1.1 200 OK\r\n"}) {
        SCOPED_TRACE(answer);
        TlsOneAnswer peer(certificates, answer);
        std::string reason;
        auto file = plugin_->Open(peer.Url(), {Number("usekestrel", 1), Number("timeout", 2000)}, nullptr,
                                  orvale::OpenModeRead, &reason);
        EXPECT_EQ(file, nullptr);
        EXPECT_NE(reason.find("the connection closed before the response head ended"), std::string::npos)
            << reason << " / " << Host().LastErrorString();
    }
}

}  // namespace
