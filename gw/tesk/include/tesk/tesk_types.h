// Records of the TESK codec: time records, timing parameter sets, satellite
// groups, message handles, state containers, the satellite working record,
// the metadata record and the decoder handle.
//
// Satellite masks are kept per system in system-index order G R E S J C I
// (bit i = satellite slot i); the wire order G R E J S C I is applied only
// where bits are read or written (TESK_WIRE_SYS in tesk_sys.h).
#pragma once

#include <cstdint>

#include "tesk/tesk_idbits.h"
#include "tesk/tesk_sys.h"
#include "tesk_bits/tesk_numbers.h"

// ------------------------------------------------------------------ time

struct TESK_TIME {
    uint16_t week;  // 0 unless the time-tag type carries one; TESK_WEEK_NONE: no time
    double sec;
};
constexpr uint16_t TESK_WEEK_NONE = 0xFFFF;

// ------------------------------------------------------ timing parameters

enum : uint8_t {
    TESK_IDL_GROUPS = 0x01,   // groups present
    TESK_IDL_GRIDS = 0x02,    // grids present
    TESK_IDL_REGIONS = 0x04,  // regions present
};

struct TESK_TIMING_SET {
    uint32_t interval;  // update interval in seconds (key, with offset)
    uint32_t offset;    // seconds within the interval
    uint8_t id_lists;   // TESK_IDL_* bits
    TESK_BITS* groups;  // satellite-group ids (bit id - 1)
    TESK_BITS* grids;
    TESK_BITS* regions;
    uint8_t flag;
};

constexpr int TESK_TIMING_MAX = 32;
struct TESK_TIMING_LIST {
    TESK_TIMING_SET* sets[TESK_TIMING_MAX];
    uint8_t count;
};

// ------------------------------------------------------- satellite groups

struct TESK_SVGROUP {
    uint8_t index;  // position in its list, 0-based
    uint8_t mode;   // 0 explicit, 1..6 pattern
    uint8_t counts[GNSS_SYS_COUNT];
    uint64_t masks[GNSS_SYS_COUNT];
};

// Decoded content of one ZM011 or ZMB011; the caller frees the two arrays
// with tesk_svgroups_free_lists.
struct TESK_SVGROUPS {
    uint8_t slot;
    uint8_t lr_count;
    uint8_t hr_count;
    TESK_SVGROUP* lr;
    TESK_SVGROUP* hr;
};

constexpr int TESK_MAX_GROUPS = 32;
struct TESK_SVGROUP_SET {
    uint8_t count;  // bits set in defined
    TESK_SVGROUP* groups[TESK_MAX_GROUPS];
    uint32_t defined;
    uint64_t union_masks[GNSS_SYS_COUNT];
    uint16_t systems;  // bit = system index
};

constexpr int TESK_GROUP_SLOTS = 64;

// Group entry of metadata group lists: satellites and their Rice parameters.
struct TESK_GROUP_ENTRY {
    uint64_t mask;
    TESK_RICE_PARAMS params;
};

struct TESK_GROUP_LIST {
    uint8_t tag;
    uint8_t count;
    TESK_GROUP_ENTRY* entries;
    uint8_t valid;
};

// Rice-coded component block: up to three components per satellite.
struct TESK_RICE_SYSGROUP {
    uint16_t systems;  // bit = system index
    TESK_RICE_PARAMS params[3];
};

struct TESK_RICE_BLOCK {
    uint8_t ncomp;
    uint8_t nsysgrp;
    double resolution[3];
    TESK_RICE_SYSGROUP* sysgrps;
};

// -------------------------------------------------------- message handles

struct TESK_SV_MSG_HANDLE {
    uint8_t count;        // groups in the list the selection refers to
    uint32_t group_mask;  // bit j: group j
    uint64_t sv_mask[GNSS_SYS_COUNT];
    int32_t interval;
    int32_t offset;
    int32_t validity;
    uint16_t active;
    double active_time;  // seconds modulo 900
};

struct TESK_MSG_HANDLE {
    int32_t interval;
    int32_t offset;
    int32_t interval2;
    uint8_t NoOfSvMsgHdl;
    TESK_SV_MSG_HANDLE* entries;
    uint8_t lowrate_flag;
    int32_t tag;
};

constexpr int TESK_MSG_SLOTS = 25;

// ------------------------------------------------------ state containers

// Satellite section: present flag, masks and a table of item pointers for
// all 291 satellites (index TESK_SAT_BASE[sys] + slot), made on first store.
template <class Item>
struct TESK_SAT_SECTION {
    uint8_t present;
    uint64_t masks[GNSS_SYS_COUNT];
    Item** table;

    Item* item(int sys, int slot) const {
        return table && tesk_sat_valid(sys, slot) ? table[TESK_SAT_BASE[sys] + slot] : nullptr;
    }
    bool has(int sys, int slot) const { return tesk_sat_valid(sys, slot) && (masks[sys] >> slot) & 1; }
};

constexpr int TESK_SIG_BITS = 32;

struct TESK_ORBIT_ITEM {
    int32_t iod;
    double orbit[3];  // radial, along-track, cross-track
    double rate[3];
};

struct TESK_CLOCK_ITEM {
    int32_t iod;
    double clock[3];
};

// Per-signal items are indexed by signal bit (tesk_sig_bit).
struct TESK_CB_ITEM {
    uint32_t sig_mask;
    double bias[TESK_SIG_BITS];
};

struct TESK_PB_RECORD {
    TESK_TIME time;
    uint64_t item_words[2];
    double bias_m;
    double bias_cyc;
    int32_t n;      // integer value, low W bits on the wire
    int32_t gap;    // epoch gap in update intervals
    double scale;   // cycles per count
    int32_t width;  // W
};

struct TESK_PB_ITEM {
    uint32_t sig_mask;
    TESK_PB_RECORD pb[TESK_SIG_BITS];
};

struct TESK_HR_ITEM {
    double values[3];
};

struct TESK_QIX_ITEM {
    uint32_t sig_mask[3];
    float q[3][TESK_SIG_BITS];
};

struct TESK_REF_AMBIGUITY {
    uint8_t bytes[24];
};

struct TESK_REFAMB_ITEM {
    uint32_t sig_mask;
    TESK_REF_AMBIGUITY rec[TESK_SIG_BITS];
};

struct TESK_COUNTED_LIST {
    int32_t count;
    double* values;
};

struct TESK_GRID_IONO_POINT {
    uint8_t nvalues;
    double* values;
    uint32_t value_bits;
    uint16_t field1;
    uint16_t field2;
};

struct TESK_GRID_IONO_ITEM {
    int32_t npoints;
    uint64_t* bitmap;  // ceil(npoints / 64) words
    TESK_GRID_IONO_POINT** points;
    uint8_t predicted;  // the satellite's values came as residuals of the neighbour prediction
};

struct TESK_GRID_TROPO_POINT {
    uint8_t nvalues;
    double* values;
    uint32_t value_bits;
};

struct TESK_GRID_TROPO_COMP {
    int32_t npoints;
    uint64_t* bitmap;
    TESK_GRID_TROPO_POINT** points;
    uint8_t predicted;  // the component's values came as residuals of the neighbour prediction
};

struct TESK_RESIDUAL_STATS {
    TESK_TIME time;
    double mean;
    double variance;
};

struct TESK_SV_RESIDUAL {
    TESK_TIME time;
    double value;
};

struct TESK_REGIONAL_RESIDUALS {
    int32_t region_id;
    uint8_t present;
    uint8_t stats_mask;  // bits 0..2
    TESK_RESIDUAL_STATS* stats[3];
    TESK_SAT_SECTION<TESK_SV_RESIDUAL> sv;
};

struct TLW_TESK_USE_STATES {
    TESK_TIME time;
    TESK_SAT_SECTION<TESK_ORBIT_ITEM> orbit;
    TESK_SAT_SECTION<TESK_CLOCK_ITEM> clock;
    TESK_SAT_SECTION<TESK_CB_ITEM> code_bias;
    TESK_SAT_SECTION<TESK_PB_ITEM> phase_bias;
    TESK_SAT_SECTION<TESK_HR_ITEM> highrate;
    TESK_SAT_SECTION<TESK_QIX_ITEM> qix;
    TESK_SAT_SECTION<TESK_REFAMB_ITEM> ref_ambiguity;
    uint8_t glo_iono_present;
    TESK_COUNTED_LIST* glo_iono;
    TESK_SAT_SECTION<TESK_COUNTED_LIST> sv_glo_iono;
    TESK_SAT_SECTION<TESK_COUNTED_LIST> reg_sv_iono;
    TESK_SAT_SECTION<TESK_GRID_IONO_ITEM> grid_iono;  // masks first in the wire record; same data
    uint8_t reg_tropo_present;
    uint16_t reg_tropo_bits;
    TESK_COUNTED_LIST* reg_tropo[16];
    uint8_t grid_tropo_present;
    uint16_t grid_tropo_bits;
    TESK_GRID_TROPO_COMP* grid_tropo[16];
    TESK_REGIONAL_RESIDUALS* residuals;
};

// ----------------------------------------------- satellite working record

struct TESK_LR_VALUES {
    double v[3];
};

struct TESK_SIG32_ITEM {
    uint32_t sig_mask;
    uint8_t rec[TESK_SIG_BITS][32];
};

struct TESK_SIG16_ITEM {
    uint32_t sig_mask;
    uint8_t rec[TESK_SIG_BITS][16];
};

struct TESK_SV_META {
    uint64_t msg_masks[GNSS_SYS_COUNT];  // message satellite set
    int32_t msg_count;
    // Current low-rate set: satellites with current low-rate data.
    uint8_t lr_present;
    uint64_t lr_masks[GNSS_SYS_COUNT];
    // Values being decoded or encoded for the satellites of a message.
    TESK_SAT_SECTION<TESK_LR_VALUES> values;
    TESK_SAT_SECTION<TESK_CLOCK_ITEM> lr_clock;
    TESK_SAT_SECTION<TESK_PB_ITEM> pb;
    TESK_SAT_SECTION<TESK_SIG32_ITEM> sig32;
    TESK_SAT_SECTION<TESK_SIG16_ITEM> sig16;
};

// ------------------------------------------------------- metadata records

// Polynomial degree-selection list (regional models, satellite ionosphere).
struct TESK_DEGREE_ENTRY {
    uint64_t degree_mask;  // bit t = total degree t
    uint64_t coeff_mask;
    TESK_RICE_PARAMS params;
};

struct TESK_DEGREE_LIST {
    uint8_t count;
    TESK_DEGREE_ENTRY* entries;
};

// Filter-model record: the model parameters and the model attached to them
// by the bridge, which releases it before the record is freed.
struct TESK_FLT_MODEL {
    double* values1;
    double* values2;
    void* model;  // attached model
};

struct TESK_COMPONENT_MAP {
    uint8_t length;
    uint8_t* positions;
};

struct KXFIntFloatModel;

struct TESK_MODEL_RECORD {
    KXFIntFloatModel* desc;  // model description of the metadata, with the model built from it
    TESK_GROUP_LIST* groups;
    TESK_FLT_MODEL flt;
    TESK_DEGREE_LIST degrees;
    double degree_resolution;
    uint8_t a, b;  // maximum exponents
    uint16_t coeff_count_ab;
    uint8_t n;  // max(a, b)
    uint16_t coeff_count_n;
    uint8_t* rect_list;  // coefficient positions of the rectangle
    TESK_COMPONENT_MAP* map;
    TESK_TIMING_LIST* timing;
    // Producer: power-to-Chebyshev matrix of order cheb_order (packed
    // triangle, cheb_powcoefs_half), built on first use.
    double* cheb_half;
    uint8_t cheb_order;
};

struct TESK_LR_BIAS {
    double cb_resolution;
    uint8_t ncb;
    struct Entry {
        uint32_t signals[GNSS_SYS_COUNT];
        TESK_RICE_PARAMS params;
    } * cb;
    uint32_t cb_ref[GNSS_SYS_COUNT];
    uint32_t pb_signals[GNSS_SYS_COUNT];
    uint8_t pb_num;
    uint8_t pb_bits;
    uint8_t pb_gap;
    double pb_scale;
    // Satellite selection of the producer (not on the wire): minimum fixed
    // network stations and minimum ratio of fixed to tracked stations.
    uint32_t pb_min_fixed;
    double pb_min_ratio;
};

struct TESK_META_LOWRATE {
    uint8_t iod;
    uint8_t lr_esc;
    uint8_t iode_bits[GNSS_SYS_COUNT];
    uint8_t sv_iono;
    TESK_RICE_BLOCK* clock;
    TESK_RICE_BLOCK* orbit;
    TESK_RICE_BLOCK* orbit_rate;
    TESK_LR_BIAS* bias;
    TESK_TIMING_LIST* timing;
};

struct TESK_META_HIGHRATE {
    uint8_t iod;
    TESK_RICE_BLOCK* hr_clock;
    TESK_RICE_BLOCK* hr_second;
    TESK_TIMING_LIST* timing;
};

struct TESK_GRID_DEF;

constexpr int TESK_GRID_ID_COUNT = 1024;

// Gridded ionosphere metadata (kind 3). The grid pointers name the store's
// definitions the last ZM003 of each id used; they are only valid while the
// store keeps those definitions, so readers look grids up in the store.
struct TESK_META_IONOGRID {
    uint8_t iod;
    const TESK_GRID_DEF* grids[TESK_GRID_ID_COUNT];  // by id - 1
    TESK_BITS* grid_ids;
    TESK_RICE_PARAMS params;
    TESK_GROUP_LIST* groups;  // tag 2
    TESK_TIMING_LIST* timing;
};

struct KXFIntFloatModel;

// Coefficient block of a global ionosphere layer: bit j = coefficient j of the layer.
struct TESK_GLOIONO_BLOCK {
    uint64_t mask;
    TESK_RICE_PARAMS params;
};

struct TESK_GLOIONO_LAYER {
    uint8_t count;
    TESK_GLOIONO_BLOCK* blocks;
};

constexpr int TESK_GLOIONO_LAYERS = 16;

struct TESK_META_GLOIONO {
    uint8_t iod;
    uint16_t tag;  // metadata tag 1..4
    // Model description with the global ionosphere model attached (tag 4: no
    // lists, the model built from the layers).
    KXFIntFloatModel* model;
    TESK_TIMING_LIST* timing;  // tag 4
    TESK_GLOIONO_LAYER layers[TESK_GLOIONO_LAYERS];
    uint16_t layer_mask;  // layers that have blocks
    // First coefficient of each layer in the list of all coefficients.
    uint16_t layer_offset[TESK_GLOIONO_LAYERS];
    uint8_t coding;  // tags 1..3: 0 sign-magnitude, 1 Golomb-Rice
    double resolution;
};

// Regional satellite ionosphere metadata (kind 5, and ZM015 region models).
struct TESK_META_REGSVIONO {
    uint8_t iod;
    uint8_t tag;
    int32_t region_id;
    int32_t region_iod;
    int32_t no_model;   // 1 while no region model is known
    int32_t no_timing;  // 1 when a region definition gave the model but no timing list exists
    // Description with the model attached, the degree-selection list, degree n in a, b and n.
    TESK_MODEL_RECORD* model;
    TESK_TIMING_LIST* timing;  // with region ids (tags 2 and 3)
    uint16_t ncoeff;           // coefficients per satellite
    double res_scale;          // residual scale
    double* cheb;              // Chebyshev matrix of order cheb_order, made by the bridge
    int32_t cheb_order;
};

// Regional troposphere component (ZM007 metadata).
struct TESK_REG_TROPO_COMP {
    uint8_t form;  // 0 polynomial (p, q), 3 the form with a, b and an angle
    uint8_t p, q;  // polynomial orders
    uint8_t a, b;
    double angle;  // radians
    double resolution;
    TESK_GROUP_LIST* groups;
    uint8_t flag;
    TESK_MODEL_RECORD* model;
    uint16_t word;        // metadata tag << 8 | IOD slot
    uint8_t f;            // third order
    uint16_t ncoeff;      // coefficients of the component's list
    double res_scale[3];  // residual scales s0, s1, s2
};

// Gridded troposphere component (ZM004 metadata); the grid pointers are kept
// as in the ionosphere record.
struct TESK_GRID_TROPO_META {
    const TESK_GRID_DEF* grids[TESK_GRID_ID_COUNT];  // by id - 1
    TESK_BITS* ids;
    TESK_RICE_PARAMS params;
    TESK_FLT_MODEL flt;
    // Site troposphere model description of the metadata, with the model
    // built from it when the conversion succeeded.
    KXFIntFloatModel* model;
    uint8_t nvalues;  // values per site
    TESK_COMPONENT_MAP* map;
    uint16_t entry;  // component table entry: 4 once the component is introduced
};

struct TESK_META_TROPO {
    uint8_t iod;
    uint16_t reg_bits;  // regional components present
    uint8_t reg_tag;    // metadata tag 2..5 of the regional part
    int32_t region_id;
    int32_t region_iod;
    int32_t skip[2];  // [0] non-zero: tag-5 messages end after the time; [1] region without timing of its own
    TESK_REG_TROPO_COMP* reg[16];
    uint16_t grid_bits;  // gridded components present
    TESK_GRID_TROPO_META* grid[16];
    TESK_GROUP_LIST* grid_groups;  // group-entry list of the gridded part (kind-4 tag 3)
    TESK_TIMING_LIST* timing_grid;
    TESK_TIMING_LIST* timing_reg;
    TESK_TIMING_LIST* timing_regions;
};

// Quality indicators of one kind (code or phase biases): entries of signals
// with their Rice parameters; a resolution of 0 means that the block is absent.
struct TESK_QIX_ENTRY {
    uint32_t signals[GNSS_SYS_COUNT];  // signal bits per system
    TESK_RICE_PARAMS params;
};

struct TESK_QIX_BLOCK {
    double resolution;
    uint8_t count;
    TESK_QIX_ENTRY* entries;
    uint32_t union_signals[GNSS_SYS_COUNT];
};

struct TESK_META_QIX {
    uint8_t iod;
    uint8_t tag;
    TESK_QIX_BLOCK* qix_cb;
    TESK_QIX_BLOCK* qix_pb;
    TESK_QIX_BLOCK* qix_third;  // freed with the record; nothing fills it
    uint8_t cb_on;
    uint8_t pb_on;
    uint8_t meta_apart;  // writer: the metadata goes in ZM012 only
    uint8_t off;         // writer: no ZM008
};

constexpr int TESK_IOD_SLOTS = 4;

// Per-kind slot block: records per metadata IOD slot, a mask of introduced
// slots and the record of the current slot.
template <class Rec>
struct TESK_META_SLOTS {
    Rec** slots;  // TESK_IOD_SLOTS pointers, made on first use
    uint8_t mask;
    Rec* current;
};

struct TESK_GRID_STORE;
struct TESK_REGION_DEF;
struct TESK_ATX_MODE;

struct TESK_META {
    uint8_t iod;
    TESK_TIME lr_time[TESK_IOD_SLOTS];
    TESK_SVGROUP_SET** groups_a;  // high-rate group sets, TESK_GROUP_SLOTS pointers
    uint64_t groups_a_count;
    TESK_SVGROUP_SET* groups_a_current;
    TESK_SVGROUP_SET** groups_b;  // low-rate group sets
    uint64_t groups_b_count;
    TESK_SVGROUP_SET* groups_b_current;
    TESK_META_SLOTS<TESK_META_LOWRATE> lowrate;
    TESK_META_SLOTS<TESK_META_HIGHRATE> highrate;
    uint8_t iono_stage_glo;
    uint8_t iono_stage_svglo;
    uint8_t iono_stage_bits;
    TESK_META_SLOTS<TESK_META_IONOGRID> ionogrid;
    TESK_META_SLOTS<TESK_META_GLOIONO> gloiono;
    TESK_META_SLOTS<TESK_MODEL_RECORD> svgloiono;
    TESK_META_SLOTS<TESK_META_REGSVIONO> regsviono;
    TESK_META_SLOTS<TESK_META_TROPO> tropo;
    TESK_META_SLOTS<TESK_META_QIX> qix;
    TESK_GRID_STORE* grids;
    TESK_REGION_DEF* region;
    uint8_t time_tag_type;
    TESK_ATX_MODE** atx_modes;
    uint8_t atx_modes_count;
};

constexpr uint8_t TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO = 4;

struct TESK_META_LOG;
struct TESK_STATS;
struct TESK_TRANS;
struct TESK_STREAM_ID;
struct TESK_FRAMING;

struct TESK_HANDLE {
    int32_t valid;
    TESK_META* meta;
    uint8_t stream_iod;
    TESK_META_LOG* meta_log;
    TESK_SV_META* sv_meta;
    TESK_STATS* stats;
    uint64_t msg_masks[TESK_IOD_SLOTS];
    TESK_MSG_HANDLE* msg_handles[TESK_MSG_SLOTS];
    TESK_TRANS* trans;
    TESK_STREAM_ID* stream_id;
    TESK_FRAMING* framing;
};
