// Satellite states from the collection: control choice, node cache, light
// time, Earth rotation, attitude and yaw, geometry and the Sun cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/geodesy.h"
#include "gnss_base/tlw_leapsec.h"
#include "tides/tidelib_sunmoon.h"

namespace {

// Holds one GPS set from row kNavG02 for week 1590; state() evaluates PRN 2 of system 0 and fails
// the test on any non-zero code.
struct GpsFixture : ::testing::Test {
    EphTestCollection col;
    void SetUp() override {
        GPS_KXEPH e = gps_from_row(kNavG02);
        // A checked add for week 1590 at time 352000; a non-zero code stops the fixture before any
        // test body runs.
        ASSERT_EQ(kx_eph_ctl_add_set_chk(col.gps(), &e, 1590, "t", "t", 0, 352000, nullptr), 0);
    }
    Eph_SvState state(double sow, int clk = 0) {
        Eph_SvState st{};
        EXPECT_EQ(kx_eph_gnss_sv_state(col.ctls, 0, 2, 1590, clk, &st, sow), 0);
        return st;
    }
};

// On an empty collection, and on a null one, both the control lookup and the evaluation give
// 15011.
TEST(State, ControlChoice) {
    EphTestCollection col;
    Eph_Control* c = nullptr;
    Eph_SvState st{};
    EXPECT_EQ(kx_eph_gnss_get_eval_ctl(col.ctls, 0, &c), 15011);
    EXPECT_EQ(kx_eph_gnss_sv_state(col.ctls, 0, 2, 1590, 0, &st, 0), 15011);
    EXPECT_EQ(kx_eph_gnss_sv_state(nullptr, 0, 2, 1590, 0, &st, 0), 15011);
    // Asking for the GPS control creates it, and the lookup then returns that same control.
    Eph_Control* be = col.gps();
    EXPECT_EQ(kx_eph_gnss_get_eval_ctl(col.ctls, 0, &c), 0);
    EXPECT_EQ(c, be);
    Eph_Control* rep = nullptr;
    ASSERT_EQ(kx_eph_new_ctl(col.ctls, &rep, 0, EPH_TYPE_BE, EPH_REP_TCB, 1, "GPS_T", 1, "ITRF", 0, 4, 0), 0);
    // The new control is appended to the collection's list so that the collection owns it.
    col.ctls->ctls[col.ctls->n_ctls++] = rep;
    // Once it is registered as system 0's entry in be_rep_ctl, the lookup returns it in preference
    // to the broadcast control.
    col.ctls->be_rep_ctl[0] = rep;
    EXPECT_EQ(kx_eph_gnss_get_eval_ctl(col.ctls, 0, &c), 0);
    EXPECT_EQ(c, rep);
}

TEST_F(GpsFixture, NodeCacheExtrapolatesWithinReuseInterval) {
    const Eph_SvState a = state(353000.0);
    // 5 ms later the same set is used, and the position is the earlier one moved linearly by its
    // velocity, to 1e-6 m; tow carries the requested time.
    const Eph_SvState b = state(353000.005);
    EXPECT_EQ(b.iode, a.iode);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.pos[k], a.pos[k] + a.vel[k] * 0.005, 1e-6);
    EXPECT_EQ(b.tow, 353000.005);
    // 20 ms later: a new evaluation.
    const Eph_SvState c = state(353000.02);
    GPS_KXEPH e = gps_from_row(kNavG02);
    kx_eph_gps_complete_set(&e, 1590, 352000);
    Eph_SvState d{};
    // The 20 ms state matches a direct evaluation of a completed copy of the set bit for bit, so
    // it is a fresh evaluation and not an extrapolation; the set must be completed before
    // kx_eph_gps_eval.
    ASSERT_EQ(kx_eph_gps_eval(nullptr, 1590, 0, &e, &d, nullptr, 353000.02), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.pos[k], d.pos[k]);
}

TEST_F(GpsFixture, IodeForms) {
    Eph_SvState a{}, b{};
    ASSERT_EQ(kx_eph_gnss_sv_state_iode(col.ctls, 0, 2, 101, 1590, 0, 353000.0, &a), 0);
    EXPECT_EQ(a.iode, 101u);
    // Only IODE 101 is loaded, so asking for 102 gives 15011.
    EXPECT_EQ(kx_eph_gnss_sv_state_iode(col.ctls, 0, 2, 102, 1590, 0, 353000.0, &a), 15011);
    const double rcv[3] = {-2.0e6, -5.0e6, -3.0e6};
    // IODE 0xffffffff is taken as any set: the transmit time equals that of the form without an
    // IODE.
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv_iode(col.ctls, 0, 2, 0xffffffffu, 1590, rcv, 353000.0, &a), 0);
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv(col.ctls, 0, 2, 1590, rcv, &b, 353000.0), 0);
    EXPECT_EQ(a.tow, b.tow);
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv_iode(col.ctls, 0, 2, 101, 1590, rcv, 353000.0, &a), 0);
    EXPECT_NEAR(a.tow, b.tow, 1e-9);
    ASSERT_EQ(kx_eph_gnss_sv_state_geo_iode(col.ctls, 0, 2, 101, 1590, &a, 353000.0), 0);
    // The geocentric form is expected to use a light time equal to the satellite's height above a
    // 6378137 m sphere, divided by c.
    EXPECT_NEAR((std::hypot(a.pos[0], a.pos[1], a.pos[2]) - 6378137.0) / 299792458.0, 353000.0 - a.tow, 1e-7);
    EXPECT_EQ(kx_eph_gnss_sv_state_geo_iode(col.ctls, 0, 2, 7, 1590, &a, 353000.0), 15011);
}

TEST_F(GpsFixture, LightTime) {
    const Eph_SvState s = state(353000.0);
    const double r = std::hypot(s.pos[0], s.pos[1], s.pos[2]);
    double rcv[3];
    // The receiver sits on the geocentre-satellite line, 20000 km below the satellite, so the
    // light time is about 2e7 / 299792458 = 0.0667 s.
    for (int k = 0; k < 3; ++k) rcv[k] = s.pos[k] * (1.0 - 20000e3 / r);
    Eph_SvState t{};
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv(col.ctls, 0, 2, 1590, rcv, &t, 353000.0), 0);
    const double tau = 353000.0 - t.tow;
    EXPECT_NEAR(tau, 0.0667, 0.001);
    const double d = std::hypot(t.pos[0] - rcv[0], t.pos[1] - rcv[1], t.pos[2] - rcv[2]);
    // The iteration must be self-consistent: the distance from the receiver to the transmit-time
    // position, divided by c, equals the travel time to 0.1 us.
    EXPECT_NEAR(d / 299792458.0, tau, 1e-7);
    // PRN 3 has no set.
    EXPECT_EQ(kx_eph_gnss_sv_state_rcv(col.ctls, 0, 3, 1590, rcv, &t, 353000.0), 15011);
}

// A record whose satellite outruns its own signal makes the travel time
// diverge: the iteration gives up after its pass limit.
TEST(State, LightTimeGivesUp) {
    EphTestCollection col;
    SBAS_KXEPH s;
    kx_eph_init_sbas_set(&s);
    s.PRN = 129;
    s.T0 = 300;
    s.X = 42164e3;
    // At 1.5 times c, each pass moves the satellite further than the signal can cover, so the
    // travel time cannot converge.
    s.XDOT = 1.5 * 299792458.0;
    // Completed for day 4, 300 s in, matching T0; the state is asked for 100 s later.
    kx_eph_sbas_complete_set(&s, 1590, 4 * 86400.0 + 300.0);
    ASSERT_EQ(kx_eph_ctl_add_set_simple(col.be(3), &s, 1590, "", "", 0), 0);
    const double rcv[3] = {0, 0, 0};
    Eph_SvState st{};
    EXPECT_EQ(kx_eph_gnss_sv_state_rcv(col.ctls, 3, 129, 1590, rcv, &st, 4 * 86400.0 + 400.0), KX_EPH_NO_CONVERGENCE);
}

TEST(State, EarthRotation) {
    // Receiver at the satellite: nothing moves.
    double pos[3] = {1.5e7, 2e7, 5e6}, vel[3] = {100, -2000, 3000}, acc[3] = {0.1, 0.2, 0.3};
    double p2[3], v2[3], a2[3];
    // Receiver and satellite coincide, so the travel time is zero and every output equals its
    // input exactly.
    kx_eph_sagnac_rotate(pos, pos, vel, acc, p2, v2, a2);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(p2[k], pos[k]);
        EXPECT_EQ(v2[k], vel[k]);
        EXPECT_EQ(a2[k], acc[k]);
    }
    // Satellite 19621863 m above a receiver on the x axis: the signal
    // travels 0.0654516 s, the Earth turns 4.77282e-6 rad, y = -124.093 m.
    const double rcv[3] = {6378137.0, 0, 0};
    double sat[3] = {26000000.0, 0, 0};
    // With a null position output, the satellite position is rotated in place.
    kx_eph_sagnac_rotate(rcv, sat, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NEAR(sat[1], -124.093, 1e-3);
    // The loss in x follows from the rotation: about y^2 / (2x) = 124.093^2 / 5.2e7, which is
    // 2.96e-4 m.
    EXPECT_NEAR(sat[0], 26000000.0 - 2.96e-4, 1e-5);
    EXPECT_EQ(sat[2], 0.0);
}

// A result asked for without its output is refused, nothing written.
TEST(State, EarthRotationMissingOutputs) {
    double pos[3] = {1.5e7, 2e7, 5e6}, vel[3] = {100, -2000, 3000}, acc[3] = {0.1, 0.2, 0.3};
    double p[3] = {}, v[3] = {}, a[3] = {};
    struct Case {
        const double *pos, *vel, *acc;
        double *pos_out, *vel_out, *acc_out;
        int rc;
    } cases[] = {
        {pos, vel, acc, p, v, a, 0},
        {pos, nullptr, nullptr, p, nullptr, nullptr, 0},
        {pos, nullptr, acc, p, nullptr, nullptr, 0},  // no velocity: no acceleration result
        {pos, vel, nullptr, p, v, nullptr, 0},
        {nullptr, vel, acc, p, v, a, KX_EPH_MISSING_ARG},
        {pos, vel, acc, nullptr, v, a, KX_EPH_MISSING_ARG},
        {pos, vel, acc, p, nullptr, a, KX_EPH_MISSING_ARG},
        {pos, vel, acc, p, v, nullptr, KX_EPH_MISSING_ARG},
        {pos, vel, nullptr, p, nullptr, nullptr, KX_EPH_MISSING_ARG},
    };
    // p is reset before each call so that a refused call can be seen to leave it unwritten.
    for (const Case& c : cases) {
        std::fill(p, p + 3, -1.0);
        // A call is refused for a null input position, or for a null output of any quantity whose
        // input is given; an acceleration given without a velocity is ignored rather than refused.
        EXPECT_EQ(kx_eph_earth_rot(c.pos, c.vel, c.acc, c.pos_out, c.vel_out, c.acc_out, 2e7, 300.0, 0.1), c.rc)
            << (&c - cases);
        if (c.rc) {
            EXPECT_EQ(p[0], -1.0) << (&c - cases);
        }
    }
    const double rcv[3] = {6378137.0, 0, 0};
    // Both the receiver and the satellite position are required.
    EXPECT_EQ(kx_eph_sagnac_rotate(rcv, nullptr, vel, acc, p, v, a), KX_EPH_MISSING_ARG);
    EXPECT_EQ(kx_eph_sagnac_rotate(nullptr, pos, vel, acc, p, v, a), KX_EPH_MISSING_ARG);
}

TEST(State, YawAndEclipse) {
    // Behind the Earth on the Sun-Earth line, Sun in the orbit plane.
    Eph_SvState st{};
    st.pos[0] = -26560e3;
    st.vel[2] = 3870.0;
    st.vel[1] = 7.2921151467e-5 * -26560e3;  // inertial velocity purely along z
    // The attitude must be computed first, because the yaw step and the second Sun placement use
    // its body axes.
    kx_eph_sv_attitude(&st);
    Eph_SunPos sun{};
    sun.pos[0] = 1.496e11;
    // With the Sun on +x and the satellite on -x, the Sun lies in the orbit plane behind the
    // Earth, giving beta and orbit angle 0.
    kx_eph_sv_yaw(&st, &sun);
    EXPECT_NEAR(st.beta, 0.0, 1e-12);
    EXPECT_NEAR(st.orbit_angle, 0.0, 1e-12);
    EXPECT_EQ(st.att_flags, 13u);  // umbra, near midnight
    // Sun along the orbit normal: no eclipse test, orbit angle 0.
    Eph_SunPos normal{};
    // The Sun is placed along -e_y, perpendicular to the orbit plane, so beta is pi/2.
    for (int k = 0; k < 3; ++k) normal.pos[k] = -st.e_y[k] * 1.496e11;
    kx_eph_sv_yaw(&st, &normal);
    EXPECT_NEAR(st.beta, M_PI / 2, 1e-6);
    EXPECT_EQ(st.orbit_angle, 0.0);
    EXPECT_EQ(st.att_flags & 8u, 0u);
    // Body frame: e_z to the geocentre, e_x and e_y orthonormal.
    EXPECT_NEAR(std::hypot(st.e_x[0], st.e_x[1], st.e_x[2]), 1.0, 1e-12);
    EXPECT_NEAR(st.e_x[0] * st.e_z[0] + st.e_x[1] * st.e_z[1] + st.e_x[2] * st.e_z[2], 0.0, 1e-12);
    // e_z points from the satellite at -x towards the geocentre, that is along +x.
    EXPECT_NEAR(st.e_z[0], 1.0, 1e-12);
}

TEST_F(GpsFixture, ReceiverGeometry) {
    StaPos* sta = nullptr;
    const double ell[3] = {0.6, 2.4, 100.0};
    ASSERT_EQ(StaPosSet(&sta, ell, nullptr), 0);
    Eph_SvState st{};
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv(col.ctls, 0, 2, 1590, sta->xyz, &st, 353000.0), 0);
    Eph_RcvSvGeom g{}, g1{};
    ASSERT_EQ(kx_eph_rcv_sv_geometry(&st, sta, &g), 0);
    Eph_SvState st1{};
    // A second state 1 s later turns each rate into a change over one second, so the rates are
    // compared with plain differences.
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv(col.ctls, 0, 2, 1590, sta->xyz, &st1, 353001.0), 0);
    ASSERT_EQ(kx_eph_rcv_sv_geometry(&st1, sta, &g1), 0);
    EXPECT_NEAR(g.range_rate, g1.range - g.range, 0.05);
    EXPECT_NEAR(g.elev_rate, g1.elev - g.elev, 1e-6);
    // remainder removes a wrap of the azimuth through 2 pi between the two epochs.
    EXPECT_NEAR(g.azim_rate, std::remainder(g1.azim - g.azim, 2 * M_PI), 1e-6);
    EXPECT_GE(g.azim, 0.0);
    EXPECT_LT(g.azim, 2 * M_PI);
    EXPECT_NEAR(std::hypot(g.los[0], g.los[1], g.los[2]), 1.0, 1e-12);
    // Elevation from the up row of the station frame.
    const double d[3] = {g.sv_pos[0] - g.rcv[0], g.sv_pos[1] - g.rcv[1], g.sv_pos[2] - g.rcv[2]};
    // Row 3 of the station rotation (entries 6 to 8) is the local up direction; its component
    // along the unit line of sight is sin(elevation).
    const double up = (d[0] * sta->rot[6] + d[1] * sta->rot[7] + d[2] * sta->rot[8]) / g.range;
    EXPECT_NEAR(std::sin(g.elev), up, 1e-12);
    // Seen from a 26560 km radius, the Earth's disc has a half-angle of asin(6378/26560), about
    // 0.243 rad, which the upper bound below allows for.
    EXPECT_GT(g.nadir, 0.0);
    EXPECT_LT(g.nadir, 0.25);  // within the Earth's disc seen from the satellite
    EXPECT_GT(g.ipp_factor, 1.0 - 1e-12);
    // StaPosSet allocated the station, so it must be freed here.
    StaPosFree(&sta);
}

TEST(SunCache, ServesRefillsAndMatchesTheModel) {
    SunCache* cache = nullptr;
    Eph_SunPos s{};
    ASSERT_EQ(kx_eph_sun_pos_cached(&cache, 1590, &s, 345600.0 + 1800.0), 0);  // created on use
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->week, 1590);
    // A request 1800 s into day 4 fills the cache from 345600, the start of that day.
    EXPECT_EQ(cache->tow, 345600.0);
    const double first = cache->tow;
    // Offsets up to 86399 s are all served from the same fill, and each answer is checked against
    // the tidelib model at the same instant.
    for (double dt : {0.0, 1234.5, 43210.0, 86399.0}) {
        ASSERT_EQ(kx_eph_sun_pos_cached(&cache, 1590, &s, first + dt), 0);
        EXPECT_EQ(cache->tow, first) << dt;  // served
        int32_t mjd;
        double frac;
        TLWLeapSec_GpsToMjdRc(1590, first + dt, &mjd, &frac);
        double ref[3];
        tidelib::sun_position_ecef(15, ref, mjd + frac, 0, 0, 0);
        const double err = std::hypot(s.pos[0] - ref[0], s.pos[1] - ref[1], s.pos[2] - ref[2]);
        // 2e-6 of 1.5e11 m is 300 km.
        EXPECT_LT(err / 1.5e11, 2e-6) << dt;
        // Velocity against a difference of positions.
        if (dt > 1.0 && dt < 86398.0) {
            Eph_SunPos s1{}, s0{};
            kx_eph_sun_pos_cached(&cache, 1590, &s1, first + dt + 0.5);
            kx_eph_sun_pos_cached(&cache, 1590, &s0, first + dt - 0.5);
            // The neighbours are 1 s apart, so their difference is the velocity in m/s, checked to
            // 1 m/s.
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.vel[k], s1.pos[k] - s0.pos[k], 1.0);
        }
    }
    kx_eph_sun_pos_cached(&cache, 1590, &s, first + 86400.0);
    // A full day after the start falls outside the fill and triggers a refill starting at that
    // time.
    EXPECT_EQ(cache->tow, first + 86400.0);
    kx_eph_sun_pos_cached(&cache, 1590, &s, first - 1.0);
    // One second before the start refills from an hour earlier, at first - 3600.
    EXPECT_EQ(cache->tow, first - 3600.0);
    kx_eph_sun_pos_cached(&cache, 1591, &s, -10.0);  // negative seconds move into the week
    EXPECT_EQ(cache->week, 1590);
    // Second -10 of week 1591 is second 604790 of week 1590, and the fill starts at 601200, the
    // start of the hour that contains it.
    EXPECT_EQ(cache->tow, 601200.0);
    kx_eph_sun_cache_free(&cache);
    // Freeing resets the caller's pointer.
    EXPECT_EQ(cache, nullptr);
}

// Readers asking for two different days at once: every answer belongs to its
// own day (the cache is never read outside its nodes).
TEST(SunCache, TwoDaysAtOnce) {
    SunCache* cache = nullptr;
    ASSERT_EQ(kx_eph_sun_cache_new(&cache), 0);
    Eph_SunPos ref[2];
    // Second 5000 of day 4 and second 7000 of day 7.
    const double t[2] = {345600.0 + 5000.0, 345600.0 + 3 * 86400.0 + 7000.0};
    for (int d = 0; d < 2; ++d) {
        SunCache* own = nullptr;
        kx_eph_sun_pos_cached(&own, 1590, &ref[d], t[d]);
        // The references come from private caches, so they do not depend on the shared one.
        kx_eph_sun_cache_free(&own);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int k = 0; k < 4; ++k)
        th.emplace_back([&, k] {
            for (int i = 0; i < 200; ++i) {
                // Each thread alternates between the days and the threads start out of phase, so
                // both days are wanted at the same time.
                const int d = (i + k) % 2;
                Eph_SunPos s{};
                if (kx_eph_sun_pos_cached(&cache, 1590, &s, t[d]) != 0 ||
                    std::hypot(s.pos[0] - ref[d].pos[0], s.pos[1] - ref[d].pos[1], s.pos[2] - ref[d].pos[2]) > 1.0)
                    ++bad;
            }
        });
    for (auto& x : th) x.join();
    EXPECT_EQ(bad.load(), 0);
    kx_eph_sun_cache_free(&cache);
}

// A control whose Sun cache could not be made gets it on first use, made
// once however many evaluations ask at the same moment (a second one would
// be lost, or freed under a reader).
TEST(SunCache, CreatedOnceOnFirstUse) {
    // Twenty rounds make the creation race more likely to show.
    for (int round = 0; round < 20; ++round) {
        SunCache* cache = nullptr;
        std::atomic<int> ready{0}, bad{0};
        std::vector<std::thread> th;
        for (int k = 0; k < 8; ++k)
            th.emplace_back([&] {
                // A spin barrier: no thread calls until all 8 are running, so they all race to
                // create the cache.
                ++ready;
                while (ready.load() < 8) {
                }
                Eph_SunPos s{};
                // The Sun is about 1.5e11 m away; a distance at or below 1e11 m, or NaN, counts as
                // bad.
                if (kx_eph_sun_pos_cached(&cache, 1590, &s, 345600.0 + 1800.0) != 0 ||
                    !(std::hypot(s.pos[0], s.pos[1], s.pos[2]) > 1e11))
                    ++bad;
            });
        for (auto& x : th) x.join();
        EXPECT_EQ(bad.load(), 0);
        ASSERT_NE(cache, nullptr);
        kx_eph_sun_cache_free(&cache);  // the only cache: nothing else to free (leak check)
    }
}

}  // namespace
