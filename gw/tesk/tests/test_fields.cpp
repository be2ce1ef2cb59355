// Data-field codecs: golden codes, refusals and random round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tesk/tesk_fields.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_test_util.h"

using tesk_test::strip;
using tesk_test::unpack;

namespace {

// Exercises the tesk field codecs against one bit buffer per case: values go in through the put
// functions, the buffer is rewound so its capacity ends at the written bits, and the matching get
// functions read them back. Golden cases pin exact bit strings and refusal codes. Other cases feed
// out-of-range wire values or bad parameters, and seeded random rounds mix many fields in one
// buffer. Timing lists, timing blocks, group lists and model blocks are round-tripped too, and
// shortened capacities check that readers fail and, where tested, leave the cursor unmoved. Buf
// must be rewound between writing and reading.
struct Buf {
    BITBUF* b = nullptr;
    Buf() { bitbuf_malloc(&b, 2048); }
    ~Buf() { bitbuf_free(&b); }
    // Renders the bytes written so far as a bit string of length used, which the golden cases
    // compare with their expected codes.
    std::string bits() const { return unpack(b->data, b->used); }
    // Turns the written buffer into a reader: capacity becomes the written bit count, so any read
    // past it fails, and the cursor returns to bit 0. The tests then expect used to equal capacity
    // after a full read, so used follows the read cursor here rather than keeping the written
    // length.
    void rewind() {
        b->capacity = b->used;
        b->byte_pos = b->bit_pos = 0;
        bitbuf_update_used(b);
    }
};

}  // namespace

TEST(TeskFields, GoldenCodesAndRefusals) {
    // One golden case. Either bits holds the exact expected code, and get and value check the
    // read-back, or bits is null and only the writer's return code is compared.
    struct Case {
        const char* name;
        std::function<int(BITBUF*)> put;
        const char* bits;  // null: the writer refuses with code
        int code;
        std::function<double(BITBUF*, int*)> get;
        double value;
    };
    // Adapts getters that fill a double to the Case reader shape, returning the value and passing
    // the return code out through rc.
    auto getd = [](int (*f)(double*, BITBUF*)) {
        return [f](BITBUF* b, int* rc) {
            double v = 0;
            *rc = f(&v, b);
            return v;
        };
    };
    // Worked readings of the table: region id 1 is eight zero bits, so 0 has no code and is
    // refused. Small signed 300 is clamped and reads back 127. Latitude -47.35 reads back as
    // -47.4, a whole 0.1 step. Iono height 1270 fills all seven bits, and 1280 is refused.
    const Case cases[] = {
        {"region id 1", [](BITBUF* b) { return tesk_field_put_region_id(1, b); }, "00000000", 0,
         [](BITBUF* b, int* rc) {
             // Integer getters are wrapped inline so their result can be compared as a double.
             uint16_t v = 0;
             *rc = tesk_field_get_region_id(&v, b);
             return double(v);
         },
         1},
        {"region id 0", [](BITBUF* b) { return tesk_field_put_region_id(0, b); }, nullptr, -46124, nullptr, 0},
        {"grid id 0", [](BITBUF* b) { return tesk_field_put_grid_id(0, b); }, nullptr, -46123, nullptr, 0},
        {"dist scale 63.7", [](BITBUF* b) { return tesk_field_put_dist_scale(63.7, b); }, "111111 100101", 0,
         getd(tesk_field_get_dist_scale), 63.7},
        {"dist scale 0.637", [](BITBUF* b) { return tesk_field_put_dist_scale(0.637, b); }, "000001", 0,
         getd(tesk_field_get_dist_scale), 0.637},
        {"dist scale 64", [](BITBUF* b) { return tesk_field_put_dist_scale(64, b); }, nullptr, -46145, nullptr, 0},
        {"iono height 1270", [](BITBUF* b) { return tesk_field_put_iono_height(1270, b); }, "1111111", 0,
         getd(tesk_field_get_iono_height), 1270},
        {"iono height 1280", [](BITBUF* b) { return tesk_field_put_iono_height(1280, b); }, nullptr, -46146, nullptr,
         0},
        {"vertical scale 90", [](BITBUF* b) { return tesk_field_put_vertical_scale(90, b); }, nullptr, -46113, nullptr,
         0},
        {"vertical scale 100", [](BITBUF* b) { return tesk_field_put_vertical_scale(100, b); }, "00000000", 0,
         getd(tesk_field_get_vertical_scale), 100},
        {"leap 17", [](BITBUF* b) { return tesk_field_put_leap_seconds(17, b); }, "1 001", 0,
         [](BITBUF* b, int* rc) {
             int v = 0;
             *rc = tesk_field_get_leap_seconds(&v, b);
             return double(v);
         },
         17},
        {"leap 18", [](BITBUF* b) { return tesk_field_put_leap_seconds(18, b); }, "0 000", 0,
         [](BITBUF* b, int* rc) {
             int v = 0;
             *rc = tesk_field_get_leap_seconds(&v, b);
             return double(v);
         },
         18},
        {"leap 21", [](BITBUF* b) { return tesk_field_put_leap_seconds(21, b); }, "0 011", 0,
         [](BITBUF* b, int* rc) {
             int v = 0;
             *rc = tesk_field_get_leap_seconds(&v, b);
             return double(v);
         },
         21},
        {"log scale 1", [](BITBUF* b) { return tesk_field_put_log_scale(1.0, b); }, "00000", 0,
         getd(tesk_field_get_log_scale), 0},
        {"log scale 10", [](BITBUF* b) { return tesk_field_put_log_scale(10.0, b); }, "01010", 0,
         getd(tesk_field_get_log_scale), 10},
        {"leap change -1", [](BITBUF* b) { return tesk_field_put_leap_change(-1, b); }, "11", 0,
         [](BITBUF* b, int* rc) {
             int v = 0;
             *rc = tesk_field_get_leap_change(&v, b);
             return double(v);
         },
         -1},
        {"stream version 0", [](BITBUF* b) { return tesk_field_put_stream_version(0, b); }, nullptr, -1, nullptr, 0},
        {"year 2026", [](BITBUF* b) { return tesk_field_put_year(2026, b); }, "00011", 0,
         [](BITBUF* b, int* rc) {
             int v = 0;
             *rc = tesk_field_get_year(&v, b);
             return double(v);
         },
         2026},
        {"latitude -47.35", [](BITBUF* b) { return tesk_field_put_latitude(-47.35, b); }, "1 0111011010", 0,
         getd(tesk_field_get_latitude), -47.4},
        {"small signed 300", [](BITBUF* b) { return tesk_field_put_small_signed(300, b); }, "0 1111111", 0,
         getd(tesk_field_get_small_signed), 127},
        {"model id 0", [](BITBUF* b) { return tesk_field_put_model_id(0, b); }, nullptr, -46147, nullptr, 0},
        {"meta iod 3", [](BITBUF* b) { return tesk_field_put_meta_iod(3, b); }, "11 0000", 0,
         [](BITBUF* b, int* rc) {
             uint8_t v = 0;
             *rc = tesk_field_get_meta_iod(&v, b);
             return double(v);
         },
         3},
        {"meta iod 4", [](BITBUF* b) { return tesk_field_put_meta_iod(4, b); }, nullptr, -46109, nullptr, 0},
        {"timing interval 0", [](BITBUF* b) { return tesk_field_put_timing_interval(0, b); }, nullptr, -46120, nullptr,
         0},
        {"message number 12", [](BITBUF* b) { return tesk_field_put_msg_number(12, b); }, "11 111 0001", 0,
         [](BITBUF* b, int* rc) {
             uint8_t v = 0;
             *rc = tesk_field_get_msg_number(&v, b);
             return double(v);
         },
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buf buf;
        const int rc = c.put(buf.b);
        // Refused writes are checked only for their code, and nothing is read back.
        if (!c.bits) {
            EXPECT_EQ(rc, c.code);
            continue;
        }
        // ASSERT here because, after a failed write, the bit-string and read-back checks would
        // have nothing to compare.
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(buf.bits(), strip(c.bits));
        buf.rewind();
        int grc = -1;
        const double v = c.get(buf.b, &grc);
        ASSERT_EQ(grc, 0);
        EXPECT_NEAR(v, c.value, 1e-9);
        // The reader must consume exactly the bits the writer produced, so a width mismatch in
        // either direction shows here.
        EXPECT_EQ(buf.b->used, buf.b->capacity);
        // One bit less: the reader fails and leaves the cursor.
        buf.b->capacity -= 1;
        // Cursor back to the start. Capacity is now one bit short of the field.
        buf.b->byte_pos = buf.b->bit_pos = 0;
        (void)c.get(buf.b, &grc);
        EXPECT_LT(grc, 0);
        // On failure the cursor must not have moved from bit 0.
        EXPECT_EQ(buf.b->byte_pos * 8 + buf.b->bit_pos, 0);
    }
}

TEST(TeskFields, RefusedReadsOfHostileValues) {
    // A metadata IOD above 3 on the wire, and a message number beyond 8 bits.
    Buf buf;
    // Escape-coded 5 sits where the metadata IOD is read. The reader must refuse it, keep the
    // caller's 9 and not advance.
    tesk_esc_put(buf.b, 5, 2, 2, 0);
    buf.rewind();
    uint8_t iod = 9;
    EXPECT_EQ(tesk_field_get_meta_iod(&iod, buf.b), TESK_ERR_META_IOD);
    EXPECT_EQ(iod, 9);
    // used staying 0 shows that the failed read moved no bits.
    EXPECT_EQ(buf.b->used, 0);
    Buf b2;
    // 300 is written with the same escape helper, and the message number reader refuses a value
    // that does not fit 8 bits.
    tesk_esc_put(b2.b, 300, 2, 1, 5);
    b2.rewind();
    uint8_t n = 0;
    EXPECT_EQ(tesk_field_get_msg_number(&n, b2.b), TESK_ERR_VALUE_OUT_OF_BITS);
    Buf b3;
    uint64_t mask = 0;
    // More than 64 satellite bits cannot fit the uint64_t mask. b3 is empty, yet the code is the
    // width refusal, not a space error.
    EXPECT_EQ(tesk_field_get_sat_bits(&mask, 65, b3.b), TESK_ERR_VALUE_OUT_OF_BITS);
    // A null output is refused with the parameter code, while the interval pair reports its null
    // second pointer with the handle code.
    EXPECT_EQ(tesk_field_get_timing_interval(nullptr, b3.b), TESK_ERR_FIELD_PARAM);
    uint32_t a = 0;
    EXPECT_EQ(tesk_field_get_interval_pair(&a, nullptr, b3.b), TESK_ERR_HANDLE);
}

TEST(TeskFields, RandomRoundTrips) {
    // A fixed seed makes every round reproducible.
    std::mt19937_64 rng(77);
    for (int round = 0; round < 300; ++round) {
        Buf buf;
        const int tag = int(rng() % 2000);
        const int iod = int(rng() % 4);
        // Each value is drawn as whole steps of its field's resolution (0.001 here), so read-back
        // must match within 1e-9 rather than within a rounding step.
        const double res = double(rng() % 5000) * 0.001;
        const double tropo = double(rng() % 10000) * 1e-5;
        // Latitude runs from -90.0 to 90.0 and longitude from -180.0 to 180.0, in 0.1 steps with
        // both ends included.
        const double lat = double(int(rng() % 1801) - 900) * 0.1;
        const double lon = double(int(rng() % 3601) - 1800) * 0.1;
        const double height = double(int(rng() % 16001) - 8000);
        // A full 64-bit random pattern, of which only the low nsat bits are expected back.
        const uint64_t sats = rng();
        const int nsat = 1 + int(rng() % 64);
        const uint16_t comps = uint16_t(rng());
        // The interval starts at 1 because the golden test shows an interval of 0 is refused.
        const uint32_t interval = 1 + uint32_t(rng() % 5000), offset = uint32_t(rng() % 5000);
        ASSERT_EQ(tesk_field_put_meta_tag(tag, buf.b), 0);
        ASSERT_EQ(tesk_field_put_meta_iod(iod, buf.b), 0);
        ASSERT_EQ(tesk_field_put_grid_resolution(res, buf.b), 0);
        ASSERT_EQ(tesk_field_put_tropo_value(tropo, buf.b), 0);
        ASSERT_EQ(tesk_field_put_latitude(lat, buf.b), 0);
        ASSERT_EQ(tesk_field_put_longitude(lon, buf.b), 0);
        ASSERT_EQ(tesk_field_put_height(height, buf.b), 0);
        ASSERT_EQ(tesk_field_put_sat_bits(sats, nsat, buf.b), 0);
        ASSERT_EQ(tesk_field_put_component_bits(comps, buf.b), 0);
        ASSERT_EQ(tesk_field_put_timing_interval(interval, buf.b), 0);
        ASSERT_EQ(tesk_field_put_timing_offset(offset, buf.b), 0);
        // All eleven fields sit back to back in one buffer. Reading them in the same order also
        // checks that each reader takes exactly its field's width.
        buf.rewind();
        uint16_t t16 = 0, c16 = 0;
        uint8_t i8 = 0;
        double d = 0;
        uint64_t m = 0;
        uint32_t u = 0;
        ASSERT_EQ(tesk_field_get_meta_tag(&t16, buf.b), 0);
        EXPECT_EQ(t16, tag);
        ASSERT_EQ(tesk_field_get_meta_iod(&i8, buf.b), 0);
        EXPECT_EQ(i8, iod);
        ASSERT_EQ(tesk_field_get_grid_resolution(&d, buf.b), 0);
        EXPECT_NEAR(d, res, 1e-9);
        ASSERT_EQ(tesk_field_get_tropo_value(&d, buf.b), 0);
        EXPECT_NEAR(d, tropo, 1e-9);
        ASSERT_EQ(tesk_field_get_latitude(&d, buf.b), 0);
        EXPECT_NEAR(d, lat, 1e-9);
        ASSERT_EQ(tesk_field_get_longitude(&d, buf.b), 0);
        EXPECT_NEAR(d, lon, 1e-9);
        ASSERT_EQ(tesk_field_get_height(&d, buf.b), 0);
        // Heights are whole numbers, so equality is exact.
        EXPECT_EQ(d, height);
        ASSERT_EQ(tesk_field_get_sat_bits(&m, nsat, buf.b), 0);
        // Shifting 1ull by 64 is undefined, so nsat 64 compares the whole mask. For example, nsat
        // 3 expects sats & 0x7.
        EXPECT_EQ(m, nsat == 64 ? sats : sats & ((1ull << nsat) - 1));
        ASSERT_EQ(tesk_field_get_component_bits(&c16, buf.b), 0);
        EXPECT_EQ(c16, comps);
        ASSERT_EQ(tesk_field_get_timing_interval(&u, buf.b), 0);
        EXPECT_EQ(u, interval);
        ASSERT_EQ(tesk_field_get_timing_offset(&u, buf.b), 0);
        EXPECT_EQ(u, offset);
        // No bits may be left over after the last field.
        EXPECT_EQ(buf.b->used, buf.b->capacity);
    }
}

TEST(TeskFields, TimingListsWithIds) {
    TESK_TIMING_LIST* l = nullptr;
    // Set 0 holds grid ids 1 and 5, and set 1 holds id 3. The 0 is filler and is skipped.
    const int grids[][2] = {{1, 5}, {3, 0}};
    for (int s = 0; s < 2; ++s) {
        TESK_TIMING_SET k{};
        // Intervals are 30 and 60, and offsets are 0 and 1.
        k.interval = 30u * (s + 1);
        k.offset = uint32_t(s);
        // Five bits cover ids up to 5, with id g stored at bit g - 1.
        tesk_bits_malloc(&k.grids, 5);
        for (int g : grids[s])
            if (g) tesk_bits_set(k.grids, g - 1);
        ASSERT_EQ(tesk_AddTimingParametersX(&l, &k, nullptr), 0);
        // The key's bit set is freed right after the add, while the list is still used below.
        tesk_bits_free(&k.grids);
    }
    Buf buf;
    ASSERT_EQ(tesk_field_put_timing_list_grids(l, buf.b), 0);
    const int used = buf.b->used;
    buf.rewind();
    TESK_TIMING_LIST* r = nullptr;
    ASSERT_EQ(tesk_field_get_timing_list_grids(&r, buf.b), 0);
    // The reader must stop exactly where the writer ended.
    EXPECT_EQ(buf.b->used, used);
    ASSERT_EQ(r->count, 2);
    EXPECT_EQ(r->sets[0]->grids->nbits, 5);  // largest id 5: five bits per set
    // Bit 4 is grid id 5 of set 0, and bit 2 is id 3 of set 1.
    EXPECT_TRUE(tesk_bits_test(r->sets[0]->grids, 4));
    EXPECT_TRUE(tesk_bits_test(r->sets[1]->grids, 2));
    EXPECT_EQ(r->sets[1]->interval, 60u);
    tesk_timing_list_free(&r);

    // Without any region, the region list is one set of the first timing with region 1.
    Buf rb;
    ASSERT_EQ(tesk_field_put_timing_list_regions(l, rb.b), 0);
    rb.rewind();
    ASSERT_EQ(tesk_field_get_timing_list_regions(&r, rb.b), 0);
    ASSERT_EQ(r->count, 1);
    EXPECT_EQ(r->sets[0]->interval, 30u);
    EXPECT_TRUE(tesk_timing_has_region(r, 1));
    tesk_timing_list_free(&r);
    tesk_timing_list_free(&l);

    // A list whose sets have no grid ids is refused.
    TESK_TIMING_SET k{};
    k.interval = 5;
    ASSERT_EQ(tesk_AddTimingParametersX(&l, &k, nullptr), 0);
    Buf eb;
    EXPECT_EQ(tesk_field_put_timing_list_grids(l, eb.b), TESK_ERR_TIMING_GRIDS);
    tesk_timing_list_free(&l);
}

TEST(TeskFields, TimingBlocks) {
    // Each timing block type, 0 to 2, goes through the same write, read, shift and truncation
    // checks.
    for (int type = 0; type <= 2; ++type) {
        SCOPED_TRACE(type);
        TESK_TIMING_LIST* l = nullptr;
        // Three sets with intervals 10, 20 and 30, offsets 1, 2 and 3, and group bit i set in an
        // 8-bit set.
        for (uint32_t i = 1; i <= 3; ++i) {
            TESK_TIMING_SET k{};
            k.interval = 10 * i;
            k.offset = i;
            tesk_bits_malloc(&k.groups, 8);
            tesk_bits_set(k.groups, int(i));
            ASSERT_EQ(tesk_AddTimingParametersX(&l, &k, nullptr), 0);
            tesk_bits_free(&k.groups);
        }
        Buf buf;
        ASSERT_EQ(tesk_put_timing_block(l, type, 4, buf.b), 0);
        const int used = buf.b->used;
        buf.rewind();
        TESK_TIMING_LIST* r = nullptr;
        ASSERT_EQ(tesk_get_timing_block(&r, type, buf.b), 0);
        // The reader must consume exactly the written block.
        EXPECT_EQ(buf.b->used, used);
        ASSERT_EQ(r->count, 3);
        EXPECT_EQ(r->sets[2]->interval, 30u);
        EXPECT_EQ(r->sets[2]->offset, 3u);
        tesk_timing_list_free(&r);
        // The raw-cursor twin reads the same block at an offset and stops at the payload end.
        std::vector<uint8_t> shifted((used + 7) / 8 + 2, 0);
        int wb = 1, wbit = 3;
        // Copies the block one bit at a time from bit 0 of the buffer into the shifted position.
        for (int i = 0; i < used; ++i) {
            int rb = i / 8, rbit = i % 8;
            bitbuf_raw_put_bits(shifted.data(), &wb, &wbit, 1, bitbuf_raw_get_bits(buf.b->data, &rb, &rbit, 1));
        }
        int cb = 1, cbit = 3;
        ASSERT_EQ(tesk_get_timing_block_raw(&r, type, shifted.data(), int(shifted.size()), &cb, &cbit), 0);
        // The raw cursor ends at the 11-bit start plus the block length, for example 51 for a
        // 40-bit block.
        EXPECT_EQ(cb * 8 + cbit, 11 + used);
        EXPECT_EQ(r->count, 3);
        tesk_timing_list_free(&r);
        cb = 1, cbit = 3;
        // The byte length is one short of what the block reaches (a 40-bit block needs 7 bytes and
        // gets 6), so the read must fail and leave the cursor at bit 11.
        EXPECT_LT(tesk_get_timing_block_raw(&r, type, shifted.data(), (11 + used + 7) / 8 - 1, &cb, &cbit), 0);
        EXPECT_EQ(cb * 8 + cbit, 11);
        tesk_timing_list_free(&r);
        // Truncations fail.
        for (int cut = 0; cut < used; ++cut) {
            buf.b->capacity = cut;
            buf.b->byte_pos = buf.b->bit_pos = 0;
            EXPECT_LT(tesk_get_timing_block(&r, type, buf.b), 0) << cut;
            tesk_timing_list_free(&r);
        }
        tesk_timing_list_free(&l);
    }
    // A set count field of 255 ends the block with nothing.
    Buf buf;
    // An escape-coded set count of 255 under type 0 succeeds and leaves no list.
    tesk_esc_put(buf.b, 255, 3, 0, 0);
    buf.rewind();
    TESK_TIMING_LIST* r = nullptr;
    EXPECT_EQ(tesk_get_timing_block(&r, 0, buf.b), 0);
    EXPECT_EQ(r, nullptr);
    // A type-1 group value of 0 is refused.
    Buf b1;
    // Hand-built fields of a type-1 block, written with bitbuf_put_uint (width, value) and the
    // escape helper.
    bitbuf_put_uint(b1.b, 5, 3);
    tesk_esc_put(b1.b, 0, 3, 0, 0);
    tesk_esc_put(b1.b, 29, 6, 0, 0);
    tesk_esc_put(b1.b, 0, 6, 0, 0);
    bitbuf_put_uint(b1.b, 4, 0);
    b1.rewind();
    EXPECT_EQ(tesk_get_timing_block(&r, 1, b1.b), TESK_ERR_TIMING_GROUPS);
    tesk_timing_list_free(&r);
    // A null list is refused by the block writer.
    EXPECT_EQ(tesk_put_timing_block(nullptr, 0, 0, b1.b), TESK_ERR_TIMING_SET);
}

TEST(TeskFields, GroupListsAndModelBlock) {
    TESK_GROUP_LIST* l = nullptr;
    // Three entries with masks 0x5, 0x2 and 0x6, rice k 1, 2 and 3, and resolution 0 in each
    // entry's params.
    ASSERT_EQ(tesk_group_list_malloc(&l, 1, 3), 0);
    const uint64_t masks[3] = {0x5, 0x2, 0x6};
    for (int j = 0; j < 3; ++j) l->entries[j] = TESK_GROUP_ENTRY{masks[j], {0, uint8_t(j + 1)}};
    TESK_REG_TROPO_COMP c{};
    c.p = 2;
    c.q = 1;
    c.resolution = 0.00123;
    // The component points at l, which stays owned here and is freed at the end.
    c.groups = l;
    c.flag = 1;
    Buf buf;
    ASSERT_EQ(tesk_field_put_reg_tropo_comp(&c, buf.b), 0);
    // The same component, with its form-3 fields set, is written behind the first one into the
    // same buffer.
    c.form = 3;
    c.a = 2;
    c.b = 3;
    c.angle = 45.0 * M_PI / 180.0;
    c.resolution = 0.000017;
    ASSERT_EQ(tesk_field_put_reg_tropo_comp3(&c, buf.b), 0);
    buf.rewind();
    TESK_REG_TROPO_COMP r{};
    // Read in write order: first the plain component, then the form-3 one.
    ASSERT_EQ(tesk_field_get_reg_tropo_comp(&r, buf.b), 0);
    EXPECT_EQ(r.p, 2);
    EXPECT_EQ(r.q, 1);
    EXPECT_NEAR(r.resolution, 0.00123, 1e-12);
    ASSERT_EQ(r.groups->count, 3);
    EXPECT_EQ(r.groups->entries[2].mask, 0x6u);  // p + 1 = 3 bits per entry
    EXPECT_EQ(r.groups->entries[2].params.rice_k, 3);
    // Entry resolutions were written as 0 but read back as the component's 0.00123, so the reader
    // fills each entry from the component.
    EXPECT_NEAR(r.groups->entries[1].params.resolution, 0.00123, 1e-12);
    EXPECT_EQ(r.flag, 1);
    TESK_REG_TROPO_COMP r3{};
    ASSERT_EQ(tesk_field_get_reg_tropo_comp3(&r3, buf.b), 0);
    EXPECT_EQ(r3.a, 2);
    EXPECT_EQ(r3.b, 3);
    // 45 degrees written in radians comes back as pi/4.
    EXPECT_NEAR(r3.angle, M_PI / 4, 1e-12);
    EXPECT_EQ(r3.groups->entries[2].mask, 0x6u);
    EXPECT_EQ(buf.b->used, buf.b->capacity);
    // Each read allocated its own group list, which is freed separately from l.
    tesk_group_list_free(&r.groups);
    tesk_group_list_free(&r3.groups);
    tesk_group_list_free(&l);

    int32_t ints[2] = {-5, 70000};
    double vals[3] = {1.5, -2.25, 1e-3};
    KXFIntFloatModel m{};
    m.model_type = 7;
    m.model_byte = 2;
    m.int_count = 2;
    m.ints = ints;
    m.dbl_count = 3;
    m.dbls = vals;
    Buf mb;
    ASSERT_EQ(tesk_field_put_model_block(&m, mb.b), 0);
    // Six 32-bit words for five values: two ints and three doubles.
    EXPECT_EQ(mb.b->used, 32 * 6);
    mb.rewind();
    KXFIntFloatModel out{};
    ASSERT_EQ(tesk_field_get_model_block(&out, mb.b), 0);
    EXPECT_EQ(out.model_type, 7);
    EXPECT_EQ(out.ints[1], 70000);
    EXPECT_EQ(out.dbls[1], -2.25);
    // 1e-3 is compared with a tolerance while -2.25 is compared exactly, so the block coding is
    // not expected to hold every double exactly.
    EXPECT_NEAR(out.dbls[2], 1e-3, 1e-9);
    // A block announcing more values than the data hold fails and keeps the cursor.
    mb.b->capacity -= 32;
    mb.b->byte_pos = mb.b->bit_pos = 0;
    EXPECT_EQ(tesk_field_get_model_block(&out, mb.b), BITBUF_ERR_SPACE);
    EXPECT_EQ(mb.b->byte_pos, 0);
    // Frees the arrays that the successful read filled into out.
    tesk_model_block_free(&out);
}

// Every scalar field codec: random values in the field's range, written in a
// random order into one buffer and read back.
TEST(TeskFields, EveryScalarFieldRoundTrips) {
    // One field codec behind uniform double signatures: gen draws a legal value, put and get write
    // and read it, and tol is the allowed read-back error, 0 for integer fields.
    struct Field {
        const char* name;
        std::function<double(std::mt19937_64&)> gen;
        std::function<int(double, BITBUF*)> put;
        std::function<int(double*, BITBUF*)> get;
        double tol;
    };
    // Integers from lo to hi, both ends included.
    auto ui = [](int lo, int hi) {
        return [lo, hi](std::mt19937_64& r) { return double(lo + int(r() % uint64_t(hi - lo + 1))); };
    };
    // Whole steps of step between lo and hi. For example, scaled(1, 127, 10.0) draws 10 to 1270 in
    // tens.
    auto scaled = [](int lo, int hi, double step) {
        return [lo, hi, step](std::mt19937_64& r) { return (lo + int(r() % uint64_t(hi - lo + 1))) * step; };
    };
    // Adapters from each getter's integer output type to a double output that keep the return
    // code.
    auto u8 = [](int (*g)(uint8_t*, BITBUF*)) {
        return [g](double* v, BITBUF* b) {
            uint8_t x = 0;
            const int rc = g(&x, b);
            *v = x;
            return rc;
        };
    };
    auto u16 = [](int (*g)(uint16_t*, BITBUF*)) {
        return [g](double* v, BITBUF* b) {
            uint16_t x = 0;
            const int rc = g(&x, b);
            *v = x;
            return rc;
        };
    };
    auto u32 = [](int (*g)(uint32_t*, BITBUF*)) {
        return [g](double* v, BITBUF* b) {
            uint32_t x = 0;
            const int rc = g(&x, b);
            *v = x;
            return rc;
        };
    };
    auto i32 = [](int (*g)(int*, BITBUF*)) {
        return [g](double* v, BITBUF* b) {
            int x = 0;
            const int rc = g(&x, b);
            *v = x;
            return rc;
        };
    };
    // Writer adapters cast the drawn double to the writer's parameter type. Integer fields draw
    // whole numbers, so the cast loses nothing.
    auto pi = [](int (*p)(int, BITBUF*)) { return [p](double v, BITBUF* b) { return p(int(v), b); }; };
    auto pu = [](int (*p)(uint32_t, BITBUF*)) { return [p](double v, BITBUF* b) { return p(uint32_t(v), b); }; };
    auto pd = [](int (*p)(double, BITBUF*)) { return [p](double v, BITBUF* b) { return p(v, b); }; };
    // Ranges stay inside what each writer accepts. Iono height stops at 1270 and vertical scale
    // starts at 100, the limits the golden test pins.
    const Field fields[] = {
        {"msg number", ui(1, 200), pi(tesk_field_put_msg_number), u8(tesk_field_get_msg_number), 0},
        {"meta kind", ui(0, 255), pi(tesk_field_put_meta_kind), u8(tesk_field_get_meta_kind), 0},
        {"meta iod", ui(0, 3), pi(tesk_field_put_meta_iod), u8(tesk_field_get_meta_iod), 0},
        {"meta tag", ui(0, 3000), pi(tesk_field_put_meta_tag), u16(tesk_field_get_meta_tag), 0},
        {"block length", ui(0, 8191), pi(tesk_field_put_block_length), u16(tesk_field_get_block_length), 0},
        {"grid id", ui(1, 2000), pi(tesk_field_put_grid_id), u16(tesk_field_get_grid_id), 0},
        {"region id", ui(1, 2000), pi(tesk_field_put_region_id), u16(tesk_field_get_region_id), 0},
        {"region iod", ui(0, 100), pi(tesk_field_put_region_iod), u16(tesk_field_get_region_iod), 0},
        {"flag", ui(0, 1), pi(tesk_field_put_flag), u8(tesk_field_get_flag), 0},
        {"small signed", ui(-127, 127), pd(tesk_field_put_small_signed), tesk_field_get_small_signed, 0},
        {"group count", ui(0, 120), pi(tesk_field_put_group_count), u8(tesk_field_get_group_count), 0},
        {"timing interval", ui(1, 3000), pu(tesk_field_put_timing_interval), u32(tesk_field_get_timing_interval), 0},
        {"timing offset", ui(0, 3000), pu(tesk_field_put_timing_offset), u32(tesk_field_get_timing_offset), 0},
        {"set count", ui(1, 32), pi(tesk_field_put_set_count), u8(tesk_field_get_set_count), 0},
        {"grid resolution", scaled(0, 500, 0.001), pd(tesk_field_put_grid_resolution), tesk_field_get_grid_resolution,
         1e-9},
        {"tropo value", scaled(0, 5000, 1e-5), pd(tesk_field_put_tropo_value), tesk_field_get_tropo_value, 1e-12},
        {"fine value", scaled(0, 5000, 1e-6), pd(tesk_field_put_fine_value), tesk_field_get_fine_value, 1e-12},
        {"value milli", scaled(0, 5000, 0.001), pd(tesk_field_put_value_milli), tesk_field_get_value_milli, 1e-9},
        {"small count", ui(0, 100), pi(tesk_field_put_small_count), u8(tesk_field_get_small_count), 0},
        {"dist scale", scaled(1, 300, 0.637), pd(tesk_field_put_dist_scale), tesk_field_get_dist_scale, 1e-9},
        {"iono height", scaled(1, 127, 10.0), pd(tesk_field_put_iono_height), tesk_field_get_iono_height, 0},
        {"latitude", scaled(-900, 900, 0.1), pd(tesk_field_put_latitude), tesk_field_get_latitude, 1e-9},
        {"longitude", scaled(-1800, 1800, 0.1), pd(tesk_field_put_longitude), tesk_field_get_longitude, 1e-9},
        {"coarse height", scaled(-1000, 1000, 10.0), pd(tesk_field_put_coarse_height), tesk_field_get_coarse_height, 0},
        {"height", ui(-8000, 8000), pd(tesk_field_put_height), tesk_field_get_height, 0},
        {"model id", ui(1, 3000), pu(tesk_field_put_model_id), u32(tesk_field_get_model_id), 0},
        {"poly order", ui(0, 20), pi(tesk_field_put_poly_order), u8(tesk_field_get_poly_order), 0},
        {"angle", ui(0, 63), pd(tesk_field_put_angle), tesk_field_get_angle, 0},
        {"vertical scale", scaled(10, 2000, 10.0), pd(tesk_field_put_vertical_scale), tesk_field_get_vertical_scale,
         1e-9},
        {"horizontal scale", scaled(10, 2000, 10.0), pd(tesk_field_put_horizontal_scale),
         tesk_field_get_horizontal_scale, 1e-9},
        {"year", ui(2023, 2200), pi(tesk_field_put_year), i32(tesk_field_get_year), 0},
        {"month", ui(1, 12), pi(tesk_field_put_month), i32(tesk_field_get_month), 0},
        {"leap seconds", ui(-20, 60), pi(tesk_field_put_leap_seconds), i32(tesk_field_get_leap_seconds), 0},
        {"leap change", ui(-1, 1), pi(tesk_field_put_leap_change), i32(tesk_field_get_leap_change), 0},
        {"stream version", ui(1, 8), pi(tesk_field_put_stream_version), u8(tesk_field_get_stream_version), 0},
        {"stream id", ui(0, 60000), pi(tesk_field_put_stream_id), u16(tesk_field_get_stream_id), 0},
        {"ext flag", ui(0, 1), pi(tesk_field_put_ext_flag), u16(tesk_field_get_ext_flag), 0},
        {"ext length", ui(2, 3000), pi(tesk_field_put_ext_length), u32(tesk_field_get_ext_length), 0},
    };
    std::mt19937_64 rng(31337);
    const size_t nf = sizeof fields / sizeof fields[0];
    for (int round = 0; round < 200; ++round) {
        std::vector<std::pair<size_t, double>> sent;
        Buf buf;
        // Thirty fields drawn at random with replacement, so widths mix and repeat. A reader
        // taking the wrong width shifts every later field and fails it.
        for (int j = 0; j < 30; ++j) {
            const size_t f = size_t(rng() % nf);
            const double v = fields[f].gen(rng);
            ASSERT_EQ(fields[f].put(v, buf.b), 0) << fields[f].name << " " << v;
            sent.push_back({f, v});
        }
        buf.rewind();
        // Read in the order written, with each result compared within its field's tolerance.
        for (const auto& [f, v] : sent) {
            double got = -1;
            ASSERT_EQ(fields[f].get(&got, buf.b), 0) << fields[f].name;
            ASSERT_NEAR(got, v, fields[f].tol) << fields[f].name;
        }
        // The whole buffer must be consumed.
        EXPECT_EQ(buf.b->used, buf.b->capacity);
    }
}
