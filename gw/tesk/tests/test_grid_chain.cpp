// Grid triangle chains: reconstruction, the bit format and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "tesk/tesk_grid_chain.h"
#include "tesk_test_util.h"

using tesk_test::unpack;

namespace {

// Frees the set through grid_chain_free when the guard leaves scope, so an ASSERT that returns
// early from a test does not leak the writer or reader set.
struct SetGuard {
    GRID_CHAIN_SET* s = nullptr;
    ~SetGuard() { grid_chain_free(&s); }
};

// Releases encoder output with std::free, so these tests rely on grid_chains_encode handing back a
// buffer from the malloc family.
struct BytesGuard {
    uint8_t* p = nullptr;
    ~BytesGuard() { std::free(p); }
};

// Builds a zeroed chain of n points. Only points from the third on have a step, so n = 5 gets 3
// steps, while n of 1 or 2 leaves steps null. Zeroed steps start with every flag at 0, same_edge
// included.
GRID_CHAIN* make_chain(int n) {
    auto* c = static_cast<GRID_CHAIN*>(std::calloc(1, sizeof(GRID_CHAIN)));
    c->n = n;
    if (n > 2)
        c->steps = static_cast<GRID_CHAIN_STEP*>(std::calloc(static_cast<size_t>(n - 2), sizeof(GRID_CHAIN_STEP)));
    return c;
}

// Zeroed set with hdr_c 2. The chain pointer array gets nchains + 1 null slots, so even nchains =
// 0 yields a non-null array.
GRID_CHAIN_SET* make_set(double res, int nchains) {
    auto* s = static_cast<GRID_CHAIN_SET*>(std::calloc(1, sizeof(GRID_CHAIN_SET)));
    s->hdr_c = 2;
    s->resolution = res;
    s->nchains = nchains;
    s->chains = static_cast<GRID_CHAIN**>(std::calloc(static_cast<size_t>(nchains) + 1, sizeof(GRID_CHAIN*)));
    return s;
}

// A chain of n points built like a producer would: every point on a queued
// edge from side codes of up to a third of the edge.
GRID_CHAIN* random_chain(int n, std::mt19937& rng) {
    GRID_CHAIN* c = make_chain(n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The second point lies 0.5 from the first along the first coordinate, with a small random
    // offset in the second, so the first edge never has zero length.
    c->p0[0] = 35.0 + u(rng);
    c->p0[1] = 139.0 + u(rng);
    c->p1[0] = c->p0[0] + 0.5;
    c->p1[1] = c->p0[1] + 0.1 * u(rng);
    c->rms = 0.05;
    // pts mirrors every point by index so that any queued edge can be measured. queue holds edges
    // as index pairs and is seeded with the edge from point 0 to point 1. cur indexes the edge the
    // current step builds on.
    std::vector<std::vector<double>> pts = {{c->p0[0], c->p0[1]}, {c->p1[0], c->p1[1]}};
    std::vector<std::pair<int, int>> queue = {{0, 1}};
    size_t cur = 0;
    for (int m = 2; m < n; ++m) {
        GRID_CHAIN_STEP& s = c->steps[m - 2];
        // The whole || chain feeds the ?:, so same_edge is forced to 1 on the first step and
        // whenever no later edge is queued. Otherwise the step stays on the current edge one time
        // in three. rng() is not drawn on the first step.
        s.same_edge = m == 2 || (rng() % 3 == 0) || cur + 1 >= queue.size() ? 1 : 0;
        if (!s.same_edge) ++cur;
        s.left = static_cast<int>(rng() & 1);
        s.more_first = static_cast<int>(rng() & 1);
        s.more_second = 1;  // keeps an edge for every later point
        // Codes are scaled by the length d of edge (a, b), so diff stays within 0.3 d and excess
        // within 0.2 d. The side passed is +1 when left is set and -1 otherwise.
        const auto [a, b] = queue[cur];
        const double d = std::hypot(pts[b][0] - pts[a][0], pts[b][1] - pts[a][1]);
        double p[3] = {};
        EXPECT_EQ(
            grid_third_point(pts[a].data(), pts[b].data(), p, s.left ? 1 : -1, 0.3 * d * u(rng), 0.2 * d * u(rng)), 0);
        s.point[0] = p[0];
        s.point[1] = p[1];
        pts.push_back({p[0], p[1]});
        // Queues the new edges with their direction kept. On the left side the optional (a, m)
        // comes before (m, b); on the right side the optional (b, m) comes before (m, a). Because
        // more_second is always 1, the second edge is always queued.
        if (s.left) {
            if (s.more_first) queue.push_back({a, m});
            queue.push_back({m, b});
        } else {
            if (s.more_first) queue.push_back({b, m});
            queue.push_back({m, a});
        }
    }
    return c;
}

// Maps a point index to where the writer keeps it: indexes 0 and 1 are p0 and p1, and k from 2 on
// is steps[k - 2], so k = 4 reads steps[2].point.
const double* writer_point(const GRID_CHAIN* c, int k) {
    return k == 0 ? c->p0 : k == 1 ? c->p1 : c->steps[k - 2].point;
}

}  // namespace

TEST(GridChain, ThirdPointAndSideCodes) {
    const double a[2] = {0, 0}, b[2] = {1, 0};
    struct Case {
        int s;
        double x, y;
    };
    // With zero diff and excess, the third point is the equilateral apex over the unit edge, at x
    // = 0.5 and height sqrt(0.75) ≈ 0.866. Side +1 puts it below the edge and -1 above.
    for (const Case k : {Case{+1, 0.5, -std::sqrt(0.75)}, Case{-1, 0.5, std::sqrt(0.75)}}) {
        double n[3] = {0, 0, 7};
        ASSERT_EQ(grid_third_point(a, b, n, k.s, 0, 0), 0);
        EXPECT_NEAR(n[0], k.x, 1e-12);
        EXPECT_NEAR(n[1], k.y, 1e-12);
        EXPECT_EQ(n[2], 7);  // the third coordinate is left alone
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-2, 2);
    for (int i = 0; i < 200; ++i) {
        const double p[2] = {u(rng), u(rng)}, q[2] = {u(rng), u(rng)}, n[2] = {u(rng), u(rng)};
        // side is the cross product of p→q with p→n, negative when n lies clockwise of the edge;
        // the first cases show that this side takes code +1. The codes grid_side_codes derives
        // must then rebuild n to within 1e-8.
        const double side = (q[0] - p[0]) * (n[1] - p[1]) - (q[1] - p[1]) * (n[0] - p[0]);
        double diff, excess, back[3];
        grid_side_codes(p, q, n, &diff, &excess);
        ASSERT_EQ(grid_third_point(p, q, back, side < 0 ? 1 : -1, diff, excess), 0);
        EXPECT_NEAR(back[0], n[0], 1e-8);
        EXPECT_NEAR(back[1], n[1], 1e-8);
    }
    // Codes without a triangle of positive sides give no point, never NaN.
    double n[3] = {9, 9, 9};
    // A zero-length edge and two code pairs that allow no triangle all return -1. n[0] still
    // holding 9 shows that a failed call writes nothing.
    EXPECT_EQ(grid_third_point(a, a, n, 1, 0, 0), -1);
    EXPECT_EQ(grid_third_point(a, b, n, 1, 0, -1.5), -1);
    EXPECT_EQ(grid_third_point(a, b, n, 1, 5, 0), -1);
    EXPECT_EQ(n[0], 9);
    ASSERT_EQ(grid_third_point(a, b, n, 1, 0, 1e3), 0);  // far beyond the edge: the cosine is clamped
    EXPECT_TRUE(std::isfinite(n[0]) && std::isfinite(n[1]));
}

TEST(GridChain, ResolutionClassesAndFirstPointRounding) {
    struct Case {
        double res;
        const char* bits;  // resolution class and mantissa
    };
    // In each 12-bit field the first two bits give the class and the other ten the mantissa. 0.001
    // and 0.5 share class 01 with mantissas 1 and 500, so class 01 counts thousandths, while 999.9
    // is written as 1000 in class 10.
    const Case cases[] = {{0.001, "01 0000000001"},
                          {1000.0, "11 0000000001"},
                          {999.9, "10 1111101000"},
                          {0.5, "01 0111110100"},
                          {1e-6, "00 0000000001"}};
    for (const Case& k : cases) {
        SetGuard s;
        s.s = make_set(k.res, 0);
        BytesGuard out;
        // Even a set without chains encodes to at least one byte, and its first 18 bits are
        // checked.
        ASSERT_GT(grid_chains_encode(s.s, 0, nullptr, &out.p), 0);
        EXPECT_EQ(unpack(out.p, 18), std::string("000010") + tesk_test::strip(k.bits)) << k.res;
    }
    SetGuard s;
    s.s = make_set(0.001, 1);
    s.s->chains[0] = make_chain(1);
    // Puts the first point at -0.7 and +0.7 resolution steps. The expectations below fix that
    // these come back as 0 and as one step (0.001).
    s.s->chains[0]->p0[0] = -0.7 * 0.001;
    s.s->chains[0]->p0[1] = 0.7 * 0.001;
    BytesGuard out;
    // The extra byte 5, passed with 3, must come back unchanged through the decoder's copy
    // argument.
    const int bytes = grid_chains_encode(s.s, 3, reinterpret_cast<const uint8_t*>("\x05"), &out.p);
    ASSERT_GT(bytes, 0);
    uint8_t copy = 0;
    SetGuard r;
    // A successful decode returns one more than the encoded byte count, as every decode check in
    // these tests expects.
    ASSERT_EQ(grid_chains_decode(&r.s, 3, &copy, bytes, out.p), bytes + 1);
    EXPECT_EQ(copy, 5);
    ASSERT_EQ(r.s->nchains, 1);
    EXPECT_EQ(r.s->chains[0]->p0[0], 0.0);
    EXPECT_EQ(r.s->chains[0]->p0[1], 0.001);
    EXPECT_EQ(r.s->hdr_c, 2);
    EXPECT_EQ(r.s->npoints, 1);
}

TEST(GridChain, RoundTripChainsOfOneToThreeHundredPoints) {
    std::mt19937 rng(28);
    // The sizes cover chains without steps (1 and 2 points), a single step (3), and long chains
    // whose steps draw on many queued edges.
    const int sizes[] = {1, 2, 3, 4, 5, 17, 64, 300};
    for (double res : {0.001, 1e-5, 0.01}) {
        SCOPED_TRACE(res);
        SetGuard w;
        w.s = make_set(res, static_cast<int>(std::size(sizes)));
        for (size_t i = 0; i < std::size(sizes); ++i) w.s->chains[i] = random_chain(sizes[i], rng);
        if (res == 0.01)  // side codes of many steps: escapes
            for (size_t i = 0; i < std::size(sizes); ++i) w.s->chains[i]->rms = 0.02;
        BytesGuard out;
        const int bytes = grid_chains_encode(w.s, 0, nullptr, &out.p);
        ASSERT_GT(bytes, 0);
        SetGuard r;
        ASSERT_EQ(grid_chains_decode(&r.s, 0, nullptr, bytes, out.p), bytes + 1);
        ASSERT_EQ(r.s->nchains, w.s->nchains);
        EXPECT_EQ(r.s->resolution, res);
        // k runs over all chains together, because the decoded set keeps one flat points array
        // with three doubles per point and the third always 0.
        int k = 0;
        for (int c = 0; c < r.s->nchains; ++c) {
            const GRID_CHAIN* wc = w.s->chains[c];
            ASSERT_EQ(r.s->chains[c]->n, wc->n);
            double* pts = nullptr;
            // grid_chain_points hands back a per-chain array of three doubles per point, which the
            // test frees.
            ASSERT_EQ(grid_chain_points(r.s->chains[c], &pts), 0);
            for (int m = 0; m < wc->n; ++m, ++k) {
                const double* p = writer_point(wc, m);
                // The writer chain is read only after grid_chains_encode has run, and its points
                // must equal the decoded ones bit for bit, not just to within the resolution.
                EXPECT_EQ(r.s->points[3 * k], p[0]) << c << " " << m;
                EXPECT_EQ(r.s->points[3 * k + 1], p[1]) << c << " " << m;
                EXPECT_EQ(r.s->points[3 * k + 2], 0.0);
                EXPECT_EQ(pts[3 * m], p[0]);
                EXPECT_EQ(pts[3 * m + 1], p[1]);
            }
            std::free(pts);
            if (wc->n > 2) {
                // A decoded first step always reports same_edge, matching what random_chain
                // forces.
                EXPECT_EQ(r.s->chains[c]->steps[0].same_edge, 1);
            }
        }
        EXPECT_EQ(r.s->npoints, k);
        // Cut at every byte: a clean failure and nothing returned.
        for (int cut = 0; res == 0.001 && cut < bytes; ++cut) {
            std::vector<uint8_t> in(out.p, out.p + cut);
            GRID_CHAIN_SET* t = nullptr;
            ASSERT_EQ(grid_chains_decode(&t, 0, nullptr, cut, in.data()), -1) << cut;
            ASSERT_EQ(t, nullptr);
        }
    }
}

TEST(GridChain, ShortChainsCodeNoPrefixFields) {
    struct Case {
        int n;
        int bits;  // chain bits after the 40-bit set header with w0 = 2
    };
    // The expected sizes round the header plus the chain bits up to whole bytes. One point gives
    // 40 + 20 = 60 bits, or 8 bytes; two points give 40 + 30 = 70 bits, or 9 bytes.
    for (const Case k : {Case{1, 16 + 4}, Case{2, 16 + 4 + 6 + 2 * 2}}) {
        SetGuard s;
        s.s = make_set(1.0, 1);
        s.s->chains[0] = make_chain(k.n);
        // Gives the second point a distance of 1 from the first.
        s.s->chains[0]->p1[0] = 1.0;
        BytesGuard out;
        const int bytes = grid_chains_encode(s.s, 0, nullptr, &out.p);
        EXPECT_EQ(bytes, (40 + k.bits + 7) / 8) << k.n;
        SetGuard r;
        ASSERT_EQ(grid_chains_decode(&r.s, 0, nullptr, bytes, out.p), bytes + 1);
        EXPECT_EQ(r.s->npoints, k.n);
    }
    // A first step that asks for a next edge before any was queued is refused.
    SetGuard s;
    s.s = make_set(1.0, 1);
    // This chain has three points, and its only step has same_edge 0. Only the edge from point 0
    // to point 1 is queued, so there is no next edge and the encoder returns -1.
    GRID_CHAIN* c = s.s->chains[0] = make_chain(3);
    c->p1[0] = 4.0;
    c->steps[0].point[0] = 2.0;
    c->steps[0].point[1] = 3.0;
    BytesGuard out;
    c->steps[0].same_edge = 0;
    EXPECT_EQ(grid_chains_encode(s.s, 0, nullptr, &out.p), -1);
}
