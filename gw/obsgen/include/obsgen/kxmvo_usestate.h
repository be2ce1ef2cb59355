// Use state: one slot of the core control's ring, a snapshot of an SSR
// generator control's newest complete states (filter state store, track-fix
// set, grid definitions, IODs and bias signal masks).
#pragma once

#include <cstdint>
#include <cstdio>

#include "system/tlw_sys_sync.h"

struct KXTrackFixSet;
struct KXFilter;
struct KXStates;
struct KXMVO_Control;
struct GnssrSSRGenControl;
struct GnssrSSRGenCollectOptions;
struct GnssrSSRGenIods;

constexpr int KXMVO_GRID_DEF_SIZE = 264;  // bytes of one grid definition

struct KXMVO_UseState {
    TLWHandle* rwlock;     // present when the control has one
    int32_t interpolated;  // the network interpolation ran on this snapshot
    int32_t week;
    double sec;
    uint64_t epoch_info[7];  // satellites of the snapshot per GNSS (state conversion, bias masks)
    KXTrackFixSet* trackfix;
    KXFilter* filter;  // built on this slot's state store by the control object
    void** grids;      // counted list (DynArr) of 264-byte grid definitions
    KXStates* states;
    GnssrSSRGenIods** iod;   // per-GNSS satellite table of orbit and clock IODs
    uint32_t** code_masks;   // code-bias signal masks per satellite
    uint32_t** phase_masks;  // phase-bias signal masks per satellite
    // What the snapshot's last grid copy made: the generator's grid stamp it
    // copied (0 = none) and the list it left. While the generator's stamp and
    // the list are the same the copy is skipped; whoever else writes `grids`
    // or a definition in it sets grids_stamp to 0.
    uint64_t grids_stamp;
    void** grids_copied;
    uint32_t grids_count;
};

// Snapshot of the generator control's newest states at (week, seconds) into
// the next slot of the ring: the merge, the refresh of the generator's store
// and the copies of its store, grid list and track-fix set. The caller holds
// the generator's owner lock (ssr_filter/ssr_gen.h; in the service its
// control mutex), which guards the rings, the grid list and the store these
// read and write; the call takes the core control's lock and the slot's.
// progress (may be null) takes the step markers; the debug file argument is
// not used (the control's debug file is).
int KXMVOGen2UseSt(KXMVO_Control* ctl, GnssrSSRGenControl* gen, int week, uint32_t* progress, std::FILE* dbg,
                   double sec);
// The same with the extra data handed to the collection and the bias-mask step.
int KXMVOGen2UseStEx(KXMVO_Control* ctl, GnssrSSRGenControl* gen, int week, uint32_t* progress, std::FILE* dbg,
                     GnssrSSRGenCollectOptions* extra, double sec);

int KXMVONewUseState(KXMVO_UseState** slot, int no_lock);
int KXMVOFreeUseState(KXMVO_UseState** slot);
// Makes *dst a copy of the list src: grown to its length; an empty source
// entry frees the destination entry. 0 or 34001 (the other entries are still copied).
int KXMVOCopyGrids(void*** dst, void* const* src);
