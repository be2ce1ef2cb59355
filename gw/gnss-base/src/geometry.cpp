// Geometric and numerical helper functions.
#include "gnss_base/geometry.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"

namespace {

constexpr double kTwoPi = 2.0 * GNSS_PI;
// One full turn per 86400 s: rotate_z turns by t / kSecPerRad radians, e.g. t = 21600 s gives
// pi/2.
constexpr double kSecPerRad = 13750.987083139758;  // 86400 / 2pi

inline double clamp1(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }

// Turns p about Z by t seconds of Earth-like rotation (counter-clockwise from +Z).
void rotate_z(const double p[3], double t, double out[3]) {
    if (t == 0.0) {
        std::memcpy(out, p, 3 * sizeof(double));
        return;
    }
    const double a = t / kSecPerRad;
    const double c = std::cos(a), s = std::sin(a);
    const double r[3] = {c * p[0] - s * p[1], s * p[0] + c * p[1], p[2]};
    std::memcpy(out, r, sizeof r);
}

// East unit vector at the reference direction; +Y for a direction on the Z axis.
void east_of(const double r[3], double e[3]) {
    const double h = std::sqrt(r[0] * r[0] + r[1] * r[1]);
    if (h > 0.0) {
        e[0] = -r[1] / h;
        e[1] = r[0] / h;
    } else {
        e[0] = 0.0;
        e[1] = 1.0;
    }
    e[2] = 0.0;
}

inline int pk(int i, int j) { return j * (j + 1) / 2 + i; }

double wrap2_pi(double a) {
    a = std::fmod(a, kTwoPi);
    return a < 0.0 ? a + kTwoPi : a;
}

}  // namespace

// Intersects the ray from rcv towards sat with a sphere of radius R (earth_radius_km, or 6370 km
// when it is below 1000, plus height_km). unit gets the pierce point divided by R, and slant gets
// the inverse cosine of the ray's angle to the radial there. If the ray has zero length or misses
// the sphere, unit stays the receiver direction and slant stays 1.
void iono_pierce_point(const double rcv[3], const double sat[3], double unit[3], double* slant, double earth_radius_km,
                       double height_km) {
    const double r0 = gnss::norm3(rcv);
    for (int i = 0; i < 3; ++i) unit[i] = r0 > 0.0 ? rcv[i] / r0 : 0.0;
    if (slant) *slant = 1.0;
    const double f[3] = {sat[0] - rcv[0], sat[1] - rcv[1], sat[2] - rcv[2]};
    const double h = gnss::norm3(f);
    if (h == 0.0) return;
    const double R = ((earth_radius_km < 1000.0 ? 6370.0 : earth_radius_km) + height_km) * 1000.0;
    // Let u be the distance along the unit ray. Then |rcv + u f/h|^2 = R^2 gives u^2 + 2du + r0^2
    // - R^2 = 0, whose outward root is sqrt(m) - d. Example: a receiver at radius R - 350 km
    // looking at the zenith has d = r0 and m = R^2, so u = 350 km and slant = 1.
    const double d = gnss::dot3(f, rcv) / h;
    const double m = d * d + R * R - r0 * r0;
    if (m < 0.0) return;
    const double s = (std::sqrt(m) - d) / h;
    for (int i = 0; i < 3; ++i) unit[i] = (rcv[i] + s * f[i]) / R;
    if (slant) *slant = 1.0 / (gnss::dot3(unit, f) / h);
}

// r and p are unit directions. across is the angle of p out of the meridian plane of r, positive
// east. along is the angle from r to p's projection in that plane, positive towards +Z. When the
// projection lies beyond the Z axis, along is taken over the pole and kept no larger than pi.
void sph_relpos(const double r[3], const double p[3], double* along, double* across) {
    double e[3];
    east_of(r, e);
    const double pe = gnss::dot3(p, e);
    if (across) *across = std::asin(clamp1(pe));
    double q[3] = {p[0] - pe * e[0], p[1] - pe * e[1], p[2] - pe * e[2]};
    const double qn = gnss::norm3(q);
    if (qn > 0.0)
        for (double& v : q) v /= qn;
    const double cr = std::acos(clamp1(r[2]));
    const double cq = std::acos(clamp1(q[2]));
    double a;
    if (q[0] * r[0] + q[1] * r[1] >= 0.0) {
        a = cr - cq;
    } else {
        // Example: r on the equator (colatitude 90 deg) and q at colatitude 10 deg beyond the pole
        // give 100 deg. At colatitude 170 deg beyond the pole, the sum of 260 deg becomes -100
        // deg.
        a = cr + cq;
        if (a > GNSS_PI) a -= kTwoPi;
    }
    if (along) *along = a;
}

void sph_relpos_rot(const double r[3], const double p[3], double* along, double* across, double t) {
    double pr[3];
    rotate_z(p, t, pr);
    sph_relpos(r, pr, along, across);
}

// Stereographic projection onto the plane tangent at r. After p is turned by t, k = 2 scale / (1 +
// r.p), and north and east are k times p's components along r x e and along e. The north value is
// also returned.
double stereo_relpos_rot(const double r[3], const double p[3], double* north, double* east, double t, double scale) {
    double pr[3], e[3], n[3];
    rotate_z(p, t, pr);
    east_of(r, e);
    gnss::cross3(r, e, n);
    const double k = scale * 2.0 / (1.0 + gnss::dot3(r, pr));
    const double no = k * gnss::dot3(n, pr);
    if (north) *north = no;
    if (east) *east = k * gnss::dot3(e, pr);
    return no;
}

// t[0] and t[1] are always written, so t needs max(n, 1) + 1 elements.
void cheb_t(int n, double* t, double x) {
    t[0] = 1.0;
    t[1] = x;
    for (int k = 2; k <= n; ++k) t[k] = 2.0 * x * t[k - 1] - t[k - 2];
}

void cheb_td(int n, double* t, double* dt, double x) {
    t[0] = 1.0;
    t[1] = x;
    dt[0] = 0.0;
    dt[1] = 1.0;
    for (int k = 2; k <= n; ++k) {
        t[k] = 2.0 * x * t[k - 1] - t[k - 2];
        dt[k] = 2.0 * x * dt[k - 1] + 2.0 * t[k - 1] - dt[k - 2];
    }
}

// Evaluates m Chebyshev series of degree n at one x, with first and second derivatives. coefs[s]
// holds n+1 coefficients, and the basis is computed once for all series. Any n of 1 or below is
// handled directly as a straight line or a constant.
void cheb_eval_multi(int n, int m, const double* const* coefs, double* val, double* d1, double* d2, double x) {
    if (m <= 0) return;
    if (n <= 1) {
        for (int s = 0; s < m; ++s) {
            const double c1 = n == 1 ? coefs[s][1] : 0.0;
            val[s] = coefs[s][0] + c1 * x;
            d1[s] = c1;
            d2[s] = 0.0;
        }
        return;
    }
    // Orders the orbit and clock fits use fit on the stack; larger ones
    // take the heap. Same arithmetic either way.
    constexpr int kStackTerms = 32;
    double stack_terms[3][kStackTerms];
    std::vector<double> heap_terms;
    double* t = stack_terms[0];
    double* dt = stack_terms[1];
    double* ddt = stack_terms[2];
    if (n + 1 > kStackTerms) {
        heap_terms.resize(3 * (static_cast<size_t>(n) + 1));
        t = heap_terms.data();
        dt = t + n + 1;
        ddt = dt + n + 1;
    }
    cheb_td(n, t, dt, x);
    ddt[0] = ddt[1] = 0.0;
    for (int k = 2; k <= n; ++k) ddt[k] = 4.0 * dt[k - 1] + 2.0 * x * ddt[k - 1] - ddt[k - 2];
    for (int s = 0; s < m; ++s) {
        double v = 0.0, a = 0.0, b = 0.0;
        for (int k = 0; k <= n; ++k) {
            v += coefs[s][k] * t[k];
            a += coefs[s][k] * dt[k];
            b += coefs[s][k] * ddt[k];
        }
        val[s] = v;
        d1[s] = a;
        d2[s] = b;
    }
}

// Column k of the pk-packed triangle gets the power coefficients of T(k): tri[pk(j, k)] multiplies
// x^j. It is built from T(k) = 2x T(k-1) - T(k-2); e.g. column 2 becomes (-1, 0, 2), that is 2x^2
// - 1. tri needs (n+1)(n+2)/2 entries.
void cheb_powcoefs(int n, double* tri) {
    if (n < 0) return;
    std::memset(tri, 0, sizeof(double) * (n + 1) * (n + 2) / 2);
    tri[0] = 1.0;
    if (n >= 1) tri[pk(1, 1)] = 1.0;
    for (int k = 2; k <= n; ++k)
        for (int j = 0; j <= k; ++j) {
            double v = j >= 1 ? 2.0 * tri[pk(j - 1, k - 1)] : 0.0;
            if (j <= k - 2) v -= tri[pk(j, k - 2)];
            tri[pk(j, k)] = v;
        }
}

// Column k holds the Chebyshev coefficients of x^k, with tri[pk(j, k)] multiplying T(j). Each
// column is the previous one multiplied by x. Example: column 1 is T1, and x T1 = (T2 + T0)/2
// makes column 2 equal (0.5, 0, 0.5).
void cheb_powcoefs_half(int n, double* tri) {
    if (n < 0) return;
    std::memset(tri, 0, sizeof(double) * (n + 1) * (n + 2) / 2);
    tri[0] = 1.0;
    for (int k = 1; k <= n; ++k) {
        // x * T0 = T1; x * Tj = (T(j+1) + T(j-1)) / 2.
        tri[pk(1, k)] += tri[pk(0, k - 1)];
        for (int j = 1; j <= k - 1; ++j) {
            const double c = tri[pk(j, k - 1)];
            tri[pk(j + 1, k)] += 0.5 * c;
            tri[pk(j - 1, k)] += 0.5 * c;
        }
    }
}

namespace {
// Packs the pairs (i, j) with i + j <= n by total degree: (0,0)=0, (0,1)=1, (1,0)=2, (0,2)=3,
// (1,1)=4, (2,0)=5.
int pk2(int i, int j) { return (i + j) * (i + j + 1) / 2 + i; }
}  // namespace

// Applies the pk-packed upper-triangular A to the first index of a pk2-packed 2-D coefficient set:
// out(i, j) = sum of A(i, k) in(k, j), with k limited so that k + j stays within n. With the
// cheb_powcoefs table as A, Chebyshev coefficients in the first variable become power
// coefficients.
void cheb2d_pow_first(int n, const double* in, double* out, const double* A) {
    for (int i = 0; i <= n; ++i)
        for (int j = 0; i + j <= n; ++j) {
            double w = 0.0;
            for (int k = i; k <= n - j; ++k) w += in[pk2(k, j)] * A[pk(i, k)];
            out[pk2(i, j)] = w;
        }
}

void cheb2d_pow_second(int n, const double* in, double* out, const double* A) {
    for (int i = 0; i <= n; ++i)
        for (int a = 0; i + a <= n; ++a) {
            double p = 0.0;
            for (int k = a; k <= n - i; ++k) p += in[pk2(i, k)] * A[pk(a, k)];
            out[pk2(i, a)] = p;
        }
}

// Column k holds the coefficients of (y + x)^k in powers of y: tri[pk(j, k)] = C(k, j) x^(k-j).
// The binomial is stepped by C(k, j+1) = C(k, j)(k-j)/(j+1). Example: k = 2 and x = 3 give (9, 6,
// 1).
void poly_shift_coefs(int n, double* tri, double x) {
    for (int k = 0; k <= n; ++k) {
        double binom = 1.0;  // C(k, j)
        for (int j = 0; j <= k; ++j) {
            tri[pk(j, k)] = binom * std::pow(x, k - j);
            binom = binom * (k - j) / (j + 1);
        }
    }
}

void poly_scale_packed(int n, const double* src, double* dst, double x) {
    for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= k; ++j) dst[pk(j, k)] = src[pk(j, k)] * std::pow(x, k - j);
}

// C = A * S' * B, where S' is S with entry (j, k) scaled by x^(k-j); all three are (n+1) x (n+1)
// and pk-packed. The first product is formed in place in tmp, which c_trimul's column order
// allows. Returns 23001 if tmp cannot be allocated.
int poly_shift_packed(int n, const double* A, const double* B, const double* S, double* C, double x) {
    if (n < 0) return 0;
    const size_t len = static_cast<size_t>(n + 1) * (n + 2) / 2;
    auto* tmp = static_cast<double*>(std::malloc(len * sizeof(double)));
    if (!tmp) return 23001;
    poly_scale_packed(n, S, tmp, x);
    c_trimul(n + 1, tmp, B, tmp);
    c_trimul(n + 1, A, tmp, C);
    std::free(tmp);
    return 0;
}

// Uniform cubic B-spline on [0, 4], zero outside. At the knots 1, 2 and 3 it takes 1/6, 4/6 and
// 1/6, and the four shifted weights at any offset sum to 1.
double bspline3(double x) {
    if (x < 0.0 || x > 4.0) return 0.0;
    if (x <= 1.0) return x * x * x / 6.0;
    if (x <= 2.0) {
        const double u = x - 1.0;
        return (3.0 * (u + u * u - u * u * u) + 1.0) / 6.0;
    }
    if (x <= 3.0) {
        const double u = 3.0 - x;
        return (3.0 * (u + u * u - u * u * u) + 1.0) / 6.0;
    }
    const double v = 4.0 - x;
    return v * v * v / 6.0;
}

// Gives four node indices and weights for a periodic spline over n nodes and returns how many
// entries carry weight. Example: n = 10, pos = -0.5, spacing 1 give k = -1, u = 0.5 and nodes 8,
// 9, 0, 1. On a node (u = 0) the fourth weight is 0 and 3 is returned.
int bspline3_periodic(int n, int idx[4], double w[4], double pos, double spacing) {
    if (n <= 0 || !(spacing > 0.0)) {
        for (int i = 0; i < 4; ++i) idx[i] = 0, w[i] = 0.0;
        return 0;
    }
    const double t = pos / spacing;
    const double k = std::floor(t);
    const double u = t - k;
    const long long g = static_cast<long long>(n) + static_cast<long long>(k);
    for (int i = 0; i < 4; ++i) {
        long long v = (g - 1 + i) % n;
        if (v < 0) v += n;
        idx[i] = static_cast<int>(v);
    }
    w[0] = bspline3(u + 3.0);
    w[1] = bspline3(u + 2.0);
    w[2] = bspline3(u + 1.0);
    w[3] = bspline3(u);
    if (u == 0.0) {
        w[3] = 0.0;
        return 3;
    }
    return 4;
}

// Non-periodic variant with c truncated toward zero. From c = 2 on, the nodes are c-2..c+1 with
// the plain weights. For c of 1 or below, the weights of nodes that would fall below 0 are folded
// into nodes 0..2 by the fixed combinations below, and fewer entries are returned.
int bspline3_clamped(int idx[4], double w[4], double pos, double spacing) {
    for (int i = 0; i < 4; ++i) idx[i] = 0;
    if (!(spacing > 0.0)) {
        for (int i = 0; i < 4; ++i) w[i] = 0.0;
        return 0;
    }
    const double t = pos / spacing;
    const long long c = static_cast<long long>(std::trunc(t));
    const double u = t - static_cast<double>(c);
    const double w0 = bspline3(u + 3.0), w1 = bspline3(u + 2.0), w2 = bspline3(u + 1.0), w3 = bspline3(u);
    if (c >= 2) {
        for (int i = 0; i < 4; ++i) idx[i] = static_cast<int>(c - 2 + i);
        w[0] = w0;
        w[1] = w1;
        w[2] = w2;
        w[3] = u == 0.0 ? 0.0 : w3;
        return u == 0.0 ? 3 : 4;
    }
    w[3] = 0.0;
    if (c == 1) {
        idx[0] = 0;
        idx[1] = 1;
        idx[2] = 2;
        w[0] = w1 - 0.5 * w0;
        w[1] = w2;
        w[2] = u == 0.0 ? 0.0 : w3;
        return u == 0.0 ? 2 : 3;
    }
    w[0] = w0 + w2 - 0.5 * w1;
    w[1] = 0.0;
    w[2] = 0.0;
    if (u == 0.0) return 1;
    idx[1] = 1;
    idx[2] = 2;
    w[1] = w3;
    return 2;
}

// Carrier-phase wind-up in cycles. The receiver and satellite dipole vectors are each projected
// perpendicular to the line of sight k, and the sign follows their cross product along k. The last
// line adds the integer that brings the result within half a cycle of prev, e.g. prev = 0.9 and w
// = -0.05 give 0.95.
double phase_windup(const double sat_pos[3], const double sat_y[3], const double sat_x[3], const double rcv_pos[3],
                    const double rcv_x[3], const double rcv_y[3], double prev) {
    double k[3] = {sat_pos[0] - rcv_pos[0], sat_pos[1] - rcv_pos[1], sat_pos[2] - rcv_pos[2]};
    const double dist = gnss::norm3(k);
    if (dist > 0.0)
        for (double& v : k) v /= dist;
    double kyr[3], kys[3];
    gnss::cross3(k, rcv_y, kyr);
    gnss::cross3(k, sat_y, kys);
    const double kxr = gnss::dot3(k, rcv_x), kxs = gnss::dot3(k, sat_x);
    double dr[3], ds[3];
    for (int i = 0; i < 3; ++i) {
        dr[i] = rcv_x[i] - k[i] * kxr - kyr[i];
        ds[i] = sat_x[i] - k[i] * kxs + kys[i];
    }
    const double nr = gnss::norm3(dr), ns = gnss::norm3(ds);
    if (nr > 0.0)
        for (double& v : dr) v /= nr;
    if (ns > 0.0)
        for (double& v : ds) v /= ns;
    double w = -std::acos(clamp1(gnss::dot3(dr, ds))) / kTwoPi;
    double c[3];
    gnss::cross3(dr, ds, c);
    if (gnss::dot3(k, c) < 0.0) w = -w;
    return w - std::floor(w - prev + 0.5);
}

// Returns zero when r12 >= r1 + r2, because the argument of the log would not be positive.
double shapiro_delay(double r1, double r2, double r12) {
    const double den = r1 + r2 - r12;
    if (den <= 0.0) return 0.0;
    return 0.008870057373360007 * std::log((r1 + r2 + r12) / den);
}

namespace {
// Row 0 is a single cell, as is any row with no cells or no azimuth step. Any other row gives the
// two cells around az, the second wrapping to the row's first cell: 36 cells of 10 deg at az 355
// give cells 35 and 0 with weights 0.5 each.
void row_cells(const CnoMapRow& row, int r, double az, int32_t cell[2], double w[2]) {
    if (r == 0) {
        cell[0] = cell[1] = row.first;
        w[0] = 1.0;
        w[1] = 0.0;
        return;
    }
    if (row.cells == 0 || !(row.az_step > 0.0f)) {
        cell[0] = cell[1] = row.first;
        w[0] = 1.0;
        w[1] = 0.0;
        return;
    }
    const double f = az / row.az_step;
    const double g = std::floor(f);
    int64_t c0, c1;
    if (g < row.cells) {
        c0 = g < 0 ? 0 : static_cast<int64_t>(g);
        c1 = c0 + 1 >= row.cells ? 0 : c0 + 1;
    } else {
        c0 = 0;
        c1 = row.cells > 1 ? 1 : 0;
    }
    cell[0] = static_cast<int32_t>(c0 + row.first);
    cell[1] = static_cast<int32_t>(c1 + row.first);
    w[0] = 1.0 - (f - g);
    w[1] = f - g;
}
}  // namespace

// Stores in map the row, two pairs of cells and the elevation and azimuth weights that
// cno_map_mean reads, so it must run first for each direction. Rows count from the zenith in
// el_step steps: with el_step 5 and more than ten rows, elevation 42 deg gives z = 9.6, row 9 and
// weights 0.4 and 0.6.
int cno_map_cell(CnoMap* map, double elevation, double azimuth) {
    if (!map || !map->rows || !(map->el_step > 0.0f)) return CNO_MAP_OUT_OF_RANGE;
    const double el = elevation * 180.0 / GNSS_PI;
    if (el < map->el_min || el > 90.0) return CNO_MAP_OUT_OF_RANGE;
    double az = std::fmod(azimuth * 180.0 / GNSS_PI, 360.0);
    if (az < 0.0) az += 360.0;
    if (az >= 360.0) az = 0.0;
    const double z = (90.0 - el > 0.0 ? 90.0 - el : 0.0) / map->el_step;
    int64_t r = static_cast<int64_t>(z);
    const double a = z - static_cast<double>(r);
    map->el_w[0] = 1.0 - a;
    map->el_w[1] = a;
    const int64_t n = map->last_row;
    if (n == 0) {
        r = 0;
        map->el_w[0] = 1.0;
        map->el_w[1] = 0.0;
    } else if (r >= n) {
        r = n - 1;
        map->el_w[0] = a;
        map->el_w[1] = 1.0 - a;
    }
    map->row = static_cast<uint32_t>(r);
    row_cells(map->rows[r], static_cast<int>(r), az, map->cell[0], map->az_w[0]);
    if (r + 1 <= n) {
        row_cells(map->rows[r + 1], static_cast<int>(r + 1), az, map->cell[1], map->az_w[1]);
    } else {
        map->cell[1][0] = map->cell[1][1] = map->cell[0][0];
        map->az_w[1][0] = map->az_w[1][1] = 0.0;
    }
    return 0;
}

// Combines the four stored cells using their azimuth and elevation weights. Cells without positive
// weight, and rows whose weighted weight sum is not positive, are dropped, and their share is not
// passed to the others. Returns NO_DATA when the four cell weights total at most 1e-4.
int cno_map_mean(const CnoMap* map, float* weight, double* mean, double* mean_sq, double* variance) {
    if (!map || !map->weight || !map->mean || !map->mean_sq) return CNO_MAP_NO_DATA;
    double total = 0.0;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) total += map->weight[map->cell[r][c]];
    if (total <= 1e-4) return CNO_MAP_NO_DATA;
    double out[4] = {0, 0, 0, 0};
    for (int r = 0; r < 2; ++r) {
        double row[4] = {0, 0, 0, 0};
        for (int c = 0; c < 2; ++c) {
            const int32_t i = map->cell[r][c];
            const double cw = map->weight[i];
            if (!(cw > 0.0)) continue;
            const double aw = map->az_w[r][c];
            const double m = map->mean[i], m2 = map->mean_sq[i];
            row[0] += aw * cw;
            row[1] += aw * m;
            row[2] += aw * m2;
            row[3] += aw * (m2 - m * m);
        }
        if (!(row[0] > 0.0)) continue;
        for (int k = 0; k < 4; ++k) out[k] += map->el_w[r] * row[k];
    }
    if (weight) *weight = static_cast<float>(out[0]);
    if (mean) *mean = out[1];
    if (mean_sq) *mean_sq = out[2];
    if (variance) *variance = out[3];
    return 0;
}

// Vertices are (elevation, azimuth) pairs. The code counts edges at or below the direction's
// elevation that span its azimuth, each edge taken the shorter way round; an odd count means
// inside. Example: an edge from az 350 deg el 10 to az 10 deg el 20 has edge_el 15 at az 0, so el
// 30 there crosses it.
int mask_polygon_inside(const HorizonMask* mask, double el, double az) {
    if (!mask || mask->count <= 0 || !mask->polygon) return 0;
    az = wrap2_pi(az);
    for (int p = 0; p < mask->count; ++p) {
        const MaskPolygon& poly = mask->polygon[p];
        if (poly.count < 2 || !poly.vertex) continue;
        int crossed = 0;
        for (int i = 0; i < poly.count; ++i) {
            const double* v1 = poly.vertex[i];
            const double* v2 = poly.vertex[(i + 1) % poly.count];
            if (el < v1[0] && el < v2[0]) continue;  // edge wholly above the direction
            if (v1[1] == v2[1]) {
                if (az == v1[1]) ++crossed;
                continue;
            }
            const double* s = v1;
            const double* e = v2;
            double l = wrap2_pi(e[1] - s[1]);
            if (l > GNSS_PI) {
                s = v2;
                e = v1;
                l = wrap2_pi(e[1] - s[1]);
            }
            const double off = wrap2_pi(az - s[1]);
            if (off > l) continue;
            const double edge_el = l > 0.0 ? s[0] + (e[0] - s[0]) * off / l : s[0];
            if (el >= edge_el) ++crossed;
        }
        if (crossed % 2 == 1) return 1;
    }
    return 0;
}
