// dos.library files over plain descriptors. A handle keeps its own position,
// which Read, Write and Seek share, as dos does; reads and writes are
// positioned calls at it, so a Seek costs no system call and a seek-read-seek
// round costs one read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "internal.h"
#include "platform/faults.h"

namespace platform {

static_assert(DosEIO == EIO && DosENOSPC == ENOSPC);
namespace {

// Owns an open descriptor and closes it when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }

    int Get() const { return fd_; }

private:
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

bool IsDos(Interface* dos) { return detail::LibraryOf(dos, LibraryKind::Dos) != nullptr; }

// As dos keeps IoErr per process, the error of a failed call is kept per thread.
thread_local int32_t lastIoError = 0;

// Writes all of `length` at `offset` unless the system refuses; the bytes written.
int32_t WriteFully(int fd, const char* data, int32_t length, int64_t offset) {
    int32_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lastIoError = n < 0 ? errno : ENOSPC;
            return done > 0 ? done : -1;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

}  // namespace

struct FileHandle {
    Descriptor fd;
    int64_t position = 0;
};

FileHandle* Open(Interface* dos, const char* name, int32_t mode) {
    if (ShouldFail(Fault::FileOpen)) return nullptr;
    if (!IsDos(dos) || !name || mode != MODE_READWRITE) return nullptr;
    int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return new (std::nothrow) FileHandle{Descriptor(fd)};
}

FileHandle* OpenTemporary(Interface* dos, const char* name) {
    if (ShouldFail(Fault::FileOpen)) return nullptr;
    if (!IsDos(dos) || !name) return nullptr;
    // A host may only name the file, so it is made here when it is not there,
    // for its owner alone: it holds a body someone else may not see. A link
    // under the name is not followed, as whoever put it there could point it
    // at any file the process may write.
    int fd = ::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    auto* file = new (std::nothrow) FileHandle{Descriptor(fd)};
    if (file == nullptr) return nullptr;
    // From here on only the handle is used. Without a name the system frees
    // the file with its last descriptor, even when the process is killed. A
    // name that cannot go stays until the owner deletes it.
    if (!ShouldFail(Fault::FileUnlink)) ::unlink(name);
    return file;
}

FileHandle* DuplicateFile(Interface* dos, FileHandle* file) {
    if (ShouldFail(Fault::FileOpen)) return nullptr;
    if (!IsDos(dos) || !file) return nullptr;
    Descriptor copy(::fcntl(file->fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (copy.Get() < 0) return nullptr;
    return new (std::nothrow) FileHandle{std::move(copy)};  // a handle that cannot be made closes the copy
}

void Close(Interface*, FileHandle* file) { delete file; }

int32_t Read(Interface* dos, FileHandle* file, void* buffer, int32_t length) {
    if (ShouldFail(Fault::FileRead)) {
        lastIoError = EIO;
        return -1;
    }
    if (!IsDos(dos) || !file || length < 0 || (!buffer && length > 0)) return -1;
    // dos reads as much as is asked for unless the file ends first.
    auto* out = static_cast<char*>(buffer);
    int32_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(file->fd.Get(), out + done, static_cast<size_t>(length - done),
                            static_cast<off_t>(file->position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lastIoError = errno;
            if (done == 0) return -1;
            break;
        }
        if (n == 0) break;
        done += static_cast<int32_t>(n);
    }
    file->position += done;
    return done;
}

int32_t Write(Interface* dos, FileHandle* file, const void* buffer, int32_t length) {
    if (!IsDos(dos) || !file || length < 0 || (!buffer && length > 0)) return -1;
    // A full disk takes part of the data and then refuses the rest.
    const bool full = ShouldFail(Fault::FileWrite);
    if (full) length /= 2;
    int32_t written =
        length == 0 ? 0 : WriteFully(file->fd.Get(), static_cast<const char*>(buffer), length, file->position);
    if (written > 0) file->position += written;
    if (full) lastIoError = ENOSPC;
    return written;
}

int32_t IoErr(Interface*) { return lastIoError; }

int64_t Seek(Interface* dos, FileHandle* file, int64_t position, int32_t mode) {
    if (!IsDos(dos) || !file) return -1;
    int64_t base;
    switch (mode) {
        case OFFSET_BEGINNING: base = 0; break;
        case OFFSET_CURRENT: base = file->position; break;
        case OFFSET_END: {
            struct stat status;
            if (::fstat(file->fd.Get(), &status) != 0) return -1;
            base = status.st_size;
            break;
        }
        default: return -1;
    }
    if (position < -base || (position > 0 && base > INT64_MAX - position)) return -1;
    const int64_t old = file->position;
    file->position = base + position;
    return old;
}

void Delay(Interface*, int32_t ticks) {
    if (ticks <= 0) return;
    // A tick is a fiftieth of a second: 20 ms.
    const int64_t ms = static_cast<int64_t>(ticks) * 20;
    detail::SleepFor(ms / 1000, (ms % 1000) * 1000000);
}

namespace detail {
void ClearIoError() { lastIoError = 0; }
}  // namespace detail

}  // namespace platform
