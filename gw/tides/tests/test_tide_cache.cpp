/*
 * Tests the windowed solid-tide cache. tides_solid_earth builds a window of 31 samples spanning
 * 3600 s that starts at the requested second, and answers later requests from that window. The
 * results are compared with direct, which is a one-sample tidelib_driver call using the exact Sun
 * and Moon at that instant. run_steps drives sequences of requests and infers a rebuild from a
 * changed window start or week. The fixture owns one cache pointer and frees it on teardown.
 * Further tests cover driver refusal, freeing, INELL's parameter selectors and ydms calendar
 * conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "gnss_base/tlw_leapsec.h"
#include "tides/tidelib_cache.h"
#include "tides/tidelib_sunmoon.h"

namespace {

constexpr uint16_t kWeek = 2200;  // 2022-03-06
// Latitude and longitude are in radians and height is in metres; 0.8 rad is about 46 degrees.
const double kSta[3] = {0.8, 0.2, 300.0};

// The model evaluated directly at one instant: exact Sun and Moon, one sample.
void direct(const double sta[3], uint16_t week, double sec, int keep, double neu[3], double xyz[3]) {
    const double gps_utc = TLWLeapSec_GetGpsUtc(week, sec);
    int32_t day = 0;
    double frac = 0.0;
    TLWLeapSec_GpsToMjdRc(static_cast<int16_t>(week), sec, &day, &frac);
    double sun[3], moon[3];
    tidelib::sun_position_ecef(gps_utc, sun, day + frac, 0, 0, 0);
    tidelib::moon_position_ecef(gps_utc, moon, day + frac, 0, 0, 0);
    const double zero[3] = {0, 0, 0};
    double n[1][3], x[1][3];
    // A single sample makes the step irrelevant; the driver must return 0.
    const int w = week, count = 1, model = 1;
    const double step = 120.0;
    ASSERT_EQ(tidelib_driver(sta, w, sec, step, count, model, keep, n, x, sun, moon, zero, zero, zero, zero), 0);
    for (int i = 0; i < 3; ++i) {
        neu[i] = n[0][i];
        xyz[i] = x[0][i];
    }
}

class TideCache : public ::testing::Test {
protected:
    // The free must return 0 even in tests that never created a cache.
    void TearDown() override { EXPECT_EQ(tides_free(&cache_), 0); }

    void request(const double sta[3], uint16_t week, double sec, int keep = 1) {
        ASSERT_EQ(tides_solid_earth(sta, week, neu_, xyz_, keep, &cache_, sec), 0);
    }

    tides_cache* cache_ = nullptr;
    double neu_[3] = {}, xyz_[3] = {};
};

TEST_F(TideCache, FirstRequestGivesTheFirstSample) {
    // The first request must create the window; seconds 302400 are mid-week, so no week boundary
    // is involved.
    request(kSta, kWeek, 302400.0);
    ASSERT_NE(cache_, nullptr);
    EXPECT_EQ(cache_->window_week, kWeek);
    EXPECT_EQ(cache_->window_start, 302400.0);
    // 31 samples over 3600 s put one sample every 120 s. The request returns sample 0 bit for bit.
    EXPECT_EQ(cache_->nsamples, 31);
    EXPECT_EQ(cache_->window_span, 3600.0);
    double n[3], x[3];
    direct(kSta, kWeek, 302400.0, 1, n, x);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(neu_[i], cache_->neu[0][i]);
        EXPECT_EQ(xyz_[i], cache_->xyz[0][i]);
        EXPECT_NEAR(neu_[i], n[i], 1e-12);
        EXPECT_NEAR(xyz_[i], x[i], 1e-12);
    }
    // The displacement is a real tide: centimetres up, and the two frames agree.
    EXPECT_GT(std::fabs(neu_[2]), 1e-3);
    // neu and xyz are the same vector in two frames, so their lengths must agree.
    EXPECT_NEAR(std::hypot(std::hypot(neu_[0], neu_[1]), neu_[2]), std::hypot(std::hypot(xyz_[0], xyz_[1]), xyz_[2]),
                1e-12);
}

TEST_F(TideCache, WindowFollowsTheDirectModelWithinATenthOfAMillimetre) {
    const double start = 302400.0;
    request(kSta, kWeek, start);
    // The offsets include the half-window point and 3599.9 s. All of them reuse the window and
    // stay within 0.1 mm of the direct model.
    for (double u : {0.0, 37.5, 600.3, 1799.0, 1800.0, 2400.7, 3540.0, 3599.9}) {
        SCOPED_TRACE(u);
        request(kSta, kWeek, start + u);
        EXPECT_EQ(cache_->window_start, start);  // reused
        double n[3], x[3];
        direct(kSta, kWeek, start + u, 1, n, x);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(neu_[i], n[i], 1e-4) << i;
            EXPECT_NEAR(xyz_[i], x[i], 1e-4) << i;
        }
    }
}

// A sequence of requests and whether each one rebuilt the window.
struct Step {
    const char* what;
    // Kilometres are divided by 6378 to give radians added to latitude and longitude.
    double dlat_km, dlon_km;  // move from kSta (east-west at the equator's scale)
    uint16_t week;
    double sec;
    bool rebuilt;
};

void run_steps(tides_cache** cache, const Step* steps, size_t n, double lat = kSta[0]) {
    for (size_t i = 0; i < n; ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(s.what);
        const double sta[3] = {lat + s.dlat_km / 6378.0, kSta[1] + s.dlon_km / 6378.0, kSta[2]};
        // The -1 sentinels make the first call on an empty slot always count as a rebuild. int64_t
        // lets -1 differ from every uint16_t week.
        const double before = *cache ? (*cache)->window_start : -1.0;
        const int64_t week_before = *cache ? (*cache)->window_week : -1;
        double neu[3], xyz[3];
        ASSERT_EQ(tides_solid_earth(sta, s.week, neu, xyz, 1, cache, s.sec), 0);
        const bool rebuilt = (*cache)->window_start != before || (*cache)->window_week != week_before;
        EXPECT_EQ(rebuilt, s.rebuilt);
        if (s.rebuilt) {
            // A rebuilt window always starts at the exact requested second and week.
            EXPECT_EQ((*cache)->window_start, s.sec);
            EXPECT_EQ((*cache)->window_week, s.week);
        }
    }
}

TEST_F(TideCache, RebuildRulesOfTimeAndPlace) {
    // Worked limits from start 1000: 4599.9 is 3599.9 s in and is reused, while 4600 is 3600 s in
    // and rebuilds. A request before the new start rebuilds. A move of 1.9 km is reused and 2.1 km
    // rebuilds. Returning to the first place is again 2.1 km from the window's station, so it also
    // rebuilds.
    const Step steps[] = {
        {"first", 0, 0, kWeek, 1000.0, true},
        {"3599.9 s later", 0, 0, kWeek, 4599.9, false},
        {"3600 s later", 0, 0, kWeek, 4600.0, true},
        {"before the window start", 0, 0, kWeek, 4599.5, true},
        {"1.9 km north", 1.9, 0, kWeek, 4700.0, false},
        {"2.1 km north", 2.1, 0, kWeek, 4800.0, true},
        {"back at the first place", 0, 0, kWeek, 4900.0, true},
    };
    run_steps(&cache_, steps, std::size(steps));
}

TEST_F(TideCache, EastWestMoveCountsWithTheCosineOfLatitude) {
    // At 60 degrees 3 km of longitude at the equator's scale is 1.5 km.
    const double lat60 = M_PI / 3.0;
    // At 60 degrees, 3 km x 0.5 = 1.5 km is reused, while 4.2 km x 0.5 = 2.1 km passes the same
    // limit as the north move.
    const Step steps[] = {
        {"first", 0, 0, kWeek, 1000.0, true},
        {"3 km east-west at 60 deg", 0, 3.0, kWeek, 1100.0, false},
        {"4.2 km east-west at 60 deg", 0, 4.2, kWeek, 1200.0, true},
    };
    run_steps(&cache_, steps, std::size(steps), lat60);
}

TEST_F(TideCache, WeekBoundaryAndWeekZero) {
    // Week 2200 second 604000 plus 1800 s is week 2201 second 1000, so that request is reused.
    // Second 2800 is 3600 s on and rebuilds. Week 0 windows are never reused, even after 10 s.
    const Step steps[] = {
        {"end of week", 0, 0, kWeek, 604000.0, true},
        {"next week, 1800 s on", 0, 0, kWeek + 1, 1000.0, false},
        {"next week, 3600 s on", 0, 0, kWeek + 1, 2800.0, true},
        {"week 0", 0, 0, 0, 1000.0, true},
        {"week 0, 10 s on: never reused", 0, 0, 0, 1010.0, true},
    };
    run_steps(&cache_, steps, std::size(steps));
    // Across the boundary the window's interpolation counts whole weeks.
    tides_cache* other = nullptr;
    double neu[3], xyz[3], n[3], x[3];
    ASSERT_EQ(tides_solid_earth(kSta, kWeek, neu, xyz, 1, &other, 604000.0), 0);
    ASSERT_EQ(tides_solid_earth(kSta, kWeek + 1, neu, xyz, 1, &other, 1000.0), 0);
    direct(kSta, kWeek + 1, 1000.0, 1, n, x);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(neu[i], n[i], 1e-4);
    tides_free(&other);
}

TEST_F(TideCache, AnyNonzeroKeepFlagKeepsThePermanentTide) {
    double n1[3], x1[3], n7[3], x7[3], n0[3], x0[3];
    direct(kSta, kWeek, 5000.0, 1, n1, x1);
    // The keep flag acts as a boolean: 7 and -3 give the same result as 1, and 0 removes more than
    // 1 cm vertically.
    direct(kSta, kWeek, 5000.0, 7, n7, x7);
    direct(kSta, kWeek, 5000.0, 0, n0, x0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(n1[i], n7[i]);
    EXPECT_GT(std::fabs(n1[2] - n0[2]), 0.01);  // several centimetres at 46 degrees
    request(kSta, kWeek, 5000.0, -3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(neu_[i], n1[i]);
}

// A time or a station that is not a number is refused before the window is
// touched: no cache is created, a held window stays and is reused after.
TEST_F(TideCache, NotANumberIsRefusedAndLeavesTheWindow) {
    const double nan_lat[3] = {NAN, kSta[1], kSta[2]};
    const double inf_hgt[3] = {kSta[0], kSta[1], INFINITY};
    double neu[3] = {7, 7, 7}, xyz[3] = {7, 7, 7};
    // A NaN time with an empty slot returns -1 and leaves the slot null.
    EXPECT_EQ(tides_solid_earth(kSta, kWeek, neu, xyz, 1, &cache_, NAN), -1);
    EXPECT_EQ(cache_, nullptr);

    request(kSta, kWeek, 1000.0);
    // The byte-for-byte snapshot shows that refused calls do not touch the cached window.
    const tides_cache before = *cache_;
    struct Case {
        const char* what;
        const double* sta;
        double sec;
    };
    for (const Case& c : {Case{"time NaN", kSta, NAN}, Case{"time infinite", kSta, -INFINITY},
                          Case{"latitude NaN", nan_lat, 1100.0}, Case{"height infinite", inf_hgt, 1100.0}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tides_solid_earth(c.sta, kWeek, neu, xyz, 1, &cache_, c.sec), -1);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(neu[i], 7.0);
        EXPECT_EQ(std::memcmp(&before, cache_, sizeof before), 0);
    }
    // The window built at 1000 s still serves a request 200 s later at the same station.
    const Step next[] = {{"valid again", 0, 0, kWeek, 1200.0, false}};
    run_steps(&cache_, next, std::size(next));
}

TEST(TideDriver, UnknownModelsLeaveTheOutputsAlone) {
    const double zero[3] = {0, 0, 0}, sun[3] = {1.5e11, 0, 0}, moon[3] = {0, 3.8e8, 0};
    for (int model : {0, 4, -1}) {
        double neu[2][3], xyz[2][3];
        // The 0x5a fill marks every byte, so any write by a refused model would show in the
        // comparison.
        std::memset(neu, 0x5a, sizeof neu);
        std::memset(xyz, 0x5a, sizeof xyz);
        const int w = kWeek, count = 2, keep = 1;
        const double first = 0.0, step = 120.0;
        EXPECT_EQ(tidelib_driver(kSta, w, first, step, count, model, keep, neu, xyz, sun, moon, zero, zero, zero, zero),
                  -1)
            << model;
        // pattern has the size of neu, which matches xyz, so one pattern serves both comparisons.
        unsigned char pattern[sizeof neu];
        std::memset(pattern, 0x5a, sizeof pattern);
        EXPECT_EQ(std::memcmp(neu, pattern, sizeof neu), 0);
        EXPECT_EQ(std::memcmp(xyz, pattern, sizeof xyz), 0);
    }
}

TEST(TideCacheFree, EmptyAndFullSlots) {
    tides_cache* slot = nullptr;
    EXPECT_EQ(tides_free(&slot), 0);
    // Both free entry points return 0 on an empty slot.
    EXPECT_EQ(tides_free_cache(&slot), 0);
    double neu[3], xyz[3];
    ASSERT_EQ(tides_solid_earth_cached(kSta, kWeek, neu, xyz, 1, &slot, 100.0), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(tides_free(&slot), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(tides_free(nullptr), 0);
    // A null slot pointer is refused with -1.
    EXPECT_EQ(tides_solid_earth(kSta, kWeek, neu, xyz, 1, nullptr, 100.0), -1);
}

TEST(Inell, SelectorsDescribeTheSameEllipsoid) {
    const double a = 6378137.0, e = 0.0818191908426;
    double ref[TIDES_ELLIPSOID_FIELDS] = {};
    // Selector 2 takes the eccentricity. ref[1] is b, ref[6] is the flattening and ref[10] is b/a.
    INELL(a, e, 2, ref);
    EXPECT_NEAR(ref[1], 6356752.314, 1e-3);          // b
    EXPECT_NEAR(1.0 / ref[6], 298.257223563, 1e-6);  // 1 / f
    EXPECT_NEAR(ref[10], ref[1] / a, 1e-15);
    // Selectors 1 to 4 take b, e, e squared and f in that order, and each must rebuild the same
    // record.
    const double params[] = {ref[1], e, e * e, ref[6]};
    for (int sel = 1; sel <= 4; ++sel) {
        double rec[TIDES_ELLIPSOID_FIELDS] = {};
        INELL(a, params[sel - 1], sel, rec);
        for (int i = 0; i < TIDES_ELLIPSOID_FIELDS; ++i)
            EXPECT_NEAR(rec[i], ref[i], 1e-9 * std::max(1.0, std::fabs(ref[i]))) << sel << " " << i;
    }
    // An illegal selector is reported and the record is refilled from its e^2.
    double rec[TIDES_ELLIPSOID_FIELDS] = {};
    rec[3] = e * e;
    testing::internal::CaptureStdout();
    // The illegal selector ignores the value 123 and refills the record from the e squared already
    // in rec[3].
    INELL(a, 123.0, 7, rec);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " SUBROUTINE INELL\n ILLEGAL PARAMETER SELECTION IP =     7\n");
    for (int i = 0; i < TIDES_ELLIPSOID_FIELDS; ++i) EXPECT_NEAR(rec[i], ref[i], 1e-6) << i;
}

TEST(Ydms, GpsWeekAndSecondsToCalendar) {
    struct Row {
        int week;
        double sec;
        int year, doy, hour, minute;
        double second;
    };
    // Negative seconds borrow from the previous week and seconds past 604800 carry into the next.
    // Day-of-year 366 appears only in leap years.
    const Row rows[] = {
        {0, 0.0, 1980, 6, 0, 0, 0.0},
        {0, 604799.5, 1980, 12, 23, 59, 59.5},
        {51, 3 * 86400.0, 1980, 366, 0, 0, 0.0},  // 1980-12-31, leap year
        {51, 4 * 86400.0 + 3723.25, 1981, 1, 1, 2, 3.25},
        {1929, 6 * 86400.0, 2016, 366, 0, 0, 0.0},  // 2016-12-31
        {1930, 0.0, 2017, 1, 0, 0, 0.0},
        {2200, -86400.0, 2022, 64, 0, 0, 0.0},           // one week back: 2022-03-05
        {2199, 604800.0 + 3600.0, 2022, 65, 1, 0, 0.0},  // carried into week 2200
        {6260, 4 * 86400.0, 2099, 365, 0, 0, 0.0},       // 2099-12-31
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.week) + " " + std::to_string(r.sec));
        int y = 0, d = 0, h = 0, m = 0;
        double s = -1.0;
        tidelib::ydms(r.week, r.sec, y, d, h, m, s, 1);
        EXPECT_EQ(y, r.year);
        EXPECT_EQ(d, r.doy);
        EXPECT_EQ(h, r.hour);
        EXPECT_EQ(m, r.minute);
        EXPECT_DOUBLE_EQ(s, r.second);
    }
}

}  // namespace
