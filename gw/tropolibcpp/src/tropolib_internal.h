// Private pieces of the table computation shared with the tests.
#pragma once

#include <cstdint>

#include "tlw_sys_sync.h"

namespace tropolib::detail {

// Try-lock used to take the library lock; 0 taken, TLW_SYS_RETRY busy, any
// other value a failure. Tests replace it to see a lock that fails.
using TryLockFn = int (*)(TLWLocalMutex*);
extern TryLockFn g_trylock;

// Fractional day of year (1.0 = 1 January 0 h) of a GPS week and seconds,
// on the GPS time scale: day of year + (hour + minute/60 + second/3600)/24.
double gps_fractional_doy(int64_t week, double sec);

}  // namespace tropolib::detail
