// Bit copy, grid and region objects: point rebuild, polygon construction,
// inside test and distance, and the bounded keeping of a region's raw bits.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "mirvo/mirvo_copybits.h"
#include "mirvo/mirvo_tesk_grid.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_region.h"

namespace mirvo {
namespace {

// Radians per degree; the tests give coordinates in degrees and store or compare them in radians.
constexpr double kDeg = 1.0 / kTeskRadToDeg;

// Each case copies n bits starting at bit offset into dst from its top bit down. For example, 0x12
// 0x34 0x56 from bit 5 for 13 bits reads 010, 00110100, 01, which is 01000110 10001000, or 0x46
// 0x88. Padding bits in the last byte come out zero.
TEST(CopyBits, Cases) {
    struct Case {
        const char* what;
        std::vector<uint8_t> src;
        uint64_t offset;
        uint32_t n;
        std::vector<uint8_t> want;
    };
    // clang-format off
    const Case cases[] = {
        {"offset 3 count 5: five bits at the top",  {0xFF},             3, 5,  {0xF8}},
        {"offset 0 count 5: low bits cleared",      {0xAF},             0, 5,  {0xA8}},
        {"across bytes",                            {0x0F, 0xF0},       4, 8,  {0xFF}},
        {"across bytes, uneven",                    {0x12, 0x34, 0x56}, 5, 13, {0x46, 0x88}},
        {"whole bytes",                             {0xDE, 0xAD},       0, 16, {0xDE, 0xAD}},
        {"last byte only partly read",              {0x01, 0x80},       7, 2,  {0xC0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // One sentinel byte beyond the expected size catches writes past the end of the copied
        // bits.
        std::vector<uint8_t> dst(c.want.size() + 1, 0x55);
        CopyBits(dst.data(), c.src.data(), c.offset, c.n);
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(dst[i], c.want[i]) << c.what << " byte " << i;
        EXPECT_EQ(dst[c.want.size()], 0x55) << c.what << ": wrote past (n + 7) / 8 bytes";
    }
    // A count of zero must leave dst alone, even though src has data.
    uint8_t dst = 0x55;
    const uint8_t src = 0xFF;
    CopyBits(&dst, &src, 0, 0);
    EXPECT_EQ(dst, 0x55) << "count 0 writes nothing";
}

TEST(CopyBits, ReadsOnlyTouchedBytes) {
    // Exactly (n + s + 7) / 8 source bytes on the heap: ASan reports any read beyond.
    for (uint32_t s = 0; s < 8; ++s) {
        for (uint32_t n = 1; n <= 24; ++n) {
            // With s bits skipped and n copied, the source spans (n + s + 7) / 8 bytes. For
            // example, s 7 and n 2 touch 2 bytes.
            const size_t touched = (n + s + 7) / 8;
            auto* src = static_cast<uint8_t*>(std::malloc(touched));
            std::memset(src, 0xFF, touched);
            std::vector<uint8_t> dst((n + 7) / 8);
            CopyBits(dst.data(), src, s, n);
            for (uint32_t b = 0; b < n; ++b) {
                // The all-ones source means every copied bit must be set, counting from bit 7 of
                // byte 0.
                EXPECT_TRUE(dst[b / 8] & (0x80 >> (b % 8)));
            }
            if (n % 8) {
                // The unused low bits of the last destination byte must be cleared.
                EXPECT_EQ(dst.back() & (0xFF >> (n % 8)), 0);
            }
            std::free(src);
        }
    }
}

// A grid record with rows of points (degrees in, radians stored).
void fill_grid(TESK_GRID_DEF* def, const std::vector<std::vector<std::array<double, 3>>>& rows) {
    // Both levels are allocated with calloc, so fields not set here start at zero. Latitude and
    // longitude are converted to radians and the height is kept as given.
    def->nrows = static_cast<int32_t>(rows.size());
    def->rows = static_cast<TESK_GRID_ROW*>(std::calloc(rows.size(), sizeof(TESK_GRID_ROW)));
    int total = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        def->rows[r].npoints = static_cast<uint8_t>(rows[r].size());
        def->rows[r].points = static_cast<TESK_GRID_POINT*>(std::calloc(rows[r].size(), sizeof(TESK_GRID_POINT)));
        for (size_t k = 0; k < rows[r].size(); ++k) {
            def->rows[r].points[k].position[0] = rows[r][k][0] * kDeg;
            def->rows[r].points[k].position[1] = rows[r][k][1] * kDeg;
            def->rows[r].points[k].position[2] = rows[r][k][2];
        }
        total += static_cast<int>(rows[r].size());
    }
    // The total over all rows, 3 for the grid used below, is what RebuildPoints expands into
    // grid.points.
    def->npoints = static_cast<uint16_t>(total);
}

TEST(MirvoTeskGrid, RebuildPointsFromRecord) {
    // The constructor takes the grid id and the IOD and writes both into the locked definition
    // record too.
    MirvoTeskGrid grid(7, 2);
    EXPECT_EQ(grid.id, 7u);
    EXPECT_EQ(grid.iod, 2u);
    // An empty record gives -20 and leaves points empty.
    EXPECT_EQ(grid.RebuildPoints(false), -20) << "no points yet";
    EXPECT_TRUE(grid.points.empty());
    {
        // The inner block releases the locked definition before RebuildPoints reads it.
        auto def = grid.LockDefinition();
        EXPECT_EQ(def->id, 7);
        EXPECT_EQ(def->iod, 2);
        fill_grid(def.get(), {{{48, 11, 500}, {48, 12, 510}}, {{49, 11.5, 520}}});
        // Changing id and IOD in the record shows that RebuildPoints copies them back into grid.id
        // and grid.iod.
        def->id = 9;
        def->iod = 3;
    }
    testing::internal::CaptureStderr();
    // With true, each point is printed as a DBG "GP" line carrying id, IOD, index, degrees and
    // height. The point in the second row has number 3, so numbering runs across rows starting at
    // 1.
    ASSERT_EQ(grid.RebuildPoints(true), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: GP  9:3:02 49.00000 11.50000 520.0\n"), std::string::npos) << out;
    EXPECT_EQ(grid.id, 9u);
    EXPECT_EQ(grid.iod, 3u);
    ASSERT_EQ(grid.points.size(), 3u);
    EXPECT_EQ(grid.points[2].number, 3u);
    EXPECT_DOUBLE_EQ(grid.points[1].lon, 12 * kDeg);
    EXPECT_DOUBLE_EQ(grid.points[2].hgt, 520);
}

// Points are taken in radians, in order. CloseLongitudes then treats the closing edge from the
// last point back to the first.
SsrRegionInfo make_region(const std::vector<std::pair<double, double>>& pts) {
    SsrRegionInfo r;
    for (const auto& [lat, lon] : pts) r.AddPoint({lat, lon});
    r.CloseLongitudes();
    return r;
}

TEST(SsrRegionInfo, SharedLongitudesMoveOneMetreApart) {
    // One tolerance is 1 / 6370000 rad, about one metre on a 6370 km sphere.
    const double tol = 1.0 / 6370000.0;
    // A rectangle given with vertical edges: each second point of an edge on
    // one meridian steps one tolerance west of its predecessor.
    const SsrRegionInfo r = make_region({{0.1, 0.2}, {0.3, 0.2}, {0.3, 0.4}, {0.1, 0.4}});
    EXPECT_DOUBLE_EQ(r.tolerance, tol);
    EXPECT_DOUBLE_EQ(r.polygon[0].lon, 0.2);
    EXPECT_DOUBLE_EQ(r.polygon[1].lon, 0.2 - tol);
    EXPECT_DOUBLE_EQ(r.polygon[3].lon, 0.4 - tol);
    // The bounding box follows points moved while they are added: point 1 moved to 0.2 - tol, so
    // minLon is 0.2 - tol.
    EXPECT_DOUBLE_EQ(r.minLon, 0.2 - tol);
    EXPECT_DOUBLE_EQ(r.maxLon, 0.4);
    // The same rectangle starting on the other corner: the closing edge runs
    // along the meridian and moves the first point, not the bounding box.
    const SsrRegionInfo c = make_region({{0.1, 0.2}, {0.1, 0.4}, {0.3, 0.4}, {0.3, 0.2}});
    EXPECT_DOUBLE_EQ(c.polygon[2].lon, 0.4 - tol);
    // The closing edge moves point 0, but minLon stays 0.2 from point 3, so CloseLongitudes does
    // not refresh the box.
    EXPECT_DOUBLE_EQ(c.polygon[0].lon, 0.2 - tol);
    EXPECT_DOUBLE_EQ(c.minLon, 0.2);
    // After both steps, no edge of either polygon runs along one meridian: consecutive longitudes
    // differ by at least one tolerance.
    for (const SsrRegionInfo* q : {&r, &c})
        for (size_t i = 0; i < 4; ++i)
            EXPECT_GE(std::fabs(q->polygon[(i + 1) % 4].lon - q->polygon[i].lon), tol * 0.999) << "edge " << i;
    EXPECT_TRUE(c.IsInside({0.2, 0.3}));
    EXPECT_NEAR(c.Distance({0.35, 0.3}), 0.05, 1e-9);
}

// Three points with the last at lon 0.5. The first moves away from the last by one tolerance, down
// when equal and up when above. If that leaves it within one tolerance of the second point, it
// moves one more tolerance the same way.
TEST(SsrRegionInfo, CloseLongitudesSecondStepFollowsTheFirst) {
    const double tol = 1.0 / 6370000.0;
    // The closing edge moves the first point next to the last; when that
    // brings it within a tolerance of the second point it moves one more
    // tolerance the same way.
    struct Case {
        const char* what;
        double first, second, want;
    };
    // clang-format off
    const Case cases[] = {
        {"moved down, then further down", 0.5,             0.5 - 1.6 * tol, 0.5 - 2 * tol},
        {"moved up, then further up",     0.5 + 0.5 * tol, 0.5 + 1.6 * tol, 0.5 + 2 * tol},
        {"apart enough: moved once",      0.5 + 0.5 * tol, 0.5 + 2.1 * tol, 0.5 + tol},
    };
    // clang-format on
    for (const Case& k : cases) {
        SsrRegionInfo r;
        r.AddPoint({0.0, k.first});
        r.AddPoint({0.2, k.second});
        r.AddPoint({0.1, 0.5});
        r.CloseLongitudes();
        EXPECT_NEAR(r.polygon[0].lon, k.want, 1e-13) << k.what;
    }
}

// Distance is -1 inside and otherwise the planar distance to the nearest edge in radians of lat
// and lon. For the corner case, hypot(0.003, 0.004) = 0.005, with no cos(lat) scaling.
TEST(SsrRegionInfo, InsideAndDistance) {
    // A large rectangle, 10..20 deg north, 0..30 deg east.
    const SsrRegionInfo r =
        make_region({{10 * kDeg, 0}, {20 * kDeg, 0}, {20 * kDeg, 30 * kDeg}, {10 * kDeg, 30 * kDeg}});
    struct Case {
        const char* what;
        double lat, lon;
        bool inside;
        double dist;  // < -0.5: -1; else the expected distance
    };
    const double mid = 15 * kDeg;
    // clang-format off
    const Case cases[] = {
        {"centre",                          15 * kDeg,          mid,              true,  -1},
        {"0.001 rad north of northern edge", 20 * kDeg + 0.001, mid,              false, 0.001},
        {"0.002 rad south of southern edge", 10 * kDeg - 0.002, mid,              false, 0.002},
        {"0.003 rad west of western edge",   15 * kDeg,         -0.003,           false, 0.003},
        {"east beyond the box",              15 * kDeg,         30 * kDeg + 0.01, false, 0.01},
        {"north-east of the corner",         20 * kDeg + 0.003, 30 * kDeg + 0.004, false, 0.005},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(r.IsInside({c.lat, c.lon}), c.inside) << c.what;
        EXPECT_NEAR(r.Distance({c.lat, c.lon}), c.dist, 1e-6) << c.what;
    }
    // An empty polygon gives distance 0, not -1.
    EXPECT_EQ(SsrRegionInfo{}.Distance({0, 0}), 0.0) << "empty polygon";
    // A single point acts as a point: its distance is the straight distance to it, and nothing is
    // inside.
    const SsrRegionInfo one = make_region({{0.1, 0.1}});
    EXPECT_NEAR(one.Distance({0.1 + 0.003, 0.1 + 0.004}), 0.005, 1e-12);
    EXPECT_FALSE(one.IsInside({0.1, 0.1}));
    // The two-point polygon is one edge walked both ways. A point beside it gets the perpendicular
    // distance, and a point beyond its end gets the distance to that end, 0.104 - 0.1 = 0.004.
    const SsrRegionInfo two = make_region({{0.0, 0.0}, {0.0, 0.1}});
    EXPECT_NEAR(two.Distance({0.002, 0.05}), 0.002, 1e-9) << "both directions of the single edge";
    EXPECT_NEAR(two.Distance({0.0, 0.104}), 0.004, 1e-9);
}

// The box test must reject only points strictly beyond minLon. Points on that edge go on to the
// crossing test.
TEST(SsrRegionInfo, BoxEdgeGoesToTheCrossingTest) {
    // A triangle whose westmost point lies at lon 0: a point on the box's west
    // edge at that vertex's latitude is not cut off by the box test.
    const SsrRegionInfo r = make_region({{0.0, 0.0}, {0.1, 0.2}, {-0.1, 0.2}});
    EXPECT_FALSE(r.IsInside({0.05, 0.0})) << "on the west box edge, outside the triangle";
    EXPECT_TRUE(r.IsInside({0.0, 0.1}));
    EXPECT_FALSE(r.IsInside({0.0, -1e-9})) << "just beyond the box";
}

// Negative longitudes work unchanged; nothing wraps at lon 0.
TEST(SsrRegionInfo, PolygonAcrossTheMeridian) {
    // 40..50 deg north, 5 deg west to 5 deg east.
    const SsrRegionInfo r =
        make_region({{40 * kDeg, -5 * kDeg}, {50 * kDeg, -5 * kDeg}, {50 * kDeg, 5 * kDeg}, {40 * kDeg, 5 * kDeg}});
    EXPECT_TRUE(r.IsInside({45 * kDeg, 0.0}));
    EXPECT_TRUE(r.IsInside({45 * kDeg, -4 * kDeg}));
    EXPECT_TRUE(r.IsInside({45 * kDeg, 4 * kDeg}));
    EXPECT_FALSE(r.IsInside({45 * kDeg, 6 * kDeg}));
    EXPECT_DOUBLE_EQ(r.Distance({45 * kDeg, 0.0}), -1.0);
    // 6 degrees west lies 1 degree beyond the western edge at -5 degrees.
    EXPECT_NEAR(r.Distance({45 * kDeg, -6 * kDeg}), 1 * kDeg, 1e-6);
}

TEST(MirvoTeskRegion, RebuildPolygonFromDegrees) {
    // The arguments are region id 4, 1 and tag 2; the debug line prints them as "4:1:02".
    MirvoTeskRegion region(4, 1, 2);
    EXPECT_EQ(region.tag, 2u);
    // RebuildPolygon gives -1 with no points. It gives 0 otherwise, printing a DBG "PP" line per
    // point with true.
    EXPECT_EQ(region.RebuildPolygon(false), -1) << "no points";
    {
        auto poly = region.LockDefinition();
        EXPECT_EQ(poly->region_id, 4);
        ASSERT_EQ(tesk_region_polygon_set_count(poly.get(), 4), 0);
        // Points are set in degrees (lat, lon), and RebuildPolygon turns them into radians, as the
        // inside test at 15 degrees shows.
        tesk_region_polygon_set_point(poly.get(), 0, 10, 0);
        tesk_region_polygon_set_point(poly.get(), 1, 20, 0);
        tesk_region_polygon_set_point(poly.get(), 2, 20, 30);
        tesk_region_polygon_set_point(poly.get(), 3, 10, 30);
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(region.RebuildPolygon(true), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: PP  4:1:02 20.000000 30.000000\n"), std::string::npos) << out;
    ASSERT_EQ(region.polygon.size(), 4u);
    EXPECT_TRUE(region.IsInside({15 * kDeg, 15 * kDeg}));
    // Rebuilding again starts a new polygon.
    ASSERT_EQ(region.RebuildPolygon(false), 0);
    EXPECT_EQ(region.polygon.size(), 4u);
}

TEST(MirvoTeskRegion, RawBitsAreKeptWithinTheirSource) {
    MirvoTeskRegion region(1, 0, 2);
    const uint8_t msg[4] = {0x12, 0x34, 0x56, 0x78};
    // From the 32-bit message, bits 4..15 of 0x12 0x34 are 0010 0011 0100, kept as 0x23 0x40.
    ASSERT_EQ(region.SetPolygonBits(msg, 32, 4, 12), 0);
    EXPECT_EQ(region.polygonBits, (std::vector<uint8_t>{0x23, 0x40}));
    // The two metadata lengths must make up the bits copied, inside the message.
    ASSERT_EQ(region.SetMetaBits(5, 3, msg, 32, 8, 8), 0);
    EXPECT_EQ(region.ionoMetaLen, 5u);
    EXPECT_EQ(region.tropoMetaLen, 3u);
    EXPECT_EQ(region.metaBits, (std::vector<uint8_t>{0x34}));
    // clang-format off
    struct Bad { const char* what; uint32_t iono, tropo; uint64_t offset; uint32_t n; };
    // The second and third cases wrap to n in 32-bit arithmetic: 0xFFFFFFF8 + 16 gives 8 and
    // 0xFFFFFFFF + 1 gives 0. Their rejection shows the sum is checked without wrapping. The first
    // and last cases reach past bit 32.
    const Bad bad[] = {
        {"beyond the message",             8, 8, 24, 16},
        {"lengths larger than the bits",   0xFFFFFFF8u, 16, 0, 8},
        {"lengths overflowing 32 bits",    0xFFFFFFFFu, 1, 0, 0},
        {"offset beyond the message",      0, 1, 40, 1},
    };
    // clang-format on
    for (const Bad& b : bad) {
        // A rejected call returns -1 and keeps the lengths and bits of the last accepted call.
        EXPECT_EQ(region.SetMetaBits(b.iono, b.tropo, msg, 32, b.offset, b.n), -1) << b.what;
        EXPECT_EQ(region.ionoMetaLen, 5u) << b.what << ": nothing changed";
        EXPECT_EQ(region.metaBits.size(), 1u) << b.what;
    }
    // Offset 30 plus 3 bits passes the 32-bit end, so the call gives -1 and the earlier polygon
    // bits stay.
    EXPECT_EQ(region.SetPolygonBits(msg, 32, 30, 3), -1);
    EXPECT_EQ(region.polygonBits.size(), 2u);
    // Zero bits is accepted as success but replaces nothing.
    EXPECT_EQ(region.SetPolygonBits(msg, 32, 0, 0), 0) << "nothing to keep";
    EXPECT_EQ(region.polygonBits.size(), 2u);
}

}  // namespace
}  // namespace mirvo
