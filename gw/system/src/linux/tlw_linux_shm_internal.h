// What the message rings and stores use of a shared block beyond its public
// interface: a lock that tells whether its last holder died, and the undo log
// through which they change the block so that a change cut short by a dying
// process is rolled back by the next locker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/tlw_sys_shm.h"

// Wait for ever in tlw_shm_lock.
constexpr uint32_t TLW_SHM_FOREVER = 0xFFFFFFFFu;

// Takes the block's lock (ms as the timed locks, TLW_SHM_FOREVER without
// limit). *died (may be null): a holder died since the block was last
// checked (tlw_shm_checked); its unfinished change has been rolled back.
// 0; 3007; 3010; 3001.
int tlw_shm_lock(TLWShmBlock* b, uint32_t ms, bool* died);
// The block was checked whole after a holder died (caller holds the lock).
void tlw_shm_checked(TLWShmBlock* b);

// Stores a 4- or 8-byte word at a data offset after writing the old value to
// the undo log. 0; 3001 outside the data or the log is full (nothing stored).
int tlw_shm_log_put(TLWShmBlock* b, size_t off, uint64_t value, int width);
// The logged stores so far are final.
void tlw_shm_log_commit(TLWShmBlock* b);

// Test seam: where a test may stop the process in the middle of a change.
void tlw_shm_seam(const char* where);
