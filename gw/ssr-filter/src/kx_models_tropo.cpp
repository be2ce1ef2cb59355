// Troposphere and datum models: the regional troposphere (older layout,
// types 2 and 3, and type 4), the site troposphere with its mapping table
// and the regional datum, with their IntFloat conversions.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "gnss_base/geodesy.h"
#include "kx_models_internal.h"

using kxmdl::has_counts;
using kxmdl::kDegPerRad;
using kxmdl::rec_dbl;
using kxmdl::rec_int;

// Regional troposphere ------------------------------------------------------------------

void kxmdl::destroy_regional_tropo(KXMDL_Model* m) {
    // The body is one of two layouts, chosen by type. Each frees its parameter block and mapping
    // table before the body itself is freed.
    if (auto* o = KXMDL_RegionalTropoOldOf(m)) {
        KXFilterFreeParamBlock(&o->params);
        std::free(o->mapping);
    } else if (auto* b = KXMDL_RegionalTropo4Of(m)) {
        KXFilterFreeParamBlock(&b->params);
        std::free(b->mapping);
    }
    std::free(m->body);
    m->body = nullptr;
}

// Types 2 and 3 use the older layout and type 4 the newer one. Any other type leaves size at 0, so
// new_model makes a model without a body and KXMDL_BAD_TYPE is returned.
int KXMDL_NewRegionalTropo(KXMDL_Model** m, uint32_t type) {
    size_t size = 0;
    if (type == 2 || type == 3) size = sizeof(KXMDL_RegionalTropoOld);
    if (type == 4) size = sizeof(KXMDL_RegionalTropo4);
    const int rc = kxmdl::new_model(m, KXMDL_KIND_REGIONAL_TROPO, type, size);
    return rc != 0 ? rc : size ? 0 : KXMDL_BAD_TYPE;
}

void KXMDL_FreeRegionalTropo(KXMDL_Model** m) { KXMDL_Release(m); }

// ref_pos is latitude and longitude in radians, then height. The older layout keeps only these
// three; type 4 also stores the Cartesian point and its unit direction, left unnormalised when the
// point has zero length. A model with neither body is not changed.
void KXMDL_SetRegionalTropoRefPos(KXMDL_Model* m, const double ref_pos[3]) {
    if (auto* o = KXMDL_RegionalTropoOldOf(m)) {
        o->ref_lat = ref_pos[0];
        o->ref_lon = ref_pos[1];
        o->ref_height = ref_pos[2];
    } else if (auto* b = KXMDL_RegionalTropo4Of(m)) {
        b->ref_lat = ref_pos[0];
        b->ref_lon = ref_pos[1];
        b->ref_height = ref_pos[2];
        StaEll2Xyz(ref_pos, b->ref_xyz);
        const double len =
            std::sqrt(b->ref_xyz[0] * b->ref_xyz[0] + b->ref_xyz[1] * b->ref_xyz[1] + b->ref_xyz[2] * b->ref_xyz[2]);
        for (int i = 0; i < 3; ++i) b->ref_dir[i] = len > 0.0 ? b->ref_xyz[i] / len : b->ref_xyz[i];
    }
}

// Sets the position, then reports it back with latitude and longitude in degrees and height as
// stored. Nothing is written when out_deg is null or the model has neither body.
void KXMDL_SetRegionalTropoRefPosX(KXMDL_Model* m, const double ref_pos[3], double out_deg[3]) {
    KXMDL_SetRegionalTropoRefPos(m, ref_pos);
    if (!out_deg) return;
    const double* stored = nullptr;
    if (auto* o = KXMDL_RegionalTropoOldOf(m)) stored = &o->ref_lat;
    if (auto* b = KXMDL_RegionalTropo4Of(m)) stored = &b->ref_lat;
    if (!stored) return;
    out_deg[0] = stored[0] * kDegPerRad;
    out_deg[1] = stored[1] * kDegPerRad;
    out_deg[2] = stored[2];
}

namespace {

// Elevation-term fields shared by both layouts: kind 1 with a cutoff, kind 2
// with a new mapping table. 32001.
template <typename Body>
int setup_elevation_terms(Body* b, const KXMDL_RegionalTropoSetup* s) {
    // Every elevation field is cleared first, so elev_terms of 0 leaves no elevation states and no
    // mapping table.
    std::free(b->mapping);
    b->mapping = nullptr;
    b->elev_kind = b->elev_count = b->height_powers = 0;
    b->cutoff = 0.0;
    if (s->elev_terms == 0) return 0;
    // A positive cutoff selects kind 1; otherwise kind 2 is used with a new mapping table. The
    // cutoff is stored in radians.
    if (s->cutoff_deg > 0.0) {
        b->elev_kind = 1;
    } else {
        b->elev_kind = 2;
        if (!(b->mapping = KXMDL_NewMappingTable())) return KXMDL_NO_MEMORY;
    }
    b->elev_count = s->elev_terms;
    b->height_powers = 1;
    b->cutoff = s->cutoff_deg / kDegPerRad;
    // elev_noise holds sigma, the time constant, and sigma squared.
    b->elev_noise[0] = s->elev_sigma;
    b->elev_noise[1] = s->elev_time_constant;
    b->elev_noise[2] = s->elev_sigma * s->elev_sigma;
    return 0;
}

// Noise of the states of one part: height term i = 0..M, rows j = 0..N of
// j + 1 coefficients.
double* part_noise(double* d, const KXMDL_RegionalTropoSetup* s, int part, uint32_t n, uint32_t mh) {
    // Sigma is divided by 100 before squaring. Each variance is the product of the profile at
    // height index i and at row j. The time constant is scaled by 3600 and shaped by row j only.
    const double sig = s->sigma[part] / 100.0;
    const double lv = s->variance_length[part], lt = s->time_constant_length[part];
    for (uint32_t i = 0; i <= mh; ++i)
        for (uint32_t j = 0; j <= n; ++j) {
            const double v = sig * sig * kxmdl::noise_profile(s->variance_mode[part], i, lv) *
                             kxmdl::noise_profile(s->variance_mode[part], j, lv);
            const double t = 3600.0 * s->time_constant[part] * kxmdl::noise_profile(s->time_constant_mode[part], j, lt);
            // Row j has j + 1 states sharing one pair, so n = 2 and mh = 1 write 2·(1 + 2 + 3) =
            // 12 pairs, matching poly_part_count. The returned pointer is just past the last pair,
            // so the parts can be chained.
            for (uint32_t k = 0; k <= j; ++k, d += 2) {
                d[0] = v;
                d[1] = t;
            }
        }
    return d;
}

uint64_t poly_part_count(uint32_t n, uint32_t mh) {
    return (uint64_t(mh) + 1) * (uint64_t(n) + 1) * (uint64_t(n) + 2) / 2;
}

int setup_tropo4(KXMDL_RegionalTropo4* b, const KXMDL_RegionalTropoSetup* s, KXFilterParamBlock** block_out) {
    b->part_flags = s->part_flags;
    b->basis = s->basis;
    b->horiz_scale = s->horiz_scale;
    b->height_scale = s->height_scale;
    b->nh = s->nh;
    b->mh = s->mh;
    b->nw = s->nw;
    b->mw = s->mw;
    // Bit 0 of part_flags enables the hydro part and bit 1 the wet part. States run hydro, wet,
    // then elevation terms, and the noise pairs follow that order. Example: nh 2, mh 1, nw 1, mw
    // 0, both bits set and 2 elevation terms give 12 + 3 + 2 = 17 states.
    const uint64_t hydro = (s->part_flags & 1) ? poly_part_count(s->nh, s->mh) : 0;
    const uint64_t wet = (s->part_flags & 2) ? poly_part_count(s->nw, s->mw) : 0;
    const uint64_t total = hydro + wet + s->elev_terms;
    if (total > UINT16_MAX) return KXFILTER_NO_MEMORY;  // more states than a parameter block holds
    b->hydro_count = uint32_t(hydro);
    b->wet_count = uint32_t(wet);
    int rc = setup_elevation_terms(b, s);
    if (rc != 0) return rc;
    b->elev_state_count = s->elev_terms;
    b->state_count = uint32_t(total);
    if ((rc = kxmdl::new_pair_block(&b->params, total)) != 0) return rc;
    double* d = kxmdl::pair_data(b->params);
    if (hydro) d = part_noise(d, s, 0, s->nh, s->mh);
    if (wet) d = part_noise(d, s, 1, s->nw, s->mw);
    // A kind-1 elevation sigma is divided by 100 like the polynomial sigmas; kind 2 uses it as
    // given.
    const double es = b->elev_kind == 1 ? s->elev_sigma / 100.0 : s->elev_sigma;
    for (uint32_t k = 0; k < s->elev_terms; ++k, d += 2) {
        d[0] = es * es;
        d[1] = 3600.0 * s->elev_time_constant;
    }
    // block_out gets the body's own block, which the body keeps and frees in
    // destroy_regional_tropo.
    if (block_out) *block_out = b->params;
    return 0;
}

// The older layout; its noise pairs stay zero.
int setup_tropo_old(KXMDL_RegionalTropoOld* b, const KXMDL_RegionalTropoSetup* s, KXFilterParamBlock** block_out) {
    // Example: nh = 2 and mh = 1 give size_g = size_h = 3 and size_k = 2, so there are 18
    // polynomial states before the elevation ones. component_word 2 has bit 0 clear, so this
    // agrees with the undoubled extra_start that the record reader computes.
    b->size_g = b->size_h = uint64_t(s->nh) + 1;
    b->size_k = uint64_t(s->mh) + 1;
    b->component_word = 2;
    b->extra_flag = 0;
    b->extra_start = b->size_k * b->size_g * b->size_h;
    const double* c = s->constants;
    // values[1] and values[3] both take constants[1] scaled by 1000, and values[2] and values[4]
    // both take constants[2].
    const double values[6] = {c[0], c[1] * 1000.0, c[2], c[1] * 1000.0, c[2], c[3]};
    for (int i = 0; i < 6; ++i) b->values[i] = values[i];
    int rc = setup_elevation_terms(b, s);
    if (rc != 0) return rc;
    const uint64_t total = b->extra_start + s->elev_terms;
    if (total > UINT16_MAX) return KXFILTER_NO_MEMORY;
    b->state_count = total;
    if ((rc = kxmdl::new_pair_block(&b->params, total)) != 0) return rc;
    if (block_out) *block_out = b->params;
    return 0;
}

}  // namespace

// The type-4 layout is tried first, then the older one. A null setup, or a model with neither
// body, gives KXMDL_NO_BODY.
int KXMDL_SetupRegionalTropo(KXMDL_Model* m, const KXMDL_RegionalTropoSetup* s, KXFilterParamBlock** block_out) {
    if (!s) return KXMDL_NO_BODY;
    if (auto* b = KXMDL_RegionalTropo4Of(m)) return setup_tropo4(b, s, block_out);
    if (auto* o = KXMDL_RegionalTropoOldOf(m)) return setup_tropo_old(o, s, block_out);
    return KXMDL_NO_BODY;
}

// Both layouts write 10 ints. The older one writes 8 doubles ending in values[1] to values[4];
// type 4 writes 6 ending in the two scales. The cutoff is written in degrees, and only when
// elev_kind is non-zero. A model with neither body writes no record and returns 0.
int KXMDL_RegionalTropoToKXFIntFloatModel(const KXMDL_Model* m, uint8_t* type, uint8_t* byte, uint32_t* int_count,
                                          int32_t** ints, uint32_t* dbl_count, double** dbls) {
    int32_t iv[10];
    double dv[8];
    uint32_t nd = 0;
    if (const auto* o = KXMDL_RegionalTropoOldOf(m)) {
        const int32_t v[10] = {int32_t(o->state_count),  int32_t(o->component_word), int32_t(o->elev_kind),
                               int32_t(o->size_g),       int32_t(o->size_h),         int32_t(o->size_k),
                               int32_t(o->elev_count),   int32_t(o->spare_word),     int32_t(o->extra_flag),
                               int32_t(o->height_powers)};
        const double w[8] = {o->elev_kind ? o->cutoff * kDegPerRad : 0.0,
                             o->ref_lat * kDegPerRad,
                             o->ref_lon * kDegPerRad,
                             o->ref_height,
                             o->values[1],
                             o->values[2],
                             o->values[3],
                             o->values[4]};
        std::copy(v, v + 10, iv);
        std::copy(w, w + 8, dv);
        nd = 8;
    } else if (const auto* b = KXMDL_RegionalTropo4Of(m)) {
        const int32_t v[10] = {int32_t(b->state_count),  int32_t(b->part_flags), int32_t(b->basis),
                               int32_t(b->nh),           int32_t(b->mh),         int32_t(b->nw),
                               int32_t(b->mw),           int32_t(b->elev_kind),  int32_t(b->elev_count),
                               int32_t(b->height_powers)};
        const double w[6] = {b->elev_kind ? b->cutoff * kDegPerRad : 0.0,
                             b->ref_lat * kDegPerRad,
                             b->ref_lon * kDegPerRad,
                             b->ref_height,
                             b->horiz_scale,
                             b->height_scale};
        std::copy(v, v + 10, iv);
        std::copy(w, w + 6, dv);
        nd = 6;
    } else {
        return 0;
    }
    return kxmdl::put_record(m, {type, byte, int_count, ints, dbl_count, dbls}, iv, 10, dv, nd);
}

namespace {

// Integers that the bodies hold unsigned (counts, sizes, kinds) must not be
// negative.
bool non_negative(const KXFIntFloatModel* r, std::initializer_list<int> positions) {
    // Positions are 1-based record ints, as rec_int reads them.
    for (int i : positions)
        if (rec_int(r, i) < 0) return false;
    return true;
}

}  // namespace

int KXMDL_KXFIntFloatModelToRegionalTropo(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    const uint8_t t = rec->model_type;
    if (t == 2 || t == 3) {
        // For types 2 and 3, the count, kinds and sizes must be non-negative; the words at ints 2,
        // 8 and 9 are not checked. For type 4, part_flags and basis at ints 2 and 3 are not
        // checked.
        if (!has_counts(rec, 10, 8) || !non_negative(rec, {1, 3, 4, 5, 6, 7, 10})) return KXMDL_BAD_RECORD;
    } else if (t == 4) {
        if (!has_counts(rec, 10, 6) || !non_negative(rec, {1, 4, 5, 6, 7, 8, 9, 10})) return KXMDL_BAD_RECORD;
    }
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_REGIONAL_TROPO, KXMDL_NewRegionalTropo, false, &m);
    if (rc != 0) return rc;
    // Record latitude and longitude are in degrees and are stored in radians.
    const double ref[3] = {rec_dbl(rec, 2) / kDegPerRad, rec_dbl(rec, 3) / kDegPerRad, rec_dbl(rec, 4)};
    if (auto* o = KXMDL_RegionalTropoOldOf(m)) {
        o->state_count = uint64_t(rec_int(rec, 1));
        o->component_word = uint32_t(rec_int(rec, 2));
        o->elev_kind = uint64_t(rec_int(rec, 3));
        o->size_g = uint64_t(rec_int(rec, 4));
        o->size_h = uint64_t(rec_int(rec, 5));
        o->size_k = uint64_t(rec_int(rec, 6));
        o->elev_count = uint64_t(rec_int(rec, 7));
        o->spare_word = uint32_t(rec_int(rec, 8));
        o->extra_flag = uint32_t(rec_int(rec, 9));
        o->height_powers = uint64_t(rec_int(rec, 10));
        // The further states follow the polynomial part.
        o->extra_start = o->size_k * o->size_g * o->size_h * ((o->component_word & 1) ? 2 : 1);
        o->cutoff = rec_dbl(rec, 1) / kDegPerRad;
        // Doubles 5 to 8 fill values[1] to values[4]; values[0] and values[5] keep what the body
        // already held.
        for (int i = 0; i < 4; ++i) o->values[1 + i] = rec_dbl(rec, 5 + i);
        KXMDL_SetRegionalTropoRefPos(m, ref);
        // Elevation kind 2 needs a mapping table, as in setup_elevation_terms.
        if (o->elev_kind == 2 && !(o->mapping = KXMDL_NewMappingTable())) return KXMDL_NO_MEMORY;
    } else if (auto* b = KXMDL_RegionalTropo4Of(m)) {
        b->state_count = uint32_t(rec_int(rec, 1));
        b->part_flags = uint32_t(rec_int(rec, 2));
        b->basis = uint32_t(rec_int(rec, 3));
        b->nh = uint32_t(rec_int(rec, 4));
        b->mh = uint32_t(rec_int(rec, 5));
        b->nw = uint32_t(rec_int(rec, 6));
        b->mw = uint32_t(rec_int(rec, 7));
        b->elev_kind = uint64_t(rec_int(rec, 8));
        b->elev_count = uint64_t(rec_int(rec, 9));
        b->height_powers = uint64_t(rec_int(rec, 10));
        b->cutoff = rec_dbl(rec, 1) / kDegPerRad;
        b->horiz_scale = rec_dbl(rec, 5);
        b->height_scale = rec_dbl(rec, 6);
        if (b->elev_kind == 2 && !(b->mapping = KXMDL_NewMappingTable())) return KXMDL_NO_MEMORY;
        KXMDL_SetRegionalTropoRefPos(m, ref);
    }
    return 0;
}

// Site troposphere ------------------------------------------------------------------------

namespace {

// Types 0 to 7 except 4 get a body. Of those, types 2 and 5 are not filled from a record.
bool site_type_has_body(uint32_t type) { return type <= 7 && type != 4; }
bool site_type_filled(uint32_t type) { return type <= 7 && type != 2 && type != 4 && type != 5; }

}  // namespace

void kxmdl::destroy_site_tropo(KXMDL_Model* m) {
    auto* b = static_cast<KXMDL_SiteTropo*>(m->body);
    if (!b) return;
    KXFilterFreeParamBlock(&b->params);  // null in the bodies of types 2 and 5
    std::free(b->mapping);
    std::free(b);
    m->body = nullptr;
}

int KXMDL_NewSiteTropo(KXMDL_Model** m, uint32_t type) {
    // An unsupported type releases *m and returns KXMDL_BAD_TYPE, instead of leaving a model
    // without a body as the other constructors do.
    if (!site_type_has_body(type)) {
        KXMDL_Release(m);
        return KXMDL_BAD_TYPE;
    }
    return kxmdl::new_model(m, KXMDL_KIND_SITE_TROPO, type, sizeof(KXMDL_SiteTropo));
}

void KXMDL_FreeSiteTropo(KXMDL_Model** m) { KXMDL_Release(m); }

// selector is limited to 0 to 2 and mapping_type to 0 to 6. Each of the low four bits of
// extra_flags adds one state, and a mapping table is made when any of them is set.
int KXMDL_SetupSiteTropo(KXMDL_SiteTropo* b, uint32_t selector, uint32_t mapping_type, uint32_t extra_flags,
                         KXFilterParamBlock** block_out, const KXMDL_SiteTropoNoise* noise) {
    if (!b) return KXMDL_NO_BODY;
    if (selector > 2) return KXMDL_BAD_SELECTOR;
    if (mapping_type > 6) return KXMDL_BAD_MAPPING_TYPE;
    b->selector = selector;
    b->mapping_type = mapping_type;
    b->extra_flags = extra_flags;
    std::free(b->mapping);
    b->mapping = nullptr;
    if ((extra_flags & 0xF) && !(b->mapping = KXMDL_NewMappingTable())) return KXMDL_NO_MEMORY;
    // Example: selector 1, mapping_type 3 and extra_flags 0b0101 give 1 + 2 + 2 + 1 = 6 states.
    b->state_count =
        (selector == 1 ? 1u : 0u) + (mapping_type != 0 ? 2u : 0u) + uint32_t(std::popcount(extra_flags & 0xFu)) + 1u;
    // A noise block is made only when noise is given with a positive zenith sigma; otherwise
    // nothing is handed back through block_out.
    if (!noise || !(noise->zenith_sigma[0] > 0.0 || noise->zenith_sigma[1] > 0.0)) return 0;
    const int rc = kxmdl::new_pair_block(&b->params, b->state_count);
    if (rc != 0) return rc;
    double* d = kxmdl::pair_data(b->params);
    auto put = [&d](double variance, double time_constant) {
        d[0] = variance;
        d[1] = time_constant;
        d += 2;
    };
    auto cm2 = [](double s) { return (s / 100.0) * (s / 100.0); };
    // Selector 0 writes one zenith pair from sigma[0], selector 2 one pair from sigma[1], and
    // selector 1 both. Together with the constant 1 in state_count, this matches the zenith
    // states.
    if (selector != 2) put(cm2(noise->zenith_sigma[0]), noise->zenith_time_constant);
    if (selector != 0) put(cm2(noise->zenith_sigma[1]), noise->zenith_time_constant);
    if (mapping_type != 0)
        for (int i = 0; i < 2; ++i) {
            const double g = noise->gradient_sigma / 1000.0;
            put(g * g, noise->gradient_time_constant);
        }
    bool first = true;
    // The extra bits are taken from low to high. The first set bit uses the first-state sigma and
    // time constant; later bits use the common ones.
    for (int bit = 0; bit < 4; ++bit) {
        if (!(extra_flags & (1u << bit))) continue;
        const double s = first ? noise->extra_first_sigma : noise->extra_sigma;
        put(s * s, first ? noise->extra_first_time_constant : noise->extra_time_constant);
        first = false;
    }
    if (block_out) *block_out = b->params;
    return 0;
}

int KXMDL_KXFIntFloatModelToSiteTropo(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    // A filled type needs 4 ints: selector at 2, mapping_type at 3 and extra_flags at 4.
    if (site_type_filled(rec->model_type) && !has_counts(rec, 4, 0)) return KXMDL_BAD_RECORD;
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_SITE_TROPO, KXMDL_NewSiteTropo, false, &m);
    if (rc != 0) return rc;
    // The record is kept whatever the setup says of its options.
    if (site_type_filled(m->type))
        (void)KXMDL_SetupSiteTropo(KXMDL_SiteTropoOf(m), uint32_t(rec_int(rec, 2)), uint32_t(rec_int(rec, 3)),
                                   uint32_t(rec_int(rec, 4)), nullptr, nullptr);
    return 0;
}

// Regional datum ----------------------------------------------------------------------------

void kxmdl::destroy_regional_datum(KXMDL_Model* m) {
    if (auto* b = KXMDL_RegionalDatumOf(m)) KXFilterFreeParamBlock(&b->params);
    std::free(m->body);
    m->body = nullptr;
}

int KXMDL_NewRegionalDatum(KXMDL_Model** m, uint32_t type) {
    const int rc = kxmdl::new_model(m, KXMDL_KIND_REGIONAL_DATUM, type, type == 1 ? sizeof(KXMDL_RegionalDatum) : 0);
    return rc != 0 ? rc : type == 1 ? 0 : KXMDL_BAD_TYPE;
}

void KXMDL_FreeRegionalDatum(KXMDL_Model** m) { KXMDL_Release(m); }

// There is one flag for each translation axis, each rotation axis and the scale, and state_count
// is the number of set flags. For example, trans {1,1,1}, rot {0,0,0} and scale 1 give 4 states.
int KXMDL_SetupRegionalDatum(KXMDL_RegionalDatum* b, const uint8_t trans[3], const uint8_t rot[3], uint8_t scale,
                             const double* trans_sigma, const double* rot_sigma, double scale_sigma,
                             KXFilterParamBlock** block_out) {
    if (!b) return KXMDL_NO_BODY;
    uint32_t flags[7];
    // Zero-initialised, so a null sigma array means zero sigma for those components.
    double sigma[7] = {};
    for (int i = 0; i < 3; ++i) {
        flags[i] = b->trans[i] = trans[i];
        flags[3 + i] = b->rot[i] = rot[i];
        if (trans_sigma) sigma[i] = trans_sigma[i];
        if (rot_sigma) sigma[3 + i] = rot_sigma[i];
    }
    flags[6] = b->scale = scale;
    sigma[6] = scale_sigma;
    // Any earlier block is released first, so a setup without noise leaves none.
    KXFilterFreeParamBlock(&b->params);
    b->state_count = 0;
    bool any_sigma = false;
    for (int i = 0; i < 7; ++i)
        if (flags[i]) {
            ++b->state_count;
            any_sigma = any_sigma || sigma[i] > 0.0;
        }
    // A block is made only if some flagged component has a positive sigma. Its data is one
    // variance per flagged component, in flag order, and flagged components without sigma get 0.
    if (b->state_count == 0 || !any_sigma) return 0;
    if (KXFilterNewParamBlock(&b->params, 0, 1, uint16_t(b->state_count), sizeof(double)) != 0)
        return KXFILTER_NO_MEMORY;
    auto* d = static_cast<double*>(KXFilterParamBlockData(b->params));
    for (int i = 0; i < 7; ++i)
        if (flags[i]) *d++ = sigma[i] * sigma[i];
    if (block_out) *block_out = b->params;
    return 0;
}

int KXMDL_KXFIntFloatModelToRegionalDatum(KXFIntFloatModel* rec) {
    if (!rec) return KXFILTER_NO_MODEL;
    // A type-1 record needs 8 ints: translation flags at 2 to 4, rotation flags at 5 to 7 and
    // scale at 8, each narrowed to uint8_t.
    if (rec->model_type == 1 && !has_counts(rec, 8, 0)) return KXMDL_BAD_RECORD;
    KXMDL_Model* m = nullptr;
    const int rc = kxmdl::model_for_record(rec, KXMDL_KIND_REGIONAL_DATUM, KXMDL_NewRegionalDatum, true, &m);
    if (rc != 0) return rc;
    KXMDL_RegionalDatum* b = KXMDL_RegionalDatumOf(m);
    if (!b) return 0;
    const uint8_t trans[3] = {uint8_t(rec_int(rec, 2)), uint8_t(rec_int(rec, 3)), uint8_t(rec_int(rec, 4))};
    const uint8_t rot[3] = {uint8_t(rec_int(rec, 5)), uint8_t(rec_int(rec, 6)), uint8_t(rec_int(rec, 7))};
    // No sigmas are passed, so any earlier block is released and no new one is created.
    return KXMDL_SetupRegionalDatum(b, trans, rot, uint8_t(rec_int(rec, 8)), nullptr, nullptr, 0.0, nullptr);
}
