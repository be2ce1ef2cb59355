// Carry-over of the phase-tracking state from one epoch of a receiver to the
// next: continued phases keep their arc's whole-cycle offset, new arcs are
// aligned to the satellite's reference range, lock times accumulate, and the
// receiver's data interval is kept. Also the millisecond time stamp.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_obs_track.h"

// Reasons of a new phase arc.
enum : int { GNSS_OBS_ARC_SLIP = 0, GNSS_OBS_ARC_NEW = 1, GNSS_OBS_ARC_REALIGN = 3 };

constexpr double GNSS_OBS_PREV_MAX_DT = 120.0;           // s, previous epoch usable below
constexpr double GNSS_OBS_REALIGN_LIMIT = 200.0;         // m, phase to reference range
constexpr double GNSS_OBS_MSEC_JUMP_LIMIT = 149896.229;  // m, half a millisecond of light travel

// Carries the tracking state over from prev (may be null) into the epoch of
// cur, once per epoch (header bit 0x2000): 0; 23016 without cursor; the
// tracking container's selection and allocation codes (the epoch keeps the
// state reached).
int GnssObsCarryOver(GnssObsIter* cur, GnssObsIter* prev);

// Starts a new phase arc of one signal: moves the phase within half a
// wavelength of the reference range, keeps the whole cycles moved in the
// tracking record (added to its offset with add set), counts the arc and
// marks the signal reset with a lock time of 1 ms.
void GnssObsResetPhaseArc(GnssObsIter* it, GnssObsSigRec* sig, GnssObsTrackSigRec* track, int add, int reason, int sys,
                          double ref_range, double wavelength, int slot, int frq, int sig_index);

// Milliseconds since the GPS epoch of the time rounded to step seconds.
int64_t GnssObsTimeToMs(int week, double seconds, double step);
