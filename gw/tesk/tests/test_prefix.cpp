// Canonical prefix codes and the named position list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tesk/tesk_named_pos.h"
#include "tesk/tesk_prefix.h"
#include "tesk_test_util.h"

using tesk_test::strip;
using tesk_test::unpack;

namespace {

// Frees the code when the test scope ends, including after a failed ASSERT.
struct CodeGuard {
    TESK_PREFIX_CODE* c = nullptr;
    ~CodeGuard() { rice_prefix_code_free(&c); }
};

// Encodes one value from bit 0 of a fresh 64-byte buffer and returns the written bits as a string
// of '0' and '1'; the return code is passed back only when rc is given.
std::string encode_bits(const TESK_PREFIX_CODE* c, double v, int* rc = nullptr) {
    uint8_t buf[64] = {};
    int byte = 0, bit = 0;
    const int r = rice_prefix_code_encode(c, &byte, &bit, buf, sizeof buf, v);
    if (rc) *rc = r;
    return unpack(buf, byte * 8 + bit);
}

}  // namespace

TEST(TeskPrefixTables, TellingRowsAndEveryRowIsACompletePrefixCode) {
    struct Telling {
        const TESK_PREFIX_ROW* table;
        int r, l0, esc_len;
        uint32_t esc;
        std::vector<std::pair<int, uint32_t>> lengths;
    };
    // Each row gives the shortest length, the escape length and code, and then one (count, first
    // code) pair per code length, starting at the shortest.
    const Telling rows[] = {
        {tesk_prefix_table_a(), 63, 5, 9, 4, {{23, 9}, {11, 7}, {8, 6}, {6, 6}, {7, 5}, {6, 2}, {4, 0}}},
        {tesk_prefix_table_a(), 255, 7, 9, 23, {{91, 37}, {45, 29}, {34, 24}, {27, 19}, {23, 15}, {23, 7}, {14, 0}}},
        {tesk_prefix_table_b(), 127, 6, 8, 12, {{45, 19}, {23, 15}, {17, 13}, {14, 10}, {13, 7}, {11, 3}, {6, 0}}},
        {tesk_prefix_table_b(), 255, 7, 8, 28, {{91, 37}, {45, 29}, {32, 24}, {29, 19}, {23, 15}, {23, 7}, {14, 0}}},
    };
    for (const Telling& t : rows) {
        SCOPED_TRACE(t.r);
        const TESK_PREFIX_ROW& row = t.table[t.r];
        EXPECT_EQ(row.shortest, t.l0);
        EXPECT_EQ(row.esc_length, t.esc_len);
        EXPECT_EQ(row.esc_code, t.esc);
        ASSERT_EQ(row.nlengths, t.lengths.size());
        for (size_t i = 0; i < t.lengths.size(); ++i) {
            EXPECT_EQ(row.count[i], t.lengths[i].first);
            EXPECT_EQ(row.first[i], t.lengths[i].second);
        }
    }
    // Every row of both tables must form a prefix code: the lengths are consecutive, the row has r
    // + 2 direct symbols, and the Kraft sum, escape included, is at most 1. For example, row 63 of
    // table a has 23 + 11 + 8 + 6 + 7 + 6 + 4 = 65 symbols.
    for (const TESK_PREFIX_ROW* table : {tesk_prefix_table_a(), tesk_prefix_table_b()}) {
        for (int r = 0; r < TESK_PREFIX_ROWS; ++r) {
            SCOPED_TRACE(r);
            const TESK_PREFIX_ROW& row = table[r];
            ASSERT_LE(row.nlengths, 9);
            EXPECT_EQ(row.longest, row.shortest + row.nlengths - 1);
            int sum = 0;
            // The sum starts with the escape's share, 2^-esc_length.
            double kraft = std::ldexp(1.0, -row.esc_length);
            for (int i = 0; i < row.nlengths; ++i) {
                sum += row.count[i];
                kraft += row.count[i] * std::ldexp(1.0, -(row.shortest + i));
            }
            EXPECT_EQ(sum, r + 2);
            EXPECT_LE(kraft, 1.0);
            // In these rows, for example row 2, magnitude 3 is "0001" and the escape is "0000".
            if (r <= 3) {  // unary-like rows: magnitude k is 1 in k + 1 bits, the escape r + 2 zeros
                EXPECT_EQ(row.shortest, 1);
                EXPECT_EQ(row.esc_length, r + 2);
                EXPECT_EQ(row.esc_code, 0u);
                for (int i = 0; i < row.nlengths; ++i) EXPECT_EQ(row.first[i], 1u);
            }
        }
    }
}

TEST(TeskPrefixCode, RowZeroCodesAndNoData) {
    CodeGuard a, b;
    // The extra argument 1 makes a the code with a no-data value; b is built without one.
    ASSERT_EQ(rice_prefix_code_init_sized(&a.c, 0, 0, 1, 1.0), 0);
    ASSERT_EQ(rice_prefix_code_init_sized_plain(&b.c, 0, 0, 1.0), 0);
    struct Case {
        const TESK_PREFIX_CODE* c;
        double v;
        const char* bits;
    };
    // Row 0 codes magnitude 0 as "1" and magnitude 1 as "01", and "00" is the escape. An escaped
    // value sends its excess over 2 as a unary group of m and a remainder: 5 gives 3 = 1 * 2 + 1,
    // which is "10" then "1".
    const Case cases[] = {
        {a.c, 0.0, "1 0"},       // no-data codes give zero its sign bit
        {b.c, 0.0, "1"},         //
        {b.c, 1.0, "01 0"},      //
        {b.c, -1.0, "01 1"},     //
        {b.c, 2.0, "00 0 0 0"},  // escape, sign, no group, excess 0 in one bit (m = 2)
        {b.c, -5.0, "00 1 10 1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.v);
        EXPECT_EQ(encode_bits(k.c, k.v), strip(k.bits));
    }
    // The plain code has no no-data value: the call is refused and the cursor does not move.
    uint8_t buf[4] = {};
    int byte = 0, bit = 0;
    EXPECT_EQ(rice_prefix_code_encode_nodata(b.c, &byte, &bit, buf, 4), TESK_PREFIX_ARG);
    EXPECT_EQ(byte * 8 + bit, 0);
    // No-data is written as a zero with sign bit 1, "1" then "1", which is why code a gives an
    // ordinary zero its "0" sign bit.
    ASSERT_EQ(rice_prefix_code_encode_nodata(a.c, &byte, &bit, buf, 4), 0);
    EXPECT_EQ(unpack(buf, byte * 8 + bit), "11");
    double v = 7.0;
    byte = bit = 0;
    // Decoding the no-data pattern reports TESK_PREFIX_NODATA and sets the value to 0, overwriting
    // the 7.
    EXPECT_EQ(rice_prefix_code_decode(a.c, &v, &byte, &bit, buf, 4), TESK_PREFIX_NODATA);
    EXPECT_EQ(v, 0.0);
}

TEST(TeskPrefixCode, MadeFromStepAndRange) {
    CodeGuard c;
    // From a step of 0.01 and a range of 1.0 the code takes row 149 of table a, with shift 1 and
    // groups of 256.
    ASSERT_EQ(rice_prefix_code_init(&c.c, 1, 0.01, 1.0), 0);
    EXPECT_EQ(c.c->shift, 1);
    EXPECT_EQ(c.c->max_index, 149u);
    EXPECT_EQ(c.c->row, &tesk_prefix_table_a()[149]);
    EXPECT_EQ(c.c->group_size, 256);
    EXPECT_EQ(c.c->step, 0.01);
    EXPECT_EQ(c.c->range, 1.0);
    // A range below a third of the step still makes a code (row 0).
    ASSERT_EQ(rice_prefix_code_init_plain(&c.c, 1.0, 0.0), 0);
    EXPECT_EQ(c.c->max_index, 0u);
    // A step of 0 is refused.
    EXPECT_EQ(rice_prefix_code_init_plain(&c.c, 0.0, 1.0), TESK_PREFIX_ARG);
    // A shift of 32 is refused, and so is row 256, one past row 255, the last one checked above.
    EXPECT_EQ(rice_prefix_code_init_sized_plain(&c.c, 32, 5, 1.0), TESK_PREFIX_ARG);
    EXPECT_EQ(rice_prefix_code_init_sized_plain(&c.c, 0, 256, 1.0), TESK_PREFIX_ARG);
}

TEST(TeskPrefixCode, EscapeGroupsOfFour) {
    CodeGuard c;
    // Row 2 has four direct magnitudes, 0 to 3, so escaped values send their excess over 4.
    ASSERT_EQ(rice_prefix_code_init_sized_plain(&c.c, 0, 2, 1.0), 0);  // d = 3: m = 4
    ASSERT_EQ(c.c->group_size, 4);
    const std::string esc = "0000";  // row 2: r + 2 zeros
    // 8 - 4 = 4 = 1 * 4 + 0, so the group is "10" and the remainder is "00".
    EXPECT_EQ(encode_bits(c.c, 2 + 2 + 4), esc + "0" + "10" + "00");
    // 7 - 4 = 3 stays in group 0 ("0") with remainder "11".
    EXPECT_EQ(encode_bits(c.c, 2 + 2 + 3), esc + "0" + "0" + "11");
    // 13 - 4 = 9 = 2 * 4 + 1, which gives group "110", remainder "01", and sign bit 1 for the
    // minus.
    EXPECT_EQ(encode_bits(c.c, -(2 + 2 + 9)), esc + "1" + "110" + "01");
}

TEST(TeskPrefixCode, RoundTripEveryRowAndTruncation) {
    std::mt19937 rng(28);
    for (int plain = 0; plain < 2; ++plain) {
        for (int r = 0; r < TESK_PREFIX_ROWS; ++r) {
            CodeGuard c;
            const int shift = r % 4;
            const double step = 0.25;
            ASSERT_EQ(plain ? rice_prefix_code_init_sized_plain(&c.c, shift, r, step)
                            : rice_prefix_code_init_sized(&c.c, shift, r, 1, step),
                      0);
            // Magnitudes reach three times (r + 2) << shift steps, so every row also produces
            // escaped values.
            std::uniform_int_distribution<int> mag(0, 3 * ((r + 2) << shift));
            std::vector<double> values;
            for (int i = 0; i < 40; ++i) values.push_back(mag(rng) * step * (rng() & 1 ? -1 : 1));
            std::vector<uint8_t> buf(4096);
            int byte = 0, bit = 0;
            for (double v : values) ASSERT_EQ(rice_prefix_code_encode(c.c, &byte, &bit, buf.data(), 4096, v), 0);
            const int used = byte * 8 + bit;
            byte = bit = 0;
            for (double v : values) {
                double out = 1e9;
                ASSERT_EQ(rice_prefix_code_decode(c.c, &out, &byte, &bit, buf.data(), 4096), 0) << r;
                ASSERT_EQ(out, v == 0.0 ? 0.0 : v) << r;
            }
            EXPECT_EQ(byte * 8 + bit, used);
            // The last value cut at every bit fails with the cursor where it was.
            int start_byte = 0, start_bit = 0;
            double out = 0;
            for (size_t i = 0; i + 1 < values.size(); ++i)
                rice_prefix_code_decode(c.c, &out, &start_byte, &start_bit, buf.data(), 4096);
            const int start = start_byte * 8 + start_bit;
            for (int end = start; end < used; ++end) {
                // Bits past end in the last byte are cleared: for end % 8 = 3, 0xFF00 >> 3 keeps
                // 0xE0, the top three bits.
                std::vector<uint8_t> cut(buf.begin(), buf.begin() + (end + 7) / 8);
                if (end % 8) cut.back() &= static_cast<uint8_t>(0xFF00 >> (end % 8));
                int b0 = start_byte, b1 = start_bit;
                // The length passed is end / 8 whole bytes, so a partial last byte counts as
                // missing; every cut must fail with TESK_PREFIX_SPACE and leave the cursor at the
                // start of the value.
                const int rc = rice_prefix_code_decode(c.c, &out, &b0, &b1, cut.data(), end / 8);
                ASSERT_EQ(rc, TESK_PREFIX_SPACE);
                ASSERT_EQ(b0 * 8 + b1, start);
            }
            // No room: nothing written.
            byte = bit = 0;
            // A buffer of length 0 cannot hold even one bit, so nothing is written and the cursor
            // stays at 0.
            EXPECT_EQ(rice_prefix_code_encode(c.c, &byte, &bit, buf.data(), 0, values[0]), TESK_PREFIX_SPACE);
            EXPECT_EQ(byte + bit, 0);
        }
    }
}

TEST(NamedPosList, GrowthNamesAndFree) {
    NamedPosList* list = nullptr;
    ASSERT_EQ(named_pos_list_new(&list), 0);
    EXPECT_EQ(list->count, 0);
    EXPECT_STREQ(list->title, "");
    // Eleven entries are added one at a time, and each keeps its second coordinate in coord[1].
    for (int i = 0; i < 11; ++i) ASSERT_EQ(named_pos_list_add(list, "", i, 2.0 * i, 3.0 * i), 0);
    EXPECT_EQ(list->count, 11);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(list->entries[i].coord[1], 2.0 * i);
    const std::string forty(40, 'x');
    ASSERT_EQ(named_pos_list_add(list, forty.c_str(), 1, 2, 3), 0);
    // A 40-character name is cut to its first 31 characters.
    EXPECT_EQ(std::string(list->entries[11].name), forty.substr(0, 31));
    EXPECT_EQ(named_pos_list_add(nullptr, "a", 0, 0, 0), -1);
    EXPECT_EQ(named_pos_list_new(nullptr), -1);
    ASSERT_EQ(named_pos_list_new(&list), 0);  // an existing list is freed first
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(named_pos_list_free(&list), 0);
    EXPECT_EQ(list, nullptr);
    // Freeing sets the pointer to null, so a second free and a null argument both return 0.
    EXPECT_EQ(named_pos_list_free(&list), 0);
    EXPECT_EQ(named_pos_list_free(nullptr), 0);
}
