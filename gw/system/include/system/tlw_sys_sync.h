// Synchronisation handles of the operating-system layer tlw_sys: mutexes,
// read/write locks, events, multiple-wait events and counters behind one
// handle record, plus caller-owned (local) mutexes.
//
// Created without a name a handle is process-local; with a name it lives in
// the per-user named handle area. Results are 0 or a code of
// tlw_sys_result.h. Time-outs are unsigned milliseconds, 0 polls; waits run
// to a deadline on the monotonic clock.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <cstdint>

#include "system/tlw_sys_result.h"

enum : int64_t {
    TLW_HANDLE_MUTEX = 1,
    TLW_HANDLE_RWLOCK = 2,
    TLW_HANDLE_COND = 4,  // named area only
    TLW_HANDLE_EVENT = 5,
    TLW_HANDLE_MULTI_EVENT = 6,
    TLW_HANDLE_COUNTER = 7,
};

// Start value of a fresh counter.
constexpr int64_t TLW_COUNTER_START = -2147483648LL;

// One record shape for every handle type. In the named area the record is
// the handle part of an area entry, so the layout is that of 64-bit Linux.
struct TLWHandle {
    sem_t ref_cnt_sem;  // named only: references beyond the first
    int64_t idx;        // entry index in the named area; -1 process-local
    int64_t type;       // TLW_HANDLE_*
    int64_t muxlist;    // member-list link; -1 none
    union {
        pthread_mutex_t mutex;
        pthread_rwlock_t rwlock;
        pthread_cond_t cond;
        struct {
            pthread_mutex_t mutex;
            pthread_cond_t cond;
            int64_t set_cnt;  // signalled while set_cnt != cons_cnt
            int64_t cons_cnt;
            int64_t value;    // value of the set that signalled it
            int64_t waiters;  // threads blocked in a wait (process-local close)
            int64_t closing;  // a process-local close is waiting for them
        } ev;
        struct {
            pthread_mutex_t mutex;
            int64_t value;
        } cnt;
    } obj;
};

// Member of a multiple-wait event: an event and the id reported for it.
struct TLWMultipleWaitPair {
    TLWHandle* event;
    int64_t id;
};

// Mutex ------------------------------------------------------------------
// Create: 0; 3003 no out handle; 3002 no memory; 3001 init failed or named
// handles unavailable; 3004 name longer than 63 characters.
int TLWCreateMutex(const char* name, TLWHandle** out);
// As TLWCreateMutex, returned locked by the caller; 3015 when the lock
// failed (the handle is still returned).
[[nodiscard]] int TLWCreateMutexLocked(const char* name, TLWHandle** out);
[[nodiscard]] int TLWLockMutex(TLWHandle* h);                      // 0; 3001 absent handle, wrong type, failure
[[nodiscard]] int TLWTryLockMutex(TLWHandle* h);                   // 0; 3001 also when busy
[[nodiscard]] int TLWLockMutexTimeout(TLWHandle* h, uint32_t ms);  // 0; 3010 time-out; 3001
int TLWUnlockMutex(TLWHandle* h);                                  // 0; 3001
int TLWCloseMutex(TLWHandle** h);                                  // 0 and *h cleared; 3001

// Read/write lock -------------------------------------------------------
int TLWCreateRWLock(const char* name, TLWHandle** out);
// Returned write-locked; a local lock that cannot be locked gives 3001 and
// no handle.
[[nodiscard]] int TLWCreateRWLockWriteLocked(const char* name, TLWHandle** out);
[[nodiscard]] int TLWReadLock(TLWHandle* h);                      // 0; 3007 absent; 3001
[[nodiscard]] int TLWReadLockTimeout(TLWHandle* h, uint32_t ms);  // 0; 3010; 3007; 3001
[[nodiscard]] int TLWWriteLock(TLWHandle* h);                     // 0; 3007; 3001 (also own write lock)
[[nodiscard]] int TLWWriteLockTimeout(TLWHandle* h, uint32_t ms);
int TLWReadUnlock(TLWHandle* h);  // 0; 3007; 3001
int TLWWriteUnlock(TLWHandle* h);
// 0 without unlocking when keep_locked != 0, else TLWWriteUnlock.
int TLWWriteUnlockUnless(TLWHandle* h, int keep_locked);
int TLWCloseRWLock(TLWHandle** h);  // as TLWCloseMutex

// Event and multiple-wait event -----------------------------------------
// Events start not signalled. A set of a signalled event changes nothing.
int TLWCreateEvent(const char* name, TLWHandle** out);
int TLWSetEvent(TLWHandle* h);                      // TLWSetEventValue(h, -1)
int TLWSetEventValue(TLWHandle* h, int64_t value);  // 0; 3007 absent; 3001
// Waits until signalled and consumes the signal. 0; 3010 time-out; 3007
// absent; 3001 not an event or failure.
int TLWWaitEventReset(TLWHandle* h, uint32_t ms);
// As TLWWaitEventReset without consuming.
int TLWWaitEvent(TLWHandle* h, uint32_t ms);
int TLWResetEvent(TLWHandle* h);  // 0; 3007; 3001
// 0 and *h cleared (waiters wake); 3007 absent or not an event; 3001 when
// the event still belongs to multiple-wait events.
int TLWCloseEvent(TLWHandle** h);

int TLWCreateMultipleWaitEvent(const char* name, TLWHandle** out);
// Enters pair->event into the multiple-wait event with pair->id (named
// handles only). 0; 3007; 3003 no pair; 3001.
int TLWAddEventToMultipleWait(TLWHandle* mux, const TLWMultipleWaitPair* pair);
// Waits until the multiple-wait event or one of its members is signalled;
// *id (may be null) gets the member's id. 0; 3010; 3007; 3001.
int TLWWaitMultipleEvent(TLWHandle* mux, uint32_t ms, int64_t* id);
// As TLWWaitMultipleEvent, consuming the member's signal.
int TLWWaitMultipleEventReset(TLWHandle* mux, uint32_t ms, int64_t* id);
// Not supported: clears *out, prints a warning and returns 3001.
int TLWGetMultipleWaitEvent(TLWHandle* mux, TLWHandle** out);

// Counter ---------------------------------------------------------------
int TLWCreateCounter(const char* name, TLWHandle** out);  // value -2^31
// Adds 1 (direction > 0), subtracts 1 (< 0) or nothing (0). 0; 3007; 3001.
int TLWAddCounter(TLWHandle* h, int direction);
int TLWGetCounter(TLWHandle* h, int64_t* value);  // 0; 3007; 3001
int TLWCloseCounter(TLWHandle** h);               // 0; 3007; 3001

// Caller-owned mutexes --------------------------------------------------
typedef pthread_mutex_t TLWLocalMutex;

// 0; 3002 lack of resources or memory; 3001 other failure.
int TLWInitLocalMutex(TLWLocalMutex* m);
// A failed lock raises SIGUSR1 in the process.
void TLWLockLocalMutex(TLWLocalMutex* m);
// Blocking lock that reports a failure instead of raising a signal:
// 0 locked; 3001 the lock could not be taken (the mutex is not held).
[[nodiscard]] int TLWLockLocalMutexChecked(TLWLocalMutex* m);
// As above with a time limit: 0 locked; 3010 time-out; 3001 failure.
[[nodiscard]] int TLWLockLocalMutexTimeout(TLWLocalMutex* m, uint32_t ms);
[[nodiscard]] int TLWTryLockLocalMutex(TLWLocalMutex* m);  // 0; 3017 busy; 3001
void TLWUnlockLocalMutex(TLWLocalMutex* m);
void TLWDestroyLocalMutex(TLWLocalMutex* m);
