// The range-serving server as the far-seek tests set it up, direct and
// through kestrel alike.
#pragma once

#include <vector>

#include "loopback/body_server.h"

namespace netrill_test {

// Byte ranges, a strong ETag and kept connections: a far read may fetch its
// part.
inline netrill_tools::BodyServer::Options RangeServer() {
    return {.validator = netrill_tools::BodyServer::Validator::ETag,
            .acceptRanges = true,
            .honourRange = true,
            .keepAlive = true};
}

// First answers that cannot tie a part to themselves: a far seek waits for
// the transfer.
struct NoPartsCase {
    const char* name;
    netrill_tools::BodyServer::Options options;
};
inline std::vector<NoPartsCase> NoPartsCases() {
    return {
        {"no ranges", {.validator = netrill_tools::BodyServer::Validator::ETag}},
        {"no validator", {.acceptRanges = true, .honourRange = true}},
    };
}

}  // namespace netrill_test
