// The response head and the body after it, read through the connection's
// transport table with a transport that serves the input in pieces of sizes
// the input chooses, then reports the close. Before a piece it may also say
// "not ready" (what a receive that does not wait says when no byte is there),
// as often as the input chooses. Whatever the pieces, the status,
// the head's fields, the Location, the body's bytes and every result must be
// those of the same bytes served in one piece.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "http/body_parser.h"
#include "http/head_reader.h"
#include "http/ranges.h"
#include "net/clock.h"
#include "net/connection.h"

namespace {

constexpr size_t MaxPieceSizes = 8;
// A piece's byte: the low six bits give its size less one; the top bit asks
// for a "not ready" before it.
constexpr uint8_t PieceSizeMask = 0x3f;
constexpr uint8_t NotReadyFirst = 0x80;

struct Piece {
    uint32_t size;
    bool notReadyFirst;
};
constexpr uint32_t MaxBodyBytes = 65536;

struct Served {
    const uint8_t* data;
    size_t size;
    size_t offset;
    std::vector<Piece> pieces;  // cycled; empty: as much as the buffer takes
    size_t next;
    bool notReadySaid;  // the current piece's "not ready" was given
};

int32_t ServePiece(netrill::TcpConnection*, void* userData, uint8_t* data, uint32_t size, int32_t* count,
                   netrill::Deadline) {
    auto* served = static_cast<Served*>(userData);
    // Pieces cycle; the close counts as a piece too, and may be "not ready" first.
    const Piece* piece = served->pieces.empty() ? nullptr : &served->pieces[served->next % served->pieces.size()];
    if (piece != nullptr && piece->notReadyFirst && !served->notReadySaid) {
        served->notReadySaid = true;
        return netrill::TransportTimeout;
    }
    if (served->offset == served->size) return netrill::TransportClosed;
    size_t n = served->size - served->offset;
    if (n > size) n = size;
    if (piece != nullptr && n > piece->size) n = piece->size;
    served->next += 1;
    served->notReadySaid = false;
    std::memcpy(data, served->data + served->offset, n);
    served->offset += n;
    *count = static_cast<int32_t>(n);
    return netrill::TransportOk;
}

// Results as numbers: netrill::Result's own values, 0 for Ok, -1 for a step not taken.
struct Outcome {
    int32_t statusCode = 0;
    int32_t status = -1;
    int32_t headCode = -1;
    netrill::HeadFields fields{};
    std::string location;
    int32_t bodyCode = -1;
    std::string body;
};

// The body after the head, through the same parser and receive loop as the
// head's lines.
void ReadBody(netrill::TcpConnection* conn, Outcome* out) {
    netrill::BodyParser parser;
    if (out->fields.chunked != 0) {
        // The chunks' bytes go nowhere here; the body parser's own fuzzing
        // compares them. What counts is how the transfer ends.
        netrill::BodyParserInit(&parser, netrill::TransferChunked, 0, nullptr, 0);
        out->bodyCode =
            static_cast<int32_t>(netrill::ParseFromConnection(conn, &parser, netrill::Deadline::Unlimited()));
        return;
    }
    const uint32_t count =
        out->fields.contentLength < MaxBodyBytes ? static_cast<uint32_t>(out->fields.contentLength) : MaxBodyBytes;
    std::vector<uint8_t> body(count + 1, 0);
    netrill::BodyParserInit(&parser, netrill::TransferBytes, count, body.data(), count);
    out->bodyCode = static_cast<int32_t>(netrill::ParseFromConnection(conn, &parser, netrill::Deadline::Unlimited()));
    out->body.assign(reinterpret_cast<const char*>(body.data()), count);
}

Outcome Run(const uint8_t* data, size_t size, const std::vector<Piece>& pieces) {
    Served served{data, size, 0, pieces, 0, false};
    auto* conn = new netrill::TcpConnection{};
    conn->socket = -1;
    conn->releasedId = -1;
    conn->ops = {&served, nullptr, ServePiece, nullptr};
    conn->receive.ops = &conn->ops;

    Outcome out;
    std::vector<char> lineBuffer(netrill::HeadLineSize), location(netrill::HeadLineSize);
    netrill::HeadReader reader(conn, netrill::Deadline::Unlimited(), lineBuffer.data(), location.data());
    netrill::ResponseHead head;
    out.statusCode = static_cast<int32_t>(reader.ReadStatus(&head));
    out.status = head.status;
    if (out.statusCode == 0) {
        out.headCode = static_cast<int32_t>(reader.ReadHeaderLines(&head));
        out.fields = head.fields;
        FUZZ_CHECK(std::memchr(location.data(), 0, location.size()) != nullptr);
        out.location = location.data();
    }
    if (out.headCode == 0) ReadBody(conn, &out);

    delete conn;
    return out;
}

// Whether two heads' resuming fields are the same; what the first keeps must
// have passed its reader.
bool SameRangeFields(const netrill::RangeFields& a, const netrill::RangeFields& b) {
    const netrill::ContentRange& range = a.contentRange;
    if (a.contentRangeState == netrill::FieldState::Kept && range.form == netrill::RangeForm::Satisfied) {
        FUZZ_CHECK(range.first <= range.last && (!range.totalKnown || range.last < range.total));
    }
    char tag[netrill::EntityTagSize];
    if (a.entityTagState == netrill::FieldState::Kept) {
        FUZZ_CHECK(netrill::ParseEntityTag(a.entityTag, std::strlen(a.entityTag), tag) ==
                   netrill::EntityTagKind::Strong);
    }
    if (a.lastModifiedState == netrill::FieldState::Kept) {
        FUZZ_CHECK(netrill::IsHttpDate(a.lastModified, std::strlen(a.lastModified)));
    }
    const netrill::ContentRange& other = b.contentRange;
    return a.contentRangeState == b.contentRangeState && range.form == other.form && range.first == other.first &&
           range.last == other.last && range.total == other.total && range.totalKnown == other.totalKnown &&
           a.entityTagState == b.entityTagState && std::strcmp(a.entityTag, b.entityTag) == 0 &&
           a.lastModifiedState == b.lastModifiedState && std::strcmp(a.lastModified, b.lastModified) == 0 &&
           a.byteRanges == b.byteRanges && a.spacedField == b.spacedField;
}

}  // namespace

// The input is a count of pieces, a byte for each, then the bytes served.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartPlugin();
    const size_t blocksBefore = fuzz::LiveHostBlocks();
    fuzz::Input input(data, size);
    std::vector<Piece> pieces;
    const size_t pieceCount = 1 + input.Byte() % MaxPieceSizes;
    for (size_t i = 0; i < pieceCount; ++i) {
        const uint8_t byte = input.Byte();
        pieces.push_back({1u + (byte & PieceSizeMask), (byte & NotReadyFirst) != 0});
    }

    const Outcome whole = Run(input.Rest(), input.Left(), {});
    const Outcome split = Run(input.Rest(), input.Left(), pieces);
    FUZZ_CHECK(whole.statusCode == split.statusCode && whole.status == split.status);
    FUZZ_CHECK(whole.headCode == split.headCode);
    FUZZ_CHECK(whole.fields.contentLength == split.fields.contentLength);
    FUZZ_CHECK(whole.fields.lengthGiven == split.fields.lengthGiven);
    FUZZ_CHECK(whole.fields.lengthMalformed == split.fields.lengthMalformed);
    FUZZ_CHECK(whole.fields.lengthsDisagree == split.fields.lengthsDisagree);
    FUZZ_CHECK(whole.fields.spacedField == split.fields.spacedField);
    FUZZ_CHECK(whole.fields.chunked == split.fields.chunked);
    FUZZ_CHECK(SameRangeFields(whole.fields.ranges, split.fields.ranges));
    // A length is a number up to 2^63 - 1; two different ones are never both taken.
    FUZZ_CHECK(whole.fields.contentLength <= static_cast<uint64_t>(INT64_MAX));
    if (whole.fields.lengthsDisagree) FUZZ_CHECK(whole.fields.lengthGiven);
    FUZZ_CHECK(whole.location == split.location);
    FUZZ_CHECK(whole.bodyCode == split.bodyCode);
    if (whole.bodyCode == 0) FUZZ_CHECK(whole.body == split.body);
    // A status that was read is a three-digit code.
    if (whole.statusCode == 0) FUZZ_CHECK(whole.status >= 100 && whole.status <= 599);
    FUZZ_CHECK(fuzz::LiveHostBlocks() == blocksBefore);
    return 0;
}
