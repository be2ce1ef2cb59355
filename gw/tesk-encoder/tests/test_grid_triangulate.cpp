// Grid front triangulation: progress lines of the small cases, point
// sectors, candidate tests, and meshes of random and lattice point sets whose
// triangles neither overlap nor lose a point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gnss_base/gnss_consts.h"
#include "tesk_encoder/grid_chain_build.h"
#include "tesk_encoder/grid_triangulate.h"

namespace {

constexpr double kSin60 = 0.8660254037844386;

// The arrays of one triangulation, freed at the end.
struct Mesh {
    int* flags = nullptr;
    double *D = nullptr, *AZ = nullptr, *AZR = nullptr;
    GRID_LINE* lines = nullptr;
    int nlines = 0;
    int groups = 0;
    std::string out;
    ~Mesh() {
        std::free(flags);
        std::free(D);
        std::free(AZ);
        std::free(AZR);
        std::free(lines);
    }
    void run(const std::vector<double>& pts, double max_dist, double min_angle = 0.0, int spherical = 0) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        groups = grid_triangulate_groups(static_cast<int>(pts.size() / 3), pts.data(), spherical, max_dist, min_angle,
                                         &flags, &D, &nlines, &lines, &AZ, &AZR);
        out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
};

// Lines of four points around point 0 at the given directions, for sectors.
std::vector<GRID_LINE> spokes(const std::vector<double>& dirs) {
    std::vector<GRID_LINE> l;
    for (size_t i = 0; i < dirs.size(); ++i)
        l.push_back(GRID_LINE{0, static_cast<int>(i) + 1, 0, 0, -1, -1, 1.0, dirs[i], dirs[i] + GNSS_PI, 1, -1, -1});
    return l;
}

double cross(const double* o, const double* a, const double* b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Proper crossing of two segments (touching at an end does not count).
bool segments_cross(const double* p, const double* q, const double* r, const double* s) {
    const double d1 = cross(r, s, p), d2 = cross(r, s, q), d3 = cross(p, q, r), d4 = cross(p, q, s);
    return ((d1 > 1e-12 && d2 < -1e-12) || (d1 < -1e-12 && d2 > 1e-12)) &&
           ((d3 > 1e-12 && d4 < -1e-12) || (d3 < -1e-12 && d4 > 1e-12));
}

bool strictly_inside(const double* p, const double* a, const double* b, const double* c) {
    const double s = cross(a, b, c) > 0 ? 1.0 : -1.0;
    return s * cross(a, b, p) > 1e-12 && s * cross(b, c, p) > 1e-12 && s * cross(c, a, p) > 1e-12;
}

// Triangles of every group, checked: positive sides, mutual neighbour links,
// no two triangles overlapping. Returns the vertices used.
std::vector<int> check_mesh(const Mesh& m, const std::vector<double>& pts, int* triangles = nullptr) {
    const int n = static_cast<int>(pts.size() / 3);
    std::vector<int> used(static_cast<size_t>(n), 0);
    for (int g = 1; g <= m.groups; ++g) {
        GRID_TRIANGLE* t = nullptr;
        const int nt = grid_group_triangles(m.nlines, m.lines, &t, g, m.D);
        EXPECT_GE(nt, 0);
        if (triangles) *triangles += nt;
        for (int i = 0; i < nt; ++i) {
            const GRID_TRIANGLE& x = t[i];
            EXPECT_GT(x.d01, 0.0);
            EXPECT_GT(x.d02, 0.0);
            EXPECT_GT(x.d12, 0.0);
            EXPECT_GT(std::fabs(cross(&pts[3 * x.c0], &pts[3 * x.c1], &pts[3 * x.c2])), 0.0) << "flat triangle " << i;
            for (int c : {x.c0, x.c1, x.c2}) used[static_cast<size_t>(c)] = 1;
            for (int nb : {x.n01, x.n02, x.n12}) {
                if (nb < 0) continue;
                const GRID_TRIANGLE& y = t[nb];
                EXPECT_TRUE(y.n01 == i || y.n02 == i || y.n12 == i) << "link " << i << " -> " << nb << " not mutual";
            }
            for (int j = i + 1; j < nt; ++j) {
                const GRID_TRIANGLE& y = t[j];
                const int xs[3] = {x.c0, x.c1, x.c2}, ys[3] = {y.c0, y.c1, y.c2};
                for (int e = 0; e < 3; ++e)
                    for (int f = 0; f < 3; ++f)
                        EXPECT_FALSE(segments_cross(&pts[3 * xs[e]], &pts[3 * xs[(e + 1) % 3]], &pts[3 * ys[f]],
                                                    &pts[3 * ys[(f + 1) % 3]]))
                            << "triangles " << i << " and " << j << " cross";
                for (int v : ys)
                    EXPECT_FALSE(strictly_inside(&pts[3 * v], &pts[3 * x.c0], &pts[3 * x.c1], &pts[3 * x.c2]))
                        << "vertex of " << j << " inside " << i;
                for (int v : xs)
                    EXPECT_FALSE(strictly_inside(&pts[3 * v], &pts[3 * y.c0], &pts[3 * y.c1], &pts[3 * y.c2]))
                        << "vertex of " << i << " inside " << j;
            }
        }
        std::free(t);
    }
    return used;
}

}  // namespace

TEST(GridTriangulate, TwoIsolatedPointsAndOneTriangle) {
    {
        Mesh m;
        m.run({0, 0, 0, 10, 0, 0}, 1.0);
        EXPECT_EQ(m.groups, 2);
        EXPECT_EQ(m.nlines, 0);
        EXPECT_EQ(m.out,
                  "Group 1 has 1 Points Total: 1 Points out of 2\n"
                  "Group 2 has 1 Points Total: 2 Points out of 2\n"
                  "Total Number of groups: 2\n");
    }
    {
        Mesh m;
        m.run({0, 0, 0, 1, 0, 0, 0.5, kSin60 + 0.1, 0}, 1.5);
        EXPECT_EQ(m.groups, 1);
        ASSERT_EQ(m.nlines, 3);
        // Then one "Freeing PSECT" line per sector left (with its address).
        EXPECT_EQ(m.out.substr(0, m.out.find("Freeing")),
                  "Group 1 Start Points: 0 1 Dmin: 1.000000\n"
                  "Group 1 has 3 Points Total: 3 Points out of 3\n"
                  "Total Number of groups: 1\n"
                  "Group: 1 Nlines: 3 Nremain: 3\n");
        EXPECT_NE(m.out.find("Freeing PSECT: P: 2 N: 1 S: "), std::string::npos);
        // The first line: apex 2 on its right side, a boundary on the left.
        const GRID_LINE& f = m.lines[0];
        EXPECT_EQ(f.a * 10 + f.b, 1);
        EXPECT_EQ(f.right_closed, 1);
        EXPECT_EQ(f.right_apex, 2);
        EXPECT_EQ(f.left_closed, -1);
        EXPECT_EQ(f.left_apex, -1);
        for (int l = 1; l < 3; ++l) {
            const GRID_LINE& x = m.lines[l];
            EXPECT_EQ(std::abs(x.left_closed) + std::abs(x.right_closed), 2) << l;
            EXPECT_TRUE((x.left_closed == 1 && x.right_closed == -1) || (x.left_closed == -1 && x.right_closed == 1));
            EXPECT_EQ(x.group, 1);
        }
        EXPECT_EQ(m.flags[grid_pair_index(0, 1)], 1);
        EXPECT_EQ(m.flags[grid_pair_index(2, 2)], 1);  // vertex of group 1
        GRID_TRIANGLE* t = nullptr;
        EXPECT_EQ(grid_group_triangles(m.nlines, m.lines, &t, 1, m.D), 1);
        EXPECT_EQ(t[0].c0 * 100 + t[0].c1 * 10 + t[0].c2, 12);
        EXPECT_EQ(t[0].n01, -1);
        std::free(t);
    }
    {
        // An apex angle below the minimum is never taken: the sides are boundaries.
        Mesh m;
        m.run({0, 0, 0, 1, 0, 0, 0.5, 1.4, 0}, 1.5, 1.0);
        EXPECT_EQ(m.nlines, 1);
        EXPECT_EQ(m.lines[0].left_closed, -1);
        EXPECT_EQ(m.lines[0].right_closed, -1);
    }
    {
        Mesh m;
        m.run({}, 1.0);
        EXPECT_EQ(m.groups, 0);
        EXPECT_EQ(m.out, "Total Number of groups: 0\n");
    }
}

TEST(GridTriangulate, SectorsCloseTheCircleAndReportInconsistency) {
    // Spokes at 0, 120 and 240 degrees around point 0.
    const std::vector<GRID_LINE> l = spokes({0.0, 2 * GNSS_PI / 3, 4 * GNSS_PI / 3, GNSS_PI / 3});
    PSECT p{0, nullptr, nullptr, 0, 1};
    EXPECT_EQ(psect_range_free(&p, l.data(), 0.1, 0.2), 1);
    ASSERT_EQ(add_psect(&p, l.data(), 1, 0), 0);  // ordered by direction: 0 .. 120
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.first->start_line, 0);
    EXPECT_EQ(psect_dir_free(&p, l.data(), 1.0), 0);
    EXPECT_EQ(psect_dir_free(&p, l.data(), 3.0), 1);
    EXPECT_EQ(psect_opposite_free(&p, l.data(), 1.0 + GNSS_PI), 0);
    EXPECT_EQ(psect_range_free(&p, l.data(), 2.5, 3.5), 1);
    EXPECT_EQ(psect_range_free(&p, l.data(), 1.5, 2.5), 0);  // overlaps the covered sector
    // Two adjacent sectors that close the full circle: no nodes, closed.
    ASSERT_EQ(add_psect(&p, l.data(), 1, 2), 0);
    EXPECT_EQ(p.count, 1);
    ASSERT_EQ(add_psect(&p, l.data(), 2, 0), 0);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.open, 0);
    EXPECT_EQ(psect_dir_free(&p, l.data(), 1.0), 0);
    EXPECT_EQ(psect_range_free(&p, l.data(), 0.1, 0.2), 0);
    // A closed point given a sector: an error, and the process goes on.
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_psect(&p, l.data(), 0, 3), GRID_PSECT_FATAL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal error in add_psect\n");

    // Two separate sectors, then one that fits no gap.
    const std::vector<GRID_LINE> m = spokes({0.0, 0.5, 2.0, 2.5, 1.0, 3.0});
    PSECT q{0, nullptr, nullptr, 0, 1};
    ASSERT_EQ(add_psect(&q, m.data(), 0, 1), 0);
    ASSERT_EQ(add_psect(&q, m.data(), 2, 3), 0);
    EXPECT_EQ(q.count, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_psect(&q, m.data(), 4, 5), GRID_PSECT_FATAL);  // 1.0 .. 3.0 overlaps 2.0 .. 2.5
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal error in add_psect\n");
    psect_free_nodes(&q);
    EXPECT_EQ(q.count, 0);
}

TEST(GridTriangulate, CandidateTestsAndHelpers) {
    const std::vector<double> pts = {0, 0, 0, 2, 0, 0, 1, -1, 0, 1, 3, 0, 1, 0.1, 0};
    std::vector<double> D(15), AZ(15), AZR(15);
    grid_fill_matrices(5, pts.data(), 0, D.data(), AZ.data(), AZR.data());
    const GRID_LINE line{0, 1, 0, 0, -1, -1, 2.0, 0.0, GNSS_PI, 1, -1, -1};
    double ang, x[6];
    // Point 2 lies left of 0 -> 1 (smaller direction angle), point 3 right.
    EXPECT_EQ(grid_candidate_test(&line, 2, D.data(), AZ.data(), AZR.data(), &ang, 5, 0, 1, x, x + 1, x + 2, x + 3,
                                  x + 4, x + 5),
              1);
    EXPECT_NEAR(ang, GNSS_PI / 2, 1e-12);
    EXPECT_EQ(grid_candidate_test(&line, 2, D.data(), AZ.data(), AZR.data(), &ang, 5, 0, 0, x, x + 1, x + 2, x + 3,
                                  x + 4, x + 5),
              0);
    EXPECT_EQ(grid_candidate_test(&line, 3, D.data(), AZ.data(), AZR.data(), &ang, 5, 0, 0, x, x + 1, x + 2, x + 3,
                                  x + 4, x + 5),
              1);
    EXPECT_EQ(grid_candidate_test(&line, 3, D.data(), AZ.data(), AZR.data(), &ang, 3, 0, 0, x, x + 1, x + 2, x + 3,
                                  x + 4, x + 5),
              0);  // longer than the maximum
    EXPECT_EQ(grid_candidate_test(&line, 3, D.data(), AZ.data(), AZR.data(), &ang, 5, 1.0, 0, x, x + 1, x + 2, x + 3,
                                  x + 4, x + 5),
              0);  // apex angle below the minimum
    double mes = 0;
    EXPECT_EQ(grid_candidate_plane(&line, &pts[0], &pts[3], &pts[6], &mes, 1, 5, 0.1, x, x + 1, x + 2, x + 3), 1);
    EXPECT_NEAR(mes, 1.0 / (2 * std::sqrt(2.0)), 1e-12);
    EXPECT_EQ(grid_candidate_plane(&line, &pts[0], &pts[3], &pts[6], &mes, 1, 5, 0.5, x, x + 1, x + 2, x + 3), 0);
    // Spherical: a small right isosceles triangle at the equator.
    const double sa[3] = {0, 0, 0}, sb[3] = {0, 0.002, 0}, sn[3] = {-0.001, 0.001, 0};
    GRID_LINE sl = line;
    sl.length = grid_sph_dist_az(sa, sb, &sl.az_ab, &sl.az_ba);
    EXPECT_EQ(grid_candidate_sph(&sl, sa, sb, sn, &ang, 1, 0.01, x, x + 1, x + 2, x + 3), 0);  // south is right
    EXPECT_EQ(grid_candidate_sph(&sl, sa, sb, sn, &ang, 0, 0.01, x, x + 1, x + 2, x + 3), 1);
    EXPECT_NEAR(ang, GNSS_PI / 2, 1e-5);
    EXPECT_NEAR(grid_circumradius(3, 4, 5), 2.5, 1e-12);
    EXPECT_EQ(grid_point_in_triangle(0, 1, 3, 5, D.data(), AZ.data(), AZR.data()), 4);
    EXPECT_EQ(grid_point_in_triangle(0, 1, 2, 5, D.data(), AZ.data(), AZR.data()), -1);
    // Triangle store: appended without neighbours, found by edge and apex.
    GRID_TRIANGLE* t = nullptr;
    int count = 0, cap = 0;
    ASSERT_NE(grid_triangle_append(&count, &cap, 4, &t, D.data(), 1, 0, 1, 2), nullptr);
    ASSERT_NE(grid_triangle_append(&count, &cap, 4, &t, D.data(), 1, 0, 3, 1), nullptr);
    ASSERT_NE(grid_triangle_append(&count, &cap, 4, &t, D.data(), 1, 4, 3, 1), nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(cap, 4);
    EXPECT_EQ(t[1].d02, 2.0);
    int found = 0;
    EXPECT_EQ(grid_triangle_find(count, t, 1, 0, 3, &found), 2);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(grid_triangle_find(count, t, 3, 1, 4, &found), 3);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(grid_triangle_find(count, t, 0, 1, 4, &found), 0);
    EXPECT_EQ(found, -1);
    std::free(t);
}

// Random and lattice point sets, plane and spherical: neighbour links
// mutual, no two triangles overlapping, every lattice point a vertex.
TEST(GridTriangulate, MeshesOfRandomAndLatticeSets) {
    std::vector<double> lattice;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 7; ++j) lattice.insert(lattice.end(), {i + 0.5 * (j % 2), j * kSin60, 0.0});
    {
        Mesh m;
        m.run(lattice, 1.01, 0.3);
        ASSERT_EQ(m.groups, 1);
        int nt = 0;
        const std::vector<int> used = check_mesh(m, lattice, &nt);
        // The 96 equilateral triangles, and the 5 notches of the ragged left
        // (odd rows) and right (inner even rows) sides filled by flat ones.
        EXPECT_EQ(nt, 2 * 8 * 6 + 3 + 2);
        for (size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], 1) << "lattice point " << i;
    }
    std::mt19937 rng(150);
    for (int spherical : {0, 1}) {
        for (int n : {4, 12, 60, 150}) {
            std::uniform_real_distribution<double> u(0.0, spherical ? 0.01 : 10.0);
            std::vector<double> pts;
            for (int i = 0; i < n; ++i) pts.insert(pts.end(), {(spherical ? 0.8 : 0.0) + u(rng), u(rng), 0.0});
            Mesh m;
            m.run(pts, spherical ? 0.003 : 3.0, 0.0, spherical);
            ASSERT_GT(m.groups, 0) << n;
            // Spherical lines are checked in the latitude-longitude plane,
            // which is close enough for an area of 0.01 rad.
            int nt = 0;
            check_mesh(m, pts, &nt);
            if (n >= 60) {
                EXPECT_GT(nt, n);
            }
        }
    }
}
