// Private pieces of the table computation shared with the tests.
#pragma once

#include <cstdint>

#include "system/tlw_sys_guard.h"

namespace tropolib::detail {

// Takes the library lock through the guard: 0 taken, any other value a
// failure (the guard then holds nothing). Tests replace it to see a lock that
// fails.
using LockFn = int (*)(TLWLocalMutexGuard& guard);
extern LockFn g_lock;
int lock_guard(TLWLocalMutexGuard& guard);

// Fractional day of year (1.0 = 1 January 0 h) of a GPS week and seconds,
// on the GPS time scale: day of year + (hour + minute/60 + second/3600)/24.
double gps_fractional_doy(int64_t week, double sec);

}  // namespace tropolib::detail
