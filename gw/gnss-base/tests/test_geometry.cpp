/*
 * Exercises the geometry helpers: ionospheric pierce points with their slant factor, and angular
 * and stereographic offsets between unit vectors, optionally in a frame turning with the day. It
 * also covers Chebyshev values, derivatives and power-basis tables, binomial shift triangles in
 * packed storage, and cubic B-spline weights on periodic and clamped grids. The remaining tests
 * cover carrier-phase wind-up, the Shapiro delay, a carrier-to-noise map over elevation rows and
 * azimuth cells, and a polygonal horizon mask. Angles are radians, and packed triangles put row k
 * at offset k(k+1)/2. The map test depends on order: cno_map_cell fills row, weights and cells in
 * the CnoMap, which cno_map_mean then reads.
 */
#include "gnss_base/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gnss_base/geodesy.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// The receiver sits on the X axis at 6370 km, and the shell height argument is 450 km. For a
// satellite straight above, the unit vector is +X and the slant factor is 1.
TEST(Geometry, PiercePoint) {
    const double re = 6370e3;
    const double rcv[3] = {re, 0.0, 0.0};
    double unit[3], slant = 0;
    const double above[3] = {re + 20000e3, 0.0, 0.0};
    iono_pierce_point(rcv, above, unit, &slant, 0.0, 450.0);  // radius 0: 6370 km
    EXPECT_NEAR(unit[0], 1.0, 1e-15);
    EXPECT_NEAR(unit[1], 0.0, 1e-15);
    EXPECT_NEAR(slant, 1.0, 1e-12);

    // Satellite on the horizon along +Y: pierce point at y = sqrt(R^2 - re^2).
    const double R = re + 450e3;
    // For a ray tangent at the receiver, the pierce point is where the line x = re meets the shell
    // of radius R, here y of about 2436 km. The slant factor R/y, about 2.80, is one over the
    // cosine of the zenith angle at the shell.
    const double y = std::sqrt(R * R - re * re);
    const double horizon[3] = {re, 30000e3, 0.0};
    iono_pierce_point(rcv, horizon, unit, &slant, 6370.0, 450.0);
    EXPECT_NEAR(unit[0], re / R, 1e-12);
    EXPECT_NEAR(unit[1], y / R, 1e-12);
    EXPECT_NEAR(slant, R / y, 1e-9);

    // No length: receiver direction and factor 1.
    iono_pierce_point(rcv, rcv, unit, &slant, 6371.0, 350.0);
    // Receiver and satellite at the same place give no direction, so the receiver's own direction
    // and factor 1 come back.
    EXPECT_EQ(unit[0], 1.0);
    EXPECT_EQ(slant, 1.0);
}

TEST(Geometry, RelativePositionsAndSunFixedFrame) {
    const double r[3] = {1.0, 0.0, 0.0};
    double along = 0, across = 0;
    const double a = 0.3;
    const double north[3] = {std::cos(a), 0.0, std::sin(a)};
    // Seen from r, a tilt of 0.3 rad toward +Z counts wholly as along and a tilt toward +Y wholly
    // as across, each equal to the angle itself.
    sph_relpos(r, north, &along, &across);
    EXPECT_NEAR(along, a, 1e-14);
    EXPECT_NEAR(across, 0.0, 1e-14);
    const double east[3] = {std::cos(a), std::sin(a), 0.0};
    sph_relpos(r, east, &along, &across);
    EXPECT_NEAR(along, 0.0, 1e-14);
    EXPECT_NEAR(across, a, 1e-14);
    // Beyond the pole seen from the reference: along wraps into (-pi, pi].
    const double behind[3] = {-std::cos(a), 0.0, -std::sin(a)};
    sph_relpos(r, behind, &along, &across);
    EXPECT_NEAR(along, a - kPi, 1e-12);

    // A quarter day turns the point by 90 degrees about Z.
    const double west[3] = {0.0, -1.0, 0.0};
    // sph_relpos_rot turns the point about Z by the elapsed seconds: 21600 s is a quarter of
    // 86400, so (0,-1,0) lands on r and both offsets are 0. With no time it stays a quarter turn
    // across, -pi/2.
    sph_relpos_rot(r, west, &along, &across, 21600.0);
    EXPECT_NEAR(along, 0.0, 1e-12);
    EXPECT_NEAR(across, 0.0, 1e-12);
    sph_relpos_rot(r, west, &along, &across, 0.0);
    EXPECT_NEAR(across, -kPi / 2, 1e-12);

    double n = 1, e = 1;
    // Identical points give exactly 0 for the distance and for e.
    EXPECT_EQ(stereo_relpos_rot(r, r, &n, &e, 0.0, 6371e3), 0.0);
    EXPECT_EQ(e, 0.0);
    // The returned distance is 2 R tan(d/2) for angular separation d, here 2*2*tan(0.15) with R =
    // 2. A pure northward offset leaves e at 0.
    const double got = stereo_relpos_rot(r, north, &n, &e, 0.0, 2.0);
    EXPECT_NEAR(got, 2.0 * 2.0 * std::tan(a / 2), 1e-14);
    EXPECT_NEAR(e, 0.0, 1e-15);
    stereo_relpos_rot(r, west, &n, &e, 21600.0, 1.0);
    EXPECT_NEAR(n, 0.0, 1e-12);
    EXPECT_NEAR(e, 0.0, 1e-12);
}

TEST(Geometry, Chebyshev) {
    double t[8] = {-9, -9, -9};
    // Even at order 0, cheb_t writes T_1 = x, so its array needs at least two slots.
    cheb_t(0, t, 0.4);
    EXPECT_EQ(t[0], 1.0);
    EXPECT_EQ(t[1], 0.4);
    double dt[8];
    const double x = 0.37;
    // Orders 0 to 7 at x = 0.37 are checked against T_k = cos(k acos x) and against the derivative
    // identity given below.
    cheb_td(7, t, dt, x);
    for (int k = 0; k <= 7; ++k) {
        EXPECT_NEAR(t[k], std::cos(k * std::acos(x)), 1e-14);
        // T'_k = k sin(k th) / sin(th)
        const double th = std::acos(x);
        EXPECT_NEAR(dt[k], k * std::sin(k * th) / std::sin(th), 1e-12);
    }

    const double c1[4] = {1.0, -0.5, 0.25, 2.0}, c2[4] = {0.0, 1.0, 0.0, 0.0};
    const double* coefs[2] = {c1, c2};
    double v[2], d1[2], d2[2];
    // Each coefs[s] holds order+1 coefficients of one series. The value, first and second
    // derivative of every series at x go to v, d1 and d2.
    cheb_eval_multi(3, 2, coefs, v, d1, d2, x);
    // 1 - 0.5x + 0.25(2x^2 - 1) + 2(4x^3 - 3x)
    EXPECT_NEAR(v[0], 1 - 0.5 * x + 0.25 * (2 * x * x - 1) + 2 * (4 * x * x * x - 3 * x), 1e-14);
    EXPECT_NEAR(d1[0], -0.5 + x + 2 * (12 * x * x - 3), 1e-13);
    EXPECT_NEAR(d2[0], 1.0 + 48 * x, 1e-12);
    EXPECT_NEAR(v[1], x, 1e-15);
    EXPECT_EQ(d2[1], 0.0);
    // At order 1 only c1[0] and c1[1] count, giving 1 - 0.5*2 = 0 and slope -0.5, even for x = 2
    // outside [-1, 1].
    cheb_eval_multi(1, 1, coefs, v, d1, d2, 2.0);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(d1[0], -0.5);
    cheb_eval_multi(0, 1, coefs, v, d1, d2, 2.0);  // one coefficient only
    EXPECT_EQ(v[0], 1.0);

    // Orders on both sides of the evaluation's stack room give the series
    // summed term by term, bit for bit.
    for (const int n : {2, 30, 31, 32, 45}) {
        // ddt comes from T''_k = 4 T'_{k-1} + 2x T''_{k-1} - T''_{k-2}, the recurrence
        // differentiated twice. Exact equality means the evaluation must sum terms in the same
        // order as this loop, beyond as well as within its stack room.
        std::vector<double> ca(n + 1), cb(n + 1), t(n + 1), dt(n + 1), ddt(n + 1, 0.0);
        for (int k = 0; k <= n; ++k) ca[k] = std::sin(1.0 + k), cb[k] = 1.0 / (k + 1.0);
        const double* cs[2] = {ca.data(), cb.data()};
        double val[2], e1[2], e2[2];
        cheb_eval_multi(n, 2, cs, val, e1, e2, x);
        cheb_td(n, t.data(), dt.data(), x);
        for (int k = 2; k <= n; ++k) ddt[k] = 4.0 * dt[k - 1] + 2.0 * x * ddt[k - 1] - ddt[k - 2];
        for (int s = 0; s < 2; ++s) {
            double sv = 0.0, s1 = 0.0, s2 = 0.0;
            for (int k = 0; k <= n; ++k) sv += cs[s][k] * t[k], s1 += cs[s][k] * dt[k], s2 += cs[s][k] * ddt[k];
            EXPECT_EQ(val[s], sv) << "order " << n;
            EXPECT_EQ(e1[s], s1) << "order " << n;
            EXPECT_EQ(e2[s], s2) << "order " << n;
        }
    }

    double p[15], h[15];
    // Row k at offset k(k+1)/2 holds the power-series coefficients of T_k: row 2 is -1 + 2x^2 and
    // row 3 is -3x + 4x^3.
    cheb_powcoefs(4, p);
    const double row2[3] = {-1, 0, 2}, row3[4] = {0, -3, 0, 4};
    for (int j = 0; j < 3; ++j) EXPECT_EQ(p[3 + j], row2[j]);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(p[6 + j], row3[j]);
    // The half table writes x^k in Chebyshev terms: row 4 is x^4 = 0.375 T_0 + 0.5 T_2 + 0.125
    // T_4, and row 3 has 0.75 on T_1.
    cheb_powcoefs_half(4, h);
    const double h4[5] = {0.375, 0, 0.5, 0, 0.125};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(h[10 + j], h4[j]);
    EXPECT_EQ(h[6 + 1], 0.75);
    // The two bases invert each other: sum_j h(k,j) T_j = x^k in powers.
    for (int k = 0; k <= 4; ++k)
        for (int pw = 0; pw <= k; ++pw) {
            double s = 0;
            // Composing the two tables row by row must give the identity to 1e-15.
            for (int j = pw; j <= k; ++j) s += h[k * (k + 1) / 2 + j] * p[j * (j + 1) / 2 + pw];
            EXPECT_NEAR(s, pw == k ? 1.0 : 0.0, 1e-15) << k << " " << pw;
        }
}

TEST(Geometry, PolynomialShift) {
    double s[10];
    // Row k holds the expansion of (s + t)^k in powers of t, so s = 2 gives 8, 12, 6, 1 in row 3,
    // and s = 0 gives the identity.
    poly_shift_coefs(3, s, 2.0);
    const double row3[4] = {8, 12, 6, 1};  // (2 + t)^3
    for (int j = 0; j < 4; ++j) EXPECT_EQ(s[6 + j], row3[j]);
    poly_shift_coefs(3, s, 0.0);
    for (int k = 0; k <= 3; ++k)
        for (int j = 0; j <= k; ++j) EXPECT_EQ(s[k * (k + 1) / 2 + j], j == k ? 1.0 : 0.0);
    double src[10], dst[10];
    for (int i = 0; i < 10; ++i) src[i] = i + 1.0;
    // With factor 0 the diagonal is copied unchanged and every other entry becomes 0.
    poly_scale_packed(3, src, dst, 0.0);
    for (int k = 0; k <= 3; ++k)
        for (int j = 0; j <= k; ++j) EXPECT_EQ(dst[k * (k + 1) / 2 + j], j == k ? src[k * (k + 1) / 2 + j] : 0.0);

    // A (S' B) with identities for A and B: the scaled shift triangle itself.
    double I[10] = {1, 0, 1, 0, 0, 1, 0, 0, 0, 1}, S[10], C[10];
    poly_shift_coefs(3, S, 1.0);
    // With identities for A and B, the unit shift scaled by 2 must equal the shift by 2 exactly,
    // entry by entry, and the call returns 0.
    ASSERT_EQ(poly_shift_packed(3, I, I, S, C, 2.0), 0);
    poly_shift_coefs(3, s, 2.0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(C[i], s[i]) << i;  // C(k,j) 1^(k-j) 2^(k-j)
}

TEST(Geometry, CubicBSplines) {
    // The cubic B-spline lives on [0, 4] and is zero outside it, taking 1/6, 4/6 and 1/6 at the
    // inner knots and 0.5^3/6 at 0.5.
    EXPECT_EQ(bspline3(-0.1), 0.0);
    EXPECT_EQ(bspline3(4.1), 0.0);
    EXPECT_NEAR(bspline3(1.0), 1.0 / 6, 1e-15);
    EXPECT_NEAR(bspline3(2.0), 4.0 / 6, 1e-15);
    EXPECT_NEAR(bspline3(3.0), 1.0 / 6, 1e-15);
    EXPECT_NEAR(bspline3(0.5), 0.125 / 6, 1e-15);

    int idx[4];
    double w[4];
    // On 24 nodes spaced 15 apart, the weights must sum to 1 for any position, including negative
    // ones and ones past a full period. Every index wraps into 0..23, and the returned count of
    // nodes used is at least 3.
    for (double pos = -37.0; pos < 400.0; pos += 3.7) {
        const int n = bspline3_periodic(24, idx, w, pos, 15.0);
        ASSERT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-14) << pos;
        ASSERT_GE(n, 3);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(idx[i] >= 0 && idx[i] < 24);
    }
    // 345/15 = 23 lands exactly on node 23, so nodes 22, 23 and 0 carry weight, node 23 carries
    // 4/6 and the fourth weight is 0. At -7.5 four nodes count, wrapping from 22 to 1.
    EXPECT_EQ(bspline3_periodic(24, idx, w, 345.0, 15.0), 3);  // on node 23
    EXPECT_EQ(idx[0], 22);
    EXPECT_EQ(idx[1], 23);
    EXPECT_EQ(idx[2], 0);
    EXPECT_NEAR(w[1], 4.0 / 6, 1e-15);
    EXPECT_EQ(w[3], 0.0);
    EXPECT_EQ(bspline3_periodic(24, idx, w, -7.5, 15.0), 4);
    EXPECT_EQ(idx[0], 22);
    EXPECT_EQ(idx[3], 1);

    // Clamped: c >= 2, c = 1, c = 0.
    EXPECT_EQ(bspline3_clamped(idx, w, 37.5, 15.0), 4);
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[3], 3);
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-15);
    EXPECT_EQ(bspline3_clamped(idx, w, 30.0, 15.0), 3);
    EXPECT_EQ(bspline3_clamped(idx, w, 22.5, 15.0), 3);  // u = 0.5
    EXPECT_NEAR(w[0], bspline3(2.5) - 0.5 * bspline3(3.5), 1e-15);
    EXPECT_NEAR(w[2], bspline3(0.5), 1e-15);
    EXPECT_EQ(bspline3_clamped(idx, w, 15.0, 15.0), 2);
    EXPECT_EQ(w[2], 0.0);
    EXPECT_EQ(bspline3_clamped(idx, w, 0.0, 15.0), 1);
    EXPECT_NEAR(w[0], bspline3(3) + bspline3(1) - 0.5 * bspline3(2), 1e-15);
    EXPECT_EQ(bspline3_clamped(idx, w, 7.5, 15.0), 2);
    EXPECT_EQ(idx[1], 1);
    EXPECT_NEAR(w[1], bspline3(0.5), 1e-15);
}

// The receiver dipole lies along X and Y with the satellite straight above. The lambda turns the
// satellite axes by th about the line of sight and passes them in ys, xs order.
TEST(Geometry, PhaseWindupAndShapiro) {
    // Satellite straight above; its dipole turned by theta about the line of sight.
    const double rcv[3] = {0, 0, 0}, sat[3] = {0, 0, 20000e3};
    const double xr[3] = {1, 0, 0}, yr[3] = {0, 1, 0};
    auto windup = [&](double th, double prev) {
        const double xs[3] = {std::cos(th), std::sin(th), 0}, ys[3] = {std::sin(th), -std::cos(th), 0};
        return phase_windup(sat, ys, xs, rcv, xr, yr, prev);
    };
    EXPECT_NEAR(windup(0.0, 0.0), 0.0, 1e-12);
    // Wind-up is in cycles: a quarter turn gives -0.25 and the opposite turn +0.25. Whole cycles
    // are added so the result lies within half a cycle of prev, so prev 10.4 gives 10.75.
    EXPECT_NEAR(windup(kPi / 2, 0.0), -0.25, 1e-12);
    EXPECT_NEAR(windup(-kPi / 2, 0.0), 0.25, 1e-12);
    const double w = windup(kPi / 2, 10.4);
    EXPECT_NEAR(w, 10.75, 1e-12);
    EXPECT_LE(std::fabs(w - 10.4), 0.5);
    // Continues smoothly over many turns.
    double prev = 0.0;
    // A hundred steps of -0.3 rad, about 4.8 turns, must each add 0.3/(2 pi) cycle with no
    // whole-cycle jump.
    for (int i = 1; i <= 100; ++i) {
        const double cur = windup(-i * 0.3, prev);
        ASSERT_NEAR(cur - prev, 0.3 / (2 * kPi), 1e-9) << i;
        prev = cur;
    }

    // When the third distance equals the sum of the first two, the delay is exactly 0; the
    // orbit-sized case is checked against a fixed golden.
    EXPECT_EQ(shapiro_delay(10.0, 20.0, 30.0), 0.0);
    EXPECT_NEAR(shapiro_delay(26560e3, 6371e3, 20189e3), 0.012663336357743948, 1e-15);
    // This line calls nothing and only ties the stated constant to 2*3.986005e14/c^2.
    EXPECT_NEAR(0.008870057373360007, 2 * 3.986005e14 / (299792458.0 * 299792458.0), 1e-18);
}

TEST(Geometry, CnoMap) {
    // Rows at zenith distance 0, 30, 60, 90 degrees; four 90-degree cells per row.
    const CnoMapRow rows[4] = {{1, 0, 360.0f}, {4, 1, 90.0f}, {4, 5, 90.0f}, {4, 9, 90.0f}};
    float weight[13], mean[13], mean_sq[13];
    // Every cell weighs 10, with mean 40+i and mean square 4 above the mean squared, so each
    // cell's own variance is 4.
    for (int i = 0; i < 13; ++i) {
        weight[i] = 10.0f;
        mean[i] = 40.0f + i;
        mean_sq[i] = (40.0f + i) * (40.0f + i) + 4.0f;
    }
    CnoMap map{};
    map.el_step = 30.0f;
    map.el_min = 5.0f;
    map.last_row = 3;
    map.rows = rows;
    map.weight = weight;
    map.mean = mean;
    map.mean_sq = mean_sq;

    // At the zenith only row 0 counts, with full elevation weight and all azimuth weight on cell
    // 0.
    ASSERT_EQ(cno_map_cell(&map, 90 * kDeg, 0.0), 0);
    EXPECT_EQ(map.row, 0u);
    EXPECT_EQ(map.el_w[0], 1.0);
    EXPECT_EQ(map.cell[0][0], 0);
    EXPECT_EQ(map.az_w[0][0], 1.0);
    EXPECT_EQ(map.az_w[0][1], 0.0);

    // Elevation 45 is zenith distance 45, halfway between rows 1 and 2, so el_w[0] is 0.5. Azimuth
    // -225 wraps to 135, halfway between cells 2 and 3 (6 and 7 in the next row), so the mean is
    // the plain average of 42, 43, 46 and 47, i.e. 44.5.
    ASSERT_EQ(cno_map_cell(&map, 45 * kDeg, -225 * kDeg), 0);  // azimuth 135
    EXPECT_EQ(map.row, 1u);
    EXPECT_NEAR(map.el_w[0], 0.5, 1e-12);
    EXPECT_EQ(map.cell[0][0], 2);
    EXPECT_EQ(map.cell[0][1], 3);
    EXPECT_EQ(map.cell[1][0], 6);
    EXPECT_NEAR(map.az_w[0][1], 0.5, 1e-12);
    float wsum = 0;
    double m = 0, m2 = 0, var = 0;
    ASSERT_EQ(cno_map_mean(&map, &wsum, &m, &m2, &var), 0);
    EXPECT_NEAR(wsum, 10.0f, 1e-5);
    EXPECT_NEAR(m, 0.25 * (42 + 43 + 46 + 47), 1e-5);
    EXPECT_NEAR(var, 4.0, 1e-3);

    // Zenith distance 60 falls exactly on row 2. Azimuth 315 lies between the row's last cell 8
    // and its first cell 5.
    ASSERT_EQ(cno_map_cell(&map, 30 * kDeg, 315 * kDeg), 0);  // wraps to the row's first cell
    EXPECT_EQ(map.row, 2u);
    EXPECT_EQ(map.cell[0][0], 8);
    EXPECT_EQ(map.cell[0][1], 5);
    EXPECT_NEAR(map.el_w[0], 1.0, 1e-12);

    // Zenith distance 85 lies between rows 2 and 3. The row stays 2, and the two elevation weights
    // still add to 1.
    ASSERT_EQ(cno_map_cell(&map, 5 * kDeg, 0.0), 0);  // beyond the last row: clamped
    EXPECT_EQ(map.row, 2u);
    EXPECT_NEAR(map.el_w[1], 1.0 - map.el_w[0], 1e-12);

    const CnoMap before = map;
    // Below el_min or above 90 degrees the call returns CNO_MAP_OUT_OF_RANGE and leaves the
    // previous selection in the map as it was.
    EXPECT_EQ(cno_map_cell(&map, 4 * kDeg, 0.0), CNO_MAP_OUT_OF_RANGE);
    EXPECT_EQ(cno_map_cell(&map, 91 * kDeg, 0.0), CNO_MAP_OUT_OF_RANGE);
    EXPECT_EQ(map.row, before.row);
    EXPECT_EQ(map.el_w[0], before.el_w[0]);

    for (float& x : weight) x = 0.0f;
    // With every weight zero the mean reports CNO_MAP_NO_DATA.
    EXPECT_EQ(cno_map_mean(&map, &wsum, &m, &m2, &var), CNO_MAP_NO_DATA);
}

TEST(Geometry, HorizonMask) {
    // A box over azimuth 350..10 degrees, elevation 0..20 degrees: crosses north.
    const double box[4][2] = {{0, 350 * kDeg}, {0, 10 * kDeg}, {20 * kDeg, 10 * kDeg}, {20 * kDeg, 350 * kDeg}};
    // Vertices are (elevation, azimuth) pairs in radians, and the mask holds a one-vertex polygon
    // beside the box.
    const double dot[1][2] = {{10 * kDeg, 0}};
    const MaskPolygon polys[2] = {{1, dot}, {4, box}};
    const HorizonMask mask{2, polys};
    struct Case {
        double el, az;
        int inside;
    };
    // Azimuths 355, 5 and -5 must fall inside the north-crossing box. Azimuth 20, elevation 30 and
    // due south fall outside.
    const Case cases[] = {
        {10, 0, 1}, {10, 355, 1}, {10, 5, 1}, {10, -5, 1}, {10, 20, 0}, {30, 0, 0}, {10, 180, 0}, {19, 9, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mask_polygon_inside(&mask, c.el * kDeg, c.az * kDeg), c.inside) << c.el << " " << c.az;
    // A null mask, or one with no polygons, reports 0.
    EXPECT_EQ(mask_polygon_inside(nullptr, 0.1, 0.1), 0);
    const HorizonMask none{0, nullptr};
    EXPECT_EQ(mask_polygon_inside(&none, 0.1, 0.1), 0);
}

}  // namespace
