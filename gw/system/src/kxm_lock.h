// Caller-owned mutex of the heap and the handle tables.
// Stand-in on plain pthread calls until the system layer's local-mutex
// functions are available.
#pragma once

#include <pthread.h>

#include "tlw_sys_result.h"
#include "tlw_sys_sync.h"

namespace kxm_lock {

inline int Init(TLWLocalMutex* m) { return pthread_mutex_init(m, nullptr) == 0 ? TLW_SYS_OK : TLW_SYS_ERROR; }
inline void Lock(TLWLocalMutex* m) { pthread_mutex_lock(m); }
inline void Unlock(TLWLocalMutex* m) { pthread_mutex_unlock(m); }
inline void Destroy(TLWLocalMutex* m) { pthread_mutex_destroy(m); }

}  // namespace kxm_lock
