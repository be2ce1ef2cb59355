// Synchronisation handles of tlw_sys: mutexes, read/write locks, events,
// multiple-wait events, counters and caller-owned mutexes.
//
// Process-local handles are zero-filled heap records. Every timed operation
// runs to an absolute deadline on the monotonic clock, so steps of the
// system clock neither end a wait early nor stretch it.
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "linux/tlw_linux_internal.h"
#include "system/tlw_sys_named.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_testing.h"

// Inside the named handle area the record is the handle part of an entry
// (entry offset 72); keep the object offsets of that layout.
static_assert(sizeof(sem_t) == 32);
// Each check subtracts the entry offset 72 from an offset within the entry, so idx must sit at 104
// - 72 = 32 bytes into the record. Any change to the order or size of TLWHandle's fields fails the
// build here rather than shifting the layout of the shared area.
static_assert(offsetof(TLWHandle, idx) == 104 - 72);
static_assert(offsetof(TLWHandle, type) == 112 - 72);
static_assert(offsetof(TLWHandle, muxlist) == 120 - 72);
static_assert(offsetof(TLWHandle, obj) == 128 - 72);
static_assert(offsetof(TLWHandle, obj.ev.cond) == 168 - 72);
static_assert(offsetof(TLWHandle, obj.ev.set_cnt) == 216 - 72);
static_assert(offsetof(TLWHandle, obj.ev.cons_cnt) == 224 - 72);
static_assert(offsetof(TLWHandle, obj.ev.value) == 232 - 72);
static_assert(offsetof(TLWHandle, obj.cnt.value) == 168 - 72);
static_assert(sizeof(TLWHandle) <= 456 - 72);

namespace {

// Test seam: lock attempts on one object (any object when null) that fail.
std::atomic<const void*> g_fail_object{nullptr};
// Number of injected failures still to hand out. A value of 0 or less switches the seam off, and
// every lock path then pays only this one relaxed load.
std::atomic<int> g_fail_count{0};

// Returns true only when this call consumed one of the remaining failures. For example,
// TLWTestFailLocks(p, 2) makes the next two attempts on p fail and the third succeed, while
// attempts on other objects are untouched.
bool injected_failure(const void* object) {
    if (g_fail_count.load(std::memory_order_relaxed) <= 0) return false;
    const void* target = g_fail_object.load(std::memory_order_acquire);
    if (target && target != object) return false;
    int n = g_fail_count.load(std::memory_order_relaxed);
    // The compare-exchange retries until it takes one unit or sees the count reach 0, so two
    // threads racing for the last unit cannot both fail.
    while (n > 0 && !g_fail_count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel))
        ;
    return n > 0;
}

// Line numbers of the internal-error reports; scripts match them.
constexpr int kLineCloseEventType = 1993;
constexpr int kLineCloseCounterType = 2384;
constexpr int kLineLocalMembership = 2261;
constexpr int kLinePollNamedMember = 1777;
constexpr int kLineMemberGone = 1935;
constexpr int kLineMemberFailed = 1938;

void internal_warning(int line) {
    fprintf(stderr, "WARNING: tlw_sys internal error at gw/system/src/linux/tlw_linux_sem l.%i\n", line);
}

// create_handle sets idx to -1 for process-local records; any other value marks a record that
// lives in the named area.
bool is_named(const TLWHandle* h) { return h->idx != -1; }

constexpr const char* kEventLock = "event";
constexpr const char* kCounterLock = "counter";
constexpr const char* kMutexLock = "mutex";

// --------------------------------------------------------------- create

// Process-local when the name is absent or empty, else in the named area.
int create_handle(const char* name, TLWHandle** out, int64_t type, bool locked) {
    if (!out) return TLW_SYS_INVALID_PARAMETER;
    *out = nullptr;
    if (name && name[0]) return TLWOpenNamedHandle(name, out, type, locked ? 1 : 0);
    // calloc zero-fills the record, so every field that is not set below starts at 0.
    TLWHandle* h = static_cast<TLWHandle*>(calloc(1, sizeof(TLWHandle)));
    if (!h) return TLW_SYS_NO_MEMORY;
    h->idx = -1;
    h->type = type;
    h->muxlist = -1;
    if (tlw_init_handle_object(h, false, false) != TLW_SYS_OK) {
        free(h);
        return TLW_SYS_ERROR;
    }
    *out = h;
    return TLW_SYS_OK;
}

// Frees a process-local handle or drops a reference to a named one; the
// caller's variable is cleared when that succeeded.
int release_handle(TLWHandle** hp) {
    // A named release that fails leaves the caller's pointer as it was, so the handle can still be
    // used or released again.
    TLWHandle* h = *hp;
    if (is_named(h)) {
        int rc = TLWReleaseNamedHandle(h);
        if (rc == TLW_SYS_OK) *hp = nullptr;
        return rc;
    }
    tlw_destroy_handle_object(h);
    free(h);
    *hp = nullptr;
    return TLW_SYS_OK;
}

// ------------------------------------------------------ read/write locks

// Kernel thread id of the caller, cached per thread (reset in a forked child).
thread_local long t_tid = 0;
// The fork handler is registered once per process, on the first call to own_tid.
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

void reset_tid_after_fork() { t_tid = 0; }

void register_atfork() { pthread_atfork(nullptr, nullptr, reset_tid_after_fork); }

// A forked child inherits the parent's cached id. The atfork child handler zeroes it, so the first
// call in the child asks the kernel again.
long own_tid() {
    if (t_tid == 0) {
        pthread_once(&g_atfork_once, register_atfork);
        t_tid = tlw_gettid();
    }
    return t_tid;
}

// True when the caller certainly holds no part of the lock: no thread holds
// or requests a read lock and the writer (if any) is another thread. The
// platform would take such an unlock as a read unlock and corrupt its count.
bool unlock_is_invalid(pthread_rwlock_t* rw) {
#ifdef __GLIBC__
    // Readers counts a thread that holds or waits for a read lock only in the bits above the
    // lowest three, so a shift result of 0 means no reader is present.
    unsigned readers = __atomic_load_n(&rw->__data.__readers, __ATOMIC_RELAXED);
    int writer = __atomic_load_n(&rw->__data.__cur_writer, __ATOMIC_RELAXED);
    return (readers >> 3) == 0 && writer != own_tid();
#else
    (void)rw;
    // Without glibc, no check is possible, and every unlock is passed on to the platform.
    return false;
#endif
}

int check_rwlock(TLWHandle* h) {
    if (!h) return TLW_SYS_INVALID_HANDLE;
    if (h->type != TLW_HANDLE_RWLOCK) return TLW_SYS_ERROR;
    return TLW_SYS_OK;
}

// Result of a lock attempt; a deadlock (the caller holds the write lock)
// is a bug of the caller and is reported.
int lock_result(int rc, bool write) {
    // EDEADLK and every other error code both end up as TLW_SYS_ERROR; the deadlock case only adds
    // the report.
    if (rc == 0) return TLW_SYS_OK;
    if (rc == ETIMEDOUT) return TLW_SYS_TIMEOUT;
    if (rc == EDEADLK) {
        if (write)
            fprintf(stderr, "ERROR, BUG: rw_lock already write locked by this thread, LWP: %li\n", own_tid());
        else
            fprintf(stderr, "ERROR, BUG: rw_lock EDEADLK, LWP: %li, \n", own_tid());
    }
    return TLW_SYS_ERROR;
}

// Takes the lock for reading or writing; without ms it waits without limit.
int rw_acquire(TLWHandle* h, bool write, const uint32_t* ms) {
    int rc = check_rwlock(h);
    if (rc != TLW_SYS_OK) return rc;
    if (injected_failure(h)) return TLW_SYS_ERROR;
    pthread_rwlock_t* rw = &h->obj.rwlock;
    if (!ms) return lock_result(write ? pthread_rwlock_wrlock(rw) : pthread_rwlock_rdlock(rw), write);
    struct timespec deadline;
    // The deadline is computed before the lock is requested, so time spent queued counts against
    // ms.
    if (!tlw_monotonic_deadline(*ms, &deadline)) return TLW_SYS_ERROR;
    return lock_result(write ? tlw_rwlock_clockwrlock(rw, &deadline) : tlw_rwlock_clockrdlock(rw, &deadline), write);
}

// --------------------------------------------------------------- events

int check_event(TLWHandle* h, bool allow_multi) {
    if (!h) return TLW_SYS_INVALID_HANDLE;
    if (h->type == TLW_HANDLE_EVENT || (allow_multi && h->type == TLW_HANDLE_MULTI_EVENT)) return TLW_SYS_OK;
    return TLW_SYS_ERROR;
}

// An event is signalled while more sets have happened than have been consumed. A reset copies
// set_cnt into cons_cnt instead of clearing a flag.
bool signalled(const TLWHandle* h) { return h->obj.ev.set_cnt != h->obj.ev.cons_cnt; }

// With the event's mutex held: wait until the set count moves past the one
// seen on entry or the deadline passes. 0, 3010 or 3001.
int wait_for_set(TLWHandle* h, const struct timespec* deadline) {
    const int64_t seen = h->obj.ev.set_cnt;
    int result = TLW_SYS_OK;
    // waiters counts the threads inside this loop, so a process-local close knows when the storage
    // can be freed.
    h->obj.ev.waiters++;
    while (h->obj.ev.set_cnt == seen) {
        int rc = tlw_robust_result(pthread_cond_timedwait(&h->obj.ev.cond, &h->obj.ev.mutex, deadline),
                                   &h->obj.ev.mutex, kEventLock);
        // A spurious or interrupted wake-up with set_cnt unchanged simply loops and waits again
        // until the same deadline.
        if (rc == 0 || rc == EINTR) continue;
        // If a set happened together with the timeout or error, the result stays OK, because the
        // event was in fact set.
        if (h->obj.ev.set_cnt == seen) result = rc == ETIMEDOUT ? TLW_SYS_TIMEOUT : TLW_SYS_ERROR;
        break;
    }
    // A process-local close waits for the last waiter to leave.
    if (--h->obj.ev.waiters == 0 && h->obj.ev.closing) pthread_cond_broadcast(&h->obj.ev.cond);
    return result;
}

int wait_event(TLWHandle* h, uint32_t ms, bool reset) {
    int rc = check_event(h, false);
    if (rc != TLW_SYS_OK) return rc;
    struct timespec deadline {};
    // With ms == 0, no deadline is built and a signalled check is the only outcome. The zero
    // deadline below is then never used.
    if (ms > 0 && !tlw_monotonic_deadline(ms, &deadline)) return TLW_SYS_ERROR;
    if (tlw_robust_lock(&h->obj.ev.mutex, kEventLock) != 0) return TLW_SYS_ERROR;
    if (signalled(h)) {
        rc = TLW_SYS_OK;
    } else if (ms == 0) {
        rc = TLW_SYS_TIMEOUT;
    } else {
        rc = wait_for_set(h, &deadline);
    }
    // The resetting form consumes every set seen so far. The plain form leaves the event
    // signalled, so each later waiter also returns at once.
    if (rc == TLW_SYS_OK && reset) h->obj.ev.cons_cnt = h->obj.ev.set_cnt;
    pthread_mutex_unlock(&h->obj.ev.mutex);
    return rc;
}

// Zero-time poll of a member event; consumes it in the resetting form.
int poll_member(TLWHandle* m, bool reset) { return reset ? wait_event(m, 0, true) : wait_event(m, 0, false); }

int wait_multiple(TLWHandle* h, uint32_t ms, int64_t* id, bool reset) {
    // id reads -1 on every path that reports no member.
    if (id) *id = -1;
    if (!h) return TLW_SYS_INVALID_HANDLE;
    if (h->type != TLW_HANDLE_MULTI_EVENT) return TLW_SYS_ERROR;
    struct timespec deadline {};
    if (ms > 0 && !tlw_monotonic_deadline(ms, &deadline)) return TLW_SYS_ERROR;
    if (tlw_robust_lock(&h->obj.ev.mutex, kEventLock) != 0) return TLW_SYS_ERROR;
    int rc = TLW_SYS_OK;
    if (!signalled(h)) {
        // Members exist only for named multiple-wait events: one that is
        // signalled already answers the wait.
        bool found = false;
        int64_t found_id = -1;
        if (is_named(h)) {
            // Members are polled in list order, and the callback returns true to stop at the first
            // signalled member. The id reported is the one stored with that entry.
            tlw_named_for_members(h, [&](TLWHandle* m, int64_t mid, int64_t) {
                const int prc = poll_member(m, reset);
                if (prc == TLW_SYS_OK) {
                    found = true;
                    found_id = mid;
                    return true;
                }
                // A member poll that neither succeeds nor times out is only reported, and the scan
                // goes on to the next member.
                if (prc != TLW_SYS_TIMEOUT) internal_warning(kLinePollNamedMember);
                return false;
            });
        }
        if (found) {
            // This return leaves the multiple-wait event's own counts untouched, because it was
            // not signalled.
            pthread_mutex_unlock(&h->obj.ev.mutex);
            if (id) *id = found_id;
            return TLW_SYS_OK;
        }
        // The member scan runs once; after it only a set of the multiple-wait event itself ends
        // the wait.
        rc = ms == 0 ? TLW_SYS_TIMEOUT : wait_for_set(h, &deadline);
    }
    // Success always consumes the multiple-wait event, in the resetting and the plain form alike.
    if (rc == TLW_SYS_OK) h->obj.ev.cons_cnt = h->obj.ev.set_cnt;
    // The value is read under the mutex, since a later set may overwrite it once the mutex is
    // released.
    const int64_t value = h->obj.ev.value;
    pthread_mutex_unlock(&h->obj.ev.mutex);
    // TLWSetEvent stores -1, so a direct set reports no member. A process-local event has no list
    // to look in.
    if (rc != TLW_SYS_OK || value < 0 || !is_named(h)) return rc;
    // The value is the position of the member that set it.
    TLWHandle* m = nullptr;
    int64_t mid = -1;
    // If the position no longer resolves to a member, the wait still succeeds, with id left at -1.
    if (tlw_named_member_at(h, value, &m, &mid) != TLW_SYS_OK || mid < 0) return TLW_SYS_OK;
    if (id) *id = mid;
    // The member is polled so that the resetting form also consumes the member's own set. If that
    // set is already gone, the member no longer confirms the wake-up.
    const int prc = poll_member(m, reset);
    if (prc == TLW_SYS_OK) return TLW_SYS_OK;
    printf("%s: tlw_sys internal error at gw/system/src/linux/tlw_linux_sem l.%i\n",
           prc == TLW_SYS_TIMEOUT ? "WARNING" : "FATAL", prc == TLW_SYS_TIMEOUT ? kLineMemberGone : kLineMemberFailed);
    return TLW_SYS_ERROR;
}

// -------------------------------------------------------------- counters

int check_counter(TLWHandle* h) {
    if (!h) return TLW_SYS_INVALID_HANDLE;
    if (h->type != TLW_HANDLE_COUNTER) return TLW_SYS_ERROR;
    return TLW_SYS_OK;
}

// ----------------------------------------------------- caller-owned mutex

pthread_mutexattr_t g_local_attr;
pthread_once_t g_local_attr_once = PTHREAD_ONCE_INIT;
// This holds the result of the one-time attribute initialisation, so every later TLWInitLocalMutex
// call can fail in the same way.
int g_local_attr_rc = 0;

void init_local_attr() { g_local_attr_rc = pthread_mutexattr_init(&g_local_attr); }

}  // namespace

// ======================================================= handle objects

namespace {

struct MutexAttr {
    pthread_mutexattr_t a;
    int rc;
    // rc keeps the first failing step; each later step runs only while rc is still 0.
    explicit MutexAttr(bool shared) {
        rc = pthread_mutexattr_init(&a);
        if (rc == 0 && shared) rc = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        // A process killed while holding a shared one must not lock out
        // every later process on the machine.
        if (rc == 0 && shared) rc = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    }
    ~MutexAttr() { pthread_mutexattr_destroy(&a); }
};

}  // namespace

// EOWNERDEAD means the caller now holds the lock after its previous holder died. Marking the mutex
// consistent lets later lockers proceed normally, and the data it protects is taken over
// unchecked. Only shared mutexes are made robust, so only they produce this code.
int tlw_robust_result(int rc, pthread_mutex_t* m, const char* what) {
    if (rc != EOWNERDEAD) return rc;
    // When the mutex cannot be made consistent, the caller receives ENOTRECOVERABLE while still
    // holding the lock.
    if (pthread_mutex_consistent(m) != 0) return ENOTRECOVERABLE;
    fprintf(stderr, "WARNING: tlw_sys took over a shared %s lock whose holder died\n", what);
    return 0;
}

int tlw_robust_lock(pthread_mutex_t* m, const char* what) { return tlw_robust_result(pthread_mutex_lock(m), m, what); }

namespace {

int init_mutex(pthread_mutex_t* m, bool shared) {
    MutexAttr ma(shared);
    // The short-circuit skips pthread_mutex_init whenever building the attributes failed.
    return ma.rc == 0 && pthread_mutex_init(m, &ma.a) == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

}  // namespace

int tlw_init_robust_mutex(pthread_mutex_t* m) { return init_mutex(m, true); }

namespace {

// Condition variable on the monotonic clock (the waits' deadlines).
int init_cond(pthread_cond_t* c, bool shared) {
    pthread_condattr_t ca;
    int rc = pthread_condattr_init(&ca);
    if (rc != 0) return TLW_SYS_ERROR;
    // tlw_monotonic_deadline produces deadlines on CLOCK_MONOTONIC, and pthread_cond_timedwait
    // compares them against this clock, so the two must match.
    rc = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    if (rc == 0 && shared) rc = pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_cond_init(c, &ca);
    pthread_condattr_destroy(&ca);
    return rc == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int init_rwlock(pthread_rwlock_t* rw, bool shared) {
    pthread_rwlockattr_t ra;
    int rc = pthread_rwlockattr_init(&ra);
    if (rc != 0) return TLW_SYS_ERROR;
    if (shared) rc = pthread_rwlockattr_setpshared(&ra, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_rwlock_init(rw, &ra);
    pthread_rwlockattr_destroy(&ra);
    return rc == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

// With set_cnt equal to cons_cnt, the event starts unsignalled. If the condition variable fails,
// the mutex built before it is destroyed again.
int init_event_object(TLWHandle* h, bool shared) {
    if (init_mutex(&h->obj.ev.mutex, shared) != TLW_SYS_OK) return TLW_SYS_ERROR;
    if (init_cond(&h->obj.ev.cond, shared) != TLW_SYS_OK) {
        pthread_mutex_destroy(&h->obj.ev.mutex);
        return TLW_SYS_ERROR;
    }
    h->obj.ev.set_cnt = 0;
    h->obj.ev.cons_cnt = 0;
    h->obj.ev.value = 0;
    h->obj.ev.waiters = 0;
    h->obj.ev.closing = 0;
    return TLW_SYS_OK;
}

}  // namespace

// locked is applied only here, when a named handle is created. The creating thread ends up holding
// the mutex, or the write side of the read/write lock.
int tlw_init_handle_object(TLWHandle* h, bool shared, bool locked) {
    switch (h->type) {
        case TLW_HANDLE_MUTEX:
            if (init_mutex(&h->obj.mutex, shared) != TLW_SYS_OK) return TLW_SYS_ERROR;
            if (locked && pthread_mutex_lock(&h->obj.mutex) != 0) {
                pthread_mutex_destroy(&h->obj.mutex);
                return TLW_SYS_ERROR;
            }
            return TLW_SYS_OK;
        case TLW_HANDLE_RWLOCK:
            if (init_rwlock(&h->obj.rwlock, shared) != TLW_SYS_OK) return TLW_SYS_ERROR;
            if (locked && pthread_rwlock_wrlock(&h->obj.rwlock) != 0) {
                pthread_rwlock_destroy(&h->obj.rwlock);
                return TLW_SYS_ERROR;
            }
            return TLW_SYS_OK;
        case TLW_HANDLE_COND:
            // Condition variables exist in the named area only.
            return shared ? init_cond(&h->obj.cond, true) : TLW_SYS_ERROR;
        case TLW_HANDLE_EVENT:
        case TLW_HANDLE_MULTI_EVENT: return init_event_object(h, shared);
        case TLW_HANDLE_COUNTER:
            if (init_mutex(&h->obj.cnt.mutex, shared) != TLW_SYS_OK) return TLW_SYS_ERROR;
            // Every counter starts at TLW_COUNTER_START, and TLWAddCounter only moves it in steps
            // of one.
            h->obj.cnt.value = TLW_COUNTER_START;
            return TLW_SYS_OK;
        // A type without a synchronisation object is accepted in the named area only; as a
        // process-local handle it is refused.
        default: return shared ? TLW_SYS_OK : TLW_SYS_ERROR;
    }
}

void tlw_destroy_handle_object(TLWHandle* h) {
    switch (h->type) {
        case TLW_HANDLE_MUTEX: pthread_mutex_destroy(&h->obj.mutex); break;
        case TLW_HANDLE_RWLOCK: pthread_rwlock_destroy(&h->obj.rwlock); break;
        case TLW_HANDLE_COND: pthread_cond_destroy(&h->obj.cond); break;
        case TLW_HANDLE_EVENT:
        case TLW_HANDLE_MULTI_EVENT:
            pthread_cond_destroy(&h->obj.ev.cond);
            pthread_mutex_destroy(&h->obj.ev.mutex);
            break;
        case TLW_HANDLE_COUNTER: pthread_mutex_destroy(&h->obj.cnt.mutex); break;
        default: break;
    }
}

// ================================================================= mutex

int TLWCreateMutex(const char* name, TLWHandle** out) { return create_handle(name, out, TLW_HANDLE_MUTEX, false); }

// For a process-local mutex, the lock is taken after creation. If that fails, the handle stays in
// *out and TLW_SYS_NOT_LOCKED is returned.
int TLWCreateMutexLocked(const char* name, TLWHandle** out) {
    int rc = create_handle(name, out, TLW_HANDLE_MUTEX, true);
    if (rc != TLW_SYS_OK || is_named(*out)) return rc;
    return pthread_mutex_lock(&(*out)->obj.mutex) == 0 ? TLW_SYS_OK : TLW_SYS_NOT_LOCKED;
}

int TLWLockMutex(TLWHandle* h) {
    // The test seam is consulted before the handle is checked, so a failure aimed at any object is
    // also consumed by a null handle.
    if (injected_failure(h)) return TLW_SYS_ERROR;
    if (!h || h->type != TLW_HANDLE_MUTEX) return TLW_SYS_ERROR;
    return tlw_robust_lock(&h->obj.mutex, kMutexLock) == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int TLWTryLockMutex(TLWHandle* h) {
    if (injected_failure(h)) return TLW_SYS_ERROR;
    if (!h || h->type != TLW_HANDLE_MUTEX) return TLW_SYS_ERROR;
    // A busy mutex gives TLW_SYS_ERROR here, unlike TLWTryLockLocalMutex, which reports
    // TLW_SYS_RETRY for the same case.
    return tlw_robust_result(pthread_mutex_trylock(&h->obj.mutex), &h->obj.mutex, kMutexLock) == 0 ? TLW_SYS_OK
                                                                                                   : TLW_SYS_ERROR;
}

int TLWLockMutexTimeout(TLWHandle* h, uint32_t ms) {
    if (injected_failure(h)) return TLW_SYS_ERROR;
    if (!h || h->type != TLW_HANDLE_MUTEX) return TLW_SYS_ERROR;
    struct timespec deadline;
    if (!tlw_monotonic_deadline(ms, &deadline)) return TLW_SYS_ERROR;
    int rc = tlw_robust_result(tlw_mutex_clocklock(&h->obj.mutex, &deadline), &h->obj.mutex, kMutexLock);
    if (rc == 0) return TLW_SYS_OK;
    return rc == ETIMEDOUT ? TLW_SYS_TIMEOUT : TLW_SYS_ERROR;
}

int TLWUnlockMutex(TLWHandle* h) {
    // Ownership is not checked here; pthread decides what happens when another thread unlocks.
    if (!h || h->type != TLW_HANDLE_MUTEX) return TLW_SYS_ERROR;
    return pthread_mutex_unlock(&h->obj.mutex) == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int TLWCloseMutex(TLWHandle** hp) {
    if (!hp || !*hp || (*hp)->type != TLW_HANDLE_MUTEX) return TLW_SYS_ERROR;
    return release_handle(hp);
}

// ======================================================= read/write lock

int TLWCreateRWLock(const char* name, TLWHandle** out) { return create_handle(name, out, TLW_HANDLE_RWLOCK, false); }

int TLWCreateRWLockWriteLocked(const char* name, TLWHandle** out) {
    // Unlike TLWCreateMutexLocked, a failed lock releases the handle, so *out is null on error.
    int rc = create_handle(name, out, TLW_HANDLE_RWLOCK, true);
    if (rc != TLW_SYS_OK || is_named(*out)) return rc;
    if (pthread_rwlock_wrlock(&(*out)->obj.rwlock) != 0) {
        release_handle(out);
        return TLW_SYS_ERROR;
    }
    return TLW_SYS_OK;
}

int TLWReadLock(TLWHandle* h) { return rw_acquire(h, false, nullptr); }

int TLWReadLockTimeout(TLWHandle* h, uint32_t ms) { return rw_acquire(h, false, &ms); }

int TLWWriteLock(TLWHandle* h) { return rw_acquire(h, true, nullptr); }

int TLWWriteLockTimeout(TLWHandle* h, uint32_t ms) { return rw_acquire(h, true, &ms); }

int TLWReadUnlock(TLWHandle* h) {
    int rc = check_rwlock(h);
    if (rc != TLW_SYS_OK) return rc;
    if (unlock_is_invalid(&h->obj.rwlock)) {
        // Unlocking would corrupt the lock's reader count; refuse instead.
        fprintf(stderr, "ERROR, BUG: invalid unlock of rw_lock, LWP %li\n", own_tid());
        return TLW_SYS_ERROR;
    }
    // pthread_rwlock_unlock releases whichever side the caller holds, which is why the write
    // unlock below shares this path.
    return pthread_rwlock_unlock(&h->obj.rwlock) == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int TLWWriteUnlock(TLWHandle* h) { return TLWReadUnlock(h); }

int TLWWriteUnlockUnless(TLWHandle* h, int keep_locked) {
    // Any nonzero keep_locked leaves the lock held and reports success.
    if (keep_locked) return TLW_SYS_OK;
    return TLWWriteUnlock(h);
}

int TLWCloseRWLock(TLWHandle** hp) {
    if (!hp || !*hp || (*hp)->type != TLW_HANDLE_RWLOCK) return TLW_SYS_ERROR;
    return release_handle(hp);
}

// ================================================================= events

int TLWCreateEvent(const char* name, TLWHandle** out) { return create_handle(name, out, TLW_HANDLE_EVENT, false); }

int TLWCreateMultipleWaitEvent(const char* name, TLWHandle** out) {
    return create_handle(name, out, TLW_HANDLE_MULTI_EVENT, false);
}

int TLWSetEvent(TLWHandle* h) { return TLWSetEventValue(h, -1); }

// Only the first set since the last consume stores its value. For example, if the events at
// positions 0 and 1 are both set before a wait, the multiple-wait event keeps 0 and its set count
// rises once. The wait reports the first event, and the second stays signalled on its own until a
// later scan finds it.
int TLWSetEventValue(TLWHandle* h, int64_t value) {
    int rc = check_event(h, true);
    if (rc != TLW_SYS_OK) return rc;
    if (tlw_robust_lock(&h->obj.ev.mutex, kEventLock) != 0) return TLW_SYS_ERROR;
    if (!signalled(h)) {
        h->obj.ev.value = value;
        h->obj.ev.set_cnt++;
    }
    // The broadcast happens even when the event was already signalled, and each waiter's own loop
    // decides whether it may leave.
    int brc = pthread_cond_broadcast(&h->obj.ev.cond);
    int urc = pthread_mutex_unlock(&h->obj.ev.mutex);
    // A named event passes the set on to the multiple-wait events it belongs
    // to, each with the event's position in that one's list (process-local
    // events belong to none).
    if (h->type == TLW_HANDLE_EVENT && is_named(h) && h->muxlist >= 0) {
        // The callback returns false so that every multiple-wait event in the list is set. Entries
        // of any other type are skipped.
        tlw_named_for_members(h, [](TLWHandle* mux, int64_t position, int64_t) {
            if (mux->type == TLW_HANDLE_MULTI_EVENT) TLWSetEventValue(mux, position);
            return false;
        });
    }
    return brc == 0 && urc == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int TLWWaitEventReset(TLWHandle* h, uint32_t ms) { return wait_event(h, ms, true); }

int TLWWaitEvent(TLWHandle* h, uint32_t ms) { return wait_event(h, ms, false); }

int TLWResetEvent(TLWHandle* h) {
    int rc = check_event(h, true);
    if (rc != TLW_SYS_OK) return rc;
    if (tlw_robust_lock(&h->obj.ev.mutex, kEventLock) != 0) return TLW_SYS_ERROR;
    // Consuming up to the current set count makes the event unsignalled without touching its
    // stored value.
    h->obj.ev.cons_cnt = h->obj.ev.set_cnt;
    return pthread_mutex_unlock(&h->obj.ev.mutex) == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int TLWCloseEvent(TLWHandle** hp) {
    if (!hp || !*hp) return TLW_SYS_INVALID_HANDLE;
    TLWHandle* h = *hp;
    // A process-local multiple-wait event has no members and closes like an
    // event; a named one keeps its member list and is not closed here.
    bool local_multi = h->type == TLW_HANDLE_MULTI_EVENT && !is_named(h);
    if (h->type != TLW_HANDLE_EVENT && !local_multi) {
        internal_warning(kLineCloseEventType);
        return TLW_SYS_INVALID_HANDLE;
    }
    if (tlw_robust_lock(&h->obj.ev.mutex, kEventLock) != 0) return TLW_SYS_ERROR;
    if (is_named(h)) {
        // The callback only counts entries, returning false so that the walk covers the whole
        // list.
        const int muxes =
            h->muxlist >= 0 ? tlw_named_for_members(h, [](TLWHandle*, int64_t, int64_t) { return false; }) : 0;
        pthread_mutex_unlock(&h->obj.ev.mutex);
        if (muxes > 0) {
            fprintf(stderr, "WARNING: tried to Close Event which still belongs to %i mux events !\n", muxes);
            return TLW_SYS_ERROR;
        }
        return release_handle(hp);
    }
    // The last set wakes every waiter; the storage stays until they are out.
    h->obj.ev.set_cnt++;
    h->obj.ev.closing = 1;
    pthread_cond_broadcast(&h->obj.ev.cond);
    while (h->obj.ev.waiters > 0) pthread_cond_wait(&h->obj.ev.cond, &h->obj.ev.mutex);
    pthread_mutex_unlock(&h->obj.ev.mutex);
    return release_handle(hp);
}

int TLWAddEventToMultipleWait(TLWHandle* mux, const TLWMultipleWaitPair* pair) {
    if (!mux) return TLW_SYS_INVALID_HANDLE;
    if (!pair) return TLW_SYS_INVALID_PARAMETER;
    TLWHandle* ev = pair->event;
    // An event and a multiple-wait event must both be named or both process-local. Any mix is
    // refused before anything is locked.
    if (!ev || mux->type != TLW_HANDLE_MULTI_EVENT || ev->type != TLW_HANDLE_EVENT || is_named(mux) != is_named(ev))
        return TLW_SYS_INVALID_HANDLE;
    if (!is_named(mux)) {
        // Membership lists exist in the named handle area only.
        if (tlw_robust_lock(&mux->obj.ev.mutex, kEventLock) != 0) return TLW_SYS_ERROR;
        internal_warning(kLineLocalMembership);
        pthread_mutex_unlock(&mux->obj.ev.mutex);
        return TLW_SYS_ERROR;
    }
    // The event into the multiple-wait event's list with the caller's id,
    // then the multiple-wait event into the event's list with the position
    // that gave.
    int64_t position = -1, back = -1;
    // The position returned for the event in the multiple-wait event's list is stored as the id of
    // the reverse entry. TLWSetEventValue then passes that position on as the value, and
    // wait_multiple resolves it back to the caller's id.
    const int rc = tlw_named_add_member(mux, ev, pair->id, &position);
    if (rc != TLW_SYS_OK) return rc;
    return tlw_named_add_member(ev, mux, position, &back);
}

int TLWWaitMultipleEvent(TLWHandle* mux, uint32_t ms, int64_t* id) { return wait_multiple(mux, ms, id, false); }

int TLWWaitMultipleEventReset(TLWHandle* mux, uint32_t ms, int64_t* id) { return wait_multiple(mux, ms, id, true); }

int TLWGetMultipleWaitEvent(TLWHandle* /*mux*/, TLWHandle** out) {
    // The output is cleared and the call always fails, whatever handle is passed.
    if (out) *out = nullptr;
    fprintf(stderr, "WARNING: TLWGetMultipleWaitEvent() in tlw_sys!\n");
    return TLW_SYS_ERROR;
}

// =============================================================== counters

int TLWCreateCounter(const char* name, TLWHandle** out) { return create_handle(name, out, TLW_HANDLE_COUNTER, false); }

int TLWAddCounter(TLWHandle* h, int direction) {
    int rc = check_counter(h);
    if (rc != TLW_SYS_OK) return rc;
    if (tlw_robust_lock(&h->obj.cnt.mutex, kCounterLock) != 0) return TLW_SYS_ERROR;
    // Only the sign of direction counts: any positive value adds 1, any negative value subtracts
    // 1, and 0 leaves the counter as it is.
    if (direction > 0)
        h->obj.cnt.value++;
    else if (direction < 0)
        h->obj.cnt.value--;
    pthread_mutex_unlock(&h->obj.cnt.mutex);
    return TLW_SYS_OK;
}

int TLWGetCounter(TLWHandle* h, int64_t* value) {
    int rc = check_counter(h);
    if (rc != TLW_SYS_OK) return rc;
    if (!value) return TLW_SYS_INVALID_PARAMETER;
    if (tlw_robust_lock(&h->obj.cnt.mutex, kCounterLock) != 0) return TLW_SYS_ERROR;
    *value = h->obj.cnt.value;
    pthread_mutex_unlock(&h->obj.cnt.mutex);
    return TLW_SYS_OK;
}

int TLWCloseCounter(TLWHandle** hp) {
    if (!hp || !*hp) return TLW_SYS_INVALID_HANDLE;
    if ((*hp)->type != TLW_HANDLE_COUNTER) {
        internal_warning(kLineCloseCounterType);
        return TLW_SYS_INVALID_HANDLE;
    }
    return release_handle(hp);
}

// =================================================== caller-owned mutexes

int TLWInitLocalMutex(TLWLocalMutex* m) {
    // All caller-owned mutexes share one default attribute object, built on the first call.
    pthread_once(&g_local_attr_once, init_local_attr);
    if (!m || g_local_attr_rc != 0) return TLW_SYS_ERROR;
    int rc = pthread_mutex_init(m, &g_local_attr);
    if (rc == 0) return TLW_SYS_OK;
    // EAGAIN and ENOMEM both mean the system lacked resources, and both are reported as a memory
    // shortage.
    return rc == EAGAIN || rc == ENOMEM ? TLW_SYS_NO_MEMORY : TLW_SYS_ERROR;
}

void TLWLockLocalMutex(TLWLocalMutex* m) {
    // This form has no result, so a failed lock raises SIGUSR1 at the own process instead of
    // returning.
    if (pthread_mutex_lock(m) != 0) kill(getpid(), SIGUSR1);
}

int TLWLockLocalMutexChecked(TLWLocalMutex* m) {
    if (injected_failure(m)) return TLW_SYS_ERROR;
    return pthread_mutex_lock(m) == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int TLWLockLocalMutexTimeout(TLWLocalMutex* m, uint32_t ms) {
    if (injected_failure(m)) return TLW_SYS_ERROR;
    struct timespec deadline;
    if (!tlw_monotonic_deadline(ms, &deadline)) return TLW_SYS_ERROR;
    int rc = tlw_mutex_clocklock(m, &deadline);
    if (rc == 0) return TLW_SYS_OK;
    return rc == ETIMEDOUT ? TLW_SYS_TIMEOUT : TLW_SYS_ERROR;
}

int TLWTryLockLocalMutex(TLWLocalMutex* m) {
    if (injected_failure(m)) return TLW_SYS_ERROR;
    int rc = pthread_mutex_trylock(m);
    if (rc == 0) return TLW_SYS_OK;
    // EBUSY means another holder has the mutex, and it is reported as retryable rather than as a
    // failure.
    return rc == EBUSY ? TLW_SYS_RETRY : TLW_SYS_ERROR;
}

void TLWUnlockLocalMutex(TLWLocalMutex* m) { pthread_mutex_unlock(m); }

void TLWDestroyLocalMutex(TLWLocalMutex* m) { pthread_mutex_destroy(m); }

void TLWTestFailLocks(const void* object, int count) {
    // The count is zeroed before the target changes, so while the switch is in progress
    // injected_failure sees no failures. An old count therefore never applies to the new object.
    g_fail_count.store(0, std::memory_order_relaxed);
    g_fail_object.store(object, std::memory_order_release);
    // A negative or zero count switches the seam off, with the target left as given.
    g_fail_count.store(count > 0 ? count : 0, std::memory_order_release);
}
