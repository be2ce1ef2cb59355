// Shared hash lists of tlw_sys: named entries (a name and a block of data)
// in POSIX shared memory that every process of the user sees. A header
// segment holds the counts, a free list and 1019 buckets whose chains stay
// sorted by name; entries live in element segments added as the list grows.
// Every entry carries a generation, so a kept handle notices that its entry
// was changed or deleted.
//
// The list is guarded by a robust process-shared mutex in the header: a
// process that dies holding it does not lock the others out; the next locker
// repairs the list. A change in progress is marked by the update flag, so a
// change cut short is repaired too. Every word read from the segments
// (indices, links, lengths) is checked before use and every walk is bounded:
// what does not fit is corruption (3020), which the repair rebuilds.
//
// Segments are created 0600 and are never removed by these functions.
#pragma once

#include <cstddef>
#include <cstdint>

// Header layout (offsets in bytes; words unsigned 32-bit).
// clang-format off
constexpr uint32_t TLW_SHMLIST_HEADER_SIZE = 9236;
constexpr uint32_t TLW_SHMLIST_BUCKETS     = 1019;
constexpr size_t TLW_SHMLIST_H_NAME        = 0;     // 512 bytes
constexpr size_t TLW_SHMLIST_H_KIND        = 512;
constexpr size_t TLW_SHMLIST_H_FLAGS       = 516;
constexpr size_t TLW_SHMLIST_H_ROOT        = 520;
constexpr size_t TLW_SHMLIST_H_NAME_SIZE   = 524;
constexpr size_t TLW_SHMLIST_H_DATA_SIZE   = 528;
constexpr size_t TLW_SHMLIST_H_SEG_SIZE    = 532;
constexpr size_t TLW_SHMLIST_H_ENTRY_SIZE  = 536;
constexpr size_t TLW_SHMLIST_H_PER_SEG     = 540;
constexpr size_t TLW_SHMLIST_H_SEGMENTS    = 544;
constexpr size_t TLW_SHMLIST_H_COUNT       = 548;
constexpr size_t TLW_SHMLIST_H_CHANGES     = 552;
constexpr size_t TLW_SHMLIST_H_HIGHEST     = 556;
constexpr size_t TLW_SHMLIST_H_FREE_HEAD   = 560;
constexpr size_t TLW_SHMLIST_H_FREE_TAIL   = 564;
constexpr size_t TLW_SHMLIST_H_HEADS       = 568;
constexpr size_t TLW_SHMLIST_H_TAILS       = 4644;
constexpr size_t TLW_SHMLIST_H_UPDATE      = 8720;
constexpr size_t TLW_SHMLIST_H_DESCR       = 8724;  // 256 bytes
constexpr size_t TLW_SHMLIST_H_RESERVED    = 8980;  // 256 bytes: the list's lock lives here
constexpr uint32_t TLW_SHMLIST_ENTRY_HEAD  = 40;    // entry fields before the name
// clang-format on

// Flag of a list: entry handles carry no generation.
constexpr uint32_t TLW_SHMLIST_NO_GENERATION = 2;
// Put mode: replace the data of an existing name.
constexpr int TLW_SHMLIST_REPLACE = 1;
// SetData flags.
constexpr int TLW_SHMLIST_SET_EVENT = 1;
constexpr int TLW_SHMLIST_KEEP_TICK = 2;

struct TLWShmList;

// One entry of a snapshot (40 bytes): owned copies of name and data.
struct TLWShmListRecord {
    uint64_t handle;
    uint32_t generation;
    uint32_t name_len;
    uint32_t data_len;
    char* name;
    void* data;
};

// Filter of snapshots and iterations: non-zero keeps the entry.
typedef int (*TLWShmListFilter)(const void* data, uint32_t len, void* user);

// Bucket of a name (0..1018; 791 for the empty name).
uint32_t TLWShmListBucket(const char* name);

// Opens or creates the list. root (may be null): a new list is entered in it
// under its name. *created: 1 for a new list, else the number of its element
// segments + 1. 0; 3056 existing_only and absent; 3002; 3003; 3020 a header
// that does not describe a sound list; 3001.
int TLWShmListOpen(const char* name, const char* description, uint32_t flags, TLWShmList* root, TLWShmList** out,
                   uint32_t kind, uint32_t per_segment, uint32_t name_size, uint32_t data_size, int* created,
                   int existing_only);
void TLWShmListClose(TLWShmList** list);

int TLWShmListPut(TLWShmList* l, const char* name, uint32_t len, const void* data, int mode, uint64_t* handle);
int TLWShmListDelete(TLWShmList* l, const char* name);
int TLWShmListFind(TLWShmList* l, const char* name);
// 3022 when the buffer is too small (handle given, *len 0).
int TLWShmListGet(TLWShmList* l, const char* name, uint32_t size, uint32_t* len, void* buf, uint64_t* handle);
int TLWShmListGetByHandle(TLWShmList* l, uint64_t handle, uint32_t name_size, char* name, uint32_t data_size,
                          uint32_t* len, void* data, uint64_t* out_handle);
int TLWShmListSetData(TLWShmList* l, uint64_t handle, uint32_t len, const void* data, int flags);
// 0 while the handle's generation matches; 3027 changed; 3028 deleted.
int TLWShmListCheck(TLWShmList* l, uint64_t handle);
int TLWShmListTouch(TLWShmList* l, uint64_t handle);
int TLWShmListTouchIndex(TLWShmList* l, uint32_t index);
// Update tick of an entry (by handle, with *code 0, 3027 or 3028; by index).
uint32_t TLWShmListTick(TLWShmList* l, uint64_t handle, int* code);
uint32_t TLWShmListTickIndex(TLWShmList* l, uint32_t index, int* code);
uint32_t TLWShmListElapsed(TLWShmList* l, uint64_t handle, int* code);
// 0 unchanged; 3029 changed (*count updated).
int TLWShmListChanged(TLWShmList* l, uint32_t* count);
// Waits (resetting) for a change of the list.
int TLWShmListWaitChange(TLWShmList* l, uint32_t ms);
int TLWShmListSnapshot(TLWShmList* l, uint32_t* count, TLWShmListRecord** records, TLWShmListFilter filter, void* user,
                       int sorted);
void TLWShmListFreeSnapshot(uint32_t count, TLWShmListRecord** records);
// Iteration: the first call (*cursor 0) locks the list until the call that
// returns 3025 at the end, or TLWShmListEndIteration.
int TLWShmListNext(TLWShmList* l, uint32_t* cursor, uint32_t name_size, uint32_t* name_len, char* name,
                   uint32_t data_size, uint32_t* data_len, void* data, uint64_t* handle, TLWShmListFilter filter,
                   void* user);
int TLWShmListEndIteration(TLWShmList* l, uint32_t* cursor);
int TLWShmListRepair(TLWShmList* l, int already_locked);
int TLWShmListSetUpdateFlag(TLWShmList* l, int on);
int TLWShmListUpdateFlag(TLWShmList* l);
int TLWShmListSetDescription(TLWShmList* l, const char* text);
// Appends the list's structure to a text file. 0; 3036.
int TLWShmListDump(TLWShmList* l, const char* title, const char* path);

uint32_t TLWShmListCount(TLWShmList* l);
uint32_t TLWShmListSegments(TLWShmList* l);
uint32_t TLWShmListMappedSegments(TLWShmList* l);
uint32_t TLWShmListPerSegment(TLWShmList* l);
uint32_t TLWShmListKind(TLWShmList* l);
uint32_t TLWShmListNameSize(TLWShmList* l);
uint32_t TLWShmListDataSize(TLWShmList* l);
const char* TLWShmListBaseName(TLWShmList* l);
// Address of the mapped header (tests and tools).
uint8_t* TLWShmListHeader(TLWShmList* l);
// Takes and releases the list's lock (tests: a process that dies holding it).
int TLWShmListLock(TLWShmList* l);
int TLWShmListUnlock(TLWShmList* l);
