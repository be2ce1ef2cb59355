// Mutexes, read/write locks, events, multiple-wait events, counters and
// caller-owned mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "linux/tlw_linux_internal.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_testing.h"
#include "system/tlw_sys_thread.h"

namespace {

// Runs fn on another thread and returns its result.
int on_other_thread(const std::function<int()>& fn) {
    // rc is written on the other thread and read only after join, and the join orders the write
    // before the read.
    int rc = -1;
    std::thread t([&] { rc = fn(); });
    t.join();
    return rc;
}

// True when wait(ms), run on another thread, times out no earlier than ms.
bool times_out_in_full(const std::function<int(uint32_t)>& wait, uint32_t ms) {
    // The result is 1 only for a timeout after at least ms-1 elapsed ticks, which allows one tick
    // of rounding. With ms = 30, 29 elapsed ms passes and 28 fails. Any other status is returned
    // unchanged and so counts as false.
    return on_other_thread([&] {
               uint32_t start = TLWGetTickMs();
               int rc = wait(ms);
               return rc == TLW_SYS_TIMEOUT && TLWGetElapsedMs(start) + 1 >= ms ? 1 : rc;
           }) == 1;
}

// Number of threads blocked in a wait on the event.
int64_t waiters(TLWHandle* ev) {
    // This reads the event's internal waiter count under the event's own mutex, so it sees the
    // same value the library updates.
    pthread_mutex_lock(&ev->obj.ev.mutex);
    int64_t n = ev->obj.ev.waiters;
    pthread_mutex_unlock(&ev->obj.ev.mutex);
    return n;
}

// Bounded wait until n threads block on the event.
bool wait_for_waiters(TLWHandle* ev, int64_t n) {
    // Polling is capped at 5000 tries of 1 ms each, so a thread that never blocks fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000; ++i) {
        if (waiters(ev) == n) return true;
        TLWSleep(1);
    }
    return false;
}

// Capture starts on construction, and take ends it. Only one stderr capture can be active at a
// time, so each object should call take once.
struct CapturedStderr {
    CapturedStderr() { testing::internal::CaptureStderr(); }
    std::string take() { return testing::internal::GetCapturedStderr(); }
};

}  // namespace

TEST(Handle, CreateAndCloseEveryType) {
    using Create = int (*)(const char*, TLWHandle**);
    struct Case {
        Create create;
        int64_t type;
    } cases[] = {
        {TLWCreateMutex, TLW_HANDLE_MUTEX},     {TLWCreateMutexLocked, TLW_HANDLE_MUTEX},
        {TLWCreateRWLock, TLW_HANDLE_RWLOCK},   {TLWCreateRWLockWriteLocked, TLW_HANDLE_RWLOCK},
        {TLWCreateEvent, TLW_HANDLE_EVENT},     {TLWCreateMultipleWaitEvent, TLW_HANDLE_MULTI_EVENT},
        {TLWCreateCounter, TLW_HANDLE_COUNTER},
    };
    // A 63-character name is accepted as a name but fails for lack of an area. A 64-character name
    // is refused as an invalid name, so the length is checked before the area is needed.
    const std::string name63(63, 'n');
    const std::string name64(64, 'n');
    // A process that cannot attach the named handle area (its name does not
    // fit) works on without named handles.
    TLWTestHandlesShmBase(std::string(200, 'x').c_str(), 100);
    for (const Case& c : cases) {
        // A null out-pointer is refused as an invalid parameter.
        EXPECT_EQ(c.create(nullptr, nullptr), TLW_SYS_INVALID_PARAMETER);

        // Without the named handle area a named create fails cleanly.
        TLWHandle* h = reinterpret_cast<TLWHandle*>(1);
        // h starts as a non-null value, so the checks after each failed create show that the
        // create writes nullptr.
        EXPECT_EQ(c.create(name63.c_str(), &h), TLW_SYS_ERROR);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(c.create(name64.c_str(), &h), TLW_SYS_INVALID_NAME);
        EXPECT_EQ(h, nullptr);

        // Both a null name and an empty name create a process-local handle, which has no area
        // index and belongs to no multiple-wait list, so both fields read -1.
        for (const char* local_name : {static_cast<const char*>(nullptr), ""}) {
            ASSERT_EQ(c.create(local_name, &h), 0);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->type, c.type);
            EXPECT_EQ(h->idx, -1);
            EXPECT_EQ(h->muxlist, -1);
            // The locked variants hand back a held lock, which must be released before the close.
            if (c.create == TLWCreateMutexLocked) {
                EXPECT_EQ(TLWUnlockMutex(h), 0);
            }
            if (c.create == TLWCreateRWLockWriteLocked) {
                EXPECT_EQ(TLWWriteUnlock(h), 0);
            }
            int rc = -1;
            // Each type has its own close function, and plain and multiple-wait events share
            // TLWCloseEvent.
            switch (c.type) {
                case TLW_HANDLE_MUTEX: rc = TLWCloseMutex(&h); break;
                case TLW_HANDLE_RWLOCK: rc = TLWCloseRWLock(&h); break;
                case TLW_HANDLE_EVENT:
                case TLW_HANDLE_MULTI_EVENT: rc = TLWCloseEvent(&h); break;
                case TLW_HANDLE_COUNTER: rc = TLWCloseCounter(&h); break;
            }
            EXPECT_EQ(rc, 0);
            // A successful close also clears the caller's pointer.
            EXPECT_EQ(h, nullptr);
        }
    }
    // The unattachable area name is cleared before later tests run.
    TLWTestHandlesShmBase(nullptr, 5000);
}

// The values cover a plain 1 ms, a value just under one second, an exact one-second carry, a carry
// with a remainder, and the largest uint32_t. For example, a now of 0.6 s plus 1500 ms gives one
// carried second more and a 0.1 s remainder, which keeps tv_nsec below one second.
TEST(Handle, DeadlinesCarryIntoSeconds) {
    for (uint32_t ms : {1u, 999u, 1000u, 1500u, 4294967295u}) {
        struct timespec now, dl;
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
        ASSERT_TRUE(tlw_monotonic_deadline(ms, &dl));
        EXPECT_GE(dl.tv_nsec, 0);
        EXPECT_LT(dl.tv_nsec, 1000000000L);
        // The nanosecond difference may be negative, and integer division truncates it toward
        // zero. The upper bound of ms + 1000 absorbs that, along with the time between the two
        // clock reads.
        int64_t diff_ms = (dl.tv_sec - now.tv_sec) * 1000 + (dl.tv_nsec - now.tv_nsec) / 1000000;
        EXPECT_GE(diff_ms, static_cast<int64_t>(ms)) << ms;
        EXPECT_LE(diff_ms, static_cast<int64_t>(ms) + 1000) << ms;
    }
}

TEST(Mutex, LockTryAndTimeout) {
    TLWHandle* m = nullptr;
    ASSERT_EQ(TLWCreateMutexLocked(nullptr, &m), 0);
    // Held by this thread: others cannot take it.
    EXPECT_EQ(on_other_thread([&] { return TLWTryLockMutex(m); }), TLW_SYS_ERROR);
    EXPECT_EQ(on_other_thread([&] { return TLWLockMutexTimeout(m, 0); }), TLW_SYS_TIMEOUT);
    EXPECT_TRUE(times_out_in_full([&](uint32_t ms) { return TLWLockMutexTimeout(m, ms); }, 30));
    EXPECT_EQ(TLWUnlockMutex(m), 0);
    // Once the mutex is unlocked, another thread can take it within the time limit and release it
    // again.
    EXPECT_EQ(on_other_thread([&] {
                  int rc = TLWLockMutexTimeout(m, 1000);
                  return rc == 0 ? TLWUnlockMutex(m) : rc;
              }),
              0);
    EXPECT_EQ(TLWLockMutex(m), 0);
    EXPECT_EQ(TLWUnlockMutex(m), 0);
    EXPECT_EQ(TLWTryLockMutex(m), 0);
    EXPECT_EQ(TLWUnlockMutex(m), 0);

    // Absent handles and other types are general failures for mutexes.
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent(nullptr, &ev), 0);
    // Every mutex call gives TLW_SYS_ERROR for both null and an event handle, and a failed close
    // leaves the caller's pointer as it was.
    for (TLWHandle* bad : {static_cast<TLWHandle*>(nullptr), ev}) {
        EXPECT_EQ(TLWLockMutex(bad), TLW_SYS_ERROR);
        EXPECT_EQ(TLWTryLockMutex(bad), TLW_SYS_ERROR);
        EXPECT_EQ(TLWLockMutexTimeout(bad, 1), TLW_SYS_ERROR);
        EXPECT_EQ(TLWUnlockMutex(bad), TLW_SYS_ERROR);
        TLWHandle* copy = bad;
        EXPECT_EQ(TLWCloseMutex(&copy), TLW_SYS_ERROR);
        EXPECT_EQ(copy, bad);
    }
    // A null pointer-to-handle is refused in the same way.
    EXPECT_EQ(TLWCloseMutex(nullptr), TLW_SYS_ERROR);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    EXPECT_EQ(TLWCloseMutex(&m), 0);
}

TEST(RWLock, SharedReadersExclusiveWriter) {
    TLWHandle* rw = nullptr;
    ASSERT_EQ(TLWCreateRWLock(nullptr, &rw), 0);
    ASSERT_EQ(TLWReadLock(rw), 0);
    // Readers share the lock: a second thread takes a read lock while this thread holds one.
    EXPECT_EQ(on_other_thread([&] {
                  int rc = TLWReadLockTimeout(rw, 1000);
                  return rc == 0 ? TLWReadUnlock(rw) : rc;
              }),
              0);
    // A writer is shut out while any read lock is held.
    EXPECT_EQ(on_other_thread([&] { return TLWWriteLockTimeout(rw, 0); }), TLW_SYS_TIMEOUT);
    EXPECT_TRUE(times_out_in_full([&](uint32_t ms) { return TLWWriteLockTimeout(rw, ms); }, 25));
    ASSERT_EQ(TLWReadUnlock(rw), 0);

    ASSERT_EQ(TLWWriteLock(rw), 0);
    EXPECT_TRUE(times_out_in_full([&](uint32_t ms) { return TLWReadLockTimeout(rw, ms); }, 20));
    EXPECT_EQ(on_other_thread([&] { return TLWWriteLockTimeout(rw, 5); }), TLW_SYS_TIMEOUT);
    // TLWWriteUnlockUnless with 1 keeps the write lock, as the blocked reader below shows. With 0
    // it releases the lock, and another thread can then write-lock it.
    EXPECT_EQ(TLWWriteUnlockUnless(rw, 1), 0);  // kept
    EXPECT_EQ(on_other_thread([&] { return TLWReadLockTimeout(rw, 0); }), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWWriteUnlockUnless(rw, 0), 0);
    EXPECT_EQ(on_other_thread([&] {
                  int rc = TLWWriteLockTimeout(rw, 1000);
                  return rc == 0 ? TLWWriteUnlock(rw) : rc;
              }),
              0);
    EXPECT_EQ(TLWCloseRWLock(&rw), 0);
    EXPECT_EQ(rw, nullptr);

    // The lock comes back already write-held by this thread, so readers elsewhere are refused
    // until it is unlocked.
    ASSERT_EQ(TLWCreateRWLockWriteLocked(nullptr, &rw), 0);
    EXPECT_EQ(on_other_thread([&] { return TLWReadLockTimeout(rw, 0); }), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWWriteUnlock(rw), 0);
    EXPECT_EQ(TLWCloseRWLock(&rw), 0);
}

TEST(RWLock, OwnWriteLockIsReportedNotDeadlocked) {
    TLWHandle* rw = nullptr;
    ASSERT_EQ(TLWCreateRWLock(nullptr, &rw), 0);
    ASSERT_EQ(TLWWriteLock(rw), 0);
    CapturedStderr err;
    // Relocking in any mode while holding the write lock returns TLW_SYS_ERROR at once and logs a
    // message, instead of blocking forever.
    EXPECT_EQ(TLWWriteLock(rw), TLW_SYS_ERROR);
    EXPECT_EQ(TLWWriteLockTimeout(rw, 50), TLW_SYS_ERROR);
    EXPECT_EQ(TLWReadLock(rw), TLW_SYS_ERROR);
    EXPECT_EQ(TLWReadLockTimeout(rw, 50), TLW_SYS_ERROR);
    std::string text = err.take();
    const std::string lwp = std::to_string(tlw_gettid());
    // The message must contain this thread's kernel thread id. Note that the EDEADLK line ends in
    // ", " before the newline.
    EXPECT_NE(text.find("ERROR, BUG: rw_lock already write locked by this thread, LWP: " + lwp + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR, BUG: rw_lock EDEADLK, LWP: " + lwp + ", \n"), std::string::npos) << text;
    // Still write-locked once: one unlock frees it.
    EXPECT_EQ(TLWWriteUnlock(rw), 0);
    EXPECT_EQ(on_other_thread([&] {
                  int rc = TLWWriteLockTimeout(rw, 1000);
                  return rc == 0 ? TLWWriteUnlock(rw) : rc;
              }),
              0);
    EXPECT_EQ(TLWCloseRWLock(&rw), 0);
}

TEST(RWLock, InvalidUnlockIsRefusedAndLockStaysUsable) {
    TLWHandle* rw = nullptr;
    ASSERT_EQ(TLWCreateRWLock(nullptr, &rw), 0);
    CapturedStderr err;
    // Unlocking a lock that is not held at all, and unlocking a write lock held by another thread,
    // are both refused with a logged message.
    EXPECT_EQ(TLWReadUnlock(rw), TLW_SYS_ERROR);  // not held at all
    ASSERT_EQ(TLWWriteLock(rw), 0);
    EXPECT_EQ(on_other_thread([&] { return TLWWriteUnlock(rw); }), TLW_SYS_ERROR);  // held by another
    std::string text = err.take();
    EXPECT_NE(text.find("ERROR, BUG: invalid unlock of rw_lock, LWP "), std::string::npos) << text;
    // The refused unlocks leave the owner's hold intact, and the lock can be taken again
    // afterwards.
    EXPECT_EQ(TLWWriteUnlock(rw), 0);
    ASSERT_EQ(TLWWriteLockTimeout(rw, 100), 0);
    EXPECT_EQ(TLWWriteUnlock(rw), 0);
    EXPECT_EQ(TLWCloseRWLock(&rw), 0);
}

TEST(RWLock, AbsentAndWrongHandles) {
    TLWHandle* m = nullptr;
    ASSERT_EQ(TLWCreateMutex(nullptr, &m), 0);
    struct Case {
        TLWHandle* h;
        int rc;
    } cases[] = {{nullptr, TLW_SYS_INVALID_HANDLE}, {m, TLW_SYS_ERROR}};
    // Read and write calls give TLW_SYS_INVALID_HANDLE for null and TLW_SYS_ERROR for a mutex, but
    // TLWCloseRWLock returns TLW_SYS_ERROR in both cases.
    for (const Case& c : cases) {
        EXPECT_EQ(TLWReadLock(c.h), c.rc);
        EXPECT_EQ(TLWReadLockTimeout(c.h, 1), c.rc);
        EXPECT_EQ(TLWWriteLock(c.h), c.rc);
        EXPECT_EQ(TLWWriteLockTimeout(c.h, 1), c.rc);
        EXPECT_EQ(TLWReadUnlock(c.h), c.rc);
        EXPECT_EQ(TLWWriteUnlock(c.h), c.rc);
        EXPECT_EQ(TLWWriteUnlockUnless(c.h, 0), c.rc);
        TLWHandle* copy = c.h;
        EXPECT_EQ(TLWCloseRWLock(&copy), TLW_SYS_ERROR);
    }
    EXPECT_EQ(TLWCloseMutex(&m), 0);
}

TEST(Event, SetIsKeptOnceWithFirstValue) {
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent(nullptr, &ev), 0);
    EXPECT_EQ(TLWWaitEvent(ev, 0), TLW_SYS_TIMEOUT);
    EXPECT_TRUE(times_out_in_full([&](uint32_t ms) { return TLWWaitEventReset(ev, ms); }, 20));

    // A second set before anything consumes the first keeps the first value, and counts as one
    // pending signal, since set_cnt - cons_cnt is 1.
    EXPECT_EQ(TLWSetEventValue(ev, 11), 0);
    EXPECT_EQ(TLWSetEventValue(ev, 22), 0);
    EXPECT_EQ(ev->obj.ev.value, 11);
    EXPECT_EQ(ev->obj.ev.set_cnt - ev->obj.ev.cons_cnt, 1);
    // One resetting wait consumes the single pending signal, so the next one times out.
    EXPECT_EQ(TLWWaitEventReset(ev, 0), 0);
    EXPECT_EQ(TLWWaitEventReset(ev, 0), TLW_SYS_TIMEOUT);

    // A plain wait does not consume; a reset or a resetting wait does.
    EXPECT_EQ(TLWSetEvent(ev), 0);
    // A plain set stores -1 as the value.
    EXPECT_EQ(ev->obj.ev.value, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TLWWaitEvent(ev, 0), 0);
    EXPECT_EQ(TLWResetEvent(ev), 0);
    EXPECT_EQ(TLWWaitEvent(ev, 0), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWSetEvent(ev), 0);
    // After a fresh set, a plain wait succeeds and leaves the signal in place, so the resetting
    // wait after it still finds it.
    EXPECT_EQ(TLWWaitEvent(ev, 10), 0);
    EXPECT_EQ(TLWWaitEventReset(ev, 10), 0);
    EXPECT_EQ(TLWWaitEvent(ev, 0), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
}

TEST(Event, OneSetReleasesEveryWaiter) {
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent(nullptr, &ev), 0);
    std::atomic<int> rc1{-1}, rc2{-1}, rc3{-1};
    std::thread t1([&] { rc1 = TLWWaitEventReset(ev, 10000); });
    std::thread t2([&] { rc2 = TLWWaitEventReset(ev, 10000); });
    std::thread t3([&] { rc3 = TLWWaitEvent(ev, 10000); });
    // The set comes only once all three threads are blocked. Otherwise a thread arriving late
    // could find the signal already consumed and wait out its 10 s.
    ASSERT_TRUE(wait_for_waiters(ev, 3));
    EXPECT_EQ(TLWSetEvent(ev), 0);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(rc3, 0);
    // A resetting waiter took the signal.
    EXPECT_EQ(TLWWaitEvent(ev, 0), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
}

TEST(Event, CloseWakesWaitersBeforeTheStorageGoes) {
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent(nullptr, &ev), 0);
    // The threads wait through a copy, because the close clears ev.
    TLWHandle* shared = ev;
    std::atomic<int> rc1{-1}, rc2{-1};
    std::thread t1([&] { rc1 = TLWWaitEventReset(shared, 10000); });
    std::thread t2([&] { rc2 = TLWWaitEvent(shared, 10000); });
    ASSERT_TRUE(wait_for_waiters(ev, 2));
    uint32_t start = TLWGetTickMs();
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    EXPECT_EQ(ev, nullptr);
    t1.join();
    t2.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    // The 5000 ms bound is half of the waiters' 10000 ms timeouts, so returning within it shows
    // the close woke them rather than their timeouts.
    EXPECT_LT(TLWGetElapsedMs(start), 5000u);
}

TEST(Event, AbsentAndWrongHandles) {
    TLWHandle* m = nullptr;
    TLWHandle* mux = nullptr;
    ASSERT_EQ(TLWCreateMutex(nullptr, &m), 0);
    ASSERT_EQ(TLWCreateMultipleWaitEvent(nullptr, &mux), 0);

    // Null handles give TLW_SYS_INVALID_HANDLE for every event call, including a null
    // pointer-to-handle or a pointer to null in the close.
    EXPECT_EQ(TLWSetEvent(nullptr), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWSetEventValue(nullptr, 1), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWWaitEvent(nullptr, 0), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWWaitEventReset(nullptr, 0), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWResetEvent(nullptr), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWCloseEvent(nullptr), TLW_SYS_INVALID_HANDLE);
    TLWHandle* none = nullptr;
    EXPECT_EQ(TLWCloseEvent(&none), TLW_SYS_INVALID_HANDLE);

    // A mutex passed to the event calls gives TLW_SYS_ERROR, but closing it as an event gives
    // TLW_SYS_INVALID_HANDLE, leaves the pointer unchanged, and prints exactly one warning line.
    EXPECT_EQ(TLWSetEvent(m), TLW_SYS_ERROR);
    EXPECT_EQ(TLWResetEvent(m), TLW_SYS_ERROR);
    EXPECT_EQ(TLWWaitEvent(m, 0), TLW_SYS_ERROR);
    EXPECT_EQ(TLWWaitEventReset(mux, 0), TLW_SYS_ERROR);  // plain events only
    CapturedStderr err;
    TLWHandle* copy = m;
    EXPECT_EQ(TLWCloseEvent(&copy), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(copy, m);
    EXPECT_EQ(err.take(), "WARNING: tlw_sys internal error at gw/system/src/linux/tlw_linux_sem l.1993\n");

    EXPECT_EQ(TLWCloseMutex(&m), 0);
    EXPECT_EQ(TLWCloseEvent(&mux), 0);
}

TEST(MultipleWait, OwnSignalAndRefusedLocalMembership) {
    TLWHandle* mux = nullptr;
    TLWHandle* ev = nullptr;
    TLWHandle* m = nullptr;
    ASSERT_EQ(TLWCreateMultipleWaitEvent(nullptr, &mux), 0);
    ASSERT_EQ(TLWCreateEvent(nullptr, &ev), 0);
    ASSERT_EQ(TLWCreateMutex(nullptr, &m), 0);

    int64_t id = 5;
    // On a timeout the id is overwritten with -1, even though it started at 5.
    EXPECT_EQ(TLWWaitMultipleEvent(mux, 0, &id), TLW_SYS_TIMEOUT);
    EXPECT_EQ(id, -1);
    // A null id pointer is accepted.
    EXPECT_TRUE(times_out_in_full([&](uint32_t ms) { return TLWWaitMultipleEventReset(mux, ms, nullptr); }, 15));

    // Set directly, the multiple-wait event names no member; waiting consumes it.
    EXPECT_EQ(TLWSetEvent(mux), 0);
    EXPECT_EQ(TLWWaitMultipleEvent(mux, 0, &id), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(TLWWaitMultipleEvent(mux, 0, &id), TLW_SYS_TIMEOUT);
    std::atomic<int> rc{-1};
    // A blocked resetting wait is woken by a set that carries a value.
    std::thread t([&] { rc = TLWWaitMultipleEventReset(mux, 10000, nullptr); });
    ASSERT_TRUE(wait_for_waiters(mux, 1));
    EXPECT_EQ(TLWSetEventValue(mux, 3), 0);
    t.join();
    EXPECT_EQ(rc, 0);

    // A null handle and a plain event are both refused, with different codes.
    EXPECT_EQ(TLWWaitMultipleEvent(nullptr, 0, &id), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWWaitMultipleEvent(ev, 0, &id), TLW_SYS_ERROR);

    // Membership is a named-handle feature.
    TLWMultipleWaitPair pair{ev, 42};
    TLWMultipleWaitPair wrong{m, 42};
    // Each argument is checked first: a null multiple-wait handle, a null pair, a pair whose
    // member is a mutex, and a plain event as the target. Only a well-formed pair of local handles
    // reaches the membership step, which then fails with TLW_SYS_ERROR and a warning.
    EXPECT_EQ(TLWAddEventToMultipleWait(nullptr, &pair), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWAddEventToMultipleWait(mux, nullptr), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(TLWAddEventToMultipleWait(mux, &wrong), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWAddEventToMultipleWait(ev, &pair), TLW_SYS_INVALID_HANDLE);
    CapturedStderr err;
    EXPECT_EQ(TLWAddEventToMultipleWait(mux, &pair), TLW_SYS_ERROR);
    TLWHandle* got = mux;
    // A failed lookup writes nullptr into the out-pointer, which started as a non-null value.
    EXPECT_EQ(TLWGetMultipleWaitEvent(mux, &got), TLW_SYS_ERROR);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(err.take(),
              "WARNING: tlw_sys internal error at gw/system/src/linux/tlw_linux_sem l.2261\n"
              "WARNING: TLWGetMultipleWaitEvent() in tlw_sys!\n");

    // The refused event belongs to no multiple-wait event and closes normally.
    EXPECT_EQ(ev->muxlist, -1);
    // The refused event still works as a plain event.
    EXPECT_EQ(TLWSetEvent(ev), 0);
    EXPECT_EQ(TLWWaitEventReset(ev, 0), 0);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    EXPECT_EQ(TLWCloseEvent(&mux), 0);
    EXPECT_EQ(TLWCloseMutex(&m), 0);
}

TEST(Counter, StartsAtMinusTwoToThe31AndCounts) {
    TLWHandle* c = nullptr;
    ASSERT_EQ(TLWCreateCounter(nullptr, &c), 0);
    int64_t v = 0;
    ASSERT_EQ(TLWGetCounter(c, &v), 0);
    EXPECT_EQ(v, -2147483648LL);
    EXPECT_EQ(TLWAddCounter(c, 1), 0);
    EXPECT_EQ(TLWAddCounter(c, 5), 0);
    EXPECT_EQ(TLWAddCounter(c, -3), 0);
    EXPECT_EQ(TLWAddCounter(c, 0), 0);
    ASSERT_EQ(TLWGetCounter(c, &v), 0);
    EXPECT_EQ(v, -2147483647LL);

    // Four threads each add 1 ten thousand times. An exact total of 40000 above the earlier value
    // shows that no concurrent add was lost.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([c] {
            for (int k = 0; k < 10000; ++k) TLWAddCounter(c, 1);
        });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(TLWGetCounter(c, &v), 0);
    EXPECT_EQ(v, -2147483647LL + 40000);

    TLWHandle* m = nullptr;
    ASSERT_EQ(TLWCreateMutex(nullptr, &m), 0);
    // Null gives TLW_SYS_INVALID_HANDLE and a mutex gives TLW_SYS_ERROR for the add and get calls.
    // Closing a mutex as a counter gives TLW_SYS_INVALID_HANDLE with one warning line, and leaves
    // the pointer unchanged.
    EXPECT_EQ(TLWAddCounter(nullptr, 1), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWGetCounter(nullptr, &v), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWAddCounter(m, 1), TLW_SYS_ERROR);
    EXPECT_EQ(TLWGetCounter(m, &v), TLW_SYS_ERROR);
    EXPECT_EQ(TLWCloseCounter(nullptr), TLW_SYS_INVALID_HANDLE);
    CapturedStderr err;
    TLWHandle* copy = m;
    EXPECT_EQ(TLWCloseCounter(&copy), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(err.take(), "WARNING: tlw_sys internal error at gw/system/src/linux/tlw_linux_sem l.2384\n");
    EXPECT_EQ(copy, m);
    EXPECT_EQ(TLWCloseMutex(&m), 0);
    EXPECT_EQ(TLWCloseCounter(&c), 0);
    EXPECT_EQ(c, nullptr);
}

TEST(LocalMutex, InitLockTryUnlock) {
    TLWLocalMutex m;
    ASSERT_EQ(TLWInitLocalMutex(&m), 0);
    TLWLockLocalMutex(&m);
    // Unlike the handle mutex, a held local mutex makes a try-lock return TLW_SYS_RETRY.
    EXPECT_EQ(on_other_thread([&] { return TLWTryLockLocalMutex(&m); }), TLW_SYS_RETRY);
    TLWUnlockLocalMutex(&m);
    EXPECT_EQ(on_other_thread([&] {
                  int rc = TLWTryLockLocalMutex(&m);
                  if (rc == 0) TLWUnlockLocalMutex(&m);
                  return rc;
              }),
              0);
    // The checked lock returns a status, unlike TLWLockLocalMutex. The timed lock on another
    // thread reports TLW_SYS_TIMEOUT both for 0 ms and for 20 ms.
    ASSERT_EQ(TLWLockLocalMutexChecked(&m), 0);
    EXPECT_EQ(on_other_thread([&] { return TLWTryLockLocalMutex(&m); }), TLW_SYS_RETRY);
    EXPECT_EQ(on_other_thread([&] { return TLWLockLocalMutexTimeout(&m, 0); }), TLW_SYS_TIMEOUT);
    EXPECT_EQ(on_other_thread([&] { return TLWLockLocalMutexTimeout(&m, 20); }), TLW_SYS_TIMEOUT);
    TLWUnlockLocalMutex(&m);
    ASSERT_EQ(TLWLockLocalMutexTimeout(&m, 1000), 0);
    TLWUnlockLocalMutex(&m);
    TLWDestroyLocalMutex(&m);
    // A null local mutex is refused at init.
    EXPECT_EQ(TLWInitLocalMutex(nullptr), TLW_SYS_ERROR);
}

// The scoped guards release only what they took: a lock that fails (through
// the test seam) is reported and not unlocked, one that is taken is released
// at scope exit, and a deferred guard takes nothing until asked.
TEST(SyncGuards, ReleaseOnlyWhatTheyTook) {
    TLWHandle* mtx = nullptr;
    TLWHandle* rw = nullptr;
    ASSERT_EQ(TLWCreateMutex(nullptr, &mtx), 0);
    ASSERT_EQ(TLWCreateRWLock(nullptr, &rw), 0);
    {
        // The guard locks in its constructor, and its destructor releases the lock at the end of
        // the block.
        TLWMutexGuard g(mtx);
        EXPECT_TRUE(g.owns_lock());
        // Even the thread that holds the mutex gets TLW_SYS_ERROR from a try-lock.
        EXPECT_EQ(TLWTryLockMutex(mtx), TLW_SYS_ERROR);  // held
    }
    ASSERT_EQ(TLWTryLockMutex(mtx), 0);  // released at scope exit
    ASSERT_EQ(TLWUnlockMutex(mtx), 0);

    // The test seam is armed for rw, so the guard's lock attempt fails, and the guard reports the
    // failure through owns_lock and result.
    TLWTestFailLocks(rw, 1);
    {
        TLWWriteGuard g(rw);
        EXPECT_FALSE(g.owns_lock());
        EXPECT_EQ(g.result(), TLW_SYS_ERROR);
    }
    // Nothing was unlocked on the failed guard's exit: a read lock taken
    // elsewhere is still held afterwards.
    ASSERT_EQ(TLWReadLock(rw), 0);
    {
        TLWTestFailLocks(rw, 1);
        TLWReadGuard g(rw);
        EXPECT_FALSE(g.owns_lock());
    }
    // A zero-wait write lock still times out, so the read lock taken before the failed read guard
    // is still held.
    EXPECT_EQ(TLWWriteLockTimeout(rw, 0), TLW_SYS_TIMEOUT);
    ASSERT_EQ(TLWReadUnlock(rw), 0);
    {
        // The deferred guard holds nothing until lock() is called. Guard b takes its read lock
        // within 10 ms at construction, and the two readers hold the lock together.
        TLWReadGuard a(rw, kTLWDeferLock);
        EXPECT_FALSE(a.owns_lock());
        EXPECT_EQ(a.lock(), 0);
        TLWReadGuard b(rw, 10u);
        EXPECT_TRUE(b.owns_lock());
        EXPECT_EQ(TLWWriteLockTimeout(rw, 0), TLW_SYS_TIMEOUT);
        // After these explicit unlocks neither guard owns the lock, so their destructors release
        // nothing more. The write guard then holds the lock until the block ends, which the
        // zero-wait write lock after the block confirms.
        a.unlock();
        b.unlock();
        TLWWriteGuard w(rw, 10u);
        EXPECT_TRUE(w.owns_lock());
    }
    EXPECT_EQ(TLWWriteLockTimeout(rw, 0), 0);
    ASSERT_EQ(TLWWriteUnlock(rw), 0);

    TLWLocalMutex lm;
    ASSERT_EQ(TLWInitLocalMutex(&lm), 0);
    {
        TLWTestFailLocks(&lm, 1);
        TLWLocalMutexGuard g(&lm, kTLWDeferLock);
        // With the seam armed, the first lock fails and leaves the guard without the lock. The
        // timed lock that follows succeeds, and the try-lock from the same thread sees the mutex
        // as held.
        EXPECT_EQ(g.lock(), TLW_SYS_ERROR);
        EXPECT_FALSE(g.owns_lock());
        EXPECT_EQ(g.lock(10u), 0);
        EXPECT_EQ(TLWTryLockLocalMutex(&lm), TLW_SYS_RETRY);
    }
    EXPECT_EQ(TLWTryLockLocalMutex(&lm), 0);
    TLWUnlockLocalMutex(&lm);
    TLWDestroyLocalMutex(&lm);
    // The seam is disarmed so that no failure is left pending for later tests.
    TLWTestFailLocks(nullptr, 0);
    EXPECT_EQ(TLWCloseMutex(&mtx), 0);
    EXPECT_EQ(TLWCloseRWLock(&rw), 0);
}
