// Kepler functions, state vector to elements, Chebyshev fits, Earth rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ephemeris/kx_eph_numerics.h"

namespace {

// Shared by the frame change in the round-trip test and the quarter-turn check below, so both
// follow the library's own rotation rate rather than a separately typed value.
constexpr double kW = KX_EPH_OMEGA_E;

TEST(Kepler, Solve) {
    double s, c;
    // For zero eccentricity Kepler's equation E - e sin E = M has the exact solution E = M, so the
    // result is compared with == and the sine output must equal sin(1.25).
    EXPECT_EQ(kep_solve(0.0, 1.25, &s, &c), 1.25);
    EXPECT_DOUBLE_EQ(s, std::sin(1.25));
    // Low, moderate and high eccentricity, with a negative mean anomaly and one near pi; each
    // result is judged by the residual of Kepler's equation, not by a reference value.
    for (double e : {0.01, 0.3, 0.9}) {
        for (double m : {0.1, 1.0, 3.0, -2.0}) {
            const double E = kep_solve(e, m, &s, &c);
            EXPECT_NEAR(E - e * std::sin(E), m, 1e-11) << e << " " << m;
        }
    }
}

// Inertial state (week-start frame) of Kepler elements at their epoch.
void elements_to_inertial(double a, double e, double node, double inc, double om, double M, double r[3], double v[3]) {
    double sE, cE;
    // Only the sine and cosine outputs are used; the returned anomaly itself is not needed.
    kep_solve(e, M, &sE, &cE);
    // Mean motion n = sqrt(GM/a^3); for a = 26560 km this is about 1.458e-4 rad/s, a period near
    // 43080 s.
    const double n = std::sqrt(KX_EPH_GM / (a * a * a));
    // Perifocal coordinates: x towards perigee, y ninety degrees ahead in the orbit plane, with y
    // scaled by the semi-minor axis a sqrt(1 - e^2).
    const double xp = a * (cE - e), yp = a * std::sqrt(1 - e * e) * sE;
    const double den = 1 - e * cE;
    // The velocity is the time derivative of the perifocal position, using dE/dt = n / (1 - e cos
    // E).
    const double vxp = -a * n * sE / den, vyp = a * n * std::sqrt(1 - e * e) * cE / den;
    const double cO = std::cos(node), sO = std::sin(node), ci = std::cos(inc), si = std::sin(inc);
    const double co = std::cos(om), so = std::sin(om);
    // P and Q are the perigee and ninety-degrees-ahead directions in the inertial frame, the first
    // two columns of Rz(node) Rx(inc) Rz(om); with all three angles zero they are the x and y
    // axes.
    const double P[3] = {cO * co - sO * so * ci, sO * co + cO * so * ci, so * si};
    const double Q[3] = {-cO * so - sO * co * ci, -sO * so + cO * co * ci, co * si};
    for (int k = 0; k < 3; ++k) {
        r[k] = xp * P[k] + yp * Q[k];
        v[k] = vxp * P[k] + vyp * Q[k];
    }
}

TEST(Kepler, ElementsRoundTripThroughEarthFixedState) {
    const double a = 26560e3, e = 0.012, node = 1.1, inc = 0.96, om = -2.0, M = 0.7;
    const double sow = 200000.0;
    double r[3], v[3];
    elements_to_inertial(a, e, node, inc, om, M, r, v);
    // Into the Earth-fixed frame at sow.
    const double th = kW * sow, c = std::cos(th), s = std::sin(th);
    // Rotation by -th about z takes the inertial vectors into the Earth-fixed frame at sow; here
    // th = kW * 200000, about 14.6 rad.
    const double pos[3] = {r[0] * c + r[1] * s, -r[0] * s + r[1] * c, r[2]};
    const double vr[3] = {v[0] * c + v[1] * s, -v[0] * s + v[1] * c, v[2]};
    // The Earth-fixed velocity removes the frame's own motion: v - w x r with w along z is (vx + w
    // y, vy - w x, vz), taken with the already rotated position.
    const double vel[3] = {vr[0] + kW * pos[1], vr[1] - kW * pos[0], vr[2]};
    Eph_Almanac alm{};
    ASSERT_EQ(state_to_kep(1590, 'G', 5, pos, vel, &alm, sow), 0);
    EXPECT_NEAR(alm.a, a, 1e-3);
    EXPECT_NEAR(alm.e, e, 1e-12);
    EXPECT_NEAR(alm.node, node, 1e-12);
    EXPECT_NEAR(alm.i, inc, 1e-12);
    // remainder folds the difference into [-pi, pi], so results that differ by whole turns still
    // pass.
    EXPECT_NEAR(std::remainder(alm.omega - om, 2 * M_PI), 0.0, 1e-10);
    EXPECT_NEAR(std::remainder(alm.M - M, 2 * M_PI), 0.0, 1e-10);
    EXPECT_EQ(alm.sys_letter, 'G');
    EXPECT_EQ(alm.gnss, 0);
    EXPECT_EQ(alm.prn, 5);
    EXPECT_NEAR(alm.period, 2 * M_PI / std::sqrt(KX_EPH_GM / (a * a * a)), 1e-6);
    EXPECT_GE(alm.node_lon, 0.0);
    EXPECT_LT(alm.node_lon, 2 * M_PI);
    EXPECT_LT(alm.node_rate, 0.0);  // prograde orbit: the node regresses
    // Back to the Earth-fixed position at the reference time.
    double p2[3];
    kep_eval_pos(&alm, 1590, sow, p2);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p2[k], pos[k], 1e-3);
    // One revolution later the along-track position repeats up to the node drift.
    kep_eval_pos(&alm, 1590, sow + alm.period, p2);
    // Only the radius is compared; with e = 0.012 the radius repeats after one period even though
    // the node has moved.
    EXPECT_NEAR(std::hypot(p2[0], p2[1], p2[2]), std::hypot(pos[0], pos[1], pos[2]), 1e-2);
}

TEST(Kepler, ElementErrors) {
    double a, e, node, inc, om, M, per, tp, nr;
    // A speed of sqrt(GM/r), about 3874 m/s here, perpendicular to the radius in the equator gives
    // a circular equatorial orbit, where the node is undefined and comes out as exactly 0.
    const double r[3] = {26560e3, 0, 0};
    const double v[3] = {0, std::sqrt(KX_EPH_GM / 26560e3), 0};
    ASSERT_EQ(xtokep(r, v, KX_EPH_GM, &a, &e, &node, &inc, &om, &M, &per, &tp, &nr), 0);
    EXPECT_EQ(node, 0.0);  // circular equatorial
    EXPECT_NEAR(e, 0.0, 1e-7);
    // xtokep reports its failures on standard output; capturing it lets the messages be checked.
    testing::internal::CaptureStdout();
    // Purely radial velocity has zero angular momentum; it is reported as error 0, with the
    // position and velocity echoed.
    const double vpar[3] = {1000, 0, 0};
    EXPECT_EQ(xtokep(r, vpar, KX_EPH_GM, &a, &e, &node, &inc, &om, &M, &per, &tp, &nr), 1);
    // 8000 m/s exceeds the escape speed sqrt(2GM/r), about 5480 m/s at this radius, so the orbit
    // is hyperbolic; this is reported as error 2.
    const double vhyp[3] = {0, 8000, 0};
    EXPECT_EQ(xtokep(r, vhyp, KX_EPH_GM, &a, &e, &node, &inc, &om, &M, &per, &tp, &nr), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" Error 0 in xtokep 26560000.000 0.000 0.000 1000.000 0.000 0.000"), std::string::npos);
    EXPECT_NE(out.find(" Error 2 in xtokep"), std::string::npos);
}

TEST(Kepler, NodePassageBeforeWeekStart) {
    Eph_Almanac alm{};
    alm.a = 26560e3;
    alm.week = 1590;
    alm.time = 100.0;
    alm.M = 1.0;  // the node passed about 1/6 revolution earlier
    // With e and omega zero, the node passage lies M/n, about 6856 s, before second 100, which
    // puts it near second 598044 of week 1589; the checks bound this loosely.
    ASSERT_EQ(kep_to_ephem(&alm), 0);
    EXPECT_EQ(alm.node_week, 1589);
    EXPECT_GT(alm.node_time, 590000.0);
}

TEST(EarthRotation, PositionAndStateFrames) {
    double p[3] = {7e6, -3e6, 2e6}, v[3] = {100, 200, 300}, a[3] = {0, 0, 0};
    const double p0[3] = {p[0], p[1], p[2]};
    // The test expects earth_rot_pva over the same interval to undo earth_rot_pos, so the two turn
    // in opposite senses; velocity and acceleration are not checked here.
    earth_rot_pos(p, 3600.0);
    earth_rot_pva(p, v, a, 3600.0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], p0[k], 1e-6);
    double q[3] = {1, 0, 0};
    // A quarter turn takes (pi/2)/kW seconds, and the x unit vector must land on +y; this fixes
    // both the rate and the sense of earth_rot_pos.
    earth_rot_pos(q, M_PI / 2 / kW);
    EXPECT_NEAR(q[1], 1.0, 1e-12);
}

TEST(Chebyshev, NodesAndExactFit) {
    const int n = 5, N = 29, m = n + 1;
    // Degree 5 gives m = 6 coefficients. The normal matrix is packed as a triangle of m(m+1)/2 =
    // 21 entries, the design holds N rows of m, and a full m by m buffer serves the quantised fit.
    std::vector<double> normal(m * (m + 1) / 2), design(N * m), second(m * m);
    ASSERT_EQ(cheb_fit_normals(n, N, 0, 1, normal.data(), design.data(), 1.0, second.data()), 0);
    // Column T1 of the design holds the nodes tau = -1, -13/14, ..., +1.
    EXPECT_DOUBLE_EQ(design[0 * m + 1], -1.0);
    // The nodes are equally spaced, tau_j = -1 + 2j/28, so the second is -1 + 1/14 = -13/14.
    EXPECT_NEAR(design[1 * m + 1], -13.0 / 14.0, 1e-15);
    EXPECT_DOUBLE_EQ(design[28 * m + 1], 1.0);
    // Samples of a degree-5 series are fitted exactly.
    const double want[m] = {1.5, -2.0, 0.25, 0.125, -0.5, 0.75};
    std::vector<double> y(N);
    // The samples are built from the design rows themselves, so the least-squares fit has zero
    // residual.
    for (int j = 0; j < N; ++j) {
        double s = 0;
        for (int k = 0; k < m; ++k) s += want[k] * design[j * m + k];
        y[j] = s;
    }
    double c[m], sigma, rv, rr;
    // No quantum (0.0) and no second buffer are given; rr must then be exactly zero.
    ASSERT_EQ(cheb_fit(n, N, 0, 1, normal.data(), design.data(), 1.0, 0.0, y.data(), c, &sigma, &rv, &rr, nullptr), 0);
    for (int k = 0; k < m; ++k) EXPECT_NEAR(c[k], want[k], 1e-12);
    EXPECT_LT(sigma, 1e-12);
    EXPECT_EQ(rr, 0.0);
    // Evaluation with rates per second.
    double val, rate, rate2;
    // The rate check divides the tau derivative by 600, so the last argument is the number of
    // seconds per unit of tau.
    cheb_eval_1(n, c, &val, &rate, &rate2, 0.3, 600.0);
    double h = 1e-6, v1, v2;
    cheb_eval_1(n, c, &v1, nullptr, nullptr, 0.3 + h, 600.0);
    cheb_eval_1(n, c, &v2, nullptr, nullptr, 0.3 - h, 600.0);
    EXPECT_NEAR(rate, (v1 - v2) / (2 * h) / 600.0, 1e-8);
    // Quantised fit: coefficients on the grid, the lower ones compensating.
    for (int j = 0; j < N; ++j) {
        double s = 0;
        for (int k = 0; k < m; ++k) s += want[k] * design[j * m + k];
        // A 1 cm perturbation makes the fit inexact, so the quantisation has something to absorb.
        y[j] = s + 0.01 * std::sin(3.0 * j);
    }
    ASSERT_EQ(
        cheb_fit(n, N, 0, 1, normal.data(), design.data(), 1.0, 0.1, y.data(), c, &sigma, &rv, &rr, second.data()), 0);
    for (int k = 0; k < m; ++k) EXPECT_NEAR(c[k] / 0.1, std::round(c[k] / 0.1), 1e-9);
}

TEST(Chebyshev, ValuesAndDerivatives) {
    const int n = 4, N = 9, m = n + 1;
    std::vector<double> normal(m * (m + 1) / 2), design(2 * N * m);
    // Two rows per node, a value and a derivative, matching the design of 2 N m entries and the
    // interleaved samples below.
    ASSERT_EQ(cheb_fit_normals(n, N, 0, 2, normal.data(), design.data(), 100.0, nullptr), 0);
    // f(tau) = T2(tau): values 2 tau^2 - 1, derivatives 4 tau (per unit tau).
    std::vector<double> y(2 * N);
    for (int j = 0; j < N; ++j) {
        // N/2 is the integer 4, so tau runs from -1 to +1 in steps of 0.25, the same nodes as the
        // fit.
        const double tau = 2.0 / (N - 1) * (j - N / 2);
        y[2 * j] = 2 * tau * tau - 1;
        y[2 * j + 1] = 4 * tau;
    }
    double c[m], sigma, rv, rr;
    ASSERT_EQ(cheb_fit(n, N, 0, 2, normal.data(), design.data(), 100.0, 0.0, y.data(), c, &sigma, &rv, &rr, nullptr),
              0);
    // The fit must recover the T2 coefficient exactly, with the constant term zero and both
    // residual measures below 1e-12.
    EXPECT_NEAR(c[2], 1.0, 1e-12);
    EXPECT_NEAR(c[0], 0.0, 1e-12);
    EXPECT_LT(rv, 1e-12);
    EXPECT_LT(rr, 1e-12);
}

}  // namespace
