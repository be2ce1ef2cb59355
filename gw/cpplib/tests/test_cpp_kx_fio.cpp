// Time-named file objects: split names and the split input search, getters,
// the writer's buffer (order of stream and Printf text, flush at rotation
// and destruction, a short write keeping the rest) and the redirection of
// standard output and error renewed at each new file, driven by the service
// clock in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cpplib/cpp_kx_fio.h"
#include "gnss_base/tlw_leapsec.h"
#include "system/tlw_sys_clock.h"

using tlwcpplib::CppKxFio;
using tlwcpplib::CppKxFioWriter;

namespace {

// 2024-05-02 (day 123) 00:00 is 345600 s into GPS week 2312.
constexpr int64_t kWeek = 2312;
// Seconds of the GPS week for a time of day on the test day, e.g. at(10, 37) = 345600 + 36000 +
// 2220 = 383820.
double at(int h, int m, double s = 0.0) { return 345600.0 + h * 3600.0 + m * 60.0 + s; }

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class KxFioObjects : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, which is why the buffer of t is passed and then
        // kept as the directory.
        std::string t = (std::filesystem::temp_directory_path() / "cppkxfio_XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir_ = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    // Creates a file with some text, so the name searches below find it as existing.
    void touch(const std::string& rel, const char* text = "x") { std::ofstream(path(rel)) << text; }

    std::string dir_;
};

TEST_F(KxFioObjects, SplitNames) {
    struct Row {
        int split;
        double sow;
        const char* name;
        const char* session;
        double end;
    };
    // clang-format off
    const Row rows[] = {
        {15, at(10, 37),          "abcd123k30.out", "k30", at(10, 45)},
        {15, at(14, 15),          "abcd123o15.out", "o15", at(14, 30)},
        {20, at(10, 59, 59.995),  "abcd123l00.out", "l00", at(11, 20)},
        {20, at(10, 59, 59.98),   "abcd123k40.out", "k40", at(11, 0)},
        { 7, at(10, 37),          "abcd123k35.out", "k35", at(10, 42)},
    };
    // clang-format on
    for (const Row& r : rows) {
        // The rows show that the session letter follows the hour (k for 10, l for 11, o for 14)
        // and the digits give the start minute of the split. 10:59:59.995 is already taken as
        // 11:00, while 10:59:59.98 is not.
        SCOPED_TRACE(r.name);
        CppKxFio f("abcd", "out", r.split, true);
        f.SetPath(dir_.c_str());
        EXPECT_TRUE(f.IsSplit());
        // 0 means the computed file does not exist yet. After touch, the same call returns 1.
        EXPECT_EQ(f.kx_get_file_name(kWeek, r.sow), 0);
        EXPECT_EQ(f.GetName(), path(r.name));
        EXPECT_EQ(f.GetSession(), r.session);
        EXPECT_EQ(f.GetSplitMinutes(), r.split);
        EXPECT_EQ(f.GetFileWeek(), kWeek);
        EXPECT_NEAR(f.GetFileSow(), r.end, 1e-6);
        // The file's start is its end minus the split length, e.g. k30 with 15 minutes runs from
        // 10:30 to 10:45.
        EXPECT_NEAR(f.GetFileTimeSow(), r.end - r.split * 60.0, 1e-6);
        EXPECT_EQ(f.GetFileTimeWeek(), kWeek);
        touch(r.name);
        EXPECT_EQ(f.kx_get_file_name(kWeek, r.sow), 1);
    }
}

TEST_F(KxFioObjects, PlainNamesGettersAndModes) {
    CppKxFio f("abcdefghij", "outx", 60);
    f.SetPath(dir_.c_str());
    EXPECT_FALSE(f.IsSplit());
    // The owner is cut to 7 characters and the suffix to 3.
    EXPECT_EQ(f.GetOwner(), "abcdefg");
    EXPECT_EQ(f.GetSuffix(), "out");
    EXPECT_EQ(f.GetPath(), dir_);
    // Before any name is computed, the file info holds year -1.
    EXPECT_EQ(f.GetFileInfo().year, -1);
    EXPECT_EQ(f.kx_get_file_name(kWeek, at(14, 20)), 0);
    EXPECT_EQ(f.GetName(), path("abcdefg123o.out"));
    EXPECT_EQ(f.GetSession(), "o");
    EXPECT_EQ(f.GetSplitMinutes(), 60);
    EXPECT_EQ(f.GetYear(), 2024);
    EXPECT_EQ(f.GetDay(), 123);
    EXPECT_NEAR(f.GetFileSow(), at(15, 0), 1e-6);
    int64_t week = 0;
    double sow = 0.0;
    EXPECT_NEAR(f.GetFileTime(&week, &sow), at(14, 0), 1e-6);
    EXPECT_EQ(week, kWeek);
    const tlwcpplib::FileInfo fi = f.GetFileInfo();
    EXPECT_EQ(fi.name, path("abcdefg123o.out"));
    EXPECT_EQ(fi.owner, "abcdefg");
    EXPECT_EQ(fi.year, 2024);
    EXPECT_EQ(fi.day, 123);
    EXPECT_EQ(fi.session, "o");
    // Only modes 0 to 2 are accepted.
    for (int mode : {-1, 3}) EXPECT_EQ(f.SetMode(mode), -1);
    for (int mode : {0, 1, 2}) EXPECT_EQ(f.SetMode(mode), 0);
    // A negative split length is stored as 0.
    EXPECT_EQ(CppKxFio("a", "b", -1).GetSplitMinutes(), 0);
    EXPECT_FALSE(CppKxFio("a", "b", 60, true).IsSplit());  // only 1..59 split
}

TEST_F(KxFioObjects, NextInputFile) {
    touch("abcd123k30.out");
    CppKxFio split("abcd", "out", 15, true);
    split.SetPath(dir_.c_str());
    split.SetMode(2);  // two candidates per search
    // At 10:07 the current split is k00, so the search starts from the k15 that follows it.
    split.kx_get_file_name(kWeek, at(10, 7));
    EXPECT_EQ(split.OpenNextInput(true), 0);  // k15 missing, k30 found
    EXPECT_EQ(split.GetName(), path("abcd123k30.out"));
    EXPECT_EQ(split.GetSession(), "k30");
    EXPECT_EQ(split.OpenNextInput(true), 100);  // k45 and l00 missing
    EXPECT_EQ(split.OpenNextInput(false), 100);

    touch("abcd123m.log");
    CppKxFio hourly("abcd", "log", 60);
    hourly.SetPath(dir_.c_str());
    hourly.SetMode(2);
    // At 11:07 the hourly file is l, so the next input is m, which exists.
    hourly.kx_get_file_name(kWeek, at(11, 7));
    EXPECT_EQ(hourly.OpenNextInput(false), 0);
    EXPECT_EQ(hourly.GetName(), path("abcd123m.log"));
}

TEST_F(KxFioObjects, WriterBufferAndRotation) {
    {
        CppKxFioWriter w("abcd", "log", 60);
        w.SetPath(dir_.c_str());
        // -2 stands for no file opened yet.
        EXPECT_EQ(w.FileNo(), -2);
        // Text printed before any file is discarded: "lost" never appears in the files checked at
        // the end.
        EXPECT_EQ(w.Printf("lost %d\n", 1), 0);  // no file yet
        w.GetStream() << "kept ";                // waits in the buffer
        // 2 means a new file was opened. A time within the same hour returns 0.
        EXPECT_EQ(w.OpenByTime(kWeek, at(10, 20)), 2);
        EXPECT_GE(w.FileNo(), 0);
        EXPECT_EQ(w.Printf("%s", ""), 0);
        EXPECT_EQ(w.Printf(nullptr), 0);
        // Printf returns the 9 bytes of "printf 2\n". The buffered "kept " reaches the file ahead
        // of them.
        EXPECT_EQ(w.Printf("printf %d\n", 2), 9);  // after the buffered text
        w.GetStream() << "stream\n";
        EXPECT_EQ(w.OpenByTime(kWeek, at(10, 59)), 0);
        EXPECT_EQ(w.OpenByTime(kWeek, at(11, 0)), 2);  // the close flushes the old file
        w.GetStream() << "eleven\n";
        EXPECT_EQ(w.Flush(), 0);
        EXPECT_EQ(read_file(path("abcd123l.log")), "eleven\n");
        // Text longer than the buffer forces writes to the file. "tail" stays buffered until the
        // destructor flushes it.
        w.GetStream() << std::string(3000, 'z') << "\n";  // more than the buffer
        w.GetStream() << "tail";
    }  // destruction flushes
    EXPECT_EQ(read_file(path("abcd123k.log")), "kept printf 2\nstream\n");
    EXPECT_EQ(read_file(path("abcd123l.log")), "eleven\n" + std::string(3000, 'z') + "\ntail");
}

TEST_F(KxFioObjects, StreamWritesAgainAfterAFailedOpening) {
    CppKxFioWriter w("abcd", "log", 60);
    // A directory that cannot exist makes the opening fail with 100.
    w.SetPath("/proc/no/such/dir");
    EXPECT_EQ(w.OpenByTime(kWeek, at(10, 20)), 100);
    std::ostream& out = w.GetStream();
    out << std::string(2000, 'a');  // more than the buffer, and no file
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(w.Flush(), -1);
    w.SetPath(dir_.c_str());
    EXPECT_EQ(w.OpenByTime(kWeek, at(11, 20)), 2);
    // The same stream object turns good again once a later opening succeeds.
    EXPECT_TRUE(out.good());
    out << "eleven\n";
    EXPECT_EQ(w.Flush(), 0);
    const std::string text = read_file(path("abcd123l.log"));
    // Only the end is checked, because part of the earlier 'a' text may also have reached the new
    // file.
    EXPECT_EQ(text.substr(text.size() - 7), "eleven\n");
}

TEST_F(KxFioObjects, WriterBackwardAndDayTime) {
    CppKxFioWriter w("abcd", "log", 60);
    w.SetPath(dir_.c_str());
    w.SetBackward(true);
    // Year, day and seconds of the day (10:20) pick file k. In backward mode a time before the
    // hour's start moves to the previous file j.
    EXPECT_EQ(w.OpenNextPrev(2024, 123, 10 * 3600.0 + 1200.0), 2);
    EXPECT_EQ(w.GetName(), path("abcd123k.log"));
    EXPECT_EQ(w.OpenByTime(kWeek, at(10, 5)), 0);
    EXPECT_EQ(w.OpenByTime(kWeek, at(9, 59)), 2);
    EXPECT_EQ(w.GetName(), path("abcd123j.log"));
}

// Gives the test the writer's control.
class WriterProbe : public CppKxFioWriter {
public:
    using CppKxFioWriter::CppKxFioWriter;
    // Exposes the control's FILE pointer, so the test can swap in a failing file.
    kx_fio_control& control() { return ctl_->c; }
};

TEST_F(KxFioObjects, ShortWriteKeepsTheRest) {
    WriterProbe w("abcd", "log", 60);
    w.SetPath(dir_.c_str());
    ASSERT_EQ(w.OpenByTime(kWeek, at(10, 20)), 2);
    FILE* real = w.control().file;
    // /dev/full refuses every write. With buffering off, the sync fails at once instead of later.
    FILE* full = fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    setvbuf(full, nullptr, _IONBF, 0);
    w.control().file = full;
    w.sputn("abc", 3);
    EXPECT_EQ(w.pubsync(), -1);
    // While "abc" is still unsent, Printf writes nothing and returns 0, so text keeps its order.
    EXPECT_EQ(w.Printf("later\n"), 0);  // the buffered text must go first
    w.control().file = real;
    fclose(full);
    // With the real file back, the pending "abc" is written first, giving "abclater\n".
    EXPECT_EQ(w.pubsync(), 0);
    EXPECT_EQ(w.Printf("later\n"), 6);
    w.Flush();
    EXPECT_EQ(read_file(path("abcd123k.log")), "abclater\n");
}

TEST_F(KxFioObjects, CallerBufferAfterSync) {
    CppKxFioWriter w("abcd", "log", 60);
    w.SetPath(dir_.c_str());
    char mine[4];
    w.pubsetbuf(mine, sizeof(mine));  // no file: sync fails, the own buffer stays
    ASSERT_EQ(w.OpenByTime(kWeek, at(10, 20)), 2);
    w.sputn("ab", 2);
    // Setting the buffer again after opening writes out "ab", then collects further text in the
    // caller's array.
    w.pubsetbuf(mine, sizeof(mine));
    w.sputn("cd", 2);
    EXPECT_EQ(std::string(mine, 2), "cd");
    w.Flush();
    EXPECT_EQ(read_file(path("abcd123k.log")), "abcd");
}

// Child process: standard output (fd 1) or error (fd 2) goes to term.txt,
// then into the writer's hourly files; the times come from the service
// clock, read every 10 s as the service's main loop does.
void redirect_child(const std::string& dir, int fd) {
    FILE* std_file = fd == 1 ? stdout : stderr;
    // Exit codes 10 to 12 tell the parent which step failed. _exit skips the test framework's exit
    // handlers in the child.
    if (!freopen((dir + "/term.txt").c_str(), "w", std_file)) _exit(10);
    TLWManualClock clock(0, {1714645140, 0});  // 2024-05-02 10:19:00 UTC
    TLWClockScope scope(&clock);
    CppKxFioWriter w("rdir", fd == 1 ? "out" : "err", 60);
    w.SetPath(dir.c_str());
    if ((fd == 1 ? w.RedirectStdout() : w.RedirectStderr()) != 0) _exit(11);
    fprintf(std_file, "before\n");
    // 252 steps of 10 s run from 10:19:00 to 11:00:50 UTC, crossing the hourly change once.
    for (int step = 0; step < 6 * 42; ++step) {  // 42 minutes in 10 s steps
        TLWDateTime utc{};
        TLWGpsTime gps{};
        if (TLWClockUtcDateTime(&utc) != 0 || TLWLeapSec_UtcToGpsRc(&utc, &gps) != 0) _exit(12);
        w.OpenByTime(gps.week, gps.sec);
        fprintf(std_file, "%02d:%02d:%02d\n", utc.hour, utc.minute, utc.second);
        // Flushing after each line puts it in the file that is current before the next rotation.
        fflush(std_file);
        clock.Advance(10000);
    }
    _exit(0);
}

TEST_F(KxFioObjects, RedirectionFollowsTheHourlyFile) {
    for (int fd : {1, 2}) {
        SCOPED_TRACE(fd);
        const char* sfx = fd == 1 ? "out" : "err";
        // Flushing before fork keeps the parent's buffered output from being written twice, once
        // by the child.
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) redirect_child(dir_, fd);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        const std::string k = path(std::string("rdir123k.") + sfx), l = path(std::string("rdir123l.") + sfx);
        // The terminal file gets only the line written before redirection and the notice naming
        // the first hourly file.
        EXPECT_EQ(read_file(path("term.txt")), "before\nInfo: output redirection into '" + k + "'\n");
        const std::string in_k = read_file(k), in_l = read_file(l);
        EXPECT_EQ(in_k.substr(0, 9), "10:19:00\n");
        // GPS is 18 s ahead of UTC: the 11 o'clock file starts at 10:59:42 UTC.
        const std::string tail = "10:59:40\nInfo: output redirection into '" + l + "'\n";
        ASSERT_GE(in_k.size(), tail.size());
        EXPECT_EQ(in_k.substr(in_k.size() - tail.size()), tail);
        // The first line in the 11 o'clock file is the next 10 s step after the change.
        EXPECT_EQ(in_l.substr(0, 9), "10:59:50\n");
        EXPECT_EQ(in_l.find("Info:"), std::string::npos);
        std::filesystem::remove(path("term.txt"));
    }
}

}  // namespace
