// Spatial interpolator: recovered fields, the completion to lower orders,
// agreement with a dense weighted least squares, distance limits, reuse of
// the object, unit sigma and per-km residuals, stations at the target, and
// bit-for-bit agreement with a plain general form of the sequential update
// and of a run of stations with stations added one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "obsgen/spatial_interp.h"

namespace {

// Offsets in km become angles by dividing by this radius; PlainFit uses the same literal to turn
// angles back into km, so a site's n and e come back up to rounding.
constexpr double kR = 6378.137;  // km, the interpolator's sphere
// Default target of Fit and pos_of; each test places its sites relative to it unless it passes
// another latitude and longitude.
constexpr double kLat0 = 48.0 * GNSS_DEG_TO_RAD;
constexpr double kLon0 = 11.0 * GNSS_DEG_TO_RAD;

// Sites are given in local km so that field and dense_wls can work on n and e directly, while
// pos_of turns them into the radians the interpolator takes.
struct Site {
    double n, e;  // km from the target
};

// Position of a site given by its local offsets from (lat0, lon0).
std::vector<double> pos_of(Site s, double lat0 = kLat0, double lon0 = kLon0) {
    // East is divided by cos(lat0) because the interpolator scales longitude differences by the
    // cosine of the target latitude. For example, e = 10 km at 48 deg gives 10 / (6378.137 *
    // 0.669), about 0.00234 rad. Height is always 0.
    return {lat0 + s.n / kR, lon0 + s.e / (kR * std::cos(lat0)), 0.0};
}

// Owns one interpolator per scope. It creates it with weight scale 1.0, sets the target at 100 m
// height, and frees it on destruction. A test may still call SpatialInterpNew on si directly,
// which keeps the same object when the value count matches.
struct Fit {
    SpatialInterp* si = nullptr;
    Fit(uint32_t order, int32_t n, int32_t power = 3, double maxkm = 500.0, double lat0 = kLat0, double lon0 = kLon0) {
        // The arguments are order, value count n, variance power, weight scale and maximum
        // distance in km. A failure is recorded, but construction goes on.
        EXPECT_EQ(SpatialInterpNew(&si, order, n, power, 1.0, maxkm), 0);
        const double t[3] = {lat0, lon0, 100.0};
        SpatialInterpSetTarget(si, t);
    }
    ~Fit() { SpatialInterpFree(&si); }
};

// Field value: c0 + cN n + cE e + cNN n^2 + cNE n e + cEE e^2.
double field(const double c[6], Site s) {
    // The terms follow the interpolator's parameter row {1, n, e, n^2, n e, e^2}, as PlainFit::row
    // and dense_wls build it. So c[0] is the value at the target, which Solve must return.
    return c[0] + c[1] * s.n + c[2] * s.e + c[3] * s.n * s.n + c[4] * s.n * s.e + c[5] * s.e * s.e;
}

// Dense reference: posterior mean of the first p parameters (the others
// fixed to zero) with prior variance 1e6, variances v (d/100)^power, and the
// weighted sum of squared residuals including the prior term.
struct Dense {
    // x holds the p solved parameters. wss is the prior term plus the weighted squared residuals,
    // which the tests divide by the redundancy to get the expected unit sigma.
    std::vector<double> x;
    double wss = 0.0;
};
// Builds normal equations A = 1e-6 I + sum w h h^T and b = sum w h z, then solves A x = b. The
// weight w = (d/100)^-power matches the interpolator's variance when the weight scale is 1 and
// stations pass a factor of 0. For example, d = 50 km with power 3 gives w = 8. There is no
// distance floor, so a site at d = 0 would give an infinite weight.
Dense dense_wls(const std::vector<Site>& sites, const std::vector<double>& z, int p, int power) {
    std::vector<double> a(size_t(p * p), 0.0), b(size_t(p), 0.0);
    // The prior precision 1e-6 is the inverse of PlainFit's prior variance 1e6 on each parameter.
    for (int r = 0; r < p; ++r) a[size_t(r * p + r)] = 1e-6;
    std::vector<std::vector<double>> rows;
    std::vector<double> wts;
    for (size_t k = 0; k < sites.size(); ++k) {
        const double n = sites[k].n, e = sites[k].e;
        // The full order-2 row is built, but only its first p entries enter the sums. This is how
        // lower orders, with the remaining terms fixed to zero, are modelled.
        const double hr[6] = {1, n, e, n * n, n * e, e * e};
        const double d = std::sqrt(n * n + e * e);
        const double w = 1.0 / std::pow(d / 100.0, power);
        // Rows and weights are kept so that the residuals can be evaluated after the solve for
        // wss.
        rows.emplace_back(hr, hr + p);
        wts.push_back(w);
        for (int r = 0; r < p; ++r) {
            b[size_t(r)] += w * hr[r] * z[k];
            for (int c = 0; c < p; ++c) a[size_t(r * p + c)] += w * hr[r] * hr[c];
        }
    }
    // Gaussian elimination with partial pivoting.
    std::vector<double> x = b;
    // Each column takes as pivot the row with the largest magnitude at or below the diagonal. That
    // row is swapped into place in both a and the right-hand side x.
    for (int c = 0; c < p; ++c) {
        int piv = c;
        for (int r = c + 1; r < p; ++r)
            if (std::fabs(a[size_t(r * p + c)]) > std::fabs(a[size_t(piv * p + c)])) piv = r;
        for (int k = 0; k < p; ++k) std::swap(a[size_t(c * p + k)], a[size_t(piv * p + k)]);
        std::swap(x[size_t(c)], x[size_t(piv)]);
        // Entries left of column c are already zero in these rows, so elimination only touches
        // columns c onward.
        for (int r = c + 1; r < p; ++r) {
            const double f = a[size_t(r * p + c)] / a[size_t(c * p + c)];
            for (int k = c; k < p; ++k) a[size_t(r * p + k)] -= f * a[size_t(c * p + k)];
            x[size_t(r)] -= f * x[size_t(c)];
        }
    }
    // Back substitution on the upper-triangular result turns x from the reduced right-hand side
    // into the solution.
    for (int r = p - 1; r >= 0; --r) {
        for (int k = r + 1; k < p; ++k) x[size_t(r)] -= a[size_t(r * p + k)] * x[size_t(k)];
        x[size_t(r)] /= a[size_t(r * p + r)];
    }
    Dense out{x, 0.0};
    // Prior term x^T (1e-6 I) x. Adding it makes wss the same quantity the sequential update
    // accumulates from its innovations.
    for (int r = 0; r < p; ++r) out.wss += x[size_t(r)] * x[size_t(r)] * 1e-6;
    for (size_t k = 0; k < sites.size(); ++k) {
        double pr = 0.0;
        for (int r = 0; r < p; ++r) pr += rows[k][size_t(r)] * x[size_t(r)];
        out.wss += wts[k] * (z[k] - pr) * (z[k] - pr);
    }
    return out;
}

// The sequential update written plainly for any parameter count p, every
// product and sum in the interpolator's order: its results must be the
// interpolator's to the bit, whatever shortcuts the interpolator takes.
struct PlainFit {
    // p is the parameter count (1, 3 or 6). q is the covariance in packed upper-triangular form.
    // wss and redu are per value, and x holds p parameters per value.
    int p, n, power, res_power;
    bool res_mode;
    // min_d starts at twice the limit, so the first accepted station always lowers it. A scale
    // that is not positive becomes 1.0.
    double scale, max_km, tlat, tlon, cos_tlat, min_d;
    std::vector<double> q, wss, redu;
    std::vector<std::vector<double>> x;
    std::vector<std::vector<double>> history;  // dN, dE, d, then n values

    // Order 0 maps to 1 parameter, order 1 to 3, and any higher order to 6. Redundancy starts at
    // -p and grows by one per station and per constraint. For example, order 2 with one station is
    // at -5 until completion.
    PlainFit(uint32_t order, int count, int pw, double sc, double maxkm, const double target[3], bool res, int rpw)
        : p(order == 0   ? 1
            : order == 1 ? 3
                         : 6),
          n(count),
          power(pw),
          res_power(rpw),
          res_mode(res),
          scale(sc > 0.0 ? sc : 1.0),
          max_km(maxkm),
          tlat(target[0]),
          tlon(target[1]),
          cos_tlat(std::cos(target[0])),
          min_d(2.0 * maxkm),
          q(size_t(p * (p + 1) / 2), 0.0),
          wss(size_t(count), 0.0),
          redu(size_t(count), -double(p)),
          x(size_t(count), std::vector<double>(size_t(p), 0.0)) {
        // Prior covariance 1e6 on each diagonal entry and zero off it. This is the large prior
        // that Solve and Run shrink station by station.
        for (int r = 0; r < p; ++r) q[idx(r, r)] = 1000000.0;
    }
    // Packed upper triangle, column by column: (r, c) with r <= c lives at c(c+1)/2 + r, and (c,
    // r) maps to the same slot. For p = 3, (1, 2) is at 4, (2, 2) at 5, and the array holds 6
    // entries.
    static size_t idx(int r, int c) { return size_t(r <= c ? c * (c + 1) / 2 + r : r * (r + 1) / 2 + c); }
    std::vector<double> row(double dn, double de) const {
        const double h[6] = {1.0, dn, de, dn * dn, dn * de, de * de};
        return std::vector<double>(h, h + p);
    }
    // Returns -1 when the station lies beyond max_km or its distance is NaN, and 0 otherwise. A 0
    // is returned even when the innovation variance is not positive and no parameter moves; the
    // history and min_d have already changed by then.
    int add(const double pos[3], const double* z, double factor) {
        // Wraps the longitude difference into [-pi, pi] so that stations across the antimeridian
        // take the short way. With the target at 179.95 deg, a station at -179.95 deg gives -359.9
        // deg, which becomes +0.1 deg.
        double dlon = pos[1] - tlon;
        if (dlon > GNSS_PI) dlon -= 2.0 * GNSS_PI;
        if (dlon < -GNSS_PI) dlon += 2.0 * GNSS_PI;
        // Flat local offsets in km: north from the latitude difference, east from the wrapped
        // longitude difference scaled by the cosine of the target latitude.
        const double dn = (pos[0] - tlat) * 6378.137;
        const double de = cos_tlat * dlon * 6378.137;
        const double d = std::sqrt(dn * dn + de * de);
        // A distance exactly equal to max_km is accepted. The test on the maximum distance relies
        // on this, using the interpolator's own distance as the limit.
        if (!(d <= max_km)) return -1;
        // The record is appended before the update: dN, dE, d, then the n values, giving rows of 3
        // + n doubles that residual later reads.
        if (res_mode) {
            history.push_back({dn, de, d});
            history.back().insert(history.back().end(), z, z + n);
        }
        if (d < min_d) min_d = d;
        // A positive factor overrides the scale, while 0 or a negative factor takes the scale. For
        // example, with scale 0.5 a factor of 2.5 gives base variance 2.5, and a factor of 0 gives
        // 0.5.
        double sigma2 = factor > 0.0 ? factor : scale;
        // The distance is floored at 0.001 km, so a station at the target gets variance base *
        // 1e-5^power rather than zero. The variance is multiplied power times, not taken by pow,
        // so the bits match the interpolator.
        const double qd = std::max(d, 0.001) / 100.0;
        for (int i = 0; i < power; ++i) sigma2 *= qd;
        const std::vector<double> h = row(dn, de);
        // u = Q h is the covariance column along the observation row, which serves both as the
        // gain numerator and as the covariance correction.
        std::vector<double> u(static_cast<size_t>(p));
        for (int r = 0; r < p; ++r) {
            double sum = 0.0;
            for (int c = 0; c < p; ++c) sum += q[idx(r, c)] * h[size_t(c)];
            u[size_t(r)] = sum;
        }
        // Innovation variance s = sigma2 + h^T Q h. When it is not positive (or is NaN), the
        // update is skipped so that nothing is divided by it.
        double s = sigma2;
        for (int r = 0; r < p; ++r) s += h[size_t(r)] * u[size_t(r)];
        if (!(s > 0.0)) return 0;
        const double inv = 1.0 / s;
        // Rank-one covariance update Q -= u u^T / s, applied to the packed upper triangle only, in
        // the same loop order as the interpolator.
        for (int c = 0; c < p; ++c)
            for (int r = 0; r <= c; ++r) q[idx(r, c)] -= u[size_t(r)] * u[size_t(c)] * inv;
        // For each value, the innovation e = z - h x moves x by u e / s. e^2 / s is added to wss,
        // and one more observation is counted in redu.
        for (int j = 0; j < n; ++j) {
            std::vector<double>& xj = x[size_t(j)];
            double e = z[j];
            for (int r = 0; r < p; ++r) e -= h[size_t(r)] * xj[size_t(r)];
            const double f = e * inv;
            for (int r = 0; r < p; ++r) xj[size_t(r)] += u[size_t(r)] * f;
            wss[size_t(j)] += e * e * inv;
            redu[size_t(j)] += 1.0;
        }
        return 0;
    }
    // Fixes parameter k to zero as an exact pseudo-observation: the row is the unit vector, the
    // variance is 0 and the value is 0. The innovation is therefore -x_k with variance Q_kk. It is
    // skipped when Q_kk is no longer positive, meaning the parameter is already fixed.
    void constrain(int k) {
        const double c = q[idx(k, k)];
        if (!(c > 0.0)) return;
        std::vector<double> g(static_cast<size_t>(p));
        for (int r = 0; r < p; ++r) g[size_t(r)] = q[idx(r, k)];
        const double inv = 1.0 / c;
        for (int cc = 0; cc < p; ++cc)
            for (int r = 0; r <= cc; ++r) q[idx(r, cc)] -= g[size_t(r)] * g[size_t(cc)] * inv;
        for (int j = 0; j < n; ++j) {
            const double xk = x[size_t(j)][size_t(k)];
            for (int r = 0; r < p; ++r) x[size_t(j)][size_t(r)] -= g[size_t(r)] * inv * xk;
            wss[size_t(j)] += xk * xk * inv;
            redu[size_t(j)] += 1.0;
        }
    }
    // Only redu[0] is checked; every value gets the same count per station and constraint. For
    // example, order 2 with four stations goes from -2 to +1 once the three curvature terms are
    // fixed. With one station it goes from -5 to -2, so the slopes are fixed too, reaching 0.
    void complete() {
        if (p == 6 && redu[0] < 0.0) {
            for (int k : {5, 4, 3}) constrain(k);
            if (redu[0] < 0.0)
                for (int k : {2, 1}) constrain(k);
        } else if (p == 3 && redu[0] < 0.0) {
            for (int k : {2, 1}) constrain(k);
        }
    }
    // Unit sigma is sqrt(wss / redu) when some redundancy remains, and exactly 1.0 otherwise.
    // Tests with a single station expect that 1.0.
    double sigma(int j) const {
        return redu[size_t(j)] > 0.0 ? std::sqrt(std::max(wss[size_t(j)] / redu[size_t(j)], 0.0)) : 1.0;
    }
    // The nearest station, the first one on ties, serves as reference only if it lies within 0.1
    // km. With a reference, each station's difference to it is compared with the surface minus its
    // constant. Without one, it is compared with the surface itself. Stations within 0.001 km are
    // skipped, and residuals per km are averaged with weights (d/100)^-res_power.
    double residual(int j) const {
        if (history.empty()) return 0.0;
        size_t ref = 0;
        for (size_t k = 1; k < history.size(); ++k)
            if (history[k][2] < history[ref][2]) ref = k;
        const bool has_ref = history[ref][2] < 0.1;
        const std::vector<double>& xj = x[size_t(j)];
        double sum = 0.0, wsum = 0.0;
        for (size_t k = 0; k < history.size(); ++k) {
            if (has_ref && k == ref) continue;
            const std::vector<double>& rk = history[k];
            if (rk[2] < 0.001) continue;
            const std::vector<double> h = row(rk[0], rk[1]);
            double surf = 0.0;
            for (int r = 0; r < p; ++r) surf += h[size_t(r)] * xj[size_t(r)];
            double res = rk[size_t(3 + j)] - surf;
            if (has_ref) res = (rk[size_t(3 + j)] - history[ref][size_t(3 + j)]) - (surf - xj[0]);
            const double w = res_power == 0 ? 1.0 : std::pow(rk[2] / 100.0, -double(res_power));
            sum += w * (res / rk[2]) * (res / rk[2]);
            wsum += w;
        }
        return wsum > 0.0 ? std::sqrt(std::max(sum / wsum, 0.0)) : 0.0;
    }
};

uint64_t bits(double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

// Exact polynomial data with nine stations, at least the six parameters of order 2, so each order
// that contains the field's terms returns c0. The second value, -0.5 times the first, checks that
// values are fitted independently.
TEST(SpatialInterp, FieldsOfEachOrderAreRecovered) {
    // Stations within 25 km, so the prior's pull stays far below 1e-9.
    const std::vector<Site> sites = {{3, 4},    {-8, 2},  {5, -12}, {-6, -7}, {15, 9},
                                     {-20, 11}, {9, -18}, {1, 22},  {-14, -3}};
    // Each case's field uses only terms its order can represent: a constant for order 0, a plane
    // for order 1 and the full quadratic for order 2.
    struct Case {
        uint32_t order;
        double c[6];
    } cases[] = {
        {0, {2.4, 0, 0, 0, 0, 0}},
        {1, {2.4, 0.003, -0.002, 0, 0, 0}},
        {2, {2.4, 0.003, -0.002, 1e-4, -2e-4, 5e-5}},
    };
    for (const Case& c : cases) {
        Fit f(c.order, 2);
        for (Site s : sites) {
            const double v[2] = {field(c.c, s), -0.5 * field(c.c, s)};
            EXPECT_EQ(SpatialInterpAddStation(f.si, pos_of(s).data(), v, nullptr, 1.0), 0);
        }
        double out[2];
        // Solve writes each value's constant parameter, the field at the target.
        SpatialInterpSolve(f.si, out);
        EXPECT_NEAR(out[0], c.c[0], 1e-9) << "order " << c.order;
        EXPECT_NEAR(out[1], -0.5 * c.c[0], 1e-9) << "order " << c.order;
    }
}

TEST(SpatialInterp, TooFewStationsFallBackToLowerOrder) {
    {  // Order 1, one station: both slopes fixed to zero, redundancy 0.
        // The site at 30 km north and 40 km east lies at d = 50 km, which the distance output
        // reports.
        Fit f(1, 1);
        const double z = 2.0;
        double d = 0.0;
        ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of({30, 40}).data(), &z, &d, 1.0), 0);
        EXPECT_NEAR(d, 50.0, 1e-9);
        double* sigma = nullptr;
        double** params = nullptr;
        double out = 0.0;
        ASSERT_EQ(SpatialInterpRun(f.si, &out, &params, &sigma, nullptr), 0);
        // Variance (50/100)^3 = 0.125 against prior variance 1e6. The posterior constant is z *
        // 1e6 / (1e6 + 0.125), slightly below 2.
        const double var = std::pow(0.5, 3);
        EXPECT_NEAR(out, z * 1e6 / (1e6 + var), 1e-12);
        // The redundancy starts at -3, gains 1 from the station and 2 from fixing both slopes,
        // ending at 0. The unit sigma therefore falls back to 1.0.
        EXPECT_EQ(f.si->redu[0], 0.0);
        EXPECT_EQ(sigma[0], 1.0);
        EXPECT_NEAR(params[0][1], 0.0, 1e-15);
        EXPECT_NEAR(params[0][2], 0.0, 1e-15);
        SpatialInterpFreeRunOutputs(&params, &sigma, nullptr, 1);
    }
    {  // Order 2, four stations on a plane: plane fitted with redundancy 1.
        const double c[6] = {1.5, 0.01, -0.02, 0, 0, 0};
        // Four stations leave order 2 at redundancy -2. Fixing the three curvature terms brings it
        // to +1, and the slopes stay free, so the plane's slopes are recovered exactly.
        Fit f(2, 1);
        for (Site s : {Site{5, 1}, Site{-3, 6}, Site{-2, -7}, Site{8, -4}}) {
            const double v = field(c, s);
            ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of(s).data(), &v, nullptr, 1.0), 0);
        }
        double out = 0.0;
        SpatialInterpSolve(f.si, &out);
        EXPECT_NEAR(out, 1.5, 1e-9);
        EXPECT_NEAR(f.si->x[0][1], 0.01, 1e-9);
        EXPECT_NEAR(f.si->x[0][2], -0.02, 1e-9);
        EXPECT_EQ(f.si->redu[0], 1.0);
    }
}

// Random sites within 150 km of the target, with small noise, for each order and station count.
// Each fit is checked against the dense solve restricted to the parameters that completion leaves
// free.
TEST(SpatialInterp, AgreesWithDenseWeightedLeastSquares) {
    std::mt19937 rng(34);
    std::uniform_real_distribution<double> off(-150.0, 150.0), noise(-0.01, 0.01);
    const double c[6] = {2.3, 1e-3, -2e-3, 1e-6, -2e-6, 3e-6};
    // The prior of 1e6 in covariance form loses digits as the stations
    // shrink it; the tolerances allow for that, far below any fault.
    const double tol[3] = {1e-9, 1e-8, 1e-4};
    for (uint32_t order = 0; order <= 2; ++order) {
        for (int m : {1, 2, 3, 4, 5, 6, 9, 20}) {
            std::vector<Site> sites;
            std::vector<double> z;
            for (int k = 0; k < m; ++k) {
                sites.push_back({off(rng), off(rng)});
                z.push_back(field(c, sites.back()) + noise(rng));
            }
            // Parameters left after the zero constraints.
            int p = 1;
            if (order == 1 && m >= 3) p = 3;
            if (order == 2) p = m >= 6 ? 6 : m >= 3 ? 3 : 1;
            const Dense ref = dense_wls(sites, z, p, 3);

            // A factor of 0 takes the weight scale 1.0, so the variances are (d/100)^3, the
            // weights dense_wls uses with power 3.
            Fit f(order, 1);
            for (int k = 0; k < m; ++k)
                ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of(sites[size_t(k)]).data(), &z[size_t(k)], nullptr, 0.0),
                          0);
            double out = 0.0, *sigma = nullptr, **params = nullptr;
            ASSERT_EQ(SpatialInterpRun(f.si, &out, &params, &sigma, nullptr), 0);
            const std::string what = "order " + std::to_string(order) + " m " + std::to_string(m);
            // All parameters of the order are checked. Those fixed by completion must come out as
            // zero.
            for (int r = 0; r < SpatialInterpParams(order); ++r) {
                const double want = r < p ? ref.x[size_t(r)] : 0.0;
                EXPECT_NEAR(params[0][r], want, tol[order] * (1.0 + std::fabs(want))) << what << " param " << r;
            }
            // Each constraint adds one to the redundancy, so after completion it equals m minus
            // the parameters left free.
            const double nu = m - p;
            EXPECT_EQ(f.si->redu[0], nu) << what;
            const double want_sigma = nu > 0 ? std::sqrt(ref.wss / nu) : 1.0;
            EXPECT_NEAR(sigma[0], want_sigma, 10 * tol[order]) << what;
            SpatialInterpFreeRunOutputs(&params, &sigma, nullptr, 1);
        }
    }
}

// At least six stations, so no constraint applies. With power 0 every variance is 1, matching
// dense weights of 1.
TEST(SpatialInterp, OrderTwoCurvatureAgreesWithDenseFit) {
    // Equal weights (power 0) and stations within 2 km keep the curvature
    // terms of the order of the field, so the prior loses few digits and each
    // parameter is checked against its own size: a wrong curvature fails.
    std::mt19937 rng(341);
    std::uniform_real_distribution<double> off(-2.0, 2.0), noise(-0.01, 0.01);
    const double c[6] = {2.3, 0.4, -0.7, 0.12, -0.25, 0.31};
    for (int m : {6, 7, 9, 20}) {
        std::vector<Site> sites;
        std::vector<double> z;
        for (int k = 0; k < m; ++k) {
            sites.push_back({off(rng), off(rng)});
            z.push_back(field(c, sites.back()) + noise(rng));
        }
        const Dense ref = dense_wls(sites, z, 6, 0);
        Fit f(2, 1, 0);
        for (int k = 0; k < m; ++k)
            ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of(sites[size_t(k)]).data(), &z[size_t(k)], nullptr, 0.0), 0);
        double out = 0.0, *sigma = nullptr, **params = nullptr;
        ASSERT_EQ(SpatialInterpRun(f.si, &out, &params, &sigma, nullptr), 0);
        for (int r = 0; r < 6; ++r) {
            const double want = ref.x[size_t(r)];
            // Guards the comparison: each reference parameter must be well away from zero, so a
            // relative tolerance of 1e-9 is meaningful.
            ASSERT_GT(std::fabs(want), 0.05) << "m " << m << " param " << r;  // a real term to compare
            EXPECT_NEAR(params[0][r], want, 1e-9 * std::fabs(want)) << "m " << m << " param " << r;
        }
        EXPECT_EQ(f.si->redu[0], m - 6);
        const double want_sigma = m > 6 ? std::sqrt(ref.wss / (m - 6)) : 1.0;
        EXPECT_NEAR(sigma[0], want_sigma, 1e-9 * want_sigma) << "m " << m;
        SpatialInterpFreeRunOutputs(&params, &sigma, nullptr, 1);
    }
}

TEST(SpatialInterp, MaximumDistanceAndMeridian) {
    const Site far{120.0, 0.0};
    double dmax = 0.0;
    {
        // Probes the interpolator's own distance for the far site. Setting the limit to that value
        // makes the at-limit case exact whatever the rounding of 120 km.
        Fit probe(0, 1);
        const double z = 0.0;
        SpatialInterpAddStation(probe.si, pos_of(far).data(), &z, &dmax, 1.0);
    }
    Fit f(0, 1, 3, dmax);
    const double z = 1.0;
    double d = -1.0;
    EXPECT_EQ(SpatialInterpAddStation(f.si, pos_of(far).data(), &z, &d, 1.0), 0);  // exactly at the limit
    EXPECT_EQ(d, dmax);
    const double x0 = f.si->x[0][0], q0 = f.si->cov[0], nu0 = f.si->redu[0];
    // The same site moved 1e-6 km further north must fall beyond the limit.
    const double beyond[3] = {kLat0 + (dmax + 1e-6) / kR, kLon0, 0.0};
    // A refused station returns -1 and still reports its distance, but leaves the parameters,
    // covariance and redundancy untouched.
    EXPECT_EQ(SpatialInterpAddStation(f.si, beyond, &z, &d, 1.0), -1);
    EXPECT_GT(d, dmax);
    EXPECT_EQ(f.si->x[0][0], x0);
    EXPECT_EQ(f.si->cov[0], q0);
    EXPECT_EQ(f.si->redu[0], nu0);
    // Only the accepted station counts towards the minimum distance.
    EXPECT_NEAR(f.si->min_dist_km, dmax, 1e-12);

    // Across +-180 deg the east offset takes the short way.
    const double lat = -40.0 * GNSS_DEG_TO_RAD;
    Fit m(1, 1, 3, 500.0, lat, 179.95 * GNSS_DEG_TO_RAD);
    // Mode 1 keeps the history, so the signed east offsets can be read back from each record of 3
    // + 1 doubles.
    SpatialInterpSetMode(m.si, 1, 0);
    const double west[3] = {lat, -179.95 * GNSS_DEG_TO_RAD, 0.0};
    const double east[3] = {lat, 179.85 * GNSS_DEG_TO_RAD, 0.0};
    // 0.1 deg of longitude at 40 deg south: 0.0017453 * 0.766 * 6378.137 is about 8.53 km.
    const double want = 0.1 * GNSS_DEG_TO_RAD * std::cos(lat) * kR;
    ASSERT_EQ(SpatialInterpAddStation(m.si, west, &z, &d, 1.0), 0);
    EXPECT_NEAR(d, want, 1e-9);
    EXPECT_NEAR(m.si->history[1], want, 1e-9);  // record 0: dN, dE, d, value
    ASSERT_EQ(SpatialInterpAddStation(m.si, east, &z, &d, 1.0), 0);
    // The station at 179.85 deg lies 0.1 deg west of the target, so record 1 holds the same offset
    // with a negative sign.
    EXPECT_NEAR(m.si->history[4 + 1], -want, 1e-9);
}

TEST(SpatialInterp, PowerZeroWeighsAllStationsAlike) {
    // With power 0 every station has variance equal to the weight scale, so the 2 km and 300 km
    // stations count equally. The mean is the prior-damped average (1 + 4) / (2 + 1e-6).
    Fit f(0, 1, 0);
    const double z1 = 1.0, z2 = 4.0;
    SpatialInterpAddStation(f.si, pos_of({2, 0}).data(), &z1, nullptr, 1.0);
    SpatialInterpAddStation(f.si, pos_of({0, 300}).data(), &z2, nullptr, 1.0);
    double out = 0.0;
    SpatialInterpSolve(f.si, &out);
    EXPECT_NEAR(out, (z1 + z2) / (2.0 + 1e-6), 1e-10);
    // A variance factor of 0 takes the weight scale.
    Fit g(0, 1, 0);
    // Same value count, so New keeps g's object and only changes the weight scale to 4.0; the
    // target set by Fit stays. The station with factor 0 then has variance 4, weight 1/4, giving
    // (0.25 + 4) / 1.25 = 3.4.
    ASSERT_EQ(SpatialInterpNew(&g.si, 0, 1, 0, 4.0, 500.0), 0);
    SpatialInterpAddStation(g.si, pos_of({2, 0}).data(), &z1, nullptr, 0.0);
    SpatialInterpAddStation(g.si, pos_of({0, 300}).data(), &z2, nullptr, 1.0);
    SpatialInterpSolve(g.si, &out);
    EXPECT_NEAR(out, (z1 / 4.0 + z2) / (1.25 + 1e-6), 1e-10);
}

TEST(SpatialInterp, NewKeepsOrReplacesAndSecondSolveAddsNothing) {
    SpatialInterp* si = nullptr;
    // Order 7 is accepted and stored as 2, and the negative weight scale becomes 1.0.
    ASSERT_EQ(SpatialInterpNew(&si, 7, 2, 3, -1.0, 100.0), 0);
    EXPECT_EQ(si->order, 2u);
    EXPECT_EQ(si->weight_scale, 1.0);
    const double t[3] = {kLat0, kLon0, 0.0};
    SpatialInterpSetTarget(si, t);
    SpatialInterpSetMode(si, 1, 0);
    const double v[2] = {1.0, 2.0};
    ASSERT_EQ(SpatialInterpAddStation(si, pos_of({10, 10}).data(), v, nullptr, 1.0), 0);
    SpatialInterp* held = si;
    // Same count: New returns the same object with its accumulated update and history. Only power,
    // weight scale and maximum distance change, and redundancy stays at -6 + 1.
    ASSERT_EQ(SpatialInterpNew(&si, 2, 2, 1, 2.0, 300.0), 0);
    EXPECT_EQ(si, held);
    EXPECT_EQ(si->redu[0], -5.0);  // normal equations kept
    EXPECT_EQ(DynArrCount(si->history), 1u);
    EXPECT_EQ(si->power, 1);
    EXPECT_EQ(si->weight_scale, 2.0);
    EXPECT_EQ(si->max_dist_km, 300.0);

    double a[2], b[2];
    // Completion must apply its constraints only once. A second Solve leaves the redundancy and
    // values as the first one left them.
    SpatialInterpSolve(si, a);
    const double nu = si->redu[0];
    SpatialInterpSolve(si, b);
    EXPECT_EQ(si->redu[0], nu);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);

    // A different value count replaces the object, which starts without history.
    ASSERT_EQ(SpatialInterpNew(&si, 2, 3, 1, 2.0, 300.0), 0);  // other count: new object
    EXPECT_EQ(si->count, 3);
    EXPECT_EQ(si->history, nullptr);
    EXPECT_EQ(SpatialInterpSetMode(si, 1, 0), 0u);
    // Free sets the pointer to null. A second Free on the null pointer is exercised too.
    SpatialInterpFree(&si);
    EXPECT_EQ(si, nullptr);
    SpatialInterpFree(&si);
    EXPECT_EQ(SpatialInterpSetMode(nullptr, 1, 0), 0u);
    // A value count of zero is refused with -2, and no object is made.
    EXPECT_EQ(SpatialInterpNew(&si, 1, 0, 3, 1.0, 100.0), -2);
    EXPECT_EQ(si, nullptr);
}

TEST(SpatialInterp, ReusedForAnotherTargetEqualsAFreshOne) {
    // One object moved from target to target (as the network fits reuse it)
    // and fed in two steps (place, then add) gives, bit for bit, what a new
    // object fed station by station gives at each target; its history holds
    // exactly the stations used, however many.
    struct Target {
        double lat_deg, lon_deg;
    } targets[] = {{48.0, 11.0}, {-70.0, 179.9}, {0.0, -20.0}, {65.0, 11.0}};
    const double c[6] = {2.3, 1e-3, -2e-3, 1e-6, -2e-6, 3e-6};
    SpatialInterp* kept = nullptr;
    for (const Target& t : targets) {
        const double lat = t.lat_deg * GNSS_DEG_TO_RAD, lon = t.lon_deg * GNSS_DEG_TO_RAD;
        const double target[3] = {lat, lon, 0.0};
        SpatialInterp* fresh = nullptr;
        for (SpatialInterp** si : {&kept, &fresh}) {
            // The kept object has stations of the previous target. After New, SetTarget and
            // SetMode it must carry nothing over, since the fresh object's results are compared to
            // the bit.
            ASSERT_EQ(SpatialInterpNew(si, 1, 2, 3, 1.0, 150.0), 0);
            SpatialInterpSetTarget(*si, target);
            SpatialInterpSetMode(*si, 1, 1);
        }
        int used = 0;
        for (int k = 0; k < 40; ++k) {
            // Every fourth station lies beyond the maximum distance.
            const double r = k % 4 == 3 ? 180.0 : 5.0 + 3.0 * k;
            const Site s{r * std::cos(0.7 * k), r * std::sin(0.7 * k)};
            const double v[2] = {field(c, s), 0.5 * s.n};
            const std::vector<double> pos = pos_of(s, lat, lon);
            double d1 = -1.0, d2 = -2.0;
            SpatialInterpPlace place{};
            // Two-step feeding: PlaceStation computes the station's placement against the target
            // and refuses it with -1 when out of reach. AddPlaced then updates with the values.
            int rc = SpatialInterpPlaceStation(kept, pos.data(), &place);
            if (rc == 0) rc = SpatialInterpAddPlaced(kept, &place, v, &d1, 1.0);
            ASSERT_EQ(SpatialInterpAddStation(fresh, pos.data(), v, &d2, 1.0), rc) << k;
            // On refusal the placement still carries the distance, which must equal the distance
            // the one-step call reports.
            EXPECT_EQ(rc == 0 ? d1 : place.d, d2) << k;
            EXPECT_EQ(rc, k % 4 == 3 ? -1 : 0) << k;
            used += rc == 0;
        }
        ASSERT_EQ(DynArrCount(kept->history), uint32_t(used));
        ASSERT_EQ(DynArrCount(fresh->history), uint32_t(used));
        // Each record holds dN, dE, d and two values, five doubles, so used * 5 entries are
        // compared.
        for (int k = 0; k < used * 5; ++k) EXPECT_EQ(kept->history[k], fresh->history[k]) << k;
        double a[2], b[2];
        double *sa = nullptr, *sb = nullptr, *ra = nullptr, *rb = nullptr;
        double **pa = nullptr, **pb = nullptr;
        ASSERT_EQ(SpatialInterpRun(kept, a, &pa, &sa, &ra), 0);
        ASSERT_EQ(SpatialInterpRun(fresh, b, &pb, &sb, &rb), 0);
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(a[j], b[j]) << t.lat_deg;
            EXPECT_EQ(sa[j], sb[j]) << t.lat_deg;
            EXPECT_EQ(ra[j], rb[j]) << t.lat_deg;
            for (int r = 0; r < 3; ++r) EXPECT_EQ(pa[j][r], pb[j][r]) << t.lat_deg;
        }
        EXPECT_EQ(kept->min_dist_km, fresh->min_dist_km);
        SpatialInterpFreeRunOutputs(&pa, &sa, &ra, 2);
        SpatialInterpFreeRunOutputs(&pb, &sb, &rb, 2);
        SpatialInterpFree(&fresh);
    }
    SpatialInterpFree(&kept);
}

TEST(SpatialInterp, UnitSigmaAndResiduals) {
    // Order 0 on a north slope of 0.01/km, stations due north; with the
    // reference station at the target every (z - zref) / d is the slope.
    {
        Fit f(0, 1);
        SpatialInterpSetMode(f.si, 1, 1);
        // The station at 0 km is the reference, and every other station differs from it by 0.01
        // per km. Order 0 has no surface slope to subtract, so each residual per km is 0.01.
        for (double n : {0.0, 40.0, 80.0, 120.0}) {
            const double z = 0.01 * n;
            ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of({n, 0}).data(), &z, nullptr, 1.0), 0);
        }
        double out = 0.0, *sigma = nullptr, *resid = nullptr, **params = nullptr;
        ASSERT_EQ(SpatialInterpRun(f.si, &out, &params, &sigma, &resid), 0);
        EXPECT_NEAR(resid[0], 0.01, 1e-12);
        EXPECT_GT(sigma[0], 0.0);
        // A second Run reuses the arrays and gives the same numbers.
        double* held = resid;
        const double r0 = resid[0], s0 = sigma[0];
        ASSERT_EQ(SpatialInterpRun(f.si, &out, &params, &sigma, &resid), 0);
        EXPECT_EQ(resid, held);
        EXPECT_EQ(resid[0], r0);
        EXPECT_EQ(sigma[0], s0);
        SpatialInterpFreeRunOutputs(&params, &sigma, &resid, 1);
    }
    // Without a reference station (all beyond 0.1 km) the residual is
    // measured against the surface, weighted by (d/100)^-power.
    {
        Fit f(0, 1);
        SpatialInterpSetMode(f.si, 1, 1);
        const double z[2] = {1.0, 3.0};
        // Variances (0.5)^3 = 0.125 and 1 give weights 8 and 1. No station lies within 0.1 km, so
        // there is no reference. Residual power 1 weighs the residuals by 100/d, that is 2 and 1.
        const double d[2] = {50.0, 100.0};
        for (int k = 0; k < 2; ++k) SpatialInterpAddStation(f.si, pos_of({d[k], 0}).data(), &z[k], nullptr, 1.0);
        double out = 0.0, *sigma = nullptr, *resid = nullptr, **params = nullptr;
        ASSERT_EQ(SpatialInterpRun(f.si, &out, &params, &sigma, &resid), 0);
        // Weights 1/0.125 and 1 give a0 = (8 + 3) / 9 (prior aside).
        EXPECT_NEAR(out, 11.0 / 9.0, 1e-5);
        double sum = 0.0, wsum = 0.0;
        for (int k = 0; k < 2; ++k) {
            const double w = 100.0 / d[k], r = (z[k] - out) / d[k];
            sum += w * r * r;
            wsum += w;
        }
        EXPECT_NEAR(resid[0], std::sqrt(sum / wsum), 1e-12);
        // nu = 1: unit sigma from the weighted innovations.
        const double wss = 8.0 * (1.0 - out) * (1.0 - out) + (3.0 - out) * (3.0 - out);
        EXPECT_NEAR(sigma[0], std::sqrt(wss), 1e-5);
        SpatialInterpFreeRunOutputs(&params, &sigma, &resid, 1);
    }
    // A plane fitted by order 1 leaves no residual.
    {
        Fit f(1, 1);
        SpatialInterpSetMode(f.si, 1, 0);
        const double c[6] = {0.3, 0.002, 0.004, 0, 0, 0};
        // The first site lies 0.01 km north, inside 0.1 km, so it becomes the reference. It is not
        // skipped, being beyond 0.001 km.
        for (Site s : {Site{0.01, 0}, Site{30, 5}, Site{-20, 25}, Site{5, -40}}) {
            const double v = field(c, s);
            SpatialInterpAddStation(f.si, pos_of(s).data(), &v, nullptr, 1.0);
        }
        double out = 0.0, *resid = nullptr, **params = nullptr;
        ASSERT_EQ(SpatialInterpRun(f.si, &out, &params, nullptr, &resid), 0);
        EXPECT_NEAR(resid[0], 0.0, 1e-5);  // the prior's pull on the slopes
        SpatialInterpFreeRunOutputs(&params, nullptr, &resid, 1);
    }
}

TEST(SpatialInterp, StationsAtTheTargetStayFinite) {
    // Two stations exactly at the target with power 3: their variance is
    // floored at 1 m, so the fit stays finite; the first one already fixes
    // the value to within rounding of the prior.
    for (uint32_t order = 0; order <= 2; ++order) {
        Fit f(order, 2);
        // History on, with residual power 2. With a single contributing station the weight cancels
        // out of the residual.
        SpatialInterpSetMode(f.si, 1, 2);
        const double a[2] = {1.0, -2.0}, b[2] = {1.2, -2.2}, c[2] = {1.5, -2.5};
        ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of({0, 0}).data(), a, nullptr, 1.0), 0);
        ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of({0, 0}).data(), b, nullptr, 1.0), 0);
        ASSERT_EQ(SpatialInterpAddStation(f.si, pos_of({40, 30}).data(), c, nullptr, 1.0), 0);
        double out[2], *sigma = nullptr, *resid = nullptr, **params = nullptr;
        ASSERT_EQ(SpatialInterpRun(f.si, out, &params, &sigma, &resid), 0);
        for (int j = 0; j < 2; ++j) {
            EXPECT_TRUE(std::isfinite(out[j]) && std::isfinite(sigma[j]) && std::isfinite(resid[j])) << order;
            EXPECT_NEAR(out[j], a[j], 1e-9) << order;
        }
        for (int r = 0; r < SpatialInterpParams(order); ++r) EXPECT_TRUE(std::isfinite(params[0][r]));
        // Only the far station counts in the residual: (1.5 - 1.0) / 50 km
        // against the first station as reference, less the fitted slope.
        EXPECT_GT(resid[0], 0.0);
        // Record 2 is the far station at 40 km north and 30 km east, 50 km away. Records hold 3 +
        // 2 doubles each.
        const double* far = f.si->history + 2 * 5;  // record 2: dN, dE, d, two values
        const double n = far[0], e = far[1];
        const double h[6] = {1.0, n, e, n * n, n * e, e * e};
        ASSERT_NEAR(far[2], 50.0, 1e-6);
        for (int j = 0; j < 2; ++j) {
            double surface = 0.0;
            // The constant term is left out: with the first target station as reference, the
            // residual compares the surface minus its constant.
            for (int r = 1; r < SpatialInterpParams(order); ++r) surface += h[r] * params[j][r];
            EXPECT_NEAR(resid[j], std::fabs((c[j] - a[j]) - surface) / far[2], 1e-12) << order << " value " << j;
        }
        SpatialInterpFreeRunOutputs(&params, &sigma, &resid, 2);
    }
}

TEST(SpatialInterp, MatchesThePlainGeneralUpdateBitForBit) {
    // Every order, one to three values, variance powers 0 to 6, with and
    // without the history, from one station to many (some out of reach, one
    // at the target, explicit and default variance factors): parameters,
    // covariance, statistics, history, unit sigma and residuals all equal the
    // plain update's to the bit.
    std::mt19937 rng(54);
    std::uniform_real_distribution<double> off(-160.0, 160.0), val(-3.0, 3.0);
    const double target[3] = {kLat0, kLon0, 250.0};
    int fits = 0;
    for (uint32_t order = 0; order <= 2; ++order)
        for (int count : {1, 2, 3})
            for (int power = 0; power <= 6; ++power)
                for (int res : {0, 1})
                    for (int stations : {1, 2, 5, 9, 40}) {
                        // The residual power cycles through 0 to 2. Odd powers use scale 0.5, even
                        // powers scale 0.0, which falls back to 1.0, so both scale paths are
                        // covered.
                        const int res_power = (power + stations) % 3;
                        const double scale = power % 2 ? 0.5 : 0.0;
                        SpatialInterp* si = nullptr;
                        ASSERT_EQ(SpatialInterpNew(&si, order, count, power, scale, 120.0), 0);
                        SpatialInterpSetTarget(si, target);
                        SpatialInterpSetMode(si, uint32_t(res), res_power);
                        PlainFit ref(order, count, power, scale, 120.0, target, res != 0, res_power);
                        for (int k = 0; k < stations; ++k) {
                            // Station 3, present when five or more stations are used, sits at the
                            // target to reach the 0.001 km variance floor. Sites up to 160 km each
                            // way can exceed the 120 km limit.
                            const Site s = k == 3 ? Site{0.0, 0.0} : Site{off(rng), off(rng)};
                            const std::vector<double> pos = pos_of(s);
                            std::vector<double> z(static_cast<size_t>(count));
                            for (double& v : z) v = val(rng);
                            // Every third station from k = 1 passes an explicit factor of 2.5; the
                            // others pass 0 and take the scale.
                            const double factor = k % 3 == 1 ? 2.5 : 0.0;
                            SpatialInterpPlace place{};
                            int rc = SpatialInterpPlaceStation(si, pos.data(), &place);
                            if (rc == 0) rc = SpatialInterpAddPlaced(si, &place, z.data(), nullptr, factor);
                            ASSERT_EQ(rc, ref.add(pos.data(), z.data(), factor));
                        }
                        double out[3] = {};
                        double **params = nullptr, *sigma = nullptr, *resid = nullptr;
                        ASSERT_EQ(SpatialInterpRun(si, out, &params, &sigma, &resid), 0);
                        // Run completes the interpolator, so the reference runs its constraints
                        // before the covariance and statistics are compared.
                        ref.complete();
                        const std::string at = "order " + std::to_string(order) + " count " + std::to_string(count) +
                                               " power " + std::to_string(power) + " res " + std::to_string(res) +
                                               " stations " + std::to_string(stations);
                        for (size_t i = 0; i < ref.q.size(); ++i) EXPECT_EQ(bits(si->cov[i]), bits(ref.q[i])) << at;
                        for (int j = 0; j < count; ++j) {
                            for (int r = 0; r < ref.p; ++r) {
                                EXPECT_EQ(bits(si->x[j][r]), bits(ref.x[size_t(j)][size_t(r)])) << at;
                                EXPECT_EQ(bits(params[j][r]), bits(ref.x[size_t(j)][size_t(r)])) << at;
                            }
                            EXPECT_EQ(bits(out[j]), bits(ref.x[size_t(j)][0])) << at;
                            EXPECT_EQ(bits(si->wss[j]), bits(ref.wss[size_t(j)])) << at;
                            EXPECT_EQ(bits(si->redu[j]), bits(ref.redu[size_t(j)])) << at;
                            EXPECT_EQ(bits(sigma[j]), bits(ref.sigma(j))) << at;
                            EXPECT_EQ(bits(resid[j]), bits(ref.residual(j))) << at;
                        }
                        EXPECT_EQ(bits(si->min_dist_km), bits(ref.min_d)) << at;
                        ASSERT_EQ(DynArrCount(si->history), uint32_t(ref.history.size())) << at;
                        for (size_t k = 0; k < ref.history.size(); ++k)
                            for (size_t i = 0; i < ref.history[k].size(); ++i)
                                EXPECT_EQ(bits(si->history[k * size_t(3 + count) + i]), bits(ref.history[k][i])) << at;
                        SpatialInterpFreeRunOutputs(&params, &sigma, &resid, count);
                        SpatialInterpFree(&si);
                        ++fits;
                    }
    // 3 orders, 3 counts, 7 powers, 2 modes and 5 station counts make 630 fits, so no case was
    // skipped.
    EXPECT_EQ(fits, 3 * 3 * 7 * 2 * 5);
}

TEST(SpatialInterp, PlacedRunEqualsStationsAddedOneByOne) {
    // A run of placed stations (one at the target, a few without values,
    // more than the history's first room) equals the same stations added one
    // by one, for every order, one to three values, variance powers 0 to 6,
    // with and without the history, explicit and default variance factors:
    // the whole interpolator and the completed fit to the bit.
    std::mt19937 rng(541);
    std::uniform_real_distribution<double> off(-110.0, 110.0), val(-3.0, 3.0);
    const double target[3] = {kLat0, kLon0, 250.0};
    int runs = 0;
    for (uint32_t order = 0; order <= 2; ++order)
        for (int count : {1, 2, 3})
            for (int power = 0; power <= 6; ++power)
                for (int res : {0, 1})
                    for (int stations : {0, 1, 2, 7, 40}) {
                        const double scale = power % 2 ? 0.5 : 0.0;
                        // One factor per run, because AddPlacedRun takes a single factor for all
                        // its stations.
                        const double factor = stations % 3 == 1 ? 2.5 : 0.0;
                        SpatialInterp *one = nullptr, *run = nullptr;
                        for (SpatialInterp** si : {&one, &run}) {
                            ASSERT_EQ(SpatialInterpNew(si, order, count, power, scale, 200.0), 0);
                            SpatialInterpSetTarget(*si, target);
                            SpatialInterpSetMode(*si, uint32_t(res), power % 3);
                        }
                        std::vector<SpatialInterpPlace> places;
                        std::vector<std::vector<double>> z;
                        std::vector<const double*> values;
                        for (int k = 0; k < stations; ++k) {
                            // Offsets up to 110 km each way stay within about 156 km, under the
                            // 200 km limit, so every placement succeeds. The placements made on
                            // one are fed to run, which has the same target and settings.
                            const Site s = k == 3 ? Site{0.0, 0.0} : Site{off(rng), off(rng)};
                            SpatialInterpPlace place{};
                            ASSERT_EQ(SpatialInterpPlaceStation(one, pos_of(s).data(), &place), 0);
                            places.push_back(place);
                            z.emplace_back(static_cast<size_t>(count));
                            for (double& v : z.back()) v = val(rng);
                        }
                        int used = 0;
                        for (int k = 0; k < stations; ++k) {
                            // Stations 5, 16, 27 and 38 carry no values. Only AddPlaced calls
                            // returning 0 are counted as used.
                            const bool none = k % 11 == 5;
                            values.push_back(none ? nullptr : z[size_t(k)].data());
                            if (SpatialInterpAddPlaced(one, &places[size_t(k)], values.back(), nullptr, factor) == 0)
                                ++used;
                        }
                        // The run call must report the same number of used stations as the
                        // one-by-one calls.
                        EXPECT_EQ(
                            SpatialInterpAddPlacedRun(run, places.data(), values.data(), uint32_t(stations), factor),
                            uint32_t(used));
                        const std::string at = "order " + std::to_string(order) + " count " + std::to_string(count) +
                                               " power " + std::to_string(power) + " res " + std::to_string(res) +
                                               " stations " + std::to_string(stations);
                        const int p = SpatialInterpParams(order);
                        for (int i = 0; i < p * (p + 1) / 2; ++i) EXPECT_EQ(bits(run->cov[i]), bits(one->cov[i])) << at;
                        for (int j = 0; j < count; ++j) {
                            for (int r = 0; r < p; ++r) EXPECT_EQ(bits(run->x[j][r]), bits(one->x[j][r])) << at;
                            EXPECT_EQ(bits(run->wss[j]), bits(one->wss[j])) << at;
                            EXPECT_EQ(bits(run->redu[j]), bits(one->redu[j])) << at;
                        }
                        EXPECT_EQ(bits(run->min_dist_km), bits(one->min_dist_km)) << at;
                        ASSERT_EQ(DynArrCount(run->history), DynArrCount(one->history)) << at;
                        // The history's capacity must match too, so the run must grow the history
                        // as the single calls do, past its first allocation.
                        EXPECT_EQ(DynArrCapacity(run->history), DynArrCapacity(one->history)) << at;
                        for (size_t i = 0; i < DynArrCount(one->history) * size_t(3 + count); ++i)
                            EXPECT_EQ(bits(run->history[i]), bits(one->history[i])) << at;
                        double out_one[3] = {}, out_run[3] = {};
                        double **params_one = nullptr, *sigma_one = nullptr, *resid_one = nullptr;
                        double **params_run = nullptr, *sigma_run = nullptr, *resid_run = nullptr;
                        ASSERT_EQ(SpatialInterpRun(one, out_one, &params_one, &sigma_one, &resid_one), 0);
                        ASSERT_EQ(SpatialInterpRun(run, out_run, &params_run, &sigma_run, &resid_run), 0);
                        for (int j = 0; j < count; ++j) {
                            EXPECT_EQ(bits(out_run[j]), bits(out_one[j])) << at;
                            for (int r = 0; r < p; ++r) EXPECT_EQ(bits(params_run[j][r]), bits(params_one[j][r])) << at;
                            EXPECT_EQ(bits(sigma_run[j]), bits(sigma_one[j])) << at;
                            EXPECT_EQ(bits(resid_run[j]), bits(resid_one[j])) << at;
                        }
                        SpatialInterpFreeRunOutputs(&params_one, &sigma_one, &resid_one, count);
                        SpatialInterpFreeRunOutputs(&params_run, &sigma_run, &resid_run, count);
                        SpatialInterpFree(&one);
                        SpatialInterpFree(&run);
                        ++runs;
                    }
    // Same 630 combinations as the general-update test, including runs with no stations.
    EXPECT_EQ(runs, 3 * 3 * 7 * 2 * 5);
}

TEST(SpatialInterp, MovedBeyondReachOnlyWherePlacingRefuses) {
    // Positions around targets (one beside the antimeridian, one near the
    // pole), some exactly at the target, moved along random azimuths as a
    // site is moved towards a satellite; the maximum distance set at, just
    // above and below the moved position's placed distance. Whenever the
    // reach says "beyond", placing the moved position refuses it; and the
    // reach does say so for moves far out.
    std::mt19937 rng(62);
    // Offsets reach 900 km, beyond the 500 km limit. Moves are angles in radians up to 0.4, about
    // 2550 km on the sphere.
    std::uniform_real_distribution<double> off(-900.0, 900.0), az(0.0, 2.0 * GNSS_PI), mv(0.0, 0.4), unit(0.0, 1.0);
    struct Target {
        double lat_deg, lon_deg;
    } targets[] = {{48.0, 11.0}, {-70.0, 179.9}, {0.0, -20.0}, {80.0, 0.0}};
    int beyond = 0, at_edge = 0;
    for (const Target& t : targets) {
        const double lat0 = t.lat_deg * GNSS_DEG_TO_RAD, lon0 = t.lon_deg * GNSS_DEG_TO_RAD;
        Fit f(1, 1, 3, 500.0, lat0, lon0);
        for (int k = 0; k < 4000; ++k) {
            const Site s = k % 5 == 0 ? Site{0.0, 0.0} : Site{off(rng), off(rng)};
            const std::vector<double> pos = pos_of(s, lat0, lon0);
            const double cos_lat = std::cos(pos[0]);
            // Every eleventh move is below 1e-6 rad, and odd cases reverse the direction, so moves
            // of both signs and near-zero size occur.
            double j = k % 11 == 0 ? 1e-6 * unit(rng) : mv(rng);
            if (k % 2) j = -j;
            const double a = az(rng);
            // Moves the position by j along azimuth a. The longitude step is divided by the cosine
            // of the position's latitude, so the move is roughly j of arc.
            const double moved[3] = {pos[0] - std::cos(a) * j, pos[1] - std::sin(a) * j / cos_lat, 0.0};
            SpatialInterpPlace p{};
            // The first placement only reads the moved position's distance to set the limit,
            // whatever its return.
            SpatialInterpPlaceStation(f.si, moved, &p);
            // Limits exactly at, a hair above, a hair below, and well away from the moved
            // distance, so the reach check is tested right at the edge.
            const double scales[] = {1.0, 1.0 + 1e-15, 1.0 + 1e-9, 1.0 - 1e-9, 0.999, 0.5, 2.0};
            const double limit = scales[k % 7] * p.d;
            f.si->max_dist_km = limit;
            const SpatialInterpReach r = SpatialInterpReachOf(f.si, pos.data(), cos_lat);
            // The reach is computed for the unmoved position and then asked about a move of size
            // |j|.
            const bool says = SpatialInterpMovedBeyondReach(f.si, r, std::fabs(j));
            const int placed = SpatialInterpPlaceStation(f.si, moved, &p);
            // Only one direction is required: when the reach says beyond, placing must refuse. It
            // may still say nothing for a move that placing refuses.
            if (says) {
                EXPECT_EQ(placed, -1) << t.lat_deg << " case " << k;
            }
            beyond += says;
            // Counts the cases judged beyond while the limit is within 1% of the moved distance,
            // the near-edge cases the last check needs.
            at_edge += says && limit > 0.99 * p.d;
        }
    }
    EXPECT_GT(beyond, 1000);
    EXPECT_GT(at_edge, 10);  // some only just beyond (moves from the target itself)
}
