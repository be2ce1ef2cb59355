// The keyboard thread with scripted console keys and stop requests, its
// argument checks, and the termination signals (flag only; a pre-ignored
// signal stays ignored).
#include <signal.h>

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "mirvo/mirvo_keyboard.h"
#include "mirvo/mirvo_runtime.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {
namespace {

// Every test runs inside a clock scope over a manual clock that starts at 1000, so the sleeps in
// the scripted stop check go through TLWClockSleep on that clock. The runtime is created with its
// standard error captured and thrown away, and it starts in the running state.
struct KeyboardTest : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    // The scope is declared after the clock, so it is destroyed before it; TearDown also resets
    // the scope explicitly, after the runtime is gone.
    TLWManualClock clock{1000};
    std::unique_ptr<TLWClockScope> scope;

    void SetUp() override {
        scope = std::make_unique<TLWClockScope>(&clock);
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        rt->SetRunning(true);
    }
    void TearDown() override {
        // An empty KeyboardIo replaces the scripted lambdas, so no later test polls this test's
        // key queue.
        SetKeyboardIo({});
        testing::internal::CaptureStderr();
        // The fixture's reference is dropped before ReleaseInstance, and the output of both calls
        // is discarded.
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
        scope.reset();
    }
    // Keys are handed out one per poll; the stop request comes after `stopAfter` polls (never when < 0).
    void Script(std::string keys, int stopAfter) {
        // The queue and the poll counter sit behind shared pointers, so every copy of the lambdas
        // in KeyboardIo shares one state and keeps it alive after Script returns.
        auto k = std::make_shared<std::deque<int>>(keys.begin(), keys.end());
        auto polls = std::make_shared<int>(0);
        KeyboardIo io;
        io.stopReceived = [polls, stopAfter](uint32_t ms) {
            TLWClockSleep(ms);
            // The counter is post-incremented. With stopAfter 3, calls 1 to 3 see 0, 1 and 2 and
            // return false; the fourth sees 3 and returns true. A negative stopAfter
            // short-circuits, so the counter never moves.
            return stopAfter >= 0 && (*polls)++ >= stopAfter;
        };
        // This reports how many keys are left, so it is non-zero while any remain.
        io.kbhit = [k] { return static_cast<int>(k->size()); };
        io.getch = [k] {
            if (k->empty()) return -1;
            const int c = k->front();
            k->pop_front();
            // The '!' is popped before the throw, so the thread's exception path runs exactly once
            // per '!'.
            if (c == '!') throw std::runtime_error("console gone");
            return c;
        };
        SetKeyboardIo(io);
    }
    // Runs the thread as main starts it and returns its standard error; the
    // run flag as the thread left it in *running. Each run gets a new runtime,
    // since thread ids are reused.
    std::string RunThread(int* result, bool* running) {
        testing::internal::CaptureStderr();
        // The run flag carries over to the new runtime, so a test that cleared it before the run
        // still sees it cleared.
        const bool wasRunning = rt->IsRunning();
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        rt = MirvoRuntime::GetInstance(true);
        rt->SetRunning(wasRunning);
        testing::internal::GetCapturedStderr();
        // The second capture holds only what the keyboard thread writes.
        testing::internal::CaptureStderr();
        const TLWThreadHandle h = LaunchKeyboardThread(&opts, rt.get());
        EXPECT_NE(h, 0u);
        // The join waits at most 5000 ms and must return 0; result receives the thread's exit
        // code.
        EXPECT_EQ(TLWJoinThreadTimeout(h, 5000, result), 0);
        *running = rt->IsRunning();
        const std::string err = testing::internal::GetCapturedStderr();
        // The thread is joined: the registry keeps it as not joinable, and no
        // thread is left running.
        rt->AddThread(h, 0, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rt->JoinWaitThreads(0), 0);
        testing::internal::GetCapturedStderr();
        return err;
    }
};

// Each case is traced key by key. In "x?q", 'x' (120) is unknown and prints the list, '?' prints
// the list again, and 'q' quits and clears the flag. In "Qx", 'Q' quits before 'x' is read. In ""
// the stop request arrives on the fourth poll. In "a!", 'a' (97) is unknown, then the thrown error
// ends the thread with 10 and leaves the flag set.
TEST_F(KeyboardTest, CommandsAndStops) {
    const std::string list = "recognized keyboard commands:\n   q,Q   quit\n";
    struct Case {
        std::string keys;
        int stopAfter;
        int result;
        std::string stderrText;
        bool stillRunning;
    };
    // clang-format off
    const Case cases[] = {
        {"x?q",  -1, 0,  "unknown keyboard command: 120\n" + list + list + "QUIT received from keyboard\n", false},
        {"Qx",   -1, 0,  "QUIT received from keyboard\n", false},
        {"",      3, 0,  "Termination Request from KXSTOP !\n", false},
        {"a!",   -1, 10, "unknown keyboard command: 97\n" + list + "\nERROR: KeyboardThread() finished by exception:console gone\n", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        rt->SetRunning(true);
        Script(c.keys, c.stopAfter);
        int result = -1;
        bool running = false;
        const std::string err = RunThread(&result, &running);
        EXPECT_EQ(result, c.result) << c.keys;
        // Every run, however it ended, must close with the finished line.
        EXPECT_EQ(err, c.stderrText + "KeyboardThreadFunc() finished\n") << c.keys;
        EXPECT_EQ(running, c.stillRunning) << c.keys;
    }
}

// With the flag cleared before launch and quiet set, the thread returns 0 without writing
// anything, not even the finished line.
TEST_F(KeyboardTest, EndsWhenTheRunFlagIsClearedElsewhere) {
    Script("", -1);
    opts.quiet = 1;
    rt->SetRunning(false);
    int result = -1;
    bool running = true;
    EXPECT_EQ(RunThread(&result, &running), "");
    EXPECT_EQ(result, 0);
}

TEST_F(KeyboardTest, MissingArguments) {
    testing::internal::CaptureStderr();
    // A null argument gives 9, and an argument without opts gives 10; each writes its own BUG
    // line.
    EXPECT_EQ(KeyboardThreadFunc(nullptr), 9);
    EXPECT_EQ(KeyboardThreadFunc(new KeyboardThreadArg{nullptr, rt.get()}), 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR, BUG: KeyboardThreadFunc() missing thread arguments\n"
              "ERROR, BUG: KeyboardThreadFunc() missing thread argument mvo opts\n");
}

// SIGINT is set to ignored and SIGTERM to default before the install. The install must leave the
// ignored SIGINT alone and take over SIGTERM.
TEST(TerminationSignals, HandlerSetsTheFlagAndIgnoredSignalsStayIgnored) {
    struct sigaction saveInt {
    }, saveTerm{};
    sigaction(SIGINT, nullptr, &saveInt);
    sigaction(SIGTERM, nullptr, &saveTerm);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    // The flag is cleared before the install, so a request left by an earlier test cannot pass the
    // first check.
    ClearTerminationRequest();
    InstallTerminationHandlers();

    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // An ignored SIGINT never reaches the handler, so the flag stays 0.
    raise(SIGINT);
    EXPECT_EQ(TerminationRequested(), 0);

    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SignalHandler);
    // Without SA_RESTART, a blocking call interrupted by SIGTERM returns with EINTR instead of
    // resuming.
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
    raise(SIGTERM);
    EXPECT_EQ(TerminationRequested(), 1);
    raise(SIGTERM);  // a second signal changes nothing more
    EXPECT_EQ(TerminationRequested(), 1);

    // The flag and both saved dispositions are restored, so the other tests in the process see
    // them unchanged.
    ClearTerminationRequest();
    sigaction(SIGINT, &saveInt, nullptr);
    sigaction(SIGTERM, &saveTerm, nullptr);
}

}  // namespace
}  // namespace mirvo
