// Time tags, ZM009 and timing parameter sets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_test_util.h"

using tesk_test::pack;

namespace {

// The n low bits of v as '0' and '1', most significant first; bits_of(5, 4) is "0101".
std::string bits_of(uint64_t v, int n) {
    std::string s;
    for (int k = n - 1; k >= 0; --k) s += (v >> k & 1) ? '1' : '0';
    return s;
}

}  // namespace

// Each type has its own field width and resolution. Type 0 is 7 bits of 30 s (119 gives 3570 s)
// and type 1 is 10 bits of 5 s. Type 6 is a 12-bit week then 20 bits of seconds, and type 7 has no
// bits.
TEST(TeskTimeTag, FieldsOfEveryType) {
    struct Case {
        int type;
        uint32_t week_field;
        uint32_t field;
        uint16_t week;
        double sec;
        int nbits;
    };
    const Case cases[] = {
        {0, 0, 119, 0, 119 * 30.0, 7},
        {1, 0, 719, 0, 719 * 5.0, 10},
        {2, 0, 899, 0, 899, 10},
        {3, 0, 4095, 0, 4095, 12},
        {4, 0, 86399, 0, 86399, 17},
        {5, 0, 604800, 1, 0, 20},            // a full week moves into the week word
        {6, 2300, 700000, 2301, 95200, 32},  // 700000 s = one week + 95200 s
        {7, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Width of the seconds field alone: type 6 spends 12 of its 32 bits on the week.
        const int width = c.type == 7 ? 0 : (c.type == 6 ? 20 : c.nbits);
        const std::string bits = (c.type == 6 ? bits_of(c.week_field, 12) : "") + bits_of(c.field, width);
        std::vector<uint8_t> in;
        // pack returns the number of bits, which must equal the tag's width.
        ASSERT_EQ(pack(bits, in), c.nbits);
        // Starting from 9, 9 shows that even type 7, which reads no bits, writes week 0 and 0 s.
        TESK_TIME t{9, 9};
        int b = 0, bit = 0;
        ASSERT_EQ(tesk_get_time_tag(c.type, &t, in.data(), int(in.size()), &b, &bit), 0);
        // The cursor, byte and bit combined, advances by exactly the tag's width.
        EXPECT_EQ(b * 8 + bit, c.nbits);
        EXPECT_EQ(t.week, c.week);
        EXPECT_EQ(t.sec, c.sec);
        EXPECT_EQ(tesk_time_tag_bits(c.type), c.nbits);
    }
    uint8_t d[8] = {};
    int b = 0, bit = 0;
    TESK_TIME t{};
    // Type 8 is refused by both reader and writer. A 17-bit type-4 field read from 2 bytes (16
    // bits) reports lack of space and leaves the cursor at 0.
    EXPECT_EQ(tesk_get_time_tag(8, &t, d, 8, &b, &bit), TESK_ERR_TIME_TAG);
    EXPECT_EQ(tesk_put_time_tag(8, &t, d, &b, &bit), TESK_ERR_TIME_TAG);
    EXPECT_EQ(tesk_get_time_tag(4, &t, d, 2, &b, &bit), BITBUF_ERR_SPACE);
    EXPECT_EQ(b + bit, 0);
}

TEST(TeskTimeTag, Zm009RoundTripAndRefusals) {
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    ASSERT_EQ(tesk_handle_malloc_meta(h), 0);
    // Each of types 0 to 7 is written from week 2300, 123450 s and read back; the decoder records
    // the type in the metadata.
    for (int type = 0; type <= 7; ++type) {
        SCOPED_TRACE(type);
        BITBUF* buf = nullptr;
        ASSERT_EQ(bitbuf_malloc(&buf, 16), 0);
        const TESK_TIME in{2300, 123450.0};
        const int bits = tesk_time_tag2dataz(&in, type, buf);
        ASSERT_GT(bits, 0);
        TESK_TIME out{};
        int b = 0, bit = 0;
        ASSERT_EQ(tesk_dataz2time_tag(&out, h, buf->data, (bits + 7) / 8, &b, &bit), bits);
        EXPECT_EQ(h->meta->time_tag_type, type);
        const double periods[] = {3600, 3600, 900, 3600, 86400, 604800, 604800};
        const double res[] = {30, 5, 1, 1, 1, 1, 1};
        if (type < 7) {
            // The expected value is the remainder within the type's period, e.g. 123450 mod 900 =
            // 150 for type 2. Each remainder here is a multiple of the resolution, so dividing and
            // multiplying gives it back exactly. Only type 6 keeps the week.
            EXPECT_DOUBLE_EQ(out.sec, std::fmod(123450.0, periods[type]) / res[type] * res[type]);
            EXPECT_EQ(out.week, type == 6 ? 2300 : 0);
        } else {
            EXPECT_EQ(out.sec, 0.0);
        }
        // Every truncation fails and leaves the cursor.
        for (int cut = 0; cut < (bits + 7) / 8; ++cut) {
            int tb = 0, tbit = 0;
            EXPECT_LT(tesk_dataz2time_tag(&out, h, buf->data, cut, &tb, &tbit), 0);
            EXPECT_EQ(tb + tbit, 0);
        }
        bitbuf_free(&buf);
    }
    // Message number 10 (coded 9) is not a time tag.
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 8), 0);
    tesk_esc_put(buf, 9, 2, 1, 5);
    TESK_TIME t{};
    // With null cursor pointers the call still reports the wrong message number.
    EXPECT_EQ(tesk_dataz2time_tag(&t, h, buf->data, 8, nullptr, nullptr), TESK_ERR_MSG_ID);
    // A null handle is refused with its own code.
    EXPECT_EQ(tesk_dataz2time_tag(&t, nullptr, buf->data, 8, nullptr, nullptr), TESK_ERR_HANDLE);
    // A type above 7.
    bitbuf_clear(buf);
    // Escape value 8 passes the message check, since the error is then the type's; the second
    // value gives type 8.
    tesk_esc_put(buf, 8, 2, 1, 5);
    tesk_esc_put(buf, 8, 2, 1, 0);
    EXPECT_EQ(tesk_dataz2time_tag(&t, h, buf->data, 8, nullptr, nullptr), TESK_ERR_TIME_TAG);
    bitbuf_free(&buf);
    tesk_handle_free_handle(&h);
}

namespace {

// A timing set with just interval and offset and no id lists.
TESK_TIMING_SET key(uint32_t interval, uint32_t offset) {
    TESK_TIMING_SET k{};
    k.interval = interval;
    k.offset = offset;
    return k;
}

}  // namespace

TEST(TeskTiming, AddMergeAndLimit) {
    TESK_TIMING_LIST* l = nullptr;
    TESK_TIMING_SET k = key(30, 0);
    // Adding the same interval and offset twice keeps one set.
    ASSERT_EQ(tesk_AddTimingParametersX(&l, &k, nullptr), 0);
    ASSERT_EQ(tesk_AddTimingParametersX(&l, &k, nullptr), 0);
    EXPECT_EQ(l->count, 1);
    TESK_TIMING_SET k2 = key(30, 5);
    ASSERT_EQ(tesk_AddTimingParametersX(&l, &k2, nullptr), 0);
    EXPECT_EQ(l->count, 2);
    // Lookup answers with the set's position counted from 1, so the second set gives 2.
    EXPECT_EQ(tesk_LookupTimingParameters(l, &k2), 2);

    // A later key with the same pair adds its id lists to the set.
    TESK_TIMING_SET k3 = key(30, 0);
    ASSERT_EQ(tesk_bits_malloc(&k3.regions, 8), 0);
    tesk_bits_set(k3.regions, 4);
    k3.flag = 3;
    // The key has the same pair as the first set, so it merges into sets[0], bringing its region
    // list and its flag.
    ASSERT_EQ(tesk_AddTimingParametersX(&l, &k3, nullptr), 0);
    EXPECT_EQ(l->count, 2);
    // Bit 4 of the regions shows as region 5, so region ids count from 1.
    EXPECT_TRUE(tesk_timing_has_region(l, 5));
    EXPECT_FALSE(tesk_timing_has_region(l, 4));
    EXPECT_EQ(l->sets[0]->id_lists, TESK_IDL_REGIONS);
    EXPECT_EQ(l->sets[0]->flag, 3);
    // The list keeps its regions after the key's are freed: the copy below still reports region 5.
    tesk_bits_free(&k3.regions);

    // Intervals 2, 3 and so on add new sets. Interval 30 meets the existing (30, 0) pair and
    // merges, so the loop ends at i = 32 with 32 sets.
    for (uint32_t i = 2; l->count < 32; ++i) {
        TESK_TIMING_SET ki = key(i, 0);
        ASSERT_EQ(tesk_AddTimingParametersX(&l, &ki, nullptr), 0);
    }
    // Full: even a key that would merge is refused.
    EXPECT_EQ(tesk_AddTimingParametersX(&l, &k, nullptr), TESK_ERR_META);
    TESK_TIMING_LIST* copy = nullptr;
    ASSERT_EQ(tesk_timing_list_copy(&copy, l), 0);
    EXPECT_EQ(copy->count, 32);
    EXPECT_TRUE(tesk_timing_has_region(copy, 5));
    tesk_timing_list_free(&copy);
    tesk_timing_list_free(&l);
    EXPECT_EQ(l, nullptr);
    // A null list pointer and a null key are refused with different codes.
    EXPECT_EQ(tesk_AddTimingParametersX(nullptr, &k, nullptr), TESK_ERR_TIMING_SET);
    EXPECT_EQ(tesk_AddTimingParametersX(&l, nullptr, nullptr), TESK_ERR_TIMING);
}

// Kinds 1 to 7 added without their metadata give kind-specific codes; kinds 4 and 7 share one.
TEST(TeskTiming, MetadataPlacesAndCodes) {
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    ASSERT_EQ(tesk_handle_malloc_meta(h), 0);
    TESK_META& meta = *h->meta;
    TESK_TIMING_SET k = key(10, 1);
    const struct {
        int kind;
        int code;
    } missing[] = {{1, -46017}, {2, -46016}, {3, -46047}, {4, -46036}, {5, -46087}, {6, -46077}, {7, -46036}};
    for (const auto& m : missing) EXPECT_EQ(tesk_meta_add_timing(&meta, m.kind, 0, &k, nullptr), m.code) << m.kind;
    // For kind 2, the third argument 4 is refused with the iod code.
    EXPECT_EQ(tesk_meta_add_timing(&meta, 2, 4, &k, nullptr), TESK_ERR_META_IOD);
    ASSERT_EQ(tesk_meta_malloc_tropo(&meta, 0), 0);
    // A tropo slot alone is not enough: kind 4 still needs a grid, and kind 7 needs nonzero
    // reg_bits in slot 0.
    EXPECT_EQ(tesk_meta_add_timing(&meta, 4, 0, &k, nullptr), TESK_ERR_META_TROPOGRID);
    EXPECT_EQ(tesk_meta_add_timing(&meta, 7, 0, &k, nullptr), TESK_ERR_META_REG_TROPO);
    meta.tropo.slots[0]->reg_bits = 1;
    ASSERT_EQ(tesk_meta_add_timing(&meta, 7, 0, &k, nullptr), 0);
    // Kind 7 now has a set at slot 0, while kind 4 still has none.
    EXPECT_NE(tesk_meta_get_timing(&meta, 0, 7), nullptr);
    EXPECT_EQ(tesk_meta_get_timing(&meta, 0, 4), nullptr);
    char text[128] = {};
    // fmemopen writes into the zeroed text buffer, so after fclose it holds the message as one
    // string.
    FILE* f = fmemopen(text, sizeof text, "w");
    // Kind 9 succeeds but writes a warning line to the given stream.
    EXPECT_EQ(tesk_meta_add_timing(&meta, 9, 0, &k, f), 0);
    std::fclose(f);
    EXPECT_STREQ(text, "SSRM2T WARNING: Add TimingParameters for ZM009\n");
    tesk_handle_free_handle(&h);
}
