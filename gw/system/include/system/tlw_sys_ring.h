// Message rings and multi-channel message stores of tlw_sys, in shared
// blocks (system/tlw_sys_shm.h) that every process of the user can open by
// name.
//
// A ring keeps variable-length messages, the oldest dropped first to make
// room; every reader follows on its own and restarts at the oldest stored
// message when it was overtaken. A multi-channel store keeps per channel a
// ring of entries and chains all entries in the order they were written.
//
// Every word read from a block (positions, lengths, links, counts) is
// checked against the block before use and every walk is bounded by the
// stored count: a ring that does not add up gives 3045, a store 3062. A
// writer that dies in the middle of a write leaves the ring or store as it
// was before (or after) that write: the next locker rolls its change back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "system/tlw_sys_shm.h"

// Ring header at the start of the block's data (offsets in bytes; words
// unsigned 32-bit unless noted).
// clang-format off
constexpr uint32_t TLW_RING_MAGIC        = 100;
constexpr uint32_t TLW_RING_HEADER_SIZE  = 56;
constexpr size_t TLW_RING_H_MAGIC        = 0;
constexpr size_t TLW_RING_H_HEADER_SIZE  = 4;
constexpr size_t TLW_RING_H_LEN_SIZE     = 8;
constexpr size_t TLW_RING_H_CAPACITY     = 12;
constexpr size_t TLW_RING_H_OFFSET       = 16;
constexpr size_t TLW_RING_H_WRITE        = 20;
constexpr size_t TLW_RING_H_OLDEST       = 24;
constexpr size_t TLW_RING_H_COUNT        = 28;
constexpr size_t TLW_RING_H_OLDEST_SEQ   = 32;  // 64-bit, starts at 1
constexpr size_t TLW_RING_H_WRITTEN      = 40;  // 64-bit
constexpr size_t TLW_RING_H_ZERO         = 48;  // 64-bit
// clang-format on

// Holder of a ring: the block and this reader's place.
struct TLWRing {
    TLWShmBlock* block;
    uint64_t next_seq;  // sequence number of the next message to read; 0: none read yet
    uint32_t read_pos;  // its position in the ring area
    uint32_t reserved_size;
    uint64_t spare;
};
static_assert(sizeof(TLWRing) == 32, "ring holder record");

// Creates the ring (a versioned block of reserved + size bytes: the header,
// the caller's reserved area and the ring area). 0; 3051 it exists already
// (holder valid, positioned at the oldest message); 3045 an existing block
// that is no ring of its size; 3003 size too small; block errors.
int TLWRingCreate(const char* name, TLWRing** out, uint32_t reserved, uint32_t size);
// Opens an existing ring. 0; 3019 absent; 3045; block errors.
int TLWRingOpen(const char* name, TLWRing** out);
int TLWRingClose(TLWRing** ring);
// The caller's reserved area and its size.
void* TLWRingReserved(TLWRing* ring);
// Stores a message, dropping the oldest ones as needed. 0; 3052 larger than
// the ring can ever hold; 3007; 3045; 3001.
int TLWRingWrite(TLWRing* ring, uint32_t len, const void* bytes);
// Reads the next message into *buf (malloc'ed, grown as needed; *size its
// size), waiting up to ms for one. *backlog: messages that were available,
// this one included. 0; 3010; 3053 the buffer could not grow; 3045; 3007.
int TLWRingRead(TLWRing* ring, uint32_t ms, uint32_t* size, uint32_t* len, void** buf, uint32_t* backlog);

// Multi-channel store layout.
// clang-format off
constexpr uint32_t TLW_MC_MAGIC          = 100;
constexpr uint32_t TLW_MC_HEADER_SIZE    = 48;
constexpr uint32_t TLW_MC_DESCR_SIZE     = 208;
constexpr uint32_t TLW_MC_ENTRY_SIZE     = 40;
constexpr size_t TLW_MC_H_MAGIC          = 0;
constexpr size_t TLW_MC_H_CHANNELS       = 4;
constexpr size_t TLW_MC_H_DATA_OFFSET    = 8;
constexpr size_t TLW_MC_H_ENTRY_SIZE     = 12;
constexpr size_t TLW_MC_H_FIRST          = 16;  // FP
constexpr size_t TLW_MC_H_LAST           = 20;  // LP
constexpr size_t TLW_MC_H_COUNT          = 24;  // N
constexpr size_t TLW_MC_H_OLDEST_ID      = 32;  // FID, 64-bit
constexpr size_t TLW_MC_H_WRITTEN        = 40;  // NT, 64-bit
// Descriptor (offsets inside one 208-byte descriptor).
constexpr size_t TLW_MC_D_KEYS           = 0;   // four words
constexpr size_t TLW_MC_D_NAME           = 16;  // 128 bytes
constexpr size_t TLW_MC_D_ATTR           = 144;
constexpr size_t TLW_MC_D_MAX_SIZE       = 148;
constexpr size_t TLW_MC_D_SLOTS          = 152;
constexpr size_t TLW_MC_D_FIXED_LEN      = 156;
constexpr size_t TLW_MC_D_FIXED_OFFSET   = 160;
constexpr size_t TLW_MC_D_INDEX          = 164;
constexpr size_t TLW_MC_D_RING_SIZE      = 168;
constexpr size_t TLW_MC_D_RING_OFFSET    = 172;
constexpr size_t TLW_MC_D_WRITE          = 176;
constexpr size_t TLW_MC_D_OLDEST         = 180;
constexpr size_t TLW_MC_D_FIRST          = 184;
constexpr size_t TLW_MC_D_LAST           = 188;
constexpr size_t TLW_MC_D_COUNT          = 192;
constexpr size_t TLW_MC_D_WRITTEN        = 200;  // 64-bit
// Entry header.
constexpr size_t TLW_MC_E_ID             = 0;   // 64-bit
constexpr size_t TLW_MC_E_TICK           = 8;
constexpr size_t TLW_MC_E_CHANNEL        = 12;
constexpr size_t TLW_MC_E_SIZE           = 16;
constexpr size_t TLW_MC_E_PREV           = 20;
constexpr size_t TLW_MC_E_NEXT           = 24;
constexpr size_t TLW_MC_E_PREV_CHN       = 28;
constexpr size_t TLW_MC_E_NEXT_CHN       = 32;
// clang-format on

// Channel definition: given to create a store, returned when read back.
struct TLWMcChannelDef {
    uint32_t keys[4];
    char name[128];
    uint32_t attr;
    uint32_t max_size;
    uint32_t slots;
    uint32_t fixed_len;
    void* fixed;  // owned copy (malloc) of the fixed data
};

// Arrays of definitions: allocated and grown zero-filled, freed as a whole
// (with the fixed data of every record). Null when memory runs out.
TLWMcChannelDef* TLWMcAllocChannelDefs(uint32_t count);
TLWMcChannelDef* TLWMcGrowChannelDefs(TLWMcChannelDef* defs, uint32_t count, uint32_t new_count);
void TLWMcFreeChannelDefs(TLWMcChannelDef** defs, uint32_t count);
// Fills one record (name cut to 127 characters, fixed data copied). 0; 3002; 3003.
int TLWMcFillChannelDef(TLWMcChannelDef* def, const uint32_t keys[4], const char* name, uint32_t attr,
                        uint32_t max_size, uint32_t slots, uint32_t fixed_len, const void* fixed);

// Holder of a store: the block and this reader's places.
struct TLWMc {
    TLWShmBlock* block;
    uint64_t last_id;   // id of the last entry read in global order; 0 none
    uint32_t last_pos;  // its offset in the block
    uint32_t debug;     // TLWMcDump before and during every write
    uint64_t chn_id;    // channel walk: id and offset of the last entry returned
    uint32_t chn_pos;
    int32_t chn_index;  // -1: no walk
    int32_t chn_dir;
    uint32_t spare;
    uint64_t spare2;
};
static_assert(sizeof(TLWMc) == 56, "store holder record");

// Creates the store or opens the one that exists with the same layout.
// 0 created; 3051 opened; 3059 an existing store with another layout, or
// any existing one when refuse_existing is set; 3003; block errors.
int TLWMcCreate(const char* name, TLWMc** out, uint32_t channels, const TLWMcChannelDef* defs, int refuse_existing);
int TLWMcClose(TLWMc** mc);
void TLWMcSetDebug(TLWMc* mc, int on);
// Stores an entry (tick: null for the current tick; *out_tick and *id may be
// null). An empty message gives 0 and stores nothing. 0; 3054 no such
// channel; 3055 larger than the channel's ring; 3062; 3007.
int TLWMcWrite(TLWMc* mc, uint32_t channel, uint32_t len, const void* bytes, const uint32_t* tick, uint32_t* out_tick,
               uint64_t* id);
// Next entry in global order, waiting up to ms for one (an overtaken reader
// goes on at the oldest). *buf malloc'ed and grown as needed. *newer: entries
// after this one. 0; 3010; 3053; 3062; 3007.
int TLWMcRead(TLWMc* mc, uint32_t ms, uint32_t* size, void** buf, uint32_t* len, uint32_t* channel, uint32_t* age_ms,
              uint64_t* id, uint32_t* newer);
// Walks the chain of the channel with the first three keys: from its oldest
// entry forwards (direction >= 0) or from its newest backwards (< 0). A new
// channel or direction starts a new walk; the end of a walk gives 3058 and
// the next call starts again. 0; 3054; 3058; 3053; 3062; 3007.
int TLWMcReadChannel(TLWMc* mc, const uint32_t keys[3], int direction, uint32_t* size, void** buf, uint32_t* len,
                     uint32_t* age_ms, uint64_t* id);
// The channel definitions of an open store (free with
// TLWMcFreeChannelDefs). 0; 3002; 3062; 3007.
int TLWMcChannelDefs(TLWMc* mc, uint32_t* count, TLWMcChannelDef** defs);
// Prints the chains (standard output when out is null). 0; 3062; 3007.
int TLWMcDump(TLWMc* mc, const char* title, FILE* out);
