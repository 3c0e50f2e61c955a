// What the stress tests share: replies for the concurrent server (a counted
// or chunked body of pattern bytes, optionally held back from a body offset),
// a reader that checks every byte it gets against the pattern, and the
// process's memory figures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fileio/fileio.h"
#include "orvale/host.h"
#include "platform/platform.h"
#include "plugin/entry.h"
#include "record/http_file.h"
#include "support/concurrent_server.h"
#include "support/scripted_server.h"

namespace netrill_test {

enum class Framing { Counted, Chunked };
enum class Mode { File, Stream };

inline const char* Name(Framing framing) { return framing == Framing::Counted ? "counted" : "chunked"; }
inline const char* Name(Mode mode) { return mode == Mode::File ? "file mode" : "stream mode"; }

constexpr size_t NoHold = Reply::NoHold;

// A 200 reply with `size` pattern bytes, counted or in chunks of `chunkSize`;
// the server holds back everything from body byte `holdAtBody` on.
Reply BodyReply(Framing framing, size_t size, size_t chunkSize = 5000, size_t holdAtBody = NoHold);

inline netrill::HttpFile* OpenUrl(const std::string& url) {
    return static_cast<netrill::HttpFile*>(netrill::FOpen(url.c_str(), orvale::OpenModeRead, nullptr));
}

// Reads through FRead and FGetC, checking each byte against the pattern at
// the position it was read from.
class CheckedReader {
public:
    CheckedReader(netrill::HttpFile* file, uint32_t total) : file_(file), total_(total) {}
    uint32_t Position() const { return position_; }
    // Reads exactly `count` bytes in reads of at most `piece`; false (with a
    // failure recorded) when a read ended short or a byte was wrong.
    bool Read(uint32_t count, int32_t piece = 3000);
    // Reads to the end; true when it ended clean (0) at the body's size.
    bool ReadToTheEnd(int32_t piece = 3000);
    // One byte through FGetC.
    bool GetC();
    // FSeek and FStat with both flags and FEof, at the current position, each
    // checked against the position and what is known of the body.
    void Probe(Mode mode, Framing framing);
    // In file mode: seek back to `offset`, read a few bytes there, check them,
    // and return to where the reader was.
    void SeekBackAndForth(uint32_t offset);

private:
    netrill::HttpFile* file_;
    uint32_t total_;
    uint32_t position_ = 0;
};

// The process's resident size, from /proc/self.
long ResidentKiB();
// Bytes the allocator has handed out and not taken back.
size_t HeapBytesInUse();

}  // namespace netrill_test
