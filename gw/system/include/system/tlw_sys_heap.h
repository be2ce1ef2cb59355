// Heap hooks, guarded blocks, counted buffers and the per-user
// configuration directory of the system layer tlw_sys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/tlw_sys_result.h"

// ------------------------------------------------------------ heap hooks

// Heap handle: 0 is no heap; every other value stands for the process heap.
typedef uint64_t TLWHeapHandle;

// The three leading arguments are not used (callers pass null, 0, 0).
// 0 and *heap = 1; 3003 without an out handle.
int TLWSysHeapCreate(const char* name, uint64_t initial_size, uint64_t max_size, TLWHeapHandle* heap);
// 0; 3001 for handle 0.
int TLWSysHeapDestroy(TLWHeapHandle heap);
// Null for handle 0 or when memory is exhausted.
void* TLWSysHeapAlloc(TLWHeapHandle heap, size_t size);
void* TLWSysHeapCalloc(TLWHeapHandle heap, size_t size);
void* TLWSysHeapRealloc(TLWHeapHandle heap, void* mem, size_t new_size);
// Frees mem when both heap and mem are non-zero.
void TLWSysHeapFree(TLWHeapHandle heap, void* mem);

// Prints that the check is not implemented (standard error), sets the given
// values to 0, 0, 1000000, 1000000000 and returns 0.
int TLWSysHeapCheck(int* a, int64_t* b, int* c, int64_t* d);
// Sets all four to 0 and returns 3050; 3003 when one is absent.
int TLWLibHeapCheck(int* a, int64_t* b, int* c, int64_t* d);

// -------------------------------------------------------- guarded blocks
//
// Layout: 32-byte head ("TLWS", a zero byte, ..., data length as uint32 at
// bytes 28-31), the data, a 5-byte tail ("tlws" and a zero byte). A freed
// block reads "TL_S" and "tl_s".

constexpr size_t kTLWGuardHeadSize = 32;
constexpr size_t kTLWGuardTailSize = 5;

// A guarded block of len bytes of uninitialised data from the process heap;
// null when out of memory or len does not fit 32 bits.
void* TLWGuardedAlloc(size_t len);
// Checks both guards; a corrupt guard is reported on standard output and
// the block is left allocated. Otherwise marks the guards freed and frees.
void TLWGuardedFree(void* data);

// -------------------------------------------------------- counted buffers
//
// A 16-byte header (capacity as uint32, two further words, a 16-bit
// fixed-size flag at offset 12) in front of the data; callers hold the data
// address.

constexpr size_t kTLWBufHeaderSize = 16;

// Makes room for len bytes, allocating the buffer when *buf is null. With a
// step, a buffer below the step first grows to it, and a longer length is
// rounded up to a multiple of the step. 0; 3002 no memory or fixed buffer;
// 3003 without buf.
int TLWBufReserve(void** buf, uint32_t len, uint32_t step);
// Capacity in bytes; 0 for no buffer.
uint32_t TLWBufCapacity(const void* buf);
// Frees the buffer and clears *buf.
void TLWBufFree(void** buf);

// ----------------------------------------------- configuration directory

// "<home>/.<word>" of the named user (null = effective user), or
// "/etc/<word>" for an empty user name; created when missing.
// 0; 3003 no buffer, size < 2, no word or the path does not fit; 3001 user
// or home directory not found; failures of TLWMkDir.
int TLWGetConfigDir(char* buf, size_t size, const char* word, const char* user);
// "<home>/.tallwick" of the named user (null or empty = effective user).
int TLWGetTallwickDir(char* buf, size_t size, const char* user);
