// Grid definition writer: resolution codes, Rice blocks, ZDB012 / ZMB013 /
// ZM013, read back by the grid readers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tesk/tesk_grid_writer.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_test_util.h"

using tesk_test::capture;
using tesk_test::strip;
using tesk_test::ubits;
using tesk_test::unpack;

namespace {

// A resolution the code writes and reads back exactly ("11 01 00001110" below), so codes
// multiplied by it survive a round trip.
constexpr double kRes = 1.4e-5;

// Owns a bit buffer of the given byte size; bits() unpacks only the used bits.
struct Buf {
    BITBUF* b = nullptr;
    explicit Buf(int bytes = 8192) { bitbuf_malloc(&b, bytes); }
    ~Buf() { bitbuf_free(&b); }
    std::string bits() const { return unpack(b->data, b->used); }
};

struct HandleGuard {
    TESK_HANDLE* h = nullptr;
    // Builds a handle with metadata and an empty grid store, so store() is non-null for the writer
    // calls.
    HandleGuard() {
        tesk_handle_malloc_handle(&h);
        tesk_handle_malloc_meta(h);
        tesk_grids_malloc(&h->meta->grids);
    }
    ~HandleGuard() { tesk_handle_free_handle(&h); }
    TESK_GRID_STORE* store() const { return h->meta->grids; }
    // Allocates message handle 12 on first use and reuses it afterwards. Its tag decides what
    // grids2dataz writes in the tests below.
    void set_zm013_tag(int tag) {
        if (!h->msg_handles[12])
            h->msg_handles[12] = static_cast<TESK_MSG_HANDLE*>(std::calloc(1, sizeof(TESK_MSG_HANDLE)));
        h->msg_handles[12]->tag = tag;
    }
};

// One row as the producer fills it: the codes in diff/excess (first point
// latitude and longitude, second point differences, later points side codes),
// the flags per point 2.., heights in position[2].
struct RowSpec {
    std::vector<std::pair<double, double>> codes;  // in resolution steps
    std::vector<int> flags;                      // per point 2..: same_edge, left, more_first, more_second as bits 3..0
    std::vector<double> heights;                 // empty: 0
    std::vector<std::array<int, 3>> neighbours;  // per point 3..
};

// Builds a definition as a producer would. Codes are multiplied by kRes into diff and excess, the
// first point's pair included, and the reader returns that pair as the position. Flags unpack as
// bits 3..0, so 0b1011 sets same_edge, more_first and more_second. Each point adds one unnamed
// position, and heights are switched on only when height_res is positive.
TESK_GRID_DEF* make_def(int id, int iod, const std::vector<RowSpec>& rows, double height_res = 0.0,
                        bool chain = false) {
    auto* d = static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)));
    d->id = static_cast<uint16_t>(id);
    d->iod = static_cast<uint8_t>(iod);
    d->res_rad = kRes;
    d->do_height = height_res > 0 ? 1 : 0;
    d->res_height_m = height_res;
    d->chain_flag = chain ? 1 : 0;
    d->nrows = static_cast<int>(rows.size());
    d->rows = static_cast<TESK_GRID_ROW*>(std::calloc(rows.size(), sizeof(TESK_GRID_ROW)));
    named_pos_list_new(&d->positions);
    for (size_t r = 0; r < rows.size(); ++r) {
        const RowSpec& s = rows[r];
        const int n = static_cast<int>(s.codes.size());
        d->rows[r].npoints = static_cast<uint8_t>(n);
        d->rows[r].points = static_cast<TESK_GRID_POINT*>(std::calloc(static_cast<size_t>(n), sizeof(TESK_GRID_POINT)));
        for (int i = 0; i < n; ++i) {
            TESK_GRID_POINT& p = d->rows[r].points[i];
            p.diff = s.codes[static_cast<size_t>(i)].first * kRes;
            p.excess = s.codes[static_cast<size_t>(i)].second * kRes;
            if (i >= 2) {
                const int f = s.flags[static_cast<size_t>(i - 2)];
                p.same_edge = f >> 3 & 1;
                p.left = f >> 2 & 1;
                p.more_first = f >> 1 & 1;
                p.more_second = f & 1;
            }
            if (!s.heights.empty()) p.position[2] = s.heights[static_cast<size_t>(i)];
            if (i >= 3 && !s.neighbours.empty())
                for (int j = 0; j < 3; ++j) p.neighbours[j] = s.neighbours[static_cast<size_t>(i - 3)][j];
            named_pos_list_add(d->positions, "", 0, 0, 0);
        }
    }
    return d;
}

// The definition is freed right after it is added, yet the store is read later, so
// tesk_grids_add_definition must leave the store with data of its own.
void add(TESK_GRID_STORE* s, TESK_GRID_DEF* d) {
    ASSERT_EQ(tesk_grids_add_definition(s, d), 0);
    tesk_grid_free_definition(&d);
}

// A row of five points: equilateral apex, then three points on queued edges.
RowSpec five_points() {
    // The codes of point 2 are (0, 0), the bare equilateral apex. The flags are for points 2 to 5,
    // the neighbour triples for points 3 to 5, and the heights are one per point.
    return {{{300, -200}, {100, 0}, {0, 0}, {2, -3}, {-1, 4}, {5, 1}},
            {0b1011, 0b0100, 0b0000, 0b1100},
            {120, 122, 118, 118, 130, 132},
            {{2, 1, 0}, {3, 1, 2}, {4, 0, 0}}};
}

// Compares the codes and flags of a read-back definition with what was written.
void expect_same_codes(const TESK_GRID_DEF* got, const std::vector<RowSpec>& rows, bool heights, bool chain) {
    // Point 0 is compared through its position and later points through diff and excess. Heights
    // must come back only when the caller expects them and the row had some, and otherwise as 0.
    // Neighbours are checked only for chain grids.
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->nrows, static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
        const RowSpec& s = rows[r];
        ASSERT_EQ(got->rows[r].npoints, s.codes.size());
        const TESK_GRID_POINT* p = got->rows[r].points;
        EXPECT_NEAR(p[0].position[0], s.codes[0].first * kRes, 1e-15);
        EXPECT_NEAR(p[0].position[1], s.codes[0].second * kRes, 1e-15);
        for (size_t i = 1; i < s.codes.size(); ++i) {
            EXPECT_NEAR(p[i].diff, s.codes[i].first * kRes, 1e-15) << r << " " << i;
            EXPECT_NEAR(p[i].excess, s.codes[i].second * kRes, 1e-15) << r << " " << i;
            if (i >= 2) {
                const int f = s.flags[i - 2];
                EXPECT_EQ(p[i].same_edge << 3 | p[i].left << 2 | p[i].more_first << 1 | p[i].more_second, f);
            }
            if (chain && i >= 3) {
                for (int j = 0; j < 3; ++j) EXPECT_EQ(p[i].neighbours[j], s.neighbours[i - 3][j]);
            }
        }
        for (size_t i = 0; i < s.codes.size(); ++i)
            EXPECT_EQ(p[i].position[2], heights && !s.heights.empty() ? s.heights[i] : 0.0);
    }
}

}  // namespace

TEST(TeskGridWriter, ResolutionCodeIsCutAndReadBack) {
    // The rows fit value = mantissa × 10^-(e + 2), with e in a two-bit escape code where 11 adds 3
    // and continues. So 0.1 is 10 with e = 0, 1.4e-5 is 14 with 11 01 (e = 4), and 1e-11 is 1 with
    // 11 11 11 00 (e = 9). Mantissas are truncated, so 9.99e-2 gives 99.
    struct Case {
        double value;
        const char* bits;  // esc(2) exponent, u(8) mantissa
        double read;
    };
    // clang-format off
    const Case cases[] = {
        {0.1,     "00 00001010",            0.1},
        {1.4e-5,  "11 01 00001110",         1.4e-5},
        {1.47e-5, "11 01 00001110",         1.4e-5},  // cut, not rounded
        {9.99e-2, "01 01100011",            9.9e-2},
        {2.5e-3,  "10 00011001",            2.5e-3},
        {1e-11,   "11 11 11 00 00000001",   1e-11},
    };
    // clang-format on
    for (const Case& c : cases) {
        Buf out;
        // 0.1 and 1e-11 are passed as the largest and smallest allowed resolutions, and the reader
        // is given the same bounds.
        ASSERT_EQ(tesk_put_resolution_code(2, out.b, c.value, 0.1, 1e-11), 0) << c.value;
        EXPECT_EQ(out.bits(), strip(c.bits)) << c.value;
        double v = 0.0;
        int b = 0, bit = 0;
        ASSERT_GT(tesk_get_resolution_code(&v, 2, out.b->data, out.b->size, &b, &bit, 0.1, 1e-11), 0);
        EXPECT_DOUBLE_EQ(v, c.read) << c.value;
    }
    // Values above the largest, below the smallest, negative or NaN return TESK_ERR_RESOLUTION and
    // write no bits.
    for (double bad : {0.11, 9e-12, -1.0, std::nan("")}) {
        Buf out;
        EXPECT_EQ(tesk_put_resolution_code(2, out.b, bad, 0.1, 1e-11), TESK_ERR_RESOLUTION) << bad;
        EXPECT_EQ(out.b->used, 0);
    }
}

TEST(TeskGridWriter, RiceBlockChoosesShortestParameter) {
    {
        Buf out;
        const double zeros[3] = {0, 0, 0};
        TESK_RICE_STATS st{};
        // Three zeros pick k = 0: four bits carry k, then two bits go to each zero, 10 bits in
        // all, which the stats report too.
        EXPECT_EQ(tesk_rice_put_block(zeros, 3, out.b, 1024, 0.5, &st), 4 + 6);
        EXPECT_EQ(out.bits(),
                  "0000"
                  "00"
                  "00"
                  "00");
        EXPECT_EQ(st.rice_k, 0);
        EXPECT_EQ(st.count, 3);
        EXPECT_EQ(st.bits, 10);
    }
    {
        // Magnitudes near 20 steps: k = 3 (7 bits each, no data 5) beats
        // k = 2 (9 bits each) and k = 4 (7 bits each, no data 6).
        Buf out;
        const double v[4] = {20, -19, 21, TESK_NODATA};
        const int bits = tesk_rice_put_block(v, 4, out.b, 1024, 1.0, nullptr);
        ASSERT_GT(bits, 0);
        double back[4];
        int b = 0, bit = 0;
        uint32_t k = 0;
        // The block starts with k as a four-bit escape code, followed by one Rice code per value,
        // the no-data value included. The read position must end exactly at the returned bit
        // count.
        ASSERT_EQ(tesk_esc_get(out.b->data, out.b->size, &b, &bit, 4, 0, 0, &k), 0);
        EXPECT_EQ(k, 3u);
        for (double& x : back) ASSERT_GE(rice_decode(static_cast<int>(k), &x, out.b->data, &b, &bit, 1024, 1.0), 0);
        EXPECT_EQ(back[0], 20);
        EXPECT_EQ(back[1], -19);
        EXPECT_EQ(back[2], 21);
        EXPECT_EQ(b * 8 + bit, bits);
    }
    {
        // The block bound: a value that does not fit.
        Buf out;
        // With the bound lowered to 1, the value 100 cannot be coded, so the call fails and prints
        // the message checked below.
        const double v[2] = {1, 100};
        testing::internal::CaptureStdout();
        EXPECT_EQ(tesk_rice_put_block(v, 2, out.b, 1, 1.0, nullptr), TESK_ERR_RICE_ENCODING);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "TESK ERROR RICE ENCODING: Not enough space\n");
    }
    {
        Buf out(1);
        const double v[3] = {0, 0, TESK_NODATA};
        out.b->capacity = 4 + 2 + 2 + 1;  // the no-data code of two bits does not fit
        EXPECT_EQ(tesk_rice_put_block(v, 3, out.b, 1024, 1.0, nullptr), TESK_ERR_RICE_NODATA);
    }
}

TEST(TeskGridWriter, OnePointTag3Grid) {
    HandleGuard g;
    TESK_GRID_DEF* d = make_def(7, 5, {RowSpec{{{3, -2}}, {}, {}, {}}});
    Buf out;
    // Returns the number of bits written, which must equal the length of the expected pattern.
    const int bits = tesk_griddef2dataz_ZDB012(d, 3, out.b);
    // esc(4) id - 1, u(3) IOD, resolution code, esc(4) 0 rows - 1, esc(5) 0
    // points - 1, the first point block (k = 1: 3 -> 0 1 0 1, -2 -> 1 1 0 0),
    // height bit 0, chain bit 0.
    const std::string want =
        strip(ubits(4, 6) + ubits(3, 5) + "11 01 00001110" + "0000" + "00000" + "0001" + "0101" + "1100" + "0" + "0");
    EXPECT_EQ(out.bits(), want);
    EXPECT_EQ(bits, static_cast<int>(want.size()));
    tesk_grid_free_definition(&d);
}

TEST(TeskGridWriter, ValuesAreCodedWithTheResolutionTheReaderDecodes) {
    // 1.47e-5 goes out as 1.4e-5: a latitude of 100 such steps must come
    // back as 100 steps, not as the 95 steps of 1.47e-5 it would otherwise be.
    TESK_GRID_DEF* d = make_def(2, 0, {RowSpec{{{100, -100}}, {}, {}, {}}});
    d->res_rad = 1.47e-5;
    Buf out;
    ASSERT_GT(tesk_griddef2dataz_ZDB012(d, 3, out.b), 0);
    // Starts as an empty definition that the body reader fills.
    TESK_GRID_DEF* back = make_def(2, 0, {});
    int b = 0, bit = 0, id = 0, iod = 0;
    TESK_GRID_HEADER h{};
    // The header reader returns the coded resolution 1.4e-5, and the body reader gets that value
    // through h, so the positions come back as whole steps of it.
    ASSERT_GT(tesk_dataz2griddef_ZDB012_header(3, &h.res_rad, &id, &iod, out.b->data, out.b->size, &b, &bit), 0);
    EXPECT_EQ(h.res_rad, kRes);
    ASSERT_GT(tesk_dataz2griddef_ZDB012_body(back, 3, &h, out.b->data, out.b->size, &b, &bit), 0);
    EXPECT_NEAR(back->rows[0].points[0].position[0], 100 * kRes, 1e-15);
    EXPECT_NEAR(back->rows[0].points[0].position[1], -100 * kRes, 1e-15);
    tesk_grid_free_definition(&d);
    tesk_grid_free_definition(&back);
}

TEST(TeskGridWriter, DefinitionsRoundTripThroughZm013AndKind13) {
    // rows_a has 1 + 2 + 6 = 9 points with heights on a chain grid. rows_b has 6 + 3 = 9 points
    // without heights. Together they give the total_points of 18 checked below.
    const std::vector<RowSpec> rows_a = {RowSpec{{{3, -2}}, {}, {10}, {}},
                                         RowSpec{{{40, 50}, {-7, 9}}, {}, {100, 90}, {}}, five_points()};
    const std::vector<RowSpec> rows_b = {five_points(), RowSpec{{{1, 1}, {6, 0}, {0, 0}}, {0b1000}, {}, {}}};
    for (int tag : {3, 4}) {
        for (bool as_block : {false, true}) {
            SCOPED_TRACE(testing::Message() << "tag " << tag << (as_block ? " kind 13" : " ZM013"));
            HandleGuard enc;
            enc.store()->res_common = kRes;
            enc.store()->res_height_default = 2.0;
            // Grid ids 3 and 9 end up in current[2] and current[8], one below the id, and the id
            // bits set below use the same offset.
            add(enc.store(), make_def(3, 1, rows_a, 2.0, true));
            add(enc.store(), make_def(9, 0, rows_b, 0.0, false));
            Buf out;
            HandleGuard dec;
            testing::internal::CaptureStdout();
            if (as_block) {
                // On the kind 13 path the tag is registered as metadata of kind 13 and selected by
                // bit 12 of the kinds mask. The reader must consume exactly the bits written.
                ASSERT_EQ(tesk_handle_AddMetadataTagX(enc.h, 13, tag, 0), 0);
                const uint64_t kinds = 1u << 12;
                const int bits = tesk_meta2dataz_ZM012(enc.h, &kinds, out.b, nullptr);
                ASSERT_GT(bits, 0);
                BITBUF in{};
                int zero = 0;
                ASSERT_EQ(bitbuf_attach(out.b->data, &zero, &zero, &in, bits), 0);
                EXPECT_EQ(tesk_meta_tag_dataz2metadata(dec.h, &in, nullptr, nullptr, nullptr), bits);
            } else {
                enc.set_zm013_tag(tag);
                TESK_BITS* ids = nullptr;
                tesk_bits_malloc(&ids, TESK_GRID_IDS);
                tesk_bits_set(ids, 2);
                tesk_bits_set(ids, 8);
                // On the ZM013 path grids2dataz writes the grids whose id bits are set, and the
                // reader lists the ids it decoded in got, in order.
                const int bits = grids2dataz(enc.h, ids, out.b, nullptr);
                tesk_bits_free(&ids);
                ASSERT_GT(bits, 0);
                int b = 0, bit = 0, got[64];
                EXPECT_EQ(tesk_dataz2griddefinition(dec.h, got, out.b->data, out.b->size, &b, &bit), bits);
                EXPECT_EQ(got[0], 3);
                EXPECT_EQ(got[1], 9);
            }
            // Messages printed by either path are captured and discarded.
            testing::internal::GetCapturedStdout();
            const TESK_GRID_STORE* s = dec.store();
            ASSERT_NE(s, nullptr);
            ASSERT_NE(s->current[2], nullptr);
            EXPECT_EQ(s->current[2]->iod, 1);
            // Read-back definitions carry the resolution taken from the stream, kRes here.
            EXPECT_EQ(s->current[2]->res_rad, kRes);
            expect_same_codes(s->current[2], rows_a, true, true);
            // Tag 4 sends its height resolution for every grid: the grid
            // without heights comes back with zero heights.
            expect_same_codes(s->current[8], rows_b, false, false);
            EXPECT_EQ(s->current[8]->do_height, tag == 4 ? 1 : 0);
            EXPECT_EQ(s->total_points, 9u + 9u);
            // Points rebuilt from the codes: the apex of the five-point row.
            const TESK_GRID_POINT* p = s->current[2]->rows[2].points;
            // Point 0 at (300, -200) steps and point 1 at a difference of (100, 0) put the apex
            // for zero codes at 300 + 50 steps and at -200 + 100 × sqrt(0.75) steps.
            EXPECT_NEAR(p[2].position[0], 300 * kRes + 50 * kRes, 1e-12);
            EXPECT_NEAR(p[2].position[1], -200 * kRes + 100 * kRes * std::sqrt(0.75), 1e-12);
        }
    }
}

TEST(TeskGridWriter, Refusals) {
    const RowSpec one{{{1, 1}}, {}, {}, {}};
    {
        Buf out;
        // A null definition and a definition with id 0 are both refused with TESK_ERR_META_GRID.
        EXPECT_EQ(tesk_griddef2dataz_ZDB012(nullptr, 3, out.b), TESK_ERR_META_GRID);
        TESK_GRID_DEF* d = make_def(1, 0, {one}, 0.0);
        d->id = 0;
        EXPECT_EQ(tesk_griddef2dataz_ZDB012(d, 3, out.b), TESK_ERR_META_GRID);
        d->id = 1;
        d->do_height = 1;  // heights without a resolution
        EXPECT_EQ(tesk_griddef2dataz_ZDB012(d, 3, out.b), TESK_ERR_META_GRID);
        d->res_height_m = 0.4;  // rounds to 0 metres, which the reader refuses
        EXPECT_EQ(tesk_griddef2dataz_ZDB012(d, 3, out.b), TESK_ERR_META_GRID);
        d->res_height_m = 1.0;
        d->res_rad = 0.2;  // above the writer's range
        EXPECT_EQ(tesk_griddef2dataz_ZDB012(d, 3, out.b), TESK_ERR_RESOLUTION);
        d->res_rad = kRes;
        d->nrows = 0;  // tags above 2 need a row
        EXPECT_EQ(tesk_griddef2dataz_ZDB012(d, 3, out.b), TESK_ERR_META_GRID);
        d->nrows = 1;
        tesk_grid_free_definition(&d);
    }
    {
        TESK_GRID_DEF* d = make_def(1, 0, {five_points()}, 0.0, true);
        d->rows[0].points[4].neighbours[1] = 4;  // not an earlier point
        Buf out;
        EXPECT_EQ(tesk_griddef2dataz_ZDB012(d, 3, out.b), TESK_ERR_META_GRID);
        tesk_grid_free_definition(&d);
    }
    {
        HandleGuard g;
        // A null handle is refused, while tag 0 returns 0 even without a buffer.
        EXPECT_EQ(tesk_griddefs2dataz_ZMB013(nullptr, 3, nullptr), TESK_ERR_HANDLE);
        EXPECT_EQ(tesk_griddefs2dataz_ZMB013(g.h, 0, nullptr), 0);
        add(g.store(), make_def(1, 0, {one}));
        add(g.store(), make_def(2, 0, {one}));
        Buf out;
        testing::internal::CaptureStdout();
        // Tag 1 carries a single definition, so a store holding two is refused with the printed
        // message.
        EXPECT_EQ(tesk_griddefs2dataz_ZMB013(g.h, 1, out.b), TESK_ERR_META_TAG);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "SSRM2T ERROR grid metadata tag 1 not allowed for more than one grid definition\n");
        // Tag 5 returns 0 and leaves the buffer empty.
        EXPECT_EQ(tesk_griddefs2dataz_ZMB013(g.h, 5, out.b), 0);
        EXPECT_EQ(out.b->used, 0);
        // Tag 4 needs the store's common resolution.
        EXPECT_EQ(tesk_griddefs2dataz_ZMB013(g.h, 4, out.b), TESK_ERR_RESOLUTION);
    }
    {
        // A single grid under tag 1: the count as esc(4), then the grid without id.
        HandleGuard g;
        add(g.store(), make_def(1, 0, {one}));
        Buf out;
        ASSERT_GT(tesk_griddefs2dataz_ZMB013(g.h, 1, out.b), 0);
        int count = 0, b = 0, bit = 0;
        TESK_GRID_HEADER h{};
        ASSERT_GT(tesk_dataz2griddef_ZMB013_header(1, &count, &h, out.b->data, out.b->size, &b, &bit), 0);
        EXPECT_EQ(count, 1);
        double res = 0;
        int id = -1, iod = -1;
        // Read with tag 1, the grid header holds no id, so id comes back as 0 rather than keeping
        // its -1.
        ASSERT_GT(tesk_dataz2griddef_ZDB012_header(1, &res, &id, &iod, out.b->data, out.b->size, &b, &bit), 0);
        EXPECT_EQ(res, kRes);
        EXPECT_EQ(id, 0);
    }
}

TEST(TeskGridWriter, Zm013MessagesAndResults) {
    const RowSpec one{{{1, 1}}, {}, {}, {}};
    HandleGuard g;
    add(g.store(), make_def(1, 0, {one}));
    add(g.store(), make_def(2, 0, {five_points()}));
    TESK_BITS* ids = nullptr;
    // ids has one bit per grid id, set at id - 1.
    tesk_bits_malloc(&ids, TESK_GRID_IDS);
    struct Case {
        int tag;
        std::vector<int> ids;
        int rc;
        const char* text;
    };
    // The cases are an empty list, an undefined id, two grids under the single-grid tag 2, tag 7
    // that prints a message yet returns 0, tag 0 that writes only its header without a message,
    // and tag 4 without a common resolution.
    const Case cases[] = {
        {3, {}, TESK_ERR_META_GRIDS, "SSRM2T ERROR: grids2dataz() empty gridlist\n"},
        {3, {1, 5}, TESK_ERR_META_GRIDS, "SSRM2T ERROR: grid with IDG=5 not defined in metadata\n"},
        {2,
         {1, 2},
         TESK_ERR_META_TAG,
         "SSRM2T ERROR: grids2dataz() grid metadata tag 2 not allowed for more than one grid definition\n"},
        {7, {2}, 0, "SSRM2T ERROR: encoding of grid IDG=2 tag=7 rc=0\n"},
        {0, {2}, 0, ""},
        {4, {1}, TESK_ERR_RESOLUTION, "SSRM2T ERROR: encoding of grid IDG=0 tag=4 rc=-46088\n"},
    };
    for (const Case& c : cases) {
        tesk_bits_zero(ids);
        for (int id : c.ids) tesk_bits_set(ids, id - 1);
        g.set_zm013_tag(c.tag);
        Buf out;
        int rc = 1;
        // capture collects what grids2dataz prints to the stream it is given.
        const std::string text = capture([&](FILE* f) { rc = grids2dataz(g.h, ids, out.b, f); });
        EXPECT_EQ(rc, c.rc) << c.tag;
        EXPECT_EQ(text, c.text) << c.tag;
        // Number and tag only when nothing else is written.
        if (c.tag == 0 || c.tag == 7) {
            // The expected header is built with the same two esc_put calls, first the number 12
            // and then the tag in eight bits.
            Buf head;
            tesk_esc_put(head.b, 12, 2, 1, 5);
            tesk_esc_put(head.b, c.tag, 8, 0, 0);
            EXPECT_EQ(out.bits(), head.bits());
        }
        // A failure leaves the buffer empty.
        if (c.rc < 0) {
            EXPECT_EQ(out.b->used, 0);
        }
    }
    // A buffer too small: nothing stays in it, and the bytes needed are told.
    tesk_bits_zero(ids);
    tesk_bits_set(ids, 1);
    g.set_zm013_tag(3);
    Buf big;
    // need is a bit count; the message below states it in bytes as (need + 7) / 8, against the 4
    // bytes allocated.
    const int need = grids2dataz(g.h, ids, big.b, stdout);
    ASSERT_GT(need, 0);
    Buf small(4);
    int rc = 0;
    const std::string text = capture([&](FILE* f) { rc = grids2dataz(g.h, ids, small.b, f); });
    EXPECT_EQ(rc, BITBUF_ERR_SPACE);
    EXPECT_EQ(text, "SSRM2T ERROR: encoded grids need too much bytes in buffer (bytes needed: " +
                        std::to_string((need + 7) / 8) + " / bytes allocated: 4)\n");
    EXPECT_EQ(small.b->used, 0);
    // A null handle, a null id set and a null buffer each return their own error code.
    EXPECT_EQ(grids2dataz(nullptr, ids, big.b, nullptr), TESK_ERR_HANDLE);
    EXPECT_EQ(grids2dataz(g.h, nullptr, big.b, nullptr), TESK_ERR_META_GRIDS);
    EXPECT_EQ(grids2dataz(g.h, ids, nullptr, nullptr), BITBUF_ERR_NODATA);
    tesk_bits_free(&ids);
}
