#include "local_file.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrel {
namespace {

// The decoded path of a file:// URL; null (with the reason) when the URL
// names a remote host, cannot be parsed, or its path holds a NUL byte.
char* LocalPath(const char* url, bool encoded, char* reason, size_t reasonSize) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        std::snprintf(reason, reasonSize, "out of memory");
        return nullptr;
    }
    char* escapedPath = nullptr;
    char* path = nullptr;
    CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url, encoded ? 0 : CURLU_URLENCODE);
    if (code == CURLUE_OK) code = curl_url_get(parsed, CURLUPART_PATH, &escapedPath, 0);
    if (code != CURLUE_OK) {
        std::snprintf(reason, reasonSize, "%s", curl_url_strerror(code));
    } else {
        int length = 0;
        path = curl_easy_unescape(nullptr, escapedPath, 0, &length);
        if (path != nullptr && std::strlen(path) != static_cast<size_t>(length)) {
            curl_free(path);
            path = nullptr;
        }
        if (path == nullptr) std::snprintf(reason, reasonSize, "the file name holds a NUL byte");
    }
    curl_free(escapedPath);
    curl_url_cleanup(parsed);
    return path;
}

}  // namespace

bool OpenLocalFile(const char* url, bool encoded, LocalFile* file, char* reason, size_t reasonSize) {
    char* path = LocalPath(url, encoded, reason, reasonSize);
    if (path == nullptr) return false;
    // Without O_NONBLOCK the open of a pipe would wait for its writer.
    file->fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat status {};
    if (file->fd < 0 || ::fstat(file->fd, &status) != 0) {
        std::snprintf(reason, reasonSize, "cannot open %s: %s", path, std::strerror(errno));
    } else if (S_ISDIR(status.st_mode)) {
        std::snprintf(reason, reasonSize, "%s is a directory", path);
    } else {
        file->size = S_ISREG(status.st_mode) ? static_cast<int64_t>(status.st_size) : 0;
        file->regular = S_ISREG(status.st_mode);
        file->pipe = S_ISFIFO(status.st_mode);
        curl_free(path);
        return true;
    }
    curl_free(path);
    CloseLocalFile(file);
    return false;
}

LocalRead ReadLocalFile(LocalFile* file, uint8_t* out, size_t room, int waitMs, size_t* count, char* reason,
                        size_t reasonSize) {
    *count = 0;
    pollfd p{file->fd, POLLIN, 0};
    if (!file->regular && ::poll(&p, 1, waitMs) < 0) p.revents = 0;
    const ssize_t n = ::read(file->fd, out, room);
    if (n > 0) {
        *count = static_cast<size_t>(n);
        file->received = true;
        return LocalRead::Bytes;
    }
    // A pipe without a writer reads as ended, also before its writer came.
    // Only a byte that came, or the hang-up of a writer that came after the
    // open, tells that the writer has gone.
    if (n == 0)
        return !file->pipe || file->received || (p.revents & POLLHUP) != 0 ? LocalRead::End : LocalRead::NothingYet;
    if (errno == EAGAIN || errno == EINTR) return LocalRead::NothingYet;
    std::snprintf(reason, reasonSize, "cannot read the file: %s", std::strerror(errno));
    return LocalRead::Failed;
}

bool SeekLocalFile(LocalFile* file, uint64_t offset, char* reason, size_t reasonSize) {
    if (offset <= static_cast<uint64_t>(INT64_MAX) && ::lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) >= 0) {
        return true;
    }
    std::snprintf(reason, reasonSize, "cannot seek to byte %llu: %s", static_cast<unsigned long long>(offset),
                  std::strerror(errno));
    return false;
}

void CloseLocalFile(LocalFile* file) {
    if (file->fd >= 0) ::close(file->fd);
    file->fd = -1;
}

}  // namespace kestrel
