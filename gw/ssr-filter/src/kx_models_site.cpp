// Site ionosphere, satellite-type antenna and receiver antenna models:
// creation, setup and conversion to and from IntFloat records.
#include <cmath>

#include "kx_models_internal.h"

using kxmdl::has_counts;
using kxmdl::rec_dbl;
using kxmdl::rec_int;

namespace {

// Starting shell_radius for new site-ionosphere bodies; the record conversion replaces it.
constexpr double kDefaultShellRadius = 6370.0;

// Coefficients of one layer: degree 2 gives 3·4/2 = 6.
uint32_t layer_coefs(int degree) { return uint32_t(degree + 1) * uint32_t(degree + 2) / 2; }

bool site_iono_type(uint32_t type) { return type == 1 || type == 2; }

}  // namespace

// Site ionosphere ------------------------------------------------------------------

int KXMDL_NewSiteIono(KXMDL_Model** m, uint32_t type) {
    // Types 1 and 2 get a body with the default shell radius. Other types get a model without a
    // body, and KXMDL_BAD_TYPE is returned.
    const bool body = site_iono_type(type);
    const int rc = kxmdl::new_model(m, KXMDL_KIND_SITE_IONO, type, body ? sizeof(KXMDL_SiteIono) : 0);
    if (rc != 0) return rc;
    if (!body) return KXMDL_BAD_TYPE;
    static_cast<KXMDL_SiteIono*>((*m)->body)->shell_radius = kDefaultShellRadius;
    return 0;
}

void KXMDL_FreeSiteIono(KXMDL_Model** m) { KXMDL_Release(m); }

// Layers live in a fixed array of KXMDL_MAX_IONO_LAYERS slots, so layer and degree are bounded
// here. Setting a layer past the end pads the gap and extends layer_count to layer + 1. The model
// total is then summed over all layers.
int KXMDL_SetSiteIonoLayer(KXMDL_Model* m, int layer, int degree, double height, double thickness) {
    KXMDL_SiteIono* b = KXMDL_SiteIonoOf(m);
    if (!b) return KXMDL_NO_LAYER_BODY;
    if (layer < 0 || layer >= KXMDL_MAX_IONO_LAYERS || degree < 0 || degree > KXMDL_MAX_IONO_DEGREE)
        return KXMDL_BAD_RECORD;
    KXMDL_SiteIonoLayer& l = b->layers[layer];
    l.degree = uint32_t(degree);
    l.coef_count = layer_coefs(degree);
    l.height = height;
    l.thickness = thickness;
    // Layers skipped over stay of degree 0: one coefficient each.
    for (uint32_t i = b->layer_count; i < uint32_t(layer); ++i) b->layers[i] = {1, 0, 0.0, 0.0};
    // Example: with layer_count 1, setting layer 3 pads slots 1 and 2, and layer_count becomes 4.
    if (uint32_t(layer) >= b->layer_count) b->layer_count = uint32_t(layer) + 1;
    b->coef_count = 0;
    for (uint32_t i = 0; i < b->layer_count; ++i) b->coef_count += b->layers[i].coef_count;
    return 0;
}

// Writes ints {coef_count, layer count, one degree per layer} and doubles {shell_radius, then
// height and thickness per layer}. The arrays are sized for the layer cap that
// KXMDL_SetSiteIonoLayer enforces.
int KXMDL_SiteIonoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                     int32_t** ints, uint32_t* dbl_count, double** dbls) {
    const KXMDL_SiteIono* b = KXMDL_SiteIonoOf(m);
    if (!b) return KXFILTER_NO_MODEL;
    const uint32_t n = b->layer_count;
    int32_t iv[2 + KXMDL_MAX_IONO_LAYERS];
    double dv[1 + 2 * KXMDL_MAX_IONO_LAYERS];
    iv[0] = int32_t(b->coef_count);
    iv[1] = int32_t(n);
    dv[0] = b->shell_radius;
    for (uint32_t i = 0; i < n; ++i) {
        iv[2 + i] = int32_t(b->layers[i].degree);
        dv[1 + 2 * i] = b->layers[i].height;
        dv[2 + 2 * i] = b->layers[i].thickness;
    }
    return kxmdl::put_record(m, {type, byte, int_count, ints, dbl_count, dbls}, iv, 2 + n, dv, 1 + 2 * n);
}

int KXMDL_KXFIntFloatModelToSiteIono(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    int layers = 0;
    if (site_iono_type(rec->model_type)) {
        // Checked whole before the attached model is replaced.
        if (!has_counts(rec, 2, 1)) return KXMDL_BAD_RECORD;
        layers = rec_int(rec, 2);
        // A record may hold 1 to KXMDL_MAX_IONO_LAYERS layers. It needs 2 + layers ints and 1 +
        // 2·layers doubles.
        if (layers < 1 || layers > KXMDL_MAX_IONO_LAYERS || !has_counts(rec, 2 + layers, 1 + 2 * layers))
            return KXMDL_BAD_RECORD;
        int64_t sum = 0;
        for (int i = 0; i < layers; ++i) {
            const int32_t d = rec_int(rec, 3 + i);
            if (d < 0 || d > KXMDL_MAX_IONO_DEGREE) return KXMDL_BAD_RECORD;
            sum += layer_coefs(d);
        }
        // The declared total at int 1 must equal the sum over the layers. For example, degrees 1
        // and 2 need 3 + 6 = 9.
        if (sum != rec_int(rec, 1)) return KXMDL_BAD_RECORD;
    }
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_SITE_IONO, KXMDL_NewSiteIono, false, &m);
    if (rc != 0) return rc;
    KXMDL_SiteIono* b = KXMDL_SiteIonoOf(m);
    b->shell_radius = rec_dbl(rec, 1);
    // Each degree was bounded above, so the results of the layer calls are not examined.
    for (int i = 0; i < layers; ++i)
        (void)KXMDL_SetSiteIonoLayer(m, i, rec_int(rec, 3 + i), rec_dbl(rec, 2 + 2 * i), rec_dbl(rec, 3 + 2 * i));
    return 0;
}

// Satellite-type antenna -------------------------------------------------------------

int KXMDL_NewSatTypeAntenna(KXMDL_Model** m, uint32_t type) {
    const int rc = kxmdl::new_model(m, KXMDL_KIND_SAT_TYPE_ANTENNA, type, type == 1 ? sizeof(KXMDL_SatTypeAntenna) : 0);
    return rc != 0 ? rc : type == 1 ? 0 : KXMDL_BAD_TYPE;
}

void KXMDL_FreeSatTypeAntenna(KXMDL_Model** m) { KXMDL_Release(m); }

// node_count must be from 1 to KXMDL_MAX_ANTENNA_NODES, and spacing must be above zero; the
// negated test also rejects NaN. Spacing is held in radians.
int KXMDL_SetupSatTypeAntenna(KXMDL_SatTypeAntenna* b, uint32_t node_count, double spacing_rad) {
    if (!b) return KXMDL_NO_BODY;
    if (node_count < 1 || node_count > KXMDL_MAX_ANTENNA_NODES || !(spacing_rad > 0.0)) return KXMDL_BAD_RECORD;
    b->node_count = node_count;
    b->node_spacing = spacing_rad;
    return 0;
}

int KXMDL_SatTypeAntennaToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                           int32_t** ints, uint32_t* dbl_count, double** dbls) {
    const KXMDL_SatTypeAntenna* b = KXMDL_SatTypeAntennaOf(m);
    if (!b) return KXFILTER_NO_MODEL;
    const int32_t iv[1] = {int32_t(b->node_count)};
    // The record holds the spacing in degrees.
    const double dv[1] = {b->node_spacing * kxmdl::kDegPerRad};
    return kxmdl::put_record(m, {type, byte, int_count, ints, dbl_count, dbls}, iv, 1, dv, 1);
}

int KXMDL_KXFIntFloatModelToSatTypeAntenna(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    // A type-1 record is set up on this local first, so any check fails before the attached model
    // is replaced. The local is then copied into the body whole. For other types it stays
    // value-initialised.
    KXMDL_SatTypeAntenna probe{};
    if (rec->model_type == 1 &&
        (!has_counts(rec, 1, 1) ||
         KXMDL_SetupSatTypeAntenna(&probe, uint32_t(rec_int(rec, 1)), rec_dbl(rec, 1) / kxmdl::kDegPerRad) != 0))
        return KXMDL_BAD_RECORD;
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_SAT_TYPE_ANTENNA, KXMDL_NewSatTypeAntenna, false, &m);
    if (rc != 0) return rc;
    *KXMDL_SatTypeAntennaOf(m) = probe;
    return 0;
}

// Receiver antenna ---------------------------------------------------------------------

namespace {

// Whether a receiver antenna of these counts can be held and written as an
// IntFloat record.
bool rcv_antenna_counts_ok(int64_t state_count, const int64_t counts[3]) {
    // Each table count may be at most state_count, and the three must sum to no more than
    // KXMDL_MAX_RCV_ANTENNA_VALUES, because the record writer packs them into one array of that
    // size. For example, state_count 10 with counts 10, 10 and 5 needs room for 25.
    if (state_count < 1 || state_count > KXMDL_MAX_RCV_ANTENNA_VALUES) return false;
    int64_t total = 0;
    for (int i = 0; i < 3; ++i) {
        if (counts[i] < 0 || counts[i] > state_count) return false;
        total += counts[i];
    }
    return total <= KXMDL_MAX_RCV_ANTENNA_VALUES;
}

}  // namespace

int KXMDL_NewReceiverAntenna(KXMDL_Model** m, uint32_t type) {
    const int rc =
        kxmdl::new_model(m, KXMDL_KIND_RECEIVER_ANTENNA, type, type == 1 ? sizeof(KXMDL_ReceiverAntenna) : 0);
    return rc != 0 ? rc : type == 1 ? 0 : KXMDL_BAD_TYPE;
}

void KXMDL_FreeReceiverAntenna(KXMDL_Model** m) { KXMDL_Release(m); }

// The counts are checked together, and any non-zero count needs its pointer. Each of the three
// fixed tables gets its values followed by zeros, so entries left from an earlier setup are
// cleared.
int KXMDL_SetupReceiverAntenna(KXMDL_ReceiverAntenna* b, uint32_t state_count, uint32_t pcv_count, const double* pcv,
                               uint32_t pcv2_count, const double* pcv2, uint32_t gdv_count, const double* gdv) {
    if (!b) return KXMDL_NO_BODY;
    const int64_t counts[3] = {pcv_count, pcv2_count, gdv_count};
    const double* values[3] = {pcv, pcv2, gdv};
    if (!rcv_antenna_counts_ok(state_count, counts)) return KXMDL_BAD_RECORD;
    for (int i = 0; i < 3; ++i)
        if (counts[i] && !values[i]) return KXMDL_BAD_RECORD;
    b->state_count = state_count;
    b->pcv_count = pcv_count;
    b->pcv2_count = pcv2_count;
    b->gdv_count = gdv_count;
    double* dst[3] = {b->pcv, b->pcv2, b->gdv};
    for (int i = 0; i < 3; ++i)
        for (uint32_t k = 0; k < KXMDL_MAX_RCV_ANTENNA_VALUES; ++k) dst[i][k] = k < counts[i] ? values[i][k] : 0.0;
    return 0;
}

int KXMDL_ReceiverAntennaToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                            int32_t** ints, uint32_t* dbl_count, double** dbls) {
    const KXMDL_ReceiverAntenna* b = KXMDL_ReceiverAntennaOf(m);
    if (!b) return KXFILTER_NO_MODEL;
    const int32_t iv[4] = {int32_t(b->state_count), int32_t(b->pcv_count), int32_t(b->pcv2_count),
                           int32_t(b->gdv_count)};
    // The doubles are the pcv, pcv2 and gdv values packed back to back; the reader splits them
    // again using the three counts.
    double dv[KXMDL_MAX_RCV_ANTENNA_VALUES];
    uint32_t n = 0;
    for (uint32_t k = 0; k < b->pcv_count; ++k) dv[n++] = b->pcv[k];
    for (uint32_t k = 0; k < b->pcv2_count; ++k) dv[n++] = b->pcv2[k];
    for (uint32_t k = 0; k < b->gdv_count; ++k) dv[n++] = b->gdv[k];
    return kxmdl::put_record(m, {type, byte, int_count, ints, dbl_count, dbls}, iv, 4, dv, n);
}

int KXMDL_KXFIntFloatModelToReceiverAntenna(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    int64_t n = 0, counts[3] = {0, 0, 0};
    if (rec->model_type == 1) {
        // Checked whole before the attached model is replaced.
        if (rec->int_count != 4 || !has_counts(rec, 4, rec->dbl_count)) return KXMDL_BAD_RECORD;
        n = rec_int(rec, 1);
        for (int i = 0; i < 3; ++i) counts[i] = rec_int(rec, 2 + i);
        if (!rcv_antenna_counts_ok(n, counts) || counts[0] + counts[1] + counts[2] != rec->dbl_count)
            return KXMDL_BAD_RECORD;
    }
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_RECEIVER_ANTENNA, KXMDL_NewReceiverAntenna, false, &m);
    if (rc != 0) return rc;
    // The packed doubles are split at counts[0] and counts[0] + counts[1]; the offsets are taken
    // only when the record has doubles.
    const double* v = rec->dbls;
    return KXMDL_SetupReceiverAntenna(KXMDL_ReceiverAntennaOf(m), uint32_t(n), uint32_t(counts[0]), v,
                                      uint32_t(counts[1]), v ? v + counts[0] : nullptr, uint32_t(counts[2]),
                                      v ? v + counts[0] + counts[1] : nullptr);
}
