// file:// URLs, read by kestrel itself through one descriptor held for the
// whole transfer. libcurl reads a file in one go and cannot pause, and a pipe
// or a device cannot be reopened to read it in pieces; this reads any of them
// a little at a time, waiting for a pipe's writer without blocking for long.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

struct LocalFile {
    int fd = -1;
    int64_t size = 0;      // a regular file's size; 0 when the system does not tell (a pipe, /proc)
    bool regular = false;  // read at once; anything else is waited for
    bool pipe = false;
    bool received = false;  // a byte has come
};

// Opens the file a file:// URL names; unless `encoded`, bytes that cannot
// stand in a URL are taken as they are. False with the reason in `reason`
// when the URL names no local file or the file cannot be read (a directory
// included).
bool OpenLocalFile(const char* url, bool encoded, LocalFile* file, char* reason, size_t reasonSize);

enum class LocalRead { Bytes, NothingYet, End, Failed };

// Reads at most `room` bytes into `out`, waiting up to `waitMs` for a pipe
// that has nothing yet. Bytes sets `*count`; Failed sets `reason`.
LocalRead ReadLocalFile(LocalFile* file, uint8_t* out, size_t room, int waitMs, size_t* count, char* reason,
                        size_t reasonSize);

// Moves a regular file's reading to byte `offset`; false with the reason.
bool SeekLocalFile(LocalFile* file, uint64_t offset, char* reason, size_t reasonSize);

void CloseLocalFile(LocalFile* file);

}  // namespace kestrel
