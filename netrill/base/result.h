// What a step of a download came to: Ok, or one value for each way it can
// fail, so that no two failures share a value and no field is needed to tell
// them apart. Only words reach Orvale for these (the reasons of a failed open
// or read); its error numbers are the settings' results (host_errors.h).
#pragma once

#include <cstdint>

namespace netrill {

enum class Result : uint8_t {
    Ok,
    // The connection.
    SendFailed,        // a send failed, took nothing, timed out, or a stop came
    SendCount,         // the bytes sent differ from the bytes asked
    ReceiveFailed,     // a receive failed with the system's error number
    ReceiveTimeout,    // nothing came within the timeout
    ConnectionClosed,  // the peer closed the connection
    // The response head.
    MalformedStatusLine,  // a line that is no status line
    LineTooLong,          // a status or header line past its buffer
    HeadTooLarge,         // past 1 MiB or 10000 lines
    NulInHead,            // a NUL byte in a line of the head
    TransferEncoding,     // a Transfer-Encoding neither chunked nor identity
    // The body's framing.
    MalformedChunkLine,  // a chunk-size line that is no size
    ChunkLineTooLong,    // a chunk-size line past its buffer
    ChunkTooLong,        // a chunk's data not followed by its line break
    PartEndedShort,      // a chunked part's last chunk came before its range's end
    PartTooLong,         // a chunked part brings more than its range
    PartRefused,         // a part of a body fetched by its range could not be had (the note says why)
    // The store.
    Overrun,     // more than the destination or the store can take
    ShortWrite,  // a short write to the temporary file
    // kestrel reported an error of its own (its number is kept beside).
    Kestrel,
};

// Orvale's error number for a result, as the original system numbered its
// failures (several share one): what a message shows for a failure it has no
// words of its own for. 0 for Ok.
constexpr int32_t HostNumberOf(Result result) {
    switch (result) {
        case Result::Ok: return 0;
        case Result::SendFailed:
        case Result::ReceiveFailed: return 1410;
        case Result::SendCount: return 1420;
        case Result::ReceiveTimeout: return 1422;
        case Result::ConnectionClosed: return 1423;
        case Result::MalformedStatusLine:
        case Result::MalformedChunkLine:
        case Result::HeadTooLarge: return 1418;
        case Result::LineTooLong:
        case Result::ChunkLineTooLong:
        case Result::Overrun: return 1000;
        case Result::NulInHead: return 1424;
        case Result::TransferEncoding: return 1419;
        case Result::ChunkTooLong: return 1425;
        case Result::PartEndedShort: return 1426;
        case Result::PartTooLong: return 1427;
        case Result::PartRefused: return 1428;
        case Result::ShortWrite: return 1005;
        case Result::Kestrel: break;
    }
    return -1;
}

}  // namespace netrill
