// Model objects: shared ownership, creation and destruction by kind, typed
// bodies, IntFloat output vectors, noise blocks and the mapping table.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_models_internal.h"

// Ownership -----------------------------------------------------------------------

KXMDL_Model* KXMDL_Retain(KXMDL_Model* m) {
    // A relaxed increment is enough because the caller already holds a reference; ordering matters
    // only on the final release.
    if (m) m->refs.fetch_add(1, std::memory_order_relaxed);
    return m;
}

// Always nulls the caller's pointer, even when other references remain. The acq_rel decrement lets
// the thread dropping the last reference see every write made through the others before it
// destroys the body by kind; kinds without a destroy function just free the body.
void KXMDL_Release(KXMDL_Model** pm) {
    if (!pm || !*pm) return;
    KXMDL_Model* m = *pm;
    *pm = nullptr;
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    switch (m->kind) {
        case KXMDL_KIND_GLOBAL_IONO: kxmdl::destroy_global_iono(m); break;
        case KXMDL_KIND_GLOBAL_SV_IONO: kxmdl::destroy_global_sv_iono(m); break;
        case KXMDL_KIND_REGIONAL_SV_IONO: kxmdl::destroy_regional_sv_iono(m); break;
        case KXMDL_KIND_REGIONAL_TROPO: kxmdl::destroy_regional_tropo(m); break;
        case KXMDL_KIND_SITE_TROPO: kxmdl::destroy_site_tropo(m); break;
        case KXMDL_KIND_REGIONAL_DATUM: kxmdl::destroy_regional_datum(m); break;
        default: std::free(m->body); break;
    }
    delete m;
}

namespace kxmdl {

// Because the old object is released first, *pm is null on every failure. A zero body_size leaves
// body null.
int new_model(KXMDL_Model** pm, uint32_t kind, uint32_t type, size_t body_size) {
    KXMDL_Release(pm);
    auto* m = new (std::nothrow) KXMDL_Model{};
    if (!m) return KXMDL_NO_MEMORY;
    m->type = type;
    m->kind = kind;
    m->refs.store(1, std::memory_order_relaxed);
    if (body_size > 0 && !(m->body = std::calloc(1, body_size))) {
        delete m;
        return KXMDL_NO_MEMORY;
    }
    *pm = m;
    return 0;
}

// Reuse keeps the record's owned model only if kind, type and body all match, refreshing just its
// byte. Otherwise the old model is detached (released if owned), a new one is made and attached
// even when make reports an error, so the header is not leaked; *out may then be null.
int model_for_record(KXFIntFloatModel* rec, uint32_t kind, NewFn make, bool reuse, KXMDL_Model** out) {
    KXMDL_Model* m = KXFilterModelObject(rec);
    if (reuse && m && m->kind == kind && m->type == rec->model_type && m->body) {
        m->byte = rec->model_byte;
        *out = m;
        return 0;
    }
    KXFilterAttachModelObject(rec, nullptr);
    m = nullptr;
    const int rc = make(&m, rec->model_type);
    if (m) m->byte = rec->model_byte;
    KXFilterAttachModelObject(rec, m);
    *out = m;
    return rc;
}

// Creates missing arrays, empties both and reserves exact sizes before copying; counts are set
// last, so a reserve failure leaves both arrays empty.
int put_vectors(int32_t** ints, const int32_t* iv, uint32_t ni, double** dbls, const double* dv, uint32_t nd) {
    if (!ints || !dbls) return KXFILTER_NO_MEMORY;
    if (!*ints && DynArrNewT(ints, 0)) return KXFILTER_NO_MEMORY;
    if (!*dbls && DynArrNewT(dbls, 0)) return KXFILTER_NO_MEMORY;
    DynArrClear(*ints);
    DynArrClear(*dbls);
    if (DynArrReserveT(ints, ni) || DynArrReserveT(dbls, nd)) return KXFILTER_NO_MEMORY;
    if (ni) std::memcpy(*ints, iv, ni * sizeof(int32_t));
    if (nd) std::memcpy(*dbls, dv, nd * sizeof(double));
    DynArrHdr(*ints)->count = ni;
    DynArrHdr(*dbls)->count = nd;
    return 0;
}

int put_record(const KXMDL_Model* m, const IntFloatOut& out, const int32_t* iv, uint32_t ni, const double* dv,
               uint32_t nd) {
    const int rc = put_vectors(out.ints, iv, ni, out.dbls, dv, nd);
    if (rc != 0) return rc;
    *out.type = uint8_t(m->type);
    *out.byte = uint8_t(m->byte);
    *out.int_count = ni;
    *out.dbl_count = nd;
    return 0;
}

// The count is capped at UINT16_MAX because the block stores it in 16 bits; each entry is two
// doubles.
int new_pair_block(KXFilterParamBlock** b, size_t count) {
    if (count > UINT16_MAX) return KXFILTER_NO_MEMORY;
    return KXFilterNewParamBlock(b, 0, 2, uint16_t(count), 2 * sizeof(double));
}

// With length 4 and x 2, mode 1 gives 0.5, mode 2 gives exp(-0.5), about 0.607, and any other mode
// 1.0. Mode 1 reaches zero at x = length and turns negative beyond it.
double noise_profile(int mode, double x, double length) {
    switch (mode) {
        case 1: return (length - x) / length;
        case 2: return std::exp(-x / length);
        default: return 1.0;
    }
}

int poly_noise_block(int degree, const KXMDL_PolyNoise* noise, KXFilterParamBlock** dst, KXFilterParamBlock** out) {
    // Triangular count: degree 2 gives 3·4/2 = 6 pairs in rows of 1, 2 and 3. Every coefficient in
    // row i shares sigma squared times the variance profile at i and the time constant times its
    // own profile at i.
    const size_t count = size_t(degree + 1) * size_t(degree + 2) / 2;
    const int rc = new_pair_block(dst, count);
    if (rc != 0) return rc;
    double* d = pair_data(*dst);
    const double s2 = noise->sigma * noise->sigma;
    for (int i = 0; i <= degree; ++i) {
        const double v = s2 * noise_profile(noise->variance_mode, i, noise->variance_length);
        const double t =
            noise->time_constant * noise_profile(noise->time_constant_mode, i, noise->time_constant_length);
        for (int j = 0; j <= i; ++j, d += 2) {
            d[0] = v;
            d[1] = t;
        }
    }
    if (out) *out = *dst;
    return 0;
}

}  // namespace kxmdl

// Typed bodies ---------------------------------------------------------------------

namespace {

template <typename T>
T* body_of(const KXMDL_Model* m, uint32_t kind, bool type_ok) {
    // Null unless the model exists, is of the given kind and passes the caller's type test.
    return m && m->kind == kind && type_ok ? static_cast<T*>(m->body) : nullptr;
}

}  // namespace

KXMDL_GlobalIono* KXMDL_GlobalIonoOf(const KXMDL_Model* m) {
    return body_of<KXMDL_GlobalIono>(m, KXMDL_KIND_GLOBAL_IONO, m && m->type == 4);
}
KXMDL_GlobalSVIono* KXMDL_GlobalSVIonoOf(const KXMDL_Model* m) {
    return body_of<KXMDL_GlobalSVIono>(m, KXMDL_KIND_GLOBAL_SV_IONO, m && m->type == 1);
}
KXMDL_RegionalSVIono* KXMDL_RegionalSVIonoOf(const KXMDL_Model* m) {
    return body_of<KXMDL_RegionalSVIono>(m, KXMDL_KIND_REGIONAL_SV_IONO, m && m->type >= 6 && m->type <= 9);
}
KXMDL_RegionalTropoOld* KXMDL_RegionalTropoOldOf(const KXMDL_Model* m) {
    // One kind, two body layouts: types 2 and 3 read as this layout, type 4 as
    // KXMDL_RegionalTropo4.
    return body_of<KXMDL_RegionalTropoOld>(m, KXMDL_KIND_REGIONAL_TROPO, m && (m->type == 2 || m->type == 3));
}
KXMDL_RegionalTropo4* KXMDL_RegionalTropo4Of(const KXMDL_Model* m) {
    return body_of<KXMDL_RegionalTropo4>(m, KXMDL_KIND_REGIONAL_TROPO, m && m->type == 4);
}
KXMDL_SiteTropo* KXMDL_SiteTropoOf(const KXMDL_Model* m) {
    // Accepts types 0 to 7 except 4.
    return body_of<KXMDL_SiteTropo>(m, KXMDL_KIND_SITE_TROPO, m && m->type <= 7 && m->type != 4);
}
KXMDL_RegionalDatum* KXMDL_RegionalDatumOf(const KXMDL_Model* m) {
    return body_of<KXMDL_RegionalDatum>(m, KXMDL_KIND_REGIONAL_DATUM, m && m->type == 1);
}
KXMDL_SiteIono* KXMDL_SiteIonoOf(const KXMDL_Model* m) {
    return body_of<KXMDL_SiteIono>(m, KXMDL_KIND_SITE_IONO, m && (m->type == 1 || m->type == 2));
}
KXMDL_SatTypeAntenna* KXMDL_SatTypeAntennaOf(const KXMDL_Model* m) {
    return body_of<KXMDL_SatTypeAntenna>(m, KXMDL_KIND_SAT_TYPE_ANTENNA, m && m->type == 1);
}
KXMDL_ReceiverAntenna* KXMDL_ReceiverAntennaOf(const KXMDL_Model* m) {
    return body_of<KXMDL_ReceiverAntenna>(m, KXMDL_KIND_RECEIVER_ANTENNA, m && m->type == 1);
}

// Mapping table ----------------------------------------------------------------------

namespace {

constexpr double kMapA = 0.00120612;
constexpr double kMapB = 0.00306287;
constexpr double kMapC = 0.06899636;

// Derivatives of m(z) = (1 + a/(1 + b/(1 + c))) / (s + a/(s + b/(s + c)))
// with s = cos z in a, b and c. At the zenith (s = 1) numerator and
// denominator have the same form, so all three vanish exactly.
void mapping_derivatives(double s, double d[3]) {
    // Each d[i] is 0.01 times the parameter times the derivative of m with respect to it, the
    // change in m for a 1 % change in that parameter, taken by the quotient rule with numerator n
    // = f(1) and denominator e = f(s).
    const double a = kMapA, b = kMapB, c = kMapC;
    // f(s) = s + a/(s + b/(s + c)) and its partial derivatives.
    auto parts = [&](double x, double* f, double* fa, double* fb, double* fc) {
        const double q = x + c;
        const double p = x + b / q;
        *f = x + a / p;
        *fa = 1.0 / p;
        *fb = -a / (p * p) / q;
        *fc = a * b / (p * p * q * q);
    };
    double n, na, nb, nc, e, ea, eb, ec;
    parts(1.0, &n, &na, &nb, &nc);
    parts(s, &e, &ea, &eb, &ec);
    const double e2 = e * e;
    d[0] = 0.01 * a * (na * e - n * ea) / e2;
    d[1] = 0.01 * b * (nb * e - n * eb) / e2;
    d[2] = 0.01 * c * (nc * e - n * ec) / e2;
}

}  // namespace

// Layout: the three constants, then KXMDL_MAPPING_SAMPLES triples of derivatives at zenith angles
// of k/8 degree, then KXMDL_MAPPING_ROWS rows of 9 coefficients, three per derivative. Allocated
// with malloc; null on failure.
double* KXMDL_NewMappingTable() {
    auto* t = static_cast<double*>(std::malloc(KXMDL_MAPPING_DOUBLES * sizeof(double)));
    if (!t) return nullptr;
    t[0] = kMapA;
    t[1] = kMapB;
    t[2] = kMapC;
    double* samples = t + 3;
    for (int k = 0; k < KXMDL_MAPPING_SAMPLES; ++k) {
        const double z = (k / 8.0) * GNSS_PI / 180.0;
        mapping_derivatives(std::cos(z), samples + 3 * k);
    }
    double* rows = samples + 3 * KXMDL_MAPPING_SAMPLES;
    // Row k is the quadratic through samples k, k+1 and k+2 at f = 0, 1, 2, so
    // KXMDL_MAPPING_SAMPLES must be at least KXMDL_MAPPING_ROWS + 2. Check at f = 2: s0 + 2(s1 -
    // s0 - c2) + 4c2 = s2.
    for (int k = 0; k < KXMDL_MAPPING_ROWS; ++k)
        for (int v = 0; v < 3; ++v) {
            const double s0 = samples[3 * k + v], s1 = samples[3 * (k + 1) + v], s2 = samples[3 * (k + 2) + v];
            const double c2 = (s2 - 2.0 * s1 + s0) / 2.0;
            double* r = rows + 9 * k + 3 * v;
            r[0] = s0;
            r[1] = s1 - s0 - c2;
            r[2] = c2;
        }
    return t;
}

int KXMDL_EvalSiteTropoMapping(const double* table, double out[3], double z) {
    if (!table) return KXMDL_NO_MAPPING;
    // x is the zenith angle in eighths of a degree: z = 0.1 rad gives x of about 45.84, row 45 and
    // f of about 0.84. Past the last row the row is clamped and f grows beyond 1, extrapolating
    // that quadratic; a negative z uses row 0 with a negative f.
    const double x = z * kxmdl::kDegPerRad * 8.0;
    double k = std::trunc(x);
    if (!(k >= 0.0)) k = 0.0;  // negative or not a number
    if (k > KXMDL_MAPPING_ROWS - 1) k = KXMDL_MAPPING_ROWS - 1;
    const double f = x - k;
    const double* r = table + 3 + 3 * KXMDL_MAPPING_SAMPLES + 9 * int(k);
    // Horner form of r0 + r1·f + r2·f² for each of the three derivatives.
    for (int v = 0; v < 3; ++v) out[v] = (r[3 * v + 2] * f + r[3 * v + 1]) * f + r[3 * v];
    return 0;
}
