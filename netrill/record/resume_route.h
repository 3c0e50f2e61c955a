// Where a download goes back to when its connection ends early, and what the
// request there says: the route and texts of the request whose answer the
// file took, kept beyond the open for the worker.
#pragma once

#include <cstdint>

#include "http/partial_answer.h"
#include "http/request.h"
#include "net/setup.h"

namespace netrill {

struct ResumeRoute {
    const char* peerHost;  // the server, or the proxy the request went through
    uint16_t peerPort;
    Peer peer;
    const char* target;      // the request target as the first request wrote it
    const char* hostHeader;  // the Host header's value
    Credentials auth;        // the credentials that went with it, if any
    Credentials proxyAuth;
    // The If-Range value: the strong entity tag (with its quotes) or the
    // strong Last-Modified date of the answer taken; null (None) when the
    // server only said it takes byte ranges.
    const char* validator;
    ValidatorKind validatorKind;
    // The resource's whole length, the part before the offset included; 0
    // with totalKnown false when the answer did not tell it.
    uint64_t total;
    bool totalKnown;
};

// A copy of `route` in one host block ("resumeroute"), every text it points
// at copied behind the record; null when memory is short.
ResumeRoute* CopyResumeRoute(const ResumeRoute& route);
// Frees a route made by CopyResumeRoute; null: nothing.
void FreeResumeRoute(ResumeRoute* route);

}  // namespace netrill
