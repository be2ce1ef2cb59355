// Epoch correction steps: satellite states, station displacements (solid
// earth tide, pole tide, site velocity, datum shift, a displacement given
// from outside), receiver signal biases, exclusions, phases in metres,
// per-satellite and per-frequency terms, and the statistics of quarter-cycle
// offsets between the phases of one band.
//
// Every step works on the current epoch of an observation control (or the
// epoch of a cursor of its ring). A step that must run once per epoch tests
// and sets its done-bit in the header; a step that changes the total station
// displacement clears GNSS_OBS_HDR_DISPL_PROJECTED so that its projection
// onto the lines of sight is made again.
#pragma once

#include <cstdint>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_obs_iter.h"

struct ObsCtl;
struct Eph_Gnss_Ctls;

constexpr int OBS_ALIGN_MAX_SIGNALS = 8;
constexpr int OBS_ALIGN_PAIRS = OBS_ALIGN_MAX_SIGNALS * (OBS_ALIGN_MAX_SIGNALS + 1) / 2;

// Quarter-cycle statistics of one system and frequency. The pair of list
// positions (i, j), i < j, is cell j(j+1)/2 + i.
struct GnssObsAlignStats {
    uint8_t count;                           // signals known
    uint8_t signals[OBS_ALIGN_MAX_SIGNALS];  // signal indices, ascending
    double mean[OBS_ALIGN_PAIRS];            // quarter cycles
    double mean_square[OBS_ALIGN_PAIRS];
    int32_t samples[OBS_ALIGN_PAIRS];
};

void GnssObsClearGeometryDone(ObsCtl* ctl);
void GnssObsClearEphDone(ObsCtl* ctl);
// Station record for the current epoch: the control's override, else the
// cursor's, else the epoch's, else the default station; null without any.
StaPos* GnssObsGetStation(ObsCtl* ctl);

int GnssObsCompEphemeris(GnssObsIter* it, Eph_Gnss_Ctls* eph);
int GnssObsCompEphemerisIod(GnssObsIter* it, Eph_Gnss_Ctls* eph);
int GnssObsSolidEarthTide(ObsCtl* ctl);
int GnssObsPoleTide(ObsCtl* ctl);
int GnssObsSiteVelocity(ObsCtl* ctl);
int GnssObsCorrNop();
int GnssObsDatumDisplacement(ObsCtl* ctl);
int GnssObsSsr3Displ(ObsCtl* ctl, const double dneu[3]);
int GnssObsApplySigBiases(GnssObsIter* it);
int GnssObsApplyExclusions(GnssObsIter* it);
int GnssObsPhaseToMetres(GnssObsIter* it, Eph_Gnss_Ctls* eph);
int GnssObsApplySatFrqCorrections(GnssObsIter* it);
int GnssObsAutoAlign(GnssObsIter* it);
