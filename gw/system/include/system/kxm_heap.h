// kxm_ block heap and kxm_htab handle table.
//
// The heap takes chunks of at least 64 KiB from the system allocator, cuts
// them into blocks by best fit (a red-black tree of free blocks ordered by
// size and address), merges freed neighbours and hands a chunk back the
// moment none of its blocks is in use. Every block carries an 80-byte header
// in front of the caller's memory; blocks are at least 160 bytes and a
// multiple of 8. Wrong pointers and double frees are reported on standard
// output and otherwise ignored. One mutex serialises the whole heap.
//
// kxm_htab is a red-black tree of integer keys that the table hands out
// itself (first key, first key + 1, ...); its nodes come from the heap in
// pages of 63.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/tlw_sys_sync.h"

// Address returned for a request of 0 bytes; never a real block.
#define KXM_ZERO_SIZE_PTR (reinterpret_cast<void*>(static_cast<uintptr_t>(8)))

// Allocates n bytes; 0 bytes gives KXM_ZERO_SIZE_PTR; null when out of memory.
void* kxm_malloc(size_t n);
// Allocates (no pointer or KXM_ZERO_SIZE_PTR), frees (n == 0, returns
// KXM_ZERO_SIZE_PTR) or resizes. Shrinking stays in place; growing always
// moves the block. Null for a pointer that is no block or when out of memory
// (the old block is then left as it was).
void* kxm_realloc(void* p, size_t n);
// Same as kxm_realloc.
void* kxm_realloc_private(void* p, size_t n);
// Frees a block; null and KXM_ZERO_SIZE_PTR are ignored.
void kxm_free_private(void* p);

// Heap diagnostics, for tests and monitoring.
struct kxm_heap_stats {
    int64_t chunks_taken;     // chunks ever taken from the system
    int64_t chunks_returned;  // chunks ever given back
    int64_t chunks_held;      // chunks held now
    int64_t chunk_bytes;      // bytes of the chunks held now
    int64_t blocks_in_use;    // blocks handed out and not freed
    int64_t bytes_in_use;     // their block sizes (headers included)
    int64_t free_blocks;      // free blocks in the size tree
    int64_t last_chunk_size;  // size of the chunk taken last
};
void kxm_heap_get_stats(kxm_heap_stats* stats);
// Block size (header included) of a block in use, 0 for anything else.
int64_t kxm_block_size(const void* p);
// Walks both trees and checks the red-black rules, the orders, that the
// blocks of each chunk tile it without gap or overlap, that no two free
// blocks touch, and that the counters agree. 0 when consistent; otherwise -1
// and a description in msg (when given).
int kxm_heap_check(char* msg, size_t msg_size);

// Handle table.
#define KXM_HTAB_MAGIC 0x42415448u  // "HTAB" in memory order

struct kxm_htab_ctl;

struct kxm_htab {
    uint32_t magic;
    TLWLocalMutex mutex;
    int32_t next_key;
    kxm_htab_ctl* ctl;
};

// Results: 0, 3002 no memory, 3003 not a table, 3007 no such key; create
// also passes on the failure of the mutex initialisation.
int kxm_htab_create(kxm_htab* table, int32_t first_key);
int kxm_htab_insert(kxm_htab* table, int32_t* key, void* data);
int kxm_htab_find(kxm_htab* table, int32_t key, void** data);
int kxm_htab_delete(kxm_htab* table, int32_t key);
// Calls fn (when given) with the data of every entry in key order, then
// returns all memory to the heap and makes the table unusable.
int kxm_htab_destroy(kxm_htab* table, void (*fn)(void* data));
