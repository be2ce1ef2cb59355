#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tides/tidelib_solid.h"

namespace {

struct DehantCase {
    const char* name;
    double xsta[3], xsun[3], xmon[3];
    int year, month, day;
    double hours;
    double expected[3];
};

// Published test vectors of the conventional routine (steps 1 and 2, the
// permanent tide kept).
const DehantCase kDehant[] = {
    {"case1",
     {4075578.385, 931852.890, 4801570.154},
     {137859926952.015, 54228127881.4350, 23509422341.6960},
     {-179996231.920342, -312468450.131567, -169288918.592160},
     2009,
     4,
     13,
     0.0,
     {0.7700420357108125891e-01, 0.6304056321824967613e-01, 0.5516568152597246810e-01}},
    {"case2",
     {1112189.660, -4842955.026, 3985352.284},
     {-54537460436.2357, 130244288385.279, 56463429031.5996},
     {300396716.912, 243238281.451, 120548075.939},
     2012,
     7,
     13,
     0.0,
     {-0.2036831479592075833e-01, 0.5658254776225972449e-01, -0.7597679676871742227e-01}},
    {"case3",
     {1112200.5696, -4842957.8511, 3985345.9122},
     {100210282451.6279, 103055630398.3160, 56855096480.4475},
     {369817604.4348, 1897917.5258, 120804980.8284},
     2015,
     7,
     15,
     0.0,
     {0.00509570869172363845, 0.0828663025983528700, -0.0636634925404189617}},
};

// Revision flag 1 follows the published routine. Flag 0 is the service's
// path and differs by up to 0.06 mm: the hours of the day moved by TT-UTC
// turn the diurnal hour angle by about 0.28 degree (66 s of Earth rotation,
// on the 12 mm K1 correction), and the older sign of the out-of-phase east
// term (0.03 mm rows) counts twice.
TEST(SolidTide, PublishedCasesOnBothRevisionPaths) {
    struct Path {
        int revision;
        double tol;
    };
    for (const Path p : {Path{1, 1e-7}, Path{0, 6e-5}}) {
        for (const DehantCase& c : kDehant) {
            SCOPED_TRACE(std::string(c.name) + " revision " + std::to_string(p.revision));
            double hours = c.hours, dx[3];
            tidelib::tide(c.year, c.month, c.day, hours, 1, c.xsta, c.xsun, c.xmon, dx, p.revision);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(dx[i], c.expected[i], p.tol) << i;
        }
    }
}

TEST(SolidTide, Step2UnitCases) {
    const double xsta[3] = {4075578.385, 931852.890, 4801570.154};
    const double t = 0.1059411362080767;
    double diu[3], lon[3];
    tidelib::step2diu(0.0, t, 1, xsta, diu);
    tidelib::step2lon(t, xsta, lon);
    const double want_diu[3] = {0.4193085327321284701e-02, 0.1456681241014607395e-02, 0.5123366597450316508e-02};
    const double want_lon[3] = {-0.9780962849562107762e-04, -0.2236349699932734273e-04, 0.3561945821351565926e-03};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(diu[i], want_diu[i], 1e-9) << i;
        EXPECT_NEAR(lon[i], want_lon[i], 1e-9) << i;
    }
    // The older east sign changes only the out-of-phase transverse terms:
    // at most a few hundredths of a millimetre.
    double old[3];
    tidelib::step2diu(0.0, t, 0, xsta, old);
    double diff = 0.0;
    for (int i = 0; i < 3; ++i) diff += std::fabs(old[i] - diu[i]);
    EXPECT_GT(diff, 0.0);
    EXPECT_LT(diff, 1e-4);
}

TEST(SolidTide, TtMinusUtcSeriesAndHoursAdvance) {
    struct Row {
        int y, m, d;
        double want;
    };
    const Row rows[] = {{1950, 1, 1, 31.59},    {1990, 6, 15, 57.18399}, {2009, 4, 13, 66.18399},
                        {2016, 6, 1, 68.18399}, {2017, 3, 1, 69.18399},  {2030, 1, 1, 69.18399}};
    for (const Row& r : rows) {
        double dt = 0.0;
        tidelib::dutc(r.y, r.m, r.d, dt);
        EXPECT_DOUBLE_EQ(dt, r.want) << r.y << "-" << r.m << "-" << r.d;
    }
    const DehantCase& c = kDehant[0];
    double dx[3];
    double hours = 0.0;
    tidelib::tide(2018, 1, 1, hours, 1, c.xsta, c.xsun, c.xmon, dx, 0);
    EXPECT_DOUBLE_EQ(hours, 69.18399 / 3600.0);
    hours = 5.0;
    tidelib::tide(1990, 6, 15, hours, 1, c.xsta, c.xsun, c.xmon, dx, 0);
    EXPECT_DOUBLE_EQ(hours, 5.0 + 57.18399 / 3600.0);
    hours = 5.0;
    tidelib::tide(1990, 6, 15, hours, 1, c.xsta, c.xsun, c.xmon, dx, 1);
    EXPECT_DOUBLE_EQ(hours, 5.0);
}

// The revision path takes TAI-UTC from the ERFA table, which holds the leap
// seconds after 2009.
TEST(SolidTide, RevisionPathKnowsRecentLeapSeconds) {
    struct Row {
        int y, m, d;
        double want;
    };
    for (const Row& r :
         {Row{2012, 6, 30, 34}, Row{2012, 7, 1, 35}, Row{2015, 7, 1, 36}, Row{2016, 12, 31, 36}, Row{2017, 1, 1, 37}}) {
        double dat = 0.0;
        int status = -9;
        tidelib::iau_dat(r.y, r.m, r.d, 0.0, dat, status);
        EXPECT_EQ(status, 0);
        EXPECT_DOUBLE_EQ(dat, r.want) << r.y << "-" << r.m << "-" << r.d;
    }
    double djm0 = 0, djm = 0;
    int status = 0;
    tidelib::iau_cal2jd(2009, 4, 13, djm0, djm, status);
    EXPECT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(djm0 + djm, 2454934.5);
    tidelib::iau_cal2jd(2009, 13, 1, djm0, djm, status);
    EXPECT_EQ(status, -2);
    EXPECT_DOUBLE_EQ(tidelib::julian_date(2009, 4, 13, 12.0), 2454935.0);
    EXPECT_DOUBLE_EQ(tidelib::julian_date(2000, 1, 1, 12.0), 2451545.0);
    EXPECT_DOUBLE_EQ(tidelib::julian_date(1582, 10, 4, 0.0), 2299159.5);  // Julian calendar
}

double h2_at(const double xsta[3]) {
    const double r = tidelib::norm8(xsta);
    const double cphi = std::sqrt(xsta[0] * xsta[0] + xsta[1] * xsta[1]) / r;
    return 0.6078 - 0.0006 * (1.0 - 1.5 * cphi * cphi);
}

TEST(SolidTide, PermanentTideRemoval) {
    const DehantCase& c = kDehant[0];
    // Equator: the station is lowered radially by sqrt(5/4pi) h2 0.3146 / 2.
    const double eq[3] = {6378137.0, 0.0, 0.0};
    double kept[3], removed[3], h = 0.0;
    tidelib::tide(2009, 4, 13, h, 1, eq, c.xsun, c.xmon, kept, 1);
    h = 0.0;
    tidelib::tide(2009, 4, 13, h, 0, eq, c.xsun, c.xmon, removed, 1);
    EXPECT_NEAR(kept[0] - removed[0], 0.6307831304638585 * h2_at(eq) * 0.3146 * 0.5, 1e-12);
    EXPECT_NEAR(kept[1] - removed[1], 0.0, 1e-12);
    EXPECT_NEAR(kept[2] - removed[2], 0.0, 1e-12);

    // Polar axis: finite, and the permanent tide is purely radial (along z).
    const double pole[3] = {0.0, 0.0, 6356752.3};
    h = 0.0;
    tidelib::tide(2009, 4, 13, h, 1, pole, c.xsun, c.xmon, kept, 1);
    h = 0.0;
    tidelib::tide(2009, 4, 13, h, 0, pole, c.xsun, c.xmon, removed, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isfinite(kept[i]));
        EXPECT_TRUE(std::isfinite(removed[i]));
    }
    EXPECT_NEAR(kept[0] - removed[0], 0.0, 1e-12);
    EXPECT_NEAR(kept[1] - removed[1], 0.0, 1e-12);
    EXPECT_NEAR(removed[2] - kept[2], 0.6307831304638585 * h2_at(pole) * 0.3146, 1e-12);
}

}  // namespace
