// Observation control ObsCtl of one receiver (real or virtual): a ring of
// observation epochs with one cursor per slot, where one writer fills the
// open epoch while readers use the last completed one; the receiver's
// station record, site-information block, signal biases, C/N0 thresholds
// and exclusions; the link to the ephemeris collection; and the model
// objects the epoch correction steps (obs_steps.h) use.
//
// Slots 0..n-2 take turns as the open epoch, always different from the
// current one; slot locks are taken in ascending slot order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gnss_base/geodesy.h"
#include "gnss_base/geometry.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_obs_track.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_site.h"

struct Eph_Gnss_Ctls;
struct KXEPHDB_Ctl;
struct tropolib_ctx;
struct tides_cache;
struct poletide_ctx;
struct poletide_eop;
struct ol_station;
struct GLOBAL_DATUM;
struct GnssObsAlignStats;
struct AntennaRec;

constexpr uint32_t OBS_API_MAGIC = 0x37FA1092;
constexpr uint16_t OBS_API_VERSION = 4;
constexpr uint16_t OBS_API_MODE = 6;  // the mode callers pass; modes above are refused

// Result codes of the control (the epoch library's 23xxx block).
enum : int {
    OBS_SHARED_UNAVAILABLE = 3001,
    OBS_OLDER_EPOCH = 23022,
    OBS_BAD_MAGIC = 23024,
    OBS_BAD_VERSION = 23025,
    OBS_BAD_MODE = 23026,
    OBS_NO_CONTROL = 23032,
    OBS_EPOCH_STATE = 23044,  // an epoch is already open / none is open
    OBS_NO_CNO_TABLE = 23074,
    OBS_BAD_SITE_KIND = 23075,
    OBS_SAME_EPOCH = 23087,
    OBS_BAD_SITE_MSG = 23094,
    OBS_GPS_MISSING = 23098,
    OBS_CLOCK_DIFF = 23110,
    OBS_SYS_MISSING = 23114,
    OBS_NOT_MODE2 = 23115,
};

// Flags of ObsNewCtl.
enum : uint32_t { OBS_CTL_SHARED = 1 };

// Receiver signal bias of one signal (site-information sub-record 20).
enum : uint16_t { OBS_BIAS_CODE = 1, OBS_BIAS_PHASE = 2, OBS_BIAS_QUARTER = 4, OBS_BIAS_GLO_ICB = 8 };
struct ObsSigBias {
    float value[4];  // code bias (m), phase bias (m), quarter cycles, GLONASS inter-channel term (m)
    uint16_t flags;  // OBS_BIAS_*: values set
};

// C/N0 thresholds (dB-Hz): [0][0][0] global, [s+1][0][0] system s,
// [s+1][f+1][0] frequency f, [s+1][f+1][g+1] signal g. <= 0: not set.
struct ObsCnoTable {
    float value[GNSS_SYS_COUNT + 1][GNSS_MAX_FRQ + 1][GNSS_MAX_SIG + 1];
};

// Exclusions: a set bit excludes.
struct ObsExclusions {
    uint16_t sys_mask;
    uint64_t sats[GNSS_SYS_COUNT];  // satellite slots
    uint8_t frqs[GNSS_SYS_COUNT];   // frequency indices
    uint32_t sigs[GNSS_SYS_COUNT];  // signal-mask bits
};

// Observation selection of the RINEX code.
struct ObsSel {
    uint64_t rinex_a, rinex_b, rinex_c;
    uint32_t rinex_d;
    uint32_t sigs[GNSS_SYS_COUNT][4];  // per system and kind (GNSS_OBS_KIND_*)
    uint16_t frqs[GNSS_SYS_COUNT];
    uint16_t systems;
    uint16_t kinds;
};

// What the observation generator learns about a change of its virtual
// station's site.
struct ObsSiteChange {
    double ell[3];                      // latitude, longitude (rad), height (m)
    char names[4][OBS_SITE_NAME_SIZE];  // operator, receiver, antenna, software
    uint8_t kind;
    uint32_t changes;
    uint8_t changed;
};

// Station block of station mode 2, copied into every completed epoch.
struct ObsStationMode2 {
    char name[8];
    int32_t site_number;
    float antenna_height;
    uint8_t station_byte;
    int32_t site_valid;
};

// C/N0 map check of the geometry step: a direction whose mean C/N0 in the
// map lies below the minimum is marked.
struct ObsCnoCheck {
    CnoMap* map;
    double min_cno;  // dB-Hz
};
// Antenna orientation of the site (rad).
struct ObsAntOrientation {
    uint8_t present;
    double azimuth;
    double angle2;
    double angle3;
};
// Site settings of the observation corrections.
struct ObsCorrSite {
    char alt_name[32];  // BLQ station name when not empty (else params.station)
    ObsAntOrientation orientation;
};
constexpr int OBS_BLQ_PATH_SIZE = 512;

// Pole-tide model: (context handle, Earth-orientation record, station
// latitude, longitude (rad), height (m), moving-station flag, out
// north/east/up) -> 0 or 44005 on success. A new control gets the library's
// poletide_displacement.
typedef int (*ObsPoleTideFunc)(poletide_ctx** ctx, const poletide_eop* eop, const double& lat, const double& lon,
                               const double& hgt, const int& recheck, double* dneu);

struct ObsCtl {
    ObsSiteIndex* site;
    GnssObsEpoch** slots;
    GnssObsIter* cursors;
    uint8_t shared;
    uint32_t ring;  // n >= 3
    int16_t prev_idx, cur_idx, open_idx;
    GnssObsIter* prev;
    GnssObsIter* cur;
    GnssObsIter* open;
    GnssObsTrackSet* track;
    // Owned model objects.
    tropolib_ctx* tropo;
    tides_cache* tide_cache;
    ol_station* ocean;
    AntennaRec* antenna;         // receiver antenna calibration
    ObsSiteChange* site_change;  // virtual station only
    GnssObsCtlParams params;     // slip mode, keep-phase, station name, phase-reset callback
    StaPos* station;             // default station record
    Eph_Gnss_Ctls* eph;          // linked, not owned
    KXEPHDB_Ctl* ephdb;          // linked, not owned
    int32_t open_flag;
    uint8_t held;           // locks taken for the open epoch (released by whoever closes it)
    int16_t read_idx;       // slot whose read lock is held
    ObsSigBias**** biases;  // GnssSigTable of pointers, or null
    int32_t quarter_count;  // non-zero quarter-cycle values in it
    StaPos* station_override;
    ObsExclusions* exclusions;
    ObsCnoTable* cno;
    uint8_t cno_changed;
    // Epoch checks.
    uint8_t no_clock_check;
    uint32_t clock_limit_ms;  // 0: no check
    uint8_t gps_required;
    uint64_t required_systems;
    uint8_t shift_applied;  // 1 sub-record 19, 2 sub-record 22 eccentricity applied
    ObsStationMode2 mode2;
    // Correction steps.
    int32_t glo_phase_bias;         // 0: GLONASS FDMA phases also get code bias + inter-channel term
    int32_t tide_model;             // 1..3
    poletide_ctx* pole_ctx;         // owned
    const poletide_eop* pole_data;  // Earth-orientation record, not owned; none is attached by default
    ObsPoleTideFunc pole_model;
    uint8_t moving;  // moving station (pole-tide site terms)
    const GLOBAL_DATUM* datum;
    uint32_t align_interval;  // s, 0 = off
    int16_t align_week;
    double align_seconds;
    GnssObsAlignStats*** align;  // GnssFrqTable of pointers
    TLWHandle* counter_event;    // shared mode only
    // Observation corrections (settings of the virtual station).
    const HorizonMask* horizon;  // optional, not owned
    ObsCnoCheck* cno_check;      // optional, not owned
    int32_t tropo_model;         // 0: model 46
    char blq_file[OBS_BLQ_PATH_SIZE];
    int32_t ocean_refusal;  // not 0: ocean loading is refused
    int32_t rcv_pcv_mode;
    int32_t sv_pcv_mode;
    ObsCorrSite corr_site;
    // Attribute word and text of the station, taken over from its owner.
    uint32_t attr_word;
    char* attr_text;  // owned copy, or null
};

// The control whose ring a cursor belongs to (cursors link to the control's
// embedded settings), or null for a cursor outside a control.
inline ObsCtl* obs_ctl_of(const GnssObsIter* it) {
    if (!it || !it->control) return nullptr;
    return reinterpret_cast<ObsCtl*>(reinterpret_cast<char*>(it->control) - offsetof(ObsCtl, params));
}

int ObsNewCtl(ObsCtl** ctl, void* unused1, const char* name1, const char* name2, const char* name3, const char* name4,
              void* unused2, uint32_t flags, uint32_t ring, uint32_t magic, uint32_t version, uint32_t mode);
int ObsFreeCtl(ObsCtl** ctl);
int ObsSetEphCtl(ObsCtl* ctl, Eph_Gnss_Ctls* eph);
// Stores the attribute word and a copy of the text (null or empty: none),
// replacing earlier ones. 23032 without control, 23001 without memory (the
// control then keeps the word and no text).
int ObsSetAttributes(ObsCtl* ctl, uint32_t word, const char* text);

int ObsNextEpoch(ObsCtl* ctl, int keep_prev_unlocked, int no_lock);
int ObsNextEpochDefault(ObsCtl* ctl);
int ObsCompleteNextEpoch(ObsCtl* ctl, int keep_prev_unlocked, int no_lock);
int ObsCompleteEpoch(ObsCtl* ctl, int keep_prev_unlocked, int no_lock);
int ObsDiscardEpoch(ObsCtl* ctl, int keep_prev_unlocked, int no_lock);

int ObsSortEpoch(GnssObsIter* it);
int ObsSortAndCarryOver(ObsCtl* ctl);
// Sort key offset of a satellite (BeiDou slots 0..4 keep their own).
double ObsSatNominalRange(int sys, int slot);

int ObsFillSigDefaults(ObsCnoTable* table);
float ObsCnoThreshold(const ObsCnoTable* table, int sys, int frq, int sig, float* value);

int ObsSetStaLatLonHgt(ObsSiteIndex* idx, double lat, double lon, double hgt);
int ObsSetRcvrPos(ObsCtl* ctl, const double ell[3], const double* vel_neu, double ref_mjd);
int ObsSetStaFromSiteInfo(ObsCtl* ctl);
int ObsSetSiteKind(ObsCtl* ctl, int kind);
int ObsGetStaMode(const ObsCtl* ctl);
int ObsGetSiteNumber(const GnssObsIter* it, int32_t* number);
int ObsGetSiteInfo(const GnssObsIter* it, ObsStationMode2* info);
// Site-information message: 12-byte header (kind byte 1 at offset 2, u32
// payload length at offset 4), then a site-information block image.
int ObsSetSiteInfoMsg(ObsCtl* ctl, const uint8_t* msg, size_t msg_size);
void ObsMarkSiteInfoChanged(ObsCtl* ctl);
// Rebuilds the receiver signal-bias table from sub-record 20: 0 or 23001.
int ObsBuildSigBiases(ObsCtl* ctl);

void ObsSelInit(ObsSel* sel);
void ObsSelAddSys(ObsSel* sel, int sys);
void ObsSelAddFrq(ObsSel* sel, int sys, int frq);
void ObsSelAddKind(ObsSel* sel, int kind);
void ObsSelAddSig(ObsSel* sel, int sys, int frq, int sig, int kind);
void ObsSelDelSig(ObsSel* sel, int sys, int frq, int sig, int kind);
