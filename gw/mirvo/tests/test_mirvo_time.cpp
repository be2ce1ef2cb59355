#include "mirvo/mirvo_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gnss_base/tlw_leapsec.h"
#include "leap_table_keeper.h"

namespace {

using mirvo::GpsTime;

GpsTime T(int32_t week, double sec) {
    GpsTime t;
    t.week = week;
    t.sec = sec;
    return t;
}

// UTC date and time on the GPS week grid.
GpsTime UtcGrid(int y, int mo, int d, int h, int mi, double s) {
    int32_t mjd = 0;
    TLWLeapSec_YmdToMjd(y, mo, d, &mjd);
    int16_t week = 0;
    double sec = 0;
    TLWLeapSec_MjdToGps(mjd, ((s / 60.0 + mi) / 60.0 + h) / 24.0, &week, &sec);
    return T(week, sec);
}

TEST(MirvoTime, Normalise) {
    struct Case {
        GpsTime in, out;
    };
    const Case cases[] = {
        {T(2000, -0.5), T(1999, 604799.5)},
        {T(2000, 604800.0), T(2001, 0.0)},
        {T(2000, 3 * 604800.0 + 0.25), T(2003, 0.25)},
        {T(2000, 12.5), T(2000, 12.5)},
        {T(2000, -3 * 604800.0), T(1997, 0.0)},
        {T(2000, -1e-12), T(2000, 0.0)},  // rounds onto the next week start, stays in range
    };
    for (const Case& c : cases) {
        GpsTime t = c.in;
        t.Normalise();
        EXPECT_EQ(t.week, c.out.week) << c.in.sec;
        EXPECT_DOUBLE_EQ(t.sec, c.out.sec) << c.in.sec;
        EXPECT_GE(t.sec, 0.0);
        EXPECT_LT(t.sec, 604800.0);
    }
}

// Seconds that are not finite, or so many weeks that no week number holds
// them, leave no time: the result is undated (week -1), never undefined.
TEST(MirvoTime, NormaliseOfAnyDouble) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const int32_t max = std::numeric_limits<int32_t>::max(), min = std::numeric_limits<int32_t>::min();
    const GpsTime undated = T(-1, 0.0);
    struct Case {
        GpsTime in, out;
    };
    const Case cases[] = {
        {T(2000, nan), undated},
        {T(2000, inf), undated},
        {T(2000, -inf), undated},
        {T(2000, 7.7777777e20), undated},  // a rover's time of day of 24 digits
        {T(-100403089, -1.15869e17), undated},
        {T(2000, 1e300), undated},
        {T(2000, -1e300), undated},
        {T(max, 604800.0), undated},
        {T(min, -1.0), undated},
        {T(max - 3, 604800.0), T(max - 2, 0.0)},
        {T(min + 3, -1.0), T(min + 2, 604799.0)},
        {T(0, 1e15), T(1653439153, 1e15 - 1653439153 * 604800.0)},
    };
    for (const Case& c : cases) {
        GpsTime t = c.in;
        t.Normalise();
        EXPECT_EQ(t.week, c.out.week) << c.in.week << " " << c.in.sec;
        EXPECT_DOUBLE_EQ(t.sec, c.out.sec) << c.in.week << " " << c.in.sec;
        // Taking such a time as UTC leaves it undated as well.
        GpsTime u = c.in;
        EXPECT_EQ(u.UtcToGps(true), 0);
        if (c.out.week == -1) {
            EXPECT_EQ(u.week, -1) << c.in.sec;
        }
    }
}

TEST(MirvoTime, Printing) {
    std::ostringstream os;
    os << T(1930, 18.0);
    EXPECT_EQ(os.str(), "1930,18.000");
    os << ' ' << 1.23456;  // the stream stays fixed, precision 3
    EXPECT_EQ(os.str(), "1930,18.000 1.235");
    ::testing::internal::CaptureStderr();
    mirvo::PrintGpsTimeErr(T(2000, 0.0625));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "2000,0.062");
}

TEST(MirvoTime, UtcToGpsAcrossLeapSecond) {
    GpsTime before = UtcGrid(2016, 12, 31, 23, 59, 50);
    ASSERT_EQ(before.UtcToGps(false), 0);
    EXPECT_EQ(before.week, 1930);
    EXPECT_DOUBLE_EQ(before.sec, 7.0);  // +17: after midnight GPS, before the leap second
    GpsTime first = UtcGrid(2017, 1, 1, 0, 0, 0);
    first.sec += 0.5;
    ASSERT_EQ(first.UtcToGps(false), 0);
    EXPECT_EQ(first.week, 1930);
    EXPECT_DOUBLE_EQ(first.sec, 18.5);  // the first second after the leap second
    GpsTime after = UtcGrid(2017, 1, 1, 0, 0, 5);
    ASSERT_EQ(after.UtcToGps(false), 0);
    EXPECT_EQ(after.week, 1930);
    EXPECT_DOUBLE_EQ(after.sec, 23.0);  // +18 in all
    GpsTime t = UtcGrid(2018, 5, 6, 0, 0, 0);
    ASSERT_EQ(t.UtcToGps(false), 0);
    EXPECT_EQ(t.week, 2000);
    EXPECT_DOUBLE_EQ(t.sec, 18.0);

    int leap = 0;
    EXPECT_EQ(T(1930, 17.0).GetLeapSeconds(&leap), 0);
    EXPECT_EQ(leap, 17);
    EXPECT_EQ(T(1930, 18.0).GetLeapSeconds(&leap), 0);
    EXPECT_EQ(leap, 18);
}

TEST(MirvoTime, AfterTheTablesExpiry) {
    // Week 9000 (year 2152) lies after any table the tests install.
    GpsTime t = T(9000, 100.0);
    int leap = -1;
    EXPECT_EQ(t.GetLeapSeconds(&leap), -2);
    EXPECT_EQ(leap, -1);
    EXPECT_EQ(t.UtcToGps(false), -2);
    EXPECT_EQ(t.week, 9000);
    EXPECT_EQ(t.sec, 100.0);
    EXPECT_EQ(t.UtcToGps(true), 0);  // with the last known value
    EXPECT_EQ(t.week, 9000);
    EXPECT_EQ(t.sec, 118.0);
}

TEST(MirvoTime, ToMjd) {
    int32_t mjd = 0;
    double frac = -1;
    EXPECT_EQ(T(2000, 0.0).ToMjd(&mjd, &frac), 0);
    EXPECT_EQ(mjd, 58244);
    EXPECT_EQ(frac, 0.0);
    EXPECT_EQ(T(2000, 86400.0 * 6 + 43200.0).ToMjd(&mjd, nullptr), 0);
    EXPECT_EQ(mjd, 58250);
    EXPECT_EQ(T(2000, 43200.0).ToMjd(nullptr, &frac), 0);
    EXPECT_EQ(frac, 0.5);
}

TEST(MirvoTime, SystemClockOnTheWeekGrid) {
    GpsTime t;
    // std::time() reads the coarse clock, which may still show the previous
    // second just after a second boundary: read the precise clock instead.
    const auto unix_seconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double before = unix_seconds();
    ASSERT_EQ(mirvo::GetSystemUtcAsGpsTimeRc(&t), 0);
    const double after = unix_seconds();
    ASSERT_GE(t.week, 0);
    // UTC seconds since the GPS epoch (Unix 315964800), no leap seconds.
    const double grid = t.week * 604800.0 + t.sec;
    EXPECT_GE(grid, before - 315964800.0 - 0.01);
    EXPECT_LE(grid, after - 315964800.0 + 0.01);
    GpsTime u;
    mirvo::GetSystemUtcAsGpsTime(&u);
    EXPECT_GE(u.week * 604800.0 + u.sec, grid);
    EXPECT_NE(mirvo::GetSystemUtcAsGpsTimeRc(nullptr), 0);
}

// The only test that changes the leap-second table of this process; it puts
// the table back at the end.
TEST(MirvoTime, ReloadAfterTheTableChanged) {
    const LeapTableKeeper keep;
    ::testing::internal::CaptureStderr();
    mirvo::LoadLeapSecExpiry();
    const std::string first = ::testing::internal::GetCapturedStderr();
    int32_t week = 0;
    double sec = 0;
    TLWLeapSec_ExpiryGps(&week, &sec);
    char line[64];
    std::snprintf(line, sizeof line, "DBG: Leapseconds until %i %.0f\n", week, sec);
    if (!first.empty()) {
        EXPECT_EQ(first, line);  // printed once, by the first load
    }
    ::testing::internal::CaptureStderr();
    mirvo::LoadLeapSecExpiry();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A list expiring in 2100 is installed: the kept expiry moves only on reload.
    std::vector<char> buf(4096);
    size_t len = 0;
    ASSERT_EQ(TLWLeapSec_ExportLsList(buf.data(), buf.size(), &len), 0);
    LeapTable t{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&t, buf.data(), len), 0);
    int32_t mjd = 0;
    TLWLeapSec_YmdToMjd(2100, 6, 28, &mjd);
    t.expiry_ntp = (mjd - 15020) * int64_t{86400};
    ASSERT_EQ(TLWLeapSec_WriteLsList(&t, buf.data(), buf.size(), &len), 0);
    TLWLeapSec_FreeTable(&t);
    ASSERT_EQ(TLWLeapSec_UpdateFromLsList(buf.data(), len), 0);

    const GpsTime y2050 = T(3500, 0.0);
    int leap = 0;
    EXPECT_EQ(y2050.GetLeapSeconds(&leap), -2);

    // Readers run while the expiry is reloaded; each sees the old or the new pair.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                int l = 0;
                const int rc = T(2000, 0.0).GetLeapSeconds(&l);
                if (rc != 0 || l != 18) bad.fetch_add(1);
            }
        });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) mirvo::ReloadLeapSecExpiry();
    const std::string reloads = ::testing::internal::GetCapturedStderr();
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    TLWLeapSec_ExpiryGps(&week, &sec);
    std::snprintf(line, sizeof line, "DBG: Leapseconds until %i %.0f\n", week, sec);
    EXPECT_EQ(reloads.substr(0, std::string(line).size()), line);

    EXPECT_EQ(y2050.GetLeapSeconds(&leap), 0);
    EXPECT_EQ(leap, 18);
}

}  // namespace
