// Station and satellite corrections of an observation epoch: the
// receiver-satellite geometry with the horizon and C/N0 masks, the
// troposphere model, the model range with the clock terms, and the fixed
// sequence of station and antenna corrections (tides, ocean loading,
// relativity, displacement projection, antenna phase-centre values, phase
// wind-up).
//
// Every step works on the current epoch of an observation control, writes
// its results into the epoch's satellite, frequency and header records and
// sets its done-bit in the header flag word, so it runs at most once per
// epoch. A failing step leaves its bit clear and is tried again when asked
// for again. All return 0 or a 23xxx code.
#pragma once

#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"

struct ObsCtl;
struct ObsCnoCheck;
struct Eph_Gnss_Ctls;
struct AntennaRec;

enum : int {
    OBS_CORR_NO_BLQ_FILE = 23031,
    OBS_CORR_BLQ_NO_NAME = 23036,
    OBS_CORR_BLQ_FAILED = 23037,  // no memory, or no displacement at the epoch
    OBS_CORR_BLQ_NOT_OPENED = 23038,
    OBS_CORR_BLQ_NO_STATION = 23040,
    OBS_CORR_BLQ_TOO_FAR = 23041,
    OBS_CORR_NO_ANTENNA = 23042,  // receiver step: no antenna; satellite step: no collection
    OBS_CORR_CNO_REJECTED = 23101,
    OBS_CORR_OCEAN_REFUSED = 23108,
};

// Largest distance (m) between a BLQ station and the station it serves.
constexpr double OBS_BLQ_MAX_DISTANCE = 10000.0;
// A satellite's wind-up continues from the previous epoch when that lies
// less than this many seconds back.
constexpr double OBS_WINDUP_MAX_GAP = 120.0;
// Station flag bit asking for the BLQ distance test.
constexpr uint8_t OBS_STA_BLQ_CHECK = 0x2;

// Satellite antenna table: [system][satellite slot], null where none.
using ObsSvAntennaTable = AntennaRec* (*)[GNSS_MAX_SAT];

int ObsEpochGeometry(GnssObsIter* slot, Eph_Gnss_Ctls* eph);
int ObsEnsureGeometry(GnssObsIter* slot, Eph_Gnss_Ctls* eph);
int ObsCheckCnoMap(const ObsCnoCheck* check, double elevation, double azimuth);
int ObsTropoModel(ObsCtl* ctl, Eph_Gnss_Ctls* eph);
int ObsTropoCorrection(GnssObsIter* slot);
int ObsCorrectEpoch(ObsCtl* ctl, ObsSvAntennaTable sv_antennas);

int ObsOceanLoadingCorrection(ObsCtl* ctl, Eph_Gnss_Ctls* eph);
int ObsRelativityCorrection(ObsCtl* ctl, Eph_Gnss_Ctls* eph);
int ObsDisplacementCorrection(ObsCtl* ctl, Eph_Gnss_Ctls* eph);
int ObsRcvrPcvCorrection(ObsCtl* ctl);
int ObsWindupCorrection(ObsCtl* ctl);
int ObsSvPcvCorrection(ObsCtl* ctl, ObsSvAntennaTable sv_antennas);
