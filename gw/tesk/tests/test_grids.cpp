// Grid definitions ZM013 / ZMB013 / ZDB012 and the grid store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_test_util.h"

namespace {

// Tests grid definitions and the grid store by writing messages bit by bit with W and row,
// decoding them and comparing the store's contents with what was written. The messages come from
// two_grids or from writers built inline in each case. Each is decoded into a handle owned by
// HandleGuard, through tesk_dataz2griddefinition, tesk_meta_decode_block or
// tesk_meta_dataz2griddefs. The store tests use add, which builds a definition with
// def_with_points, passes it to tesk_grids_add_definition and then frees it. kRes is the step that
// every hand-written coordinate is a multiple of.
constexpr double kRes = 1.4e-5;

// Bit writer of hand-built messages.
struct W {
    // A fixed 4096-byte zeroed buffer. Only rice passes 4096 as a limit, so a message that
    // outgrows the buffer fails that EXPECT, while u and esc pass no limit at all.
    std::vector<uint8_t> d = std::vector<uint8_t>(4096, 0);
    // b counts whole bytes and bit counts the bits used in the current byte, as the put functions
    // advance them. bits() joins the two, so b 2 and bit 3 give 19.
    int b = 0, bit = 0;
    int bits() const { return b * 8 + bit; }
    // Appends the low n bits of v and returns the writer, so a header reads as one chained
    // expression.
    W& u(int n, uint32_t v) {
        bitbuf_raw_put_bits(d.data(), &b, &bit, n, v);
        return *this;
    }
    // Escape-coded value of width w; i and m go to tesk_esc_put_raw unchanged and default to 0.
    W& esc(int64_t v, int w, int i = 0, int m = 0) {
        tesk_esc_put_raw(d.data(), &b, &bit, v, w, i, m);
        return *this;
    }
    // Writes v as a Rice code of parameter k in units of step. A nonzero result from the encoder
    // fails the running test, but writing continues.
    W& rice(int k, double v, double step) {
        EXPECT_EQ(rice_encode(k, d.data(), &b, &bit, 4096, v, step), 0);
        return *this;
    }
    // The same bits as the middle case of ResolutionCodesAndDefaults: fields 3, 1 and 14 in 2, 2
    // and 8 bits. Every grid written here therefore decodes with res_rad equal to kRes.
    W& res_code() { return u(2, 3).u(2, 1).u(8, 14); }  // 1.4e-5
    // Rounds the used bits up to whole bytes, so 19 bits give 3 bytes; the unused tail of the last
    // byte stays 0.
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(d.begin(), d.begin() + (bits() + 7) / 8); }
};

struct Pt {
    double a, b;  // first point: latitude, longitude; second: differences; later: diff, excess
};

// One ZDB012 row of tag 3: points in steps of the resolution, flags per
// point 2.., no heights unless height_res, the chain flag and neighbour codes.
void row(W& w, const std::vector<Pt>& pts, const std::vector<int>& flags, int height_res, bool chain,
         const std::vector<int>& neighbour_codes = {}) {
    // n - 1 is written as the count, so a one-point row writes 0.
    const int n = static_cast<int>(pts.size());
    // The parameter code 2 comes before the first point, whose two coordinates use Rice parameter
    // 2.
    w.esc(n - 1, 5).esc(2, 4).rice(2, pts[0].a, kRes).rice(2, pts[0].b, kRes);
    // Later points exist only when n > 1. They share one parameter code, 3, and each writes both
    // of its values.
    if (n > 1) {
        w.esc(3, 4);
        for (const Pt& p : std::vector<Pt>(pts.begin() + 1, pts.end())) w.rice(3, p.a, kRes).rice(3, p.b, kRes);
    }
    // Flags cover the points from index 2 on, so flags needs n - 2 entries. They are written as
    // four bit planes, plane 3 first, each across all points. Flags {0b1100} with n 3 gives 1, 1,
    // 0, 0.
    for (int plane = 3; plane >= 0; --plane)
        for (int i = 2; i < n; ++i) w.u(1, static_cast<uint32_t>(flags[static_cast<size_t>(i - 2)] >> plane & 1));
    // The height flag. A zero height_res writes only this bit and no resolution.
    w.u(1, height_res ? 1 : 0);
    if (height_res) {
        // Writes five bits of resolution, then the first height of 120, then one difference of 2 ×
        // height_res for each later point. At resolution 2 the fourth point therefore reads 120 +
        // 3 × 4 = 132.
        w.u(5, static_cast<uint32_t>(height_res)).esc(1, 4).rice(1, 120.0, height_res);
        if (n > 1) {
            w.esc(1, 4);
            for (int i = 1; i < n; ++i) w.rice(1, 2.0 * height_res, height_res);
        }
    }
    // The chain flag comes after the heights. The neighbour codes follow as 2-bit escapes in the
    // order given, with no count written before them.
    w.u(1, chain ? 1 : 0);
    for (int c : neighbour_codes) w.esc(c, 2);
}

// The handle is allocated in the constructor and freed in the destructor, so a test that leaves
// early through an ASSERT still releases it.
struct HandleGuard {
    TESK_HANDLE* h = nullptr;
    HandleGuard() { tesk_handle_malloc_handle(&h); }
    ~HandleGuard() { tesk_handle_free_handle(&h); }
};

// Returns a zeroed definition with n unnamed positions at (i, i). Only id, iod and positions are
// set; every other field is left as calloc leaves it.
TESK_GRID_DEF* def_with_points(int id, int iod, int n) {
    auto* d = static_cast<TESK_GRID_DEF*>(calloc(1, sizeof(TESK_GRID_DEF)));
    d->id = static_cast<uint16_t>(id);
    d->iod = static_cast<uint8_t>(iod);
    named_pos_list_new(&d->positions);
    for (int i = 0; i < n; ++i) named_pos_list_add(d->positions, "", i, i, 0);
    return d;
}

// Returns the store's result code, and frees the local definition whatever that code is.
int add(TESK_GRID_STORE* s, int id, int iod, int n) {
    TESK_GRID_DEF* d = def_with_points(id, iod, n);
    const int rc = tesk_grids_add_definition(s, d);
    tesk_grid_free_definition(&d);
    return rc;
}

// The ZMB013 of tag 3 with two grids: id 7 IOD 1, one row of one point;
// id 9 IOD 0, a row of three points (the apex on the left of its edge) and a
// row of four points with heights and neighbour lists.
W two_grids() {
    W w;
    // The leading 2 matches the two grid headers that follow.
    w.esc(2, 4);
    // Grid header: 6, then IOD 1 in three bits, the resolution code, then 0. The decoded id is 7,
    // one above the 6 written. The last value is the row count minus one.
    w.esc(6, 4).u(3, 1).res_code().esc(0, 4);
    // A single row with one point, no flags and no heights at (100, 200) steps; g7's position is
    // checked against these values.
    row(w, {{100 * kRes, 200 * kRes}}, {}, 0, true);
    // Grid id 9 with IOD 0; the trailing 1 announces two rows.
    w.esc(8, 4).u(3, 0).res_code().esc(1, 4);
    // The third point is given as (0, 0) with flags 0b1100. The decoder places it at the apex, 100
    // × kRes × sqrt(0.75) by 50 × kRes, which row 0 point 2 is checked against.
    row(w, {{0, 0}, {0, 100 * kRes}, {0, 0}}, {0b1100}, 0, true);
    // Four points with height resolution 2 and neighbour codes 0, 1 and 2. The point with three
    // neighbours, q[3], reads them back as 2, 1, 0.
    row(w, {{10 * kRes, 0}, {0, 100 * kRes}, {0, 0}, {0, 0}}, {0b1001, 0b0000}, 2, true, {0, 1, 2});
    return w;
}

}  // namespace

TEST(TeskGrids, ResolutionCodesAndDefaults) {
    struct Case {
        const char* bits;
        double value;
    };
    // Each case pairs a bit string with the value its code must decode to. The read must return
    // exactly the number of bits that were packed.
    for (const Case& k : {Case{"00 00001010", 0.1}, Case{"11 01 00001110", 1.4e-5}, Case{"01 00000001", 0.001}}) {
        std::vector<uint8_t> in;
        const int n = tesk_test::pack(k.bits, in);
        int b = 0, bit = 0;
        double v = 0;
        ASSERT_EQ(tesk_get_resolution_code(&v, 2, in.data(), static_cast<int>(in.size()), &b, &bit, 0.1, 1e-11), n);
        EXPECT_EQ(v, k.value) << k.bits;
    }
    // With the first argument 2, a 100 m size gives kRes; with 0 it gives 1e-5. A size of 0 m
    // yields -1.
    EXPECT_EQ(tesk_grid_res_from_metres(2, 100.0), 1.4e-5);
    EXPECT_EQ(tesk_grid_res_from_metres(0, 100.0), 1e-5);
    EXPECT_EQ(tesk_grid_res_from_metres(2, 0.0), -1.0);

    TESK_GRID_STORE* s = nullptr;
    ASSERT_EQ(tesk_grids_malloc(&s), 0);
    // Grid id 3 lands in current[2]: ids start at 1 and slots start at 0.
    ASSERT_EQ(add(s, 3, 0, 2), 0);
    // A definition added without resolution fields gets these defaults: 100 m, 1.4e-5, 500000 m
    // and point 1 active.
    EXPECT_EQ(s->current[2]->res_m, 100.0);
    EXPECT_EQ(s->current[2]->res_rad, 1.4e-5);
    EXPECT_EQ(s->current[2]->dist_m, 500000.0);
    EXPECT_TRUE(tesk_bits_test(s->current[2]->active_points, 1));
    struct Bad {
        int id, iod, rc;
    };
    // Id 0, id 1025 and IOD 8 are each outside the accepted range and are refused with the grid
    // error.
    for (const Bad& k :
         {Bad{0, 0, TESK_ERR_META_GRID}, Bad{1025, 0, TESK_ERR_META_GRID}, Bad{1, 8, TESK_ERR_META_GRID}})
        EXPECT_EQ(add(s, k.id, k.iod, 1), k.rc);
    // A null store gets its own error code, distinct from a bad grid.
    EXPECT_EQ(add(nullptr, 1, 0, 1), TESK_ERR_META_GRIDS);
    tesk_grids_free(&s);
    // Freeing the store also clears the caller's pointer.
    EXPECT_EQ(s, nullptr);
}

TEST(TeskGrids, PointNumbersOfReaddedGridsNeverOverlap) {
    TESK_GRID_STORE* s = nullptr;
    ASSERT_EQ(tesk_grids_malloc(&s), 0);
    struct Step {
        int id, iod, n;
        int offset;  // of the added grid
        uint32_t total;
    };
    // Trace: ids 1 (10 points) and 2 (5 points) take 0..9 and 10..14, so the total is 15.
    // Re-adding id 1 with 20 points cannot fit in 0..9, so it gets 15..34 and the total becomes
    // 35.
    const Step steps[] = {
        {1, 0, 10, 0, 10},  {2, 0, 5, 10, 15},  // a fresh store numbers grids one after another
        {1, 1, 8, 0, 15},                       // re-added smaller: its range is kept
        {1, 2, 20, 15, 35},                     // re-added larger: after the highest number
        {3, 0, 4, 35, 39},                      // a new id after the highest number
        {7, 1, 3, 39, 42},  {7, 2, 6, 39, 45},  // id 7 at IOD 1 and 2: both kept; the last range grows
    };
    for (const Step& k : steps) {
        // The trace shows id × 10 + IOD, so id 7 at IOD 2 shows as 72.
        SCOPED_TRACE(k.id * 10 + k.iod);
        ASSERT_EQ(add(s, k.id, k.iod, k.n), 0);
        EXPECT_EQ(s->current[k.id - 1]->point_offset, k.offset);
        EXPECT_EQ(s->current[k.id - 1]->iod, k.iod);
        EXPECT_EQ(s->total_points, k.total);
        if (s->current[1]) {
            EXPECT_EQ(s->current[1]->point_offset, 10);  // grid 2 keeps its numbers throughout
        }
    }
    // Both IOD versions of id 7 stay in defs, indexed as iod × TESK_GRID_IDS + id - 1, while
    // current points to the last one added.
    EXPECT_NE(s->defs[1 * TESK_GRID_IDS + 6], nullptr);
    EXPECT_EQ(s->current[6], s->defs[2 * TESK_GRID_IDS + 6]);
    EXPECT_TRUE(tesk_bits_test(s->ids[1], 6) && tesk_bits_test(s->ids[2], 6));
    // Current ranges are disjoint and below the total.
    std::vector<int> owner(s->total_points, 0);
    for (int i = 0; i < TESK_GRID_IDS; ++i)
        if (const TESK_GRID_DEF* g = s->current[i])
            for (int p = 0; p < g->npoints; ++p) {
                ASSERT_LT(g->point_offset + p, static_cast<int>(s->total_points));
                EXPECT_EQ(owner[g->point_offset + p]++, 0);
            }
    tesk_grids_free(&s);
}

TEST(TeskGrids, HandBuiltZmb013AsZm013AndAsKind13Block) {
    const W body = two_grids();
    W msg;
    // ZM013 header: message number 12, then tag 3 in an 8-bit escape.
    msg.esc(12, 2, 1, 5).esc(3, 8);
    // The header leaves the writer off a byte boundary, so the body is copied one bit at a time,
    // most significant bit first.
    for (int i = 0; i < body.bits(); ++i) msg.u(1, body.d[i / 8] >> (7 - i % 8) & 1);
    const std::vector<uint8_t> in = msg.bytes();

    HandleGuard a, b;
    int ids[64], b0 = 0, b1 = 0;
    // The whole message must be consumed. ids receives the grid ids in message order.
    ASSERT_EQ(tesk_dataz2griddefinition(a.h, ids, in.data(), static_cast<int>(in.size()), &b0, &b1), msg.bits());
    EXPECT_EQ(ids[0], 7);
    EXPECT_EQ(ids[1], 9);
    ASSERT_NE(a.h->msg_handles[12], nullptr);
    EXPECT_EQ(a.h->msg_handles[12]->tag, 3);
    // The same body decoded as a kind-13 block of tag 3 with its exact length must produce an
    // equal store.
    const std::vector<uint8_t> blk = body.bytes();
    b0 = b1 = 0;
    ASSERT_EQ(tesk_meta_decode_block(b.h, 13, 3, 0, body.bits(), blk.data(), static_cast<int>(blk.size()), &b0, &b1),
              body.bits());

    for (const TESK_HANDLE* h : {a.h, b.h}) {
        const TESK_GRID_STORE* s = h->meta->grids;
        ASSERT_NE(s, nullptr);
        // The points add up to 1 + 3 + 4 = 8. Grid 9 numbers its points from 1, after grid 7's
        // single point.
        EXPECT_EQ(s->total_points, 8u);
        const TESK_GRID_DEF* g7 = s->current[6];
        ASSERT_NE(g7, nullptr);
        EXPECT_EQ(g7->iod, 1);
        EXPECT_EQ(g7->npoints, 1);
        EXPECT_EQ(g7->res_rad, kRes);
        EXPECT_NEAR(g7->positions->entries[0].coord[0], 100 * kRes, 1e-15);
        EXPECT_NEAR(g7->positions->entries[0].coord[1], 200 * kRes, 1e-15);
        const TESK_GRID_DEF* g9 = s->current[8];
        ASSERT_NE(g9, nullptr);
        EXPECT_EQ(g9->point_offset, 1);
        ASSERT_EQ(g9->nrows, 2);
        const TESK_GRID_POINT* p = g9->rows[0].points;
        // The apex of an equilateral triangle on the edge from (0, 0) to (0, 100 steps): 100 ×
        // sqrt(0.75) across, and the midpoint 50 along.
        EXPECT_NEAR(p[2].position[0], 100 * kRes * std::sqrt(0.75), 1e-12);
        EXPECT_NEAR(p[2].position[1], 50 * kRes, 1e-12);
        EXPECT_EQ(p[1].nneighbours, 1);
        EXPECT_EQ(p[2].nneighbours, 2);
        EXPECT_EQ(p[2].neighbours[1], 1);
        const TESK_GRID_POINT* q = g9->rows[1].points;
        EXPECT_EQ(g9->do_height, 1);
        EXPECT_EQ(g9->res_height_m, 2.0);
        // Heights accumulate: 120, then +4 for each point at resolution 2, gives 132 at the fourth
        // point.
        EXPECT_EQ(q[3].position[2], 132.0);
        EXPECT_EQ(q[3].nneighbours, 3);
        EXPECT_EQ(q[3].neighbours[0], 2);
        EXPECT_EQ(q[3].neighbours[1], 1);
        EXPECT_EQ(q[3].neighbours[2], 0);
        EXPECT_EQ(q[3].edge_points[0], 2);  // built on the edge (2, A) that point 2 queued
        EXPECT_EQ(q[3].edge_points[1], 0);
        EXPECT_EQ(q[3].edge_origin[0], 2);
        EXPECT_EQ(q[3].edge_origin[1], 3);
        EXPECT_EQ(q[3].edge_origin[2], 1);
        // 3 + 4 row points give the 7 positions of grid 9.
        EXPECT_EQ(g9->positions->count, 7);
    }
    // Both decoding routes must produce byte-identical position entries.
    EXPECT_EQ(std::memcmp(a.h->meta->grids->current[8]->positions->entries,
                          b.h->meta->grids->current[8]->positions->entries, 7 * sizeof(NamedPosEntry)),
              0);

    // Cut at every byte: a clean failure.
    for (size_t cut = 0; cut < in.size(); ++cut) {
        HandleGuard c;
        std::vector<uint8_t> part(in.begin(), in.begin() + static_cast<long>(cut));
        int x = 0, y = 0;
        ASSERT_LT(tesk_dataz2griddefinition(c.h, nullptr, part.data(), static_cast<int>(cut), &x, &y), 0) << cut;
        // On failure the cursor stays at the start of the input.
        EXPECT_EQ(x * 8 + y, 0);
    }
}

TEST(TeskGrids, HeaderTagsAndRefusals) {
    struct Case {
        const char* what;
        int tag;
        W w;
        int rc;  // 0: read to the end
    };
    // Each case is decoded with its own tag. A nonzero rc is the expected error; otherwise the
    // decode must return the full bit count.
    std::vector<Case> cases;
    {
        W w;  // tag 4 with height resolution 0: no heights and no height flag per row
        // Tag 4 writes the resolution code before the grid fields. The grid field 4 lands in
        // current[4], the slot that the success check reads.
        w.esc(1, 4).res_code().esc(0, 5).esc(4, 4).u(3, 2).esc(0, 4).esc(1, 5).esc(2, 4);
        w.rice(2, 0, kRes).rice(2, 0, kRes).esc(1, 4).rice(1, 5 * kRes, kRes).rice(1, 0, kRes).u(1, 0);
        cases.push_back({"tag 4", 4, w, 0});
    }
    {
        W w;  // tag 1, height flag 1 with resolution 0
        w.esc(1, 4).res_code().esc(1, 4).esc(1, 5).esc(0, 4).rice(0, 0, kRes).rice(0, 0, kRes).u(1, 1).u(5, 0);
        cases.push_back({"tag 1 height 0", 1, w, TESK_ERR_META_GRID});
    }
    {
        W w;  // tag 1 without heights: no id, refused by the store
        w.esc(1, 4).res_code().esc(1, 4).esc(1, 5).esc(0, 4).rice(0, 0, kRes).rice(0, 0, kRes).u(1, 0).u(1, 0);
        cases.push_back({"tag 1", 1, w, TESK_ERR_META_GRID});
    }
    {
        W w;
        w.esc(0, 4);
        // Tag 5 is not a grid tag, so it gets the generic metadata error rather than the grid
        // error.
        cases.push_back({"tag 5", 5, w, TESK_ERR_META});
    }
    {
        W w;  // neighbour code beyond the row's earlier points
        w.esc(1, 4).esc(0, 4).u(3, 0).res_code().esc(0, 4);
        row(w, {{0, 0}, {0, 100 * kRes}, {0, 0}, {0, 0}}, {0b1001, 0b1001}, 0, true, {0, 0, 3});
        cases.push_back({"neighbour", 3, w, TESK_ERR_META_GRID});
    }
    {
        W w;  // side codes that make no triangle
        w.esc(1, 4).esc(0, 4).u(3, 0).res_code().esc(0, 4);
        row(w, {{0, 0}, {0, 100 * kRes}, {0, -120 * kRes}}, {0b1000}, 0, false);
        cases.push_back({"no triangle", 3, w, TESK_ERR_META_GRID});
    }
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        HandleGuard h;
        const std::vector<uint8_t> in = k.w.bytes();
        int b = 0, bit = 0;
        const int rc =
            tesk_meta_dataz2griddefs(h.h, k.tag, nullptr, nullptr, in.data(), static_cast<int>(in.size()), &b, &bit);
        // A success must consume every written bit.
        EXPECT_EQ(rc, k.rc ? k.rc : k.w.bits());
        if (k.rc == 0) {
            const TESK_GRID_DEF* g = h.h->meta->grids->current[4];
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->do_height, 0);
            EXPECT_EQ(g->res_rad, kRes);
            // The second point is the first point plus a difference of 5 steps.
            EXPECT_NEAR(g->positions->entries[1].coord[0], 5 * kRes, 1e-15);
        }
    }
    // ZM013 with tag 0 carries no block; another number is refused.
    W w;
    w.esc(12, 2, 1, 5).esc(0, 8);
    const std::vector<uint8_t> in = w.bytes();
    HandleGuard h;
    int b = 0, bit = 0;
    // A tag-0 ZM013 is read as a complete header-only message and creates no grid store.
    EXPECT_EQ(tesk_dataz2griddefinition(h.h, nullptr, in.data(), static_cast<int>(in.size()), &b, &bit), w.bits());
    EXPECT_EQ(h.h->meta->grids, nullptr);
    W v;
    // Number 2 in the same header form is refused by the header reader.
    v.esc(2, 2, 1, 5).esc(0, 8);
    const std::vector<uint8_t> in2 = v.bytes();
    b = bit = 0;
    int tag = 0;
    EXPECT_EQ(tesk_meta_dataz2grid_definition(&tag, in2.data(), static_cast<int>(in2.size()), &b, &bit),
              TESK_ERR_GENERIC);
}
