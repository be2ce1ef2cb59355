// Region definitions ZM015: polygons, the stepwise and whole readers, the
// writer, the antimeridian, bounded point counts and the print lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "atmo_test_util.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_region.h"
#include "tesk_bits/tesk_result.h"

using namespace tesk_test;

namespace {

// Allocates the handle's region definition and stores copies of the given polygons, so the
// caller's polygons stay its own.
void set_definition(Handle& h, const TESK_REGION_POLYGON* iono, const TESK_REGION_POLYGON* tropo, int content) {
    ASSERT_EQ(tesk_region_definition_malloc(&h.h->meta->region), 0);
    if (iono) {
        ASSERT_EQ(tesk_CopyRegionPolygon(&h.def()->iono, iono), 0);
    }
    if (tropo) {
        ASSERT_EQ(tesk_CopyRegionPolygon(&h.def()->tropo, tropo), 0);
    }
    h.def()->content = static_cast<uint8_t>(content);
}

void expect_polygon(const TESK_REGION_POLYGON* got, const TESK_REGION_POLYGON* want) {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->region_id, want->region_id);
    EXPECT_EQ(got->region_iod, want->region_iod);
    ASSERT_EQ(got->count, want->count);
    for (uint32_t k = 0; k < got->count; ++k) {
        EXPECT_NEAR(got->points[k].lat, want->points[k].lat, 0.05) << k;
        EXPECT_NEAR(got->points[k].lon, want->points[k].lon, 0.05) << k;
    }
}

// Four corners given as latitude and longitude.
const TESK_REGION_POINT kSquare[] = {{47.0, 11.0}, {47.0, 12.5}, {48.2, 12.5}, {48.2, 11.0}};

}  // namespace

TEST(RegionPolygon, RecordsAndTheirRefusals) {
    TESK_REGION_POLYGON* p = nullptr;
    EXPECT_EQ(tesk_region_polygon_malloc(nullptr), TESK_ERR_REGION_POLYGON);
    ASSERT_EQ(tesk_region_polygon_malloc(&p), 0);
    // A polygon with no points has no index to set.
    EXPECT_EQ(tesk_region_polygon_set_point(p, 0, 1, 2), TESK_ERR_REGION_POLYGON);
    EXPECT_EQ(tesk_region_polygon_set_count(p, 0), TESK_ERR_REGION_POLYGON_NUM);
    EXPECT_EQ(tesk_region_polygon_set_count(nullptr, 4), TESK_ERR_REGION_POLYGON);
    ASSERT_EQ(tesk_region_polygon_set_count(p, 4), 0);
    // Indexes run from 0 to count - 1, so 4 is out of range for four points.
    EXPECT_EQ(tesk_region_polygon_set_point(p, 4, 1, 2), TESK_ERR_REGION_POLYGON_POINT);
    EXPECT_EQ(tesk_region_polygon_set_point(p, 3, 1, 2), 0);
    EXPECT_EQ(tesk_CopyRegionPolygon(nullptr, p), TESK_ERR_REGION_POLYGON);
    TESK_REGION_POLYGON* q = nullptr;
    // The copy gets its own point array.
    ASSERT_EQ(tesk_CopyRegionPolygon(&q, p), 0);
    EXPECT_NE(q->points, p->points);
    EXPECT_EQ(q->points[3].lon, 2.0);
    EXPECT_EQ(tesk_region_polygon_free(&q), 0);
    EXPECT_EQ(tesk_region_polygon_free(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(tesk_region_definition_malloc(nullptr), TESK_ERR_REGION_DEF);
    EXPECT_EQ(tesk_region_definition_free(nullptr), TESK_ERR_REGION_DEF);
}

TEST(RegionDefinition, PolygonOnlyDefinitionsRoundTrip) {
    // The region id is 3 and the IOD is 2.
    Poly square(3, 2, {kSquare[0], kSquare[1], kSquare[2], kSquare[3]});
    // Tag 1 (what the writer makes for a polygon-only definition) and tag 2 with
    // both lengths 0 both fill both polygons with content bits 0.
    for (int tag : {1, 2}) {
        Handle w;
        set_definition(w, square.p, square.p, 0);
        WBuf buf;
        const int bits = tesk_region2dataz(buf.b, w.h, tag, 1, 1, nullptr);
        ASSERT_GT(bits, 0) << tag;
        EXPECT_EQ(bits, buf.bits());

        Handle r;
        tesk_region_definition_malloc(&r.h->meta->region);
        // A nonzero content is set first, so the reader is seen to overwrite it.
        r.def()->content = 4;
        RView v(buf.b->data, bits);
        ASSERT_EQ(tesk_dataz2region_ZM015(&v.b, r.h), bits) << tag;
        expect_polygon(r.def()->iono, square.p);
        expect_polygon(r.def()->tropo, square.p);
        EXPECT_EQ(r.def()->content, 0);

        // The stepwise readers agree with the whole reader.
        RView s(buf.b->data, bits);
        int t = 0, id = 0, iod = 0;
        // The header reader returns tag, region id and IOD; the polygon reader does not fill id or
        // IOD, so they are copied in by hand.
        ASSERT_GT(tesk_dataz2region_ZM015_header(&s.b, &t, &id, &iod), 0);
        EXPECT_EQ(t, tag);
        EXPECT_EQ(id, 3);
        EXPECT_EQ(iod, 2);
        Poly got(0, 0, {});
        ASSERT_GT(tesk_dataz2region_ZM015_polygon(&s.b, got.p), 0);
        got.p->region_id = id;
        got.p->region_iod = iod;
        expect_polygon(got.p, square.p);
        if (tag == 2) {
            uint32_t i = 1, tb = 1;
            // For tag 2 the flag field takes 16 bits, both of them 0.
            ASSERT_EQ(tesk_dataz2region_ZM015_flags(&s.b, &i, &tb), 16);
            EXPECT_EQ(i, 0u);
            EXPECT_EQ(tb, 0u);
        }
        // The stepwise readers together consume exactly the written bits.
        EXPECT_EQ(s.pos(), bits);

        RView t1(buf.b->data, bits);
        // Each truncation must fail without moving the cursor.
        expect_truncations_fail(t1.copy, bits, [&](BITBUF* b) {
            Handle x;
            const int rc = tesk_dataz2region_ZM015(b, x.h);
            EXPECT_EQ(b->byte_pos * 8 + b->bit_pos, 0);
            return rc;
        });
    }
}

TEST(RegionDefinition, WireDetails) {
    // Point count field 0 means 4 points; the antimeridian step is +0.2.
    Poly cross(1, 0, {{10.0, 179.9}, {10.0, -179.9}, {11.0, -179.9}, {11.0, 179.9}});
    WBuf buf;
    ASSERT_GT(tesk_region_polygon2dataz(buf.b, cross.p), 0);
    // id esc(8) 0, IOD esc(3) 0, count esc(4) 0, lat sm(11) 100, lon sm(12) 1799,
    // then step (+0, +0.2).
    const std::string head = strip("00000000 000 0000 00001100100 011100000111");
    const std::string s = buf.str();
    EXPECT_EQ(s.substr(0, head.size()), head);
    // The first step is a latitude difference of 0 and a longitude difference of +2 tenths of a
    // degree.
    EXPECT_EQ(s.substr(head.size(), 18), strip("0 00000000 0 00000010"));
    Poly got(0, 0, {});
    RView v(buf.b->data, buf.bits());
    v.b.byte_pos = 1;  // the polygon reader starts after region id and IOD (11 bits)
    v.b.bit_pos = 3;
    // The return value counts only what the polygon reader read, so adding the 11 header bits
    // gives the total.
    ASSERT_EQ(tesk_dataz2region_ZM015_polygon(&v.b, got.p) + 11, buf.bits());
    ASSERT_EQ(got.p->count, 4u);
    // Adding the +0.2 step to 179.9 gives -179.9 again.
    EXPECT_NEAR(got.p->points[1].lon, -179.9, 1e-9);
    EXPECT_NEAR(got.p->points[3].lon, 179.9, 1e-9);

    // A point count that the bits left cannot hold is refused unread.
    Poly keep(1, 0, {kSquare[0], kSquare[1], kSquare[2], kSquare[3]});
    // The count field holds more points than the 200 trailing bits can carry, so the reader must
    // refuse before it changes the polygon or the cursor.
    RView big("1111 1111 1111 1111 1111 0000" + std::string(200, '0'));
    EXPECT_EQ(tesk_dataz2region_ZM015_polygon(&big.b, keep.p), BITBUF_ERR_SPACE);
    EXPECT_EQ(keep.p->count, 4u);
    EXPECT_EQ(big.pos(), 0);

    struct Bad {
        const char* what;
        std::string bits;
        int rc;
    };
    for (const Bad& b : {Bad{"message 14", "11 110 00000001", TESK_ERR_REGION_DEF},
                         Bad{"tag 3", "11 111 0100 00000011 " + std::string(80, '0'), TESK_ERR_TAG},
                         Bad{"tag 0", "11 111 0100 00000000 " + std::string(80, '0'), TESK_ERR_TAG}}) {
        Handle h;
        RView r(b.bits);
        EXPECT_EQ(tesk_dataz2region_ZM015(&r.b, h.h), b.rc) << b.what;
        // The null handle is refused with TESK_ERR_HANDLE whatever the bits are.
        EXPECT_EQ(tesk_dataz2region_ZM015(&r.b, nullptr), TESK_ERR_HANDLE);
    }
}

TEST(RegionDefinition, WriterRefusals) {
    Poly a(3, 2, {kSquare[0], kSquare[1], kSquare[2], kSquare[3]});
    Poly other(4, 2, {kSquare[0], kSquare[1], kSquare[2], kSquare[3]});
    Poly three(3, 2, {kSquare[0], kSquare[1], kSquare[2]});
    Poly id0(0, 2, {kSquare[0], kSquare[1], kSquare[2], kSquare[3]});
    WBuf buf;
    // A polygon of three points is refused, and so is a region id of 0.
    EXPECT_EQ(tesk_region_polygon2dataz(buf.b, three.p), TESK_ERR_REGION_POLYGON_NUM);
    EXPECT_EQ(tesk_region_polygon2dataz(buf.b, id0.p), TESK_ERR_TIMING_REGIONS);
    Handle none;
    EXPECT_EQ(tesk_region2dataz(buf.b, none.h, 0, 1, 1, nullptr), TESK_ERR_REGION_POLYGON);
    struct Case {
        const TESK_REGION_POLYGON *iono, *tropo;
        int tag, rc;
    };
    // The definition is refused when the ionosphere and troposphere polygons have different ids
    // under tag 1 or 2, when one or both polygons are missing, or when the tag is 3.
    for (const Case& c :
         {Case{a.p, other.p, 1, TESK_ERR_REGION_POLYGON}, Case{a.p, nullptr, 1, TESK_ERR_REGION_POLYGON},
          Case{a.p, other.p, 2, TESK_ERR_REGION_POLYGON}, Case{a.p, a.p, 3, TESK_ERR_TAG},
          Case{nullptr, nullptr, 2, TESK_ERR_REGION_POLYGON}}) {
        Handle h;
        set_definition(h, c.iono, c.tropo, 0);
        WBuf out;
        EXPECT_EQ(tesk_region2dataz(out.b, h.h, c.tag, 1, 1, nullptr), c.rc);
    }
}

TEST(RegionDefinition, PrintLines) {
    Poly a(3, 2, {kSquare[0], kSquare[1], kSquare[2], kSquare[3]});
    // The same polygon is used for both parts of the definition, with content 0.
    TESK_REGION_DEF def{a.p, a.p, 0};
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    tesk_region_definition_print(&def, f, "X");
    tesk_print_id_pair(7, 300, f, "SID");
    std::rewind(f);
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof line, f)) text += line;
    std::fclose(f);
    const std::string rsi =
        "X RSI 1 RegionID: 3\nX RSI 1 RegionIOD: 2\nX RSI 1 num polygon points: 4\n"
        "X RSI 1 polygon point[ 0]  47.0  11.0\n";
    // Each line starts with the given prefix and a part label; the coordinates print with one
    // decimal.
    EXPECT_EQ(text.substr(0, rsi.size()), rsi);
    EXPECT_NE(text.find("X RT  1 polygon point[ 3]  48.2  11.0\n"), std::string::npos);
    // The id pair prints as its label, then both numbers, separated by commas.
    EXPECT_NE(text.find("SID,7,300\n"), std::string::npos);
}
