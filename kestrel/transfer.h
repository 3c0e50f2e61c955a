// A transfer as kestrel keeps it: its handles, its buffer of bytes not read
// yet, how it ended, and what its offset and resumes have reached. The
// plugin's entry points (table.cpp) drive it; transfer_end.cpp decides
// what each request's end means.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "local_file.h"
#include "proxy_choice.h"
#include "response_head.h"

namespace kestrel {

struct SharedCache;  // what transfers share (shared_cache.h)

struct Transfer {
    SharedCache* cache = nullptr;  // null: nothing shared
    CURLM* multi = nullptr;
    CURL* easy = nullptr;  // null for a file:// transfer
    LocalFile local;       // a file:// transfer's file
    bool isLocal = false;
    uint8_t* buffer = nullptr;  // received bytes not read yet: [readPos, fill)
    size_t capacity = 0;
    size_t readPos = 0;
    size_t fill = 0;
    bool paused = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    // Why the transfer failed: libcurl's words (its error buffer, or a local
    // file's), or kestrel's own, which come first.
    char errorText[CURL_ERROR_SIZE] = {};
    char ownText[CURL_ERROR_SIZE] = {};
    int32_t* statusWord = nullptr;  // the open list's status word, when given
    // The idle timeout: no byte (head or body) for this long ends the
    // transfer; 0 waits forever. A paused transfer waits for its reader, not
    // for the server, and does not count as idle.
    uint32_t timeoutMs = 0;
    std::chrono::steady_clock::time_point lastProgress;
    curl_off_t progressSeen = 0;
    curl_off_t localReceived = 0;
    // A response head has begun and not ended: a silence then is named as
    // one in the head. `interim` tells that the head under way is a 1xx one,
    // which another head follows.
    bool inHead = false;
    bool interim = false;

    // Offsets and resumes, over http and https. Each request's final head
    // is judged before its body is taken: the first against the offset, a
    // resume against the first answer.
    uint64_t offset = 0;
    bool rangesOnly = false;
    bool failErrors = true;
    bool follow = true;
    bool verbose = false;
    // Redirects are followed here, one request each, so that each request
    // has the proxy of its own URL (redirect.h). The settings are copies,
    // owned by the transfer; `origin` is the URL opened, whose credentials
    // go to its own scheme, host and port only.
    ProxySettings proxies;
    CURLU* origin = nullptr;
    long maxRedirects = 0;     // -1: no bound
    long redirects = 0;        // followed so far
    bool redirecting = false;  // this request's answer is a redirect followed: its body is dropped
    int32_t retries = 0;       // resumes allowed in all
    int32_t attempts = 0;      // resumes made
    // Resumes in a row that failed or stored nothing, which the wait before
    // the next grows with, and where the body stood when the last began.
    int32_t failedInRow = 0;
    uint64_t positionAtResume = 0;
    ResponseHead head;      // the head being read
    bool judged = false;    // the first answer was judged: what follows is known
    bool answered = false;  // this request's answer was taken: its body is content
    bool resuming = false;  // this request is a resume
    uint64_t position = 0;  // the resource's byte that the next body byte is
    uint64_t drop = 0;      // body bytes still to drop before the content
    // A part must bring exactly its range, whatever frames it.
    bool partCounted = false;
    uint64_t partLeft = 0;
    FirstAnswer first;  // the first answer's size, total and validator
    // A part of a version an earlier transfer answered (KestrelTagPart):
    // `first` is that answer, given, and every request, the first one too,
    // asks for the bytes from `position` to `partLast` and is judged as a
    // resume of it.
    bool part = false;
    uint64_t partLast = 0;
    bool retryPending = false;
    std::chrono::steady_clock::time_point retryAt;
    char earlyText[CURL_ERROR_SIZE] = {};    // why the body last ended early
    char lastFailure[CURL_ERROR_SIZE] = {};  // why the last resume got no answer; "" once one did
    curl_slist* headers = nullptr;           // a resume's If-Range
};

// Ends the transfer with `code` and kestrel's own words for it.
[[gnu::format(printf, 3, 4)]] void Fail(Transfer* t, CURLcode code, const char* format, ...);

}  // namespace kestrel
