// Thread creation, join and detach.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <climits>

#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_thread.h"

namespace {

// The pointer-sized argument carries a plain integer, and casting it back to int lets the join's
// exit value be compared with the input, including negative values and INT_MIN.
int return_arg(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

// Blocks until its event is set (bounded), so joins see a running thread.
struct Gate {
    // Set by the thread once it runs, so the test knows the entry function has started.
    TLWHandle* entered = nullptr;
    // Set by the test to let the thread leave wait_at_gate.
    TLWHandle* release = nullptr;
    std::atomic<bool> finished{false};  // last touch of the gate by the thread
    // Creation failures are reported with EXPECT, and the object is still built.
    Gate() {
        EXPECT_EQ(TLWCreateEvent(nullptr, &entered), 0);
        EXPECT_EQ(TLWCreateEvent(nullptr, &release), 0);
    }
    ~Gate() {
        TLWCloseEvent(&entered);
        TLWCloseEvent(&release);
    }
};

// Signals entry, then waits up to 10 s for release. It returns 7 when released and -1 on timeout,
// and sets finished only after its last use of the gate.
int wait_at_gate(void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    TLWSetEvent(g->entered);
    int rc = TLWWaitEventReset(g->release, 10000) == 0 ? 7 : -1;
    g->finished = true;
    return rc;
}

// Bounded wait until a detached thread no longer uses its gate.
bool wait_finished(const Gate& g) {
    // At most 5000 sleeps of 1 ms, about 5 s, before giving up.
    for (int i = 0; i < 5000 && !g.finished; ++i) TLWSleep(1);
    return g.finished;
}

// Adapter with a void result, which is the form TLWLibBeginThreadDetached takes.
void wait_at_gate_detached(void* arg) { wait_at_gate(arg); }

// Reads the calling thread's real stack size through pthread_getattr_np, or returns 0 if that call
// fails.
size_t own_stack_size() {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

int report_stack_size(void* arg) {
    *static_cast<size_t*>(arg) = own_stack_size();
    return 0;
}

// Ends the thread from inside the entry function without returning; the test expects the join to
// report exit value 0.
int end_early(void*) { TLWEndThread(); }

}  // namespace

TEST(Thread, JoinReturnsTheEntryResult) {
    for (intptr_t value : {0L, 42L, -5L, static_cast<intptr_t>(INT_MIN)}) {
        int code = 0;
        TLWThreadHandle h =
            TLWBeginThreadEx(TLW_THREAD_JOINABLE, return_arg, 128 * 1024, reinterpret_cast<void*>(value), &code);
        ASSERT_NE(h, 0u);
        // The out-parameter receives the low 31 bits of the handle.
        EXPECT_EQ(code, static_cast<int>(h & 0x7FFFFFFF));
        // Seeded with a value no case returns, so a missing write shows up.
        int exit_value = 12345;
        // A timeout of -1 is used here for a join without a time limit.
        EXPECT_EQ(TLWJoinThreadTimeout(h, -1, &exit_value), 0);
        EXPECT_EQ(exit_value, static_cast<int>(value));
    }
    TLWThreadHandle h = TLWLibBeginThread(TLW_THREAD_JOINABLE, end_early, 0, nullptr);
    ASSERT_NE(h, 0u);
    int exit_value = -1;
    EXPECT_EQ(TLWJoinThreadTimeout(h, 5000, &exit_value), 0);
    EXPECT_EQ(exit_value, 0);
}

TEST(Thread, JoinOfRunningThreadRetriesUntilItEnds) {
    Gate gate;
    TLWThreadHandle h = TLWLibBeginThread(TLW_THREAD_JOINABLE, wait_at_gate, 128 * 1024, &gate);
    ASSERT_NE(h, 0u);
    // Waiting for entered makes sure the thread is running before any join is tried.
    ASSERT_EQ(TLWWaitEventReset(gate.entered, 5000), 0);

    int exit_value = 99;
    EXPECT_EQ(TLWTryJoinThread(h, &exit_value), TLW_SYS_RETRY);
    // A failed try-join still writes 0 over the seeded 99.
    EXPECT_EQ(exit_value, 0);
    uint32_t start = TLWGetTickMs();
    EXPECT_EQ(TLWJoinThreadTimeout(h, 30, &exit_value), TLW_SYS_RETRY);
    // 29 rather than 30 leaves room for millisecond tick rounding.
    EXPECT_GE(TLWGetElapsedMs(start), 29u);

    TLWSetEvent(gate.release);
    int rc = TLW_SYS_RETRY;
    for (int i = 0; i < 5000 && rc == TLW_SYS_RETRY; ++i) {
        rc = TLWTryJoinThread(h, &exit_value);
        if (rc == TLW_SYS_RETRY) TLWSleep(1);
    }
    EXPECT_EQ(rc, 0);
    // 7 proves the thread saw the release rather than timing out.
    EXPECT_EQ(exit_value, 7);
}

TEST(Thread, AbsentAndDetachedThreadsCannotBeJoined) {
    int exit_value = 5;
    EXPECT_EQ(TLWJoinThreadTimeout(0, 100, &exit_value), TLW_SYS_INVALID_HANDLE);
    // The exit value is zeroed even when the handle is rejected.
    EXPECT_EQ(exit_value, 0);
    EXPECT_EQ(TLWTryJoinThread(0, nullptr), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWDetachThread(0), TLW_SYS_INVALID_HANDLE);

    // Mode 1: detached right after creation; kept alive while joined.
    Gate gate;
    // The gate must outlive the detached thread, so the test waits for finished before the gate is
    // destroyed.
    TLWThreadHandle h = TLWLibBeginThread(TLW_THREAD_DETACHED, wait_at_gate, 0, &gate);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(TLWWaitEventReset(gate.entered, 5000), 0);
    // The rejected calls print warnings on stderr, which are captured and checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TLWTryJoinThread(h, nullptr), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWJoinThreadTimeout(h, 10, nullptr), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWDetachThread(h), TLW_SYS_INVALID_HANDLE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DBG: warning, in TLWTryJoinThread(): pthread_clockjoin_np() failed: thread not joinable\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("DBG: warning, in TLWDetachThread(): pthread_detach() failed: thread not joinable\n"),
              std::string::npos)
        << err;
    TLWSetEvent(gate.release);
    // The Gate destructor closes both events, so the thread must be done with them first.
    EXPECT_TRUE(wait_finished(gate));

    // The detached-entry form reports the 31-bit id.
    Gate gate2;
    // Returns an int id instead of a handle, and it must be positive.
    int id = TLWLibBeginThreadDetached(wait_at_gate_detached, 0, &gate2);
    EXPECT_GT(id, 0);
    ASSERT_EQ(TLWWaitEventReset(gate2.entered, 5000), 0);
    TLWSetEvent(gate2.release);
    EXPECT_TRUE(wait_finished(gate2));
}

TEST(Thread, StackBelowMinimumUsesMinimum) {
    const size_t min = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
    // Each case gives an inclusive lower bound and an exclusive upper bound; the 64 KiB slack
    // allows for rounding and guard pages.
    struct Case {
        uint32_t requested;
        size_t expect_at_least;
        size_t expect_below;
    } cases[] = {
        {0, min, min + 64 * 1024},
        {1000, min, min + 64 * 1024},
        {128 * 1024, 128 * 1024, 128 * 1024 + 64 * 1024},
        {1024 * 1024, 1024 * 1024, 1024 * 1024 + 64 * 1024},
    };
    for (const Case& c : cases) {
        size_t got = 0;
        // The thread writes got before it ends, so reading it after the join is ordered.
        TLWThreadHandle h = TLWBeginThread(TLW_THREAD_JOINABLE, report_stack_size, c.requested, &got);
        ASSERT_NE(h, 0u) << c.requested;
        ASSERT_EQ(TLWJoinThreadTimeout(h, -1, nullptr), 0);
        EXPECT_GE(got, c.expect_at_least) << c.requested;
        EXPECT_LT(got, c.expect_below) << c.requested;
    }
}

TEST(Thread, IdsAndProcessFacts) {
    // A thread id is the pthread_self value, the handle equals the id, and both conversions are
    // the identity.
    EXPECT_EQ(TLWGetThreadId(), static_cast<TLWThreadHandle>(pthread_self()));
    EXPECT_EQ(TLWGetThreadHandle(), TLWGetThreadId());
    EXPECT_EQ(TLWThreadHandleToId(1234u), 1234u);
    EXPECT_EQ(TLWThreadIdToHandle(1234u), 1234u);
    EXPECT_EQ(TLWGetProcessId(), static_cast<int>(getpid()));
    EXPECT_EQ(TLWGetParentProcessId(), static_cast<int>(getppid()));
    EXPECT_EQ(TLWGetProcessorCount(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(TLWGetPageSize(), static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(TLWSysNop(), 0);
}
