// Shared-memory segments and shared blocks of tlw_sys.
//
// A segment is a named POSIX shared-memory object of the user, mapped
// read-write. A shared block is a segment with its lock, change, attach and
// post counts: every process that opens the same base name reaches the same
// block. A versioned block can grow: it moves to a new segment
// ("<base>.shm.<n>", n the change count) and every other process re-maps on
// its next data access. An unversioned block lives in "<base>.shm".
//
// The lock, the counts and the post word of a block live in a control
// segment "<base>.ctl" beside the data: a robust process-shared mutex, so a
// process that dies holding it locks no one out. Changes made under the lock
// through the block's undo log (the rings and stores do so) are rolled back
// by the next locker when their process died before it finished them. A post
// wakes every waiter of every process (a futex on the post word).
//
// Segments are created 0600 and are never removed by these functions. Every
// word that the block's own code reads from its control segment is checked.
// Results are 0 or a code of tlw_sys_result.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Segment ------------------------------------------------------------------
struct TLWShmSegment {
    void* addr;
    size_t len;
};

// Opens the segment of a base name, creating it with the size when absent.
// An existing segment keeps its size (it overrides size). 0; 3003 no out,
// size 0 for a new segment or a name that does not fit; 3001 open, size or
// map failure.
int TLWShmSegmentOpen(const char* base, TLWShmSegment* out, size_t size);
// Unmaps; the segment stays in the system. 0; 3007 absent or not mapped.
int TLWShmSegmentClose(TLWShmSegment* seg);

// Block --------------------------------------------------------------------
// Flags of a block.
constexpr uint32_t TLW_SHM_VERSIONED = 2;
constexpr uint32_t TLW_SHM_POST_COUNTER = 16;

struct TLWShmBlock;

// Opens or creates the block of a base name (null or empty: a block of this
// process only). A new block's data is zero-filled; the creator holds the
// block's lock until TLWShmBlockFinishCreate when keep_locked is set. 0
// created; 3015 opened an existing block; 3019 existing_only and absent
// (nothing left behind); 3003; 3002; 3010 the block's creator did not
// finish within 5 s; 3001.
int TLWShmBlockOpen(const char* base, TLWShmBlock** out, size_t size, int keep_locked, uint32_t flags,
                    int existing_only);
// Releases the creator's lock when open_result was 0. 0; 3007.
int TLWShmBlockFinishCreate(TLWShmBlock* b, int open_result);
// Unmaps and frees this process's record; the block stays. 0.
int TLWShmBlockClose(TLWShmBlock** b);
// Grows a versioned block to size (nothing when it has that size and no
// flag is set); remap: only map the segment another process moved to.
// 0; 3007 absent or not versioned; segment errors.
int TLWShmBlockResize(TLWShmBlock* b, size_t size, int remap, int force);
// Data address, re-mapped first when another process moved the block;
// null when that fails.
void* TLWShmBlockData(TLWShmBlock* b);
// Length of the mapped data (after TLWShmBlockData).
size_t TLWShmBlockSize(TLWShmBlock* b);
uint32_t TLWShmBlockFlags(TLWShmBlock* b);
// Change count of the segment this process maps; attach count of the block.
uint32_t TLWShmBlockChangeCount(TLWShmBlock* b);
uint32_t TLWShmBlockAttachCount(TLWShmBlock* b);
uint32_t TLWShmBlockPostCount(TLWShmBlock* b);

// Locks. Reads and writes are both exclusive. A lock whose holder died is
// taken over (its undo log rolled back first). 0; 3007 absent; 3010
// time-out; 3001.
[[nodiscard]] int TLWShmBlockLock(TLWShmBlock* b);
[[nodiscard]] int TLWShmBlockLockTimeout(TLWShmBlock* b, uint32_t ms);
[[nodiscard]] int TLWShmBlockReadLock(TLWShmBlock* b);
[[nodiscard]] int TLWShmBlockReadLockTimeout(TLWShmBlock* b, uint32_t ms);
int TLWShmBlockUnlock(TLWShmBlock* b);
int TLWShmBlockReadUnlock(TLWShmBlock* b);

// Post: post count + 1 and every waiter wakes. 0; 3007.
int TLWNotifyCounterEvent(TLWShmBlock* b);
// Waits until the post count differs from the one this process saw last
// (skip_first_check: from the one at the call). A resetting wait takes the
// new count as seen; a non-resetting one leaves it, so it returns again at
// once. 0 posted; 3010; 3007.
int TLWShmBlockWait(TLWShmBlock* b, uint32_t ms, int resetting, int skip_first_check);
