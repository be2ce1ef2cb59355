// Linear combinations of the observations of one system of an epoch, one
// value per satellite, for analysis tools.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_obs_iter.h"

// Combination types.
enum : int {
    GNSS_OBS_COMB_SINGLE = 0,
    GNSS_OBS_COMB_IONO_FREE = 1,
    GNSS_OBS_COMB_IONO_TECU = 2,
    GNSS_OBS_COMB_WIDE_LANE = 3,
    GNSS_OBS_COMB_NARROW_LANE = 4,
    GNSS_OBS_COMB_MELBOURNE_WUEBBENA = 5,
};

// Options.
enum : int {
    GNSS_OBS_COMB_OPT_CYCLES = 1,    // phase in cycles, Doppler divided by the wavelength
    GNSS_OBS_COMB_OPT_FRACTION = 2,  // phase: only the fractional cycle
};

// Reference modes besides a satellite number.
enum : int {
    GNSS_OBS_COMB_REF_NONE = 0,
    GNSS_OBS_COMB_REF_CIRCULAR_MEAN = 254,
    GNSS_OBS_COMB_REF_HIGHEST = 255,
};

// Record filter: 0 = no test; all bits of a required mask must be set, all
// bits of a refused mask clear.
struct GnssObsCombFilter {
    int32_t header_req, header_ref;
    int32_t sig_req, sig_ref;
    int16_t frq_req, frq_ref;
    int16_t sat_req, sat_ref;
    int16_t sys_req, sys_ref;
    int16_t check_req, check_ref;
};

// Combination of frequency/signal A (and B) of system sys over the epoch's
// satellites at or above min_elevation (rad). kind: 0 code, 1 phase,
// 2 Doppler, 3 C/N0 (types 0..4). Each satellite with all terms present gets
// its slot bit in *sat_set and its value in values[slot] (64 entries).
// 0 (also with an empty result); 23088 unknown type; 23089 types 1..5 with
// frequency A equal to B; 23016 without cursor or outputs.
int GnssObsLinComb(GnssObsIter* it, int sys, int frq_a, int sig_a, int kind, int options, double min_elevation,
                   uint64_t* sat_set, double* values, const GnssObsCombFilter* filter, int ref_mode, int type,
                   int frq_b, int sig_b);
