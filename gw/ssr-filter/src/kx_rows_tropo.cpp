// Design rows of the troposphere states (regional polynomial model, site
// models with gradients), of the site coordinates and of the satellite-type
// and receiver antenna patterns.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gnss_base/geometry.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_model_funcs.h"

namespace {

// Fills design-matrix rows for troposphere, site-coordinate and antenna-pattern state sets. Each
// KXRow* function reads the observation's geometry, receiver and troposphere context and the model
// passed as user, writes into coefs and reports how many values it wrote through *count. The count
// stays 0 when an input is missing or the sizes do not fit, and the return value is always 0. The
// troposphere rows write through RowOut so nothing lands past the set's state count, and the
// regional rows turn any overflow into an empty row. The zenith hydrostatic and wet delays come
// from the last entries of the receiver model's dry and wet arrays, or are 0 without a model.
double zhd(const tropolib_ctx* t) { return t ? t->dry[TROPOLIB_NELEV - 1] : 0.0; }
double zwd(const tropolib_ctx* t) { return t ? t->wet[TROPOLIB_NELEV - 1] : 0.0; }

// Writes coefficients while the set has room for them.
struct RowOut {
    // Destination of the coefficients; put never writes at or beyond index limit.
    double* coefs;
    // Capacity in coefficients: the set's state count, or for site rows the smaller of that and
    // the model's state count.
    uint32_t limit;
    // Next index to write, and so the number written so far; it stops advancing at limit.
    uint32_t k = 0;
    // Set by the first value that did not fit. Later values are dropped too, so callers can tell a
    // truncated row from a full one.
    bool overflow = false;
    // Example: with limit 3, a fourth put leaves k at 3 and sets overflow.
    void put(double v) {
        if (k < limit)
            coefs[k++] = v;
        else
            overflow = true;
    }
};

// Unit vector of the point where the slant crosses a layer d metres away
// (horizontally) from the receiver.
void tropo_point(const KXObsContext* ctx, double d, double out[3]) {
    // Only the direction of the receiver position is used, as x/r below.
    const double* x = ctx->receiver->xyz;
    const double r = gnss::norm3(x);
    // The horizontal distance becomes an angle on a sphere of the WGS84 semi-major axis, and its
    // tangent is the displacement on the unit sphere's tangent plane. For example, d of π/4 times
    // that axis gives step 1, a point 45 degrees from the receiver's direction.
    const double step = std::tan(d / GNSS_WGS84_A);
    const double az = ctx->geometry->azim;
    // Displacement along the azimuth in the receiver's local frame (cos az first, sin az second),
    // rotated by the receiver's rot into the frame of xyz.
    const double local[3] = {step * std::cos(az), step * std::sin(az), 0.0};
    double e[3];
    c_mat3vec(ctx->receiver->rot, local, e);
    for (int i = 0; i < 3; ++i) out[i] = x[i] / r + e[i];
    // Normalising brings the displaced tip back onto the unit sphere, giving the crossing point's
    // direction.
    const double n = gnss::norm3(out);
    for (int i = 0; i < 3; ++i) out[i] /= n;
}

// Low-elevation terms of a regional model (both types).
void low_elevation(RowOut& o, uint64_t kind, uint64_t n_t, uint64_t n_h, double cutoff, const double* mapping,
                   double el, double t0, double dh_m) {
    // Height factor (dh_m/1000)^(i-1). It is 1 for the first height power, so a zero height
    // difference leaves that column at full weight.
    auto dh = [&](uint64_t i) { return std::pow(dh_m / 1000.0, static_cast<double>(i - 1)); };
    // Kind 1 ramps from 0 at the cutoff to full size at zero elevation: s is the part of the
    // cutoff still to descend, and g eases in as 1−cos(sπ/2). For example, cutoff 10° and
    // elevation 5° give s 0.5, g about 0.293, and a first term of t0·0.146.
    if (kind == 1) {
        const double c = cutoff;
        const bool below = c > el;
        const double s = below ? (c - el) / c : 0.0;
        const double g = below ? 1.0 - std::cos(s * GNSS_PI / 2) : 0.0;
        // All n_h·n_t columns are written, as zeros above the cutoff, so the column layout does
        // not depend on elevation. Height power is the outer loop and elevation power the inner.
        for (uint64_t i = 1; i <= n_h; ++i)
            for (uint64_t j = 1; j <= n_t; ++j)
                o.put(below ? t0 * g * s * std::pow(std::max(s, 1e-20), static_cast<double>(j - 1)) * dh(i) : 0.0);
    } else if (kind == 2) {
        // Kind 2 uses the site mapping at the zenith angle. Its three components fill the first
        // three elevation columns of each height power, and all other columns stay zero, as does
        // everything when no mapping is given.
        double m[3] = {0, 0, 0};
        if (mapping) KXMDL_EvalSiteTropoMapping(mapping, m, GNSS_PI / 2 - el);
        for (uint64_t i = 1; i <= n_h; ++i)
            for (uint64_t j = 0; j < n_t; ++j) o.put(j < 3 ? m[j] * t0 * dh(i) : 0.0);
    }
}

}  // namespace

// Cotangent clamped at both ends: below 0.001 rad a fixed large value replaces the growing one,
// and at or beyond about π/2 the result is 0.
double KXCotElevation(double el) {
    if (el < 0.001) return 999.9996666666443;
    if (el > 1.5707963) return 0.0;
    return 1.0 / std::tan(el);
}

// Types 1 and 2 scale the cotangent by the wet or hydrostatic slant part over the matching zenith
// delay. Type 3 is a closed form that is 0 at zenith. Type 4 divides c by element 2 of the wet
// zenith change and by 1000. Any other type gives cos(el) times the square of the wet
// slant-to-zenith ratio.
double KXTropoGradientMap(int type, double el, double a, double b, double c, const tropolib_ctx* t) {
    switch (type) {
        case 1: return KXCotElevation(el) * b / zwd(t);
        case 2: return KXCotElevation(el) * a / zhd(t);
        case 3: return el > 1.570796326 ? 0.0 : 1.0 / (std::sin(el) * std::tan(el) + 0.0032);
        case 4: return c / (t ? t->zen_wet_change[2] : 0.0) / 1000.0;
        default: {
            const double q = b / zwd(t);
            return std::cos(el) * q * q;
        }
    }
}

// model->type picks the row layout and the site block's state_count picks its variant. Example for
// type 4: with N 7 it writes H, W, m·cos az, m·sin az, m and the two m²/300 terms, seven columns;
// with N 6 it merges H and W into one column, six in all.
int KXRowSiteTropo(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    const auto* model = static_cast<const KXMDL_Model*>(user);
    const KXMDL_SiteTropo* b = KXMDL_SiteTropoOf(model);
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!b || !p || !ctx || !ctx->geometry || !ctx->tropo) return 0;
    const KXObsTropo& tr = *ctx->tropo;
    const tropolib_ctx* tc = ctx->rcv_model;
    const double el = ctx->geometry->elev, az = ctx->geometry->azim;
    const double H = tr.hydro, W = tr.wet, c = KXCotElevation(el);
    const uint32_t N = b->state_count;
    const int gopt = static_cast<int>(b->mapping_type);
    // One gradient mapping value, kind from mapping_type, shared by types 3, 4, 6, 7 and the bit-0
    // extra column.
    const double m = KXTropoGradientMap(gopt, el, H, W, tr.d2, tc);
    const double ca = std::cos(az), sa = std::sin(az);
    RowOut o{coefs, std::min(N, p->states)};
    const uint32_t type = model->type;
    switch (type) {
        // Total delay; N 3 adds two horizontal terms, the summed slant parts over the summed
        // element-2 zenith changes of the receiver model.
        case 0:
            o.put(H + W);
            if (N == 3) {
                const double den = tc ? tc->zen_dry_change[2] + tc->zen_wet_change[2] : 0.0;
                o.put((tr.d1 + tr.d2) / den * ca / 1000.0);
                o.put((tr.d1 + tr.d2) / den * sa / 1000.0);
            }
            break;
        // Fewer than three states give only separate hydrostatic and wet columns. Otherwise
        // H·cot·cos az and H·cot·sin az follow H, and N 6 adds the same pair for W.
        case 1:
            if (N < 3) {
                o.put(H);
                o.put(W);
            } else {
                o.put(H), o.put(H * c * ca), o.put(H * c * sa), o.put(W);
                if (N == 6) o.put(W * c * ca), o.put(W * c * sa);
            }
            break;
        // N 3 or 5 gives one combined delay column and other counts give separate ones; the
        // gradient pair follows either way.
        case 3:
            if (N == 3 || N == 5)
                o.put(H + W);
            else
                o.put(H), o.put(W);
            o.put(m * ca), o.put(m * sa);
            break;
        case 4:
            if (N == 4 || N == 6)
                o.put(H + W);
            else
                o.put(H), o.put(W);
            o.put(m * ca), o.put(m * sa), o.put(m);
            if (N == 6 || N == 7) o.put(m * m / 300.0 * ca), o.put(m * m / 300.0 * sa);
            break;
        // Thirteen columns: the wet delay, then six azimuth nodes of an upper band and six of a
        // lower band. Each node is weighted by the wet slant-to-zenith ratio v times the spline
        // and elevation weights.
        case 5: {
            double nodes[13] = {};
            nodes[0] = W;
            const double v = W / zwd(tc);
            const double el_deg = el * GNSS_RAD_TO_DEG;
            // Azimuth is wrapped into [0, 360) degrees for the periodic spline over 6 nodes spaced
            // 60 degrees apart.
            double az_deg = std::fmod(az * GNSS_RAD_TO_DEG, 360.0);
            if (az_deg < 0) az_deg += 360.0;
            int idx[4];
            double w[4];
            const int used = bspline3_periodic(6, idx, w, az_deg, 60.0);
            for (int i = 0; i < used; ++i) {
                if (idx[i] < 0 || idx[i] >= 6) continue;
                // At 45° and above only the upper band is weighted, falling to 0 at zenith. Below
                // 45° the weight is split; for example, at 30° two thirds go to the upper node and
                // one third to the lower.
                if (el_deg >= 45.0) {
                    nodes[1 + idx[i]] += w[i] * (90.0 - el_deg) / 45.0 * v;
                } else {
                    nodes[1 + idx[i]] += w[i] * el_deg / 45.0 * v;
                    nodes[7 + idx[i]] += w[i] * (45.0 - el_deg) / 45.0 * v;
                }
            }
            // All thirteen go through put, so a smaller set keeps only the leading columns.
            for (double x : nodes) o.put(x);
            break;
        }
        // Types 6 and 7 add the gradient pair only when a mapping type is set.
        case 6:
            o.put(W);
            if (gopt) o.put(m * ca), o.put(m * sa);
            break;
        case 7:
            o.put(H), o.put(W);
            if (gopt) o.put(m * ca), o.put(m * sa);
            break;
        // An unknown type writes nothing and leaves *count at 0.
        default: return 0;
    }
    const uint32_t flags = b->extra_flags;
    // Bit 0 adds m/1000 only for layouts that have no gradient pair built from m.
    const bool bit0_applies = type == 0 || type == 1 || type == 5 || ((type == 6 || type == 7) && gopt == 0);
    if ((flags & 1) && bit0_applies) o.put(m / 1000.0);
    // Bits 1 to 3 each add one mapping component times the total slant delay, in bit order. For
    // example, flags 0xA add the mv[0] and mv[2] columns.
    if (flags & 0xE) {
        double mv[3] = {0, 0, 0};
        if (b->mapping) KXMDL_EvalSiteTropoMapping(b->mapping, mv, GNSS_PI / 2 - el);
        for (int i = 0; i < 3; ++i)
            if (flags & (2u << i)) o.put(mv[i] * (H + W));
    }
    *count = static_cast<int>(o.k);
    return 0;
}

// Row of the three site coordinates. The local vector is the negated line-of-sight direction from
// elevation and azimuth, plus t_north, t_east and t_up, plus a k/range term along the elevation's
// perpendicular; it is then rotated by the receiver's rot. Exactly three coefficients are written
// and the store and set are not read.
int KXRowSitePos(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (!ctx || !ctx->geometry || !ctx->receiver || !ctx->tropo) return 0;
    const double el = ctx->geometry->elev, az = ctx->geometry->azim, rho = ctx->geometry->range;
    const KXObsTropo& t = *ctx->tropo;
    // Without a positive range the k term is dropped instead of dividing by zero.
    const double kr = rho > 0.0 ? t.k / rho : 0.0;
    const double ce = std::cos(el), se = std::sin(el), ca = std::cos(az), sa = std::sin(az);
    const double local[3] = {t.t_north - ce * ca + se * ca * kr, t.t_east - ce * sa + se * sa * kr,
                             t.t_up - se - ce * kr};
    c_mat3vec(ctx->receiver->rot, local, coefs);
    *count = 3;
    return 0;
}

// Regional row, block form: hydrostatic and wet polynomial blocks, then low-elevation terms. Each
// block has one group per height power i from 0 to mh, holding (n+1)(n+2)/2 horizontal
// coefficients scaled by the slant part times dz^i. For example, n 2 and mh 1 give two groups of
// six, twelve columns.
int KXRowRegionalTropo(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    const KXMDL_RegionalTropo4* b = KXMDL_RegionalTropo4Of(static_cast<const KXMDL_Model*>(user));
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!b || !p || !ctx || !ctx->geometry || !ctx->receiver || !ctx->tropo) return 0;
    const KXObsTropo& tr = *ctx->tropo;
    RowOut o{coefs, p->states};
    const double h = ctx->receiver->ell[2];
    // A zero height_scale makes dz 0, so only the i = 0 group is non-zero.
    const double dz = b->height_scale != 0.0 ? (h - b->ref_height) / b->height_scale : 0.0;
    // Evaluates one block at the point where the slant has gone the horizontal distance cross.
    auto part = [&](uint32_t n, uint32_t mh, double cross, double scale) {
        double x = 0.0, y = 0.0;
        // Horizontal offsets matter only for n > 0; with n 0 each height power is one column.
        if (n > 0) {
            double pt[3];
            tropo_point(ctx, cross, pt);
            sph_relpos(b->ref_dir, pt, &x, &y);
            // Offsets from ref_dir are rescaled by 6370 over horiz_scale, or zeroed when that
            // scale is 0.
            const double k = b->horiz_scale != 0.0 ? 6370.0 / b->horiz_scale : 0.0;
            x *= k;
            y *= k;
        }
        const uint32_t nc = (n + 1) * (n + 2) / 2;
        for (uint32_t i = 0; i <= mh; ++i) {
            const double f = scale * std::pow(dz, static_cast<double>(i));
            if (n == 0) {
                o.put(f);
                continue;
            }
            // The basis routine writes a whole group straight into coefs, so the group must fit
            // completely; otherwise overflow is set and the block stops.
            if (o.k + nc > o.limit) {
                o.overflow = true;
                return;
            }
            if (b->basis == 1)
                KXBasisPower(static_cast<int>(n), x, y, f, coefs + o.k);
            else
                KXBasisChebyshev(static_cast<int>(n), x, y, f, coefs + o.k);
            o.k += nc;
        }
    };
    // The order hydrostatic, wet, then low-elevation fixes the column layout; part_flags can leave
    // either block out.
    if (b->part_flags & 1) part(b->nh, b->mh, tr.hydro_cross, tr.hydro);
    if (b->part_flags & 2) part(b->nw, b->mw, tr.wet_cross, tr.wet);
    low_elevation(o, b->elev_kind, b->elev_count, b->height_powers, b->cutoff, b->mapping, ctx->geometry->elev, tr.t0,
                  h - b->ref_height);
    *count = o.overflow ? 0 : static_cast<int>(o.k);
    return 0;
}

// Great-circle destination on a sphere of the WGS84 semi-major axis: distance d from lat, lon
// along az. For example, lat 0, az 0 and d of 0.1 times the axis give lat 0.1 rad with lon
// unchanged. The longitude is not wrapped.
void KXSphereDestination(double lat, double lon, double d, double az, double* lat_out, double* lon_out) {
    const double delta = d / GNSS_WGS84_A;
    const double sl = std::sin(lat), cl = std::cos(lat), sd = std::sin(delta), cd = std::cos(delta);
    // The clamp keeps rounding from pushing the sine past ±1, where asin would give NaN.
    const double s2 = std::clamp(sl * cd + cl * sd * std::cos(az), -1.0, 1.0);
    *lat_out = std::asin(s2);
    *lon_out = lon + std::atan2(std::sin(az) * sd * cl, cd - sl * s2);
}

namespace {

// Returns 0 for a zero divisor; the polynomial row uses it for every scale it reads from the
// model.
double ratio(double a, double b) { return b != 0.0 ? a / b : 0.0; }

// Scaled north and east offsets of a point from the model's reference.
void poly_offsets(const KXMDL_RegionalTropoOld* b, double lat, double lon, double scale, double* dn, double* de) {
    constexpr double kRadius = 6378135.0;
    double dlon = lon - b->ref_lon;
    // remainder wraps the longitude difference into [−π, π], so a reference near the antimeridian
    // still gives a small east offset.
    dlon = std::remainder(dlon, 2.0 * GNSS_PI);
    *dn = ratio((lat - b->ref_lat) * kRadius, scale);
    *de = ratio(dlon * std::cos(b->ref_lat) * kRadius, scale);
}

// n 0 gives 1 even for x 0, which makes each polynomial's constant term 1.
double ipow(double x, uint64_t n) {
    double r = 1.0;
    for (uint64_t i = 0; i < n; ++i) r *= x;
    return r;
}

// dN^l dE^m and its derivative along the azimuth.
struct PolyTerm {
    double value;
    double slope;
};
// The slope is the north derivative times cos az plus the east derivative times sin az. For
// example, l 2 and m 1 give dn²·de and 2·dn·de·cos az + dn²·sin az.
PolyTerm poly_term(double dn, double de, uint64_t l, uint64_t m, double ca, double sa) {
    const double v = ipow(dn, l) * ipow(de, m);
    const double d_n = l ? double(l) * ipow(dn, l - 1) * ipow(de, m) : 0.0;
    const double d_e = m ? double(m) * ipow(dn, l) * ipow(de, m - 1) : 0.0;
    return {v, d_n * ca + d_e * sa};
}

}  // namespace

// Regional row, older polynomial form: K height powers, each with G×H terms dn^l·de^m in order k,
// l, m. Each term gets a hydrostatic and wet pair when bit 0 of component_word is set, and one
// total-delay column otherwise. For example, G 2, H 2, K 1 with pairs gives 8 polynomial columns.
int KXRowRegionalTropoPoly(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    const KXMDL_RegionalTropoOld* b = KXMDL_RegionalTropoOldOf(static_cast<const KXMDL_Model*>(user));
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!b || !p || !ctx || !ctx->geometry || !ctx->receiver || !ctx->tropo) return 0;
    const uint64_t states = p->states;
    const uint64_t G = b->size_g, H = b->size_h, K = b->size_k;
    const bool pairs = b->component_word & 1;
    // Sizes come from outside: the polynomial part and the further states
    // must fit the set, otherwise the row is empty.
    if (G == 0 || H == 0 || K == 0 || G > states || H > states || K > states) return 0;
    const uint64_t gh = G * H;
    const uint64_t poly = gh * K * (pairs ? 2 : 1);
    if (gh > states || poly > states) return 0;
    // end is the first column after the polynomial part and any further states; low-elevation
    // terms start there.
    uint64_t end = poly;
    if (b->extra_flag) {
        // Written as a subtraction so the check of extra_start + gh − 1 against states cannot
        // overflow.
        if (b->extra_start > states || gh - 1 > states - b->extra_start) return 0;
        end = std::max(end, b->extra_start + gh - 1);
    }
    // Zeroed first because the further states are added with +=, and columns between the
    // polynomial part and them are never otherwise written.
    std::fill(coefs, coefs + end, 0.0);

    const KXObsTropo& tr = *ctx->tropo;
    const tropolib_ctx* tc = ctx->rcv_model;
    const double el = ctx->geometry->elev, az = ctx->geometry->azim;
    const double ca = std::cos(az), sa = std::sin(az), cot = KXCotElevation(el);
    const double* ell = ctx->receiver->ell;
    const double dh_m = ell[2] - b->ref_height;
    // Height offset scaled by the model's hydrostatic and wet height scales, values[2] and
    // values[4].
    const double dz_h = ratio(dh_m, b->values[2]), dz_w = ratio(dh_m, b->values[4]);
    double dn_h, de_h, dn_w, de_w;
    // Below 2, each component is evaluated where its slant crosses its layer, hydro_cross or
    // wet_cross along the azimuth; otherwise both are evaluated at the receiver.
    if (b->component_word < 2) {
        double lat, lon;
        KXSphereDestination(ell[0], ell[1], tr.hydro_cross, az, &lat, &lon);
        poly_offsets(b, lat, lon, b->values[1], &dn_h, &de_h);
        KXSphereDestination(ell[0], ell[1], tr.wet_cross, az, &lat, &lon);
        poly_offsets(b, lat, lon, b->values[3], &dn_w, &de_w);
    } else {
        poly_offsets(b, ell[0], ell[1], b->values[1], &dn_h, &de_h);
        poly_offsets(b, ell[0], ell[1], b->values[3], &dn_w, &de_w);
    }
    // Gradient form: the slant's horizontal reach, as the change of the
    // zenith delay over the displaced position relative to the zenith delay.
    const double zh = zhd(tc), zw = zwd(tc);
    const double gh_h = tc ? ratio(tc->zen_dry_change[2], zh) : 0.0;
    const double gh_w = tc ? ratio(tc->zen_wet_change[2], zw) : 0.0;
    const double gh_t = tc ? ratio(tc->zen_dry_change[2] + tc->zen_wet_change[2], zh + zw) : 0.0;
    // With extra_flag the gradient terms go to separate states; without it they are folded into
    // each polynomial column.
    const bool gradient = b->spare_word != 0;

    // For pairs, column 2·((k·G + l)·H + m) holds the hydrostatic part and the next column the wet
    // part.
    uint64_t i = 0;
    for (uint64_t k = 0; k < K; ++k) {
        const double fz_h = ipow(dz_h, k), fz_w = ipow(dz_w, k);
        for (uint64_t l = 0; l < G; ++l)
            for (uint64_t m = 0; m < H; ++m) {
                const PolyTerm th = poly_term(dn_h, de_h, l, m, ca, sa);
                if (pairs) {
                    const PolyTerm tw = poly_term(dn_w, de_w, l, m, ca, sa);
                    double ch = th.value * fz_h * tr.hydro, cw = tw.value * fz_w * tr.wet;
                    if (gradient && !b->extra_flag) {
                        ch += th.slope * fz_h * tr.hydro * cot * gh_h;
                        cw += tw.slope * fz_w * tr.wet * cot * gh_w;
                    }
                    coefs[i++] = ch;
                    coefs[i++] = cw;
                } else {
                    double c = th.value * fz_h * tr.t0;
                    if (gradient && !b->extra_flag) c += th.slope * fz_h * tr.t0 * cot * gh_t;
                    coefs[i++] = c;
                }
                // One further state per horizontal term but the constant.
                if (gradient && b->extra_flag && l + m > 0)
                    coefs[b->extra_start + l * H + m - 1] += th.slope * fz_h * ratio(tr.hydro, zh) * cot;
            }
    }
    // RowOut resumes at end, so low-elevation terms follow the polynomial and further states and
    // share the set's limit.
    RowOut o{coefs, p->states};
    o.k = static_cast<uint32_t>(end);
    low_elevation(o, b->elev_kind, b->elev_count, b->height_powers, b->cutoff, b->mapping, el, tr.t0, dh_m);
    *count = o.overflow ? 0 : static_cast<int>(o.k);
    return 0;
}

// Row of node_count columns, all zero except up to four clamped cubic B-spline weights at nodes
// spaced node_spacing apart, with nadir angle and spacing both in degrees. The count is always
// node_count, so the row width does not depend on the angle.
int KXRowSatTypeAntenna(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    const KXMDL_SatTypeAntenna* m = KXMDL_SatTypeAntennaOf(static_cast<const KXMDL_Model*>(user));
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!m || !p || !ctx || !ctx->geometry || m->node_count > p->states) return 0;
    const uint32_t n = m->node_count;
    // Cleared first because the weights are added with +=.
    for (uint32_t i = 0; i < n; ++i) coefs[i] = 0.0;
    int idx[4];
    double w[4];
    const int used =
        bspline3_clamped(idx, w, ctx->geometry->nadir * GNSS_RAD_TO_DEG, m->node_spacing * GNSS_RAD_TO_DEG);
    for (int k = 0; k < used; ++k)
        if (idx[k] >= 0 && uint32_t(idx[k]) < n) coefs[idx[k]] += w[k];
    *count = static_cast<int>(n);
    return 0;
}

// The set definition picks the values: sub_category 7 with sub-sub-category 0 gives pcv, 7 with
// another gives pcv2 scaled by the carrier offset, and 8 gives gdv. Any other definition writes
// nothing.
int KXRowAntenna(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    const KXMDL_ReceiverAntenna* m = KXMDL_ReceiverAntennaOf(static_cast<const KXMDL_Model*>(user));
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!m || !p || !ctx) return 0;
    const KXStateDef& d = s->defs[p->definition];
    const double* values = nullptr;
    uint32_t n = 0;
    double scale = 1.0;
    if (d.sub_category == 7 && d.sub_sub_category == 0) {
        values = m->pcv;
        n = m->pcv_count;
    } else if (d.sub_category == 7) {
        // The part of the pattern that follows the carrier's offset from
        // channel 0; the same carrier, and so zero, for a system without
        // frequency channels. A GLONASS satellite whose channel is not known
        // has no carrier to offset: the set does not enter.
        const double fk = GnssCarrierHz(ctx->gnss, 0, ctx->frq_channel);
        const double f0 = GnssCarrierHz(ctx->gnss, 0, 0);
        // A zero carrier from GnssCarrierHz for either channel leaves the set out.
        if (fk == 0.0 || f0 == 0.0) return 0;
        values = m->pcv2;
        n = m->pcv2_count;
        // For example, carriers 562500 Hz apart give a scale of 0.005625.
        scale = (fk - f0) / 1e8;
    } else if (d.sub_category == 8) {
        values = m->gdv;
        n = m->gdv_count;
    }
    // A pattern longer than the set is not written at all.
    if (!values || n > p->states) return 0;
    for (uint32_t i = 0; i < n; ++i) coefs[i] = values[i] * scale;
    *count = static_cast<int>(n);
    return 0;
}
