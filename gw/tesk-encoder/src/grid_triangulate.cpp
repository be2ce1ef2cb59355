// Grid front triangulation with point sectors, candidate tests and the
// triangle mesh of a group.
#include "tesk_encoder/grid_triangulate.h"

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
#include "tesk_encoder/grid_chain_build.h"

namespace {

double line_dir_at(const GRID_LINE& l, int point) { return grid_reduce_angle(point == l.a ? l.az_ab : l.az_ba); }

double start_dir(const PSECT* ps, const GRID_LINE* lines, const PSECT_NODE* n) {
    return line_dir_at(lines[n->start_line], ps->point);
}
double end_dir(const PSECT* ps, const GRID_LINE* lines, const PSECT_NODE* n) {
    return line_dir_at(lines[n->end_line], ps->point);
}

// Sector nodes form a circular doubly linked ring, so a lone node links to itself and only head
// and tail need clearing; otherwise the neighbours are joined around n. The node is deleted, so
// callers must re-read any pointer to it.
void unlink_node(PSECT* ps, PSECT_NODE* n) {
    if (ps->count == 1) {
        ps->first = ps->tail = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        if (ps->first == n) ps->first = n->next;
        if (ps->tail == n) ps->tail = n->prev;
    }
    --ps->count;
    delete n;
}

// Inserts a node (s, e) after node at (or as the only node).
void insert_after(PSECT* ps, PSECT_NODE* at, int s, int e) {
    // The node is heap-allocated and belongs to the sector until unlink_node or psect_free_nodes
    // deletes it.
    auto* n = new PSECT_NODE{nullptr, nullptr, s, e};
    // Without an anchor, the node becomes a one-element ring that points to itself in both
    // directions.
    if (!at) {
        n->prev = n->next = n;
        ps->first = ps->tail = n;
    } else {
        n->prev = at;
        n->next = at->next;
        at->next->prev = n;
        at->next = n;
        // Moving the tail when appending after it keeps first through tail in ring order.
        if (ps->tail == at) ps->tail = n;
    }
    ++ps->count;
}

// The full circle is covered when a node starts and ends with the same line.
void close_if_full(PSECT* ps, PSECT_NODE* n) {
    // A node whose start and end line are the same has wrapped all the way round. It is dropped
    // and the sector marked closed. add_psect then refuses an empty closed sector, and the free
    // tests reject every direction.
    if (ps->open && n->start_line == n->end_line) {
        unlink_node(ps, n);
        ps->open = 0;
    }
}

// This is the single exit for sector inconsistencies. run and grid_triangulate_groups pass its
// code up unchanged.
int psect_fatal() {
    std::printf("Fatal error in add_psect\n");
    return GRID_PSECT_FATAL;
}

// Index of the line between i and j, -1 when none.
class LineIndex {
public:
    // n is the key multiplier, so each unordered pair of indices below n gets one key. With n =
    // 10, both (7, 3) and (3, 7) map to 3*10+7 = 37.
    explicit LineIndex(int n) : n_(n) {}
    // Binary search over the keys, which add keeps sorted. It returns the stored line index, or -1
    // when the pair has no line.
    int find(int i, int j) const {
        const auto it = std::lower_bound(keys_.begin(), keys_.end(), key(i, j),
                                         [](const std::pair<int64_t, int>& e, int64_t k) { return e.first < k; });
        return it != keys_.end() && it->first == key(i, j) ? it->second : -1;
    }
    // Inserting at the lower bound keeps the vector sorted for find. Each add shifts the later
    // entries.
    void add(int i, int j, int line) {
        const int64_t k = key(i, j);
        const auto it = std::lower_bound(keys_.begin(), keys_.end(), k,
                                         [](const std::pair<int64_t, int>& e, int64_t v) { return e.first < v; });
        keys_.insert(it, {k, line});
    }

private:
    // The smaller index is always the high part, so the pair order given by the caller does not
    // matter.
    int64_t key(int i, int j) const { return i < j ? int64_t{i} * n_ + j : int64_t{j} * n_ + i; }
    int n_;
    std::vector<std::pair<int64_t, int>> keys_;
};

// The triangulation of all groups; owns its arrays until they are handed out.
class FrontTriangulation {
public:
    // pts is only referenced, not copied, so the points must outlive the triangulation.
    FrontTriangulation(int n, const double* pts, int spherical, double max_dist, double min_angle)
        : n_(n), pts_(pts), spherical_(spherical), max_(max_dist), min_angle_(min_angle), index_(n) {}
    // After hand_out the array pointers are null and std::free does nothing with them. Only arrays
    // that were never handed out, such as after a failed allocate or run, are released here, along
    // with any sector nodes still present.
    ~FrontTriangulation() {
        for (PSECT& p : psect_) psect_free_nodes(&p);
        std::free(D_);
        std::free(AZ_);
        std::free(AZR_);
        std::free(flags_);
    }

    bool allocate() {
        // Packed triangular storage with the diagonal included, since the diagonal flags hold
        // group marks. For n = 4 this is 4*5/2 = 10 entries. calloc zeroes them, so a flag of 0
        // means no line yet.
        const size_t pairs = static_cast<size_t>(n_) * (static_cast<size_t>(n_) + 1) / 2;
        D_ = static_cast<double*>(std::calloc(pairs, sizeof(double)));
        AZ_ = static_cast<double*>(std::calloc(pairs, sizeof(double)));
        AZR_ = static_cast<double*>(std::calloc(pairs, sizeof(double)));
        flags_ = static_cast<int*>(std::calloc(pairs, sizeof(int)));
        // On a partial failure the arrays already allocated stay in the members, and the
        // destructor frees them.
        if (!D_ || !AZ_ || !AZR_ || !flags_) return false;
        psect_.assign(static_cast<size_t>(n_), PSECT{0, nullptr, nullptr, 0, 1});
        // Each sector records its own point so that line_dir_at can pick the direction leaving it.
        for (int i = 0; i < n_; ++i) psect_[static_cast<size_t>(i)].point = i;
        group_.assign(static_cast<size_t>(n_), 0);
        // This is only a hint, and lines_ can still reallocate. That is why code holding
        // references into lines_ re-fetches them after anything that may call new_line.
        lines_.reserve(static_cast<size_t>(3 * n_));
        return true;
    }

    // The number of groups or GRID_PSECT_FATAL.
    int run() {
        // The packed arrays are filled from the points first, because grouping and triangulation
        // only read distances and directions from D_, AZ_ and AZR_.
        grid_fill_matrices(n_, pts_, spherical_, D_, AZ_, AZR_);
        const int ngroups = make_groups();
        // A single point has no pair to start a front from, but it still counts as one group.
        if (n_ != 1) {
            for (int g = 1; g <= ngroups; ++g) {
                // The first negative code (a sector inconsistency) stops the run and leaves later
                // groups untriangulated.
                const int rc = triangulate(g);
                if (rc < 0) return rc;
            }
        }
        return ngroups;
    }

    void hand_out(int** pair_flags, double** D, int* nlines, GRID_LINE** lines, double** AZ, double** AZR) {
        // At least one element is allocated, so the caller gets a non-null buffer even when no
        // line was made. A failed malloc throws before any ownership moves, and the destructor
        // then still frees everything.
        GRID_LINE* out = static_cast<GRID_LINE*>(std::malloc(std::max<size_t>(lines_.size(), 1) * sizeof(GRID_LINE)));
        if (!out) throw std::bad_alloc();
        if (!lines_.empty()) std::memcpy(out, lines_.data(), lines_.size() * sizeof(GRID_LINE));
        *lines = out;
        *nlines = static_cast<int>(lines_.size());
        *pair_flags = flags_;
        *D = D_;
        *AZ = AZ_;
        *AZR = AZR_;
        // The caller now owns these arrays; nulling them keeps the destructor from freeing them.
        flags_ = nullptr;
        D_ = AZ_ = AZR_ = nullptr;
        for (PSECT& p : psect_) {
            // p.first is re-read on each step because unlink_node deletes the node just printed.
            for (PSECT_NODE* nd = p.first; p.count > 0; nd = p.first) {
                std::printf("Freeing PSECT: P: %d N: %d S: %x\n", p.point, p.count,
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(nd)));
                unlink_node(&p, nd);
            }
        }
    }

private:
    double d(int i, int j) const { return grid_pair_dist(i, j, D_); }
    double dir(int a, int b) const { return grid_dir(a, b, AZ_, AZR_); }
    // The reference into the packed flag array lets callers both read and set the mark.
    // Off-diagonal entries become 1 when a line exists, and diagonal entries hold the group that
    // reached the point.
    int& pair_flag(int i, int j) { return flags_[grid_pair_index(i, j)]; }

    // Scans every pair of ungrouped points i < j. The strict comparison keeps the first pair in
    // index order on ties. It returns false when fewer than two points are ungrouped.
    bool closest_ungrouped(int* bi, int* bj) const {
        *bi = *bj = -1;
        double best = 0.0;
        for (int i = 0; i < n_; ++i) {
            if (group_[static_cast<size_t>(i)]) continue;
            for (int j = i + 1; j < n_; ++j) {
                if (group_[static_cast<size_t>(j)]) continue;
                if (*bi < 0 || d(i, j) < best) {
                    *bi = i;
                    *bj = j;
                    best = d(i, j);
                }
            }
        }
        return *bi >= 0;
    }

    int make_groups() {
        int g = 0, total = 0, bi, bj;
        // Because the pair found is the closest among all ungrouped points, once it exceeds max_
        // no other ungrouped pair can be within reach. The remaining points therefore become
        // single-point groups below.
        while (closest_ungrouped(&bi, &bj) && d(bi, bj) <= max_) {
            // Group numbers start at 1, because 0 in group_ means ungrouped.
            ++g;
            std::printf("Group %d Start Points: %d %d Dmin: %lf\n", g, bi, bj, d(bi, bj));
            group_[static_cast<size_t>(bi)] = group_[static_cast<size_t>(bj)] = g;
            std::vector<int> members = {bi, bj};
            tesk_encoder_detail::grid_grow_group(n_, D_, max_, g, group_, members);
            // total counts points placed so far; it is used only for the progress messages.
            total += static_cast<int>(members.size());
            std::printf("Group %d has %d Points Total: %d Points out of %d\n", g, static_cast<int>(members.size()),
                        total, n_);
            std::fflush(stdout);
        }
        // Example: points 0 and 1 are 1 apart, point 2 is 10 from both, and max_ is 5. Group 1
        // becomes {0, 1} and point 2 becomes group 2.
        for (int i = 0; i < n_; ++i)
            if (!group_[static_cast<size_t>(i)]) {
                group_[static_cast<size_t>(i)] = ++g;
                std::printf("Group %d has 1 Points Total: %d Points out of %d\n", g, ++total, n_);
            }
        std::printf("Total Number of groups: %d\n", g);
        return g;
    }

    // ---------------------------------------------------------- open list
    void list_insert(int l) {
        // The open list is linked through the prev and next indices inside lines_ and sorted by
        // ascending length, starting at head_. The <= comparison places a new line after existing
        // lines of equal length, so ties keep insertion order.
        GRID_LINE& x = lines_[static_cast<size_t>(l)];
        int at = head_, before = -1;
        while (at >= 0 && lines_[static_cast<size_t>(at)].length <= x.length) {
            before = at;
            at = lines_[static_cast<size_t>(at)].next;
        }
        x.prev = before;
        x.next = at;
        if (before >= 0)
            lines_[static_cast<size_t>(before)].next = l;
        else
            head_ = l;
        if (at >= 0) lines_[static_cast<size_t>(at)].prev = l;
        x.prev = before;
    }
    void list_remove(int l) {
        GRID_LINE& x = lines_[static_cast<size_t>(l)];
        // A line with no predecessor that is not the head is taken as unlisted and left untouched.
        // Resetting prev and next to -1 below is what makes this test and listed() work.
        if (x.prev >= 0)
            lines_[static_cast<size_t>(x.prev)].next = x.next;
        else if (head_ == l)
            head_ = x.next;
        else
            return;  // not listed
        if (x.next >= 0) lines_[static_cast<size_t>(x.next)].prev = x.prev;
        x.prev = x.next = -1;
    }
    // Relies on every unlisted line having prev set to -1, as new_line and list_remove leave it.
    bool listed(int l) const { return head_ == l || lines_[static_cast<size_t>(l)].prev >= 0; }

    int new_line(int a, int b, int g, double len, double az_ab, double az_ba) {
        GRID_LINE x{a, b, 0, 0, -1, -1, len, az_ab, az_ba, g, -1, -1};
        lines_.push_back(x);
        const int l = static_cast<int>(lines_.size()) - 1;
        // The pair is recorded in the index and flagged so that later candidates reuse this line
        // instead of duplicating it.
        index_.add(a, b, l);
        pair_flag(a, b) = 1;
        return l;
    }

    // ---------------------------------------------------------- one group
    int triangulate(int g) {
        // Members are collected in ascending index order. That order decides ties among candidates
        // in attempt.
        std::vector<int> members;
        for (int i = 0; i < n_; ++i)
            if (group_[static_cast<size_t>(i)] == g) members.push_back(i);
        int bi = -1, bj = -1;
        for (size_t x = 0; x < members.size(); ++x)
            for (size_t y = x + 1; y < members.size(); ++y)
                if (bi < 0 || d(members[x], members[y]) < d(bi, bj)) {
                    bi = members[x];
                    bj = members[y];
                }
        // A single-point group, or a closest pair beyond twice max_, produces no lines for this
        // group.
        if (bi < 0 || !(d(bi, bj) <= 2.0 * max_)) return 0;
        // The diagonal flag marks the point as reached by group g's mesh.
        pair_flag(bi, bi) = g;
        pair_flag(bj, bj) = g;
        std::fprintf(stderr, "Group: %d Imin: %d Jmin %d Dmin %.1lf Out of %d %d %d\n", g, bi, bj, d(bi, bj),
                     static_cast<int>(members.size()), g, g);
        // The open list starts empty for each group; the previous group's leftover entries are
        // unlinked at the end of the last call.
        head_ = -1;
        const int first = new_line(bi, bj, g, d(bi, bj), dir(bi, bj), dir(bj, bi));
        list_insert(first);

        // no_progress starts at -1 and rises after each pass in which every attempt was deferred;
        // it is never reset. attempt keeps deferring invalid candidates while it is below 1. So
        // after the second such pass, invalid sides are force-closed instead of deferred.
        int no_progress = -1, attempts = 0, deferred = 0;
        int cur = head_;
        for (;;) {
            bool restart = false;
            if (cur < 0) {
                restart = true;
            } else {
                GRID_LINE& l = lines_[static_cast<size_t>(cur)];
                const int next = l.next;
                // Lines of another group, or with both sides closed (a boundary -1 counts as
                // closed), are dropped, and the walk restarts from the head.
                if (l.group != g || (l.left_closed && l.right_closed)) {
                    list_remove(cur);
                    restart = true;
                } else {
                    bool visit_deferred = false;
                    // The left side (1) is tried before the right (0). A side that is already
                    // closed, either by a triangle or as a boundary, is skipped.
                    for (int side : {1, 0}) {
                        if ((side ? lines_[static_cast<size_t>(cur)].left_closed
                                  : lines_[static_cast<size_t>(cur)].right_closed) != 0)
                            continue;
                        ++attempts;
                        bool was_deferred = false;
                        const int rc = attempt(cur, side, members, no_progress, &was_deferred);
                        if (rc < 0) return rc;
                        if (was_deferred) {
                            ++deferred;
                            visit_deferred = true;
                        }
                    }
                    // Re-fetched because attempt may push new lines and move lines_.
                    const GRID_LINE& after = lines_[static_cast<size_t>(cur)];
                    if (after.left_closed && after.right_closed) list_remove(cur);
                    // When something was deferred, the walk goes on along the list instead of
                    // restarting. If cur is still listed, its current next is used, which may be a
                    // line just inserted. Otherwise the next saved before the attempts is used.
                    if (visit_deferred) {
                        // A line inserted behind the visited one is taken in turn.
                        cur = listed(cur) ? lines_[static_cast<size_t>(cur)].next : next;
                        continue;
                    }
                    // The list may have changed arbitrarily, so the walk starts over from the
                    // shortest open line.
                    restart = true;
                }
            }
            if (restart) {
                // A pass that reaches a restart without trying any side ends the group. Example:
                // cur runs off the list with no attempt since the last restart.
                if (attempts == 0) break;
                if (deferred == attempts) ++no_progress;
                if (head_ < 0) break;
                attempts = deferred = 0;
                cur = head_;
            }
        }
        while (head_ >= 0) list_remove(head_);
        // Nlines is the total over all groups so far, not just group g.
        std::printf("Group: %d Nlines: %d Nremain: %d\n", g, static_cast<int>(lines_.size()),
                    static_cast<int>(members.size()));
        std::fflush(stdout);
        return 0;
    }

    // Whether an existing line still has open the side a new triangle needs.
    bool side_open(int l, bool left) const {
        // A line that does not exist yet has every side open.
        if (l < 0) return true;
        const GRID_LINE& x = lines_[static_cast<size_t>(l)];
        return (left ? x.left_closed : x.right_closed) == 0;
    }

    // Closes the side of an existing line (or makes the line) for the
    // triangle with apex. num names the line in the messages: negative when
    // the existing line runs from N.
    int close_or_make(int from, int N, int apex, bool left_when_forward, int num, int g, double len, double az_fn,
                      double az_nf) {
        // left_when_forward is the side to close when the line runs from `from`. A line stored the
        // other way, with N as its first point, gets the opposite side. A new line gets that side
        // and the apex, joins the open list, and marks N's diagonal with the group.
        int l = index_.find(from, N);
        if (l < 0) {
            l = new_line(from, N, g, len, az_fn, az_nf);
            GRID_LINE& x = lines_[static_cast<size_t>(l)];
            (left_when_forward ? x.left_closed : x.right_closed) = 1;
            (left_when_forward ? x.left_apex : x.right_apex) = apex;
            list_insert(l);
            pair_flag(N, N) = g;
            return l;
        }
        GRID_LINE& x = lines_[static_cast<size_t>(l)];
        const bool forward = x.a == from;
        const bool left = forward ? left_when_forward : !left_when_forward;
        int& closed = left ? x.left_closed : x.right_closed;
        // The message is informational only; the side is closed and its apex overwritten either
        // way.
        if (closed) std::printf("Error in New Line %d %s\n", forward ? num : -num, left ? "Left" : "Right");
        closed = 1;
        (left ? x.left_apex : x.right_apex) = apex;
        // A line closed on both sides leaves the open list. One still listed with a side open is
        // reported.
        if (x.left_closed && x.right_closed) {
            list_remove(l);
        } else if (listed(l)) {
            std::printf("Invalid line to close %d\n", forward ? num : -num);
        }
        return l;
    }

    // One try of one side of line l: a triangle, a boundary, a deferral or a
    // forced close. Negative only on a sector inconsistency.
    int attempt(int l, int side, const std::vector<int>& members, int no_progress, bool* was_deferred) {
        // The line is taken as a copy, because close_or_make can grow lines_ while this method
        // runs.
        const GRID_LINE line = lines_[static_cast<size_t>(l)];
        const int a = line.a, b = line.b;
        int best = -1;
        double best_angle = 0.0, dan = 0, dbn = 0, az_an = 0, az_bn = 0, az_na = 0, az_nb = 0;
        for (int p : members) {
            if (p == a || p == b) continue;
            double ang, x1, x2, x3, x4, x5, x6;
            // Candidates are limited to twice max_ and to the minimum apex angle. Among those
            // passing, the one with the largest apex angle at the candidate wins, with ties going
            // to the lower index.
            if (!grid_candidate_test(&line, p, D_, AZ_, AZR_, &ang, 2.0 * max_, min_angle_, side, &x1, &x2, &x3, &x4,
                                     &x5, &x6))
                continue;
            if (best < 0 || ang > best_angle) {
                best = p;
                best_angle = ang;
                dan = x1, dbn = x2, az_an = x3, az_bn = x4, az_na = x5, az_nb = x6;
            }
        }
        GRID_LINE& ln = lines_[static_cast<size_t>(l)];
        int& closed = side ? ln.left_closed : ln.right_closed;
        int& apex = side ? ln.left_apex : ln.right_apex;
        // With no candidate the side becomes a boundary: closed = -1 and apex -1. Every closed
        // test treats -1 as closed, and grid_group_triangles uses it to choose the seed apex.
        if (best < 0) {
            closed = -1;
            apex = -1;
            return 0;
        }
        const int N = best;
        const int l_an = index_.find(a, N), l_bn = index_.find(b, N);
        // Sides the triangle needs: on a left try a-N its right side (when it
        // runs from a) and b-N its left side (when it runs from b).
        const bool an_left = side ? false : true, bn_left = side ? true : false;
        // The needed side is flipped when the existing line is stored from N. An occupied side
        // means the triangle would overlap one already built on that line.
        const bool an_ok = l_an < 0 || side_open(l_an, lines_[static_cast<size_t>(l_an)].a == a ? an_left : !an_left);
        const bool bn_ok = l_bn < 0 || side_open(l_bn, lines_[static_cast<size_t>(l_bn)].a == b ? bn_left : !bn_left);
        const PSECT& pa = psect_[static_cast<size_t>(a)];
        const PSECT& pb = psect_[static_cast<size_t>(b)];
        const PSECT& pn = psect_[static_cast<size_t>(N)];
        // The triangle is valid only if N's sector is open, the wedge a-N to a-b is free at a, the
        // wedge b-N to b-a is free at b, the wedge N-a to N-b is free at N, and both existing
        // lines have the needed side open.
        const bool valid = pn.open && psect_range_free(&pa, lines_.data(), az_an, dir(a, b)) &&
                           psect_range_free(&pb, lines_.data(), az_bn, dir(b, a)) &&
                           psect_range_free(&pn, lines_.data(), az_na, az_nb) && an_ok && bn_ok;
        if (!valid) {
            if (no_progress < 1) {
                *was_deferred = true;
            } else {
                // A forced close marks the side closed (1) with no apex, so later passes stop
                // trying it.
                closed = 1;
                apex = -1;
            }
            return 0;
        }
        // These are written before close_or_make, because new_line may reallocate lines_ and leave
        // ln, closed and apex dangling.
        closed = 1;
        apex = N;
        const int g = line.group;
        // Numbers of the lines in the messages: 1, 2 on a left try, 3, 4 on a right try.
        const int num_an = side ? 1 : 3, num_bn = side ? 2 : 4;
        // Each new edge is closed on the side facing the triangle, with the opposite corner as its
        // apex: b for a-N and a for b-N.
        const int la = close_or_make(a, N, b, an_left, num_an, g, dan, az_an, az_na);
        const int lb = close_or_make(b, N, a, bn_left, num_bn, g, dbn, az_bn, az_nb);
        const GRID_LINE& after = lines_[static_cast<size_t>(l)];
        if (after.left_closed && after.right_closed) list_remove(l);
        // Each corner's sector gains the triangle's wedge: a-b to a-N at a, b-a to b-N at b, and
        // N-a to N-b at N. The first failure stops the rest and is returned.
        int rc = add_psect(&psect_[static_cast<size_t>(a)], lines_.data(), l, la);
        if (rc == 0) rc = add_psect(&psect_[static_cast<size_t>(b)], lines_.data(), l, lb);
        if (rc == 0) rc = add_psect(&psect_[static_cast<size_t>(N)], lines_.data(), la, lb);
        return rc;
    }

    int n_;
    const double* pts_;
    int spherical_;
    double max_;
    double min_angle_;
    double* D_ = nullptr;
    double* AZ_ = nullptr;
    double* AZR_ = nullptr;
    int* flags_ = nullptr;
    std::vector<PSECT> psect_;
    std::vector<int> group_;
    std::vector<GRID_LINE> lines_;
    LineIndex index_;
    int head_ = -1;
};

}  // namespace

// ------------------------------------------------------------- sectors

void psect_free_nodes(PSECT* ps) {
    // A null sector is ignored. Afterwards the sector is emptied but keeps its point and open
    // flag.
    if (!ps) return;
    while (ps->count > 0 && ps->first) unlink_node(ps, ps->first);
    ps->first = ps->tail = nullptr;
    ps->count = 0;
}

int add_psect(PSECT* ps, const GRID_LINE* lines, int line1, int line2) {
    // Merges the wedge between two lines meeting at the sector's point into its covered ranges.
    // Nodes run from start_line to end_line with increasing reduced angle.
    const double d1 = line_dir_at(lines[line1], ps->point), d2 = line_dir_at(lines[line2], ps->point);
    int S = line1, E = line2;
    // The endpoints are ordered so that S to E spans at most pi. Example: d1 = 20 and d2 = 350
    // (degrees) give reduce(330) > 180, so S is line2 at 350 and E is line1 at 20.
    if (!(grid_reduce_angle(d2 - d1) <= GNSS_PI)) std::swap(S, E);
    if (ps->count == 0) {
        // An empty sector that is already closed has covered its whole circle and cannot take
        // another wedge.
        if (!ps->open) return psect_fatal();
        insert_after(ps, nullptr, S, E);
        return 0;
    }
    PSECT_NODE* x = ps->first;
    for (int k = 0; k < ps->count; ++k, x = x->next) {
        // A node ending at S is extended to E. If the next node starts at E, the two join.
        // Example: nodes 10..40 and 70..100 plus wedge 40..70 become one node 10..100.
        if (x->end_line == S) {
            x->end_line = E;
            if (x->next != x && x->next->start_line == E) {
                x->end_line = x->next->end_line;
                unlink_node(ps, x->next);
            }
            close_if_full(ps, x);
            return 0;
        }
        // This is the mirror case: a node starting at E is extended back to S and joined with a
        // previous node that ends at S.
        if (x->start_line == E) {
            x->start_line = S;
            if (x->prev != x && x->prev->end_line == S) {
                x->start_line = x->prev->start_line;
                unlink_node(ps, x->prev);
            }
            close_if_full(ps, x);
            return 0;
        }
    }
    // With a single node and no shared line, the new wedge can go on either side of it in a
    // two-node ring.
    if (ps->count == 1) {
        insert_after(ps, ps->first, S, E);
        return 0;
    }
    const double ds = line_dir_at(lines[S], ps->point), de = line_dir_at(lines[E], ps->point);
    x = ps->first;
    for (int k = 0; k < ps->count; ++k, x = x->next) {
        const double e = end_dir(ps, lines, x);
        const double gap = grid_reduce_angle(start_dir(ps, lines, x->next) - e);
        // The wedge must lie in the gap between a node's end and the next node's start. S must be
        // strictly after the gap start, while E may reach the gap end. No fitting gap means the
        // wedge overlaps covered range.
        if (grid_reduce_angle(ds - e) < gap && grid_reduce_angle(de - e) <= gap) {
            insert_after(ps, x, S, E);
            return 0;
        }
    }
    return psect_fatal();
}

// Returns 0 if dir falls in any node's half-open range [start, end) or if the sector is closed; an
// empty open sector accepts every direction. Example: with node 10..40, dir 10 gives 0 < 30
// (taken) and dir 40 gives 30 < 30 false (free).
int psect_dir_free(const PSECT* ps, const GRID_LINE* lines, double dir) {
    if (!ps->open) return 0;
    if (ps->count == 0) return 1;
    const PSECT_NODE* x = ps->first;
    for (int k = 0; k < ps->count; ++k, x = x->next) {
        const double s = start_dir(ps, lines, x);
        if (grid_reduce_angle(dir - s) < grid_reduce_angle(end_dir(ps, lines, x) - s)) return 0;
    }
    return 1;
}

int psect_opposite_free(const PSECT* ps, const GRID_LINE* lines, double dir) {
    if (ps->open && ps->count == 0) return 1;
    // Tests the reverse of dir, the direction pointing back toward the sector's point.
    return psect_dir_free(ps, lines, dir + GNSS_PI);
}

int psect_range_free(const PSECT* ps, const GRID_LINE* lines, double x, double y) {
    if (!ps->open) return 0;
    if (ps->count == 0) return 1;
    double s = grid_reduce_angle(x), t = grid_reduce_angle(y);
    // x and y are ordered so that s to t spans less than pi; the range is then tested as one
    // piece.
    if (!(grid_reduce_angle(t - s) < GNSS_PI)) std::swap(s, t);
    const PSECT_NODE* n = ps->first;
    for (int k = 0; k < ps->count; ++k, n = n->next) {
        const double e = end_dir(ps, lines, n);
        // With one node, next is the node itself, so the gap runs from its end round to its start.
        // Example: node 10..40 gives gap 330, and range 50..80 gives 10 < 330 and 40 <= 330, so it
        // is free.
        const double gap = grid_reduce_angle(start_dir(ps, lines, n->next) - e);
        if (grid_reduce_angle(s - e) < gap && grid_reduce_angle(t - e) <= gap) return 1;
    }
    return 0;
}

// ------------------------------------------------------------ candidates

int grid_candidate_test(const GRID_LINE* line, int N, const double* D, const double* AZ, const double* AZR,
                        double* apex_angle, double max_len, double min_angle, int side, double* d_an, double* d_bn,
                        double* az_an, double* az_bn, double* az_na, double* az_nb) {
    const int a = line->a, b = line->b;
    *d_an = grid_pair_dist(a, N, D);
    // Distances are checked before any direction is computed, so far candidates cost one lookup
    // each.
    if (!(*d_an <= max_len)) return 0;
    *az_an = grid_dir(a, N, AZ, AZR);
    const double rel = grid_reduce_angle(*az_an - line->az_ab);
    // side 1 accepts candidates whose direction from a lies more than pi past az_ab, and side 0
    // accepts those less than pi past it. A candidate exactly on the line is rejected on both
    // sides.
    if (side ? !(rel > GNSS_PI) : !(rel < GNSS_PI)) return 0;
    *d_bn = grid_pair_dist(b, N, D);
    if (!(*d_bn <= max_len)) return 0;
    *az_bn = grid_dir(b, N, AZ, AZR);
    *az_na = grid_dir(N, a, AZ, AZR);
    *az_nb = grid_dir(N, b, AZ, AZR);
    double ang = grid_reduce_angle(*az_na - *az_nb);
    // The angle at N is folded into [0, pi]. Example: az_na = 350 and az_nb = 10 give reduce(340),
    // which becomes 20 (degrees).
    if (ang > GNSS_PI) ang = 2.0 * GNSS_PI - ang;
    *apex_angle = ang;
    return ang >= min_angle ? 1 : 0;
}

int grid_candidate_sph(const GRID_LINE* line, const double* a, const double* b, const double* N, double* apex_angle,
                       int side, double max_len, double* d_an, double* d_bn, double* az_an, double* az_bn) {
    *d_an = grid_sph_dist_az(a, N, az_an, nullptr);
    if (!(*d_an <= max_len)) return 0;
    const double rel = grid_reduce_angle(*az_an - line->az_ab);
    if (side ? !(rel > GNSS_PI) : !(rel < GNSS_PI)) return 0;
    *d_bn = grid_sph_dist_az(b, N, az_bn, nullptr);
    if (!(*d_bn <= max_len)) return 0;
    const double s = (*d_an + *d_bn + line->length) / 2.0;
    const double num = std::sin(s - *d_bn) * std::sin(s - *d_an);
    const double den = std::sin(s) * std::sin(s - line->length);
    // A degenerate triangle has its apex angle at 0 or pi.
    double ang = GNSS_PI;
    // When den is not positive, the apex angle stays at pi. This candidate test has no minimum
    // angle and always accepts once the distance and side checks pass.
    if (den > 0.0) ang = 2.0 * std::atan(std::sqrt(std::max(0.0, num) / den));
    *apex_angle = ang;
    return 1;
}

// The measure is the inverse of the summed distances, so nearer candidates score higher. Example:
// d_an = 3 and d_bn = 2 give 0.2, which a threshold of 0.25 rejects.
int grid_candidate_plane(const GRID_LINE* line, const double* a, const double* b, const double* N, double* measure,
                         int side, double max_len, double threshold, double* d_an, double* d_bn, double* az_an,
                         double* az_bn) {
    *d_an = std::hypot(N[0] - a[0], N[1] - a[1]);
    if (!(*d_an <= max_len)) return 0;
    *az_an = std::atan2(N[1] - a[1], N[0] - a[0]);
    // Directions here come from atan2(dy, dx), so they are measured from the x axis.
    const double rel = grid_reduce_angle(*az_an - line->az_ab);
    if (side ? !(rel > GNSS_PI) : !(rel < GNSS_PI)) return 0;
    *d_bn = std::hypot(N[0] - b[0], N[1] - b[1]);
    if (!(*d_bn <= max_len)) return 0;
    *az_bn = std::atan2(N[1] - b[1], N[0] - b[0]);
    *measure = 1.0 / (*d_an + *d_bn);
    return *measure >= threshold ? 1 : 0;
}

// Heron's formula gives the area K, and R = abc / (4K). Example: sides 3, 4, 5 give s = 6 and K =
// 6, so R = 60/24 = 2.5. A flat triangle makes K zero.
double grid_circumradius(double a, double b, double c) {
    const double s = (a + b + c) / 2.0;
    return a * b * c / (4.0 * std::sqrt(s * (s - a) * (s - b) * (s - c)));
}

int grid_point_in_triangle(int a, int b, int c, int n, const double* D, const double* AZ, const double* AZR) {
    // b and c are ordered so that, seen from a, t lies within pi past r. The triangle is then the
    // overlap of the wedge at a from r to t and the wedge at r from t to a.
    int r = b, t = c;
    if (!(grid_reduce_angle(grid_dir(a, c, AZ, AZR) - grid_dir(a, b, AZ, AZR)) <= GNSS_PI)) std::swap(r, t);
    const double dab = grid_pair_dist(a, b, D), dac = grid_pair_dist(a, c, D), dbc = grid_pair_dist(b, c, D);
    const double ar = grid_dir(a, r, AZ, AZR), at = grid_reduce_angle(grid_dir(a, t, AZ, AZR) - ar);
    const double rt = grid_dir(r, t, AZ, AZR), ra = grid_reduce_angle(grid_dir(r, a, AZ, AZR) - rt);
    for (int i = 0; i < n; ++i) {
        if (i == a || i == b || i == c) continue;
        // A cheap pre-filter first: a point inside must be no farther from each corner than that
        // corner's longer adjacent edge.
        if (!(grid_pair_dist(a, i, D) <= std::max(dab, dac)) || !(grid_pair_dist(b, i, D) <= std::max(dab, dbc)) ||
            !(grid_pair_dist(c, i, D) <= std::max(dac, dbc)))
            continue;
        // Returns the first inside point in index order, or -1 when none is found.
        if (grid_reduce_angle(grid_dir(a, i, AZ, AZR) - ar) <= at &&
            grid_reduce_angle(grid_dir(r, i, AZ, AZR) - rt) <= ra)
            return i;
    }
    return -1;
}

// ------------------------------------------------------------- triangles

GRID_TRIANGLE* grid_triangle_append(int* count, int* capacity, int growth_base, GRID_TRIANGLE** tris, const double* D,
                                    int group, int c0, int c1, int c2) {
    if (*count >= *capacity) {
        // Growth is half of growth_base and at least 1. Example: growth_base 7 grows by 3.
        const int grow = std::max(1, growth_base / 2);
        auto* p = static_cast<GRID_TRIANGLE*>(
            std::realloc(*tris, (static_cast<size_t>(*capacity) + grow) * sizeof(GRID_TRIANGLE)));
        // On failure the old array stays valid and unchanged in *tris, and null is returned.
        if (!p) return nullptr;
        *tris = p;
        *capacity += grow;
    }
    // All three neighbour links of a new triangle start at -1.
    GRID_TRIANGLE* t = &(*tris)[(*count)++];
    *t = GRID_TRIANGLE{
        c0, c1, c2, group, grid_pair_dist(c0, c1, D), grid_pair_dist(c0, c2, D), grid_pair_dist(c1, c2, D), -1, -1, -1};
    return t;
}

int grid_triangle_find(int ntri, const GRID_TRIANGLE* tris, int b, int c, int d, int* found) {
    // Finds a triangle with edge {b, c} in either order and third corner d. The returned slot is 1
    // for edge c0-c1, 2 for c0-c2 and 3 for c1-c2, matching neighbour().
    auto same = [](int p, int q, int x, int y) { return (p == x && q == y) || (p == y && q == x); };
    for (int i = 0; i < ntri; ++i) {
        const GRID_TRIANGLE& t = tris[i];
        int slot = 0;
        if (same(t.c0, t.c1, b, c) && t.c2 == d)
            slot = 1;
        else if (same(t.c0, t.c2, b, c) && t.c1 == d)
            slot = 2;
        else if (same(t.c1, t.c2, b, c) && t.c0 == d)
            slot = 3;
        if (slot) {
            *found = i;
            return slot;
        }
    }
    *found = -1;
    return 0;
}

namespace {

// Maps an edge slot to its neighbour field.
int& neighbour(GRID_TRIANGLE& t, int slot) { return slot == 1 ? t.n01 : slot == 2 ? t.n02 : t.n12; }

}  // namespace

int grid_group_triangles(int nlines, const GRID_LINE* lines, GRID_TRIANGLE** tris, int group, const double* D) {
    std::vector<int> order;
    // Lines of the group are sorted by ascending length. Equal lengths keep their index order, so
    // the seed is the first shortest line.
    for (int l = 0; l < nlines; ++l) {
        if (lines[l].group != group) continue;
        auto at = order.begin();
        while (at != order.end() && !(lines[*at].length > lines[l].length)) ++at;
        order.insert(at, l);
    }
    const int nl = static_cast<int>(order.size());
    // With fewer than three lines, *tris is left untouched and 0 is returned.
    if (nl < 3) return 0;
    int count = 0, capacity = 0;
    std::free(*tris);
    *tris = nullptr;
    const GRID_LINE& f = lines[order[0]];
    // The seed apex is taken from the right side when the left is a boundary or has no apex.
    const int apex0 = f.left_closed == -1 || f.left_apex < 0 ? f.right_apex : f.left_apex;
    if (apex0 < 0) return 0;
    capacity = nl;
    *tris = static_cast<GRID_TRIANGLE*>(std::malloc(static_cast<size_t>(capacity) * sizeof(GRID_TRIANGLE)));
    if (!*tris) return -1;
    grid_triangle_append(&count, &capacity, nl, tris, D, group, f.a, f.b, apex0);
    // A breadth-first walk: count grows while the loop runs, so each appended triangle's edges are
    // visited in turn.
    for (int i = 0; i < count; ++i) {
        for (int slot = 1; slot <= 3; ++slot) {
            // Copied, because appending may realloc *tris and move the element.
            GRID_TRIANGLE t = (*tris)[i];
            if (neighbour(t, slot) >= 0) continue;
            // Slot 1 is edge c0-c1, slot 2 is c0-c2 and slot 3 is c1-c2; third is the corner
            // opposite that edge.
            const int p = slot == 3 ? t.c1 : t.c0, q = slot == 1 ? t.c1 : t.c2;
            const int third = slot == 1 ? t.c2 : slot == 2 ? t.c1 : t.c0;
            for (int l : order) {
                const GRID_LINE& ln = lines[l];
                if (!((ln.a == p && ln.b == q) || (ln.a == q && ln.b == p))) continue;
                int apex = -1;
                if (ln.left_apex >= 0 && ln.left_apex != third)
                    apex = ln.left_apex;
                else if (ln.right_apex >= 0 && ln.right_apex != third)
                    apex = ln.right_apex;
                // Only the first line joining p and q is examined. If it has no apex other than
                // third, the edge stays without a neighbour.
                if (apex < 0) break;
                int other = -1;
                const int oslot = grid_triangle_find(count, *tris, p, q, apex, &other);
                // An existing triangle is linked both ways instead of being duplicated.
                if (oslot) {
                    neighbour((*tris)[other], oslot) = i;
                    neighbour((*tris)[i], slot) = other;
                } else {
                    if (!grid_triangle_append(&count, &capacity, nl, tris, D, group, p, q, apex)) return -1;
                    (*tris)[count - 1].n01 = i;
                    neighbour((*tris)[i], slot) = count - 1;
                }
                break;
            }
        }
    }
    return count;
}

int grid_triangulate_groups(int n, const double* points, int spherical, double max_dist, double min_angle,
                            int** pair_flags, double** D, int* nlines, GRID_LINE** lines, double** AZ, double** AZR) {
    // Null outputs give -1. Every other exit clears the outputs first, so they stay null unless
    // hand_out runs.
    if (!pair_flags || !D || !nlines || !lines || !AZ || !AZR) return -1;
    *pair_flags = nullptr;
    *D = *AZ = *AZR = nullptr;
    *lines = nullptr;
    *nlines = 0;
    // No points counts as zero groups.
    if (n < 1 || !points) {
        std::printf("Total Number of groups: %d\n", 0);
        return 0;
    }
    try {
        FrontTriangulation t(n, points, spherical, max_dist, min_angle);
        // Allocation failure returns 100, and the destructor frees whatever was already allocated.
        if (!t.allocate()) return 100;
        const int rc = t.run();
        // A negative code (a sector inconsistency) is returned without handing anything out.
        if (rc < 0) return rc;
        t.hand_out(pair_flags, D, nlines, lines, AZ, AZR);
        // On success the caller owns all the returned arrays, and rc is the number of groups,
        // singletons included.
        return rc;
    } catch (const std::bad_alloc&) {
        return 100;
    } catch (const std::length_error&) {
        return 100;
    }
}
