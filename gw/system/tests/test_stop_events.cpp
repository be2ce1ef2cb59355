// The external stop request set by a second process, under the guard and
// activity rules of the environment, and the console key functions on a
// pseudo-terminal, whose settings come back at exit.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <chrono>
#include <string>
#include <thread>

#include "named_area_fixture.h"
#include "system/tlw_sys_kxstop.h"
#include "system/tlw_sys_sync.h"

namespace {

using EnvVar = TLWTestEnv;

// Output without the handle area's own lines about opening and deleting.
std::string stop_lines(const std::string& out) {
    // The result is built one line at a time, and each kept slice carries its own trailing
    // newline, so the kept text can be compared byte for byte with the expected strings in the
    // table.
    std::string kept;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // The slice ends just past the newline, or at the end of the text for a last line without
        // one. For example, "a\nb" yields "a\n" and then "b".
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(pos, end - pos);
        // rfind(prefix, 0) == 0 is a starts-with test. Only lines that begin with one of these
        // three prefixes are dropped; a line that merely contains one is kept.
        if (line.rfind("deleting handle", 0) != 0 && line.rfind("handle at idx", 0) != 0 &&
            line.rfind("didn't find handle", 0) != 0)
            kept += line;
        pos = end;
    }
    return kept;
}

// This is the exact expected stdout for the rows that return -2. Its leading and trailing blank
// lines are part of the comparison.
const std::string kNoGuard =
    "\n>>>>>>>>>>>> WARNING: KXSTOP received without guardian, KXSTOP ignored! <<<<<<<<<<<<\n\n";

using StopEvents = NamedAreaTest;

// Each row sets the two environment variables, opens the stop events, lets a forked child set the
// chosen named events, and then checks the result of KXSTOP_Check and its filtered stdout.
TEST_F(StopEvents, RequestsFromAnotherProcess) {
    struct Row {
        const char* guarded;  // KX_STOP_GUARDED (null: unset)
        const char* active;   // KX_STOP_ACTIVE
        bool stop, guard;     // events the other process sets
        // This is passed unchanged as the second argument of KXSTOP_Check.
        int mode;
        int result;
        std::string out;
    };
    // clang-format off
    const Row rows[] = {
        {nullptr, nullptr, true,  false,  0, -2, kNoGuard},
        {nullptr, nullptr, true,  true,   0,  1, ""},
        {"FALSE", "0",     true,  false,  0,  0, "KXSTOP received, but ignored! (environment KX_STOP_ACTIVE=0)\n"},
        {"0",     "FaLsE", true,  false,  0,  0, "KXSTOP received, but ignored! (environment KX_STOP_ACTIVE=FaLsE)\n"},
        {"2",     nullptr, true,  false,  0, -2, kNoGuard},
        {"true",  nullptr, true,  false,  0, -2, kNoGuard},
        {"false", "1",     true,  false,  0,  1, ""},
        {"false", "false", true,  false,  1,  1, ""},
        {"false", nullptr, true,  false, -1,  0, "KXSTOP received, but ignored!\n"},
        {nullptr, nullptr, false, true,   0,  0, ""},
    };
    // clang-format on
    int n = 0;
    // g and a are declared inside the loop body, so each row gets its own pair, and a null value
    // in the table is passed through as is.
    for (const Row& r : rows) {
        // Failures are tagged with the row index, because the rows themselves have no names.
        SCOPED_TRACE(testing::Message() << "row " << n++);
        EnvVar g("KX_STOP_GUARDED", r.guarded), a("KX_STOP_ACTIVE", r.active);
        // Output from opening the events and from the child is captured and thrown away further
        // down, so only the check's own stdout is compared.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_EQ(KXSTOP_OpenEvents(), 0);
        // The child opens each flagged event by name, sets it, and closes it again, returning 1 at
        // the first failing call. The parent checks only after the child has finished, so the set
        // state must outlive the child's handle.
        const Child setter = in_child([&] {
            TLWHandle* ev = nullptr;
            for (const auto& [name, on] : {std::pair{KXSTOP_EVENT_NAME, r.stop}, {KXSTOP_GUARD_EVENT_NAME, r.guard}}) {
                if (!on) continue;
                if (TLWCreateEvent(name, &ev) != 0 || TLWSetEvent(ev) != 0 || TLWCloseEvent(&ev) != 0) return 1;
            }
            return 0;
        });
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // On failure, setter.out shows what the child printed.
        ASSERT_EQ(setter.code, 0) << setter.out;
        testing::internal::CaptureStdout();
        // The check waits 20 ms. On rows expecting -2, a second check with a zero wait must then
        // return 0, which shows the first check consumed the request.
        EXPECT_EQ(KXSTOP_Check(20, r.mode), r.result);
        if (r.result == -2) {
            EXPECT_EQ(KXSTOP_Check(0, r.mode), 0);  // consumed
        }
        EXPECT_EQ(stop_lines(testing::internal::GetCapturedStdout()), r.out);
        // Closing the events can print handle-area lines, so they are captured and discarded
        // rather than leaking into the next row.
        testing::internal::CaptureStdout();
        KXSTOP_CloseEvents();
        testing::internal::GetCapturedStdout();
    }
}

// With KX_STOP_GUARDED set to "0" and KX_STOP_ACTIVE unset, a set stop event is reported straight
// away without any guard event.
TEST_F(StopEvents, ReceivedReopensAfterAStop) {
    EnvVar g("KX_STOP_GUARDED", "0"), a("KX_STOP_ACTIVE", nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KXSTOP_Received(0, 0));  // opens the events
    TLWHandle* stop = nullptr;
    // The test opens the same named stop event itself, so it can set and reset it between checks.
    ASSERT_EQ(TLWCreateEvent(KXSTOP_EVENT_NAME, &stop), 0);
    ASSERT_EQ(TLWSetEvent(stop), 0);
    EXPECT_TRUE(KXSTOP_Received(0, 0));
    // The events were closed; the next check opens them again and, as this
    // test still holds the stop event, sees it set.
    EXPECT_TRUE(KXSTOP_Received(0, 0));
    // Once the event is reset the check reports nothing, so the earlier true results came from the
    // event's state and not from a remembered flag.
    ASSERT_EQ(TLWResetEvent(stop), 0);
    EXPECT_FALSE(KXSTOP_Received(0, 0));
    EXPECT_EQ(TLWCloseEvent(&stop), 0);
    KXSTOP_CloseEvents();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

// An area name of 200 characters cannot be attached. Opening the events fails, and both checks
// then report no stop instead of an error.
TEST_F(StopEvents, NoAreaMeansNoStop) {
    TLWTestHandlesShmBase(std::string(200, 'x').c_str(), kWaitMs);
    testing::internal::CaptureStderr();
    EXPECT_NE(KXSTOP_OpenEvents(), 0);
    EXPECT_EQ(KXSTOP_Check(0, 1), 0);
    EXPECT_FALSE(KXSTOP_Received(0, 1));
    testing::internal::GetCapturedStderr();
}

// A child process takes the pseudo-terminal as stdin and reads two keys one by one. The parent
// then checks that the terminal's local flags are unchanged after the child exits.
TEST(ConsoleKeys, KeyByKeyOnATerminalRestoredAtExit) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // A fresh slave starts in canonical mode. That makes the later check that canonical mode was
    // restored meaningful.
    ASSERT_TRUE(before.c_lflag & ICANON);
    // The child signals through this pipe once it has switched the terminal. Without it, the keys
    // could be written while the terminal is still canonical, and they would then wait for a line
    // end.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Buffered output is flushed before the fork so the child does not write it a second time.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 0);
        int code = 0;
        // The first call is expected to find no input, and as a side effect to leave canonical
        // mode while keeping echo on. Codes 1 and 2 tell these two failures apart.
        if (ConsoleKbhit() != 0) code = 1;
        struct termios now;
        if (tcgetattr(0, &now) != 0 || (now.c_lflag & ICANON) || !(now.c_lflag & ECHO)) code = 2;
        (void)!write(ready[1], "r", 1);
        // Two keys without a line end: both readable at once.
        int n = 0;
        // This polls at most 2000 times, 1 ms apart, which is about two seconds, until both bytes
        // are readable.
        for (int i = 0; i < 2000 && (n = ConsoleKbhit()) < 2; ++i) usleep(1000);
        if (n != 2) code = 3;
        if (ConsoleGetch() != 'x' || ConsoleGetch() != 'q') code = 4;
        // exit, unlike _exit, runs the process's exit handlers, and the test expects the terminal
        // settings to be put back there.
        exit(code);  // ordinary exit: the settings come back
    }
    char c = 0;
    // The parent blocks until the child reports that the terminal is in key-by-key mode.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(write(master, "xq", 2), 2);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    // The whole local-flag word must match, not only ICANON, so echo and the other local bits are
    // checked as well.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(master);
    close(slave);
    close(ready[0]);
    close(ready[1]);
}

// On a pipe the key count is the number of bytes waiting: 0 before the write and 2 after it. The
// child uses _exit so the test framework's exit handling does not run twice, and code 9 marks a
// failure in the child's own setup.
TEST(ConsoleKeys, NotATerminal) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        int p[2];
        if (pipe(p) != 0) _exit(9);
        dup2(p[0], 0);
        if (ConsoleKbhit() != 0) _exit(1);
        if (write(p[1], "ab", 2) != 2) _exit(9);
        if (ConsoleKbhit() != 2) _exit(2);
        ConsoleRestore();  // nothing was changed: harmless
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
