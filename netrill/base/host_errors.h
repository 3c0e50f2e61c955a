// Result codes with fixed meanings: Orvale's error numbers, which the plugin's
// operations return (0 is success). Never renumber.
#pragma once

#include <cstdint>

namespace netrill {

enum HostError : int32_t {
    ErrNone = 0,
    ErrOverrun = 1000,           // data overrun their buffer
    ErrShortWrite = 1005,        // short write to the temporary file
    ErrTextForNumber = 1024,     // a text came for a numeric setting
    ErrNotNumberOrString = 1055, // SetConfig's value is neither number nor string
    ErrNumberForText = 1197,     // a number came for a text setting
    ErrUnknownSetting = 1222,    // the tag names no setting
    ErrSendFailed = 1410,        // a send failed, took nothing, or timed out
    ErrReceiveFailed = 1410,     // a receive failed with the system's error number
    ErrMalformed = 1418,         // a malformed status line or chunk-size line
    ErrHeadTooLarge = 1418,      // a response head past 1 MiB or 10000 lines
    ErrTransferEncoding = 1419,  // Transfer-Encoding neither chunked nor identity
    ErrSendCount = 1420,         // bytes sent differ from bytes asked
    ErrReceiveTimeout = 1422,    // receive timed out
    ErrConnectionClosed = 1423,  // connection closed
    ErrNulInHead = 1424,         // a NUL byte in a line of the response head
    ErrChunkTooLong = 1425,      // a chunk's data is not followed by its line break
    ErrPartEndedShort = 1426,    // a chunked part's last chunk came before its range's end
    ErrPartTooLong = 1427,       // a chunked part brings more than its range
};

}  // namespace netrill
