// Bridge between observation epochs and the RTCM records: an epoch into the
// MSM record of one system (KXObs2MSM) or the legacy record of GPS/GLONASS,
// and a decoded MSM record into the epoch being filled.
//
// The epochs are reached through a cursor (GnssObsIter) on the epoch: the
// current epoch of an observation control for the conversions to RTCM, its
// epoch being filled for the conversion from MSM.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_obs_legacy.h"

struct GnssObsIter;
struct Eph_Gnss_Ctls;

// Exclusion masks of the observation epochs; a set bit leaves the item out.
struct GnssObsExclusionMasks {
    uint16_t sys_mask;             // bit = system index
    uint64_t sat[GNSS_SYS_COUNT];  // bit = satellite slot
    uint8_t frq[GNSS_SYS_COUNT];   // bit = frequency index
    uint32_t sig[GNSS_SYS_COUNT];  // bit = signal offset of the frequency + signal index
};

// Result of KXObs2MSM when satellites had to be dropped without a counter.
inline constexpr int RTCM_MSM_REDUCED = -10;

// Fills msm from the epoch for one system. Satellites are taken when
// (exclusion word & ~allow) == 0, (status & req) == req and (status & forbid)
// == 0. At most 64 cells: with a counter the remaining satellites follow in
// later calls (multiple-message bit set, counter advanced; 0 after the last
// message); without one they are dropped and the result is -10. A satellite
// whose signals carry phases but no code takes its rough range from the
// first phase. report_level > 2 prints the reduction.
int KXObs2MSM(RTCM_MSM* msm, GnssObsIter* epoch, int sys, const GnssObsExclusionMasks* excl, uint16_t station_id,
              uint8_t content_mask, int multiple, int smoothing, uint16_t allow, uint16_t req, uint16_t forbid,
              int* counter, int report_level);
// KXObs2MSM with report level 1.
int RTCM_KXOBS_TO_RTCM3MSM(RTCM_MSM* msm, GnssObsIter* epoch, int sys, const GnssObsExclusionMasks* excl,
                           uint16_t station_id, uint8_t content_mask, int multiple, int smoothing, uint16_t allow,
                           uint16_t req, uint16_t forbid, int* counter);

// The epoch into the legacy record of GPS (0) or GLONASS (1); the number of
// satellite entries (at most 16); 0 and nothing written for another system.
// frq_masks[sys][slot] / sig_masks[sys][slot] (optional) leave frequencies
// and signals of single satellites out.
int RTCM_KXOBS_TO_RTCMOBS(RTCM_OBS* obs, GnssObsIter* epoch, int sys, const GnssObsExclusionMasks* excl,
                          const uint8_t* const* frq_masks, const uint32_t* const* sig_masks, uint16_t station_id,
                          int rounding, int smoothing_indicator, int sync, uint16_t allow, uint16_t req,
                          uint16_t forbid);

// A decoded record in GPS time (TimeFrame 0; else -900) into the epoch being
// filled. open_new empties the epoch and sets its time first. MSM1-3 need
// the ephemeris collection and a station position (sta_xyz, else the
// cursor's station) for the integer milliseconds. GLONASS channels come from
// the record, else from the collection. Cells the epoch refuses are left out.
// The epoch is completed by its observation control, not here. 0 or -900.
int RTCM_MSM_TO_KXOBS(const RTCM_MSM* msm, GnssObsIter* epoch, int open_new, Eph_Gnss_Ctls* eph, const double* sta_xyz);
