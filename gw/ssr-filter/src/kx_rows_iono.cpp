// Design rows of the ionosphere states and the re-referencing that keeps a
// satellite's ionosphere polynomial centred on the satellite as it moves.
#include <cmath>
#include <cstring>
#include <vector>

#include "gnss_base/geometry.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_model_funcs.h"
#include "ssr_filter_core/kx_packed.h"

namespace {

// Stereographic scale of the global satellite ionosphere. view_of also stores it as that view's
// coord_scale, and the rotation angle in sat_reref divides by that value.
constexpr double kStereoScale = 0.8;
// First satellite number per system (system order GRESJCI).
constexpr int kFirstSat[7] = {1, 1, 1, 120, 193, 1, 1};

// Number of coefficients of a full two-variable polynomial of degree n: n = 2 gives 6.
int64_t ncoef(int n) { return static_cast<int64_t>(n + 1) * (n + 2) / 2; }
// Index of the coefficient with x power j in degree block k. Block k starts at k(k+1)/2, so
// term(2, 1) = 4.
int64_t term(int k, int j) { return static_cast<int64_t>(k) * (k + 1) / 2 + j; }

// Scratch that grows once and is reused (a row or re-reference allocates
// nothing in steady state).
std::vector<double>& scratch(int which) {
    // Each index has a single user: 1 and 2 the basis builders, 3 eval_at, 4 the old coefficients
    // in sat_reref, and 5 to 8 KXRotatePolynomial. eval_at calls a basis builder while it still
    // holds index 3, so nested callers must not share an index.
    thread_local std::vector<double> v[9];
    return v[which];
}

// If block B is too short, the result is all zero, and callers treat its week 0 as no reference
// yet.
KXRefBlock read_ref(const KXStates* s, const KXStateSet* p) {
    KXRefBlock r{};
    if (p->block_b_length >= sizeof r) std::memcpy(&r, s->block_b + p->block_b_offset, sizeof r);
    return r;
}

void write_ref(KXStates* s, const KXStateSet* p, const KXRefBlock& r) {
    if (p->block_b_length >= sizeof r) std::memcpy(s->block_b + p->block_b_offset, &r, sizeof r);
}

// Counting whole weeks keeps an interval continuous across a week rollover.
double seconds_between(int week1, double s1, int week0, double s0) {
    return (static_cast<double>(week1) - week0) * GNSS_WEEK_SECONDS + s1 - s0;
}

// Returns false only when geometry is missing. Otherwise it fills the pierce point's unit vector
// and the factor that scales the rows.
bool pierce(const KXObsContext* ctx, double radius, double height, double unit[3], double* factor) {
    if (!ctx || !ctx->geometry) return false;
    iono_pierce_point(ctx->geometry->rcv, ctx->geometry->sv_pos, unit, factor, radius, height);
    return true;
}

// Satellite of a satellite ionosphere set: its last two identifiers are the
// system and the satellite number.
bool set_satellite(const KXStateSet* p, int* gnss, int* slot) {
    // System 3 with number 125 gives slot 5. Systems outside 0..6 and slots outside 0..63 are
    // rejected.
    if (p->id_count < 2) return false;
    const int g = p->ids[p->id_count - 2];
    if (g < 0 || g > 6) return false;
    *gnss = g;
    *slot = p->ids[p->id_count - 1] - kFirstSat[g];
    return *slot >= 0 && *slot < 64;
}

// Parameters that both the regional and the global model supply, so the row and re-reference code
// is shared.
struct SatIonoView {
    bool regional;
    int degree;
    bool power;  // basis
    int time_rotation;
    double coord_scale;
    int update_interval;
    double radius, height;
};

// The regional view uses the power basis when basis is 1 and otherwise Chebyshev, with the model's
// coordinate scale. The global view is always Chebyshev with kStereoScale. A negative degree is
// rejected.
bool view_of(const KXMDL_Model* m, bool regional, SatIonoView* v) {
    if (regional) {
        const KXMDL_RegionalSVIono* b = KXMDL_RegionalSVIonoOf(m);
        if (!b) return false;
        *v = {true,           b->degree,          b->basis == 1,   b->time_rotation,
              b->coord_scale, b->update_interval, b->shell_radius, b->shell_height};
    } else {
        const KXMDL_GlobalSVIono* b = KXMDL_GlobalSVIonoOf(m);
        if (!b) return false;
        *v = {false,        b->degree,          false,           b->time_rotation,
              kStereoScale, b->update_interval, b->shell_radius, b->shell_height};
    }
    return v->degree >= 0;
}

// Position (u, v) of a unit vector p about a reference, as the row sees it.
void relpos(const SatIonoView& v, const double ref[3], const double p[3], double tau, double* u, double* w) {
    if (v.regional) {
        sph_relpos_rot(ref, p, u, w, tau);
        *u *= v.coord_scale;
        *w *= v.coord_scale;
    } else {
        stereo_relpos_rot(ref, p, u, w, tau, kStereoScale);
    }
}

void basis(const SatIonoView& v, double u, double w, double scale, double* out) {
    if (v.power)
        KXBasisPower(v.degree, u, w, scale, out);
    else
        KXBasisChebyshev(v.degree, u, w, scale, out);
}

// Design row of a satellite ionosphere set. Unless only values are wanted, the set is first
// re-referenced to this epoch, which may rewrite its states and reference block. Degree 0 gives
// the single coefficient f. Otherwise the row is the basis at the pierce point's offset from the
// reference, scaled by f, so degree 2 gives 6 coefficients. Every path returns 0, and a count of 0
// means no row.
int sat_iono_row(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user,
                 bool regional) {
    *count = 0;
    const auto* m = static_cast<const KXMDL_Model*>(user);
    SatIonoView v;
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!p || !ctx || !view_of(m, regional, &v)) return 0;
    if (!s->values_only) {
        KXReRefParams params{ctx->ephs, 1};
        if (regional)
            KXSatRegionalIonoReRef(s, set, ctx->week, &params, user, ctx->seconds);
        else
            KXSatGlobalIonoReRef(s, set, ctx->week, &params, user, ctx->seconds);
        // Looked up again so the reference read below is the one the re-reference left.
        p = KXStatesGetSet(s, set);
    }
    double unit[3], f = 1.0;
    if (!pierce(ctx, v.radius, v.height, unit, &f)) return 0;
    const int64_t nc = ncoef(v.degree);
    if (nc > p->states) return 0;
    if (v.degree == 0) {
        coefs[0] = f;
        *count = 1;
        return 0;
    }
    const KXRefBlock ref = read_ref(s, p);
    // With time rotation, the offset also accounts for the time since the reference epoch.
    const double tau = v.time_rotation ? seconds_between(ctx->week, ctx->seconds, ref.week, ref.seconds) : 0.0;
    double u, w;
    relpos(v, ref.unit, unit, tau, &u, &w);
    basis(v, u, w, f, coefs);
    *count = static_cast<int>(nc);
    return 0;
}

// Maps new[i] = sum_{j >= i} M(j, i) old[j] along one axis of every degree
// block, as steps on X and P together.
template <typename Coef>
void axis_map(KXStates* s, int64_t first, int n, bool axis1, Coef coef) {
    // A block that does not fit inside the state vector, or an unplaced first, leaves the states
    // untouched.
    const int64_t np = s->n ? *s->n : 0;
    if (first < 1 || first - 1 + ncoef(n) > np) return;
    for (int other = 0; other <= n; ++other) {
        // axis1: powers j of x with fixed y power `other`; else powers of y
        // with fixed x power `other`.
        const int top = n - other;
        // With axis1, other = 1 and power = 2 give term(3, 2) = 8, the y·x² coefficient.
        auto idx = [&](int power) {
            return first - 1 + (axis1 ? term(other + power, power) : term(other + power, other));
        };
        // Ascending i makes the in-place update exact: when coefficient i is scaled and added to,
        // every coefficient j > i that it reads is still unchanged.
        for (int i = 0; i <= top; ++i) {
            const double d = coef(i, i);
            if (d != 1.0) ptr_scale_param(np, s->P, s->X, idx(i) + 1, d);
            for (int j = i + 1; j <= top; ++j) {
                const double c = coef(j, i);
                if (c != 0.0) ptr_add_scaled_param(np, s->P, s->X, idx(i), idx(j), c);
            }
        }
    }
}

// The multiplicative form keeps each step exact for small arguments: binom(4, 2) runs 1·3/1 = 3,
// then 3·4/2 = 6.
double binom(int n, int k) {
    double r = 1.0;
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// Power coefficients of T_j (to_power) or Chebyshev coefficients of x^j.
double cheb_coef(const std::vector<double>& tri, int j, int i) { return tri[term(j, i)]; }

// Cached per thread and direction, with slot 0 for to-power and slot 1 for from-power, and rebuilt
// only when the degree changes. Entries use the coefficients' triangular layout, term(j, i).
const std::vector<double>& cheb_table(int n, bool to_power) {
    thread_local std::vector<double> tab[2];
    thread_local int deg[2] = {-1, -1};
    std::vector<double>& t = tab[to_power ? 0 : 1];
    if (deg[to_power ? 0 : 1] != n) {
        t.assign(static_cast<size_t>(ncoef(n)), 0.0);
        if (to_power)
            cheb_powcoefs(n, t.data());
        else
            cheb_powcoefs_half(n, t.data());
        deg[to_power ? 0 : 1] = n;
    }
    return t;
}

// Value of the polynomial of a satellite ionosphere set at a unit vector.
double eval_at(const SatIonoView& v, const double* coefs, const KXRefBlock& ref, const double p[3], double tau) {
    if (v.degree == 0) return coefs[0];
    double u, w;
    relpos(v, ref.unit, p, tau, &u, &w);
    std::vector<double>& b = scratch(3);
    b.resize(static_cast<size_t>(ncoef(v.degree)));
    // Scale 1, so unlike the design row the value carries no pierce factor.
    basis(v, u, w, 1.0, b.data());
    const double* rows[1] = {b.data()};
    const int64_t first = 1, len = ncoef(v.degree);
    double hx = 0.0;
    // The coefficients are passed as a state vector with one term of length len starting at
    // position 1, which gives the plain dot product with the basis.
    kf_kernels.dot(len, coefs, &hx, 1, &first, &len, rows);
    return hx;
}

// Reference from a point: the pierce point of its line to the satellite
// (Earth rotation during the signal's travel applied) and the epoch.
void store_ref(const double from[3], const Eph_SvState& st, double radius, double height, int week, double seconds,
               KXRefBlock* out) {
    // The week is kept in 16 bits.
    double pos[3] = {st.pos[0], st.pos[1], st.pos[2]}, sat[3], f;
    kx_eph_sagnac_rotate(from, pos, nullptr, nullptr, sat, nullptr, nullptr);
    iono_pierce_point(from, sat, out->unit, &f, radius, height);
    out->week = static_cast<uint16_t>(week);
    out->seconds = seconds;
}

// Block B of a site-satellite ionosphere set: the site's Earth-fixed position.
struct SitePosBlock {
    double xyz[3];
};

// Moves a satellite ionosphere set's reference to the satellite's current pierce point and
// rewrites the coefficients so they describe the same field about the new point. The steps are:
// convert Chebyshev to powers, shift by the old reference's offset, rotate by theta, and convert
// back. Site-satellite sets of the same satellite are then corrected so each site's modelled value
// is unchanged. A failed lookup returns 0 and leaves the states as they are.
int sat_reref(KXStates* s, uint32_t set, int week, void* params, void* model, double seconds, bool regional) {
    const auto* prm = static_cast<const KXReRefParams*>(params);
    const auto* m = static_cast<const KXMDL_Model*>(model);
    SatIonoView v;
    KXStateSet* p = KXStatesGetSet(s, set);
    int g = 0, slot = 0;
    if (!p || !view_of(m, regional, &v) || !set_satellite(p, &g, &slot)) return 0;
    if (p->block_b_length < sizeof(KXRefBlock)) return 0;
    const int64_t nc = ncoef(v.degree);
    if (nc > p->states || p->first < 1) return 0;
    double t = seconds;
    int tw = week;
    const int rounding = prm ? prm->rounding : 1;
    const KXRefBlock old = read_ref(s, p);
    Eph_Gnss_Ctls* ephs = prm ? prm->ephs : nullptr;
    if (rounding && v.update_interval > 0) {
        const double I = v.update_interval;
        // Rounds the epoch down to the update grid with 0.01 s tolerance: I = 30 and t = 59.995
        // give floor(60.005/30)·30 = 60. An epoch within 0.1 s of the stored one means no change.
        // Without rounding, every call moves the reference.
        t = I * std::floor((t + 0.01) / I);
        if (old.week != 0 && std::fabs(seconds_between(tw, t, old.week, old.seconds)) <= 0.1) return 0;
    }
    KXRefBlock nu{};
    const int rc = regional ? KXSatRegionalIonoRef(ephs, g, slot, m, tw, t, &nu)
                            : KXSatGlobalIonoRef(ephs, g, slot, m, tw, t, &nu);
    if (rc != 0) return 0;
    // A first reference has no coefficients to carry over.
    if (old.week == 0) {
        write_ref(s, p, nu);
        return 0;
    }
    // Old coefficients for the continuity of the network.
    std::vector<double>& oldc = scratch(4);
    // Copied before the rewrite, for the continuity step below.
    oldc.assign(s->X + p->first - 1, s->X + p->first - 1 + nc);
    const double rot_t = v.time_rotation ? seconds_between(tw, t, old.week, old.seconds) : 0.0;
    double u = 0.0, w = 0.0;
    relpos(v, nu.unit, old.unit, rot_t, &u, &w);
    const int n = v.degree;
    if (n > 0) {
        const bool cheb = !v.power;
        if (cheb) KXChebyshevToPower(s, p->first, n);
        // The regional model skips only an exact zero offset, the global one anything within 1e-8.
        if (regional ? u != 0.0 : std::fabs(u) > 1e-8) KXShiftAxis1(s, p->first, n, -u);
        if (regional ? w != 0.0 : std::fabs(w) > 1e-8) KXShiftAxis2(s, p->first, n, -w);
        const double z = std::fmin(1.0, std::fmax(-1.0, old.unit[2]));
        // The angle is minus the tangent of the old reference's latitude (pi/2 - acos z) times w
        // over the scale. z is clamped so acos stays defined when rounding pushes it past 1.
        const double theta = -std::tan(GNSS_PI / 2 - std::acos(z)) * w / v.coord_scale;
        KXRotatePolynomial(s, p->first, n, theta);
        if (cheb) KXPowerToChebyshev(s, p->first, n);
    }
    // Written before the loop so the new polynomial is evaluated about the new reference.
    write_ref(s, p, nu);
    // Continuity: every site-satellite set of this satellite keeps its slant
    // (satellite seen from the site at its transmission time, as the row
    // sees it; one evaluation, moved back along the velocity per site).
    Eph_SvState st{};
    if (!ephs || kx_eph_gnss_sv_state_geo_iode(ephs, g, slot + kFirstSat[g], 0xFFFFFFFFu, tw, &st, t) != 0) return 0;
    const double* newc = s->X + p->first - 1;
    // Used sets form a linked list of 1-based numbers that ends at 0.
    for (uint32_t q = s->pool ? s->pool->used_head : 0; q; q = s->sets[q - 1].next) {
        const KXStateSet& ss = s->sets[q - 1];
        const KXStateDef& d = s->defs[ss.definition];
        // Only placed sets with states and definition category 20/1/0 take part.
        if (d.category != 20 || d.sub_category != 1 || d.sub_sub_category != 0 || ss.first < 1 || !ss.states) continue;
        int sg = 0, sslot = 0;
        if (!set_satellite(&ss, &sg, &sslot) || sg != g || sslot != slot) continue;
        if (ss.block_b_length < sizeof(SitePosBlock)) continue;
        SitePosBlock site;
        std::memcpy(&site, s->block_b + ss.block_b_offset, sizeof site);
        const double los[3] = {st.pos[0] - site.xyz[0], st.pos[1] - site.xyz[1], st.pos[2] - site.xyz[2]};
        const double travel = gnss::norm3(los) / GNSS_SPEED_OF_LIGHT;
        double tx[3], sat[3], unit[3], f = 1.0;
        // A 20000 km line of sight gives about 0.067 s of travel, and the satellite is moved back
        // along its velocity by that time.
        for (int i = 0; i < 3; ++i) tx[i] = st.pos[i] - st.vel[i] * travel;
        kx_eph_sagnac_rotate(site.xyz, tx, nullptr, nullptr, sat, nullptr, nullptr);
        iono_pierce_point(site.xyz, sat, unit, &f, v.radius, v.height);
        // The old polynomial is evaluated with the time since its own epoch, and the new one at
        // its epoch, so tau is 0.
        const double tau_old = v.time_rotation ? seconds_between(tw, t, old.week, old.seconds) : 0.0;
        const double before = eval_at(v, oldc.data(), old, unit, tau_old);
        const double after = eval_at(v, newc, nu, unit, 0.0);
        // The site's first state absorbs the change of the satellite polynomial at its pierce
        // point, so their sum stays the same.
        s->X[ss.first - 1] += before - after;
        KXStatesValuesWritten(s, q);
    }
    return 0;
}

}  // namespace

// Fills out[term(k, j)] = scale·y^(k-j)·x^j, so degree 1 gives scale, scale·y, scale·x. out must
// hold ncoef(n) values.
void KXBasisPower(int n, double x, double y, double scale, double* out) {
    std::vector<double>& xp = scratch(1);
    std::vector<double>& yp = scratch(2);
    xp.resize(static_cast<size_t>(n + 1));
    yp.resize(static_cast<size_t>(n + 1));
    xp[0] = yp[0] = 1.0;
    for (int i = 1; i <= n; ++i) {
        xp[i] = xp[i - 1] * x;
        yp[i] = yp[i - 1] * y;
    }
    for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= k; ++j) out[term(k, j)] = scale * yp[k - j] * xp[j];
}

// Same layout with T_j(x)·T_(k-j)(y). Degree 0 returns scale directly, without the tables.
void KXBasisChebyshev(int n, double x, double y, double scale, double* out) {
    if (n == 0) {
        out[0] = scale;
        return;
    }
    std::vector<double>& tx = scratch(1);
    std::vector<double>& ty = scratch(2);
    tx.resize(static_cast<size_t>(n + 1));
    ty.resize(static_cast<size_t>(n + 1));
    cheb_t(n, tx.data(), x);
    cheb_t(n, ty.data(), y);
    for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= k; ++j) out[term(k, j)] = scale * ty[k - j] * tx[j];
}

// Row of a global ionosphere set: the layers' spherical-harmonic terms laid end to end, each at
// its own pierce height and multiplied by its factor. Longitude turns with the time since the
// reference epoch wrapped to a day, so 6 h adds pi/2. A layer that does not fit, or a failed
// harmonic evaluation, leaves the count at 0.
int KXRowGlobalIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    KXMDL_GlobalIono* m = KXMDL_GlobalIonoOf(static_cast<const KXMDL_Model*>(user));
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!m || !p || !ctx || !ctx->geometry || !m->layers) return 0;
    if (m->coef_count > p->states) return 0;
    double t = ctx->seconds - m->ref_time;
    while (t < 0.0) t += GNSS_DAY_SECONDS;
    // The loop makes t nonnegative first, so fmod leaves it in [0, day).
    t = std::fmod(t, GNSS_DAY_SECONDS);
    const double a = t / (GNSS_DAY_SECONDS / (2.0 * GNSS_PI));
    uint64_t off = 0;
    for (uint64_t l = 0; l < m->layer_count; ++l) {
        KXMDL_GlobalIonoLayer* L = m->layers[l];
        if (!L) continue;
        if (off + L->coef_count > p->states) return 0;
        double unit[3], f = 1.0;
        iono_pierce_point(ctx->geometry->rcv, ctx->geometry->sv_pos, unit, &f, m->shell_radius, L->height);
        // Clamps to a pole when rounding puts unit[2] at or past ±1, where asin would fail.
        const double lat = std::fabs(unit[2]) >= 1.0 ? std::copysign(GNSS_PI / 2, unit[2]) : std::asin(unit[2]);
        double lon = std::atan2(unit[1], unit[0]) + a;
        lon = std::fmod(lon, 2.0 * GNSS_PI);
        if (lon < 0.0) lon += 2.0 * GNSS_PI;
        double* out = coefs + off;
        if (L->degree == 0) {
            if (L->coef_count >= 1) out[0] = f;
        } else {
            const int64_t nc = sph_num_coeffs(static_cast<int64_t>(L->degree), static_cast<int64_t>(L->order));
            if (nc <= 0 || static_cast<uint64_t>(nc) > L->coef_count ||
                sph_legendre(&L->legendre, static_cast<int64_t>(L->degree), static_cast<int64_t>(L->order), out,
                             L->order >= 1 ? out + L->cos_count : nullptr, GNSS_PI / 2 - lat, lon) != SPH_OK)
                return 0;
        }
        for (uint64_t i = 0; i < L->coef_count; ++i) out[i] *= f;
        off += L->coef_count;
    }
    *count = static_cast<int>(off);
    return 0;
}

int KXRowSatGlobalIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    return sat_iono_row(s, set, ctx, count, coefs, user, false);
}

int KXRowSatRegionalIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    return sat_iono_row(s, set, ctx, count, coefs, user, true);
}

// A single coefficient, the geometry's pierce factor. The set and model are not used.
int KXRowSiteSatIono(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (!ctx || !ctx->geometry) return 0;
    coefs[0] = ctx->geometry->ipp_factor;
    *count = 1;
    return 0;
}

// The reference is the pierce point of the vertical below the satellite: the satellite position
// scaled to the shell radius in km (6370 when the radius is below 1000) times 1000. !(r > 0) also
// rejects NaN.
int KXSatGlobalIonoRef(Eph_Gnss_Ctls* ephs, int gnss, int slot, const KXMDL_Model* m, int week, double seconds,
                       KXRefBlock* out) {
    const KXMDL_GlobalSVIono* b = KXMDL_GlobalSVIonoOf(m);
    if (!ephs || !b || gnss < 0 || gnss > 6) return -1;
    Eph_SvState st{};
    if (kx_eph_gnss_sv_state_geo_iode(ephs, gnss, slot + kFirstSat[gnss], 0xFFFFFFFFu, week, &st, seconds) != 0)
        return -1;
    const double r = gnss::norm3(st.pos);
    if (!(r > 0.0)) return -1;
    const double radius = b->shell_radius < 1000.0 ? 6370.0 : b->shell_radius;
    double below[3];
    for (int i = 0; i < 3; ++i) below[i] = st.pos[i] * radius * 1000.0 / r;
    store_ref(below, st, b->shell_radius, b->shell_height, week, seconds, out);
    return 0;
}

// The satellite state is taken as seen from the model's reference site, and the pierce point lies
// on that site's line of sight.
int KXSatRegionalIonoRef(Eph_Gnss_Ctls* ephs, int gnss, int slot, const KXMDL_Model* m, int week, double seconds,
                         KXRefBlock* out) {
    const KXMDL_RegionalSVIono* b = KXMDL_RegionalSVIonoOf(m);
    if (!ephs || !b || gnss < 0 || gnss > 6) return -1;
    Eph_SvState st{};
    if (kx_eph_gnss_sv_state_rcv_iode(ephs, gnss, slot + kFirstSat[gnss], 0xFFFFFFFFu, week, b->ref_xyz, seconds,
                                      &st) != 0)
        return -1;
    store_ref(b->ref_xyz, st, b->shell_radius, b->shell_height, week, seconds, out);
    return 0;
}

int KXSatGlobalIonoReRef(KXStates* s, uint32_t set, int week, void* params, void* model, double seconds) {
    return sat_reref(s, set, week, params, model, seconds, false);
}

int KXSatRegionalIonoReRef(KXStates* s, uint32_t set, int week, void* params, void* model, double seconds) {
    return sat_reref(s, set, week, params, model, seconds, true);
}

// Rewrites p(x) as the coefficients of p(x + u) along axis 1: a0 + a1·x becomes (a0 + a1·u) +
// a1·x. sat_reref passes minus the offset.
void KXShiftAxis1(KXStates* s, int64_t first, int n, double u) {
    axis_map(s, first, n, true, [&](int j, int i) { return binom(j, i) * std::pow(u, j - i); });
}

void KXShiftAxis2(KXStates* s, int64_t first, int n, double v) {
    axis_map(s, first, n, false, [&](int j, int i) { return binom(j, i) * std::pow(v, j - i); });
}

// Table entry (j, i) is the coefficient of x^i in T_j. Mapping each axis in turn converts the
// whole 2-D basis.
void KXChebyshevToPower(KXStates* s, int64_t first, int n) {
    const std::vector<double>& t = cheb_table(n, true);
    axis_map(s, first, n, true, [&](int j, int i) { return cheb_coef(t, j, i); });
    axis_map(s, first, n, false, [&](int j, int i) { return cheb_coef(t, j, i); });
}

// Uses the table of Chebyshev coefficients of x^j, the inverse direction.
void KXPowerToChebyshev(KXStates* s, int64_t first, int n) {
    const std::vector<double>& h = cheb_table(n, false);
    axis_map(s, first, n, true, [&](int j, int i) { return cheb_coef(h, j, i); });
    axis_map(s, first, n, false, [&](int j, int i) { return cheb_coef(h, j, i); });
}

// Rotation mixes only monomials of equal total degree, so each block k ≥ 1 is transformed on its
// own by a (k+1)×(k+1) matrix and the constant stays untouched. P, when present, goes through
// c_packsymtrans with the same matrix.
void KXRotatePolynomial(KXStates* s, int64_t first, int n, double theta) {
    const int64_t np = s->n ? *s->n : 0;
    if (first < 1 || first - 1 + ncoef(n) > np || theta == 0.0) return;
    const double c = std::cos(theta), sn = std::sin(theta);
    std::vector<double>& T = scratch(5);
    std::vector<double>& tmp = scratch(6);
    std::vector<double>& a = scratch(7);
    std::vector<double>& b = scratch(8);
    for (int k = 1; k <= n; ++k) {
        const int m = k + 1;
        T.assign(static_cast<size_t>(m) * m, 0.0);
        // Old monomial y^(k-j) x^j with x = c x' + s y', y = -s x' + c y'
        // (axes turned by -theta), re-expressed in the monomials
        // y'^(k-r) x'^r (column j, row r).
        for (int j = 0; j <= k; ++j) {
            const int e = k - j;
            a.assign(static_cast<size_t>(j + 1), 0.0);
            b.assign(static_cast<size_t>(e + 1), 0.0);
            // a[i] and b[l] are the coefficients of x'^i in the expansions of x^j and y^e, and
            // their product lands on x'^(i+l).
            for (int i = 0; i <= j; ++i) a[i] = binom(j, i) * std::pow(c, i) * std::pow(sn, j - i);
            for (int i = 0; i <= e; ++i) b[i] = binom(e, i) * std::pow(-sn, i) * std::pow(c, e - i);
            for (int i = 0; i <= j; ++i)
                for (int l = 0; l <= e; ++l) T[static_cast<size_t>(j) * m + i + l] += a[i] * b[l];
        }
        double* x = s->X + first - 1 + term(k, 0);
        // Copied because c_matmul writes its result into x.
        tmp.assign(x, x + m);
        c_matmul(m, m, 1, T.data(), tmp.data(), x);
        if (s->P) {
            tmp.resize(static_cast<size_t>(m));
            c_packsymtrans(static_cast<int>(np), s->P, static_cast<int>(first + term(k, 0)), m, T.data(), tmp.data());
        }
    }
}

namespace {

// Site coordinates of the site ionosphere: angles in units of 0.3 rad.
constexpr double kSiteIonoScale = 0.3;

// Moves the layers' coefficients with the site while the Earth turns under
// the Sun-fixed ionosphere, and records the new epoch in block B.
void site_iono_follow(KXStates* s, const KXStateSet* p, const KXMDL_SiteIono& m, const double site[3],
                      const KXObsContext* ctx) {
    // A repeat within 0.01 s does nothing. The first visit only records the epoch, and later
    // visits shift each layer by the site's own offset over dt, in 0.3 rad units.
    if (p->block_b_length < sizeof(KXSiteRefBlock) || !s->block_b) return;
    KXSiteRefBlock ref;
    std::memcpy(&ref, s->block_b + p->block_b_offset, sizeof ref);
    const double dt = seconds_between(ctx->week, ctx->seconds, ref.week, ref.seconds);
    if (ref.week != 0 && std::fabs(dt) <= 0.01) return;
    if (ref.week != 0 && p->first > 0) {
        double u = 0.0, v = 0.0;
        sph_relpos_rot(site, site, &u, &v, dt);
        u /= kSiteIonoScale;
        v /= kSiteIonoScale;
        int64_t first = p->first;
        // Layers lie end to end in the states. A degree 0 layer only advances first.
        for (uint32_t l = 0; l < m.layer_count; ++l) {
            const KXMDL_SiteIonoLayer& L = m.layers[l];
            if (L.degree > 0) {
                if (std::fabs(u) > 1e-6) KXShiftAxis1(s, first, int(L.degree), u);
                if (std::fabs(v) > 1e-6) KXShiftAxis2(s, first, int(L.degree), v);
            }
            first += L.coef_count;
        }
    }
    ref.week = static_cast<uint16_t>(ctx->week);
    ref.seconds = ctx->seconds;
    std::memcpy(s->block_b + p->block_b_offset, &ref, sizeof ref);
}

}  // namespace

// Site ionosphere row: the coefficients are first moved to this epoch. Then each layer gives
// either its pierce factor (degree 0) or the power basis about the site in 0.3 rad units, scaled
// by that factor, with layers end to end.
int KXRowSiteIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    const KXMDL_SiteIono* m = KXMDL_SiteIonoOf(static_cast<const KXMDL_Model*>(user));
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!m || !p || !ctx || !ctx->geometry || !ctx->receiver || m->coef_count > p->states) return 0;
    const double r = gnss::norm3(ctx->receiver->xyz);
    if (!(r > 0.0)) return 0;
    const double site[3] = {ctx->receiver->xyz[0] / r, ctx->receiver->xyz[1] / r, ctx->receiver->xyz[2] / r};
    site_iono_follow(s, p, *m, site, ctx);
    const double radius = m->shell_radius < 1000.0 ? 6370.0 : m->shell_radius;
    uint32_t off = 0;
    for (uint32_t l = 0; l < m->layer_count; ++l) {
        const KXMDL_SiteIonoLayer& L = m->layers[l];
        double unit[3], f = 1.0;
        // The return value can be ignored because geometry was checked above.
        pierce(ctx, m->shell_radius, L.height, unit, &f);
        if (static_cast<const KXMDL_Model*>(user)->type == 2) {
            const double half = L.thickness / 2.0, rh = radius + L.height;
            // Type 2 widens the factor for the layer thickness. The term vanishes at f = 1 and
            // grows with f.
            f += 0.5 * (std::pow(f, 5) - std::pow(f, 3)) * half * half / (rh * rh);
        }
        if (L.degree == 0) {
            coefs[off] = f;
        } else {
            double u = 0.0, v = 0.0;
            sph_relpos_rot(site, unit, &u, &v, 0.0);
            KXBasisPower(int(L.degree), u / kSiteIonoScale, v / kSiteIonoScale, f, coefs + off);
        }
        off += L.coef_count;
    }
    *count = static_cast<int>(off);
    return 0;
}
