// The per-user named handle area of tlw_sys: one POSIX shared-memory
// segment per effective user in which named mutexes, read/write locks,
// condition variables, events, multiple-wait events and counters live, so
// every process of that user opening the same name and type reaches the same
// object. A named semaphore serialises creation, attachment and detachment.
// Segment and semaphore are created with mode 0600. A process attaches on
// its first named operation and detaches at exit; when it cannot attach it
// works without named handles (their creation gives 3001).
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "system/tlw_sys_sync.h"

// Byte layout of the area (little-endian, 64-bit Linux object sizes).
constexpr size_t TLW_HANDLES_SHM_SIZE = 1933648;
constexpr uint32_t TLW_HANDLES_SHM_MAGIC = 0x0F881301;
constexpr uint32_t TLW_HANDLES_HASH_ENTRIES = 16384;
constexpr uint32_t TLW_HANDLES_ENTRIES = 4096;
constexpr size_t TLW_HANDLES_HASH_OFFSET = 336;
constexpr size_t TLW_HANDLES_ENTRY_OFFSET = 65872;
constexpr size_t TLW_HANDLES_ENTRY_SIZE = 456;

// The lock of the area and of its hash overflow lists, in the 56 bytes the
// layout gives a read/write lock: a robust process-shared mutex, so that a
// process dying while it holds the lock does not hang the others (the next
// locker takes it over with a warning).
union TLWAreaLock {
    pthread_mutex_t mutex;
    unsigned char raw[56];
};

// Bytes 48-55 of the area lock's slot name the kind of lock in it. An area
// left behind by a build that kept another lock there (a killed process of an
// older version) is replaced rather than locked as if it held ours, which
// would hang every process of the user.
constexpr size_t TLW_AREA_LOCK_KIND_OFFSET = 48;
constexpr uint64_t TLW_AREA_LOCK_KIND = 0x31584554554D4252;  // "RBMUTEX1"

// Attaches or creates the area once per process.
void TLWInitHandlesShm(void);
// Creates or attaches the area: 0; 3001, 3002, 3003, 3005, 3016; 3017 the
// semaphore exists but the segment not yet (try again).
int tlwposix_create_handles_shm(sem_t** sem, void** area, TLWAreaLock** area_lock);
// Finds or creates the named object of the type. 0; 3015 found but not
// locked (a locked object was asked for); 3003 no out; 3001 no or empty
// name, no area, lock failure, no room; 3004 name longer than 63.
int TLWOpenNamedHandle(const char* name, TLWHandle** out, int64_t type, int locked);
// Drops one reference; the last one deletes the object. 0; 3001.
int TLWReleaseNamedHandle(TLWHandle* h);
// Claims a free entry with a non-zero tag. 0; 3003 no out; 3001.
int TLWReserveHandleEntry(const char* name, int seed, int64_t* out_index, uint64_t tag);
// Prints the area without locking (standard output when out is null). 0; 3001.
int TLWDumpHandlesShm(FILE* out);
// Removes the names of segment and semaphore from the system.
void tlwposix_unlink_handles_shm(void);
// Detaches; the last attached process removes the area. Runs at exit.
void tlwposix_cleanup_handles_shm(void);
uint32_t TLWNameHash(const void* bytes, int64_t length);
// "/UID_<euid>_V2_<base>", backslashes and every later '/' made '_'. 0; 3003
// when it does not fit (out is then empty).
int TLWMakeShmName(const char* base, char* out, size_t size);
