// Helpers shared by the Linux sources of tlw_sys.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>
#include <functional>

#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_thread.h"

// Absolute deadline ms milliseconds from now on the monotonic clock, the
// nanoseconds carried into the seconds. false when the clock cannot be read.
bool tlw_monotonic_deadline(uint32_t ms, struct timespec* deadline);

// Lock and join calls with a deadline from tlw_monotonic_deadline; pthread
// result codes. ThreadSanitizer does not intercept the clock-selecting calls,
// so in its build they become the timed calls it sees (realtime deadline of
// the same remaining time) and it keeps track of the lock and join edges.
int tlw_mutex_clocklock(pthread_mutex_t* m, const struct timespec* deadline);
int tlw_rwlock_clockrdlock(pthread_rwlock_t* rw, const struct timespec* deadline);
int tlw_rwlock_clockwrlock(pthread_rwlock_t* rw, const struct timespec* deadline);
int tlw_clockjoin(pthread_t tid, void** ret, const struct timespec* deadline);

// Result of a lock or condition wait on a process-shared (robust) mutex:
// EOWNERDEAD (a process died holding it) makes the mutex consistent again,
// prints one warning naming it and counts as 0; ENOTRECOVERABLE and other
// codes pass through. The state these mutexes guard (event and counter
// values, flags) is valid after every single store, so going on is sound.
int tlw_robust_result(int rc, pthread_mutex_t* m, const char* what);
int tlw_robust_lock(pthread_mutex_t* m, const char* what);
// Initialises a robust, process-shared mutex: 0 or 3001.
int tlw_init_robust_mutex(pthread_mutex_t* m);

// Fills st from seconds and nanoseconds since the epoch, converted to local
// time (local != 0) or UTC. 0 or 3001 when the conversion fails.
int tlw_fill_systime(time_t sec, long nsec, int local, TLWSysTime* st);

// Kernel thread id of the caller, for diagnostics.
long tlw_gettid(void);

// Initialises the object part of a handle for its type, process-shared for
// the named area (locked: a mutex locked, a read/write lock write-locked by
// the caller). 0 or 3001 (nothing left initialised).
int tlw_init_handle_object(TLWHandle* h, bool shared, bool locked);
void tlw_destroy_handle_object(TLWHandle* h);

// Member lists of named multiple-wait events and of their member events, in
// the named handle area. Adds member to owner's list with id: 0 and the
// position (24 x list number + slot); 3001.
int tlw_named_add_member(TLWHandle* owner, TLWHandle* member, int64_t id, int64_t* position);
// Calls fn(member, id, position) for each member of owner's list chain
// (read-locked while walked) until fn returns true; the number visited.
int tlw_named_for_members(TLWHandle* owner, const std::function<bool(TLWHandle*, int64_t, int64_t)>& fn);
// Member and id at a position: 0; 3001 none there.
int tlw_named_member_at(TLWHandle* owner, int64_t position, TLWHandle** member, int64_t* id);
