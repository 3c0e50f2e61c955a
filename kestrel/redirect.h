// Redirects, followed by kestrel itself rather than by libcurl: each hop is a
// request of its own, sent through the proxy its own URL calls for
// (proxy_choice.h), with the credentials of the URL opened only where they
// belong.
#pragma once

#include <curl/curl.h>

#include "transfer.h"

namespace kestrel {

// Hands libcurl the proxy for a request to `url`, or "" for none, and an
// empty no-proxy list, so that libcurl applies that choice as it is and
// reads nothing from the environment. False when memory is short.
bool RouteRequest(Transfer* t, const char* url);

// A final head that asks to be redirected (a 3xx with a Location), while
// redirects are followed and the request is no resume: its body is dropped
// and the Location followed once the answer ends. False, the transfer
// failed with libcurl's words, when the most redirects were followed already.
bool BeginRedirect(Transfer* t);

// The redirect's answer ended with `code`: on success the same handle is
// sent to the Location, made absolute by libcurl, through that URL's proxy.
// A Location that is no URL, or of a scheme a redirect may not lead to
// (anything but http and https), fails the transfer; a failed answer ends
// it as any request does (EndRequest).
void FollowRedirect(Transfer* t, CURLcode code);

// Clears what one request of a transfer knew, before the next one on the
// same handle: its head, its words, its progress.
void ResetRequest(Transfer* t);

}  // namespace kestrel
