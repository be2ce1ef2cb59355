// GLONASS evaluator against an independent fixed-step integration of the
// PZ-90 equations of motion, and the integration cache.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_eval.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// Reference: classical Runge-Kutta with 0.25 s steps in a rotating frame
// with the J2 term, written out from the physics (km, s).
void ref_accel(const double y[6], const double ls[3], double d[6]) {
    const double gm = 398600.44, ae = 6378.136, j2 = 1082625.75e-9, w = 7.292115e-5;
    const double r = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
    const double k = 1.5 * j2 * gm * ae * ae / std::pow(r, 5);
    const double zr = 5.0 * y[2] * y[2] / (r * r);
    d[0] = y[3];
    d[1] = y[4];
    d[2] = y[5];
    d[3] = -gm * y[0] / (r * r * r) - k * y[0] * (1 - zr) + w * w * y[0] + 2 * w * y[4] + ls[0];
    d[4] = -gm * y[1] / (r * r * r) - k * y[1] * (1 - zr) + w * w * y[1] - 2 * w * y[3] + ls[1];
    d[5] = -gm * y[2] / (r * r * r) - k * y[2] * (3 - zr) + ls[2];
}

void ref_integrate(double y[6], const double ls[3], double dt) {
    const int n = static_cast<int>(std::ceil(std::fabs(dt) / 0.25));
    const double h = n ? dt / n : 0.0;
    for (int s = 0; s < n; ++s) {
        double k1[6], k2[6], k3[6], k4[6], t[6];
        ref_accel(y, ls, k1);
        for (int i = 0; i < 6; ++i) t[i] = y[i] + 0.5 * h * k1[i];
        ref_accel(t, ls, k2);
        for (int i = 0; i < 6; ++i) t[i] = y[i] + 0.5 * h * k2[i];
        ref_accel(t, ls, k3);
        for (int i = 0; i < 6; ++i) t[i] = y[i] + h * k3[i];
        ref_accel(t, ls, k4);
        for (int i = 0; i < 6; ++i) y[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    }
}

// A set of 2025-01-10, T_B 12:15 Moscow time, completed; the decoded day
// number as given (-1: not sent).
GLO_KXEPH make_set(int32_t day = -1) {
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.DAY_NUMBER = day;
    e.SV_NUMBER = 9;
    e.FREQ_NUMBER = -2;
    e.T_B = 44100;
    e.T_K = 43200;
    set_glo_test_state(&e);
    e.XDOTDOT = 0.0;
    e.YDOTDOT = 1.862645149230957e-09;
    e.ZDOTDOT = -5.587935447692871e-09;
    e.TAU = 3.5e-5;
    e.GAMMA = 1.8e-12;
    kx_eph_glo_complete_set(&e, 2348, 464718.0);
    return e;
}

TEST(Glonass, IntegrationAgainstReference) {
    const GLO_KXEPH base = make_set();
    ASSERT_EQ(base.TOEC, 465318);
    const double ls[3] = {base.XDOTDOT, base.YDOTDOT, base.ZDOTDOT};
    for (double dt : {-1500.0, -700.0, -30.0, 0.0, 5.0, 299.5, 900.0, 1500.0}) {
        GLO_KXEPH e = base;
        Eph_SvState st{};
        ASSERT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &e, &st, nullptr, base.TOEC + dt), 0) << dt;
        double y[6] = {base.X, base.Y, base.Z, base.XDOT, base.YDOT, base.ZDOT};
        ref_integrate(y, ls, dt);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(st.pos[k], y[k] * 1000.0, 1e-3) << dt;
            EXPECT_NEAR(st.vel[k], y[3 + k] * 1000.0, 1e-6) << dt;
            EXPECT_EQ(st.acc[k], 0.0);
        }
        EXPECT_DOUBLE_EQ(st.clk_bias, base.GAMMA * dt - base.TAU);
        EXPECT_EQ(st.valid & 0x3, 0x3u);
        EXPECT_EQ(st.sys, EPH_SV_SYS_GLO);
        EXPECT_EQ(st.iode, 49u);
        EXPECT_EQ(st.iod_ref, static_cast<uint32_t>(base.IODE_TALLWICK));
        EXPECT_EQ(st.ura, base.DFT);
    }
}

TEST(Glonass, WindowAndCache) {
    GLO_KXEPH e = make_set();
    Eph_SvState st{};
    int32_t trace = 0;
    EXPECT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &e, &st, &trace, e.TOEC + 1501.0), -2);
    EXPECT_EQ(trace, 18000000);
    EXPECT_EQ(st.valid, 0u);
    EXPECT_EQ(st.prn, 9);
    EXPECT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &e, &st, &trace, e.TOEC - 1500.0), 0);
    EXPECT_EQ(trace, 18009300);

    // Successive evaluations continue from the cache and agree with fresh ones.
    GLO_KXEPH seq = make_set();
    for (double dt = 0.0; dt <= 600.0; dt += 5.0) {
        Eph_SvState a{}, b{};
        ASSERT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &seq, &a, nullptr, seq.TOEC + dt), 0);
        EXPECT_NEAR(seq.integ.cache_time, seq.T_B + dt, 1e-9);
        GLO_KXEPH fresh = make_set();
        ASSERT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &fresh, &b, nullptr, fresh.TOEC + dt), 0);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.pos[k], b.pos[k], 1e-4) << dt;
    }
    // Exactly at the cached time nothing is integrated.
    Eph_SvState again{};
    ASSERT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &seq, &again, nullptr, seq.TOEC + 600.0), 0);
    EXPECT_EQ(seq.integ.status, 5);
}

TEST(Glonass, ClockFlag) {
    GLO_KXEPH e = make_set();
    e.DT_UTC_GLO = 2e-9;
    Eph_SvState plain{}, corr{};
    const double dt = 100.0;
    ASSERT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &e, &plain, nullptr, e.TOEC + dt), 0);
    ASSERT_EQ(kx_eph_glo_eval(nullptr, 2348, 1, &e, &corr, nullptr, e.TOEC + dt), 0);
    const double d = e.DT_UTC_GLO + e.TAU - e.GAMMA * dt + e.GAMMA * (e.GAMMA * dt - e.TAU);
    EXPECT_NEAR(corr.tow - (e.TOEC + dt), d, 1e-10);
    EXPECT_EQ(corr.week, plain.week);
}

// Receivers send day 0 when they do not know the day; no day outside the
// four-year period can be the set's, so completion puts in the day of
// reception as for a day not sent, and the set is evaluable.
TEST(Glonass, DayOutsideThePeriodIsTheDayOfReception) {
    const GLO_KXEPH unknown = make_set(-1);
    ASSERT_GE(unknown.DAY_NUMBER, 1);
    ASSERT_LE(unknown.DAY_NUMBER, 1461);
    for (int32_t day : {0, -7, 1462, 4000, INT32_MIN, INT32_MAX}) {
        GLO_KXEPH e = make_set(day);
        EXPECT_EQ(e.DAY_NUMBER, unknown.DAY_NUMBER) << day;
        EXPECT_EQ(e.integ.cache_day, unknown.DAY_NUMBER) << day;
        Eph_SvState st{};
        EXPECT_EQ(kx_eph_glo_eval(nullptr, 2348, 0, &e, &st, nullptr, e.TOEC + 60.0), 0) << day;
    }
    // A day inside the period is the set's own and stays.
    for (int32_t day : {1, 1461, unknown.DAY_NUMBER - 1}) EXPECT_EQ(make_set(day).DAY_NUMBER, day);
}

// The issue of data sums bit fields of the scaled terms; a term too large
// for 64 bits counts as the nearest 64-bit value.
TEST(Glonass, IssueOfDataOfTermsBeyondSixtyFourBits) {
    GLO_KXEPH base;
    kx_eph_init_glo_set(&base);
    base.T_B = 44100;
    set_glo_test_state(&base);
    GLO_KXEPH far = base;
    far.TAU = 1e300;     // T = 2^63 - 1: bytes 0 and 1 full, bits 16-21 full: 573
    far.GAMMA = -1e300;  // G = -2^63: no bit in the summed fields
    kx_eph_glo_complete_set(&base, 2348, 464718.0);
    kx_eph_glo_complete_set(&far, 2348, 464718.0);
    const int s = base.IODE_TALLWICK / 4, q = base.IODE_TALLWICK % 4;
    EXPECT_EQ(far.IODE_TALLWICK, 4 * ((s + 573) % 64) + q);
    GLO_KXEPH nan = base;
    nan.TAU = NAN;
    kx_eph_glo_complete_set(&nan, 2348, 464718.0);
    EXPECT_EQ(nan.IODE_TALLWICK, base.IODE_TALLWICK);  // not a number: 0, as TAU 0
}

TEST(Glonass, DerivativeAtRest) {
    // On the axis, the J2 term and the centrifugal term act along x only.
    const double y[6] = {25000.0, 0, 0, 0, 0, 0}, a[3] = {0, 0, 0};
    double d[6];
    glo_deriv(y, a, 0.0, d);
    const double r = 25000.0;
    EXPECT_NEAR(d[3], -398600.44 / (r * r) - 26332671177.69 / std::pow(r, 4) + 5.3174941173225e-9 * r, 1e-15);
    EXPECT_EQ(d[4], 0.0);
    EXPECT_EQ(d[5], 0.0);
}

}  // namespace
