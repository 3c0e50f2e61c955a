// The platform's files: open, read, write and seek (beyond 4 GiB too), a full
// disk and a read fault, the temporary files a host makes or only names, and
// the libraries that open only in the versions they have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "loopback.h"
#include "platform/faults.h"
#include "platform/platform.h"

using namespace platform;

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        ClearAllFaults();
        char pattern[] = "/tmp/netrill-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/data";
        base = OpenLibrary("dos.library", 0);
        dos = GetInterface(base, "main", 1);
        ASSERT_NE(dos, nullptr);
    }
    void TearDown() override {
        ClearAllFaults();
        ::unlink(path.c_str());
        ::rmdir(directory.c_str());
        DropInterface(dos);
        CloseLibrary(base);
    }
    std::string Contents() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string directory, path;
    Library* base = nullptr;
    Interface* dos = nullptr;
};

TEST_F(Files, OpenCreatesWritesAndReadsBack) {
    FileHandle* file = Open(dos, path.c_str(), MODE_READWRITE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Write(dos, file, "hello world", 11), 11);
    EXPECT_EQ(Seek(dos, file, 0, OFFSET_BEGINNING), 11);
    char buffer[32] = {};
    EXPECT_EQ(Read(dos, file, buffer, sizeof buffer), 11);
    EXPECT_STREQ(buffer, "hello world");
    EXPECT_EQ(Read(dos, file, buffer, sizeof buffer), 0) << "at the end";
    Close(dos, file);
    EXPECT_EQ(Contents(), "hello world");
}

TEST_F(Files, OpenKeepsWhatAnExistingFileHolds) {
    std::ofstream(path) << "0123456789";
    FileHandle* file = Open(dos, path.c_str(), MODE_READWRITE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Write(dos, file, "ab", 2), 2);  // writes from the start, over the old bytes
    Close(dos, file);
    EXPECT_EQ(Contents(), "ab23456789");
}

TEST_F(Files, SeekReturnsThePositionBeforeTheCall) {
    FileHandle* file = Open(dos, path.c_str(), MODE_READWRITE);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Write(dos, file, "0123456789", 10), 10);
    struct Case {
        int64_t offset;
        int32_t mode;
        int64_t old;
        int64_t now;
    } cases[] = {
        {3, OFFSET_BEGINNING, 10, 3}, {4, OFFSET_CURRENT, 3, 7}, {-2, OFFSET_CURRENT, 7, 5},
        {-1, OFFSET_END, 5, 9},       {0, OFFSET_END, 9, 10},    {0, OFFSET_CURRENT, 10, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Seek(dos, file, c.offset, c.mode), c.old) << c.offset << "/" << c.mode;
        EXPECT_EQ(Seek(dos, file, 0, OFFSET_CURRENT), c.now);
    }
    // Refused seeks leave the position where it was.
    EXPECT_EQ(Seek(dos, file, -1, OFFSET_BEGINNING), -1);
    EXPECT_EQ(Seek(dos, file, 0, 42), -1);
    EXPECT_EQ(Seek(dos, file, 0, OFFSET_CURRENT), 10);
    Close(dos, file);
}

TEST_F(Files, SeekAndWriteBeyondFourGigabytes) {
    FileHandle* file = Open(dos, path.c_str(), MODE_READWRITE);
    ASSERT_NE(file, nullptr);
    const int64_t far = 5LL * 1024 * 1024 * 1024;
    EXPECT_EQ(Seek(dos, file, far, OFFSET_BEGINNING), 0);
    ASSERT_EQ(Write(dos, file, "x", 1), 1);  // the file is sparse
    EXPECT_EQ(Seek(dos, file, 0, OFFSET_END), far + 1);
    EXPECT_EQ(Seek(dos, file, 0, OFFSET_CURRENT), far + 1);
    Close(dos, file);
}

TEST_F(Files, FullDiskWritesHalfAndSaysSo) {
    FileHandle* file = Open(dos, path.c_str(), MODE_READWRITE);
    ASSERT_NE(file, nullptr);
    {
        ScopedFault fullDisk(Fault::FileWrite);
        EXPECT_EQ(Write(dos, file, "abcdefgh", 8), 4);
    }
    EXPECT_EQ(Seek(dos, file, 0, OFFSET_CURRENT), 4);
    Close(dos, file);
    EXPECT_EQ(Contents(), "abcd");
}

TEST_F(Files, ReadFaultGivesMinusOne) {
    std::ofstream(path) << "data";
    FileHandle* file = Open(dos, path.c_str(), MODE_READWRITE);
    ASSERT_NE(file, nullptr);
    char buffer[4];
    {
        ScopedFault broken(Fault::FileRead);
        EXPECT_EQ(Read(dos, file, buffer, 4), -1);
    }
    EXPECT_EQ(Read(dos, file, buffer, 4), 4);
    Close(dos, file);
}

TEST_F(Files, OpenRefusesWhatItCannotDo) {
    EXPECT_EQ(Open(dos, (directory + "/missing/dir/file").c_str(), MODE_READWRITE), nullptr);
    EXPECT_EQ(Open(dos, directory.c_str(), MODE_READWRITE), nullptr) << "a directory";
    EXPECT_EQ(Open(dos, path.c_str(), 1005), nullptr) << "a mode this layer does not offer";
    netrill_test::SocketLibrary sockets;
    EXPECT_EQ(Open(sockets.Iface(), path.c_str(), MODE_READWRITE), nullptr) << "not a dos interface";
    Close(dos, nullptr);
}

bool Exists(const std::string& name) {
    struct stat status;
    return ::stat(name.c_str(), &status) == 0;
}

// A host may make the file it names or only name it: a name with nothing
// under it gets a new file, and either way the name goes at once.
TEST_F(Files, OpenTemporaryTakesTheNameAwayAndKeepsTheFile) {
    for (bool fileThere : {true, false}) {
        SCOPED_TRACE(fileThere ? "a file under the name" : "only a name");
        if (fileThere) std::ofstream(path) << "";
        FileHandle* file = OpenTemporary(dos, path.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(Write(dos, file, "kept", 4), 4);
        EXPECT_EQ(Seek(dos, file, 0, OFFSET_BEGINNING), 4);
        char buffer[8] = {};
        EXPECT_EQ(Read(dos, file, buffer, sizeof buffer), 4);
        EXPECT_STREQ(buffer, "kept");
        Close(dos, file);
        EXPECT_FALSE(Exists(path));
    }
}

// The file made for a name alone is empty, and only its owner may read or
// write it.
TEST_F(Files, OpenTemporaryMakesAPrivateFileForANameAlone) {
    ScopedFault nameStays(Fault::FileUnlink);
    FileHandle* file = OpenTemporary(dos, path.c_str());
    ASSERT_NE(file, nullptr);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    Close(dos, file);
}

TEST_F(Files, OpenTemporaryFailures) {
    // A name whose directory is not there cannot be made.
    EXPECT_EQ(OpenTemporary(dos, (directory + "/missing/file").c_str()), nullptr);
    // Nor is a link followed: whoever planted it could point it anywhere.
    ASSERT_EQ(::symlink(path.c_str(), (directory + "/link").c_str()), 0);
    EXPECT_EQ(OpenTemporary(dos, (directory + "/link").c_str()), nullptr);
    EXPECT_FALSE(Exists(path));
    ::unlink((directory + "/link").c_str());
    std::ofstream(path) << "x";
    {
        ScopedFault cannotOpen(Fault::FileOpen);
        EXPECT_EQ(OpenTemporary(dos, path.c_str()), nullptr);
    }
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(OpenTemporary(nullptr, path.c_str()), nullptr);
    // A name that cannot be taken away stays; the file works all the same.
    ScopedFault nameStays(Fault::FileUnlink);
    FileHandle* file = OpenTemporary(dos, path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(Write(dos, file, "y", 1), 1);
    Close(dos, file);
    EXPECT_EQ(Contents(), "y");
}

TEST(Libraries, OpenOnlyWhatExistsInTheVersionAsked) {
    ClearAllFaults();
    EXPECT_EQ(OpenLibrary("no.library", 0), nullptr);
    EXPECT_EQ(OpenLibrary(nullptr, 0), nullptr);
    EXPECT_EQ(OpenLibrary("dos.library", 999), nullptr);
    Library* base = OpenLibrary("dos.library", 0);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(GetInterface(base, "other", 1), nullptr);
    EXPECT_EQ(GetInterface(base, "main", 2), nullptr);
    EXPECT_EQ(GetInterface(nullptr, "main", 1), nullptr);
    Interface* iface = GetInterface(base, "main", 1);
    EXPECT_NE(iface, nullptr);
    DropInterface(iface);
    CloseLibrary(base);
    DropInterface(nullptr);
    CloseLibrary(nullptr);
}

}  // namespace
