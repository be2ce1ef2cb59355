// Almanac sets derived from broadcast sets and their evaluation.
#include <gtest/gtest.h>

#include <cmath>

#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// Euclidean distance of two 3-vectors, in the units of the positions.
double dist(const double a[3], const double b[3]) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

TEST(Almanac, GpsBuilderReproducesTheBroadcastOrbit) {
    GPS_KXEPH e = gps_from_row(kNavG05);
    kx_eph_gps_complete_set(&e, 1590, 352800);
    Eph_Almanac alm{};
    // The almanac takes the completed week 1590 and the reference time 352800 s.
    ASSERT_EQ(kx_eph_gps_make_alm(&e, &alm), 0);
    EXPECT_EQ(alm.week, 1590);
    EXPECT_EQ(alm.time, 352800.0);
    EXPECT_EQ(alm.sys_letter, 'G');
    EXPECT_EQ(alm.prn, 5);
    for (double dt : {0.0, 1800.0, -3600.0}) {
        Eph_SvState b{}, a{};
        ASSERT_EQ(kx_eph_gps_eval(nullptr, 1590, 0, &e, &b, nullptr, 352800 + dt), 0);
        ASSERT_EQ(kx_eph_alm_eval(nullptr, 1590, 0, &alm, &a, nullptr, 352800 + dt), 0);
        // Osculating elements: exact at the reference time, within a few km
        // an hour away (no harmonic corrections).
        EXPECT_LT(dist(a.pos, b.pos), dt == 0.0 ? 1e-3 : 10e3) << dt;
        EXPECT_EQ(a.valid & 1u, 1u);
        EXPECT_EQ(a.sys, 0x4700);
        EXPECT_EQ(a.prn, 5);
        double p1[3];
        // The velocity matches the change of position over one second, within 1e-9.
        kep_eval_pos(&alm, 1590, 352800 + dt + 1.0, p1);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.vel[k], p1[k] - a.pos[k], 1e-9);
    }
}

TEST(Almanac, OtherSystemsAndErrors) {
    GAL_KXEPH g{};
    g.PRN = 11;
    g.WEEK = 566;
    g.T0E = 604000;
    g.E = 0.0002;
    g.ROOTA = 5440.6;
    g.I0 = 0.97;
    Eph_Almanac alm{};
    ASSERT_EQ(kx_eph_gal_make_alm(&g, &alm), 0);
    // Galileo week 566 becomes GPS week 1590, 1024 weeks on.
    EXPECT_EQ(alm.week, 1590);
    EXPECT_EQ(alm.time, 604000.0);
    EXPECT_EQ(alm.gnss, 2);
    BDS_KXEPH b{};
    b.PRN = 20;
    b.WEEK = 234;
    // BDS week 234 plus 1356 is GPS week 1590; 604790 + 14 = 604804 s passes the week end, giving
    // week 1591 and time 4 s.
    b.T0E = 604790;  // + 14 s moves into the next GPS week
    b.E = 0.001;
    b.ROOTA = 5282.6;
    b.I0 = 0.96;
    ASSERT_EQ(kx_eph_bds_make_alm(&b, &alm), 0);
    EXPECT_EQ(alm.week, 1591);
    EXPECT_EQ(alm.time, 4.0);
    GPS_KXEPH bad = gps_from_row(kNavG05);
    bad.E = 1.0;
    bad.M0 = 0.0;
    bad.DN = 0.0;
    bad.WEEK = 1590;
    // Eccentricity 1.0 makes the builder fail with -1.
    EXPECT_EQ(kx_eph_gps_make_alm(&bad, &alm), -1);
}

TEST(Almanac, ControlMembers) {
    EphTestCollection col;
    Eph_Control* c = nullptr;
    ASSERT_EQ(kx_eph_new_ctl(col.ctls, &c, 5, EPH_TYPE_ALM, EPH_REP_ALM, 1, "BDS_A", 0, "ITRF", 0, 2, 0), 0);
    EXPECT_EQ(c->hdr->sz_of_set, 144);
    EXPECT_EQ(c->hdr->state_reuse_dt, 2.1);
    Eph_Almanac a{}, b{};
    a.gnss = b.gnss = 5;
    a.prn = 20;
    a.week = b.week = 1590;
    a.time = 1000.0;
    b.time = 1299.0;
    // A 299 s difference compares equal, while at 301 s the signed difference in seconds is
    // returned.
    EXPECT_EQ(c->m.cmp_time(&a, &b), 0);
    b.time = 1301.0;
    EXPECT_EQ(c->m.cmp_time(&a, &b), 301);
    EXPECT_EQ(c->m.cmp_time(&b, &a), -301);
    // PRN 20 maps to index 19, and PRN 65 is out of range.
    EXPECT_EQ(c->m.sv_of_set(&a), 19);
    a.prn = 65;
    EXPECT_EQ(c->m.sv_of_set(&a), -1);
    int16_t wf, wt;
    double tf, tt;
    int32_t tag = 9;
    // A set of week 1590 is valid from week 1580 to week 1600, from its own time, and the tag is
    // cleared to 0.
    c->m.set_window(&b, &wf, &tf, &wt, &tt, &tag);
    EXPECT_EQ(wf, 1580);
    EXPECT_EQ(wt, 1600);
    EXPECT_EQ(tf, 1301.0);
    EXPECT_EQ(tag, 0);
    kx_eph_free_ctl(&c);
}

}  // namespace
