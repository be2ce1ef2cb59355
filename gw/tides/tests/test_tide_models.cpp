// Harmonic model (2) and tidal-potential model (3): derived constants, the
// time table, the station geometry, the reuse of station terms and the
// edge cases of the potential.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tidelib_cte.h"
#include "tides/tidelib_harmonic.h"
#include "tides/tidelib_potential.h"

namespace {

constexpr double kDr = 0.0174532925199;
constexpr double kTwoPi = 6.283185307179586;

TEST(HarmonicTide, DerivedConstants) {
    const tidelib::KxltidConstants& c = tidelib::kxltid_constants();
    EXPECT_NEAR(c.gravity_equator, 9.7803268, 5e-8);
    EXPECT_NEAR(c.gravity_pole, 9.8321864, 5e-8);
    EXPECT_NEAR(c.somigliana_k, 0.0019318, 5e-8);
    EXPECT_NEAR(c.mean_radius, 6371000.785, 5e-4);
    EXPECT_NEAR(c.doodson, 2.6277, 5e-5);
}

TEST(HarmonicTide, DynamicalMinusUniversalTime) {
    struct Row {
        double g, want;
    };
    const Row rows[] = {
        {-1e300, double(-3.9f)},
        {-5.0, double(-3.9f)},
        {0.0, double(-3.9f)},
        {0.4999, double(-3.9f)},  // before the middle of 1900
        {50.0, double(28.94f)},   // entry 50, the year 1950
        {50.25, double(28.94f) + 0.25 * (double(29.42f) - double(28.94f))},
        {82.4, double(52.0f) + 0.4 * (double(53.0f) - double(52.0f))},
        {82.5, 53.0},
        {126.9, 53.0},
        {1e300, 53.0},  // after the middle of 1982
    };
    for (const Row& r : rows) EXPECT_DOUBLE_EQ(tidelib::kxltid_dt_minus_ut(r.g), r.want) << r.g;
    // Not a number: the index is limited before it becomes an integer.
    EXPECT_DOUBLE_EQ(tidelib::kxltid_dt_minus_ut(std::nan("")), double(-3.9f));
}

struct Geometry {
    double x, y, z, psi, lon, r, phi, h, cpsi, spsi, cphi, sphi;
    int valid;
};

Geometry kxlcor(const double sta[3]) {
    Geometry g{};
    g.valid = -1;
    tidelib::kxlcor(g.x, g.y, g.z, g.psi, g.lon, sta, g.r, g.phi, g.h, g.cpsi, g.spsi, g.cphi, g.sphi, g.valid);
    return g;
}

TEST(HarmonicTide, StationGeometry) {
    // Equator at height 0: geocentric and geodetic latitude are both 0.
    const double eq[3] = {0.0, 0.0, 0.0};
    Geometry g = kxlcor(eq);
    EXPECT_EQ(g.valid, 1);
    EXPECT_EQ(g.psi, 0.0);
    EXPECT_EQ(g.phi, 0.0);
    EXPECT_DOUBLE_EQ(g.r, 6378137.0);
    EXPECT_DOUBLE_EQ(g.x, 6378137.0);

    // A geodetic station and the same station given as X, Y, Z.
    const double e2 = 0.006694384999587949, a = 6378137.0;
    const double geo[3] = {45.0, -70.5, 123.4};
    const double sp = std::sin(45.0 * kDr), cp = std::cos(45.0 * kDr);
    const double n = a / std::sqrt(1 - e2 * sp * sp);
    const double xyz[3] = {(n + 123.4) * cp * std::cos(-70.5 * kDr), (n + 123.4) * cp * std::sin(-70.5 * kDr),
                           ((1 - e2) * n + 123.4) * sp};
    g = kxlcor(geo);
    EXPECT_EQ(g.valid, 1);
    EXPECT_NEAR(g.x, xyz[0], 1e-6);
    EXPECT_NEAR(g.y, xyz[1], 1e-6);
    EXPECT_NEAR(g.z, xyz[2], 1e-6);
    EXPECT_LT(g.psi, 45.0);
    EXPECT_NEAR(45.0 - g.psi, 0.19, 0.01);  // the geocentric latitude lies about 0.19 degrees lower
    Geometry c = kxlcor(xyz);
    EXPECT_EQ(c.valid, 1);
    EXPECT_NEAR(c.phi, 45.0, 1e-7);
    EXPECT_NEAR(c.h, 123.4, 1e-3);
    EXPECT_NEAR(c.lon, -70.5, 1e-9);
    EXPECT_NEAR(c.psi, g.psi, 1e-9);
    EXPECT_NEAR(c.r, g.r, 1e-6);
    // On the polar axis the iteration is not needed.
    const double pole[3] = {0.0, 0.0, -6356800.0};
    c = kxlcor(pole);
    EXPECT_NEAR(c.phi, -90.0, 1e-9);
    EXPECT_NEAR(c.h, 6356800.0 - a * std::sqrt(1 - e2), 1e-6);

    // A vector of length 1e8 or more is refused.
    const double far[3] = {6e7, 8e7, 0.0};
    g = kxlcor(far);
    EXPECT_EQ(g.valid, 0);
}

constexpr double kTime[3] = {122.0, 65.0, 7.25};  // 2022, 6 March, 07:15

struct Out {
    double geoc[3], xyz[3], geod[3];
};

Out kxltid(int mode, const double sta[3], const double t[3] = kTime) {
    Out o{};
    tidelib::kxltid(mode, -1.0, sta, t, o.geoc, o.xyz, o.geod);
    return o;
}

TEST(HarmonicTide, FramesAndRefusals) {
    // Equator at height 0: geodetic and geocentric displacement are equal.
    const double eq[3] = {0.0, 25.0, 0.0};
    Out o = kxltid(2, eq);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(o.geod[i], o.geoc[i]) << i;
    EXPECT_GT(std::fabs(o.geoc[0]), 1e-3);
    // Away from the equator the two differ by the angle between the radius and
    // the normal, and all three outputs have the same length.
    const double mid[3] = {45.0, 25.0, 0.0};
    o = kxltid(2, mid);
    const double len = std::hypot(o.geoc[0], o.geoc[1], o.geoc[2]);
    EXPECT_NEAR(std::hypot(o.geod[0], o.geod[1], o.geod[2]), len, 1e-12);
    EXPECT_NEAR(std::hypot(o.xyz[0], o.xyz[1], o.xyz[2]), len, 1e-12);
    EXPECT_NE(o.geod[1], o.geoc[1]);
    // A refused station gives zeros; an unknown mode writes nothing.
    const double far[3] = {1e8, 0.0, 0.0};
    o = kxltid(2, far);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(o.geoc[i] + o.xyz[i] + o.geod[i], 0.0);
    for (int mode : {0, 1, 4}) {
        Out u;
        for (double* v : {u.geoc, u.xyz, u.geod}) v[0] = v[1] = v[2] = 7.0;
        tidelib::kxltid(mode, -1.0, mid, kTime, u.geoc, u.xyz, u.geod);
        for (double* v : {u.geoc, u.xyz, u.geod})
            for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], 7.0) << mode;
    }
}

TEST(HarmonicTide, ModeThreeReusesTheStationTerms) {
    const double a[3] = {45.0, 10.0, 0.0}, b[3] = {-30.0, 120.0, 0.0};
    const double later[3] = {122.0, 65.0, 9.5};
    const Out a2 = kxltid(2, a, later);
    kxltid(2, a);
    // Mode 3 ignores the station it is given and reuses a's terms.
    const Out a3 = kxltid(3, b, later);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a3.geod[i], a2.geod[i]) << i;
        EXPECT_EQ(a3.xyz[i], a2.xyz[i]) << i;
    }
    // On a thread without station terms, mode 3 computes them from its
    // station as mode 2 would.
    const Out b2 = kxltid(2, b, later);
    Out b3{};
    std::thread([&] { b3 = kxltid(3, b, later); }).join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b3.geod[i], b2.geod[i]) << i;
    // Given station gravity is used as it is (below 1: normal gravity).
    Out g{};
    tidelib::kxltid(2, 9.0, a, later, g.geoc, g.xyz, g.geod);
    const tidelib::KxltidConstants& c = tidelib::kxltid_constants();
    const double s = std::sin(45.0 * kDr);
    const double normal =
        c.gravity_equator * (1 + c.somigliana_k * s * s) / std::sqrt(1 - 0.006694384999587949 * s * s);
    EXPECT_NEAR(g.geoc[0] * 9.0, a2.geoc[0] * normal, 1e-12);
}

// Potential outputs in one record.
struct Pot {
    double v2, v3, n2, e2, n3, e3;
};

Pot tidpot(double lat, double lon, double mjd, int keep) {
    Pot p{};
    tidelib::tidpot(lat, lon, mjd, p.v2, p.v3, p.n2, p.e2, p.n3, p.e3, keep);
    return p;
}

constexpr double kMjd = 59644.3;  // 2022-03-06 07:12

double geocentric(double lat) {
    const double dr = 0.01745329251993;
    return lat * dr - 0.003358544749 * std::sin(2 * lat * dr) + 5.62104867e-6 * std::sin(4 * lat * dr);
}

double f20(double lat) {
    const double t = std::sin(geocentric(lat));
    return 0.6307831305050401 * (1.5 * t * t - 0.5);
}

TEST(PotentialTide, PermanentTideFlagRemovesExactlyTheConstantTerm) {
    for (double lat : {0.0, 45.0, -60.0, 80.0}) {
        const Pot kept = tidpot(lat, 11.0, kMjd, 1), removed = tidpot(lat, 11.0, kMjd, 0);
        EXPECT_NEAR(kept.v2 - removed.v2, f20(lat) * double(-0.31455f) * 9.8, 1e-14) << lat;
        for (double d : {kept.v3 - removed.v3, kept.e2 - removed.e2, kept.n3 - removed.n3, kept.e3 - removed.e3})
            EXPECT_EQ(d, 0.0) << lat;
    }
}

TEST(PotentialTide, EquatorZeros) {
    // On the equator the order-0 north derivative vanishes (so the constant
    // term leaves north2 alone) and the order-1 potential vanishes: V2 is the
    // order-0 and order-2 sums alone.
    const double lon = 33.0;
    const Pot kept = tidpot(0.0, lon, kMjd, 1), removed = tidpot(0.0, lon, kMjd, 0);
    EXPECT_EQ(kept.n2, removed.n2);
    double args[6];
    tidelib::tidpot_arguments(kMjd, lon, args);
    double kc0 = tidelib::detail::kCte486[0].amp, kc2 = 0.0;
    for (int k = 1; k < 387; ++k) {
        if (k >= 106 && k < 268) continue;  // order 1
        const auto& hm = tidelib::detail::kCte486[k];
        double alpha = (k >= 268 ? 2.0 : 0.0) * args[0];
        for (int i = 0; i < 5; ++i) alpha += hm.k[i] * args[i + 1];
        (k < 106 ? kc0 : kc2) += hm.amp * std::cos(alpha);
    }
    EXPECT_NEAR(kept.v2, 9.8 * (-0.5 * 0.6307831305050401 * kc0 + 0.3862742020231895 * kc2), 1e-12);
}

TEST(PotentialTide, UpCorrectionVanishesAtThePolesAndTheEquator) {
    for (double lat : {0.0, 90.0, -90.0, 45.0}) {
        double e = 0, n = 0, u = 0;
        tidelib::potdisp(lat, 20.0, 59644, 0.3, e, n, u, 1);
        const Pot p = tidpot(lat, 20.0, 59644.3, 1);
        const double plain = (0.6067 * p.v2 + 0.29 * p.v3) / 9.8;
        if (lat == 45.0)
            EXPECT_GT(std::fabs(u - plain), 1e-4);  // millimetres in mid latitudes
        else
            EXPECT_NEAR(u, plain, 1e-15) << lat;
        EXPECT_DOUBLE_EQ(n, (0.0844 * p.n2 + 0.0152 * p.n3) / 9.8);
        // East is the longitude derivative over the cosine of the latitude.
        if (std::fabs(lat) < 90.0) {
            EXPECT_NEAR(e * std::cos(geocentric(lat)), (0.0844 * p.e2 + 0.0152 * p.e3) / 9.8, 1e-15);
        }
        EXPECT_TRUE(std::isfinite(e));
    }
}

TEST(PotentialTide, ArgumentsBeforeTheirEpoch) {
    const tidelib::TidblkConstants& b = tidelib::blockdata_tidblk;
    EXPECT_EQ(b.count, 486);
    for (double mjd : {37076.5 - 1000.3, 37076.5 - 0.25, 15020.0, 59644.3}) {
        double args[6];
        tidelib::tidpot_arguments(mjd, 10.0, args);
        // tau with the positive fractional day equals the one computed with
        // the negative fractional part of v, modulo 2 pi.
        const double v = mjd - 37076.5;
        const double pos = v - std::floor(v);
        const double tau = 10.0 * 0.01745329251993 + kTwoPi * pos + (b.rates[2] - b.rates[1]) * v + b.phases[0];
        EXPECT_NEAR(std::remainder(args[0] - tau, kTwoPi), 0.0, 1e-9) << mjd;
        for (int i = 0; i < 6; ++i) {
            EXPECT_GE(args[i], 0.0);
            EXPECT_LT(args[i], kTwoPi);
        }
    }
}

TEST(PotentialTide, FundamentalArgumentsAtJ2000) {
    double a[6];
    tidelib::tide_angles(2451545.0, a);
    const double as = 1.0 / 206264.80624709636;
    EXPECT_NEAR(a[0], 485866.733 * as, 1e-12);  // l
    EXPECT_NEAR(a[4], 450160.28 * as, 1e-12);   // Omega
    // Greenwich mean sidereal angle at 2000-01-01 12h: 280.46061837 degrees.
    EXPECT_NEAR(std::remainder(a[5] - M_PI - 280.46061837 * M_PI / 180.0, kTwoPi), 0.0, 1e-7);
    // One day later the angle has advanced by 360.9856 degrees.
    double b[6];
    tidelib::tide_angles(2451546.0, b);
    EXPECT_NEAR(std::remainder(b[5] - a[5] - 0.98564736 * M_PI / 180.0, kTwoPi), 0.0, 1e-6);
}

}  // namespace
