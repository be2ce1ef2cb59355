// Slant ionosphere of a real receiver and its use on virtual epochs.
//
// - STEC rover: follows the slant total electron content (TECU) that a real
//   receiver near the rover observes, from the geometry-free combination of
//   two carrier phases per satellite, in a ring of recent epochs, together
//   with the time each satellite's arc has been continuous.
// - Ionosphere aiding: adds to each satellite of a virtual epoch the
//   ionospheric change the rover saw since the time of the satellite's SSR
//   ionospheric correction, less the change the correction model contains.
// - STEC post-filter: smooths each satellite's vertical ionosphere with a
//   two-state Kalman filter (TEC and its rate) and replaces the raw slant
//   value in the observations by the filtered one.
//
// The first-order delay is GnssIonoFactor metres per TECU; it lengthens code
// and shortens phase. The library takes no lock: the owner of a rover keeps
// it under its own mutex for every call.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"

struct kf_filter;
struct kf_obs;

// Satellite record iono_flags bit: the time of the satellite's SSR
// ionospheric correction is known (iono_age is valid), so it can be aided.
enum : uint8_t { GNSS_OBS_IONO_AIDABLE = 0x1 };

// Ring length of a rover created by the update operations.
constexpr uint16_t GNSS_STEC_RING_DEFAULT = 60;

// STEC of one satellite in one ring epoch.
struct GnssObsSTECValue {
    double stec;             // TECU
    uint32_t continuity_ms;  // time the satellite's STEC arc has been continuous
};

struct GnssObsSTECRoverEpoch {
    uint16_t week;
    double seconds;
    uint64_t sats[GNSS_SYS_COUNT];      // satellites with a value in this epoch
    GnssObsSTECValue*** values;         // GnssSatTable of value pointers (malloc)
    uint64_t old_sats[GNSS_SYS_COUNT];  // the sets of one ring revolution earlier
};

struct GnssObsSTECRover {
    uint16_t capacity;  // ring length
    uint16_t filled;
    uint16_t current;
    GnssObsSTECRoverEpoch** ring;  // capacity entries, the first filled ones allocated
};

// Frees an existing rover and creates one with an empty ring: 0, 23131
// (length 0), 23001.
int GnssObsNewSTECRover(uint16_t length, GnssObsSTECRover** rover);
// Replaces the ring by an empty one of the given length: 0, 23131 (length 0
// or no rover), 23001 (the rover is then left without ring).
int GnssObsInitSTECRoverRing(uint16_t length, GnssObsSTECRover* rover);
void GnssObsFreeSTECRover(GnssObsSTECRover** rover);
// Advances the ring to a new epoch with the given time: the next free entry
// while the ring is not full, else the oldest one, reused. *prev is the
// entry that was current (null for an empty ring). 0, 23131, 23001.
int GnssObsNextSTECRoverEpoch(GnssObsSTECRover* rover, uint16_t week, double seconds, GnssObsSTECRoverEpoch** out,
                              GnssObsSTECRoverEpoch** prev);
// Adds the cursor's epoch of the real receiver to the rover (created with
// the default ring length when *rover is null): 0; 23132 when the epoch is
// not at least 0.51 ms after the previous one (the ring has advanced to an
// empty entry with its time); 23131; 23001.
int GnssObsUpdateSTECRover(GnssObsIter* it, GnssObsSTECRover** rover);
// As the update, but 0 at once when the ring's current entry already has
// the epoch's time.
int GnssObsCalcEpoSatValuesSTECRover(GnssObsIter* it, GnssObsSTECRover** rover);

struct IonoAidingParams {
    int mode;       // 0: satellites that cannot be aided are excluded
    int verbosity;  // 1: a line per age; 2: also a line per aided satellite
    double max_dt;  // s, largest distance to a ring epoch; <= 0 means 2.1
    int age_limit;  // s; satellites whose iono age is at most this are never excluded (0: off)
};

// Aids the satellites of the cursor's (virtual) epoch from the rover (may be
// null) with the parameters (null: mode 0, verbosity 0, 2.1 s, no age limit).
// Counts of aided and visited satellites and the largest age used go to the
// out arguments (each may be null). 0.
int IonoAiding(GnssObsIter* it, const GnssObsSTECRover* rover, const IonoAidingParams* params, int* aided, int* visited,
               int* max_age);

struct GnssObsSTECFilter {
    uint16_t week;  // time of the last update; 0/0 before the first
    double seconds;
    int32_t states;  // 2: vertical TEC (TECU), its rate (TECU/s)
    kf_filter* filter;
    kf_obs* obs;
    double initial_variance[2];  // TECU^2, (TECU/s)^2
};

struct GnssObsSTECPostfilter {
    uint64_t sats[GNSS_SYS_COUNT];  // satellites that have a filter
    GnssObsSTECFilter*** filters;   // GnssSatTable of filter pointers
};

int GnssObsNewSTECFilter(GnssObsSTECFilter** filter);
void GnssObsFreeSTECFilter(GnssObsSTECFilter** filter);
// Time update to (week, seconds) with process noise q ((TECU/s)^2) and time
// constant tau (s) of the rate, then the measurement z (TECU, variance r) of
// the TEC. The caller stores the time afterwards. 0, or 23135 without filter.
int GnssObsUpdateSTECFilter(GnssObsSTECFilter* filter, uint16_t week, double seconds, double q, double tau, double z,
                            double r);

int GnssObsNewSTECPostfilter(GnssObsSTECPostfilter** pf);
void GnssObsFreeSTECPostfilter(GnssObsSTECPostfilter** pf);
// Smooths the slant ionosphere of every satellite of the cursor's epoch that
// has it applied (GNSS_OBS_SAT_SLANT_IONO) and moves its codes and phases by
// the difference. Prints a line per call and per satellite to stdout.
// 0, 23135 (no post-filter), 23001.
int GnssObsApplySTECPostfilter(GnssObsIter* it, GnssObsSTECPostfilter* pf);
