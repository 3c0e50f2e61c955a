// An open's requests: the URL as the request line writes it, then one
// exchange after another through the redirects, to the answer taken, to a
// failure, or to a Location on https://, which this client does not fetch.
#pragma once

#include <cstdint>

#include "base/trace.h"
#include "exchange/exchange.h"
#include "exchange/route.h"

namespace netrill {

// The redirects one open follows at most, kestrel's included.
constexpr int MaxRedirects = 5;

struct ConversationSettings {
    const char* url;  // the name opened
    bool encoded;     // "encoded": the name is a URL already percent-encoded
    const char* userAgent;
    ProxyChoice proxy;
    bool keepAlive;
    const char* range;  // the Range of every request; null: the whole body
    platform::Interface* iface;
    uint32_t timeout;
};

class Conversation {
public:
    enum class End { Taken, Secure, Failed };

    // `reason` receives why it failed.
    Conversation(const ConversationSettings& settings, ReasonText* reason);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Runs the requests, `judge` judging each answer. *client is the
    // connection of the last answer, the caller's whatever the end (null when
    // there is none): on Taken the body follows on it.
    End Run(AnswerJudge* judge, TcpConnection** client);

    // On Taken: the route the answer came by (valid while this lives).
    const Route& TakenRoute() const { return route_; }
    // On Secure: the https:// Location, resolved (valid while this lives).
    const char* SecureLocation() const { return secure_; }
    // The redirects followed, an https:// one included.
    int Redirects() const { return redirects_; }

private:
    bool PrepareTexts();
    bool FollowRedirect(End* end);

    ConversationSettings settings_;
    ReasonText* reason_;
    char* escapedUrl_ = nullptr;  // the working URL as the request line writes it ("location")
    const char* workingUrl_ = nullptr;
    char* decodedUrl_ = nullptr;  // with "encoded", a name escaped as a whole, decoded ("workbuf3")
    char* lineBuffer_ = nullptr;  // head lines ("workbuf1")
    char* location_ = nullptr;    // the Location of the last answer ("workbuf2")
    char* secure_ = nullptr;
    RouteTexts texts_{};
    Route route_{};
    CredentialScope scope_{};
    int redirects_ = 0;
};

}  // namespace netrill
