// Grid chain builder: grouping, first triangle, front growth and chain order;
// the producer's conversion of chains into grid definition rows.
#include "tesk_encoder/grid_chain_build.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "gnss_base/gnss_consts.h"
#include "grid_groups.h"
#include "tesk/tesk_named_pos.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"

namespace {

// Builds triangle chains over groups of nearby points and converts them into grid definition rows.
// ChainBuilder seeds each group with the closest free pair and picks the group's cheapest first
// triangle. It then keeps attaching the point whose triangle on some front line is nearest to
// equilateral, recording which line each point hangs on. A breadth-first walk over those lines
// fixes the chain order and each step's side codes. The producer replays that order with RowQueue
// and chooses whole-step codes against the points a reader rebuilds.
constexpr double kTwoPi = 2.0 * GNSS_PI;
constexpr double kSin60 = 0.8660254037844386;
// Row point counts are stored in a uint8_t.
constexpr int kMaxRowPoints = 255;
constexpr double kMaxStepError = 3.0;  // in resolution steps

// A directed front line between two points; count is how many points were placed on it, and parent
// is the front index of the line it was made from (-1 for the first).
struct FrontEdge {
    int a;
    int b;
    int count;
    int parent;
};

// Builds the chain sets of the groups one after the other.
class ChainBuilder {
public:
    ChainBuilder(int n, const double* pts, GRID_CHAIN_SET* set, double max_dist)
        : n_(n), pts_(pts), set_(set), max_(max_dist) {}

    // 0, 100 (memory) or -1 (a guard).
    int run(int spherical) {
        // One slot per pair including i == j, n (n + 1) / 2 in all, matching grid_pair_index.
        const size_t pairs = static_cast<size_t>(n_) * (static_cast<size_t>(n_) + 1) / 2;
        D_.resize(pairs);
        AZ_.resize(pairs);
        AZR_.resize(pairs);
        group_.assign(static_cast<size_t>(n_), 0);
        in_chain_.assign(static_cast<size_t>(n_), 0);
        base_.assign(static_cast<size_t>(n_), -1);
        first_new_.assign(static_cast<size_t>(n_), -1);
        second_new_.assign(static_cast<size_t>(n_), -1);
        // A group of s points makes 3 + 2 (s - 3) = 2 s - 3 front lines, which stays under the
        // reserved 2 n + 1.
        front_.reserve(static_cast<size_t>(2 * n_ + 1));
        cand_.reserve(static_cast<size_t>(2 * n_ + 1));
        cand_cost_.reserve(static_cast<size_t>(2 * n_ + 1));
        grid_fill_matrices(n_, pts_, spherical, D_.data(), AZ_.data(), AZR_.data());
        // Group numbers start at 1 because 0 in group_ marks a point without a group; each group's
        // chain is built before the next group is chosen.
        for (int g = 1;; ++g) {
            std::vector<int> members;
            if (!next_group(g, &members)) return 0;
            const int rc = build_chain(members);
            if (rc) return rc;
        }
    }

private:
    double d(int i, int j) const { return D_[static_cast<size_t>(grid_pair_index(i, j))]; }
    double dir(int a, int b) const { return grid_dir(a, b, AZ_.data(), AZR_.data()); }

    // Members of group g in index order; false when every point has a group.
    bool next_group(int g, std::vector<int>* members) {
        int bi = -1, bj = -1;
        double best = 0.0;
        bool any = false;
        for (int i = 0; i < n_; ++i) {
            if (group_[i]) continue;
            any = true;
            for (int j = i + 1; j < n_; ++j) {
                if (group_[j]) continue;
                // Finds the closest pair of points still without a group; the strict < keeps the
                // first pair in index order when distances tie.
                if (bi < 0 || d(i, j) < best) {
                    bi = i;
                    bj = j;
                    best = d(i, j);
                }
            }
        }
        if (!any) return false;
        // A closest pair farther apart than max_dist, or a single free point left (bi < 0), makes
        // a one-point group of the lowest free index; for example, free points 0 and 1 at distance
        // 5 with max_dist 3 give group g = {0}.
        if (bi >= 0 && best <= max_) {
            group_[bi] = group_[bj] = g;
            members->assign({bi, bj});
            // grid_grow_group adds further free points to group g; the sort restores index order
            // for the builder.
            tesk_encoder_detail::grid_grow_group(n_, D_.data(), max_, g, group_, *members);
            std::sort(members->begin(), members->end());
        } else {
            for (int i = 0; i < n_; ++i)
                if (!group_[i]) {
                    group_[i] = g;
                    members->assign({i});
                    break;
                }
        }
        return true;
    }

    bool append(GRID_CHAIN* c) {
        // Grows the chain pointer array by one; when realloc fails the old array stays in the set
        // and the caller frees the chain.
        auto** p = static_cast<GRID_CHAIN**>(
            std::realloc(set_->chains, (static_cast<size_t>(set_->nchains) + 1) * sizeof(GRID_CHAIN*)));
        if (!p) return false;
        set_->chains = p;
        set_->chains[set_->nchains++] = c;
        return true;
    }
    void set_point(double* dst, int i) const { std::memcpy(dst, pts_ + 3 * i, 3 * sizeof(double)); }
    // index_list has n slots, allocated in grid_chains_build, and receives point indices in chain
    // order.
    void note_index(int i) { set_->index_list[set_->npoints++] = i; }

    // Point of the group outside the chain with the smallest cost on edge e.
    void candidate(const std::vector<int>& members, size_t e) {
        // -1 marks a line with no free member left; ties keep the member met first.
        cand_[e] = -1;
        cand_cost_[e] = -1.0;
        for (int p : members) {
            if (in_chain_[p]) continue;
            const double c = grid_tri_cost(front_[e].a, front_[e].b, p, D_.data());
            if (cand_[e] < 0 || c < cand_cost_[e]) {
                cand_[e] = p;
                cand_cost_[e] = c;
            }
        }
    }

    // A new line starts with no points on it; its candidate slots are filled by candidate().
    void add_edge(int a, int b, int parent) {
        front_.push_back({a, b, 0, parent});
        cand_.push_back(-1);
        cand_cost_.push_back(-1.0);
    }

    int build_chain(const std::vector<int>& members) {
        const int size = static_cast<int>(members.size());
        // One or two points need no triangle: p0 alone, or p0 and p1 with their difference d1.
        if (size <= 2) {
            GRID_CHAIN* c = grid_chain_new(size);
            if (!c) return 100;
            set_point(c->p0, members[0]);
            note_index(members[0]);
            if (size == 2) {
                set_point(c->p1, members[1]);
                for (int k = 0; k < 3; ++k) c->d1[k] = c->p1[k] - c->p0[k];
                note_index(members[1]);
            }
            if (!append(c)) {
                std::free(c);
                return 100;
            }
            return 0;
        }
        // First triangle: the cheapest triple of short sides.
        const double lim = 2.0 * max_;
        double best = 0.0;
        int v = -1, u = -1, w = -1;
        for (int x = 0; x < size; ++x)
            for (int y = x + 1; y < size; ++y) {
                const int i = members[x], j = members[y];
                // Only triples whose three sides are at most twice max_dist qualify, and the
                // negated tests also skip NaN lengths. grid_tri_best_order picks which side is the
                // base, the cheapest triple of the group wins, and the first one wins on ties.
                if (!(d(i, j) <= lim)) continue;
                for (int z = y + 1; z < size; ++z) {
                    const int k = members[z];
                    if (!(d(i, k) <= lim) || !(d(j, k) <= lim)) continue;
                    int f, s, a;
                    const double c = grid_tri_best_order(i, j, k, D_.data(), &f, &s, &a);
                    if (v < 0 || c < best) {
                        best = c;
                        v = f;
                        u = s;
                        w = a;
                    }
                }
            }
        if (v < 0) {
            std::printf("Fatal No initial Tr found. but should be available\n");
            return -1;
        }
        int X = u, Y = w;
        // Orients the first triangle so that afterwards X lies on the left of v to Y in
        // grid_is_left_side's sense, apart from directions that differ by exactly pi.
        if (!(grid_reduce_angle(dir(v, w) - dir(v, u)) <= GNSS_PI)) {
            X = w;
            Y = u;
        }
        front_.clear();
        cand_.clear();
        cand_cost_.clear();
        add_edge(v, X, -1);
        front_[0].count = 1;
        add_edge(X, Y, 0);
        add_edge(Y, v, 0);
        for (int p : {v, X, Y}) in_chain_[p] = 1;
        base_[Y] = 0;
        first_new_[Y] = 1;
        second_new_[Y] = 2;
        for (size_t e = 0; e < front_.size(); ++e) candidate(members, e);

        // Growth: the cheapest candidate of the whole front.
        for (int placed = 3; placed < size; ++placed) {
            int e = -1;
            for (size_t k = 0; k < front_.size(); ++k)
                if (cand_[k] >= 0 && (e < 0 || cand_cost_[k] < cand_cost_[static_cast<size_t>(e)]))
                    e = static_cast<int>(k);
            if (e < 0) {
                std::printf("Fatal - no more points found, but should be available\n");
                return -1;
            }
            // A and B are copied out before add_edge pushes into front_.
            const int A = front_[static_cast<size_t>(e)].a, B = front_[static_cast<size_t>(e)].b;
            const int N = cand_[static_cast<size_t>(e)];
            const int side = grid_is_left_side(A, B, N, AZ_.data(), AZR_.data());
            base_[N] = e;
            ++front_[static_cast<size_t>(e)].count;
            first_new_[N] = static_cast<int>(front_.size());
            second_new_[N] = first_new_[N] + 1;
            // New lines keep the base's sense: on the left N gets (A, N) and (N, B), on the right
            // (B, N) and (N, A), so the first new line always ends at N.
            if (side) {
                add_edge(A, N, e);
                add_edge(N, B, e);
            } else {
                add_edge(B, N, e);
                add_edge(N, A, e);
            }
            in_chain_[N] = 1;
            // Only the two new lines and the lines whose candidate was N need a new search; every
            // other candidate is still free and still the cheapest.
            candidate(members, front_.size() - 2);
            candidate(members, front_.size() - 1);
            for (size_t k = 0; k + 2 < front_.size(); ++k)
                if (cand_[k] == N) candidate(members, k);
        }

        // Chain order: breadth first over the edges, pairs with more points
        // hanging on their edges first among those of one edge.
        std::vector<int> list = {0};
        // list holds front indices in visit order. For each listed line, pairs receives the two
        // new lines of every point based on it, so pairs ends up in the order the steps are
        // written.
        std::vector<std::pair<int, int>> pairs;
        for (size_t l = 0; l < list.size(); ++l) {
            const size_t from = pairs.size();
            for (int p : members)
                if (base_[p] == list[l]) pairs.emplace_back(first_new_[p], second_new_[p]);
            auto weight = [&](const std::pair<int, int>& q) {
                return front_[static_cast<size_t>(q.first)].count + front_[static_cast<size_t>(q.second)].count;
            };
            // Orders one line's pairs by descending weight, the number of points later hung on
            // both of their lines.
            for (size_t s = from; s < pairs.size(); ++s)
                for (size_t t = s + 1; t < pairs.size(); ++t)
                    if (weight(pairs[s]) < weight(pairs[t])) std::swap(pairs[s], pairs[t]);
            for (size_t s = from; s < pairs.size(); ++s) {
                list.push_back(pairs[s].first);
                list.push_back(pairs[s].second);
            }
        }

        GRID_CHAIN* c = grid_chain_new(size);
        if (!c) return 100;
        set_point(c->p0, v);
        set_point(c->p1, X);
        for (int k = 0; k < 3; ++k) c->d1[k] = c->p1[k] - c->p0[k];
        note_index(v);
        note_index(X);
        size_t entry = 0;
        int remaining = front_[0].count;
        double sum2 = 0.0;
        for (int m = 2; m < size; ++m) {
            GRID_CHAIN_STEP& st = c->steps[m - 2];
            if (remaining > 0) {
                st.same_edge = 1;
            } else {
                // Moves to the next listed line that carries points; the reader's queue skips
                // lines with count 0 as well.
                do ++entry;
                while (entry < list.size() && front_[static_cast<size_t>(list[entry])].count <= 0);
                if (entry >= list.size()) {  // the counts always cover the pairs
                    std::free(c->steps);
                    std::free(c);
                    std::printf("Fatal - no more points found, but should be available\n");
                    return -1;
                }
                st.same_edge = 0;
                remaining = front_[static_cast<size_t>(list[entry])].count;
            }
            --remaining;
            const FrontEdge& be = front_[static_cast<size_t>(list[entry])];
            // pairs[m - 2] belongs to a point based on list[entry], because both follow list order
            // and each line's count equals its number of pairs.
            const auto& pr = pairs[static_cast<size_t>(m - 2)];
            const FrontEdge& f1 = front_[static_cast<size_t>(pr.first)];
            // The first new line ends at the new point on either side.
            const int N = f1.b;
            // Left when the first new line starts at the base's a, that is (A, N) rather than (B,
            // N).
            st.left = be.a == f1.a ? 1 : 0;
            // Example: ab = 1, ac = 1, bc = 1.2 gives diff 0.2 and excess 0.1.
            grid_tri_codes(be.a, be.b, N, D_.data(), &st.diff, &st.excess);
            // The counts are stored as they are; the producer only tests them for nonzero.
            st.more_first = f1.count;
            st.more_second = front_[static_cast<size_t>(pr.second)].count;
            set_point(st.point, N);
            note_index(N);
            sum2 += st.diff * st.diff + st.excess * st.excess;
        }
        // Root mean square over the 2 (size - 2) codes; the single step above alone would give
        // sqrt(0.05 / 2) ≈ 0.158.
        c->rms = std::sqrt(sum2 / (2.0 * (size - 2)));
        if (!append(c)) {
            std::free(c->steps);
            std::free(c);
            return 100;
        }
        return 0;
    }

    int n_;
    const double* pts_;
    GRID_CHAIN_SET* set_;
    double max_;
    std::vector<double> D_, AZ_, AZR_;
    std::vector<int> group_, in_chain_, base_, first_new_, second_new_;
    std::vector<FrontEdge> front_;
    std::vector<int> cand_;
    std::vector<double> cand_cost_;
};

}  // namespace

// fmod keeps the sign of a, so negative results are shifted up by 2 pi, and a tiny negative that
// rounds to exactly 2 pi becomes 0. Example: -pi/2 gives 3 pi/2; non-finite input gives 0.
double grid_reduce_angle(double a) {
    if (!std::isfinite(a)) return 0.0;
    double r = std::fmod(a, kTwoPi);
    if (r < 0.0) r += kTwoPi;
    return r >= kTwoPi ? 0.0 : r;
}

// Only pairs i < j are filled and the diagonal slots are not written. In the plane, directions are
// atan2 angles from the first axis, and the reverse direction is AZ + pi without reduction.
void grid_fill_matrices(int n, const double* points, int spherical, double* D, double* AZ, double* AZR) {
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) {
            const double* p = points + 3 * i;
            const double* q = points + 3 * j;
            const int64_t k = grid_pair_index(i, j);
            if (spherical) {
                D[k] = grid_sph_dist_az(p, q, &AZ[k], &AZR[k]);
            } else {
                const double dx = q[0] - p[0], dy = q[1] - p[1];
                D[k] = std::sqrt(dx * dx + dy * dy);
                AZ[k] = std::atan2(dy, dx);
                AZR[k] = AZ[k] + GNSS_PI;
            }
        }
}

// Central angle from the spherical law of cosines, clamped because rounding can push the cosine
// past ±1. The azimuths are the standard forward azimuths, measured from north towards increasing
// longitude, built from sine and cosine parts divided by sin d.
double grid_sph_dist_az(const double* p, const double* q, double* az_pq, double* az_qp) {
    const double dl = q[1] - p[1];
    const double c = std::sin(p[0]) * std::sin(q[0]) + std::cos(p[0]) * std::cos(q[0]) * std::cos(dl);
    const double d = std::acos(std::clamp(c, -1.0, 1.0));
    const double sd = std::sin(d);
    // Coincident or antipodal points have no direction.
    if (!(sd > 0.0) || !std::isfinite(sd)) {
        if (az_pq) *az_pq = 0.0;
        if (az_qp) *az_qp = 0.0;
        return std::isfinite(d) ? d : 0.0;
    }
    if (az_pq)
        *az_pq = std::atan2(std::sin(dl) * std::cos(q[0]) / sd,
                            (std::sin(q[0]) - std::sin(p[0]) * std::cos(d)) / (std::cos(p[0]) * sd));
    if (az_qp)
        *az_qp = std::atan2(-std::sin(dl) * std::cos(p[0]) / sd,
                            (std::sin(p[0]) - std::sin(q[0]) * std::cos(d)) / (std::cos(q[0]) * sd));
    return d;
}

// Zero for an equilateral triangle: ac = bc = ab = 1 costs 0, while ac = 1, bc = 1.2, ab = 1 costs
// |1.1 - 1| + 0.2 = 0.3.
double grid_tri_cost(int a, int b, int c, const double* D) {
    const double ac = grid_pair_dist(a, c, D), bc = grid_pair_dist(b, c, D), ab = grid_pair_dist(a, b, D);
    return std::fabs((ac + bc) / 2.0 - ab) + std::fabs(ac - bc);
}

// diff and excess are the two terms of grid_tri_cost before their magnitudes are taken.
void grid_tri_codes(int a, int b, int c, const double* D, double* diff, double* excess) {
    const double ac = grid_pair_dist(a, c, D), bc = grid_pair_dist(b, c, D), ab = grid_pair_dist(a, b, D);
    *diff = bc - ac;
    *excess = (ac + bc) / 2.0 - ab;
}

// Ties go to the earlier order: base (a, b), then (a, c), then (b, c).
double grid_tri_best_order(int a, int b, int c, const double* D, int* first, int* second, int* apex) {
    const double c1 = grid_tri_cost(a, b, c, D), c2 = grid_tri_cost(a, c, b, D), c3 = grid_tri_cost(b, c, a, D);
    if (c1 <= c2 && c1 <= c3) {
        *first = a, *second = b, *apex = c;
        return c1;
    }
    if (c2 <= c3) {
        *first = a, *second = c, *apex = b;
        return c2;
    }
    *first = b, *second = c, *apex = a;
    return c3;
}

int grid_is_left_side(int a, int b, int c, const double* AZ, const double* AZR) {
    return grid_reduce_angle(grid_dir(a, b, AZ, AZR) - grid_dir(a, c, AZ, AZR)) < GNSS_PI ? 1 : 0;
}

// beta is the angle at b, found with the half-angle formula; the max(0, ...) guards keep rounding
// from giving a root of a negative. c lies at distance e from b at angle beta off the line to a,
// and u and v are its offsets from the apex (f / 2, sin 60 f). An equilateral triangle gives beta
// = 60 degrees and u = v = 0.
void grid_equi_codes(int a, int b, int c, const double* D, double* u, double* v) {
    const double f = grid_pair_dist(a, b, D), e = grid_pair_dist(b, c, D), d = grid_pair_dist(a, c, D);
    const double s = (d + e + f) / 2.0;
    const double beta =
        2.0 * std::atan2(std::sqrt(std::max(0.0, (s - e) * (s - f))), std::sqrt(std::max(0.0, (s - d) * s)));
    *u = e * std::cos(beta) - 0.5 * f;
    *v = e * std::sin(beta) - kSin60 * f;
}

// Rebuilds in the plane from q: alpha points from q to p, (x, y) is the apex plus the offsets, and
// s = ±1 chooses the side. Example: p = (1, 0), q = (0, 0), u = v = 0 gives (0.5, -0.866) for s =
// 1 and (0.5, 0.866) for s = -1. out[2] is not written.
void grid_equi_point(const double* p, const double* q, double* out, int s, double u, double v) {
    const double e = std::hypot(p[0] - q[0], p[1] - q[1]);
    const double alpha = std::atan2(p[1] - q[1], p[0] - q[0]);
    const double x = u + 0.5 * e, y = kSin60 * e + v;
    const double h = std::atan2(y, x), r = std::sqrt(x * x + y * y);
    out[0] = q[0] + r * std::cos(alpha - s * h);
    out[1] = q[1] + r * std::sin(alpha - s * h);
}

int grid_chains_build(int n, const double* points, int spherical, GRID_CHAIN_SET** out, double resolution,
                      double max_dist) {
    // out is cleared before any allocation, so it stays null on every failure.
    if (!out) return -1;
    *out = nullptr;
    auto* set = static_cast<GRID_CHAIN_SET*>(std::calloc(1, sizeof(GRID_CHAIN_SET)));
    if (!set) return 100;
    set->hdr_c = 2;
    set->resolution = resolution;
    // With no points the zeroed set is still returned, along with 0.
    if (n < 1 || !points) {
        *out = set;
        return 0;
    }
    set->index_list = static_cast<int*>(std::calloc(static_cast<size_t>(n), sizeof(int)));
    int rc = set->index_list ? 0 : 100;
    if (rc == 0) {
        // The builder's vector allocations throw on failure; both allocation exceptions become the
        // code 100.
        try {
            ChainBuilder b(n, points, set, max_dist);
            rc = b.run(spherical);
        } catch (const std::bad_alloc&) {
            rc = 100;
        } catch (const std::length_error&) {
            rc = 100;
        }
    }
    // A failed build releases the partly filled set, with every chain already appended, through
    // grid_chain_free.
    if (rc) {
        grid_chain_free(&set);
        return rc;
    }
    *out = set;
    return 0;
}

// ------------------------------------------------------------------ producer

namespace {

// Edge queue of one row, as the readers follow it.
struct RowQueue {
    // Edges are pairs of row point indices, and the first two points (0, 1) form the first edge;
    // current starts on it, so the first step's same_edge keeps it.
    std::vector<std::pair<int, int>> edges{{0, 1}};
    size_t current = 0;
    // same_edge 0 moves to the next queued edge; the call returns false when the queue is
    // exhausted.
    bool edge_for(int same_edge, int* a, int* b) {
        if (!same_edge) ++current;
        if (current >= edges.size()) return false;
        *a = edges[current].first;
        *b = edges[current].second;
        return true;
    }
    // Mirrors the builder's orientation of new lines and queues only the lines flagged as carrying
    // further points, the same lines the builder's walk visits.
    void add(int a, int b, int m, const GRID_CHAIN_STEP& st) {
        if (st.left) {
            if (st.more_first) edges.emplace_back(a, m);
            if (st.more_second) edges.emplace_back(m, b);
        } else {
            if (st.more_first) edges.emplace_back(b, m);
            if (st.more_second) edges.emplace_back(m, a);
        }
    }
};

// Whole-step side codes of N on (A, B) whose rebuilt point lies closest to N.
bool best_codes(const double* a, const double* b, const double* n, int left, double res, double* diff, double* excess,
                double* rebuilt) {
    double d0, e0;
    // grid_side_codes gives the exact codes. Each code's two neighbouring whole steps, four
    // combinations in all, are rebuilt with grid_third_point, and the one landing nearest N in the
    // plane wins. Example: res = 1e-6 and d0 = 2.4e-6 try 2e-6 and 3e-6.
    grid_side_codes(a, b, n, &d0, &e0);
    const double fd = std::floor(d0 / res), fe = std::floor(e0 / res);
    bool found = false;
    double best = 0.0;
    for (double qd : {fd, fd + 1.0})
        for (double qe : {fe, fe + 1.0}) {
            double p[3] = {0.0, 0.0, 0.0};
            // A combination that the rebuild rejects with a nonzero result is skipped.
            if (grid_third_point(a, b, p, left ? 1 : -1, qd * res, qe * res) != 0) continue;
            const double err = std::hypot(p[0] - n[0], p[1] - n[1]);
            if (!found || err < best) {
                found = true;
                best = err;
                *diff = qd * res;
                *excess = qe * res;
                rebuilt[0] = p[0];
                rebuilt[1] = p[1];
            }
        }
    // A point the codes cannot place near enough is refused, never moved.
    return found && best <= kMaxStepError * res;
}

int chain_to_row(const GRID_CHAIN* c, double res, TESK_GRID_ROW* row) {
    // npoints is a uint8_t, so longer chains are refused.
    if (!c || c->n < 1 || c->n > kMaxRowPoints) return TESK_ERR_META_GRID;
    const int n = c->n;
    row->npoints = static_cast<uint8_t>(n);
    row->points = static_cast<TESK_GRID_POINT*>(std::calloc(static_cast<size_t>(n), sizeof(TESK_GRID_POINT)));
    if (!row->points) return TESK_ERR_NO_MEMORY;
    TESK_GRID_POINT* p = row->points;
    // The first point is quantised directly, and its position is what a reader gets; heights are
    // copied without quantising.
    p[0].diff = tesk_quantize_value(c->p0[0], res);
    p[0].excess = tesk_quantize_value(c->p0[1], res);
    p[0].position[0] = p[0].diff;
    p[0].position[1] = p[0].excess;
    p[0].position[2] = c->p0[2];
    if (n == 1) return 0;
    // The second point's difference is taken from p0's rebuilt position, not its exact one.
    p[1].diff = tesk_quantize_value(c->p1[0] - p[0].position[0], res);
    p[1].excess = tesk_quantize_value(c->p1[1] - p[0].position[1], res);
    p[1].position[0] = p[0].position[0] + p[1].diff;
    p[1].position[1] = p[0].position[1] + p[1].excess;
    p[1].position[2] = c->p1[2];
    RowQueue q;
    for (int m = 2; m < n; ++m) {
        const GRID_CHAIN_STEP& st = c->steps[m - 2];
        int a = 0, b = 0;
        if (!q.edge_for(st.same_edge, &a, &b)) return TESK_ERR_META_GRID;
        TESK_GRID_POINT& pm = p[m];
        // Codes of point m are chosen against the rebuilt positions of its edge's points, so each
        // stored position equals what a reader rebuilds.
        if (!best_codes(p[a].position, p[b].position, st.point, st.left, res, &pm.diff, &pm.excess, pm.position))
            return TESK_ERR_META_GRID;
        pm.position[2] = st.point[2];
        pm.same_edge = st.same_edge ? 1 : 0;
        pm.left = st.left ? 1 : 0;
        pm.more_first = st.more_first ? 1 : 0;
        pm.more_second = st.more_second ? 1 : 0;
        q.add(a, b, m, st);
    }
    return 0;
}

}  // namespace

int grid_chains_to_griddef(const GRID_CHAIN_SET* set, double res_rad, int do_height, double res_height_m,
                           TESK_GRID_DEF* def) {
    // At least one chain and a positive resolution are required.
    if (!set || !def || !(res_rad > 0.0) || set->nchains < 1 || !set->chains) return TESK_ERR_META_GRID;
    def->rows = static_cast<TESK_GRID_ROW*>(std::calloc(static_cast<size_t>(set->nchains), sizeof(TESK_GRID_ROW)));
    if (!def->rows) return TESK_ERR_NO_MEMORY;
    // nrows counts every row from the start; when a conversion fails, the rows not yet converted
    // stay zeroed by calloc.
    def->nrows = set->nchains;
    def->res_rad = res_rad;
    def->do_height = do_height ? 1 : 0;
    def->res_height_m = res_height_m;
    for (int r = 0; r < set->nchains; ++r) {
        const int rc = chain_to_row(set->chains[r], res_rad, &def->rows[r]);
        if (rc) return rc;
    }
    if (named_pos_list_new(&def->positions) != 0) return TESK_ERR_NO_MEMORY;
    // Every rebuilt point goes into the position list in row order with an empty name, and npoints
    // takes the list's count.
    for (int r = 0; r < def->nrows; ++r)
        for (int i = 0; i < def->rows[r].npoints; ++i) {
            const double* x = def->rows[r].points[i].position;
            if (named_pos_list_add(def->positions, "", x[0], x[1], x[2]) != 0) return TESK_ERR_NO_MEMORY;
        }
    def->npoints = static_cast<uint16_t>(def->positions->count);
    return 0;
}
