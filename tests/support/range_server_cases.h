// The range-serving server as the far-seek tests set it up, direct and
// through kestrel alike.
#pragma once

#include <string>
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

// The closed ranges (bytes=K-Q, as "K-Q") the request heads asked for, in order.
inline std::vector<std::string> ClosedRanges(const std::vector<std::string>& requests) {
    std::vector<std::string> closed;
    for (const std::string& head : requests) {
        const size_t at = head.find("\r\nRange: bytes=");
        if (at == std::string::npos) continue;
        const size_t from = at + sizeof "\r\nRange: bytes=" - 1;
        const std::string range = head.substr(from, head.find("\r\n", from) - from);
        if (!range.empty() && range.back() != '-') closed.push_back(range);
    }
    return closed;
}

}  // namespace netrill_test
