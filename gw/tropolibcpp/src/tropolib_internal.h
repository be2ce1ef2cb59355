// Private pieces of the table computation shared with the tests.
#pragma once

#include <cstdint>

#include "system/tlw_sys_sync.h"

namespace tropolib::detail {

// Lock used to take the library lock: 0 taken, any other value a failure
// (the mutex is then not held). Tests replace it to see a lock that fails.
using LockFn = int (*)(TLWLocalMutex*);
extern LockFn g_lock;

// Fractional day of year (1.0 = 1 January 0 h) of a GPS week and seconds,
// on the GPS time scale: day of year + (hour + minute/60 + second/3600)/24.
double gps_fractional_doy(int64_t week, double sec);

}  // namespace tropolib::detail
