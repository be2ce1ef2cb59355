// Seams of the ocean-loading library for its tests.
#pragma once

#include "system/tlw_sys_guard.h"

namespace ol_iers::detail {

// ET-UTC (s) on a UTC day; the leap-second table's value by default.
using EtUtcFn = double (*)(int mjd);
extern EtUtcFn g_etutc;

}  // namespace ol_iers::detail

namespace ol_detail {

// Timed lock of the model mutex into the guard (its lock(ms) by default): 0
// taken, anything else a failure with the guard holding nothing.
using LockFn = int (*)(TLWLocalMutexGuard& guard, uint32_t ms);
extern LockFn g_lock;
// Longest wait for the model mutex before giving up (ms).
extern unsigned g_lock_wait_ms;

}  // namespace ol_detail
