// The driver's three models: argument passing, output frames, refusals, and
// cross-checks of the harmonic and tidal-potential models against the
// conventional model and against the potential of the Sun and the Moon.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "tides/tidelib_cache.h"
#include "tides/tidelib_harmonic.h"
#include "tides/tidelib_potential.h"
#include "tides/tidelib_sunmoon.h"

namespace {

constexpr double kRad = M_PI / 180.0;
constexpr int kWeek = 2200;  // 2022-03-06 (GPS-UTC 18 s)
constexpr double kGpsUtc = 18.0;
constexpr double kZero[3] = {0, 0, 0};

struct Sample {
    double neu[3], xyz[3];
};

// One sample of a model through the driver, with the Sun and Moon of that
// instant for model 1.
int drive(int model, const double sta[3], int week, double sec, int keep, Sample& s, const double* sun = kZero,
          const double* moon = kZero) {
    double n[1][3], x[1][3];
    const int count = 1;
    const double step = 120.0;
    const int rc =
        tidelib_driver(sta, week, sec, step, count, model, keep, n, x, sun, moon, kZero, kZero, kZero, kZero);
    for (int i = 0; i < 3; ++i) {
        s.neu[i] = n[0][i];
        s.xyz[i] = x[0][i];
    }
    return rc;
}

// Rows of the rotation from north/east/up to X/Y/Z (north, east, up vectors).
void enu_axes(double lat, double lon, double ax[3][3]) {
    const double sp = std::sin(lat), cp = std::cos(lat), sl = std::sin(lon), cl = std::cos(lon);
    const double a[3][3] = {{-sp * cl, -sp * sl, cp}, {-sl, cl, 0.0}, {cp * cl, cp * sl, sp}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ax[i][j] = a[i][j];
}

TEST(TideDriver, ModelPathsFramesAndArguments) {
    const double sta[3] = {45.0 * kRad, -75.0 * kRad, 0.0};
    const double high[3] = {sta[0], sta[1], 2500.0};
    const double sec = 2 * 86400.0 + 3 * 3600.0 + 25 * 60.0 + 30.0;  // Tuesday 03:25:30
    double ax[3][3];
    enu_axes(sta[0], sta[1], ax);
    for (int model : {2, 3}) {
        SCOPED_TRACE(model);
        Sample s{}, h{}, flag5{}, flag0{};
        ASSERT_EQ(drive(model, sta, kWeek, sec, 1, s), 0);
        // Both frames describe one displacement.
        for (int i = 0; i < 3; ++i) {
            const double neu_i = ax[i][0] * s.xyz[0] + ax[i][1] * s.xyz[1] + ax[i][2] * s.xyz[2];
            EXPECT_NEAR(neu_i, s.neu[i], 1e-9) << i;
        }
        EXPECT_GT(std::fabs(s.neu[2]), 1e-3);
        // The height is not passed to these models; any nonzero flag is 1.
        ASSERT_EQ(drive(model, high, kWeek, sec, 1, h), 0);
        ASSERT_EQ(drive(model, sta, kWeek, sec, 5, flag5), 0);
        ASSERT_EQ(drive(model, sta, kWeek, sec, 0, flag0), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(h.neu[i], s.neu[i]);
            EXPECT_EQ(flag5.neu[i], s.neu[i]);
        }
        if (model == 2) {
            // The harmonic model always keeps the permanent tide.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(flag0.neu[i], s.neu[i]);
        } else {
            // Without the permanent tide the station rises by
            // h2 f20 0.31455 (about -6 cm scaled by latitude).
            EXPECT_GT(std::fabs(flag0.neu[2] - s.neu[2]), 0.01);
        }
    }
    // Model 2 is kxltid of the calendar time vector, up/north/east reordered.
    Sample s{};
    ASSERT_EQ(drive(2, sta, kWeek, sec, 1, s), 0);
    const double tvec[3] = {122.0, 67.0, 3.0 + (30.0 / 60.0 + 25.0) / 60.0};  // 8 March 2022
    const double deg[3] = {45.0, -75.0, 0.0};
    double geoc[3], xyz[3], une[3];
    tidelib::kxltid(2, -1.0, deg, tvec, geoc, xyz, une);
    EXPECT_NEAR(s.neu[0], une[1], 1e-15);
    EXPECT_NEAR(s.neu[1], une[2], 1e-15);
    EXPECT_NEAR(s.neu[2], une[0], 1e-15);
    // Model 3 is potdisp at MJD day and fraction of the GPS time.
    ASSERT_EQ(drive(3, sta, kWeek, sec, 1, s), 0);
    double e = 0, n = 0, u = 0;
    tidelib::potdisp(45.0, -75.0, 44244 + 7 * kWeek + 2, (3 * 3600.0 + 25 * 60.0 + 30.0) / 86400.0, e, n, u, 1);
    EXPECT_NEAR(s.neu[0], n, 1e-15);
    EXPECT_NEAR(s.neu[1], e, 1e-15);
    EXPECT_NEAR(s.neu[2], u, 1e-15);
}

TEST(TideDriver, RefusesUnknownModelsAndNonFiniteInput) {
    const double sta[3] = {0.5, 0.2, 10.0};
    const double nan = std::nan("");
    struct Case {
        const char* what;
        int model;
        double lat, sec;
    };
    const Case cases[] = {
        {"model 0", 0, 0.5, 3600.0}, {"model 4", 4, 0.5, 3600.0},         {"latitude NaN", 2, nan, 3600.0},
        {"time NaN", 3, 0.5, nan},   {"time infinite", 1, 0.5, INFINITY}, {"time beyond any calendar", 2, 0.5, 1e15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double s[3] = {c.lat, sta[1], sta[2]};
        double n[2][3], x[2][3];
        for (auto* a : {n, x})
            for (int i = 0; i < 2; ++i) a[i][0] = a[i][1] = a[i][2] = 7.0;
        const int count = 2, week = kWeek, model = c.model, keep = 1;
        const double step = 120.0;
        EXPECT_EQ(
            tidelib_driver(s, week, c.sec, step, count, model, keep, n, x, kZero, kZero, kZero, kZero, kZero, kZero),
            -1);
        for (auto* a : {n, x})
            for (int i = 0; i < 2; ++i)
                for (int k = 0; k < 3; ++k) EXPECT_EQ(a[i][k], 7.0);
    }
}

// Hourly over ten days at four stations, all keeping the permanent tide:
//  - model 3's V2 against the degree-2 potential of the Sun and the Moon;
//  - model 3's displacement against model 1;
//  - model 2 against model 1 with its Love and Shida numbers scaled to
//    model 1's nominal ones.
TEST(TideDriver, CrossChecksOverTenDays) {
    struct Station {
        const char* name;
        double lat, lon;  // degrees
    };
    const Station stations[] = {
        {"equator", 0.0, 30.0}, {"45N", 45.0, -75.0}, {"60S", -60.0, 140.0}, {"80N", 80.0, -160.0}};
    constexpr double kRe = 6378136.55;  // model 1's radius and mass ratios
    constexpr double kRatioSun = 332945.943062, kRatioMoon = 0.012300034;

    double v2_peak = 0, v2_diff = 0;
    double m3_up = 0, m3_hor = 0, m2_up = 0, m2_hor = 0;
    for (int hour = 0; hour < 240; ++hour) {
        const int week = kWeek + hour / 168;
        const double sec = (hour % 168) * 3600.0;
        const double mjd = 44244.0 + 7.0 * week + sec / 86400.0;
        double sun[3], moon[3];
        tidelib::sun_position_ecef(kGpsUtc, sun, mjd, 0, 0, 0);
        tidelib::moon_position_ecef(kGpsUtc, moon, mjd, 0, 0, 0);
        for (const Station& st : stations) {
            SCOPED_TRACE(st.name);
            const double sta[3] = {st.lat * kRad, st.lon * kRad, 0.0};
            Sample m1{}, m2{}, m3{};
            ASSERT_EQ(drive(1, sta, week, sec, 1, m1, sun, moon), 0);
            ASSERT_EQ(drive(2, sta, week, sec, 1, m2), 0);
            ASSERT_EQ(drive(3, sta, week, sec, 1, m3), 0);
            m3_up = std::max(m3_up, std::fabs(m3.neu[2] - m1.neu[2]));
            m3_hor = std::max(m3_hor, std::hypot(m3.neu[0] - m1.neu[0], m3.neu[1] - m1.neu[1]));
            const double hs = 0.0847 / 0.1;
            m2_up = std::max(m2_up, std::fabs(m2.neu[2] * 0.6078 / 0.64 - m1.neu[2]));
            m2_hor = std::max(m2_hor, std::hypot(m2.neu[0] * hs - m1.neu[0], m2.neu[1] * hs - m1.neu[1]));

            // Degree-2 potential at the geocentric direction tidpot uses.
            const double dr = 0.01745329251993, lat = st.lat;
            const double psi =
                lat * dr - 0.003358544749 * std::sin(2 * lat * dr) + 5.62104867e-6 * std::sin(4 * lat * dr);
            const double unit[3] = {std::cos(psi) * std::cos(st.lon * dr), std::cos(psi) * std::sin(st.lon * dr),
                                    std::sin(psi)};
            double v2 = 0.0;
            for (const auto& [body, ratio] : {std::pair{sun, kRatioSun}, std::pair{moon, kRatioMoon}}) {
                const double rb = std::hypot(body[0], body[1], body[2]);
                const double c = (unit[0] * body[0] + unit[1] * body[1] + unit[2] * body[2]) / rb;
                v2 += 9.8 * ratio * kRe * std::pow(kRe / rb, 3) * (1.5 * c * c - 0.5);
            }
            double p2 = 0, p3 = 0, n2 = 0, e2 = 0, n3 = 0, e3 = 0;
            tidelib::tidpot(st.lat, st.lon, mjd, p2, p3, n2, e2, n3, e3, 1);
            v2_peak = std::max(v2_peak, std::fabs(v2));
            v2_diff = std::max(v2_diff, std::fabs(p2 - v2));
        }
    }
    std::printf("model 3 V2: largest difference %.4f m^2/s^2 of peak %.4f (%.3f%%)\n", v2_diff, v2_peak,
                100.0 * v2_diff / v2_peak);
    std::printf("model 3 - model 1: up %.2f mm, horizontal %.2f mm\n", 1e3 * m3_up, 1e3 * m3_hor);
    std::printf("model 2 (scaled) - model 1: up %.2f mm, horizontal %.2f mm\n", 1e3 * m2_up, 1e3 * m2_hor);
    EXPECT_LT(v2_diff, 0.01 * v2_peak);
    EXPECT_LT(m3_up, 0.005);
    EXPECT_LT(m3_hor, 0.003);
    EXPECT_LT(m2_up, 0.020);
    EXPECT_LT(m2_hor, 0.005);
}

}  // namespace
