// Following an open's URL through its redirects.
#include "exchange/conversation.h"

#include <cstring>

#include "base/plugin_state.h"
#include "http/head_reader.h"
#include "http/target.h"
#include "http/url.h"

namespace netrill {
namespace {

char* AllocText(size_t size, const char* label) {
    return static_cast<char*>(host::Alloc(size, host::Clear::No, label));
}

}  // namespace

Conversation::Conversation(const ConversationSettings& settings, ReasonText* reason)
    : settings_(settings), reason_(reason) {}

Conversation::~Conversation() {
    FreeRouteTexts(&texts_);
    for (char* text : {escapedUrl_, decodedUrl_, lineBuffer_, location_, secure_}) host::Free(text);
}

// The request text and the working URL. A script's file name is no URL yet:
// every byte with a meaning of its own in a URL is escaped. With "encoded"
// the name is a URL as a person writes it, already percent-encoded: it goes
// out as written, with only the bytes that cannot stand in a request line
// escaped, so "%20" stays "%20" and an escaped "/" stays inside its part; the
// server part is split from the URL as written, so a control byte there is
// refused rather than escaped. A name whose scheme itself is escaped is
// decoded once first.
bool Conversation::PrepareTexts() {
    const char* url = settings_.url;
    const size_t length = std::strlen(url);
    escapedUrl_ = AllocText(3 * length + 2, "location");
    if (escapedUrl_ == nullptr) return false;
    if (!settings_.encoded) {
        EscapeUrl(url, escapedUrl_);
        workingUrl_ = url;
    } else {
        const char* written = url;
        if (HasEscapedPrefix(url)) {
            decodedUrl_ = AllocText(length + 1, "workbuf3");
            if (decodedUrl_ == nullptr || !DecodeUrl(url, decodedUrl_)) return false;
            written = decodedUrl_;
        }
        EscapeRequestLineBytes(written, escapedUrl_);
        workingUrl_ = written;
    }
    lineBuffer_ = AllocText(HeadLineSize, "workbuf1");
    location_ = AllocText(HeadLineSize, "workbuf2");
    return lineBuffer_ != nullptr && location_ != nullptr;
}

// Makes the Location, resolved against the request it answers, the next URL;
// an https:// one ends the conversation for whoever fetches it.
bool Conversation::FollowRedirect(End* end) {
    if (redirects_ >= MaxRedirects) {
        reason_->Give("more than five redirects");
        return false;
    }
    char* next = nullptr;
    const LocationResult resolved = ResolveLocation(texts_.absoluteUrl, location_, &next);
    FreeRouteTexts(&texts_);
    if (resolved == LocationResult::Secure) {
        secure_ = next;
        redirects_ += 1;
        *end = End::Secure;
        return false;
    }
    if (resolved != LocationResult::Ok) {
        reason_->Give("cannot follow the redirect: the Location %s", LocationResultText(resolved));
        return false;
    }
    char* shown = AllocText(3 * std::strlen(next) + MaskGrowth + 1, "shownurl");
    if (shown == nullptr) {
        host::Free(next);
        reason_->Give("out of memory");
        return false;
    }
    MaskPassword(next, shown);
    Trace("redirect to %s", shown);
    host::Free(shown);
    host::Free(escapedUrl_);
    escapedUrl_ = next;
    // The next answer's Location lands in location_, so the next URL is the
    // escaped URL itself.
    workingUrl_ = next;
    redirects_ += 1;
    return true;
}

Conversation::End Conversation::Run(AnswerJudge* judge, TcpConnection** client) {
    *client = nullptr;
    if (!PrepareTexts()) {
        reason_->Give("out of memory, or a \"%%\" without a hexadecimal digit after it in the URL");
        return End::Failed;
    }
    Ask ask;
    ask.userAgent = settings_.userAgent;
    ask.range = settings_.range;
    ask.keep = settings_.keepAlive;
    const ExchangeLimits limits{settings_.iface, settings_.timeout, nullptr, lineBuffer_, location_, reason_};
    for (;;) {
        const RouteFrom from{workingUrl_, escapedUrl_, redirects_ == 0 ? "the URL" : "the Location", settings_.proxy,
                             settings_.keepAlive};
        if (!MakeRoute(from, &scope_, &texts_, &route_, reason_)) return End::Failed;
        const Exchanged exchanged = RunExchange(route_, ask, judge, limits);
        *client = exchanged.connection;
        if (exchanged.end != ExchangeEnd::Judged) return End::Failed;
        switch (exchanged.verdict) {
            case Verdict::Take: return End::Taken;
            case Verdict::Redirect: break;
            default: return End::Failed;
        }
        ConnectionDestroy(*client);
        *client = nullptr;
        End end = End::Failed;
        if (!FollowRedirect(&end)) return end;
    }
}

}  // namespace netrill
