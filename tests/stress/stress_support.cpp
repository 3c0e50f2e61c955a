/*
 * Builds the replies the stress tests serve and checks what a client reads back against the
 * pattern bytes. BodyReply lays out a 200 reply with a counted or chunked body, and turns a body
 * offset into the byte offset in the whole reply where the server stops sending. CheckedReader
 * keeps its own position in step with the file's, moving it only past bytes it has verified. Probe
 * and SeekBackAndForth then compare the file's seek, stat and end-of-file answers with that
 * position. ResidentKiB and HeapBytesInUse give memory figures for comparing before and after a
 * run.
 */
#include "stress/stress_support.h"

#include <malloc.h>

#include <cstring>
#include <fstream>

#include "base/plugin_state.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace netrill_test {

Reply BodyReply(Framing framing, size_t size, size_t chunkSize, size_t holdAtBody) {
    Reply reply;
    if (framing == Framing::Counted) {
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        // holdAt counts from the reply's first byte, so the header length is added to the body
        // offset: with a header of 40 bytes and holdAtBody 10, holdAt is 50.
        if (holdAtBody != NoHold) reply.holdAt = reply.bytes.size() + holdAtBody;
        reply.bytes += PatternBytes(0, size);
        return reply;
    }
    reply.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < size; at += chunkSize) {
        const size_t n = std::min(chunkSize, size - at);
        const std::string chunk = Chunk(PatternBytes(at, n));
        // Only the chunk whose data holds body byte holdAtBody sets holdAt, so at most one chunk
        // matches.
        if (holdAtBody != NoHold && holdAtBody >= at && holdAtBody < at + n) {
            // Taking the n data bytes and the two bytes after them away from the chunk leaves its
            // size line. With chunkSize 5000 and holdAtBody 7000, the second chunk (at 5000)
            // matches, and holdAt is the bytes before it plus its size line plus 2000.
            const size_t sizeLine = chunk.size() - n - 2;
            reply.holdAt = reply.bytes.size() + sizeLine + (holdAtBody - at);
        }
        reply.bytes += chunk;
    }
    // The zero-size chunk with its blank line ends the chunked body.
    reply.bytes += "0\r\n\r\n";
    return reply;
}

bool CheckedReader::Read(uint32_t count, int32_t piece) {
    std::string buffer(static_cast<size_t>(piece), '\0');
    while (count > 0) {
        // Each read asks for the smaller of what is left and piece: count 7000 with piece 3000
        // asks for 3000, 3000, then 1000 when the reads come back full.
        const int32_t want = static_cast<int32_t>(std::min<uint32_t>(count, static_cast<uint32_t>(piece)));
        const int32_t got = netrill::ReadFile(file_, buffer.data(), want);
        // A 0 (end) or negative (error) before count bytes arrive is a failure; only the negative
        // case adds the host's last error.
        if (got <= 0) {
            ADD_FAILURE() << "FRead gave " << got << " at " << position_ << ", " << count << " bytes short"
                          << (got < 0 ? ": " + orvale::Host::Instance().LastErrorString() : "");
            return false;
        }
        // A read may return fewer bytes than asked, so the pattern is taken at position_ for
        // exactly got bytes.
        if (buffer.compare(0, static_cast<size_t>(got), PatternBytes(position_, static_cast<size_t>(got))) != 0) {
            ADD_FAILURE() << "wrong bytes in the " << got << " read at " << position_;
            return false;
        }
        // position_ moves only past verified bytes, so it stays equal to the offset the file
        // should be at.
        position_ += static_cast<uint32_t>(got);
        count -= static_cast<uint32_t>(got);
    }
    return true;
}

bool CheckedReader::ReadToTheEnd(int32_t piece) {
    // Reads exactly the bytes left, then one more read must give 0, not more data or an error.
    if (!Read(total_ - position_, piece)) return false;
    char byte;
    const int32_t last = netrill::ReadFile(file_, &byte, 1);
    EXPECT_EQ(last, 0) << "at the end: " << orvale::Host::Instance().LastErrorString();
    return last == 0;
}

bool CheckedReader::GetC() {
    const int32_t c = netrill::GetCharacter(file_);
    if (c != PatternByte(position_)) {
        ADD_FAILURE() << "FGetC gave " << c << " at " << position_;
        return false;
    }
    ++position_;
    return true;
}

void CheckedReader::Probe(Mode mode, Framing framing) {
    // A seek of 0 from the current position must report position_ without moving.
    EXPECT_EQ(netrill::SeekFile(file_, 0, orvale::SeekCurrent), position_);
    orvale::FileStatus status{};
    EXPECT_EQ(netrill::StatFile(file_, 0, &status), 1);
    const bool sized = mode == Mode::File && framing == Framing::Counted;
    // The size is known only in file mode with a Content-Length body; every other case must report
    // -1.
    EXPECT_EQ(status.size, sized ? static_cast<int32_t>(total_) : -1);
    EXPECT_EQ(status.name, file_->request.url);
    orvale::FileStatus copied{};
    // With the copy flag, the name must match the URL's text but be a separate string, freed here
    // with the host's Free.
    EXPECT_EQ(netrill::StatFile(file_, orvale::StatFlagCopyName, &copied), 1);
    ASSERT_NE(copied.name, nullptr);
    EXPECT_STREQ(copied.name, file_->request.url);
    EXPECT_NE(copied.name, file_->request.url);
    netrill::host::Free(const_cast<char*>(copied.name));

    const int32_t eof = netrill::EndOfFile(file_);
    // A counted body reports end exactly from total_ on; a chunked one must report no end in
    // stream mode, or before total_ in file mode.
    if (framing == Framing::Counted) {
        EXPECT_EQ(eof, position_ >= total_ ? 1 : 0) << "FEof at " << position_;
    } else if (mode == Mode::Stream || position_ < total_) {
        EXPECT_EQ(eof, 0) << "FEof at " << position_;
    }
    // In stream mode a seek to the current position succeeds, one byte ahead fails, and seeking
    // from the end fails.
    if (mode == Mode::Stream) {
        EXPECT_EQ(netrill::SeekFile(file_, position_, orvale::SeekBeginning), position_);
        EXPECT_EQ(netrill::SeekFile(file_, position_ + 1, orvale::SeekBeginning), -1);
        EXPECT_EQ(netrill::SeekFile(file_, 0, orvale::SeekEnd), -1);
    } else if (framing == Framing::Counted) {
        // SeekFile gives the position held before the move: seeking to the end gives position_,
        // and seeking back then gives total_, where the end was.
        EXPECT_EQ(netrill::SeekFile(file_, 0, orvale::SeekEnd), position_);
        EXPECT_EQ(netrill::SeekFile(file_, position_, orvale::SeekBeginning), total_);
    } else {
        // A chunked body in file mode has no known size, so seeking from its end fails.
        EXPECT_EQ(netrill::SeekFile(file_, 0, orvale::SeekEnd), -1);
    }
}

void CheckedReader::SeekBackAndForth(uint32_t offset) {
    const uint32_t here = position_;
    // offset must not be past here, since here - offset is unsigned.
    EXPECT_EQ(netrill::SeekFile(file_, offset, orvale::SeekBeginning), here);
    position_ = offset;
    // Reads at most 64 bytes: offset 100 with here 130 reads 30.
    Read(std::min<uint32_t>(64, here - offset), 64);
    // Seeking back returns the position the read left, the one held before the move.
    EXPECT_EQ(netrill::SeekFile(file_, here, orvale::SeekBeginning), position_);
    position_ = here;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // strtol skips the spaces after "VmRSS:" and stops at the "kB" unit; -1 when no such line
        // is found.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer its allocator serves the program, so its own count is asked; otherwise
    // glibc's mallinfo2 gives uordblks, the bytes in allocated blocks.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace netrill_test
