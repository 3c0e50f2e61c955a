// Following a redirect: the Location libcurl made absolute is checked for
// its scheme, stripped of credentials that would leave the server they were
// given for, and sent on the same easy handle, which keeps its connections.
#include "redirect.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "transfer_end.h"

namespace kestrel {
namespace {

// The schemes a redirect may lead to: a server's answer must not reach into
// other protocols or the local files.
bool MayRedirectTo(const char* scheme) { return strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0; }

bool SamePart(CURLU* a, CURLU* b, CURLUPart part) {
    char* first = nullptr;
    char* second = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    const bool same = curl_url_get(a, part, &first, flags) == CURLUE_OK &&
                      curl_url_get(b, part, &second, flags) == CURLUE_OK && strcasecmp(first, second) == 0;
    curl_free(first);
    curl_free(second);
    return same;
}

// Whether `next` is the server the transfer was opened for: the same
// scheme, host and port.
bool SameServer(CURLU* origin, CURLU* next) {
    return origin != nullptr && SamePart(origin, next, CURLUPART_SCHEME) && SamePart(origin, next, CURLUPART_HOST) &&
           SamePart(origin, next, CURLUPART_PORT);
}

// The credentials of the URL opened go to its own server only, on every
// hop that returns there; a hop elsewhere carries none, not even any its
// Location names. False when memory is short.
bool KeepCredentialsHome(CURLU* origin, CURLU* next) {
    if (!SameServer(origin, next)) {
        return curl_url_set(next, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
               curl_url_set(next, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK;
    }
    char* user = nullptr;
    if (curl_url_get(next, CURLUPART_USER, &user, 0) == CURLUE_OK) {
        curl_free(user);
        return true;
    }
    bool ok = true;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        char* text = nullptr;
        if (curl_url_get(origin, part, &text, 0) == CURLUE_OK)
            ok = ok && curl_url_set(next, part, text, 0) == CURLUE_OK;
        curl_free(text);
    }
    return ok;
}

// Sends the handle to `url`, the next hop.
void Restart(Transfer* t, const char* url) {
    curl_multi_remove_handle(t->multi, t->easy);
    ResetRequest(t);
    ++t->redirects;
    if (curl_easy_setopt(t->easy, CURLOPT_URL, url) != CURLE_OK || !RouteRequest(t, url) ||
        curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
        Fail(t, CURLE_OUT_OF_MEMORY, "the redirect could not be followed: out of memory");
    }
}

}  // namespace

bool RouteRequest(Transfer* t, const char* url) {
    const size_t size = std::strlen(url) + 1;
    char* host = static_cast<char*>(std::malloc(size));
    if (host == nullptr) return false;
    const char* proxy = ChooseProxy(t->proxies, url, host, size);
    const bool ok = curl_easy_setopt(t->easy, CURLOPT_PROXY, proxy) == CURLE_OK &&
                    curl_easy_setopt(t->easy, CURLOPT_NOPROXY, "") == CURLE_OK;
    std::free(host);
    return ok;
}

bool BeginRedirect(Transfer* t) {
    if (t->maxRedirects >= 0 && t->redirects >= t->maxRedirects) {
        Fail(t, CURLE_TOO_MANY_REDIRECTS, "Maximum (%ld) redirects followed", t->maxRedirects);
        return false;
    }
    t->redirecting = true;
    return true;
}

void FollowRedirect(Transfer* t, CURLcode code) {
    if (code != CURLE_OK) {
        EndRequest(t, code);
        return;
    }
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    CURLU* next = curl_url();
    if (next == nullptr) {
        Fail(t, CURLE_OUT_OF_MEMORY, "the redirect could not be followed: out of memory");
        return;
    }
    char* scheme = nullptr;
    char* url = nullptr;
    if (location == nullptr || curl_url_set(next, CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(next, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        Fail(t, CURLE_URL_MALFORMAT, "The redirect target URL could not be parsed");
    } else if (!MayRedirectTo(scheme)) {
        Fail(t, CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"%s\" not supported or disabled in libcurl", scheme);
    } else if (!KeepCredentialsHome(t->origin, next) || curl_url_get(next, CURLUPART_URL, &url, 0) != CURLUE_OK) {
        Fail(t, CURLE_OUT_OF_MEMORY, "the redirect could not be followed: out of memory");
    } else {
        Restart(t, url);
    }
    curl_free(url);
    curl_free(scheme);
    curl_url_cleanup(next);
}

void ResetRequest(Transfer* t) {
    t->redirecting = false;
    t->inHead = t->interim = false;
    t->errorText[0] = t->ownText[0] = '\0';
    t->progressSeen = -1;
    t->lastProgress = std::chrono::steady_clock::now();
}

}  // namespace kestrel
