// Almanac derived from a broadcast set whose elements are known by hand: a
// GPS orbit without perturbation terms whose perigee lies at the ascending
// node, where the satellite is at its reference time. (A circular orbit
// would not do: the eccentricity of a state is resolved only to about
// 1e-8, and perigee and mean anomaly of a near-circular orbit are noise.)
#include <cmath>

#include <gtest/gtest.h>

#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris_records/kx_eph_records.h"

namespace {

TEST(AlmanacHand, OrbitAtItsNodeAndPerigee) {
    GPS_KXEPH e;
    kx_eph_init_gps_set(&e);
    e.PRN = 12;
    e.WEEK = 1590;
    e.T0E = e.T0C = 7200;
    e.ROOTA = 5153.6;
    e.E = 0.01;
    e.I0 = 0.95;
    e.OMEGA0 = 1.0;  // M0, OMEGA, DN, OMEGADOT, IDOT and the harmonics stay 0
    Eph_Almanac a{};
    ASSERT_EQ(kx_eph_gps_make_alm(&e, &a), 0);

    const double two_pi = 6.283185307179586;
    const double sma = 5153.6 * 5153.6;  // 26559592.96 m
    auto wrap = [&](double x) { return x - two_pi * std::floor(x / two_pi + 0.5); };
    EXPECT_EQ(a.sys_letter, 'G');
    EXPECT_EQ(a.prn, 12);
    EXPECT_EQ(a.week, 1590);
    EXPECT_EQ(a.time, 7200.0);
    EXPECT_NEAR(a.a, sma, 1e-3);
    EXPECT_NEAR(a.e, 0.01, 1e-12);
    EXPECT_NEAR(a.i, 0.95, 1e-10);
    // The node in the frame fixed to the Earth at the start of the week is
    // OMEGA0; Earth-fixed it has turned back by the rotation since then.
    EXPECT_NEAR(wrap(a.node - 1.0), 0.0, 1e-10);
    EXPECT_NEAR(wrap(a.node_lon - (1.0 - 7.2921151467e-5 * 7200.0)), 0.0, 1e-10);
    // Perigee at the node, the satellite at both: the node is passed at the
    // reference time.
    EXPECT_NEAR(wrap(a.omega), 0.0, 1e-9);
    EXPECT_NEAR(wrap(a.M), 0.0, 1e-9);
    EXPECT_EQ(a.node_week, 1590);
    EXPECT_NEAR(a.node_time, 7200.0, 1e-4);
    EXPECT_NEAR(a.period, two_pi * std::sqrt(sma * sma * sma / 3.986005e14), 1e-6);  // 43077.2 s
    EXPECT_LT(a.node_rate, 0.0);  // prograde orbit: the node drifts westward
}

}  // namespace
