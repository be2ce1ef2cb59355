// The process-wide lock around table computations.
#pragma once

#include "tlw_sys_sync.h"

namespace tropolib::detail {

// Try-lock used to take the library lock; 0 taken, TLW_SYS_RETRY busy, any
// other value a failure. Tests replace it to see a lock that fails.
using TryLockFn = int (*)(TLWLocalMutex*);
extern TryLockFn g_trylock;

}  // namespace tropolib::detail
