// Broadcast evaluators of the Kepler systems and SBAS: analytic velocity,
// time handling, clock terms and the BeiDou geostationary model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// Copies only the orbit and clock terms of a GPS record into a record of another system. Week, fit
// length and the other fields keep what the caller set, which is zero for the value-initialized
// records used here.
template <typename T>
void fill_kepler(T& e, const GPS_KXEPH& g) {
    e.PRN = g.PRN;
    e.T0E = g.T0E;
    e.T0C = g.T0C;
    e.AF2 = g.AF2;
    e.AF1 = g.AF1;
    e.AF0 = g.AF0;
    e.DN = g.DN;
    e.M0 = g.M0;
    e.E = g.E;
    e.ROOTA = g.ROOTA;
    e.CIC = g.CIC;
    e.CRC = g.CRC;
    e.CIS = g.CIS;
    e.CRS = g.CRS;
    e.CUC = g.CUC;
    e.CUS = g.CUS;
    e.OMEGA0 = g.OMEGA0;
    e.OMEGA = g.OMEGA;
    e.I0 = g.I0;
    e.OMEGADOT = g.OMEGADOT;
    e.IDOT = g.IDOT;
}

// The G05 row with week 1590 and a 14400 s fit length set. Every case below requests week 1590, so
// the other systems' weeks are chosen relative to this one.
GPS_KXEPH g05() {
    GPS_KXEPH e = gps_from_row(kNavG05);
    e.WEEK = 1590;
    e.FIT_LENGTH = 14400;
    return e;
}

struct Eval {
    EphEval fn;
    void* rec;
};

// Fails the test unless the evaluator returns 0. It passes a null first argument and a null trace.
// On failure it still returns the zero-initialized state.
Eph_SvState at(const Eval& ev, int32_t week, double sow, int clk = 0) {
    Eph_SvState st{};
    EXPECT_EQ(ev.fn(nullptr, week, clk, ev.rec, &st, nullptr, sow), 0);
    return st;
}

// Velocity against a central difference of positions (+-0.5 s), per system.
TEST(Eval, VelocityMatchesCentralDifference) {
    GPS_KXEPH gps = g05(), qzss = g05();
    qzss.PRN = 193;
    qzss.E = 0.075;  // QZSS IGSO eccentricity
    GAL_KXEPH gal{};
    fill_kepler(gal, g05());
    gal.PRN = 11;
    // Galileo weeks are given 1024 below the GPS week. TimeHandling shows the evaluator adding the
    // 1024 back.
    gal.WEEK = 1590 - 1024;
    gal.ROOTA = 5440.6;
    BDS_KXEPH bds_meo{}, bds_geo{};
    fill_kepler(bds_meo, g05());
    bds_meo.PRN = 20;
    bds_meo.WEEK = 1590 - 1356;
    // BeiDou time runs 1356 weeks and 14 s behind GPS time here. T0E is therefore set 14 s earlier
    // than 352800 so the set lies at the same instants.
    bds_meo.T0E = bds_meo.T0C = 352800 - 14;
    bds_geo = bds_meo;
    bds_geo.PRN = 3;
    bds_geo.ROOTA = 6493.4;
    bds_geo.I0 = 0.08;
    bds_geo.OMEGADOT = 0.0;
    IRNSS_KXEPH irn{};
    fill_kepler(irn, g05());
    irn.PRN = 4;
    irn.WEEK = 1590 - 1024;
    irn.ROOTA = 6493.2;
    irn.I0 = 0.5;
    SBAS_KXEPH sbas{};
    sbas.PRN = 129;
    sbas.WEEK = 1590;
    sbas.DOW = 4;
    sbas.T0 = 300;
    // The SBAS state is referenced to 300 s into day 4. The request at 4 * 86400 + 400 s is 100 s
    // later.
    sbas.X = 42164e3;
    sbas.XDOT = 1.5;
    sbas.YDOT = -0.8;
    sbas.XDOTDOT = 1e-4;
    sbas.ZDOTDOT = -2e-4;
    const struct {
        const char* name;
        Eval ev;
        double sow;
    } cases[] = {
        {"GPS", {kx_eph_gps_eval, &gps}, 355000.0},
        {"QZSS", {kx_eph_qzss_eval, &qzss}, 351000.0},
        {"Galileo", {kx_eph_gal_eval, &gal}, 353000.0},
        {"BeiDou MEO", {kx_eph_bds_eval, &bds_meo}, 354000.0},
        {"BeiDou GEO", {kx_eph_bds_eval, &bds_geo}, 354000.0},
        {"NavIC", {kx_eph_irnss_eval, &irn}, 350000.0},
        {"SBAS", {kx_eph_sbas_eval, &sbas}, 4 * 86400.0 + 400.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eph_SvState s0 = at(c.ev, 1590, c.sow);
        const Eph_SvState sp = at(c.ev, 1590, c.sow + 0.5), sm = at(c.ev, 1590, c.sow - 0.5);
        // The positions are 1 s apart, so their difference is already the mean velocity over that
        // second and needs no division.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(s0.vel[k], sp.pos[k] - sm.pos[k], 2e-4) << k;
        EXPECT_NEAR(s0.clk_drift, (sp.clk_bias - sm.clk_bias), 1e-15);
        EXPECT_EQ(s0.valid & 0x3, 0x3u);
        EXPECT_TRUE(s0.valid & EPH_SV_VALID_ATTITUDE);
    }
}

TEST(Eval, TimeHandling) {
    GPS_KXEPH gps = g05();
    const Eval ev{kx_eph_gps_eval, &gps};
    // Whole weeks between the request and the set drop out.
    const Eph_SvState a = at(ev, 1590, 355000.0), b = at(ev, 1580, 355000.0);
    // The request is ten weeks earlier, but only the week reported in the state changes, not the
    // position.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.pos[k], b.pos[k]);
    EXPECT_EQ(b.week, 1580);
    // tk of exactly -302400 s is taken as +302400 s.
    const Eph_SvState c = at(ev, 1590, 352800.0 - 302400.0), d = at(ev, 1590, 352800.0 + 302400.0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.pos[k], d.pos[k]);

    GAL_KXEPH gal{};
    fill_kepler(gal, g05());
    gal.PRN = 11;
    gal.WEEK = 1276;
    // For Galileo week 2300 at 10 s, the state is reported as week 2300 - 1024 = 1276 with the
    // seconds unchanged.
    Eph_SvState s = at({kx_eph_gal_eval, &gal}, 2300, 10.0);
    EXPECT_EQ(s.week, 1276);
    EXPECT_EQ(s.tow, 10.0);
    EXPECT_EQ(s.sys, EPH_SV_SYS_GAL);
    BDS_KXEPH bds{};
    fill_kepler(bds, g05());
    bds.PRN = 20;
    s = at({kx_eph_bds_eval, &bds}, 2300, 10.0);
    // For BeiDou, 2300 - 1356 = 944 and 10 - 14 = -4 s. That borrows a week, giving week 943 at
    // 604800 - 4 = 604796 s.
    EXPECT_EQ(s.week, 943);
    EXPECT_EQ(s.tow, 604796.0);
    EXPECT_EQ(s.sys, EPH_SV_SYS_BDS);
}

TEST(Eval, ClockTerms) {
    GPS_KXEPH gps = g05();
    gps.AF2 = 1e-18;
    const Eval ev{kx_eph_gps_eval, &gps};
    const double sow = 356000.0;
    const Eph_SvState plain = at(ev, 1590, sow), corr = at(ev, 1590, sow, 1);
    const double dt = sow - gps.T0C;
    // clk_bias includes the relativistic term. Removing rel_clk leaves the polynomial (AF2 dt +
    // AF1) dt + AF0 with dt measured from T0C.
    EXPECT_NEAR(plain.clk_bias - plain.rel_clk, (gps.AF2 * dt + gps.AF1) * dt + gps.AF0, 1e-18);
    EXPECT_EQ(plain.clk_drift_rate, 2 * gps.AF2);
    EXPECT_EQ(plain.tow, sow);
    EXPECT_EQ(corr.week, plain.week);
    // With the clock flag set, the evaluation time is moved back by the polynomial clock term. The
    // position is therefore taken at a different instant.
    EXPECT_NEAR(corr.tow, sow - (plain.clk_bias - plain.rel_clk), 1e-12);
    EXPECT_NE(corr.pos[0], plain.pos[0]);
    // Relativistic term and its rate.
    double sE = plain.rel_clk / (-4.442807633e-10 * gps.E * gps.ROOTA);
    EXPECT_LE(std::fabs(sE), 1.0);
    EXPECT_EQ(plain.acc[0], 0.0);
    EXPECT_EQ(plain.acc[2], 0.0);
    EXPECT_EQ(plain.iode, 66u);
    EXPECT_EQ(plain.health, 0);
}

TEST(Eval, PlainOrbitAtReferenceTime) {
    GPS_KXEPH e = g05();
    // With every correction and rate zeroed, evaluating at T0E gives M = M0. The radius and the z
    // coordinate then follow from E, the argument of latitude and I0 alone, independent of the
    // node longitude.
    e.CIC = e.CIS = e.CRC = e.CRS = e.CUC = e.CUS = e.DN = e.IDOT = e.OMEGADOT = 0.0;
    const Eph_SvState s = at({kx_eph_gps_eval, &e}, 1590, e.T0E);
    double sE, cE;
    // The evaluator's own fixed-point solution agrees with Newton's to 1e-12.
    kep_solve(e.E, e.M0, &sE, &cE);
    const double A = e.ROOTA * e.ROOTA, r = A * (1 - e.E * cE);
    EXPECT_NEAR(std::hypot(s.pos[0], s.pos[1], s.pos[2]), r, 1e-5);
    // The true anomaly comes from sin E and cos E. Adding the argument of perigee gives the
    // argument of latitude u.
    const double u = std::atan2(std::sqrt(1 - e.E * e.E) * sE, cE - e.E) + e.OMEGA;
    EXPECT_NEAR(s.pos[2], r * std::sin(u) * std::sin(e.I0), 1e-5);
}

TEST(Eval, DegenerateOrbitAndGeostationaryModel) {
    GPS_KXEPH e = g05();
    // An eccentricity of exactly 1 must make the evaluator return -1.
    e.E = 1.0;
    e.M0 = 0.0;
    e.DN = 0.0;
    Eph_SvState st{};
    EXPECT_EQ(kx_eph_gps_eval(nullptr, 1590, 0, &e, &st, nullptr, e.T0E), -1);

    BDS_KXEPH geo{};
    fill_kepler(geo, g05());
    geo.ROOTA = 6493.4;
    for (auto [prn, is_geo] : {std::pair{5, true}, {59, true}, {6, false}, {58, false}, {63, true}, {64, false}})
        EXPECT_EQ(kx_eph_bds_is_geo(prn), is_geo) << prn;
    geo.PRN = 5;
    // The same record is evaluated as a geostationary PRN and then as a non-geostationary one. The
    // two radii agree to 1 mm, but the positions lie over 100 km apart, so the two paths apply
    // different frame models.
    const Eph_SvState a = at({kx_eph_bds_eval, &geo}, 1590, 353000.0);
    geo.PRN = 6;
    const Eph_SvState b = at({kx_eph_bds_eval, &geo}, 1590, 353000.0);
    EXPECT_NEAR(std::hypot(a.pos[0], a.pos[1], a.pos[2]), std::hypot(b.pos[0], b.pos[1], b.pos[2]), 1e-3);
    EXPECT_GT(std::hypot(a.pos[0] - b.pos[0], a.pos[1] - b.pos[1], a.pos[2] - b.pos[2]), 1e5);
}

// Requests far from any set or not a number end at once (no wrap loops).
TEST(Eval, FarAndNonFiniteTimes) {
    GPS_KXEPH gps = g05();
    for (double t :
         {1e300, -1e300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        Eph_SvState st{};
        // Only the return of the call is required here, so its result is not checked.
        kx_eph_gps_eval(nullptr, 1590, 1, &gps, &st, nullptr, t);
        EphTestCollection col;
        ASSERT_EQ(kx_eph_ctl_add_set_simple(col.gps(), &gps, 1590, "", "", 0), 0);
        EXPECT_EQ(kx_eph_gnss_sv_state(col.ctls, 0, 5, 1590, 0, &st, t), 15011);
        GLO_KXEPH glo;
        kx_eph_init_glo_set(&glo);
        EXPECT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &glo, &st, nullptr, t), -2);
        SunCache* cache = nullptr;
        Eph_SunPos sun;
        EXPECT_NE(kx_eph_sun_pos_cached(&cache, 1590, &sun, t), 0);
        kx_eph_sun_cache_free(&cache);
    }
}

TEST(Eval, SbasPolynomial) {
    SBAS_KXEPH s{};
    s.PRN = 129;
    s.WEEK = 1590;
    s.DOW = 4;
    s.T0 = 300;
    s.X = 42164e3;
    s.XDOT = 1.5;
    s.XDOTDOT = 1e-4;
    s.AF0 = 1e-6;
    s.AF1 = 1e-11;
    s.IODN = 9;
    const Eph_SvState st = at({kx_eph_sbas_eval, &s}, 1590, 4 * 86400.0 + 400.0);
    // With dt = 100 s the expected value is 42164e3 + 150 + 0.5 * 1e-4 * 1e4, which is 42164150.5
    // m.
    EXPECT_DOUBLE_EQ(st.pos[0], 42164e3 + 1.5 * 100 + 0.5 * 1e-4 * 1e4);
    EXPECT_EQ(st.acc[0], 1e-4);
    EXPECT_EQ(st.valid & 0x7, 0x7u);
    // The expected clock bias is AF0 + AF1 * 100 = 1.001e-6 s.
    EXPECT_DOUBLE_EQ(st.clk_bias, 1e-6 + 1e-11 * 100);
    EXPECT_EQ(st.iode, 9u);
}

}  // namespace
