// Grid selection: nearest grid point with its cache bound, grid requests by
// rover position, timings by id and the selector's acceptance of grids.
#include <gtest/gtest.h>

#include "mirvo/mirvo_tesk_gridsel.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {
namespace {

constexpr double kLatA = 0.8, kLon = 0.2;
constexpr double kM = 1.0 / kTeskEarthRadius;  // one metre as an angle

std::shared_ptr<MirvoTeskGrid> make_grid(uint32_t id, uint32_t iod, const std::vector<std::pair<double, double>>& pts) {
    auto g = std::make_shared<MirvoTeskGrid>(id, iod);
    uint32_t n = 0;
    for (const auto& [lat, lon] : pts) {
        SsrGridPoint p;
        p.number = ++n;
        p.lat = lat;
        p.lon = lon;
        p.hgt = 100.0 * n;
        g->points.push_back(p);
    }
    return g;
}

RoverPosRecord at_north_of_a(double metres) { return {kLatA + metres * kM, kLon, 0.0}; }

struct Nearest {
    uint32_t grid = 99, point = 99;
    double dist = -1;
    bool searched = false;
};

Nearest find(TeskGridSelection& sel, const RoverPosRecord& pos,
             double threshold = TeskGridSelection::kDefaultThreshold) {
    Nearest n;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sel.FindNearestGridPoint(pos, &n.grid, &n.point, &n.dist, threshold), 0);
    n.searched = testing::internal::GetCapturedStderr().find("DBG: nearest grid point") != std::string::npos;
    return n;
}

TEST(TeskGridSelection, DisabledGivesNothing) {
    TeskGridSelection sel;
    sel.AddGridToSelector(make_grid(1, 0, {{kLatA, kLon}}));
    const Nearest n = find(sel, at_north_of_a(10));
    EXPECT_EQ(n.grid, 0u);
    EXPECT_EQ(n.point, 0u);
    EXPECT_EQ(n.dist, 0.0);
    EXPECT_FALSE(n.searched);
    EXPECT_EQ(sel.GetGridPointCache(), nullptr);
}

TEST(TeskGridSelection, TwentyKilometreExample) {
    // Points A and B 20 km apart on one meridian.
    TeskGridSelection sel;
    sel.EnableGridSelection(true);
    ASSERT_EQ(sel.AddGridToSelector(make_grid(3, 1, {{kLatA, kLon}, {kLatA + 20000 * kM, kLon}})), 1);

    Nearest n = find(sel, at_north_of_a(1000));
    EXPECT_TRUE(n.searched);
    EXPECT_EQ(n.grid, 3u);
    EXPECT_EQ(n.point, 1u) << "A";
    EXPECT_NEAR(n.dist / kM, 1000, 1e-3);
    const auto cache = sel.GetGridPointCache();
    ASSERT_TRUE(cache && cache->valid && cache->valid2);
    EXPECT_NEAR(cache->dist / kM, 1000, 1e-3);
    EXPECT_NEAR(cache->dist2 / kM, 19000, 1e-3) << "B is second";
    EXPECT_DOUBLE_EQ(cache->hgt, 100.0);

    // 9.5 km from A: 9.5 < 1 + (19 - 1) / 2, the cache stays and reports A.
    n = find(sel, at_north_of_a(9500));
    EXPECT_FALSE(n.searched);
    EXPECT_EQ(n.point, 1u);
    EXPECT_NEAR(n.dist / kM, 9500, 1e-3) << "distance from the rover to the cached point";

    // The threshold is the caller's: with 2000 m, 10.5 km still keeps A.
    n = find(sel, at_north_of_a(10500), 2000 * kM);
    EXPECT_FALSE(n.searched);
    EXPECT_EQ(n.point, 1u);

    // With the default 1000 m, 10.5 km searches and picks B.
    n = find(sel, at_north_of_a(10500));
    EXPECT_TRUE(n.searched);
    EXPECT_EQ(n.point, 2u);
    EXPECT_NEAR(n.dist / kM, 9500, 1e-3);
}

TEST(TeskGridSelection, SinglePointStaysUntilTheSelectorChanges) {
    TLWManualClock clock;  // frozen tick: two changes within one millisecond
    TLWClockScope scope(&clock);
    TeskGridSelection sel;
    sel.EnableGridSelection(true);
    sel.AddGridToSelector(make_grid(1, 0, {{kLatA, kLon}}));
    EXPECT_TRUE(find(sel, at_north_of_a(0)).searched);
    const Nearest far = find(sel, at_north_of_a(500000));
    EXPECT_FALSE(far.searched) << "no second point: the cache stays anywhere";
    EXPECT_EQ(far.grid, 1u);

    // A new grid in the same millisecond still invalidates the cache.
    const uint32_t stamp = sel.GetSelectorStamp();
    ASSERT_EQ(sel.AddGridToSelector(make_grid(2, 0, {{kLatA + 500000 * kM, kLon}})), 1);
    EXPECT_NE(sel.GetSelectorStamp(), stamp);
    const Nearest n = find(sel, at_north_of_a(500000));
    EXPECT_TRUE(n.searched);
    EXPECT_EQ(n.grid, 2u);
    EXPECT_NEAR(n.dist, 0.0, 1e-12);
}

TEST(TeskGridSelection, TiesKeepTheEarlierPoint) {
    TeskGridSelection sel;
    sel.SetGridQuiet(true);
    sel.EnableGridSelection(true);
    sel.AddGridToSelector(make_grid(5, 0, {{kLatA + 100 * kM, kLon}}));
    sel.AddGridToSelector(make_grid(4, 0, {{kLatA - 100 * kM, kLon}}));
    const Nearest n = find(sel, at_north_of_a(0));
    EXPECT_FALSE(n.searched) << "quiet suppresses the line";
    EXPECT_EQ(n.grid, 4u) << "grids are searched in ascending id order";
}

TEST(TeskGridSelection, SelectorAcceptance) {
    TeskGridSelection sel;
    sel.SetGridDebugFlags(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sel.AddGridToSelector(make_grid(7, 2, {{0.1, 0.1}, {0.2, 0.2}})), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: added new grid id=7 to selector\n");
    const uint32_t stamp = sel.GetSelectorStamp();
    // clang-format off
    struct Case { const char* what; uint32_t iod; size_t points; int rc; };
    const Case cases[] = {
        {"same id and IOD",        2, 2, 0},
        {"another IOD",            3, 2, -22},
        {"another number of points", 2, 3, -23},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::pair<double, double>> pts(c.points, {0.1, 0.1});
        EXPECT_EQ(sel.AddGridToSelector(make_grid(7, c.iod, pts)), c.rc) << c.what;
    }
    EXPECT_EQ(sel.GetSelectorStamp(), stamp) << "the stored grid stays";
    EXPECT_TRUE(sel.HasSelectorGrid(7, 2));
    EXPECT_FALSE(sel.HasSelectorGrid(7, 3));
    EXPECT_FALSE(sel.HasSelectorGrid(8, 2));
    EXPECT_EQ(sel.AddGridToSelector(nullptr), 0);
}

TEST(TeskGridSelection, TimingsById) {
    TeskGridSelection sel;
    TeskGroupTiming t{99, 99, 99};
    EXPECT_EQ(sel.GetIonoGridTiming(2, &t), -10);
    EXPECT_EQ(t.interval, 99u) << "left unchanged";
    ASSERT_EQ(sel.SetIdTimings(3, {2, 5}, {30, 5, 1}), 0);
    ASSERT_EQ(sel.SetIdTimings(4, {2}, {60, 0, 0}), 0);
    ASSERT_EQ(sel.SetIdTimings(5, {1}, {10, 0, 0}), 0);
    ASSERT_EQ(sel.SetIdTimings(7, {1}, {20, 0, 0}), 0);
    EXPECT_EQ(sel.SetIdTimings(6, {1}, {40, 0, 0}), 0) << "other messages do nothing";
    EXPECT_EQ(sel.GetIonoGridTiming(5, &t), 0);
    EXPECT_EQ(t.interval, 30u);
    EXPECT_EQ(t.offset, 5u);
    EXPECT_EQ(t.key, 1u);
    EXPECT_EQ(sel.GetTropoGridTiming(2, &t), 0);
    EXPECT_EQ(t.interval, 60u);
    EXPECT_EQ(sel.GetTropoGridTiming(5, &t), -10);
    EXPECT_EQ(sel.GetRegSvIonoTiming(1, &t), 0);
    EXPECT_EQ(t.interval, 10u);
    EXPECT_EQ(sel.GetRegTropoTiming(1, &t), 0);
    EXPECT_EQ(t.interval, 20u);
}

TEST(TeskGridSelection, ActivationAndLookup) {
    TeskGridSelection sel;
    sel.SetGridDebugFlags(1);
    sel.EnableGridSelection(true);
    // Empty selector: grid 1 is requested without a timing check.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sel.LookupSelectGrids(at_north_of_a(0)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DBG: ActivateIonoGrid(1), rc=0\nDBG: ActivateTropoGrid(1), rc=0\n");
    EXPECT_EQ(sel.RequestedIonoGridId(), 1u);
    EXPECT_EQ(sel.RequestedTropoGridId(), 1u);

    // Per-grid timings: a grid without one is refused, the request stays.
    sel.ionoGridsById = 1;
    sel.tropoGridsById = 1;
    sel.SetIdTimings(3, {1}, {30, 0, 1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(sel.ActivateIonoGrid(2, false), -10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: missing timing for requested grid id 2\n");
    EXPECT_EQ(sel.RequestedIonoGridId(), 1u);
    // Already requested with its timing known: 1. Without the timing: -10 all the same.
    EXPECT_EQ(sel.ActivateIonoGrid(1, false), 1);
    EXPECT_EQ(sel.ActivateTropoGrid(1, false), -10);
    EXPECT_EQ(sel.ActivateTropoGrid(1, true), 1);
    // Enabled: 1 without any check.
    sel.SetEnabledTropoGridId(1);
    EXPECT_EQ(sel.ActivateTropoGrid(1, false), 1);

    // A grid near the rover: iono grid 4 has its timing and is requested now;
    // tropo grid 4 has none and is refused.
    sel.SetIdTimings(3, {4}, {30, 0, 1});
    sel.AddGridToSelector(make_grid(4, 0, {{kLatA, kLon}}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(sel.LookupSelectGrids(at_north_of_a(10)), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: ActivateIonoGrid(4), rc=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: ActivateTropoGrid(4), rc=-10\n"), std::string::npos) << out;
    EXPECT_EQ(sel.RequestedIonoGridId(), 4u);
    // Once more: the iono grid is requested already, nothing is printed for it.
    testing::internal::CaptureStderr();
    sel.LookupSelectGrids(at_north_of_a(10));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("ActivateIonoGrid"), std::string::npos);
}

}  // namespace
}  // namespace mirvo
