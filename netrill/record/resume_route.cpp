// A resume route is one block: the record, then the texts it points at.
#include "record/resume_route.h"

#include <cstring>
#include <new>

#include "base/plugin_state.h"

namespace netrill {
namespace {

size_t TextSize(const char* text) { return text != nullptr ? std::strlen(text) + 1 : 0; }

// Copies `text` to *cursor and moves the cursor past it; null stays null.
const char* Place(const char* text, char** cursor) {
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = *cursor;
    std::memcpy(copy, text, size);
    *cursor += size;
    return copy;
}

}  // namespace

// Sizes the block as the record plus each non-null text with its NUL; for example, a peerHost of
// "a.b" (4 bytes) and a target of "/" (2 bytes), all else null, asks for sizeof(ResumeRoute) + 6
// bytes.
ResumeRoute* CopyResumeRoute(const ResumeRoute& route) {
    const char* const texts[] = {route.peerHost,          route.target,           route.hostHeader,
                                 route.auth.user,         route.auth.password,    route.proxyAuth.user,
                                 route.proxyAuth.password, route.validator};
    size_t size = sizeof(ResumeRoute);
    for (const char* text : texts) size += TextSize(text);
    void* block = host::Alloc(size, host::Clear::Yes, "resumeroute");
    if (block == nullptr) return nullptr;
    // Copies the plain fields (port, peer, kinds, total); its text pointers still point into
    // `route` until each is replaced below.
    auto* copy = new (block) ResumeRoute(route);
    // Texts go right behind the record, in the order the size was summed, so the cursor ends
    // exactly at the block's end.
    char* cursor = static_cast<char*>(block) + sizeof(ResumeRoute);
    copy->peerHost = Place(route.peerHost, &cursor);
    copy->target = Place(route.target, &cursor);
    copy->hostHeader = Place(route.hostHeader, &cursor);
    copy->auth.user = Place(route.auth.user, &cursor);
    copy->auth.password = Place(route.auth.password, &cursor);
    copy->proxyAuth.user = Place(route.proxyAuth.user, &cursor);
    copy->proxyAuth.password = Place(route.proxyAuth.password, &cursor);
    copy->validator = Place(route.validator, &cursor);
    return copy;
}

// The texts share the record's block, so one Free releases them all.
void FreeResumeRoute(ResumeRoute* route) { host::Free(route); }

}  // namespace netrill
