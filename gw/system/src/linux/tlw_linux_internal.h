// Helpers shared by the Linux sources of tlw_sys.
#pragma once

#include <cstdint>
#include <ctime>

#include "system/tlw_sys_thread.h"

// Absolute deadline ms milliseconds from now on the monotonic clock, the
// nanoseconds carried into the seconds. false when the clock cannot be read.
bool tlw_monotonic_deadline(uint32_t ms, struct timespec* deadline);

// Fills st from seconds and nanoseconds since the epoch, converted to local
// time (local != 0) or UTC. 0 or 3001 when the conversion fails.
int tlw_fill_systime(time_t sec, long nsec, int local, TLWSysTime* st);

// Kernel thread id of the caller, for diagnostics.
long tlw_gettid(void);
