// Polynomial coefficient order, degree masks and degree-selection lists.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_poly.h"
#include "tesk_bits/tesk_result.h"

// The expected counts for a full degree n match (n + 1)(n + 2) / 2, so n = 3 gives 4 * 5 / 2 = 10;
// with the first argument at 2 the second narrows the count from 6 down to 5 and 3.
TEST(TeskPoly, CountsPairsAndRectangles) {
    EXPECT_EQ(tesk_coeff_count(0), 1);
    EXPECT_EQ(tesk_coeff_count(2), 6);
    EXPECT_EQ(tesk_coeff_count(3), 10);
    EXPECT_EQ(tesk_coeff_count_ab(2, 0), 3);
    EXPECT_EQ(tesk_coeff_count_ab(2, 1), 5);
    EXPECT_EQ(tesk_coeff_count_ab(2, 2), 6);

    // Coefficients run by total degree first and, within a degree, by rising first exponent:
    // degree 2 holds positions 3, 4 and 5 as (0, 2), (1, 1), (2, 0).
    const int want[6][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 0}};
    for (int k = 0; k < 6; ++k) {
        int f = -1, s = -1;
        ASSERT_EQ(tesk_coeff_pair(k, &f, &s, 2, 2), 0);
        EXPECT_EQ(f, want[k][0]);
        EXPECT_EQ(s, want[k][1]);
    }
    // Index 6 is one past the six coefficients of degree 2, so the call must fail before it writes
    // through its null outputs.
    EXPECT_EQ(tesk_coeff_pair(6, nullptr, nullptr, 2, 2), -1);

    uint8_t* list = nullptr;
    // For a = b = 1 the list holds the full-order positions of (0, 0), (0, 1), (1, 0) and (1, 1),
    // which are 0, 1, 2 and 4; position 3, (0, 2), is left out.
    ASSERT_EQ(tesk_coeff_rect_list(&list, 1, 1), 0);
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list[2], 2);
    EXPECT_EQ(list[3], 4);
    // The list is allocated by the call and released by the caller with free.
    std::free(list);
    list = nullptr;
    // For a = b = 11 the corner (11, 11) lies at degree 22, whose positions start at 22 * 23 / 2 =
    // 253, so it would sit at 264, past what a uint8_t entry holds; the call is expected to fail.
    EXPECT_EQ(tesk_coeff_rect_list(&list, 11, 11), -1);
}

TEST(TeskPoly, DegreeMasksToCoefficientMasks) {
    uint64_t c = 0;
    // Degree 0 is position 0 and degree 2 fills positions 3 to 5, which gives the mask 0b111001.
    ASSERT_EQ(tesk_degree_mask_to_coeffs(0b101, &c), 0);
    EXPECT_EQ(c, 0b111001u);  // bits 0, 3, 4, 5
    uint64_t keep = 0x80;
    // An empty degree mask leaves the output untouched instead of clearing it.
    ASSERT_EQ(tesk_degree_mask_to_coeffs(0, &keep), 0);
    EXPECT_EQ(keep, 0x80u);
    // Degree 10 starts at position 10 * 11 / 2 = 55 and needs 11 bits up to 65, more than a
    // uint64_t holds.
    EXPECT_EQ(tesk_degree_mask_to_coeffs(1ull << 10, &keep), -1);  // beyond 64 coefficients

    // Rectangle a = b = 1: positions 0, 1, 2, 4 of degrees 0, 1, 1, 2.
    uint64_t r = 0;
    // The result indexes the rectangle list, not the full order: degree 2 is only (1, 1), the
    // fourth entry, so bit 3 is set.
    ASSERT_EQ(tesk_degree_mask_to_coeffs_ab(0b100, &r, 1, 1, nullptr), 0);
    EXPECT_EQ(r, 0b1000u);
    r = 0;
    // Degrees 0 and 1 cover the first three rectangle entries, which gives bits 0 to 2.
    ASSERT_EQ(tesk_degree_mask_to_coeffs_ab(0b011, &r, 1, 1, nullptr), 0);
    EXPECT_EQ(r, 0b0111u);
    EXPECT_EQ(tesk_degree_mask_to_coeffs_ab(1, &r, 8, 7, nullptr), -1);
}

TEST(TeskPoly, DegreeListRoundTripAndExpansion) {
    // The record is filled by hand with two selections, degrees {0, 1} and {2}, whose Rice
    // parameters differ, so that the reader's copy of each can be checked.
    TESK_MODEL_RECORD m{};
    m.a = 2;
    m.b = 1;
    m.degree_resolution = 0.005;
    m.degrees.count = 2;
    m.degrees.entries = static_cast<TESK_DEGREE_ENTRY*>(calloc(2, sizeof(TESK_DEGREE_ENTRY)));
    m.degrees.entries[0].degree_mask = 0b011;
    m.degrees.entries[0].params.rice_k = 3;
    m.degrees.entries[1].degree_mask = 0b100;
    m.degrees.entries[1].params.rice_k = 7;
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 16), 0);
    const int bits = tesk_degree_list2dataz(&m, buf);
    ASSERT_EQ(bits, 2 + (3 + 5) + (3 + 5));  // count, then degree bits and esc(2, +1, 5) of k per entry

    TESK_MODEL_RECORD r{};
    r.a = 2;
    r.b = 1;
    r.degree_resolution = 0.005;
    int b = 0, bit = 0;
    // The reader receives the written bits rounded up to whole bytes, and it must still report
    // exactly the written bit count.
    ASSERT_EQ(tesk_dataz2degree_list(&r, buf->data, (bits + 7) / 8, &b, &bit), bits);
    EXPECT_EQ(r.n, 2);
    // From a = 2 and b = 1 the reader derives n = 2, a full count of 6 and a rectangle count of 5,
    // the same as tesk_coeff_count(2) and tesk_coeff_count_ab(2, 1).
    EXPECT_EQ(r.coeff_count_n, 6);
    EXPECT_EQ(r.coeff_count_ab, 5);
    ASSERT_EQ(r.degrees.count, 2);
    EXPECT_EQ(r.degrees.entries[1].params.rice_k, 7);
    // The resolution is not on the wire; each entry takes it from the record's degree_resolution.
    EXPECT_EQ(r.degrees.entries[1].params.resolution, 0.005);
    // Expansion maps the degree masks to full-order coefficient masks: {0, 1} becomes positions 0
    // to 2 and {2} becomes positions 3 to 5.
    ASSERT_EQ(tesk_degree_list_expand(&r), 0);
    EXPECT_EQ(r.degrees.entries[0].coeff_mask, 0b111u);
    EXPECT_EQ(r.degrees.entries[1].coeff_mask, 0b111000u);
    ASSERT_EQ(tesk_degree_list_to_coeffs_ab(&r), 0);
    ASSERT_NE(r.rect_list, nullptr);

    // Truncated: fails, nothing kept, cursor unchanged.
    for (int cut = 0; cut < (bits + 7) / 8; ++cut) {
        int tb = 0, tbit = 0;
        EXPECT_LT(tesk_dataz2degree_list(&r, buf->data, cut, &tb, &tbit), 0);
        EXPECT_EQ(tb + tbit, 0);
    }
    // A count of 0 is refused.
    uint8_t zero[1] = {0};
    b = bit = 0;
    EXPECT_EQ(tesk_dataz2degree_list(&r, zero, 1, &b, &bit), -1);
    EXPECT_EQ(tesk_degree_list_expand(nullptr), -1);

    free(m.degrees.entries);
    m.degrees.entries = nullptr;
    r.flt.model = nullptr;
    // tesk_model_record_free takes the address of a heap record, so r is copied whole into a
    // calloc block, which then owns r's allocations.
    TESK_MODEL_RECORD* rp = static_cast<TESK_MODEL_RECORD*>(calloc(1, sizeof(TESK_MODEL_RECORD)));
    *rp = r;
    EXPECT_EQ(tesk_model_record_free(&rp), 0);
    bitbuf_free(&buf);
}
