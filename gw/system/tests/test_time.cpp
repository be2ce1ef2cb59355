// Clocks, time records, sleep, directories, path joining and child status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "linux/tlw_linux_internal.h"
#include "system/tlw_sys_thread.h"

TEST(Clock, TickDifferenceIsModular) {
    struct Case {
        uint32_t start, end, diff;
    } cases[] = {
        {10, 15, 5},           {7, 7, 0},
        {4294967280u, 16, 32},  // across the wrap: 16 ms to the wrap, 16 after it
        {4294967295u, 0, 1},   {0, 4294967295u, 4294967295u},
    };
    // The difference is end minus start modulo 2^32; for example, 0 to 4294967295 gives 4294967295
    // rather than a negative value.
    for (const Case& c : cases) EXPECT_EQ(TLWTickDiffMs(c.start, c.end), c.diff) << c.start << " -> " << c.end;

    uint32_t now = TLWGetTickMs();
    EXPECT_LT(TLWGetElapsedMs(now), 1000u);
    // A start 100 ms in the future makes the 32-bit elapsed value wrap to near 2^32 - 100 instead
    // of clamping to zero.
    EXPECT_EQ(TLWGetElapsedMs(now + 100), TLWTickDiffMs(now + 100, TLWGetTickMs()));
}

TEST(Clock, SixtyFourBitDifferencesNeverWrap) {
    EXPECT_EQ(TLWClockDiffMs64(100, 350), 250u);
    // Unlike the 32-bit form, an end before the start clamps to 0.
    EXPECT_EQ(TLWClockDiffMs64(350, 100), 0u);
    uint64_t now = TLWGetClockMs();
    // A future start gives 0 elapsed.
    EXPECT_EQ(TLWGetElapsedMs64(now + 60000), 0u);
    EXPECT_LT(TLWGetElapsedMs64(now), 1000u);
    uint64_t a = TLWGetClockMs();
    uint32_t t = TLWGetTickMs();
    // The low 32 bits of the 64-bit clock follow the tick counter, so both share one time base.
    EXPECT_LE(TLWTickDiffMs(static_cast<uint32_t>(a), t), 1000u);
}

TEST(Clock, CpuSecondsGrowWithWork) {
    double before = TLWGetCpuSeconds();
    volatile double x = 0;
    // volatile keeps the loop from being optimised away, so real CPU time is spent.
    for (int i = 0; i < 2000000; ++i) x = x + i * 0.5;
    double after = TLWGetCpuSeconds();
    EXPECT_GE(before, 0.0);
    EXPECT_GT(after, before);
}

namespace {

// Sets TZ for one test and restores the previous value.
class ScopedTz {
public:
    // The old TZ is copied into a string, because a later setenv may invalidate the pointer getenv
    // returned.
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ before any local-time conversion.
        tzset();
    }
    ~ScopedTz() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        // TZ is restored or unset, so later tests see the original zone.
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(TimeRecord, ConversionOfFixedTimes) {
    // POSIX rule: one hour east of UTC, with summer time from the last Sunday of March to the last
    // Sunday of October at 03:00.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const time_t summer = 1719835200;  // 2024-07-01 12:00:00 UTC, a Monday
    const time_t winter = 1705320000;  // 2024-01-15 12:00:00 UTC
    TLWSysTime st;

    // Flag 0 gives UTC with zero zone fields, and 123456789 ns truncates to 123 ms.
    ASSERT_EQ(tlw_fill_systime(summer, 123456789, 0, &st), 0);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 7);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wHour, 12);
    EXPECT_EQ(st.wMinute, 0);
    EXPECT_EQ(st.wSecond, 0);
    EXPECT_EQ(st.wMilliseconds, 123);
    EXPECT_EQ(st.wNanoseconds, 123456789);
    EXPECT_EQ(st.wDayOfWeek, 1);
    // 2024 is a leap year: 31+29+31+30+31+30 = 182 days precede July 1, so the day of year counts
    // from 0.
    EXPECT_EQ(st.wDayOfYear, 182);
    EXPECT_EQ(st.wTimeZone, 0);
    EXPECT_EQ(st.wDstBias, 0);

    // Flag 1 gives local time: 12:00 UTC becomes 14:00 summer time, with zone and summer offsets
    // in minutes and negative east of UTC.
    ASSERT_EQ(tlw_fill_systime(summer, 0, 1, &st), 0);
    EXPECT_EQ(st.wHour, 14);
    EXPECT_EQ(st.wTimeZone, -60);
    EXPECT_EQ(st.wDstBias, -60);

    ASSERT_EQ(tlw_fill_systime(winter, 0, 1, &st), 0);
    // In winter only the one-hour base offset applies, giving 13:00 and a summer offset of 0.
    EXPECT_EQ(st.wHour, 13);
    EXPECT_EQ(st.wTimeZone, -60);
    EXPECT_EQ(st.wDstBias, 0);

    TLWDateTime dt;
    ASSERT_EQ(tlw_fill_systime(summer, 999999999, 0, &st), 0);
    TLWSysTimeToDateTime(st, &dt);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 7);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 12);
    EXPECT_EQ(dt.minute, 0);
    EXPECT_EQ(dt.second, 0);
    // 999999999 ns gives 0.999, so the fraction comes from whole milliseconds and not nanoseconds.
    EXPECT_DOUBLE_EQ(dt.fraction, 0.999);
}

TEST(TimeRecord, CurrentTime) {
    EXPECT_EQ(TLWGetTime(nullptr, 0), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(TLWGetUtcDateTime(nullptr), TLW_SYS_INVALID_PARAMETER);
    // Called with no arguments, setting the time is always reported as not done.
    EXPECT_EQ(TLWSetTime(), TLW_SYS_TIME_NOT_SET);

    TLWSysTime st;
    ASSERT_EQ(TLWGetTime(&st, 0), 0);
    EXPECT_EQ(st.wTimeZone, 0);
    EXPECT_EQ(st.wDstBias, 0);
    EXPECT_GE(st.wYear, 2020);
    // Milliseconds are the nanoseconds truncated.
    EXPECT_EQ(st.wMilliseconds, st.wNanoseconds / 1000000);
    TLWDateTime dt;
    ASSERT_EQ(TLWGetUtcDateTime(&dt), 0);
    EXPECT_GE(dt.year, 2020);
    EXPECT_GE(dt.fraction, 0.0);
    EXPECT_LT(dt.fraction, 1.0);
}

namespace {

// An empty handler makes SIGUSR2 interrupt the sleep instead of ending the process.
void on_signal(int) {}

struct Interrupter {
    pthread_t target;
};

void* interrupt_after_entry(void* arg) {
    Interrupter* in = static_cast<Interrupter*>(arg);
    // The sleeper may or may not have entered its sleep; either way the
    // signal must not shorten it.
    TLWSleep(20);
    pthread_kill(in->target, SIGUSR2);
    return nullptr;
}

}  // namespace

TEST(Sleep, ZeroReturnsAtOnceAndSignalsDoNotShorten) {
    uint64_t start = TLWGetClockMs();
    TLWSleep(0);
    EXPECT_LT(TLWGetElapsedMs64(start), 50u);

    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: nanosleep returns EINTR
    // The previous action is saved and put back after the test.
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    Interrupter in{pthread_self()};
    pthread_t th;
    start = TLWGetClockMs();
    ASSERT_EQ(pthread_create(&th, nullptr, interrupt_after_entry, &in), 0);
    TLWSleep(150);
    uint64_t slept = TLWGetElapsedMs64(start);
    // Joining before restoring the old action ensures the signal never arrives under the default
    // action, which would end the process.
    pthread_join(th, nullptr);
    sigaction(SIGUSR2, &old, nullptr);
    // TLWSleep must resume after EINTR, so the whole 150 ms passes.
    EXPECT_GE(slept, 150u);
}

namespace {

// Each test gets a fresh directory from mkdtemp, removed with rm -rf in TearDown.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tlw_sys_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

}  // namespace

TEST_F(TempDir, DirectoryTestCutsAtComma) {
    std::string file = path("file");
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    EXPECT_EQ(TLWIsDirectory(dir_.c_str()), 1);
    // Text from the first comma on is ignored, so this tests the directory itself.
    EXPECT_EQ(TLWIsDirectory((dir_ + ",extra,text").c_str()), 1);
    // The cut leaves the path with a trailing x, which does not exist.
    EXPECT_EQ(TLWIsDirectory((dir_ + "x,extra").c_str()), 0);
    EXPECT_EQ(TLWIsDirectory(file.c_str()), 0);
    EXPECT_EQ(TLWIsDirectory((file + ",x").c_str()), 0);
    EXPECT_EQ(TLWIsDirectory(path("missing").c_str()), 0);
    EXPECT_EQ(TLWIsDirectory(nullptr), 0);
}

TEST_F(TempDir, MakeDirectory) {
    std::string sub = path("sub");
    EXPECT_EQ(TLWMkDir(sub.c_str()), 0);
    struct stat sb;
    ASSERT_EQ(stat(sub.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    // The new directory has no permission bits outside 0770.
    EXPECT_EQ(sb.st_mode & 0777 & ~0770, 0u);
    // An existing directory counts as success.
    EXPECT_EQ(TLWMkDir(sub.c_str()), 0);  // already there

    std::string file = path("file");
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TLWMkDir(file.c_str()), TLW_SYS_ERROR);
    // Missing parents are not created.
    EXPECT_EQ(TLWMkDir(path("a/b").c_str()), TLW_SYS_ERROR);  // one level only
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error, mkdir(" + file + ") failed: already exists and is not directory !\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Error, mkdir(" + path("a/b") + ") failed: "), std::string::npos) << err;

    std::string link = path("dangling");
    // A symlink to a missing target gets its own error message.
    ASSERT_EQ(symlink(path("nowhere").c_str(), link.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TLWMkDir(link.c_str()), TLW_SYS_ERROR);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed: directory seems to be a blind link !\n"), std::string::npos) << err;

    EXPECT_EQ(TLWMkDir(nullptr), TLW_SYS_INVALID_PARAMETER);
}

TEST(Path, JoinCases) {
    struct Case {
        int size;
        const char* dir;
        const char* name;
        int rc;
        const char* result;
    } cases[] = {
        {12, "abcdefgh", "x", 0, "abcdefgh/x"},
        {12, "abcdefgh", "xyz", TLW_SYS_ERROR, "abcdefgh/xy"},
        {10, "abcdefgh", "x", TLW_SYS_ERROR, "abcdefgh/"},
        {10, "abcdefgh", nullptr, TLW_SYS_ERROR, "abcdefgh/"},
        {12, "abcdefghijkl", "x", TLW_SYS_ERROR, "abcdefghij/"},
        {32, "dir", "name", 0, "dir/name"},
        {32, nullptr, "name", 0, "/name"},
        {32, "", "name", 0, "/name"},
        {32, "dir", "", 0, "dir/"},
        {2, nullptr, nullptr, 0, "/"},
    };
    for (const Case& c : cases) {
        char buf[64];
        // Filling with 'Z' exposes a missing terminator.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(TLWJoinPath(buf, c.size, c.dir, c.name), c.rc) << c.size << " " << (c.dir ? c.dir : "-");
        EXPECT_STREQ(buf, c.result);
        // Every result, including a truncated one, fits within size with its terminator.
        EXPECT_LT(strlen(buf), static_cast<size_t>(c.size));
    }
    char buf[4];
    EXPECT_EQ(TLWJoinPath(nullptr, 10, "a", "b"), TLW_SYS_INVALID_PARAMETER);
    // Size 1 is rejected because not even "/" fits.
    EXPECT_EQ(TLWJoinPath(buf, 1, "a", "b"), TLW_SYS_INVALID_PARAMETER);
}

TEST(ChildStatus, ExitCodeSignalAndRunning) {
    int code = 77;
    int reserved = 0;
    EXPECT_EQ(TLWCheckChildExit(1, nullptr, &reserved), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(TLWCheckChildExit(1, &code, nullptr), TLW_SYS_INVALID_PARAMETER);
    // pid 1 is not a child of this process.
    EXPECT_EQ(TLWCheckChildExit(1, &code, &reserved), TLW_SYS_INVALID_PARAMETER);  // not our child

    pid_t exits = fork();
    ASSERT_GE(exits, 0);
    // _exit ends the child without running the test framework's exit handlers.
    if (exits == 0) _exit(3);
    pid_t waits = fork();
    ASSERT_GE(waits, 0);
    if (waits == 0) {
        // The loop keeps the second child alive until it is killed.
        for (;;) pause();
    }

    // The first child ends on its own; poll with a bounded number of tries.
    int rc = TLW_SYS_RETRY;
    for (int i = 0; i < 5000 && rc == TLW_SYS_RETRY; ++i) {
        rc = TLWCheckChildExit(exits, &code, &reserved);
        if (rc == TLW_SYS_RETRY) TLWSleep(1);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(reserved, 0);

    // A child that is still running gives RETRY.
    EXPECT_EQ(TLWCheckChildExit(waits, &code, &reserved), TLW_SYS_RETRY);
    ASSERT_EQ(kill(waits, SIGKILL), 0);
    rc = TLW_SYS_RETRY;
    for (int i = 0; i < 5000 && rc == TLW_SYS_RETRY; ++i) {
        rc = TLWCheckChildExit(waits, &code, &reserved);
        if (rc == TLW_SYS_RETRY) TLWSleep(1);
    }
    EXPECT_EQ(rc, 0);
    // A child killed by a signal reports code -1.
    EXPECT_EQ(code, -1);
    // Once reaped, the pid is no longer a waitable child.
    EXPECT_EQ(TLWCheckChildExit(waits, &code, &reserved), TLW_SYS_INVALID_PARAMETER);  // reaped
}
