// Cursor GnssObsIter of an observation epoch: iteration, selection and
// insertion.
//
// The cursor remembers the current system, satellite, frequency and signal
// (key, tree node and 1-based record number per level), so a run of
// selections on one satellite costs nothing for the levels already reached.
// Positioning a level clears the nodes of the levels below it. The same
// cursor carries a second position in the receiver's signal-tracking
// container (gnss_obs_track.h).
#pragma once

#include <cstdint>

#include "gnss_base/gnss_obs_epoch.h"

struct GnssObsTrackSet;

enum : int { GNSS_OBS_LVL_SYS = 0, GNSS_OBS_LVL_SAT = 1, GNSS_OBS_LVL_FRQ = 2, GNSS_OBS_LVL_SIG = 3 };

// Insert bits of the selection out word.
enum : int {
    GNSS_OBS_INS_SIG = 1,
    GNSS_OBS_INS_FRQ = 2,
    GNSS_OBS_INS_SAT = 4,
    GNSS_OBS_INS_SYS = 8,
};

// Slip-detection modes (low three bits of GnssObsCtlParams::mode).
enum : uint32_t {
    GNSS_OBS_SLIP_LOSS_FLAG = 1,  // receiver's loss-of-lock flag
    GNSS_OBS_SLIP_INDICATOR = 2,  // change of the receiver's lock indicator
    GNSS_OBS_SLIP_LOCK_TIME = 4,  // lock time shorter than the epoch interval
    GNSS_OBS_SLIP_MODE_BITS = 7,
};

// Start of a new phase arc, reported to the phase-reset callback.
struct GnssObsPhaseEvent {
    uint16_t event;  // 256 new phase arc, 512 outlier of the epoch sort
    uint8_t reason;  // 0 slip, 1 new arc, 3 re-alignment
    uint8_t sys;     // system index
    char sys_letter;
    uint16_t week;
    double seconds;  // seconds of week
    char station[16];
    uint16_t sat_number;
    uint8_t frq;   // frequency index + 1
    uint8_t sig;   // signal index + 1
    double limit;  // m, range gap of an outlier report (event 512)
};

typedef void (*GnssObsPhaseResetFunc)(void* user, const GnssObsPhaseEvent* ev);

// Settings of the observation control that own the cursors and that the
// library reads: slip-detection mode, keep-phase flag, the station name for
// log lines and the optional phase-reset callback. The control embeds one
// and links its cursors to it.
struct GnssObsCtlParams {
    uint32_t mode;          // GNSS_OBS_SLIP_* in the low three bits
    uint8_t keep_phase;     // keep phases of GLONASS satellites without channel
    char station[16];       // station name, NUL-terminated
    uint8_t reset_enabled;  // phase-reset callback enabled
    GnssObsPhaseResetFunc reset_func;
    void* reset_user;
};

// One position in a four-level container; node 0 = level not positioned.
struct GnssObsPos {
    int8_t key[4];
    uint16_t node[4];
    uint16_t rec[4];
};

struct GnssObsIter {
    GnssObsEpoch* epoch;     // first field: the slot's epoch pointer
    GnssObsTrackSet* track;  // the receiver's tracking container
    StaPos* station;         // station record for this epoch, or null
    GnssObsPos pos;          // position in the epoch
    GnssObsPos track_pos;    // position in the tracking container
    GnssObsCtlParams* control;
};

// Binds a cursor to its epoch, tracking container and control (each may be
// null) with no position.
void GnssObsNewIter(GnssObsIter* it, GnssObsEpoch* epoch, GnssObsTrackSet* track, GnssObsCtlParams* control);
// Clears the epoch positions of the cursor.
void GnssObsClearPos(GnssObsPos* pos);

// Records at the cursor (the level must be positioned; no checks).
inline GnssObsSysRec* GnssObsSysObs(const GnssObsIter* it) { return &it->epoch->sys[it->pos.rec[0] - 1]; }
inline GnssObsSatRec* GnssObsSatObs(const GnssObsIter* it) { return &it->epoch->sat[it->pos.rec[1] - 1]; }
inline GnssObsFrqRec* GnssObsFrqObs(const GnssObsIter* it) { return &it->epoch->frq[it->pos.rec[2] - 1]; }
inline GnssObsSigRec* GnssObsSigObs(const GnssObsIter* it) { return &it->epoch->sig[it->pos.rec[3] - 1]; }
inline GnssObsEpochTime* GnssObsGetEpochTime(const GnssObsIter* it) { return it->epoch->time; }
inline GnssObsHeader* GnssObsGetHeader(const GnssObsIter* it) { return it->epoch->header; }

// Single-level iteration: next element after prev (-1: the first) in
// sibling order, or -1 at the end (the level's node is then 0).
int GnssObsNextSys(GnssObsIter* it, int prev);
int GnssObsNextSat(GnssObsIter* it, int prev);
int GnssObsNextFrq(GnssObsIter* it, int prev);
int GnssObsNextSig(GnssObsIter* it, int prev);

// Multi-level iteration with in/out keys started at -1: 0 with the cursor on
// the next position, 23015 when the epoch is exhausted. Satellites without
// frequencies and frequencies without signals are skipped.
int GnssObsNextSysSat(GnssObsIter* it, int* sys, int* sat);
int GnssObsNextSysSatFrq(GnssObsIter* it, int* sys, int* sat, int* frq);
int GnssObsNextSysSatFrqSig(GnssObsIter* it, int* sys, int* sat, int* frq, int* sig);

// Comparison for TreeIdxSortByFunc over the satellites of a system (user =
// the epoch): ascending sort keys.
double GnssObsCmpSatSortKey(void* epoch, int elem_a, int value_a, int elem_b, int value_b);

// Selection: insert bit 0 inserts what is missing; *ins (optional) receives
// the GNSS_OBS_INS_* bits of the records inserted. 0 with the cursor on the
// position. The one-level forms need the cursor on the parent level with
// the given elements (else the level's index error).
int GnssObsSelectSys(GnssObsIter* it, int insert, int sys, int* ins = nullptr);
int GnssObsSelectSat(GnssObsIter* it, int insert, int sys, int slot, int* ins = nullptr);
int GnssObsSelectFrq(GnssObsIter* it, int insert, int sys, int frq, int* ins = nullptr);
int GnssObsSelectSigOfFrq(GnssObsIter* it, int insert, int sys, int frq, int sig, int* ins = nullptr);
// All four levels (SBAS refused with 23116); a failure at a lower level
// leaves the upper levels selected and inserted.
int GnssObsSelectSig(GnssObsIter* it, int insert, int sys, int slot, int frq, int sig, int* ins = nullptr);
