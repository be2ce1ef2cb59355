// Observation epoch container GnssObsEpoch of the observation library
// gnss_obs: one epoch of one receiver (real or virtual) with its time, a
// header of done-bits, a four-level index system -> satellite -> frequency
// -> signal (TreeIdx) and one record per index node in counted arrays.
//
// Epochs live in the ring slots of an observation control; every operation
// reaches an epoch through the slot's cursor (gnss_obs_iter.h). Resetting an
// epoch keeps all memory, so a ring of epochs reaches a steady state without
// allocation. The library takes no lock itself: the epoch's read/write lock
// belongs to the observation control.
#pragma once

#include <cstdint>

#include "ephemeris_records/eph_records.h"
#include "gnss_base/gnss_treeidx.h"

struct TLWHandle;
struct StaPos;
struct GnssObsIter;
struct GnssObsCtlParams;

// Result codes of the observation library.
enum : int {
    GNSS_OBS_NO_MEMORY = 23001,
    GNSS_OBS_NO_SYS = 23002,
    GNSS_OBS_NO_SAT = 23003,
    GNSS_OBS_NO_FRQ = 23004,        // frequency or signal not in the epoch
    GNSS_OBS_NO_TRACK_SIG = 23005,  // signal not in the tracking container
    GNSS_OBS_SYS_FULL = 23006,
    GNSS_OBS_BAD_SYS = 23007,
    GNSS_OBS_SAT_FULL = 23008,
    GNSS_OBS_BAD_SAT = 23009,
    GNSS_OBS_FRQ_FULL = 23010,
    GNSS_OBS_BAD_FRQ = 23011,
    GNSS_OBS_SIG_FULL = 23012,
    GNSS_OBS_BAD_SIG = 23013,
    GNSS_OBS_END = 23015,  // iteration finished
    GNSS_OBS_NO_CURSOR = 23016,
    GNSS_OBS_NO_STATION = 23021,
    GNSS_OBS_BAD_MODE = 23033,
    GNSS_OBS_BAD_COMB = 23088,
    GNSS_OBS_SAME_FRQ = 23089,
    GNSS_OBS_NO_IOD_FLAG = 23097,
    GNSS_OBS_SBAS_REFUSED = 23116,
    GNSS_OBS_NO_POLE_DATA = 23117,
    GNSS_OBS_NO_POLE_MODEL = 23129,
    GNSS_OBS_NO_STEC_RING = 23131,
    GNSS_OBS_STEC_NOT_NEWER = 23132,
    GNSS_OBS_NO_STEC_FILTER = 23135,
    GNSS_OBS_CREATE_FAILED = 11001,  // epoch or container creation
};

// Flag word of the header: one done-bit per correction or completion step.
enum : uint32_t {
    GNSS_OBS_HDR_SORTED = 0x1,
    GNSS_OBS_HDR_REGISTERED = 0x2,
    GNSS_OBS_HDR_EPHEMERIS = 0x8,
    GNSS_OBS_HDR_GEOMETRY = 0x10,
    GNSS_OBS_HDR_TROPO = 0x20,
    GNSS_OBS_HDR_SOLID_TIDE = 0x40,
    GNSS_OBS_HDR_OCEAN_LOADING = 0x80,
    GNSS_OBS_HDR_SITE_VELOCITY = 0x200,
    GNSS_OBS_HDR_DISPL_PROJECTED = 0x400,
    GNSS_OBS_HDR_RELATIVITY = 0x800,
    GNSS_OBS_HDR_PHASE_METRES = 0x1000,
    GNSS_OBS_HDR_CARRIED_OVER = 0x2000,
    GNSS_OBS_HDR_RCV_ANTENNA = 0x4000,
    GNSS_OBS_HDR_SIG_BIASES = 0x8000,
    GNSS_OBS_HDR_DATUM = 0x10000,
    GNSS_OBS_HDR_WINDUP = 0x20000,
    GNSS_OBS_HDR_SAT_ANTENNA = 0x80000,
    GNSS_OBS_HDR_EXCLUSIONS = 0x100000,
    GNSS_OBS_HDR_QUARTER_CYCLES = 0x200000,
    GNSS_OBS_HDR_EPH_BY_IOD = 0x400000,
    GNSS_OBS_HDR_POLE_TIDE = 0x20000000,
};

// System record flags.
enum : uint16_t { GNSS_OBS_SYS_EXCLUDED = 0x4 };

// Satellite record flags.
enum : uint16_t {
    GNSS_OBS_SAT_STATE = 0x1,
    GNSS_OBS_SAT_REF_RANGE = 0x2,
    GNSS_OBS_SAT_GEOMETRY = 0x4,
    GNSS_OBS_SAT_TROPO = 0x8,
    GNSS_OBS_SAT_DISPL = 0x10,
    GNSS_OBS_SAT_IN_PREVIOUS = 0x20,
    GNSS_OBS_SAT_RELATIVITY = 0x40,
    GNSS_OBS_SAT_RANGE_PENDING = 0x100,  // model range still to be added
    GNSS_OBS_SAT_SLANT_IONO = 0x200,
    GNSS_OBS_SAT_QUALITY_MARK = 0x1000,
    GNSS_OBS_SAT_EXCLUDED = 0x4000,
    GNSS_OBS_SAT_NET_RESIDUALS = 0x8000,  // network residual values present
};

// Satellite mask word: marks only, no step skips a masked satellite.
enum : uint16_t { GNSS_OBS_MASK_HORIZON = 0x4, GNSS_OBS_MASK_CNO = 0x8 };

// Frequency record flags. The satellite antenna values share their bit with
// the extra biases, which stay 0 unless set.
enum : uint16_t {
    GNSS_OBS_FRQ_REF_CODE = 0x1,
    GNSS_OBS_FRQ_RCV_PCV = 0x10,
    GNSS_OBS_FRQ_SV_PCV = 0x40,
    GNSS_OBS_FRQ_EXTRA_BIASES = 0x40,
    GNSS_OBS_FRQ_IN_PREVIOUS = 0x100,
    GNSS_OBS_FRQ_EXCLUDED = 0x200,
};

// Signal record flags.
enum : uint32_t {
    GNSS_OBS_SIG_CODE = 0x1,
    GNSS_OBS_SIG_PHASE = 0x2,
    GNSS_OBS_SIG_DOPPLER = 0x4,
    GNSS_OBS_SIG_CNO = 0x8,
    GNSS_OBS_SIG_LOSS_OF_LOCK = 0x10,
    GNSS_OBS_SIG_HALF_CYCLE = 0x80,
    GNSS_OBS_SIG_CYCLES = 0x400,
    GNSS_OBS_SIG_IN_PREVIOUS = 0x8000,
    GNSS_OBS_SIG_LOW_CNO = 0x200000,
    GNSS_OBS_SIG_EXCLUDED = 0x1000000,
};

struct GnssObsEpochTime {
    int16_t week;         // GPS week as given
    double seconds;       // seconds of week as given
    int32_t mjd;          // Modified Julian Date, GPS time scale
    double day_fraction;  // 0 <= f < 1
    int16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;  // whole seconds, truncated
    double second_fraction;
    int16_t day_of_year;
    double decimal_year;
    int8_t gps_utc;  // leap seconds GPS - UTC at this time
};

struct GnssObsHeader {
    uint32_t flags;        // GNSS_OBS_HDR_*
    int16_t sat_count;     // satellite records inserted
    uint16_t sys_mask;     // bit s: system s has a record
    double solid_tide[6];  // m: north, east, up, X, Y, Z
    double ocean_loading[6];
    double site_velocity[6];
    double total_displacement[6];  // sum of the displacements applied so far
    uint32_t data_interval;        // ms, smallest interval between epochs seen
    double datum_displacement[6];
    double pole_tide[6];
    uint8_t tropo_model;       // troposphere model number used
    double range_offset;       // m, added to the model range of every satellite
    double range_rate_offset;  // m/s, added to every Doppler
    // Station block of a control in station mode 2 (the site may change
    // between epochs), copied in when the epoch is completed.
    char station[8];
    int32_t site_number;
    float antenna_height;  // m
    uint8_t station_byte;
    int32_t site_valid;
};

struct GnssObsSysRec {
    uint64_t sat_set;     // bit = slot of each satellite inserted
    uint16_t flags;       // GNSS_OBS_SYS_*
    uint16_t frq_mask;    // frequencies inserted for any satellite
    uint32_t sig_mask;    // signal-mask bits inserted for any satellite
    double range_offset;  // m, added to the model range of the system's satellites
};

struct GnssObsSatRec {
    uint8_t sys;
    uint8_t slot;
    int8_t glo_chn;            // -128 (GLO_CHN_UNKNOWN) until known; 0 outside GLONASS
    uint8_t bds_range_mark;    // set by the epoch sort
    uint16_t flags;            // GNSS_OBS_SAT_*
    uint16_t check;            // marks of the epoch sort; 0x10 excluded by masks
    double ref_range;          // m
    double sort_key;           // m, reference range minus the system's nominal range
    double slant_iono;         // TECU applied by the observation generator
    Eph_SvState state;         // evaluated ephemeris
    double los[3];             // line of sight
    double elevation;          // rad
    double elevation_rate;     // rad/s
    double mapping;            // slant over vertical ionosphere
    double windup;             // cycles
    double displacement_corr;  // m
    uint16_t eph_iod;          // issue of data the state is to be computed from
    double further_corr;       // m
    uint32_t sig_mask;         // signal-mask bits of the signals inserted
    uint16_t frq_mask;         // frequencies inserted
    uint8_t iono_flags;        // 0x1 time of the ionospheric correction known
    int16_t iono_age;          // s
    float iono_model_change;   // TECU
    // Network residual values of the virtual station (present with the
    // satellite flag 0x8000): non-dispersive residual (m) and the value
    // after it, ionospheric residual (TECU) and the value after it.
    float net_residuals[4];
    double iono_scale;   // scale of the ionospheric residual onto the L1 delay
    uint16_t mask;       // GNSS_OBS_MASK_*
    Eph_RcvSvGeom geom;  // receiver-satellite geometry
    // Troposphere model (m; derivatives per radian of elevation).
    double tropo_total;
    double tropo_dry;
    double tropo_wet;
    double tropo_map_dry;
    double tropo_map_wet;
    double tropo_partials[3];  // total delay per metre north, east, up
    double tropo_d_elev;       // total
    double tropo_dry_d_elev;
    double tropo_wet_d_elev;
    double relativity;  // m, Shapiro delay
};

struct GnssObsFrqRec {
    double ref_code;         // m, first code on the frequency
    float phase_bias;        // m, subtracted from the phases
    float code_bias;         // m, subtracted from the codes
    float extra_phase_bias;  // m, with GNSS_OBS_FRQ_EXTRA_BIASES
    float extra_code_bias;   // m
    uint16_t flags;          // GNSS_OBS_FRQ_*
    float rcv_pcv;           // m, receiver antenna total offset . e + value, taken off the phases
    float rcv_gdv;           // m, the same off the codes: delay variation, else the phase values
    float sv_pcv;            // m, satellite antenna, phases
    float sv_gdv;            // m, satellite antenna, codes
};

struct GnssObsSigRec {
    double code;         // m
    double phase;        // cycles with GNSS_OBS_SIG_CYCLES, else m
    float doppler;       // cycles/s with GNSS_OBS_SIG_CYCLES, else m/s
    float cno;           // dB-Hz
    float quality;       // receiver quality value (shown by the quality column)
    uint32_t flags;      // GNSS_OBS_SIG_*
    uint32_t lock_time;  // ms of continuous tracking
    uint16_t arc;        // lock indicator as decoded; the tracking arc after carry-over
    uint16_t indicator;  // receiver indicator (shown by the indicator column)
};

struct GnssObsEpoch {
    GnssObsEpochTime* time;
    GnssObsHeader* header;
    TreeIdx* index;      // element = system, slot, frequency, signal; value = record number
    GnssObsSysRec* sys;  // DynArr, growth field 0
    GnssObsSatRec* sat;  // DynArr, growth field 4
    GnssObsFrqRec* frq;  // DynArr, growth field 9
    GnssObsSigRec* sig;  // DynArr, growth field 9
    StaPos* station;     // station override of this epoch, owned
    TLWHandle* lock;     // process-local read/write lock
};

// Creates the epoch when *epoch is null, else resets it: 0 or 11001 (then
// *epoch stays null, or for a failed reset the epoch is left empty).
int ObsResetEpochSlot(GnssObsEpoch** epoch);
// Frees the cursor's epoch and nulls the pointer; the station override is
// freed unless it is keep. 0.
int ObsFreeEpochSlot(GnssObsIter* it, const StaPos* keep);
// ObsResetEpochSlot on the cursor's epoch, then clears the cursor's epoch
// positions; nothing when the reset fails. Returns the reset's result.
int ObsResetEpoch(GnssObsIter* it);

void GnssObsSetEpochTime(int16_t week, double seconds, GnssObsEpochTime* t);

// Library debug level: 0 silent, 1 step lines, 3 also per-satellite lines.
void GnssObsSetDebug(int level);
int GnssObsGetDebug();

// Slip-detection mode of a control: 1, 2 or 4; 23033 otherwise (unchanged).
int GnssObsSetEpochMode(GnssObsCtlParams* ctl, int mode);
