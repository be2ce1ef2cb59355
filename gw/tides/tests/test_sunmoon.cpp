#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <erfa.h>

#include "tides/tidelib_sunmoon.h"

namespace {

struct TideCase {
    const char* name;
    double mjd_utc;  // 0 h UTC
    double gps_utc;
    double sun[3];
    double moon[3];
};

// Sun and Moon of the IERS solid-tide test cases (dehanttideinel 1..3).
const TideCase kCases[] = {
    {"dehanttideinel_1",
     54934.0,
     15.0,
     {137859926952.015, 54228127881.4350, 23509422341.6960},
     {-179996231.920342, -312468450.131567, -169288918.592160}},
    {"dehanttideinel_2",
     56121.0,
     16.0,
     {-54537460436.2357, 130244288385.279, 56463429031.5996},
     {300396716.912, 243238281.451, 120548075.939}},
    {"dehanttideinel_3",
     57218.0,
     17.0,
     {100210282451.6279, 103055630398.3160, 56855096480.4475},
     {369817604.4348, 1897917.5258, 120804980.8284}},
};

double dist(const double a[3], const double b[3]) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}
double norm(const double a[3]) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// The Sun and Moon vectors of the IERS test cases are given in the true
// equator and equinox of date (they equal the Earth-fixed positions turned by
// the Greenwich apparent sidereal time), so the Earth-fixed results are
// turned the same way before the comparison. Case 3's vectors do not belong
// to its date (its Sun is 154.6e6 km away in July); only the Moon's distance
// and axial component, which no rotation about z changes, are compared there.
void to_true_of_date(double mjd_utc, double mjd_gps, double ecef[3], double tod[3]) {
    const double gst = eraGst06a(2400000.5, mjd_utc, 2400000.5, mjd_gps + 51.184 / 86400.0);
    double r[3][3];
    eraIr(r);
    eraRz(-gst, r);
    eraRxp(r, ecef, tod);
}

TEST(SunMoon, IersTideCases) {
    for (const TideCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const double mjd_gps = c.mjd_utc + c.gps_utc / 86400.0;
        double sun[3], moon[3], sun_tod[3], moon_tod[3];
        EXPECT_EQ(tidelib::sun_position_ecef(c.gps_utc, sun, mjd_gps, 0, 0, 0), 0);
        EXPECT_EQ(tidelib::moon_position_ecef(c.gps_utc, moon, mjd_gps, 0, 0, 0), 0);
        to_true_of_date(c.mjd_utc, mjd_gps, sun, sun_tod);
        to_true_of_date(c.mjd_utc, mjd_gps, moon, moon_tod);
        if (&c != &kCases[2]) {
            EXPECT_LT(dist(sun_tod, c.sun) / norm(c.sun), 1e-4);
            EXPECT_LT(dist(moon_tod, c.moon), 500e3);
        } else {
            EXPECT_NEAR(norm(moon), norm(c.moon), 500e3);
            EXPECT_NEAR(moon[2], c.moon[2], 500e3);
        }
    }
}

// Earth-fixed Moon against ERFA's Moon98 ephemeris turned by the same
// rotation, every 29 days from 2008 to 2026.
TEST(SunMoon, MoonAgainstErfaEphemeris) {
    double worst = 0.0;
    for (double mjd = 54466.0; mjd < 61000.0; mjd += 29.0) {
        const double gps_utc = 18.0;
        double moon[3];
        tidelib::moon_position_ecef(gps_utc, moon, mjd, 0, 0, 0);
        const double tt = mjd + 51.184 / 86400.0;
        double pv[2][3], c2t[3][3], ref[3];
        eraMoon98(2400000.5, tt, pv);
        eraC2t00a(2400000.5, tt, 2400000.5, mjd - gps_utc / 86400.0, 0, 0, c2t);
        for (double& v : pv[0]) v *= tidelib::TIDELIB_AU_M;
        eraRxp(c2t, pv[0], ref);
        worst = std::max(worst, dist(moon, ref));
    }
    EXPECT_LT(worst, 500e3);
}

// At 0 h UTC the Sun stands near the anti-meridian of Greenwich (the
// equation of time is below 17 minutes, 4.3 degrees).
TEST(SunMoon, SunNearAntimeridianAtMidnight) {
    for (const TideCase& c : kCases) {
        double sun[3];
        tidelib::sun_position_ecef(c.gps_utc, sun, c.mjd_utc + c.gps_utc / 86400.0, 0, 0, 0);
        const double lon = std::atan2(sun[1], sun[0]);
        EXPECT_LT(std::fabs(std::fabs(lon) - M_PI), 4.5 * M_PI / 180.0) << c.name;
        EXPECT_NEAR(norm(sun), 1.496e11, 0.03e11);
    }
}

// The goldens above are the ones of the shared model test file.
TEST(SunMoon, GoldensMatchSharedFile) {
    std::ifstream in(std::string(MIRVO_SHARED_DATA) + "/models/test_cases.txt");
    if (!in) GTEST_SKIP() << "shared model test cases not present";
    std::string line, current;
    int checked = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string w, key;
        ls >> w;
        if (w == "case") {
            ls >> current;
            continue;
        }
        if (w != "in") continue;
        ls >> key;
        for (const TideCase& c : kCases) {
            if (current != c.name || (key != "xsun" && key != "xmon")) continue;
            const double* want = key == "xsun" ? c.sun : c.moon;
            for (int i = 0; i < 3; ++i) {
                double v;
                ls >> v;
                EXPECT_DOUBLE_EQ(v, want[i]) << c.name << " " << key;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 6);
}

// One formula for every date: no step of the Moon's z across the former
// branch point MJD(TT) 59861.70697.
TEST(SunMoon, MoonContinuousAcrossFormerBranch) {
    const double mjd_tt = 59861.70697;
    const double eps = 1e-6;  // about 0.09 s
    double a[3], b[3];
    tidelib::moon_position_ecef(18, a, mjd_tt - eps - 51.184 / 86400.0, 0, 0, 0);
    tidelib::moon_position_ecef(18, b, mjd_tt + eps - 51.184 / 86400.0, 0, 0, 0);
    // The Earth-fixed Moon moves about 28 km/s; the old branch jumped by 1e8 m.
    EXPECT_LT(dist(a, b), 10e3);
    EXPECT_GT(norm(a), 3.5e8);
    EXPECT_LT(norm(a), 4.1e8);
}

TEST(SunMoon, PoleAndUt1Shift) {
    double p0[3], p1[3];
    tidelib::sun_position_ecef(15, p0, 54934.5, 0, 0, 0);
    // 1 s of UT1-UTC turns the Earth-fixed Sun by about 7.29e-5 rad about z.
    tidelib::sun_position_ecef(15, p1, 54934.5, 0, 0, 1.0);
    const double ang = std::atan2(p0[1], p0[0]) - std::atan2(p1[1], p1[0]);
    EXPECT_NEAR(ang, 7.2921158e-5, 1e-9);
}

}  // namespace
