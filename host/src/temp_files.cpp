// Temporary files: TempFileName makes a fresh file and gives its name,
// DeleteTempFile removes it. Files "in RAM" go to /dev/shm. A test may ask for
// names alone (SetTempFileNamesOnly), as a host may give them; the plugin then
// makes the file.
//
// A plugin may take a file's name away as soon as it has the file open, so
// that nothing is left behind when its process is killed; the file then lives
// on its descriptors alone. The host therefore deletes only the file it made
// (another may have taken the name since), and counts a nameless file for as
// long as a descriptor of this process holds it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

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

// Whether `name` still stands for the file the host holds open. The held
// descriptor keeps the file's inode from being given to another file.
bool IsTheFile(const std::string& name, const TempFile& file) {
    struct stat named, held;
    return ::stat(name.c_str(), &named) == 0 && ::fstat(file.fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// What this process's descriptors hold open, as the system names it: a
// file whose name is gone shows as "<its old name> (deleted)".
std::set<std::string> OpenFileNames() {
    std::set<std::string> names;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        char target[TempNameSize + 32];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && static_cast<size_t>(n) < sizeof target) names.emplace(target, static_cast<size_t>(n));
    }
    ::closedir(directory);
    return names;
}

// The file is created here, exclusively, so that no two calls can give the
// same name even while earlier files are still in use. Asked for names only,
// the file goes again at once: the name was free a moment ago, and the
// plugin makes the file. Null when the path would not fit or the file cannot
// be made; errno then tells why, and the buffer holds the name that could not
// be made (when it fits), so that a plugin can say where and why.
char* TempFileName(char* buffer, int32_t inRam) {
    std::string directory = inRam == 1 && IsWritableDirectory(RamDirectory) ? RamDirectory : DiskDirectory();
    std::string pattern = directory + "/orvale-XXXXXX";
    if (pattern.size() >= TempNameSize) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char name[TempNameSize];
    std::memcpy(name, pattern.c_str(), pattern.size() + 1);
    int fd = ::mkostemp(name, O_CLOEXEC);
    std::memcpy(buffer, name, pattern.size() + 1);
    if (fd < 0) return nullptr;
    Host::State& state = TheState();
    if (state.tempFileNamesOnly.load(std::memory_order_relaxed)) {
        ::unlink(name);
        ::close(fd);
        fd = -1;
    }
    std::lock_guard<std::mutex> lock(state.recordLock);
    state.tempFiles.insert_or_assign(name, TempFile{fd, false});
    return buffer;
}

// 1 when the file is gone now, 0 for a name the host did not hand out or
// already deleted. Whatever stands under the name now is removed only when it
// is the file the host made: the plugin may have taken the name away, and
// another file may have taken it since. For a name given alone the host has
// no file to compare with, and removes what stands under it, if anything.
int32_t DeleteTempFile(const char* name) {
    if (name == nullptr) return 0;
    Host::State& state = TheState();
    std::lock_guard<std::mutex> lock(state.recordLock);
    auto found = state.tempFiles.find(name);
    if (found == state.tempFiles.end() || found->second.deleted) return 0;
    TempFile& file = found->second;
    bool removed;
    if (file.fd < 0) {
        removed = ::unlink(name) == 0 || errno == ENOENT;
    } else {
        removed = !IsTheFile(found->first, file) || ::unlink(name) == 0;
        ::close(file.fd);
        file.fd = -1;
    }
    file.deleted = true;
    return removed ? 1 : 0;
}

}  // namespace

size_t CountLiveTempFiles(Host::State& state) {
    const std::set<std::string> open = OpenFileNames();
    size_t live = 0;
    for (auto it = state.tempFiles.begin(); it != state.tempFiles.end();) {
        struct stat status;
        const std::string& name = it->first;
        if (!it->second.deleted || ::stat(name.c_str(), &status) == 0 || open.count(name + " (deleted)") != 0) {
            ++live;
            ++it;
        } else {
            it = state.tempFiles.erase(it);
        }
    }
    return live;
}

void FillFileServices(FileServices* files) {
    files->DeleteTempFile = &DeleteTempFile;
    files->TempFileName = &TempFileName;
}

}  // namespace orvale
