// Signal-tracking container GnssObsTrackSet of one receiver: every system,
// satellite, frequency and signal ever seen with the times it was first and
// last seen and its code and phase counts, the per-signal phase-arc state
// of the carry-over, and the inventory of signals seen per observation
// kind. The observation control owns one per receiver and hands it to the
// cursors of its ring slots; the container's lock is taken by the control.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"

// System, satellite and frequency tracking record (zero at insertion).
struct GnssObsTrackRec {
    uint16_t first_week;
    double first_seconds;
    uint16_t last_week;
    double last_seconds;
    uint32_t code_count;   // signals with a valid code registered below, per signal and epoch
    uint32_t phase_count;  // signals with a valid phase registered below
};

// Signal tracking record: the same, then the phase-arc state.
struct GnssObsTrackSigRec {
    uint16_t first_week;
    double first_seconds;
    uint16_t last_week;
    double last_seconds;
    uint32_t code_count;   // epochs with a valid code
    uint32_t phase_count;  // epochs with a valid phase
    uint32_t arc_counter;
    int64_t cycle_offset;  // whole cycles added to the phase of the current arc
    uint32_t last_lock;    // last lock indicator, 0xFFFFFFFF at insertion
};

// Observation kinds (index of the per-kind masks; bit of the kinds mask).
enum : int { GNSS_OBS_KIND_CODE = 0, GNSS_OBS_KIND_PHASE = 1, GNSS_OBS_KIND_DOPPLER = 2, GNSS_OBS_KIND_CNO = 3 };

// Inventory of the signals a receiver has delivered.
struct ObsEpochInfo {
    uint32_t signals[7];          // per system, signal-mask bits of every signal seen
    uint32_t kind_signals[7][4];  // per system and kind, signals seen with that kind valid
    uint16_t frequencies[7];      // per system, frequencies seen
    uint16_t systems;             // systems seen
    uint16_t kinds;               // kinds seen on a newly seen signal
    int16_t sys_changes[7];       // per system, epochs in which its inventory grew
    int16_t changes;              // epochs in which the inventory grew
    uint8_t sys_changed_now[7];   // per-epoch marks
    uint8_t changed_now;
};

struct GnssObsTrackSet {
    GnssObsEpochTime first_time;  // of the first registered epoch (week 0 until then)
    GnssObsEpochTime last_time;   // of the last registered epoch
    ObsEpochInfo info;
    TreeIdx* index;           // built like the epoch's index
    GnssObsTrackRec* sys;     // DynArr, growth field 0
    GnssObsTrackRec* sat;     // DynArr, growth field 4
    GnssObsTrackRec* frq;     // DynArr, growth field 9
    GnssObsTrackSigRec* sig;  // DynArr, growth field 9
    TLWHandle* lock;          // process-local read/write lock
};

// Creates the container, or empties an existing one (counts 0, index reset,
// times and inventory cleared): 0 or 11001.
int ObsNewAttrContainer(GnssObsTrackSet** ts);
// Frees the container and nulls the pointer; null does nothing.
void ObsFreeAttrContainer(GnssObsTrackSet** ts);
// Clears the inventory with its counters.
void ObsEpochInfoInit(ObsEpochInfo* info);

// Selection on the tracking part of the cursor (insert bit 0; *ins gets the
// GNSS_OBS_INS_* bits). The one-level forms need the tracking part on the
// parent level.
int GnssObsTrackSelectSys(GnssObsIter* it, int insert, int sys, int* ins = nullptr);
int GnssObsTrackSelectSat(GnssObsIter* it, int insert, int sys, int slot, int* ins = nullptr);
int GnssObsTrackSelectFrq(GnssObsIter* it, int insert, int sys, int frq, int* ins = nullptr);
int GnssObsTrackSelectSig(GnssObsIter* it, int insert, int sig, int* ins = nullptr);

inline GnssObsTrackRec* GnssObsTrackSysObs(const GnssObsIter* it) { return &it->track->sys[it->track_pos.rec[0] - 1]; }
inline GnssObsTrackRec* GnssObsTrackSatObs(const GnssObsIter* it) { return &it->track->sat[it->track_pos.rec[1] - 1]; }
inline GnssObsTrackRec* GnssObsTrackFrqObs(const GnssObsIter* it) { return &it->track->frq[it->track_pos.rec[2] - 1]; }
inline GnssObsTrackSigRec* GnssObsTrackSigObs(const GnssObsIter* it) {
    return &it->track->sig[it->track_pos.rec[3] - 1];
}

// Adds the cursor's epoch to its tracking container once (header bit 0x2):
// 0, 23016 without cursor, epoch or container, or a selection code.
int GnssObsRegisterEpoch(GnssObsIter* it);
