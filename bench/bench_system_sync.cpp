// Costs of the system layer's hot paths: the millisecond tick and the
// uncontended lock and event operations every library calls.
#include <benchmark/benchmark.h>

#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_thread.h"

static void BM_TickRead(benchmark::State& state) {
    // DoNotOptimize keeps the tick read from being removed as unused.
    for (auto _ : state) benchmark::DoNotOptimize(TLWGetTickMs());
}
BENCHMARK(BM_TickRead);

static void BM_MutexLockUnlock(benchmark::State& state) {
    TLWHandle* m = nullptr;
    // The mutex is created with a nullptr name. Only lock failures are checked; the unlock result
    // is ignored.
    if (TLWCreateMutex(nullptr, &m) != 0) return state.SkipWithError("mutex not created");
    for (auto _ : state) {
        if (TLWLockMutex(m) != 0) {
            state.SkipWithError("mutex not locked");
            break;
        }
        TLWUnlockMutex(m);
    }
    TLWCloseMutex(&m);
}
BENCHMARK(BM_MutexLockUnlock);

// The local mutex lives on the stack and must be initialised before use. It is destroyed after the
// loop.
static void BM_LocalMutexLockUnlock(benchmark::State& state) {
    TLWLocalMutex m;
    if (TLWInitLocalMutex(&m) != 0) return state.SkipWithError("mutex not made");
    for (auto _ : state) {
        TLWLockLocalMutex(&m);
        TLWUnlockLocalMutex(&m);
    }
    TLWDestroyLocalMutex(&m);
}
BENCHMARK(BM_LocalMutexLockUnlock);

static void BM_EventSetWaitReset(benchmark::State& state) {
    TLWHandle* ev = nullptr;
    if (TLWCreateEvent(nullptr, &ev) != 0) return state.SkipWithError("event not created");
    int failed = 0;
    for (auto _ : state) {
        failed |= TLWSetEvent(ev);
        // Timeout 0 returns at once, since the event was set just before. The reset leaves the
        // event clear, so the next iteration starts from the same state.
        failed |= TLWWaitEventReset(ev, 0);  // set: no wait
    }
    // Failures are ORed together over all iterations and reported once, after timing.
    if (failed) state.SkipWithError("the event was not set or not found set");
    TLWCloseEvent(&ev);
}
BENCHMARK(BM_EventSetWaitReset);

static void BM_RWLockReadLockUnlock(benchmark::State& state) {
    TLWHandle* rw = nullptr;
    // The lock is uncontended: this thread alone takes and releases it, either read or write.
    if (TLWCreateRWLock(nullptr, &rw) != 0) return state.SkipWithError("lock not created");
    for (auto _ : state) {
        if (TLWReadLock(rw) != 0) {
            state.SkipWithError("read lock not taken");
            break;
        }
        TLWReadUnlock(rw);
    }
    TLWCloseRWLock(&rw);
}
BENCHMARK(BM_RWLockReadLockUnlock);

static void BM_RWLockWriteLockUnlock(benchmark::State& state) {
    TLWHandle* rw = nullptr;
    if (TLWCreateRWLock(nullptr, &rw) != 0) return state.SkipWithError("lock not created");
    for (auto _ : state) {
        if (TLWWriteLock(rw) != 0) {
            state.SkipWithError("write lock not taken");
            break;
        }
        TLWWriteUnlock(rw);
    }
    TLWCloseRWLock(&rw);
}
BENCHMARK(BM_RWLockWriteLockUnlock);
