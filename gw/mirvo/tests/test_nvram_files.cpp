// Plain-file storage beyond the read/write contract: access-right codes
// through an injected errno, writes that fail or are interrupted leave the
// old file whole, and the metadata-directory set-up removes what an
// interrupted write left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_runtime.h"

namespace mirvo {
namespace {

// Each test gets a fresh temporary directory holding the area directory "a", and fs points at its
// root.
struct PlainFilesFixture : testing::Test {
    std::string dir;
    MirvoNVRamFilesysImpl fs;
    void SetUp() override {
        char tmpl[] = "/tmp/mirvo-nvram-files-XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
        ASSERT_EQ(fs.SetPath(dir.c_str()), 0);
    }
    void TearDown() override {
        // The injected errno and write hook are process-wide, so they are cleared here to keep
        // them from leaking into later tests.
        SetNVRamInjectedErrno(0);
        SetNVRamWriteHook(nullptr);
        EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::string Content(const std::string& rel) {
        std::ifstream f(dir + "/" + rel, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Entries of a/ other than "f".
    int Leftovers() {
        DIR* d = opendir((dir + "/a").c_str());
        if (!d) return -1;
        int n = 0;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "f") ++n;
        }
        closedir(d);
        return n;
    }
};

TEST_F(PlainFilesFixture, SetPathAndSizeQuery) {
    ASSERT_EQ(fs.WriteFile("a", "f", "12345", 5, 0), 0);
    testing::internal::CaptureStderr();
    // Pointing the path at a regular file fails with -5 and a warning, and the earlier directory
    // stays in use.
    EXPECT_EQ(fs.SetPath((dir + "/a/f").c_str()), -5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: MirvoNVRamFilesysImpl::SetPath(" + dir + "/a/f), rc=0\n");
    int32_t len = 0;
    // With a null buffer the read returns -1 but still reports the stored length, 5.
    EXPECT_EQ(fs.ReadFile("a", "f", nullptr, 0, &len), -1) << "the directory stayed as it was";
    EXPECT_EQ(len, 5);
    EXPECT_EQ(Leftovers(), 0);
}

TEST_F(PlainFilesFixture, AccessRightCodesThroughInjectedErrno) {
    ASSERT_EQ(fs.WriteFile("a", "f", "old", 3, 0), 0);
    char buf[8];
    int32_t len = 0;
    // Both access-denied errno values map to -20 for reads and writes alike.
    for (int err : {EACCES, EPERM}) {
        SetNVRamInjectedErrno(err);
        EXPECT_EQ(fs.ReadFile("a", "f", buf, sizeof buf, &len), -20) << err;
        EXPECT_EQ(fs.WriteFile("a", "f", "new", 3, 0), -20) << err;
    }
    SetNVRamInjectedErrno(EIO);
    testing::internal::CaptureStderr();
    // Any other errno, here EIO, maps to -30 and prints the failing operation with its full path
    // to stderr.
    EXPECT_EQ(fs.ReadFile("a", "f", buf, sizeof buf, &len), -30);
    EXPECT_EQ(fs.WriteFile("a", "f", "new", 3, 0), -30);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error in read_whole_file(" + dir + "/a/f):\nread_whole_file: "), std::string::npos);
    EXPECT_NE(err.find("Error in write_whole_file(" + dir + "/a/f):\nwrite_whole_file: "), std::string::npos);
    SetNVRamInjectedErrno(0);
    // None of the injected failures may change the stored file.
    EXPECT_EQ(Content("a/f"), "old");
    EXPECT_EQ(Leftovers(), 0);
}

TEST_F(PlainFilesFixture, FailedWriteKeepsTheOldFile) {
    ASSERT_EQ(fs.WriteFile("a", "f", "old", 3, 0), 0);
    // Null data with a non-zero length is refused with -4 before the file is touched.
    EXPECT_EQ(fs.WriteFile("a", "f", nullptr, 4, 0), -4);
    EXPECT_EQ(Content("a/f"), "old");
    testing::internal::CaptureStderr();
    // A write into an area directory that does not exist fails with -30 and leaves no temporary
    // behind.
    EXPECT_EQ(fs.WriteFile("missing-area", "f", "x", 1, 0), -30);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Leftovers(), 0);
    // A zero-length write is accepted and replaces the content with an empty file rather than
    // being ignored.
    ASSERT_EQ(fs.WriteFile("a", "f", "", 0, 0), 0);
    EXPECT_EQ(Content("a/f"), "") << "length 0 leaves an empty file";
    struct stat st;
    ASSERT_EQ(stat((dir + "/a/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// Used as the write hook to end the process at the hook point, which the next test places between
// writing the temporary and the rename.
void kill_self(const std::string&) { raise(SIGKILL); }

TEST_F(PlainFilesFixture, WriteKilledBeforeRenameLeavesOldContent) {
    const std::string old(3000, 'o');
    ASSERT_EQ(fs.WriteFile("a", "f", old.data(), static_cast<uint32_t>(old.size()), 0), 0);
    // The kill runs in a forked child, so only the child dies and the parent can inspect what was
    // left on disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetNVRamWriteHook(kill_self);
        const std::string fresh(5000, 'n');
        fs.WriteFile("a", "f", fresh.data(), static_cast<uint32_t>(fresh.size()), 0);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(Content("a/f"), old);
    // Exactly one temporary survives the kill, and the old 3000 bytes are still complete.
    EXPECT_EQ(Leftovers(), 1) << "the killed write's temporary";

    // The metadata-directory set-up removes it and nothing else.
    ASSERT_EQ(rename((dir + "/a").c_str(), (dir + "/mvometa").c_str()), 0);
    testing::internal::CaptureStderr();
    auto rt = MirvoRuntime::GetInstance(true);
    // The set-up is expected to remove the stale temporary while keeping "f" readable through the
    // runtime.
    EXPECT_EQ(rt->SetMetaDataDir(dir.c_str(), 0), 0);
    int32_t len = 0;
    std::vector<char> buf(4096);
    EXPECT_EQ(rt->NVRamRead(1, "mvometa", "f", buf.data(), 4096, &len), 0);
    EXPECT_EQ(len, 3000);
    rt.reset();
    // The runtime instance is released before renaming back, so no later use sees the moved
    // directory.
    MirvoRuntime::ReleaseInstance();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rename((dir + "/mvometa").c_str(), (dir + "/a").c_str()), 0);
    EXPECT_EQ(Leftovers(), 0);
    EXPECT_EQ(Content("a/f"), old);
}

}  // namespace
}  // namespace mirvo
