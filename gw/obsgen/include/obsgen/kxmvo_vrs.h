// Virtual reference station of the observation core: the station record
// with its satellite records and the troposphere and ionosphere values
// interpolated from the network's sites, and the per-receiver state kept from
// epoch to epoch (station, observation control, satellite terms).
//
// The network interpolation fits a surface through the sites' troposphere
// states and each satellite's slant ionosphere states and adds the values at
// the station to the use-state store as sets of the station's own (source
// word 0, site number = station number + 1).
#pragma once

#include <cstdint>

#include "ephemeris/kx_eph_state.h"
#include "ssr_filter/kx_obs_context.h"

struct KXMVO_Control;
struct KXMVO_UseState;
struct GnssrSSRGenIods;
struct KXMVO_SatTerms;
struct KXStates;
struct KXTrackFixSet;
struct SpatialInterp;
struct KX_RX_ObsOut;
struct kx_fio_control;
struct ObsCtl;
struct StaPos;
struct tropolib_ctx;

// IODE argument that asks for the current broadcast set.
constexpr uint32_t KXMVO_IODE_CURRENT = 0xffffffffu;
// Troposphere model code of the virtual station's context.
constexpr int KXMVO_TROPO_MODEL = 46;
// A receiver position farther than this (m) moves the virtual station.
constexpr double KXMVO_VRS_MOVE_LIMIT = 200.0;

struct KXMVO_VrsSat {
    Eph_SvState st;
    Eph_RcvSvGeom geom;
    uint32_t iono_set;  // 1-based set index, 0 = none
    int32_t iono_n;
    double** iono_params;
    double* iono_sigma;
    double* iono_resid;
    // Slant troposphere of the epoch: total, dry, wet, dry and wet mapping,
    // the four partials, the dry and wet elevation derivatives.
    KXObsTropo tropo;
    // Ionosphere-aiding reference.
    uint16_t ref_changed;  // reference moved, reference STEC still to compute
    uint16_t ref_week;     // reference epoch, 0 = not set
    double ref_sec;
    double ref_stec;     // TECU at the reference epoch
    double stec_change;  // TECU since the reference
};

struct KXMVO_VrsStation {
    uint16_t number;  // sets of the station carry number + 1
    uint16_t week;
    double sec;
    StaPos* pos;
    uint64_t sat_mask[7];   // satellites evaluated this epoch
    uint64_t iono_mask[7];  // satellites with an ionosphere set of the station
    // Satellites with an orbit or clock set in the use state: evaluated with
    // the IOD table's orbit IOD (0 included); the others with the current set.
    uint64_t ssr_eph_mask[7];
    KXMVO_VrsSat*** sats;  // per-GNSS satellite table of record pointers
    uint32_t tropo_set;    // 1-based set index, 0 = none
    int32_t tropo_n;
    double** tropo_params;
    double* tropo_sigma;
    double* tropo_resid;
    tropolib_ctx* tropo;
    // Interpolators of the troposphere and ionosphere fits, kept from epoch
    // to epoch (each fit resets them).
    SpatialInterp* tropo_fit;
    SpatialInterp* iono_fit;
};

// Name and position (latitude, longitude in rad, height in m) of a receiver.
struct KXMVO_RcvrRec {
    char name[32];
    double pos[3];
};

struct KXMVO_RcvrState {
    uint64_t sat_mask[7];       // satellites observed in the current epoch
    KXMVO_SatTerms*** terms;    // per-GNSS satellite table, created on first use
    KXMVO_VrsStation* vrs;      // created on first use
    ObsCtl* obs;                // created on first use
    KX_RX_ObsOut* rinex;        // RINEX output, created at the first epoch with it enabled
    kx_fio_control* rinex_fio;  // its file-name control
};

// ---------------------------------------------------------------- station
int KXMVONewVrsStation(KXMVO_VrsStation** vrs, const double pos[3]);
void KXMVOFreeVrsStation(KXMVO_VrsStation** vrs);
// 1 when pos lies more than 200 m from the station (the station moves there),
// 0 when not, 34010 without a record.
int KXMVOVrsStationMoved(KXMVO_VrsStation* vrs, const double pos[3]);
void KXMVOVrsStationNewEpoch(KXMVO_VrsStation* vrs, uint16_t number, int week, double sec);
int KXMVOVrsStationHasSats(const KXMVO_VrsStation* vrs);
// Marks the satellites with an orbit or clock set in the store (see
// ssr_eph_mask).
void KXMVOVrsStationSsrEphMask(KXMVO_VrsStation* vrs, KXStates* states);
// IODE to evaluate a satellite with: the table's orbit IOD for a satellite
// with an SSR orbit or clock set, else KXMVO_IODE_CURRENT.
uint32_t KXMVOVrsIode(const KXMVO_VrsStation* vrs, const GnssrSSRGenIods* const* iodTables, int g, int slot);
// Evaluates the satellites of the store's newest satellite clock sets that
// are not yet marked; those that evaluate join the epoch's satellites.
int KXMVOVrsStationAddClockSats(KXMVO_Control* ctl, KXStates* states, KXMVO_VrsStation* vrs,
                                const GnssrSSRGenIods* const* iodTables);
void KXMVOFreeRcvrState(KXMVO_RcvrState* rs, int32_t* progress);

// Steps of an epoch before the SSR terms: creates or moves the virtual
// station, creates its observation control, updates the troposphere context
// and runs the network interpolation once per use state (re-evaluating the
// satellites on later epochs of the same use state).
// After the epoch's corrections: when the control has a BLQ file and ocean
// loading failed for the epoch, learns why; a station that the file cannot
// serve (no file, no block of its name or a broken one, a block farther than
// 10000 m) is refused for the life of the control with one "ERROR: " line,
// and its epochs go on without ocean loading; when the step succeeds now,
// the displacement is projected again. Returns the refusal code, 0 when
// there is none.
int KXMVOOceanLoadingRefusal(ObsCtl* obs);

int KXMVOVrsPrepare(KXMVO_Control* ctl, KXMVO_UseState* us, const KXMVO_RcvrRec* rcv, KXMVO_RcvrState* rs,
                    uint16_t rcvNumber, int week, double sec);

// ------------------------------------------------------------- satellites
// iode: KXMVO_IODE_CURRENT for the current broadcast set. *stateResult gets
// the evaluation's result (0 evaluated).
int KXMVOVrsSatAdd(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, int g, int sat, uint32_t iode, int* stateResult);
int KXMVOVrsSatUpdate(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, int g, int sat, uint32_t iode, int* stateResult);
int KXMVOVrsSatsUpdate(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, const GnssrSSRGenIods* const* iodTables);
int KXMVOVrsSatAtRefEpoch(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, int g, int sat, uint32_t iode, int* stateResult,
                          Eph_SvState* stOut, Eph_RcvSvGeom* geomOut);

// ---------------------------------------------------------- interpolation
// An ionosphere site moved against the satellite's azimuth by its height
// difference to the station (the pierce points then meet): latitude,
// longitude (rad) and height (m, kept).
void KXMVOIonoSiteShift(const double site[3], double staHgt, double elev, double azim, double out[3]);
// nearestPos (latitude, longitude, height) and nearestId receive the nearest
// used troposphere site; both may be null.
int KXMVONetInterpolate(KXMVO_Control* ctl, const KXTrackFixSet* trackFix, KXStates* states, KXMVO_VrsStation* vrs,
                        const GnssrSSRGenIods* const* iodTables, double* nearestPos, uint16_t* nearestId);
