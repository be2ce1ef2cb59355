// GPS broadcast orbits and clocks against the IGS final orbit and clock of
// the same day (2010-07-01, GPS week 1590): records typed from the broadcast
// file, truth from the precise orbit (positions of the centre of mass) and
// clock (without the periodic relativity term).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/brdc1820_gps.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// One reference row: second of week, PRN, the precise position in metres and two clock offsets in
// seconds, one from the orbit product and one from the clock product. clk_clk holds NaN at epochs
// the clock table does not carry, and the test then skips the cross-check between the two truth
// clocks.
struct Truth {
    double sow;
    int prn;
    double x, y, z;  // m
    double clk_sp3;  // s
    double clk_clk;  // s (NaN where the clock file has no epoch)
};

// clang-format off
const Truth kTruth[] = {
    {347400, 2, -14035020.495, -9857891.985, -20396129.667, 2.691141520000e-04, 2.691141516286e-04},
    {347400, 5, -23092684.626, 18520.859, -13212307.897, -1.068410000000e-05, -1.068409985399e-05},
    {347400, 7, 6321545.169, -25224754.353, -4931936.289, -1.514058000000e-06, -1.514058368294e-06},
    {347400, 15, -21616884.725, -1960896.236, 15403324.169, -2.472089340000e-04, -2.472089340574e-04},
    {347400, 24, 7474231.668, 20800481.013, 15007825.577, 3.006099890000e-04, 3.006099891466e-04},
    {347400, 29, -5893781.927, 14423680.245, -21422792.101, 1.313237290000e-04, 1.313237288826e-04},
    {352800, 2, -13852363.356, -20737426.203, -9790994.987, 2.691319080000e-04, NAN},
    {352800, 5, -13387444.361, -7916051.375, -21552703.963, -1.069840700000e-05, NAN},
    {352800, 7, 8433614.954, -16854907.795, -18655207.911, -1.514986000000e-06, NAN},
    {352800, 15, -25976746.124, -5849017.855, 112408.128, -2.471751030000e-04, NAN},
    {352800, 24, 5861665.617, 26052770.754, -331422.494, 3.006262260000e-04, NAN},
    {352800, 29, -18322602.147, 7603944.578, -17549445.529, 1.313387120000e-04, NAN},
    {356400, 2, -13623223.112, -23074303.118, 985594.179, 2.691430590000e-04, NAN},
    {356400, 5, -7523588.047, -15666594.119, -20075920.997, -1.070816300000e-05, NAN},
    {356400, 7, 12489921.632, -8291566.530, -21934780.957, -1.515687000000e-06, NAN},
    {356400, 15, -23401139.521, -6734265.697, -10736956.323, -2.471520010000e-04, NAN},
    {356400, 24, 3856852.543, 23943418.405, -11055999.255, 3.006353220000e-04, NAN},
    {356400, 29, -24336101.189, 5844090.461, -8737836.850, 1.313489030000e-04, NAN},
    {381600, 2, 21192403.149, -10204183.954, -11885806.399, 2.692222590000e-04, NAN},
    {381600, 5, 22879780.114, -3942280.774, 12964907.554, -1.077616400000e-05, NAN},
    {381600, 7, 803587.846, 18187505.182, 19262508.292, -1.519821000000e-06, NAN},
    {381600, 15, 8873085.621, -16414679.630, 18871994.540, -2.469924760000e-04, NAN},
    {381600, 24, -18385604.205, -1450138.216, 19124842.906, 3.007157670000e-04, NAN},
    {381600, 29, -5078831.743, -25976327.257, -2384967.513, 1.314184460000e-04, NAN},
    {387000, 2, 16113803.695, 750458.670, -21051867.409, 2.692394850000e-04, NAN},
    {387000, 5, 26341300.028, -2013710.629, -3182422.362, -1.079080200000e-05, NAN},
    {387000, 7, -5279362.860, 25201528.591, 6112340.098, -1.520829000000e-06, NAN},
    {387000, 15, 15995375.368, -3983356.623, 20864168.917, -2.469580800000e-04, NAN},
    {387000, 24, -10363787.185, -13253594.940, 20701444.365, 3.007334380000e-04, NAN},
    {387000, 29, -533761.431, -20342427.166, -16999949.839, 1.314333040000e-04, NAN},
};
// clang-format on

constexpr int32_t kWeek = 1590;

// Each typed broadcast row goes into the GPS control of a collection, and each satellite is then
// evaluated at every truth epoch. Positions are bounded per satellite. Clocks are compared per
// epoch after the mean broadcast-minus-truth offset of that epoch is removed, so an offset common
// to all satellites at one epoch does not count as error.
TEST(BroadcastTruth, GpsAgainstIgsFinal) {
    EphTestCollection c;
    for (const NavRow& r : kBrdc1820Gps) {
        GPS_KXEPH e = gps_from_row(r);
        // Each set is added with a time 30 s before its own reference time. The streamed PRN and
        // toe name the row that was refused.
        ASSERT_EQ(kx_eph_ctl_add_set_chk(c.gps(), &e, kWeek, "t", "t", 0, r.toe - 30.0, nullptr), 0)
            << "G" << r.prn << " " << r.toe;
    }
    // Keyed by second of week, so the second loop visits the epochs in time order and groups the
    // six satellites of each epoch.
    std::map<double, std::vector<std::pair<double, double>>> clocks;  // epoch -> (broadcast, truth)
    double worst_pos = 0.0;
    for (const Truth& t : kTruth) {
        Eph_SvState st{};
        // Evaluated through the collection at t.sow, so the control picks among the sets loaded
        // above. A non-zero return stops the test.
        ASSERT_EQ(kx_eph_gnss_sv_state(c.ctls, 0, t.prn, kWeek, 0, &st, t.sow), 0);
        const double d = std::hypot(st.pos[0] - t.x, st.pos[1] - t.y, st.pos[2] - t.z);
        EXPECT_LT(d, 6.0) << "G" << t.prn << " at " << t.sow;
        worst_pos = std::max(worst_pos, d);
        // The relativity term is taken off the broadcast clock so that both sides of the pair
        // exclude it.
        clocks[t.sow].push_back({st.clk_bias - st.rel_clk, t.clk_sp3});
        if (!std::isnan(t.clk_clk)) {
            // Where both truth products have the epoch, they must agree within 2 ps, so either one
            // can serve as truth.
            EXPECT_NEAR(t.clk_clk, t.clk_sp3, 2e-12);
        }
    }
    double worst_clk = 0.0;
    for (const auto& [sow, v] : clocks) {
        double mean = 0.0;
        // Mean of broadcast minus truth over the satellites of one epoch. For example, differences
        // of 20 ns and 30 ns give a mean of 25 ns, and each deviates by 5 ns, well inside the 15
        // ns bound.
        for (const auto& [b, p] : v) mean += b - p;
        mean /= v.size();
        for (const auto& [b, p] : v) {
            EXPECT_LT(std::fabs(b - p - mean), 15e-9) << "epoch " << sow;
            worst_clk = std::max(worst_clk, std::fabs(b - p - mean));
        }
    }
    // Recorded as truncated integers, in millimetres and picoseconds, in the test's result
    // properties.
    RecordProperty("worst_position_mm", static_cast<int>(worst_pos * 1000));
    RecordProperty("worst_clock_ps", static_cast<int>(worst_clk * 1e12));
}

// The whole day from the shared files: every satellite and 15-minute epoch
// with a healthy broadcast set within two hours of its reference time.
TEST(BroadcastTruth, WholeDayFromSharedFiles) {
    const std::string dir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex/";
    std::ifstream nav(dir + "brdc1820.10n"), sp3(dir + "igs15904.sp3");
    // Missing data files skip the test instead of failing it, so builds without the shared data
    // still pass.
    if (!nav || !sp3) GTEST_SKIP() << "shared RINEX test data not present";
    const std::vector<NavRow> rows = read_rinex2_gps_nav(nav);
    ASSERT_GT(rows.size(), 300u);
    std::map<int, std::vector<GPS_KXEPH>> sets;
    for (const NavRow& r : rows) {
        GPS_KXEPH e = gps_from_row(r);
        // Every row is completed for week 1590 at its own toe and filed under its PRN. One PRN
        // collects all of its sets of the day.
        kx_eph_gps_complete_set(&e, kWeek, r.toe);
        sets[r.prn].push_back(e);
    }
    std::vector<double> errs;
    std::string line;
    double sow = -1;
    while (std::getline(sp3, line)) {
        if (line.rfind("*  ", 0) == 0) {
            int y, mo, d, h, mi;
            double s;
            std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s);
            // Second of week for an SP3 epoch header, taking day 1 of the month as starting at
            // 345600 s. For example, hour 1, minute 15 and second 0 give 345600 + 3600 + 900 =
            // 350100.
            sow = 345600.0 + h * 3600 + mi * 60 + s + (d - 1) * 86400.0;
            continue;
        }
        // Only satellite position records ("PG") count, and only after the first epoch header;
        // before that, sow is still -1.
        if (line.rfind("PG", 0) != 0 || sow < 0) continue;
        const int prn = std::stoi(line.substr(2, 2));
        double x, y, z, clk;
        // SP3 positions are in kilometres. The clock is read only to test for the no-clock value.
        std::sscanf(line.c_str() + 4, "%lf %lf %lf %lf", &x, &y, &z, &clk);
        // G01 (carried without a precise clock, 999999) is not the satellite
        // that broadcast G01 that day: its precise orbit lies elsewhere.
        if (clk > 999999.0) continue;
        // Picks the healthy set whose T0E lies closest to the epoch, no more than 7200 s away.
        // Because the comparison is strict, a tie keeps the set that comes first in the file.
        const GPS_KXEPH* best = nullptr;
        for (const GPS_KXEPH& e : sets[prn])
            if (std::fabs(sow - e.T0E) <= 7200.0 && e.HEALTH == 0 &&
                (!best || std::fabs(sow - e.T0E) < std::fabs(sow - best->T0E)))
                best = &e;
        if (!best) continue;
        GPS_KXEPH e = *best;
        Eph_SvState st{};
        // Evaluated directly from the chosen set with no collection, unlike the first test.
        ASSERT_EQ(kx_eph_gps_eval(nullptr, kWeek, 0, &e, &st, nullptr, sow), 0);
        // The kilometres are scaled to metres before the distance is taken.
        errs.push_back(std::hypot(st.pos[0] - x * 1000, st.pos[1] - y * 1000, st.pos[2] - z * 1000));
    }
    // Requiring more than 2000 compared satellite-epochs means a parse that silently skipped most
    // lines fails here.
    ASSERT_GT(errs.size(), 2000u);
    std::sort(errs.begin(), errs.end());
    RecordProperty("satellite_epochs", static_cast<int>(errs.size()));
    // The 95th percentile is taken by index on the sorted errors: with 2500 errors it is
    // errs[2375].
    RecordProperty("p95_mm", static_cast<int>(errs[errs.size() * 95 / 100] * 1000));
    RecordProperty("max_mm", static_cast<int>(errs.back() * 1000));
    EXPECT_LT(errs[errs.size() * 95 / 100], 3.4);
    EXPECT_LT(errs.back(), 6.0);
}

}  // namespace
