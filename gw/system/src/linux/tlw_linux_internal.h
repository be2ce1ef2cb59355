// Helpers shared by the Linux sources of tlw_sys.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>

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
