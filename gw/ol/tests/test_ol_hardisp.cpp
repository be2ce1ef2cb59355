/*
 * Compares ocean-loading displacements with published hourly HARDISP series for two stations. The
 * older series are reproduced by swapping the ET-UTC function through the ol_iers::detail seam.
 * The tidal-argument, calendar and spline helpers are then tested on their own. The OlWindow tests
 * follow one record's sample window through its start rounding, its interpolation, the rules for
 * recomputing it and a week boundary. The error tests cover null and unloaded records, reloading a
 * record with another station, and a lock replaced through ol_detail::g_lock; each seam a test
 * changes is restored before that test ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gnss_base/gnss_calendar.h"
#include "ol/ol_station.h"
#include "ol_internal.h"
#include "system/tlw_sys_result.h"

namespace {

const std::string kGood = std::string(MIRVO_TEST_DIR) + "/good.blq";

// Published HARDISP series (up, south, west in m, printed to 1e-6 m), 24
// hourly samples from 2009-06-25 UTC. The 00:00 series were printed by a
// routine whose tidal arguments effectively took ET-UTC as 0; the 01:10:45
// series comes from the corrected routine (ET-UTC = 66.184 s).
// clang-format off
const double kOnsala0000[24][3] = {
    {0.003513, -0.001893, -0.001513},
    {0.003248, -0.001620, -0.001012},
    {0.002079, -0.001068, -0.000319},
    {0.000498, -0.000374, 0.000328},
    {-0.000913, 0.000298, 0.000712},
    {-0.001639, 0.000800, 0.000695},
    {-0.001369, 0.001032, 0.000254},
    {-0.000084, 0.000966, -0.000510},
    {0.001935, 0.000654, -0.001401},
    {0.004177, 0.000208, -0.002171},
    {0.006027, -0.000226, -0.002591},
    {0.006926, -0.000510, -0.002503},
    {0.006519, -0.000548, -0.001871},
    {0.004749, -0.000313, -0.000786},
    {0.001883, 0.000147, 0.000549},
    {-0.001543, 0.000717, 0.001864},
    {-0.004850, 0.001247, 0.002889},
    {-0.007370, 0.001590, 0.003416},
    {-0.008606, 0.001637, 0.003347},
    {-0.008344, 0.001347, 0.002718},
    {-0.006702, 0.000762, 0.001686},
    {-0.004090, -0.000009, 0.000492},
    {-0.001113, -0.000808, -0.000600},
    {0.001583, -0.001469, -0.001366},
};
// clang-format on
const double kOnsala011045[24][3] = {
    {0.003094, -0.001538, -0.000895},  {0.001812, -0.000950, -0.000193}, {0.000218, -0.000248, 0.000421},
    {-0.001104, 0.000404, 0.000741},   {-0.001668, 0.000863, 0.000646},  {-0.001209, 0.001042, 0.000137},
    {0.000235, 0.000926, -0.000667},   {0.002337, 0.000580, -0.001555},  {0.004554, 0.000125, -0.002278},
    {0.006271, -0.000291, -0.002615},  {0.006955, -0.000537, -0.002430}, {0.006299, -0.000526, -0.001706},
    {0.004305, -0.000244, -0.000559},  {0.001294, 0.000245, 0.000793},   {-0.002163, 0.000819, 0.002075},
    {-0.005375, 0.001326, 0.003024},   {-0.007695, 0.001622, 0.003448},  {-0.008669, 0.001610, 0.003272},
    {-0.008143, 0.001262, 0.002557},   {-0.006290, 0.000633, 0.001477},  {-0.003566, -0.000155, 0.000282},
    {-0.000593, -0.000941, -0.000766}, {0.001992, -0.001561, -0.001457}, {0.003689, -0.001889, -0.001680},
};
// clang-format off
const double kReykjavik0000[24][3] = {
    {-0.026799, -0.000581, -0.004764},
    {-0.009412, -0.001202, -0.000967},
    {0.010158, -0.001161, 0.002656},
    {0.027166, -0.000516, 0.005196},
    {0.037534, 0.000503, 0.006044},
    {0.038862, 0.001557, 0.005044},
    {0.031016, 0.002290, 0.002531},
    {0.016138, 0.002423, -0.000768},
    {-0.001916, 0.001833, -0.003916},
    {-0.018559, 0.000586, -0.006015},
    {-0.029641, -0.001072, -0.006436},
    {-0.032492, -0.002771, -0.004989},
    {-0.026579, -0.004114, -0.001969},
    {-0.013621, -0.004767, 0.001911},
    {0.002867, -0.004550, 0.005700},
    {0.018492, -0.003477, 0.008446},
    {0.029107, -0.001761, 0.009439},
    {0.031871, 0.000238, 0.008391},
    {0.025972, 0.002101, 0.005508},
    {0.012828, 0.003443, 0.001443},
    {-0.004277, 0.004011, -0.002863},
    {-0.021034, 0.003733, -0.006421},
    {-0.033196, 0.002738, -0.008429},
    {-0.037657, 0.001315, -0.008472},
};
// clang-format on

struct GpsTime {
    // GPS week number.
    int week;
    // Seconds into that week.
    double sec;
};

// GPS time of a UTC instant in 2009 (GPS-UTC = 15 s).
GpsTime gps_2009(int month, int day, int hour, int minute, double sec) {
    int64_t week = 0;
    double sow = 0.0;
    ymdhms_to_gps(2009, month, day, hour, minute, sec + 15.0, &week, &sow);
    return {static_cast<int>(week), sow};
}

// EXPECT is used because the helper returns a value. On failure the caller gets a null record.
ol_station* load(const char* name) {
    ol_station* st = nullptr;
    EXPECT_EQ(ol_blq_load_station(kGood.c_str(), name, &st), 0);
    return st;
}

// Runs a 24-sample hourly series and returns the largest difference.
double series_error(const char* station, GpsTime t0, const double want[24][3]) {
    ol_station* st = load(station);
    EXPECT_EQ(ol_set_interval(st, 3600.0), 0);
    double worst = 0.0;
    for (int k = 0; k < 24; ++k) {
        double neu[3];
        EXPECT_EQ(ol_displacement_neu(st, t0.week, neu, t0.sec + 3600.0 * k), 0);
        // The test maps north, east and up back to the published order: up is neu[2], south is
        // −neu[0] and west is −neu[1].
        worst = std::max(worst, std::fabs(neu[2] - want[k][0]));   // up
        worst = std::max(worst, std::fabs(-neu[0] - want[k][1]));  // south
        worst = std::max(worst, std::fabs(-neu[1] - want[k][2]));  // west
    }
    ol_free_station(&st);
    return worst;
}

// Swaps the ET-UTC function for the lifetime of the object and puts the saved one back in the
// destructor, so later tests get the leap-second table again.
class EtUtcOverride {
public:
    explicit EtUtcOverride(ol_iers::detail::EtUtcFn fn) : saved_(ol_iers::detail::g_etutc) {
        ol_iers::detail::g_etutc = fn;
    }
    ~EtUtcOverride() { ol_iers::detail::g_etutc = saved_; }

private:
    ol_iers::detail::EtUtcFn saved_;
};

TEST(Hardisp, OnsalaSeriesWithTheLeapSecondTable) {
    // The bound of 1e-6 m matches the precision the series were printed to.
    EXPECT_LT(series_error("ONSA", gps_2009(6, 25, 1, 10, 45.0), kOnsala011045), 1e-6);
}

TEST(Hardisp, HeaderSeriesOfTheOlderRoutine) {
    const GpsTime t0 = gps_2009(6, 25, 0, 0, 0.0);
    {
        // The time argument of the older routine: ET-UTC taken as 0.
        EtUtcOverride zero([](int) { return 0.0; });
        EXPECT_LT(series_error("ONSA", t0, kOnsala0000), 1e-6);
        EXPECT_LT(series_error("REYK", t0, kReykjavik0000), 1e-6);
    }
    // With the correct 66.184 s the differences stay at the level stated for
    // these series: 2.3e-6 m (Onsala) and 1.1e-5 m (Reykjavik).
    EXPECT_LT(series_error("ONSA", t0, kOnsala0000), 3e-6);
    EXPECT_LT(series_error("REYK", t0, kReykjavik0000), 1.2e-5);
}

TEST(Hardisp, EtMinusUtcFollowsTheLeapSecondTable) {
    struct Row {
        int mjd;
        double want;
    };
    // 2009 (34 s), the days around the leap seconds of 2012, 2015 and 2017.
    for (const Row& r : {Row{55007, 66.184}, Row{56108, 66.184}, Row{56109, 67.184}, Row{57203, 67.184},
                         Row{57204, 68.184}, Row{57753, 68.184}, Row{57754, 69.184}, Row{60000, 69.184}}) {
        double d = 0.0;
        ol_iers::etutc(r.mjd, d);
        EXPECT_DOUBLE_EQ(d, r.want) << r.mjd;
    }
}

// Day 176 of 2009 at two times of day. The phase is in degrees and the rate is in cycles per day.
TEST(Hardisp, DoodsonArgumentsOfM2) {
    const int m2[6] = {2, 0, 0, 0, 0, 0};
    struct Row {
        int h, m, s;
        double freq, phase;
    };
    for (const Row& r :
         {Row{0, 0, 0, 1.93227361605688, 303.343338720297}, Row{12, 1, 45, 1.93227361605689, 291.997959322689}}) {
        ol_iers::TdfrphState st{};
        st.itm[0] = 2009;
        st.itm[1] = 176;
        st.itm[2] = r.h;
        st.itm[3] = r.m;
        st.itm[4] = r.s;
        double f = 0.0, p = 0.0;
        ol_iers::tdfrph(m2, f, p, st);
        EXPECT_NEAR(p, r.phase, 1e-11);
        EXPECT_NEAR(f, r.freq, 1e-8);  // rates in single precision
        // After a call, the calendar time used is stored as the saved copy.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(st.itm_saved[i], st.itm[i]);
        // The saved arguments are reused while the calendar time is unchanged.
        st.d[0] += 10.0;
        ol_iers::tdfrph(m2, f, p, st);
        EXPECT_NEAR(p, std::fmod(r.phase + 20.0, 360.0), 1e-9);
    }
}

TEST(Hardisp, CalendarHelpers) {
    struct Row {
        int year, doy, month, day;
    };
    // The rows include the leap-year cases: 1900 is not a leap year, so its day 60 is 1 March, and
    // 2000 is, so its day 60 is 29 February.
    for (const Row& r :
         {Row{2009, 1, 1, 1}, Row{2009, 59, 2, 28}, Row{2009, 60, 3, 1}, Row{2008, 60, 2, 29}, Row{2008, 366, 12, 31},
          Row{2009, 344, 12, 10}, Row{2009, 365, 12, 31}, Row{1900, 60, 3, 1}, Row{2000, 60, 2, 29}}) {
        const int in[2] = {r.year, r.doy};
        int out[3];
        ol_iers::toymd(in, out);
        EXPECT_EQ(out[1], r.month) << r.year << " " << r.doy;
        EXPECT_EQ(out[2], r.day) << r.year << " " << r.doy;
    }
    const int j2000[3] = {2000, 1, 1};
    // 2451545 is the integer Julian day number of the first day of 2000.
    EXPECT_EQ(ol_iers::juldat(j2000), 2451545);
    EXPECT_EQ(ol_iers::leap(1900), 0);
    EXPECT_EQ(ol_iers::leap(2000), 1);
    EXPECT_EQ(ol_iers::leap(2009), 0);
}

TEST(Hardisp, SplineInterpolates) {
    // A cubic through six points: the end slopes from parabolas are not
    // exact, but inside the spline stays close; three points give lines.
    const double x[6] = {0.0, 1.0, 2.0, 3.5, 4.0, 6.0};
    // s receives the spline's second-derivative terms, and a is workspace for spline.
    double u[6], s[6], a[6];
    for (int i = 0; i < 6; ++i) u[i] = 0.5 * x[i] * x[i] - x[i];
    ol_iers::spline(6, x, u, s, a);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(ol_iers::eval(x[i], 6, x, u, s), u[i], 1e-12);
    EXPECT_NEAR(ol_iers::eval(2.7, 6, x, u, s), 0.5 * 2.7 * 2.7 - 2.7, 1e-3);
    // Outside the node range, eval returns the value at the nearest end node.
    EXPECT_EQ(ol_iers::eval(-1.0, 6, x, u, s), u[0]);
    EXPECT_EQ(ol_iers::eval(7.0, 6, x, u, s), u[5]);
    ol_iers::spline(3, x, u, s, a);
    // On three nodes the spline is a straight line. u[0] is 0 and u[1] is −0.5, so at 0.25 the
    // value is 0.25 × u[1].
    EXPECT_NEAR(ol_iers::eval(0.25, 3, x, u, s), 0.25 * u[1], 1e-15);
    // With no nodes, eval returns 0.
    EXPECT_EQ(ol_iers::eval(0.5, 0, x, u, s), 0.0);
}

class OlWindow : public ::testing::Test {
protected:
    void SetUp() override { st_ = load("ONSA"); }
    void TearDown() override { ol_free_station(&st_); }
    ol_station* st_ = nullptr;
    // The 0.7 s fraction makes the rounding down of the window start visible.
    const GpsTime t0_ = gps_2009(6, 25, 0, 0, 0.7);
};

TEST_F(OlWindow, StartsOnTheWholeSecondAndInterpolatesLinearly) {
    double a[3], b[3], mid[3];
    ASSERT_EQ(ol_displacement_neu(st_, t0_.week, a, t0_.sec), 0);
    EXPECT_EQ(st_->window_start, std::floor(t0_.sec));  // up to 1 s before the request
    // 342 constituents come out of the admittance interpolation, starting from the eleven of the
    // block.
    EXPECT_EQ(st_->nout, 342);
    EXPECT_EQ(st_->tdf.itm[4], 0);
    EXPECT_EQ(a[2], st_->cur[0]);  // the sample at the window start itself
    const double s0 = st_->window_start;
    // 150 s is half of the default 300 s interval, so q is exactly 0.5 and the result is the mean
    // of the two samples.
    ASSERT_EQ(ol_displacement_neu(st_, t0_.week, mid, s0 + 150.0), 0);
    ASSERT_EQ(ol_displacement_neu(st_, t0_.week, b, s0 + 300.0), 0);
    EXPECT_EQ(st_->window_start, s0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(mid[i], 0.5 * (a[i] + b[i]), 1e-15);
    // The 300 s samples agree with a window started at the later time.
    ol_station* other = load("ONSA");
    double c[3];
    ASSERT_EQ(ol_displacement_neu(other, t0_.week, c, s0 + 300.0), 0);
    // Stepping a window two samples on must agree, to 1e-9 m, with a fresh window whose start is
    // that later time.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], c[i], 1e-9);
    ol_free_station(&other);
}

// The interval is 300 s, so the advance limit is 30000 s. Offset 30000 still steps. 60001 is 30001
// s past the current sample and forces a new window. 59000 lies before that new window's sample,
// so it does too. Steps of 25000 stay under the limit. The last pair is measured from the window
// started at 59000: 86399 is under one day and 86400 is not.
TEST_F(OlWindow, RecomputationRules) {
    struct Step {
        const char* what;
        double offset;  // from the first window start
        bool recomputed;
    };
    // clang-format off
    const Step steps[] = {
        {"first call", 0.0, true},
        {"100 intervals on", 30000.0, false},
        {"100 intervals and one second on", 60001.0, true},
        {"back before the current sample", 59000.0, true},
        {"steps of fewer than 100 intervals", 59000.0 + 25000.0, false},
        {"", 59000.0 + 50000.0, false},
        {"", 59000.0 + 75000.0, false},
        {"just within a day of the window start", 59000.0 + 86399.0, false},
        {"a day from the window start", 59000.0 + 86400.0, true},
    };
    // clang-format on
    double s0 = 0.0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const double before = st_->computed ? st_->window_start : -1.0;
        double neu[3];
        // All offsets are taken from the first window start, which is the floor of t0_.sec.
        const double t = (s0 == 0.0 ? std::floor(t0_.sec) : s0) + s.offset;
        ASSERT_EQ(ol_displacement_neu(st_, t0_.week, neu, t), 0);
        if (s0 == 0.0) s0 = st_->window_start;
        EXPECT_EQ(st_->window_start != before, s.recomputed);
    }
}

TEST_F(OlWindow, SamplesCrossTheWeekBoundary) {
    // 600 s before the end of the week.
    const GpsTime end = {t0_.week, 604800.0 - 600.0};
    double a[3], b[3];
    ASSERT_EQ(ol_displacement_neu(st_, end.week, a, end.sec), 0);
    // The request is 600 + 900 = 1500 s on, which is five 300 s steps. That is within the advance
    // limit and within a day, so the samples are stepped across the week end and not recomputed.
    ASSERT_EQ(ol_displacement_neu(st_, end.week + 1, a, 900.0), 0);
    EXPECT_EQ(st_->sample_week, end.week + 1);
    EXPECT_EQ(st_->sample_time, 900.0);
    // The same as a window that starts there.
    ol_station* other = load("ONSA");
    ASSERT_EQ(ol_displacement_neu(other, end.week + 1, b, 900.0), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-9);
    ol_free_station(&other);
}

TEST(OlErrors, OutputStationAndLoadedState) {
    // A null output array is checked before the station and returns -1.
    EXPECT_EQ(ol_displacement_neu(nullptr, 1500, nullptr, 0.0), -1);
    double neu[3] = {1, 2, 3};
    EXPECT_EQ(ol_displacement_neu(nullptr, 1500, neu, 0.0), OL_ERR_NO_STATION);
    // The output is zeroed even though the call then fails on the null station.
    EXPECT_EQ(neu[0], 0.0);
    EXPECT_EQ(neu[2], 0.0);

    // A record that holds no station gives an error, not stale values.
    ol_station* st = nullptr;
    ASSERT_EQ(ol_new_station(&st), 0);
    EXPECT_EQ(st->interval, 300.0);
    neu[0] = 1.0;
    EXPECT_EQ(ol_displacement_neu(st, 1500, neu, 0.0), OL_ERR_NOT_LOADED);
    EXPECT_EQ(neu[0], 0.0);
    // Without a loaded station, ol_compute_window returns its own -1, which ol_displacement_neu
    // reports as OL_ERR_NOT_LOADED.
    EXPECT_EQ(ol_compute_window(st, 1500, 0.0, 300.0), -1);
    EXPECT_EQ(ol_compute_window(nullptr, 1500, 0.0, 300.0), OL_ERR_NO_STATION);
    // A failed load into an existing record keeps the record, which still holds no station.
    EXPECT_EQ(ol_blq_load_station(kGood.c_str(), "NONE", &st), -1);
    EXPECT_EQ(ol_displacement_neu(st, 1500, neu, 0.0), OL_ERR_NOT_LOADED);
    EXPECT_EQ(ol_set_interval(st, 0.0), -1);
    EXPECT_EQ(ol_set_interval(st, NAN), -1);
    EXPECT_EQ(ol_set_interval(nullptr, 30.0), OL_ERR_NO_STATION);
    ASSERT_EQ(ol_blq_load_station(kGood.c_str(), "ONSA", &st), 0);
    EXPECT_EQ(ol_displacement_neu(st, 1500, neu, NAN), OL_ERR_ARG);
    EXPECT_EQ(ol_compute_window(st, 1500, 0.0, 0.0), OL_ERR_ARG);
    // These argument errors come before anything is computed, so computed stays 0.
    EXPECT_EQ(ol_compute_window(st, 1500, INFINITY, 300.0), OL_ERR_ARG);
    EXPECT_EQ(st->computed, 0);
    ol_free_station(&st);
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(ol_free_station(&st), 0);
}

TEST(OlErrors, AnotherStationDropsTheWindow) {
    const GpsTime t = gps_2009(6, 25, 0, 0, 0.0);
    ol_station* st = load("ONSA");
    double onsa[3], reyk[3], fresh[3];
    ASSERT_EQ(ol_displacement_neu(st, t.week, onsa, t.sec), 0);
    ol_set_checked(st);
    // Loading a second station into the same record clears both computed and checked.
    ASSERT_EQ(ol_blq_load_station(kGood.c_str(), "REYK", &st), 0);
    EXPECT_EQ(st->computed, 0);
    EXPECT_EQ(st->checked, 0);
    ASSERT_EQ(ol_displacement_neu(st, t.week, reyk, t.sec + 60.0), 0);
    ol_station* other = load("REYK");
    ASSERT_EQ(ol_displacement_neu(other, t.week, fresh, t.sec + 60.0), 0);
    // Exact equality with a fresh record shows that no state from the ONSA window carries over.
    // The displacement also differs from ONSA's by more than 1 mm.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reyk[i], fresh[i]);
    EXPECT_GT(std::fabs(reyk[2] - onsa[2]), 1e-3);
    ol_free_station(&other);
    ol_free_station(&st);
}

TEST(OlErrors, LockNotTakenIsReported) {
    const GpsTime t = gps_2009(6, 25, 0, 0, 0.0);
    ol_station* st = load("ONSA");
    double neu[3];
    const ol_detail::LockFn saved = ol_detail::g_lock;

    // A lock that fails and a lock that times out are both reported as OL_ERR_LOCK. computed stays
    // 0 because it is cleared before the lock is tried.
    ol_detail::g_lock = [](TLWLocalMutexGuard&, uint32_t) { return static_cast<int>(TLW_SYS_ERROR); };
    EXPECT_EQ(ol_displacement_neu(st, t.week, neu, t.sec), OL_ERR_LOCK);
    EXPECT_EQ(st->computed, 0);

    // A lock that stays busy is given up after the wait bound.
    ol_detail::g_lock = [](TLWLocalMutexGuard&, uint32_t) { return static_cast<int>(TLW_SYS_TIMEOUT); };
    EXPECT_EQ(ol_displacement_neu(st, t.week, neu, t.sec), OL_ERR_LOCK);
    EXPECT_EQ(st->computed, 0);

    // With the real lock the computation goes through.
    ol_detail::g_lock = saved;
    EXPECT_EQ(ol_displacement_neu(st, t.week, neu, t.sec), 0);
    EXPECT_EQ(st->computed, 1);
    ol_free_station(&st);
}

}  // namespace
