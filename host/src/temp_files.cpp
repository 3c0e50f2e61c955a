// Temporary files: TempFileName makes a fresh file and gives its name,
// DeleteTempFile removes it. Files "in RAM" go to /dev/shm.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "host_state.h"

namespace orvale {
namespace {

constexpr size_t TempNameSize = 1024;  // the buffer a plugin hands over
constexpr char RamDirectory[] = "/dev/shm";

bool IsWritableDirectory(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

std::string DiskDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return "/tmp";
}

// The file is created here, exclusively, so that no two calls can give the
// same name even while earlier files are still in use. Null when the path
// would not fit or the file cannot be made.
char* TempFileName(char* buffer, int32_t inRam) {
    std::string directory = inRam == 1 && IsWritableDirectory(RamDirectory) ? RamDirectory : DiskDirectory();
    std::string pattern = directory + "/orvale-XXXXXX";
    if (pattern.size() >= TempNameSize) return nullptr;
    char name[TempNameSize];
    std::memcpy(name, pattern.c_str(), pattern.size() + 1);
    int fd = ::mkstemp(name);
    if (fd < 0) return nullptr;
    ::close(fd);
    std::memcpy(buffer, name, pattern.size() + 1);
    Host::State& state = TheState();
    std::lock_guard<std::mutex> lock(state.recordLock);
    state.tempFiles.insert(name);
    return buffer;
}

// 1 when the file was removed, 0 otherwise.
int32_t DeleteTempFile(const char* name) {
    if (name == nullptr) return 0;
    int32_t removed = ::unlink(name) == 0 ? 1 : 0;
    Host::State& state = TheState();
    std::lock_guard<std::mutex> lock(state.recordLock);
    state.tempFiles.erase(name);
    return removed;
}

}  // namespace

void FillFileServices(FileServices* files) {
    files->DeleteTempFile = &DeleteTempFile;
    files->TempFileName = &TempFileName;
}

}  // namespace orvale
