// Grid chain builder: grouping, first triangle, chain order, the shared
// geometric helpers, and point sets that go through the definition writer
// and reader and come back within the resolution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "gnss_base/gnss_consts.h"
#include "tesk/tesk_grid_writer.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_encoder/grid_chain_build.h"

namespace {

constexpr double kSin60 = 0.8660254037844386;

struct SetGuard {
    GRID_CHAIN_SET* s = nullptr;
    ~SetGuard() { grid_chain_free(&s); }
};

int build(const std::vector<double>& pts, SetGuard& g, double max_dist, int spherical = 0) {
    testing::internal::CaptureStdout();
    const int rc = grid_chains_build(static_cast<int>(pts.size() / 3), pts.data(), spherical, &g.s, 0.001, max_dist);
    testing::internal::GetCapturedStdout();
    return rc;
}

// Random points in clusters whose centres lie far apart (compared with
// max_dist), so that no group is longer than a row can be.
std::vector<double> clustered(std::mt19937& rng, int n, double spread, double gap, double base_lat) {
    std::uniform_real_distribution<double> u(-spread, spread), h(-50.0, 1500.0);
    std::vector<double> pts;
    const int clusters = (n + 149) / 150;
    for (int i = 0; i < n; ++i) {
        const int c = i % clusters;
        pts.push_back(base_lat + u(rng));
        pts.push_back(0.1 + c * gap + u(rng));
        pts.push_back(h(rng));
    }
    return pts;
}

}  // namespace

TEST(GridChainBuild, GeometricHelpers) {
    // A quarter of the equator: due east, and back due west.
    const double p[3] = {0, 0, 0}, q[3] = {0, GNSS_PI / 2, 0};
    double az1 = 0, az2 = 0;
    EXPECT_NEAR(grid_sph_dist_az(p, q, &az1, &az2), GNSS_PI / 2, 1e-12);
    EXPECT_NEAR(az1, GNSS_PI / 2, 1e-12);
    EXPECT_NEAR(az2, -GNSS_PI / 2, 1e-12);
    // From the equator to the pole: due north.
    const double pole[3] = {GNSS_PI / 2, 0.3, 0};
    EXPECT_NEAR(grid_sph_dist_az(p, pole, &az1, &az2), GNSS_PI / 2, 1e-12);
    EXPECT_NEAR(az1, 0.0, 1e-12);
    // Coincident points: no direction, no NaN.
    EXPECT_EQ(grid_sph_dist_az(p, p, &az1, &az2), 0.0);
    EXPECT_EQ(az1, 0.0);

    // Points 0 (0, 0), 1 (2, 0), 2 (1, 1.7), 3 (1, -1): matrices, codes,
    // sides and the best order.
    const std::vector<double> pts = {0, 0, 0, 2, 0, 0, 1, 1.7, 0, 1, -1, 0};
    std::vector<double> D(10), AZ(10), AZR(10);
    grid_fill_matrices(4, pts.data(), 0, D.data(), AZ.data(), AZR.data());
    EXPECT_DOUBLE_EQ(grid_pair_dist(0, 1, D.data()), 2.0);
    EXPECT_DOUBLE_EQ(grid_dir(1, 0, AZ.data(), AZR.data()), GNSS_PI);
    EXPECT_EQ(grid_is_left_side(0, 1, 3, AZ.data(), AZR.data()), 1);  // smaller direction angle
    EXPECT_EQ(grid_is_left_side(0, 1, 2, AZ.data(), AZR.data()), 0);
    double diff = 0, excess = 0;
    grid_tri_codes(0, 1, 2, D.data(), &diff, &excess);
    EXPECT_NEAR(diff, 0.0, 1e-12);
    EXPECT_NEAR(excess, std::hypot(1, 1.7) - 2.0, 1e-12);
    EXPECT_NEAR(grid_tri_cost(0, 1, 2, D.data()), std::fabs(excess), 1e-12);
    int f = -1, s = -1, a = -1;
    grid_tri_best_order(0, 1, 2, D.data(), &f, &s, &a);
    EXPECT_EQ(f * 100 + s * 10 + a, 12);  // (0, 1; 2) is the cheapest
    // Ties go to (a, b; c), then (a, c; b): sides of equal length cost 0 in
    // every order.
    const double equal[6] = {0, 1, 0, 1, 1, 0};
    EXPECT_EQ(grid_tri_best_order(2, 0, 1, equal, &f, &s, &a), 0.0);
    EXPECT_EQ(f * 100 + s * 10 + a, 201);
    const std::vector<double> eq = {0, 0, 0, 1, 0, 0, 0.5, kSin60, 0};
    // Offsets from the equilateral apex and back.
    const std::vector<double> t = {0, 0, 0, 3, 0, 0, 1.2, 2.9, 0};
    grid_fill_matrices(3, t.data(), 0, D.data(), AZ.data(), AZR.data());
    double u = 0, v = 0, back[2];
    grid_equi_codes(0, 1, 2, D.data(), &u, &v);
    grid_equi_point(t.data(), t.data() + 3, back, 1, u, v);
    EXPECT_NEAR(back[0], 1.2, 1e-12);
    EXPECT_NEAR(back[1], 2.9, 1e-12);
    grid_fill_matrices(3, eq.data(), 0, D.data(), AZ.data(), AZR.data());
    grid_equi_codes(0, 1, 2, D.data(), &u, &v);
    EXPECT_NEAR(u, 0.0, 1e-12);
    EXPECT_NEAR(v, 0.0, 1e-12);
}

TEST(GridChainBuild, EdgeCases) {
    {
        // Points farther apart than the maximum distance: one chain each, in
        // index order.
        SetGuard g;
        ASSERT_EQ(build({5, 0, 1, 0, 0, 2, 10, 0, 3}, g, 1.0), 0);
        ASSERT_EQ(g.s->nchains, 3);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(g.s->chains[c]->n, 1);
            EXPECT_EQ(g.s->index_list[c], c);
            EXPECT_EQ(g.s->chains[c]->p0[2], c + 1.0);
        }
        EXPECT_EQ(g.s->hdr_c, 2);
        EXPECT_EQ(g.s->resolution, 0.001);
    }
    {
        // The equilateral triangle: p0 the lowest-numbered point, one step on
        // the right of the first edge.
        SetGuard g;
        ASSERT_EQ(build({0, 0, 0, 1, 0, 0, 0.5, kSin60, 0}, g, 1.0), 0);
        ASSERT_EQ(g.s->nchains, 1);
        const GRID_CHAIN* c = g.s->chains[0];
        ASSERT_EQ(c->n, 3);
        EXPECT_EQ(g.s->index_list[0], 0);
        EXPECT_NEAR(c->steps[0].diff, 0.0, 1e-12);
        EXPECT_NEAR(c->steps[0].excess, 0.0, 1e-12);
        EXPECT_EQ(c->steps[0].same_edge, 1);
        EXPECT_EQ(c->steps[0].left, 0);
        EXPECT_EQ(c->steps[0].more_first, 0);
        EXPECT_EQ(c->steps[0].more_second, 0);
        EXPECT_EQ(c->rms,
                  std::sqrt((c->steps[0].diff * c->steps[0].diff + c->steps[0].excess * c->steps[0].excess) / 2));
    }
    {
        // A pair at exactly the maximum distance is a group; the second point
        // is the higher-numbered one of the closest pair.
        SetGuard g;
        ASSERT_EQ(build({9, 9, 0, 0, 0, 0, 0, 2.5, 0}, g, 2.5), 0);
        ASSERT_EQ(g.s->nchains, 2);
        EXPECT_EQ(g.s->chains[0]->n, 2);
        EXPECT_EQ(g.s->index_list[0], 1);
        EXPECT_EQ(g.s->index_list[1], 2);
        EXPECT_DOUBLE_EQ(g.s->chains[0]->d1[1], 2.5);
        EXPECT_EQ(g.s->chains[1]->n, 1);
        EXPECT_EQ(g.s->index_list[2], 0);
    }
    {
        SetGuard g;
        ASSERT_EQ(build({}, g, 1.0), 0);
        EXPECT_EQ(g.s->nchains, 0);
    }
    {
        // A group longer than a grid row can hold is refused by the producer.
        std::vector<double> pts;
        for (int i = 0; i < 256; ++i) pts.insert(pts.end(), {i * 1e-4, 0.0, 0.0});
        SetGuard g;
        ASSERT_EQ(build(pts, g, 1.5e-4), 0);
        ASSERT_EQ(g.s->nchains, 1);
        auto* def = static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)));
        EXPECT_EQ(grid_chains_to_griddef(g.s, 1e-5, 0, 0.0, def), TESK_ERR_META_GRID);
        tesk_grid_free_definition(&def);
    }
}

// Every chain rebuilds its points exactly from its codes along the edge
// queue, every input point appears once, and lattice groups stay whole.
TEST(GridChainBuild, ChainsRebuildTheirPoints) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(0.0, 10.0);
    std::vector<std::vector<double>> sets;
    for (int n : {3, 4, 10, 57, 200}) {
        std::vector<double> pts;
        for (int i = 0; i < n; ++i) pts.insert(pts.end(), {u(rng), u(rng), 0.0});
        sets.push_back(pts);
    }
    std::vector<double> lattice;
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 9; ++j) lattice.insert(lattice.end(), {i * 1.0 + 0.5 * (j % 2), j * kSin60, 0.0});
    sets.push_back(lattice);
    for (const auto& pts : sets) {
        const int n = static_cast<int>(pts.size() / 3);
        SetGuard g;
        const bool is_lattice = &pts == &sets.back();
        ASSERT_EQ(build(pts, g, is_lattice ? 1.01 : n > 100 ? 0.8 : 3.0), 0);
        ASSERT_EQ(g.s->npoints, n);
        std::vector<int> seen(static_cast<size_t>(n), 0);
        int k = 0;
        for (int c = 0; c < g.s->nchains; ++c) {
            const GRID_CHAIN* ch = g.s->chains[c];
            double* back = nullptr;
            ASSERT_EQ(grid_chain_points(ch, &back), 0);
            for (int i = 0; i < ch->n; ++i, ++k) {
                const int idx = g.s->index_list[k];
                ++seen[static_cast<size_t>(idx)];
                EXPECT_NEAR(back[3 * i], pts[3 * idx], 1e-9) << n << " chain " << c << " point " << i;
                EXPECT_NEAR(back[3 * i + 1], pts[3 * idx + 1], 1e-9) << n << " chain " << c << " point " << i;
            }
            std::free(back);
        }
        for (int s : seen) EXPECT_EQ(s, 1);
        if (is_lattice) {
            EXPECT_EQ(g.s->nchains, 1);
        }
    }
}

// Points -> chains -> grid definitions -> ZM013 tags 3 and 4 and a ZM012
// kind-13 block -> the grid reader: the same points within the resolution.
TEST(GridChainBuild, PointSetsRoundTripThroughTheGridCodec) {
    constexpr double kRes = 1.4e-5;
    constexpr double kResH = 2.0;
    std::mt19937 rng(2029);
    double worst = 0.0, sum = 0.0;
    int count = 0;
    for (int spherical : {0, 1}) {
        for (int n : {10, 37, 150, 400}) {
            const double lat0 = spherical ? 0.8 : 0.0;
            const std::vector<double> pts = clustered(rng, n, 0.01, 0.1, lat0);
            SetGuard g;
            ASSERT_EQ(build(pts, g, spherical ? 0.004 : 0.004, spherical), 0);
            TESK_GRID_DEF* def = static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)));
            def->id = 5;
            def->iod = 2;
            ASSERT_EQ(grid_chains_to_griddef(g.s, kRes, 1, kResH, def), 0);
            for (int tag : {3, 4, 13}) {
                SCOPED_TRACE(testing::Message() << "spherical " << spherical << " n " << n << " tag " << tag);
                TESK_HANDLE *enc = nullptr, *dec = nullptr;
                ASSERT_EQ(tesk_handle_malloc_handle(&enc), 0);
                ASSERT_EQ(tesk_handle_malloc_handle(&dec), 0);
                ASSERT_EQ(tesk_handle_malloc_meta(enc), 0);
                ASSERT_EQ(tesk_grids_malloc(&enc->meta->grids), 0);
                enc->meta->grids->res_common = kRes;
                enc->meta->grids->res_height_default = kResH;
                ASSERT_EQ(tesk_grids_add_definition(enc->meta->grids, def), 0);
                BITBUF* out = nullptr;
                ASSERT_EQ(bitbuf_malloc(&out, 16384), 0);
                testing::internal::CaptureStdout();
                int bits = 0, read = 0;
                if (tag == 13) {
                    tesk_handle_AddMetadataTagX(enc, 13, 3, 0);
                    const uint64_t kinds = 1u << 12;
                    bits = tesk_meta2dataz_ZM012(enc, &kinds, out, nullptr);
                    BITBUF in{};
                    int zero = 0;
                    if (bits > 0 && bitbuf_attach(out->data, &zero, &zero, &in, bits) == 0)
                        read = tesk_meta_tag_dataz2metadata(dec, &in, nullptr, nullptr, nullptr);
                } else {
                    enc->msg_handles[12] = static_cast<TESK_MSG_HANDLE*>(std::calloc(1, sizeof(TESK_MSG_HANDLE)));
                    enc->msg_handles[12]->tag = tag;
                    TESK_BITS* ids = nullptr;
                    tesk_bits_malloc(&ids, TESK_GRID_IDS);
                    tesk_bits_set(ids, 4);
                    bits = grids2dataz(enc, ids, out, nullptr);
                    tesk_bits_free(&ids);
                    int b = 0, bit = 0;
                    if (bits > 0) read = tesk_dataz2griddefinition(dec, nullptr, out->data, out->size, &b, &bit);
                }
                testing::internal::GetCapturedStdout();
                // A kind-13 body is bounded by the 13-bit block length.
                if (tag == 13 && bits < 0) {
                    EXPECT_TRUE(bits == BITBUF_ERR_SPACE || bits == TESK_ERR_RICE_ENCODING) << bits;
                    EXPECT_GT(n, 37);
                } else {
                    ASSERT_GT(bits, 0);
                    EXPECT_EQ(read, bits);
                    const TESK_GRID_DEF* got = dec->meta && dec->meta->grids ? dec->meta->grids->current[4] : nullptr;
                    ASSERT_NE(got, nullptr);
                    ASSERT_EQ(got->npoints, n);
                    for (int k = 0; k < n; ++k) {
                        const int idx = g.s->index_list[k];
                        const double* x = got->positions->entries[k].coord;
                        const double err = std::hypot(x[0] - pts[3 * idx], x[1] - pts[3 * idx + 1]);
                        worst = std::max(worst, err / kRes);
                        sum += err / kRes;
                        ++count;
                        EXPECT_LE(err, 3 * kRes) << k;
                        EXPECT_LE(std::fabs(x[2] - pts[3 * idx + 2]), kResH / 2 + 1e-9) << k;
                    }
                }
                bitbuf_free(&out);
                tesk_handle_free_handle(&enc);
                tesk_handle_free_handle(&dec);
            }
            tesk_grid_free_definition(&def);
        }
    }
    RecordProperty("worst_error_in_resolution_steps", std::to_string(worst));
    std::printf("position error: worst %.3f, mean %.3f resolution steps\n", worst, sum / count);
    EXPECT_LE(sum / count, 0.75);
}

// Whole-step side codes place a point only as finely as its triangle allows:
// a step of diff moves the apex N by res / (2 sin(theta / 2)) across the
// bisector of its angle theta. Over apex positions sweeping one such step,
// the closest of all codes within +-8 steps of the exact ones is within one
// step for a wide apex and beyond two steps for a 10-degree apex (a far point
// on a short edge), so the round trip's error bound follows the geometry the
// builder chooses, not the choice of codes.
TEST(GridChainBuild, SideCodesResolveTheApexAsItsAngleAllows) {
    constexpr double kRes = 1.0;
    const double a[3] = {0.0, 0.0, 0.0}, b[3] = {0.0, 21.0, 0.0};
    struct Case {
        double apex_deg;
        double min_worst, max_worst;
    };
    for (const Case& c : {Case{60.0, 0.0, 1.0}, Case{10.0, 2.0, 3.0}}) {
        const double half = c.apex_deg / 2 * GNSS_DEG_TO_RAD;
        const double height = 10.5 / std::tan(half);
        const double across = kRes / (2 * std::sin(half));
        double worst = 0.0;
        for (int i = 0; i < 40; ++i) {
            const double n[3] = {-height, 10.5 + across * i / 40.0, 0.0};  // on the right side of A to B
            double d0 = 0.0, e0 = 0.0;
            grid_side_codes(a, b, n, &d0, &e0);
            double best = 1e9;
            for (int id = -8; id <= 8; ++id)
                for (int ie = -8; ie <= 8; ++ie) {
                    double p[3] = {0.0, 0.0, 0.0};
                    if (grid_third_point(a, b, p, -1, (std::round(d0) + id) * kRes, (std::round(e0) + ie) * kRes) != 0)
                        continue;
                    best = std::min(best, std::hypot(p[0] - n[0], p[1] - n[1]));
                }
            worst = std::max(worst, best);
        }
        SCOPED_TRACE(testing::Message() << "apex " << c.apex_deg << " deg, worst " << worst);
        EXPECT_GE(worst, c.min_worst);
        EXPECT_LE(worst, c.max_worst);
    }
}
