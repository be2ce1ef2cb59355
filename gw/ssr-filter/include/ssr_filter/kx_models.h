// SSR models as typed model objects (global, satellite and regional
// satellite ionosphere, regional and site troposphere, regional datum, site
// ionosphere, satellite-type and receiver antennas), their setups and their
// conversions to and from IntFloat records.
//
// A model object is a header (model type, second model byte, the body of the
// kind and type) with a reference count: the last KXMDL_Release, or the
// kind's free function, destroys it. Create functions release an object
// already at the handle first.
//
// IntFloat vectors carry angles in degrees, bodies hold radians. Output
// vectors are DynArrs (created when null, grown unless fixed). From-IntFloat
// conversions read the record's vectors only within their counts and attach
// the model they build to the record (kx_model_params.h).
//
// Results: 0 or a 32xxx code (25xxx for vectors and parameter blocks).
#pragma once

#include <atomic>
#include <cstdint>

#include "gnss_base/gnss_legendre.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_model_params.h"

enum : int {
    KXMDL_NO_MEMORY = 32001,
    KXMDL_BAD_TYPE = 32002,
    KXMDL_NO_LAYER_BODY = 32003,
    KXMDL_NO_BODY = 32005,
    KXMDL_BAD_SELECTOR = 32007,
    KXMDL_BAD_MAPPING_TYPE = 32008,
    KXMDL_NO_MAPPING = 32010,
    // An IntFloat record with fewer integers or doubles than its model type
    // reads, or with values outside what the model can hold.
    KXMDL_BAD_RECORD = 32011,
    KXFILTER_NO_MODEL = 25012,
};

enum KXMDL_Kind : uint32_t {
    KXMDL_KIND_GLOBAL_IONO = 1,
    KXMDL_KIND_GLOBAL_SV_IONO = 2,
    KXMDL_KIND_REGIONAL_SV_IONO = 3,
    KXMDL_KIND_REGIONAL_TROPO = 4,
    KXMDL_KIND_SITE_TROPO = 5,
    KXMDL_KIND_REGIONAL_DATUM = 6,
    KXMDL_KIND_SITE_IONO = 7,
    KXMDL_KIND_SAT_TYPE_ANTENNA = 8,
    KXMDL_KIND_RECEIVER_ANTENNA = 9,
};

struct KXMDL_Model {
    uint32_t type;
    uint32_t byte;  // second model byte
    void* body;     // body of the kind and type, null for a type without one
    uint32_t kind;
    std::atomic<uint32_t> refs;
};

// One more reference to m (null stays null); returns m.
KXMDL_Model* KXMDL_Retain(KXMDL_Model* m);
// Drops one reference and nulls the handle; the last one destroys the model.
void KXMDL_Release(KXMDL_Model** m);

// Limits of models read from a stream.
constexpr int KXMDL_MAX_IONO_LAYERS = 16;
constexpr int KXMDL_MAX_IONO_DEGREE = 63;
// Coefficients of a satellite ionosphere polynomial (the 16-bit count of the
// metadata): degrees 0..360.
constexpr int KXMDL_MAX_POLY_COEFS = 65535;

// Global ionosphere (spherical harmonics per layer), model type 4 -----------

struct KXMDL_GlobalIonoLayer {
    double height;  // km
    uint64_t degree;
    uint64_t order;
    uint64_t coef_count;
    uint64_t cos_count;
    sph_legendre_cache* legendre;
};

struct KXMDL_GlobalIono {
    uint64_t coef_count;  // sum over the layers
    uint64_t layer_count;
    double ref_time;      // seconds of day subtracted before the sun-fixed longitude
    double shell_radius;  // km
    KXMDL_GlobalIonoLayer** layers;
    void** layer_caches;  // per-layer evaluation caches of the design row (malloc'd), made lazily
    KXFilterParamBlock* params;
};

int KXMDL_NewGlobalIono(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeGlobalIono(KXMDL_Model** m);
// Degree and order as the layer's truncation; 32001, 32003 without a body.
int KXMDL_SetGlobalIonoLayer(KXMDL_Model* m, int layer, int degree, int order, double height);
int KXMDL_GlobalIonoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                       int32_t** ints, uint32_t* dbl_count, double** dbls);
// Reuses the attached model when it is one of this record's building (a
// caller's object is left alone). A record of type 4 must have at most 16
// layers, degree and order 0..63 with order <= degree (32011).
int KXMDL_KXFIntFloatModelToGlobalIono(KXFIntFloatModel* rec);

// Satellite ionosphere (a global polynomial per satellite), model type 1 ----

struct KXMDL_GlobalSVIono {
    double shell_radius;  // km
    double shell_height;  // km
    int32_t update_interval;
    int32_t degree;
    int32_t basis;
    int32_t time_rotation;
    int32_t coef_count;  // (D + 1)(D + 2) / 2, the length of each table
    double* shift;
    double* cheb;
    double* cheb_half;
    double* work;
    KXFilterParamBlock* params;
};

// Noise of the polynomial coefficients: the parameter block is built only
// when sigma > 0. Modes: 0 constant, 1 linear over the length, 2 exponential.
struct KXMDL_PolyNoise {
    double time_constant;
    double time_constant_length;
    double sigma;
    double variance_length;
    int time_constant_mode;
    int variance_mode;
};

int KXMDL_NewGlobalSVIono(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeGlobalSVIono(KXMDL_Model** m);
// 32005 without a body; 32011 for a degree outside 0..360; 32001; 25002.
int KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIono* body, int degree, int update_interval, const KXMDL_PolyNoise* noise,
                            KXFilterParamBlock** block_out, double shell_height);
int KXMDL_KXFIntFloatModelToGlobalSVIono(KXFIntFloatModel* rec);

// Regional satellite ionosphere, model types 6 to 9 -------------------------

struct KXMDL_RegionalSVIono {
    double ref_xyz[3];
    double ref_lat;  // radians
    double ref_lon;
    double ref_height;
    double shell_radius;  // km
    double shell_height;  // km
    double coord_scale;
    int32_t update_interval;
    int32_t stored_word;
    int32_t degree;
    int32_t basis;  // 1 power series, otherwise Chebyshev
    int32_t time_rotation;
    int32_t coef_count;
    double* shift;
    double* work;
    KXFilterParamBlock* params;
    int32_t table_count;  // length of the shift and work tables, (n + 1)(n + 2) / 2
};

int KXMDL_NewRegionalSVIono(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeRegionalSVIono(KXMDL_Model** m);
// ref_pos: latitude and longitude in radians, height. Codes as the satellite
// ionosphere's setup.
int KXMDL_SetupRegionalSVIono(KXMDL_RegionalSVIono* body, int stored_word, int degree, const double ref_pos[3],
                              int basis, int time_rotation, double shell_height, double coord_scale,
                              const KXMDL_PolyNoise* noise, int update_interval, KXFilterParamBlock** block_out);
int KXMDL_RegionalSVIonoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                           int32_t** ints, uint32_t* dbl_count, double** dbls);
// Degree from the coefficient count k (integer 1, 1..65535).
int KXMDL_RegionalSVIonoDegree(int k);
int KXMDL_KXFIntFloatModelToRegionalSVIono(KXFIntFloatModel* rec);

// Regional troposphere: types 2 and 3 (older layout) and type 4 -------------

struct KXMDL_RegionalTropoOld {
    uint64_t state_count;
    uint64_t size_g;
    uint64_t size_h;
    uint64_t size_k;          // height terms
    uint32_t component_word;  // odd: the polynomial part is doubled
    uint32_t spare_word;
    uint32_t extra_flag;  // 1: G x H - 1 further states follow the polynomial part
    uint64_t extra_start;
    double values[6];
    double spare_values[2];
    double ref_lat;  // radians
    double ref_lon;
    double ref_height;
    uint64_t spare_words[2];
    uint64_t elev_kind;  // 0 none, 1 cutoff elevation, 2 mapping table
    uint64_t elev_count;
    uint64_t height_powers;
    double cutoff;  // radians
    double elev_noise[3];
    double* mapping;
    KXFilterParamBlock* params;
};

struct KXMDL_RegionalTropo4 {
    uint32_t part_flags;  // bit 0 hydrostatic, bit 1 wet
    uint32_t basis;       // 1 power series, otherwise Chebyshev
    uint32_t state_count;
    double horiz_scale;  // km
    double height_scale;
    double ref_lat;  // radians
    double ref_lon;
    double ref_height;
    double ref_xyz[3];
    double ref_dir[3];
    uint32_t nh, mh;  // hydrostatic horizontal and height order
    uint32_t nw, mw;  // wet horizontal and height order
    uint32_t hydro_count;
    uint32_t wet_count;
    uint32_t elev_state_count;
    uint64_t elev_kind;
    uint64_t elev_count;
    uint64_t height_powers;
    double cutoff;  // radians
    double elev_noise[3];
    double* mapping;
    KXFilterParamBlock* params;
};

// Setup of a regional troposphere model. Per part (0 hydrostatic, 1 wet):
// sigma in cm, time constant in hours, lengths and modes as KXMDL_PolyNoise.
// The older layout (types 2 and 3) takes its model values from constants.
struct KXMDL_RegionalTropoSetup {
    uint32_t part_flags;
    uint32_t basis;
    uint32_t nh, mh, nw, mw;
    double horiz_scale;
    double height_scale;
    double sigma[2];
    double time_constant[2];
    double variance_length[2];
    double time_constant_length[2];
    int variance_mode[2];
    int time_constant_mode[2];
    uint32_t elev_terms;  // w
    double cutoff_deg;    // > 0: elevation terms with a cutoff, else from the mapping table
    double elev_sigma;
    double elev_time_constant;  // hours
    double constants[4];        // c1..c4 of the older layout
};

int KXMDL_NewRegionalTropo(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeRegionalTropo(KXMDL_Model** m);
// ref_pos: latitude and longitude in radians, height.
void KXMDL_SetRegionalTropoRefPos(KXMDL_Model* m, const double ref_pos[3]);
void KXMDL_SetRegionalTropoRefPosX(KXMDL_Model* m, const double ref_pos[3], double out_deg[3]);
int KXMDL_SetupRegionalTropo(KXMDL_Model* m, const KXMDL_RegionalTropoSetup* s, KXFilterParamBlock** block_out);
int KXMDL_RegionalTropoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                          int32_t** ints, uint32_t* dbl_count, double** dbls);
int KXMDL_KXFIntFloatModelToRegionalTropo(KXFIntFloatModel* rec);

// Site troposphere, types 0 to 7 (4 refused) --------------------------------

struct KXMDL_SiteTropo {
    uint32_t state_count;
    uint32_t selector;      // 0..2; 1 adds a second zenith state
    uint32_t mapping_type;  // 0..6; non-zero adds two gradient states
    uint32_t extra_flags;   // bits 0..3, one state each
    KXFilterParamBlock* params;
    double* mapping;
};

// Sigmas: zenith in cm, gradient in mm, extra terms as given.
struct KXMDL_SiteTropoNoise {
    double zenith_sigma[2];
    double zenith_time_constant;
    double gradient_sigma;
    double gradient_time_constant;
    double extra_first_sigma;
    double extra_first_time_constant;
    double extra_sigma;
    double extra_time_constant;
};

int KXMDL_NewSiteTropo(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeSiteTropo(KXMDL_Model** m);
int KXMDL_SetupSiteTropo(KXMDL_SiteTropo* body, uint32_t selector, uint32_t mapping_type, uint32_t extra_flags,
                         KXFilterParamBlock** block_out, const KXMDL_SiteTropoNoise* noise);
int KXMDL_KXFIntFloatModelToSiteTropo(KXFIntFloatModel* rec);

// Mapping table of the three-term continued-fraction mapping function:
// its coefficients a, b, c, then 723 samples at z = k/8 degrees of the
// derivatives of m(z) in a, b and c times 1 % of the coefficient, then 721
// rows of quadratic interpolation coefficients.
constexpr int KXMDL_MAPPING_SAMPLES = 723;
constexpr int KXMDL_MAPPING_ROWS = 721;
constexpr int KXMDL_MAPPING_DOUBLES = 3 + 3 * KXMDL_MAPPING_SAMPLES + 9 * KXMDL_MAPPING_ROWS;
// A new table of KXMDL_MAPPING_DOUBLES (free()); null when memory runs out.
double* KXMDL_NewMappingTable();
// Values at zenith distance z (radians); 32010 without a table.
int KXMDL_EvalSiteTropoMapping(const double* table, double out[3], double z);

// Regional datum, type 1 ------------------------------------------------------

struct KXMDL_RegionalDatum {
    uint32_t state_count;
    uint32_t trans[3];
    uint32_t rot[3];
    uint32_t scale;
    KXFilterParamBlock* params;  // type 1, one variance per state
};

int KXMDL_NewRegionalDatum(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeRegionalDatum(KXMDL_Model** m);
// Sigmas may be null (no variance block from them).
int KXMDL_SetupRegionalDatum(KXMDL_RegionalDatum* body, const uint8_t trans[3], const uint8_t rot[3], uint8_t scale,
                             const double* trans_sigma, const double* rot_sigma, double scale_sigma,
                             KXFilterParamBlock** block_out);
int KXMDL_KXFIntFloatModelToRegionalDatum(KXFIntFloatModel* rec);

// Site ionosphere (a power series per layer around the site), types 1 and 2
// (type 2 corrects the slant factor for the layer's thickness) ------------
//
// IntFloat layout: integers 1 coefficient count (the states of a set, the
// sum over the layers), 2 layer count L (1..16), then per layer its degree
// (0..63, 0 = one coefficient); doubles 1 shell radius (km; below 1000 km
// the 6370 km of the pierce point), then per layer height and thickness (km).

struct KXMDL_SiteIonoLayer {
    uint32_t coef_count;  // (degree + 1)(degree + 2) / 2
    uint32_t degree;
    double height;     // km
    double thickness;  // km
};

struct KXMDL_SiteIono {
    double shell_radius;  // km
    uint32_t coef_count;  // sum over the layers
    uint32_t layer_count;
    KXMDL_SiteIonoLayer layers[KXMDL_MAX_IONO_LAYERS];
};

// Types 1 and 2: zeroed body with shell radius 6370 km; 32002 otherwise
// (header kept).
int KXMDL_NewSiteIono(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeSiteIono(KXMDL_Model** m);
// Sets layer `layer` (0..15), raising the layer count to cover it (layers
// passed over get degree 0), and the model's coefficient count. 32003 without a body; 32011 for a layer or
// degree out of range.
int KXMDL_SetSiteIonoLayer(KXMDL_Model* m, int layer, int degree, double height, double thickness);
// 25012 without a model or body.
int KXMDL_SiteIonoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                     int32_t** ints, uint32_t* dbl_count, double** dbls);
// Replaces the attached object. 32011 for a record of type 1 or 2 that is
// short, out of range, or whose coefficient count is not the layers' sum.
int KXMDL_KXFIntFloatModelToSiteIono(KXFIntFloatModel* rec);

// Satellite-type antenna pattern over the nadir angle, type 1 (cubic
// B-spline nodes clamped at nadir 0) ----------------------------------------
//
// IntFloat layout: integer 1 node count N (the states of a set); double 1
// node spacing (degrees).

constexpr uint32_t KXMDL_MAX_ANTENNA_NODES = 256;

struct KXMDL_SatTypeAntenna {
    uint32_t node_count;
    double node_spacing;  // radians
};

// Type 1: zeroed body; 32002 otherwise (header kept).
int KXMDL_NewSatTypeAntenna(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeSatTypeAntenna(KXMDL_Model** m);
// 32005 without a body; 32011 for a count outside 1..256 or a spacing that
// is not positive.
int KXMDL_SetupSatTypeAntenna(KXMDL_SatTypeAntenna* body, uint32_t node_count, double spacing_rad);
// 25012 without a model or body.
int KXMDL_SatTypeAntennaToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                           int32_t** ints, uint32_t* dbl_count, double** dbls);
// Replaces the attached object; 32011 for a type-1 record that is short or
// out of range.
int KXMDL_KXFIntFloatModelToSatTypeAntenna(KXFIntFloatModel* rec);

// Receiver antenna, type 1: the pattern values that the antenna design row
// gives as the coefficients of a set's states: the phase-centre pattern, a
// second phase-centre pattern for the part that grows with the carrier's
// offset from channel 0 (GLONASS frequency channels), and the group-delay
// variation ---------------------------------------------------------------
//
// IntFloat layout: integers 1 state count N (the states of a set of each
// antenna kind), 2 phase-centre value count P, 3 second-pattern value count
// Q, 4 delay-variation value count G (each 0..N; 0 = no such pattern);
// doubles: the P, Q and G values in that order, P + Q + G of them.

// Most states of a set, and most values of the three patterns together (the
// double count of an IntFloat record).
constexpr uint32_t KXMDL_MAX_RCV_ANTENNA_VALUES = 255;

struct KXMDL_ReceiverAntenna {
    uint32_t state_count;
    uint32_t pcv_count;
    uint32_t pcv2_count;
    uint32_t gdv_count;
    double pcv[KXMDL_MAX_RCV_ANTENNA_VALUES];   // phase-centre pattern
    double pcv2[KXMDL_MAX_RCV_ANTENNA_VALUES];  // second pattern, per 10^8 Hz of carrier offset
    double gdv[KXMDL_MAX_RCV_ANTENNA_VALUES];   // group-delay variation
};

// Type 1: zeroed body; 32002 otherwise (header kept).
int KXMDL_NewReceiverAntenna(KXMDL_Model** m, uint32_t type);
void KXMDL_FreeReceiverAntenna(KXMDL_Model** m);
// Copies the three patterns (a null pattern needs count 0). 32005 without a
// body; 32011, body unchanged, for a state count outside 1..255, a pattern
// longer than the state count, or more than 255 values together.
int KXMDL_SetupReceiverAntenna(KXMDL_ReceiverAntenna* body, uint32_t state_count, uint32_t pcv_count, const double* pcv,
                               uint32_t pcv2_count, const double* pcv2, uint32_t gdv_count, const double* gdv);
// 25012 without a model or body.
int KXMDL_ReceiverAntennaToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                            int32_t** ints, uint32_t* dbl_count, double** dbls);
// Replaces the attached object; 32011 for a type-1 record whose counts do
// not add up (not exactly four integers, a count out of range, or a double
// count other than P + Q + G).
int KXMDL_KXFIntFloatModelToReceiverAntenna(KXFIntFloatModel* rec);

// Typed bodies; null for another kind, a type without that body, or no model.
KXMDL_GlobalIono* KXMDL_GlobalIonoOf(const KXMDL_Model* m);
KXMDL_GlobalSVIono* KXMDL_GlobalSVIonoOf(const KXMDL_Model* m);
KXMDL_RegionalSVIono* KXMDL_RegionalSVIonoOf(const KXMDL_Model* m);
KXMDL_RegionalTropoOld* KXMDL_RegionalTropoOldOf(const KXMDL_Model* m);
KXMDL_RegionalTropo4* KXMDL_RegionalTropo4Of(const KXMDL_Model* m);
KXMDL_SiteTropo* KXMDL_SiteTropoOf(const KXMDL_Model* m);
KXMDL_RegionalDatum* KXMDL_RegionalDatumOf(const KXMDL_Model* m);
KXMDL_SiteIono* KXMDL_SiteIonoOf(const KXMDL_Model* m);
KXMDL_SatTypeAntenna* KXMDL_SatTypeAntennaOf(const KXMDL_Model* m);
KXMDL_ReceiverAntenna* KXMDL_ReceiverAntennaOf(const KXMDL_Model* m);
