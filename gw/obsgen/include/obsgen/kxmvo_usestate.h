// Use state: one slot of the core control's ring, a snapshot of an SSR
// generator control's newest complete states (filter state store, track-fix
// set, grid definitions, IODs and bias signal masks).
#pragma once

#include <cstdint>

#include "system/tlw_sys_sync.h"

struct KXTrackFixSet;
struct KXFilter;
struct KXStates;

constexpr int KXMVO_GRID_DEF_SIZE = 264;  // bytes of one grid definition

struct KXMVO_UseState {
    TLWHandle* rwlock;     // present when the control has one
    int32_t interpolated;  // the network interpolation ran on this snapshot
    int32_t week;
    double sec;
    KXTrackFixSet* trackfix;
    KXFilter* filter;  // built on this slot's state store by the control object
    void** grids;      // counted list (DynArr) of 264-byte grid definitions
    KXStates* states;
    uint32_t** iod;          // per-GNSS satellite table
    uint32_t** code_masks;   // code-bias signal masks per satellite
    uint32_t** phase_masks;  // phase-bias signal masks per satellite
};

int KXMVONewUseState(KXMVO_UseState** slot, int no_lock);
int KXMVOFreeUseState(KXMVO_UseState** slot);
// Makes *dst a copy of the list src: grown to its length; an empty source
// entry frees the destination entry. 0 or 34001 (the other entries are still copied).
int KXMVOCopyGrids(void*** dst, void* const* src);
