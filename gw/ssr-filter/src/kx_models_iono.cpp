// Ionosphere models: global spherical harmonics, the satellite polynomial
// and the regional satellite polynomial, with their IntFloat conversions.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/geodesy.h"
#include "gnss_base/geometry.h"
#include "kx_models_internal.h"

using kxmdl::has_counts;
using kxmdl::rec_dbl;
using kxmdl::rec_int;

// Global ionosphere ------------------------------------------------------------------

namespace {

// Terms with order 0..M up to degree N (cosine terms), as the Legendre
// functions count them; degree 0 has its single term.
uint64_t cos_terms(uint64_t n, uint64_t m) { return (n + 1) * (n + 2) / 2 - (n - m) * (n - m + 1) / 2; }

// Frees a layer's Legendre state and the layer, then nulls the slot so a later destroy or
// KXMDL_SetGlobalIonoLayer treats it as empty. A null slot is left alone.
void free_layer(KXMDL_GlobalIonoLayer** l) {
    if (!*l) return;
    sph_legendre_free(&(*l)->legendre);
    std::free(*l);
    *l = nullptr;
}

}  // namespace

// For each layer, the layer and its cache are freed, with each array tested for null first. Then
// the arrays, the parameter block and the body are freed and m->body is cleared.
void kxmdl::destroy_global_iono(KXMDL_Model* m) {
    auto* b = static_cast<KXMDL_GlobalIono*>(m->body);
    if (!b) return;
    for (uint64_t i = 0; i < b->layer_count; ++i) {
        if (b->layers) free_layer(&b->layers[i]);
        if (b->layer_caches) std::free(b->layer_caches[i]);
    }
    std::free(b->layers);
    std::free(b->layer_caches);
    KXFilterFreeParamBlock(&b->params);
    std::free(b);
    m->body = nullptr;
}

// Only type 4 gets a body. Other types still go through new_model with size 0, so *m holds a model
// without a body while KXMDL_BAD_TYPE is returned. ref_time and shell_radius start at defaults
// that the record conversion overwrites.
int KXMDL_NewGlobalIono(KXMDL_Model** m, uint32_t type) {
    const int rc = kxmdl::new_model(m, KXMDL_KIND_GLOBAL_IONO, type, type == 4 ? sizeof(KXMDL_GlobalIono) : 0);
    if (rc != 0) return rc;
    if (type != 4) return KXMDL_BAD_TYPE;
    auto* b = static_cast<KXMDL_GlobalIono*>((*m)->body);
    b->ref_time = 50400.0;
    b->shell_radius = kxmdl::kShellRadius;
    return 0;
}

void KXMDL_FreeGlobalIono(KXMDL_Model** m) { KXMDL_Release(m); }

// Grows the layer and cache arrays to reach index layer, creates or reuses that layer, and derives
// its coefficient counts. Rejecting order above degree also rejects any negative degree, because
// order is already known to be at least 0.
int KXMDL_SetGlobalIonoLayer(KXMDL_Model* m, int layer, int degree, int order, double height) {
    KXMDL_GlobalIono* b = KXMDL_GlobalIonoOf(m);
    if (!b) return KXMDL_NO_LAYER_BODY;
    if (layer < 0 || order < 0 || order > degree) return KXMDL_BAD_RECORD;
    // need is a slot count. Setting layer 2 on an empty body grows both arrays to 3, with slots 0
    // and 1 left null.
    const uint64_t need = uint64_t(layer) + 1;
    if (need > b->layer_count) {
        void* l = std::realloc(b->layers, need * sizeof(*b->layers));
        if (!l) return KXMDL_NO_MEMORY;
        b->layers = static_cast<KXMDL_GlobalIonoLayer**>(l);
        void* c = std::realloc(b->layer_caches, need * sizeof(*b->layer_caches));
        if (!c) return KXMDL_NO_MEMORY;  // the layer array is larger, its count unchanged
        b->layer_caches = static_cast<void**>(c);
        for (uint64_t i = b->layer_count; i < need; ++i) {
            b->layers[i] = nullptr;
            b->layer_caches[i] = nullptr;
        }
        b->layer_count = need;
    }
    KXMDL_GlobalIonoLayer*& l = b->layers[layer];
    // A null slot gets a zeroed layer, so its legendre pointer starts null before the free below.
    if (!l && !(l = static_cast<KXMDL_GlobalIonoLayer*>(std::calloc(1, sizeof(KXMDL_GlobalIonoLayer)))))
        return KXMDL_NO_MEMORY;
    l->height = height;
    l->degree = uint64_t(degree);
    l->order = uint64_t(order);
    // Any Legendre state already built is released, because degree and order may have changed.
    sph_legendre_free(&l->legendre);
    // Example: degree 2 and order 1 give cos_count 3·4/2 − 1·2/2 = 5. The sine terms drop the
    // degree + 1 order-0 terms, so coef_count = 5 + (5 − 3) = 7.
    l->cos_count = cos_terms(l->degree, l->order);
    l->coef_count = l->cos_count + (l->cos_count - l->degree - 1);
    // The model total is summed again over every slot, skipping null ones, so it stays right when
    // a layer is redefined.
    b->coef_count = 0;
    for (uint64_t i = 0; i < b->layer_count; ++i)
        if (b->layers[i]) b->coef_count += b->layers[i]->coef_count;
    return 0;
}

// Writes ints {coef_count, layer count, then degree and order per layer} and doubles {ref_time,
// then one height per layer}. This is the layout that KXMDL_KXFIntFloatModelToGlobalIono reads
// back with 1-based positions.
int KXMDL_GlobalIonoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                       int32_t** ints, uint32_t* dbl_count, double** dbls) {
    const KXMDL_GlobalIono* b = KXMDL_GlobalIonoOf(m);
    if (!b) return KXFILTER_NO_MODEL;
    const uint64_t n = b->layer_count;
    if (n > 126) return KXFILTER_BAD_MODEL_RECORD;  // 2 + 2L integers must fit the record's count
    // Both arrays are sized for the 126-layer cap checked above.
    int32_t iv[2 + 2 * 126];
    double dv[1 + 126];
    iv[0] = int32_t(b->coef_count);
    iv[1] = int32_t(n);
    dv[0] = b->ref_time;
    for (uint64_t i = 0; i < n; ++i) {
        const KXMDL_GlobalIonoLayer* l = b->layers[i];
        // An unset layer slot is written as degree 0, order 0 and height 0.
        iv[2 + 2 * i] = l ? int32_t(l->degree) : 0;
        iv[3 + 2 * i] = l ? int32_t(l->order) : 0;
        dv[1 + i] = l ? l->height : 0.0;
    }
    return kxmdl::put_record(m, {type, byte, int_count, ints, dbl_count, dbls}, iv, uint32_t(2 + 2 * n), dv,
                             uint32_t(1 + n));
}

int KXMDL_KXFIntFloatModelToGlobalIono(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    // A record of type 4 is checked whole before the model is touched.
    int layers = 0;
    // Only type-4 records carry layers. Each degree is bounded by KXMDL_MAX_IONO_DEGREE and each
    // order by its degree, so the layer calls below see valid inputs. For other types layers stays
    // 0.
    if (rec->model_type == 4) {
        if (!has_counts(rec, 2, 1)) return KXMDL_BAD_RECORD;
        layers = rec_int(rec, 2);
        if (layers < 0 || layers > KXMDL_MAX_IONO_LAYERS || !has_counts(rec, 2 + 2 * layers, 1 + layers))
            return KXMDL_BAD_RECORD;
        for (int i = 0; i < layers; ++i) {
            const int32_t n = rec_int(rec, 3 + 2 * i), mo = rec_int(rec, 4 + 2 * i);
            if (n < 0 || n > KXMDL_MAX_IONO_DEGREE || mo < 0 || mo > n) return KXMDL_BAD_RECORD;
        }
    }
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_GLOBAL_IONO, KXMDL_NewGlobalIono, true, &m);
    if (rc != 0) return rc;
    auto* b = KXMDL_GlobalIonoOf(m);
    // When the model has no global-ionosphere body, nothing more is set and 0 is returned.
    if (!b) return 0;
    b->shell_radius = kxmdl::kShellRadius;
    // Doubles hold ref_time at 1 and the height of layer i at 2 + i. Ints hold the degree of layer
    // i at 3 + 2i and its order at 4 + 2i.
    b->ref_time = rec_dbl(rec, 1);
    for (int i = 0; i < layers; ++i) {
        const int r =
            KXMDL_SetGlobalIonoLayer(m, i, rec_int(rec, 3 + 2 * i), rec_int(rec, 4 + 2 * i), rec_dbl(rec, 2 + i));
        // On failure, the layers before i are already set.
        if (r != 0) return r;
    }
    return 0;
}

// Satellite ionosphere --------------------------------------------------------------

namespace {

// Packed triangle of (degree + 1)(degree + 2) / 2 doubles, or null.
double* new_table(int count) { return static_cast<double*>(std::calloc(size_t(count), sizeof(double))); }

// The packed triangle is counted in 64 bits, so a large degree cannot overflow before the cap
// test. Degree 3 needs 4·5/2 = 10 coefficients.
bool valid_poly_degree(int degree) {
    return degree >= 0 && (int64_t(degree) + 1) * (int64_t(degree) + 2) / 2 <= KXMDL_MAX_POLY_COEFS;
}

}  // namespace

// Frees the four tables, the parameter block and the body, then clears m->body.
void kxmdl::destroy_global_sv_iono(KXMDL_Model* m) {
    auto* b = static_cast<KXMDL_GlobalSVIono*>(m->body);
    if (!b) return;
    std::free(b->shift);
    std::free(b->cheb);
    std::free(b->cheb_half);
    std::free(b->work);
    KXFilterFreeParamBlock(&b->params);
    std::free(b);
    m->body = nullptr;
}

// A wrong type returns before new_model, so *m is not touched, unlike the other constructors here.
int KXMDL_NewGlobalSVIono(KXMDL_Model** m, uint32_t type) {
    if (type != 1) return KXMDL_BAD_TYPE;
    return kxmdl::new_model(m, KXMDL_KIND_GLOBAL_SV_IONO, type, sizeof(KXMDL_GlobalSVIono));
}

void KXMDL_FreeGlobalSVIono(KXMDL_Model** m) { KXMDL_Release(m); }

// Sets up four tables of count doubles each, fixes basis 2 and time_rotation 1, then fills shift
// from poly_shift_coefs and the two Chebyshev tables. A noise block is built only when noise is
// given with positive sigma; otherwise params and *block_out are left as they were.
int KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIono* b, int degree, int update_interval, const KXMDL_PolyNoise* noise,
                            KXFilterParamBlock** block_out, double shell_height) {
    if (!b) return KXMDL_NO_BODY;
    if (!valid_poly_degree(degree)) return KXMDL_BAD_RECORD;
    const int count = (degree + 1) * (degree + 2) / 2;
    // Each table is freed before it is replaced. If an allocation fails, that table is null, the
    // tables before it are already replaced, and the ones after it are unchanged.
    for (double** t : {&b->shift, &b->cheb, &b->cheb_half, &b->work}) {
        std::free(*t);
        if (!(*t = new_table(count))) return KXMDL_NO_MEMORY;
    }
    b->shell_radius = kxmdl::kShellRadius;
    b->shell_height = shell_height;
    b->update_interval = update_interval;
    b->degree = degree;
    b->basis = 2;
    b->time_rotation = 1;
    b->coef_count = count;
    poly_shift_coefs(degree, b->shift, 1.0);
    cheb_powcoefs(degree, b->cheb);
    cheb_powcoefs_half(degree, b->cheb_half);
    if (noise && noise->sigma > 0.0) return kxmdl::poly_noise_block(degree, noise, &b->params, block_out);
    return 0;
}

int KXMDL_KXFIntFloatModelToGlobalSVIono(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    // A type-1 record needs 5 ints and 1 double, and a valid degree at int 3. The setup call below
    // reads the update interval from int 5 and the shell height from double 1.
    if (rec->model_type == 1 && (!has_counts(rec, 5, 1) || !valid_poly_degree(rec_int(rec, 3))))
        return KXMDL_BAD_RECORD;
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_GLOBAL_SV_IONO, KXMDL_NewGlobalSVIono, false, &m);
    if (rc != 0) return rc;
    return KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIonoOf(m), rec_int(rec, 3), rec_int(rec, 5), nullptr, nullptr,
                                   rec_dbl(rec, 1));
}

// Regional satellite ionosphere ------------------------------------------------------

void kxmdl::destroy_regional_sv_iono(KXMDL_Model* m) {
    // Frees the shift and work tables, the parameter block and the body, then clears m->body.
    auto* b = static_cast<KXMDL_RegionalSVIono*>(m->body);
    if (!b) return;
    std::free(b->shift);
    std::free(b->work);
    KXFilterFreeParamBlock(&b->params);
    std::free(b);
    m->body = nullptr;
}

// Types 6 to 9 get a body. Any other type gets a model without a body from new_model, and
// KXMDL_BAD_TYPE is returned.
int KXMDL_NewRegionalSVIono(KXMDL_Model** m, uint32_t type) {
    const bool ok = type >= 6 && type <= 9;
    const int rc = kxmdl::new_model(m, KXMDL_KIND_REGIONAL_SV_IONO, type, ok ? sizeof(KXMDL_RegionalSVIono) : 0);
    return rc != 0 ? rc : ok ? 0 : KXMDL_BAD_TYPE;
}

void KXMDL_FreeRegionalSVIono(KXMDL_Model** m) { KXMDL_Release(m); }

// ref_pos is latitude and longitude in radians, then height; StaEll2Xyz also stores the Cartesian
// point. coef_count and table_count are both set to the full triangle, and a caller may lower
// coef_count afterwards.
int KXMDL_SetupRegionalSVIono(KXMDL_RegionalSVIono* b, int stored_word, int degree, const double ref_pos[3], int basis,
                              int time_rotation, double shell_height, double coord_scale, const KXMDL_PolyNoise* noise,
                              int update_interval, KXFilterParamBlock** block_out) {
    if (!b) return KXMDL_NO_BODY;
    if (!valid_poly_degree(degree)) return KXMDL_BAD_RECORD;
    const int count = (degree + 1) * (degree + 2) / 2;
    for (double** t : {&b->shift, &b->work}) {
        std::free(*t);
        if (!(*t = new_table(count))) return KXMDL_NO_MEMORY;
    }
    b->ref_lat = ref_pos[0];
    b->ref_lon = ref_pos[1];
    b->ref_height = ref_pos[2];
    StaEll2Xyz(ref_pos, b->ref_xyz);
    b->shell_radius = kxmdl::kShellRadius;
    b->shell_height = shell_height;
    b->coord_scale = coord_scale;
    b->update_interval = update_interval;
    b->stored_word = stored_word;
    b->degree = degree;
    b->basis = basis;
    b->time_rotation = time_rotation;
    b->coef_count = count;
    b->table_count = count;
    poly_shift_coefs(degree, b->shift, 1.0);
    if (noise && noise->sigma > 0.0) return kxmdl::poly_noise_block(degree, noise, &b->params, block_out);
    return 0;
}

// Writes ints {coef_count, stored_word, update_interval} and doubles {shell_height, latitude and
// longitude in degrees, height}. The positions match the reads in
// KXMDL_KXFIntFloatModelToRegionalSVIono. A model without this body writes nothing and returns 0.
int KXMDL_RegionalSVIonoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                           int32_t** ints, uint32_t* dbl_count, double** dbls) {
    if (!m) return KXFILTER_NO_MODEL;
    const KXMDL_RegionalSVIono* b = KXMDL_RegionalSVIonoOf(m);
    if (!b) return 0;
    const int32_t iv[3] = {b->coef_count, b->stored_word, b->update_interval};
    const double dv[4] = {b->shell_height, b->ref_lat * kxmdl::kDegPerRad, b->ref_lon * kxmdl::kDegPerRad,
                          b->ref_height};
    return kxmdl::put_record(m, {type, byte, int_count, ints, dbl_count, dbls}, iv, 3, dv, 4);
}

// Degree of the coefficient triangle for k values. Counts 1, 3 and 4 to 6 are mapped directly;
// others invert k = (d+1)(d+2)/2, adding 0.1 before the floor. So k = 10 gives 0.5·9 − 1.5 = 3,
// and k = 11 also gives 3 (the floor of 3.32).
int KXMDL_RegionalSVIonoDegree(int k) {
    if (k == 1) return 0;
    if (k == 3) return 1;
    if (k >= 4 && k <= 6) return 2;
    return int(std::floor(0.5 * std::sqrt(8.0 * k + 1.0) - 1.5 + 0.1));
}

int KXMDL_KXFIntFloatModelToRegionalSVIono(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    // A type 6 to 9 record needs 3 ints and 4 doubles, with a coefficient count at int 1 from 1 to
    // KXMDL_MAX_POLY_COEFS.
    const bool typed = rec->model_type >= 6 && rec->model_type <= 9;
    if (typed && (!has_counts(rec, 3, 4) || rec_int(rec, 1) < 1 || rec_int(rec, 1) > KXMDL_MAX_POLY_COEFS))
        return KXMDL_BAD_RECORD;
    KXMDL_Model* m = nullptr;
    int rc = kxmdl::model_for_record(rec, KXMDL_KIND_REGIONAL_SV_IONO, KXMDL_NewRegionalSVIono, false, &m);
    if (rc != 0) return rc;
    KXMDL_RegionalSVIono* b = KXMDL_RegionalSVIonoOf(m);
    const int k = rec_int(rec, 1);
    // Record latitude and longitude are in degrees and are stored in radians.
    const double ref[3] = {rec_dbl(rec, 2) / kxmdl::kDegPerRad, rec_dbl(rec, 3) / kxmdl::kDegPerRad, rec_dbl(rec, 4)};
    // Basis is fixed at 1. Type 6 gets time_rotation 0 and types 7 to 9 get 1. No noise block is
    // made, because noise and block_out are null.
    rc = KXMDL_SetupRegionalSVIono(b, rec_int(rec, 2), KXMDL_RegionalSVIonoDegree(k), ref, 1, m->type != 6 ? 1 : 0,
                                   rec_dbl(rec, 1), 6.37, nullptr, rec_int(rec, 3), nullptr);
    if (rc != 0) return rc;
    // coef_count takes the record's count while table_count keeps the full triangle. For example,
    // k = 5 gives degree 2, tables of 6, and coef_count 5.
    b->coef_count = k;
    return 0;
}
