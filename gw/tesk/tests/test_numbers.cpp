// TESK number codes: golden codes, round trips and truncated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_test_util.h"

using tesk_test::pack;
using tesk_test::strip;
using tesk_test::unpack;

TEST(TeskEsc, GoldenCodes) {
    // w is the first group width, i the widening after each escape and m the width cap, with 0
    // meaning uncapped. An all-ones group is an escape: it adds its maximum and moves on to the
    // next group.
    struct Case {
        int w, i, m;
        uint32_t value;
        const char* bits;
    };
    // For w 2, i 1, m 5, values 0..2 fit the first group. 3 = 3 + 0 uses a 3-bit group, 10 = 3 + 7
    // + 0 a 4-bit group and 25 = 3 + 7 + 15 a 5-bit group. 56 = 3 + 7 + 15 + 31 stays at the cap
    // of 5, so 87 = 56 + 31 needs one more group. With i 0 the width stays 2 (7 = 3 + 3 + 1), and
    // with i 2 it grows 2, 4, 6 (20 = 3 + 15 + 2).
    const Case cases[] = {
        {2, 1, 5, 2, "10"},
        {2, 1, 5, 3, "11 000"},
        {2, 1, 5, 10, "11 111 0000"},
        {2, 1, 5, 25, "11 111 1111 00000"},
        {2, 1, 5, 56, "11 111 1111 11111 00000"},
        {2, 1, 5, 86, "11 111 1111 11111 11110"},
        {2, 1, 5, 87, "11 111 1111 11111 11111 00000"},
        {2, 0, 0, 3, "11 00"},
        {2, 0, 0, 7, "11 11 01"},
        {8, 0, 0, 255, "11111111 00000000"},
        {8, 0, 0, 514, "11111111 11111111 00000100"},
        {2, 2, 0, 3, "11 0000"},
        {2, 2, 0, 20, "11 1111 000010"},
    };
    // Each code is written and compared bit for bit, then packed from its text and read back. The
    // reader must stop exactly at the end of the code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::string want = strip(c.bits);
        uint8_t buf[16] = {};
        int b = 0, bit = 0;
        // The writer returns the number of bits it wrote.
        ASSERT_EQ(tesk_esc_put_raw(buf, &b, &bit, c.value, c.w, c.i, c.m), int(want.size()));
        EXPECT_EQ(unpack(buf, int(want.size())), want);
        std::vector<uint8_t> in;
        const int n = pack(c.bits, in);
        b = bit = 0;
        uint32_t v = 0;
        ASSERT_EQ(tesk_esc_get(in.data(), int(in.size()), &b, &bit, c.w, c.i, c.m, &v), 0);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(b * 8 + bit, n);
    }
    uint8_t buf[4];
    int b = 0, bit = 0;
    // A value of -1 returns -1, and a value above 32 bits is refused. Neither call moves the
    // shared cursor, as the final check on b and bit shows.
    EXPECT_EQ(tesk_esc_put_raw(buf, &b, &bit, -1, 2, 0, 0), -1);
    EXPECT_EQ(tesk_esc_put_raw(buf, &b, &bit, 1ll << 40, 2, 0, 0), TESK_ERR_VALUE_OUT_OF_BITS);
    EXPECT_EQ(b + bit, 0);
}

TEST(TeskEsc, MessageNumberAgreesWithEscapeReader) {
    // For every value below 200, the message number reader and the escape reader with w 2, i 1, m
    // 5 give the same value and stop at the same bit.
    for (uint32_t v = 0; v < 200; ++v) {
        uint8_t buf[16] = {};
        int b = 0, bit = 0;
        const int n = tesk_esc_put_raw(buf, &b, &bit, v, 2, 1, 5);
        int b1 = 0, bit1 = 0, b2 = 0, bit2 = 0;
        uint32_t m = 0, e = 0;
        ASSERT_EQ(tesk_get_msg_number(buf, sizeof buf, &b1, &bit1, &m), 0);
        ASSERT_EQ(tesk_esc_get(buf, sizeof buf, &b2, &bit2, 2, 1, 5, &e), 0);
        EXPECT_EQ(m, v);
        EXPECT_EQ(e, v);
        EXPECT_EQ(b1 * 8 + bit1, n);
        EXPECT_EQ(b2 * 8 + bit2, n);
    }
    // Bit lengths of the message number field.
    const struct {
        // Each escape adds a group, so lengths grow 2, 5, 9, 14, 19, 24 bits (adding 3, 4, 5, 5,
        // 5). The first value of each length is 0, 3, 10, 25, 56 and 87.
        uint32_t v;
        int bits;
    } lens[] = {{0, 2}, {2, 2}, {3, 5}, {9, 5}, {10, 9}, {24, 9}, {25, 14}, {55, 14}, {56, 19}, {86, 19}, {87, 24}};
    for (const auto& l : lens) {
        uint8_t buf[8];
        int b = 0, bit = 0;
        EXPECT_EQ(tesk_esc_put_raw(buf, &b, &bit, l.v, 2, 1, 5), l.bits) << l.v;
    }
}

TEST(TeskEsc, RandomRoundTripsRawAndBuffered) {
    // The fixed seed makes the 300 rounds repeat identically.
    std::mt19937 rng(4242);
    for (int round = 0; round < 300; ++round) {
        // Width is 1..8, widening 0..2, and the cap is either 0 (uncapped) or w to w+3.
        const int w = 1 + int(rng() % 8), i = int(rng() % 3), m = int(rng() % 2) ? 0 : w + int(rng() % 4);
        std::vector<uint32_t> values(40);
        // Values stay below 2^(w+3) to 2^(w+5), so many codes need several escapes.
        for (auto& v : values) v = rng() % (1u << (w + 5 - int(rng() % 3)));
        std::vector<uint8_t> raw(4096);
        BITBUF* buf = nullptr;
        ASSERT_EQ(bitbuf_malloc(&buf, 4096), 0);
        int b = 0, bit = 0;
        // The raw writer and the BITBUF writer get the same values, and afterwards they must agree
        // on length and on every byte.
        for (uint32_t v : values) {
            ASSERT_GT(tesk_esc_put_raw(raw.data(), &b, &bit, v, w, i, m), 0);
            ASSERT_EQ(tesk_esc_put(buf, v, w, i, m), 0);
        }
        const int total = b * 8 + bit;
        EXPECT_EQ(buf->used, total);
        EXPECT_EQ(0, std::memcmp(raw.data(), buf->data, size_t((total + 7) / 8)));
        int rb = 0, rbit = 0;
        const int size = (total + 7) / 8;
        // Rewinding and setting capacity to the written bit count turns the buffer into a reader
        // bounded there. One read past the last value then returns 0 with BITBUF_ERR_SPACE.
        buf->byte_pos = buf->bit_pos = 0;
        buf->capacity = total;
        for (uint32_t v : values) {
            uint32_t got = 0;
            ASSERT_EQ(tesk_esc_get(raw.data(), size, &rb, &rbit, w, i, m, &got), 0);
            ASSERT_EQ(got, v);
            int err = 0;
            ASSERT_EQ(tesk_esc_get_buf(buf, &err, w, i, m), v);
            ASSERT_EQ(err, 0);
        }
        int err = 0;
        EXPECT_EQ(tesk_esc_get_buf(buf, &err, w, i, m), 0u);
        EXPECT_EQ(err, BITBUF_ERR_SPACE);
        bitbuf_free(&buf);
    }
}

TEST(TeskEsc, OverflowAndTruncationAreRefused) {
    // A run of all-ones groups longer than a 32-bit sum.
    std::vector<uint8_t> ones(64, 0xFF);
    // With w 32 and no widening, each escape adds 2^32 - 1, so the running sum passes 32 bits long
    // before the 64 bytes end. The call is refused with b still 0 and v still 7.
    int b = 0, bit = 0;
    uint32_t v = 7;
    EXPECT_EQ(tesk_esc_get(ones.data(), int(ones.size()), &b, &bit, 32, 0, 0, &v), TESK_ERR_VALUE_OUT_OF_BITS);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(v, 7u);
    // Uncapped widening past 32 bits.
    EXPECT_EQ(tesk_esc_get(ones.data(), int(ones.size()), &b, &bit, 2, 2, 0, &v), TESK_ERR_VALUE_OUT_OF_BITS);
    // Data ending inside a run.
    EXPECT_EQ(tesk_esc_get(ones.data(), 2, &b, &bit, 2, 1, 5, &v), BITBUF_ERR_SPACE);
    // A size of 0 fails before any byte is read, with or without a data pointer.
    EXPECT_EQ(tesk_get_msg_number(ones.data(), 0, &b, &bit, &v), BITBUF_ERR_SPACE);
    EXPECT_EQ(tesk_get_msg_number(nullptr, 0, &b, &bit, &v), BITBUF_ERR_SPACE);
}

TEST(TeskQuantize, HalfAwayFromZero) {
    // Rounding is half away from zero: 2.5 to 3, -2.5 to -3, and 0.0149 / 0.01 = 1.49 to 1. A step
    // of 0 yields 0.
    EXPECT_EQ(tesk_quantize(2.5, 1.0), 3);
    EXPECT_EQ(tesk_quantize(-2.5, 1.0), -3);
    EXPECT_EQ(tesk_quantize(0.0149, 0.01), 1);
    EXPECT_EQ(tesk_quantize(5.0, 0.0), 0);
    // 0.126 / 0.05 = 2.52 rounds to 3, and 3 * 0.05 gives 0.15.
    EXPECT_DOUBLE_EQ(tesk_quantize_value(0.126, 0.05), 0.15);
    EXPECT_EQ(tesk_bits_between(3, 2, 1, 5), 13);
}

TEST(TeskGolombRice, GoldenAndRoundTrip) {
    // 0 1 with k = 0: sign set, magnitude 0.
    uint8_t d[1] = {0x40};
    int b = 0, bit = 0;
    int64_t v = 5;
    uint8_t nd = 0;
    ASSERT_EQ(tesk_golomb_rice_get(d, 1, &b, &bit, 0, &v, &nd), 0);
    EXPECT_EQ(nd, 1);
    EXPECT_EQ(v, 0);
    // A null no-data pointer is accepted, and the value still comes back as 0.
    b = bit = 0;
    ASSERT_EQ(tesk_golomb_rice_get(d, 1, &b, &bit, 0, &v, nullptr), 0);
    EXPECT_EQ(v, 0);

    // k runs 0..19 and x lies in [-2^(k+3), 2^(k+3)). The put returns (|x| >> k) + 2 + k bits: the
    // quotient run, two more bits and k remainder bits. For x = -37, k = 2 that is 9 + 2 + 2 = 13.
    std::mt19937_64 rng(99);
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 1 << 16), 0);
    std::vector<std::pair<int64_t, int>> vals;
    for (int j = 0; j < 2000; ++j) {
        const int k = int(rng() % 20);
        const int64_t x = int64_t(rng() % (1u << (k + 4))) - (1 << (k + 3));
        vals.push_back({x, k});
        ASSERT_EQ(tesk_golomb_rice_put(buf, x, k, 0), int((std::llabs(x) >> k) + 2 + k));
    }
    // A flag of 1 writes a no-data code, which is read back at the end with nd set.
    ASSERT_GT(tesk_golomb_rice_put(buf, 0, 3, 1), 0);
    b = bit = 0;
    // Values are read back in order from the same buffer, and every ordinary code must report nd
    // 0.
    for (const auto& [x, k] : vals) {
        ASSERT_EQ(tesk_golomb_rice_get(buf->data, buf->size, &b, &bit, k, &v, &nd), 0);
        ASSERT_EQ(v, x);
        ASSERT_EQ(nd, 0);
    }
    ASSERT_EQ(tesk_golomb_rice_get(buf->data, buf->size, &b, &bit, 3, &v, &nd), 0);
    EXPECT_EQ(nd, 1);
    bitbuf_free(&buf);
}

TEST(TeskGolombRice, HostileInputs) {
    std::vector<uint8_t> ones(64, 0xFF);
    int b = 0, bit = 0;
    int64_t v = 0;
    // In 64 bytes of ones the run never ends, so k 2 runs out of data, while k 63 and k 60 are
    // refused as decoding errors. None of the three calls moves the shared cursor.
    EXPECT_EQ(tesk_golomb_rice_get(ones.data(), int(ones.size()), &b, &bit, 2, &v, nullptr), BITBUF_ERR_SPACE);
    EXPECT_EQ(tesk_golomb_rice_get(ones.data(), int(ones.size()), &b, &bit, 63, &v, nullptr), TESK_ERR_RICE_DECODING);
    // A run too long for the magnitude with a large parameter.
    EXPECT_EQ(tesk_golomb_rice_get(ones.data(), int(ones.size()), &b, &bit, 60, &v, nullptr), TESK_ERR_RICE_DECODING);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(bit, 0);
}

TEST(TeskRice, GoldenValues) {
    // A length of 13 matches the 13 bits rice_encode writes for -37 below. A zero value with k 0
    // costs 2 bits.
    EXPECT_EQ(rice_code_length(2, 37.0, 1.0), 13);
    EXPECT_EQ(rice_code_length(0, 0.0, 1.0), 2);
    EXPECT_EQ(rice_parameter(10.0, 0.1), 5);
    EXPECT_EQ(rice_parameter(0.1, 0.1), 1);
    // tesk_degree_mask(n) sets n + 1 bits starting at bit n(n+1)/2: degree 2 gives bits 3..5
    // (0x38), and degree 9 gives bits 45..54. Degree 10 would start at bit 55 with 11 bits, past
    // bit 63, and yields 0.
    EXPECT_EQ(tesk_degree_mask(2), 0x38u);
    EXPECT_EQ(tesk_degree_mask(0), 0x1u);
    EXPECT_EQ(tesk_degree_mask(9), 0x3FFull << 45);
    EXPECT_EQ(tesk_degree_mask(10), 0u);

    // A negative value that rounds to zero is a positive zero.
    uint8_t d[4] = {};
    int b = 0, bit = 0;
    // -0.004 / 0.01 rounds to 0. With k 3 the code is a clear sign, the terminator and 3 zero low
    // bits: 5 bits.
    ASSERT_EQ(rice_encode(3, d, &b, &bit, 4, -0.004, 0.01), 0);
    EXPECT_EQ(b * 8 + bit, 5);
    EXPECT_EQ(unpack(d, 5), "00000");
    // Sign, 37 >> 2 = 9 ones, 0, low bits 01.
    b = bit = 0;
    ASSERT_EQ(rice_encode(2, d, &b, &bit, 4, -37.0, 1.0), 0);
    EXPECT_EQ(unpack(d, 13), "1111111111001");
    b = bit = 0;
    double v = 0;
    // Decoding the same 13 bits with k 2 and step 1 gives -37 back.
    ASSERT_EQ(rice_decode(2, &v, d, &b, &bit, 4, 1.0), 0);
    EXPECT_EQ(v, -37.0);
    // Does not fit: nothing written.
    b = 3, bit = 0;
    // From byte 3 of a 4-byte buffer only 8 bits remain for a 13-bit code, so -1 is returned and b
    // stays at 3.
    EXPECT_EQ(rice_encode(2, d, &b, &bit, 4, 37.0, 1.0), -1);
    EXPECT_EQ(b, 3);

    uint8_t nd[2] = {};
    b = bit = 0;
    // No-data is a set sign with zero magnitude, 1 0 000 for k 3. The decoder reports it as 1
    // rather than 0, and it refuses k 64.
    ASSERT_EQ(rice_encode_nodata(3, nd, &b, &bit, 2), 0);
    EXPECT_EQ(unpack(nd, 5), "10000");
    b = bit = 0;
    EXPECT_EQ(rice_decode(3, &v, nd, &b, &bit, 2, 0.5), 1);
    EXPECT_EQ(rice_decode(64, &v, nd, &b, &bit, 2, 0.5), TESK_ERR_RICE_DECODING);
}

TEST(TeskRice, ArrayGoldenAndNoData) {
    // Bits: e = 1, o = 0, k = 1 + 0, step 2 x 0.5 = 1:
    // 5 -> 0 11 0 1; no data -> 1 0 0; -2 -> 1 1 0 0.
    std::vector<uint8_t> in;
    const int n = pack("01 00 0 11 0 1 1 0 0 1 1 0 0", in);
    TESK_RICE_PARAMS p{0.5, 1};
    double out[3] = {};
    int b = 0, bit = 0;
    // The reader returns the bits it consumed, which must equal the n packed bits.
    ASSERT_EQ(tesk_rice_get_values(out, 3, &p, in.data(), &b, &bit, int(in.size())), n);
    EXPECT_EQ(out[0], 5.0);
    EXPECT_EQ(out[1], TESK_NODATA);
    EXPECT_EQ(out[2], -2.0);
    // Count 0 reads nothing.
    b = bit = 0;
    // A count of 0 returns 0 and leaves the cursor at the start.
    EXPECT_EQ(tesk_rice_get_values(out, 0, &p, in.data(), &b, &bit, int(in.size())), 0);
    EXPECT_EQ(b + bit, 0);
}

TEST(TeskRice, ArrayRoundTripsOverRandomValues) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> mag(0.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        const int count = 1 + int(rng() % 64);
        // Resolution is 0.001..0.01 and k is 0..5. e scales the step by 2^e, values span up to
        // 1000 steps, and about one in nine is no-data.
        TESK_RICE_PARAMS p{0.001 * (1 + int(rng() % 10)), uint8_t(rng() % 6)};
        const int e = int(rng() % 5);
        const double step = std::ldexp(p.resolution, e);
        const double scale = std::pow(10.0, double(rng() % 4)) * step;
        std::vector<double> vals(static_cast<size_t>(count));
        for (auto& v : vals) v = rng() % 9 == 0 ? TESK_NODATA : (mag(rng) - 0.5) * scale;
        // A field that starts inside a byte is ORed into it: the byte starts clear.
        std::vector<uint8_t> buf(4096, 0);
        // Writing starts at bit 3 to cover a field that begins mid-byte. The returned count w must
        // equal how far the cursor advanced.
        int b = 0, bit = 3;
        TESK_RICE_STATS st{};
        const int w = tesk_rice_put_values(vals.data(), count, &p, buf.data(), &b, &bit, 4000, e, &st);
        ASSERT_GT(w, 0);
        EXPECT_EQ(b * 8 + bit - 3, w);
        // The test requires the chosen k to be at least the given one, with the difference
        // reported as offset.
        EXPECT_GE(st.rice_k, p.rice_k);
        EXPECT_EQ(st.offset, st.rice_k - p.rice_k);
        std::vector<double> out(static_cast<size_t>(count), 123.0);
        // Reading starts at the same bit 3 with b + 1 bytes, which covers the last partial byte,
        // and must consume the same w bits.
        int rb = 0, rbit = 3;
        ASSERT_EQ(tesk_rice_get_values(out.data(), count, &p, buf.data(), &rb, &rbit, b + 1), w);
        for (int j = 0; j < count; ++j) {
            if (vals[size_t(j)] == TESK_NODATA) {
                EXPECT_EQ(out[size_t(j)], TESK_NODATA);
            } else {
                // Each value comes back within half a step, the rounding error of quantisation.
                EXPECT_NEAR(out[size_t(j)], vals[size_t(j)], step / 2 + 1e-12);
            }
        }
    }
}

TEST(TeskRice, ParameterChoiceAndRoom) {
    TESK_RICE_PARAMS p{1.0, 2};
    const double nodata[4] = {TESK_NODATA, TESK_NODATA, TESK_NODATA, TESK_NODATA};
    TESK_RICE_STATS st{};
    // With a null buffer and null cursor the call still returns a positive result and fills st.
    // All no-data input keeps k at 2, with offset 0 and mean no-data.
    ASSERT_GT(tesk_rice_put_values(nodata, 4, &p, nullptr, nullptr, nullptr, 100, 0, &st), 0);
    EXPECT_EQ(st.rice_k, 2);
    EXPECT_EQ(st.offset, 0);
    EXPECT_EQ(st.mean, TESK_NODATA);

    const double big[4] = {1000, -900, 1100, 950};
    // Values near 1000 at step 1 raise k above 2.
    ASSERT_GT(tesk_rice_put_values(big, 4, &p, nullptr, nullptr, nullptr, 100, 0, &st), 0);
    EXPECT_GT(st.rice_k, 2);
    EXPECT_EQ(st.count, 4);

    uint8_t buf[4] = {};
    int b = 0, bit = 0;
    // Four bytes cannot hold these four values, so encoding fails and the cursor stays put.
    // Missing parameters give TESK_ERR_GENERIC, and a count of 0 gives 0.
    EXPECT_EQ(tesk_rice_put_values(big, 4, &p, buf, &b, &bit, 4, 0, nullptr), TESK_ERR_RICE_ENCODING);
    EXPECT_EQ(b + bit, 0);
    EXPECT_EQ(tesk_rice_put_values(big, 4, nullptr, buf, &b, &bit, 4, 0, nullptr), TESK_ERR_GENERIC);
    EXPECT_EQ(tesk_rice_put_values(big, 0, &p, buf, &b, &bit, 4, 0, nullptr), 0);
    // The array writer's own bounds: a value, then a no-data code, that does not fit.
    b = bit = 0;
    EXPECT_EQ(tesk_rice_put_array(big, 1, 2, 0, 0, buf, &b, &bit, 1.0, 4), TESK_ERR_RICE_ENCODING);
    b = bit = 0;
    EXPECT_EQ(tesk_rice_put_array(nodata, 4, 20, 0, 0, buf, &b, &bit, 1.0, 4), TESK_ERR_RICE_NODATA);

    double mean = 0, sd = 0;
    const double vals[4] = {1, 2, 3, TESK_NODATA};
    // The mean and deviation skip the no-data entry; when every entry is no-data the result is -1.
    EXPECT_EQ(tesk_value_stats(vals, 4, &mean, &sd, 0.1), 3);  // trunc(0.816 / 0.1) = 8 -> 2^3
    EXPECT_DOUBLE_EQ(mean, 2.0);
    EXPECT_EQ(tesk_value_stats(nodata, 4, &mean, &sd, 0.1), -1);
    EXPECT_EQ(tesk_esc_code_bits(vals, 3, 2, 1.0), 3 + 2 * 1 + 2 * 1 + 2 * 2);
    // With 0 as the third argument the bit count is -1.
    EXPECT_EQ(tesk_esc_code_bits(vals, 3, 0, 1.0), -1);
}

TEST(TeskRice, TruncatedArrayNeverKeepsOldValues) {
    // Twenty values at step 0.01 span -10 to 9.99 and are coded with k 3.
    TESK_RICE_PARAMS p{0.01, 3};
    std::mt19937_64 rng(5);
    std::vector<double> vals(20);
    for (auto& v : vals) v = double(int(rng() % 2000) - 1000) * 0.01;
    std::vector<uint8_t> buf(256);
    int b = 0, bit = 0;
    const int w = tesk_rice_put_values(vals.data(), 20, &p, buf.data(), &b, &bit, 256, 0, nullptr);
    ASSERT_GT(w, 0);
    // Cut the payload at every byte before the end of the array: each cut fails
    // and leaves every value at no-data.
    for (int bytes = 0; bytes < (w + 7) / 8; ++bytes) {
        // Outputs start at 42, so any value left over from a partial read would show.
        std::vector<double> out(20, 42.0);
        int rb = 0, rbit = 0;
        const int rc = tesk_rice_get_values(out.data(), 20, &p, buf.data(), &rb, &rbit, bytes);
        ASSERT_LT(rc, 0) << bytes;
        // A failed read leaves the cursor at the start.
        EXPECT_EQ(rb + rbit, 0);
        for (double v : out) ASSERT_EQ(v, TESK_NODATA);
    }
}

TEST(TeskResult, Texts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "unknown error"},
        {-24001, "unknown error"},
        {-47000, "unknown error"},
        {-46000, "unknown TESK error"},
        {-46167, "unknown TESK error"},
        {-46090, "unknown TESK error"},
        {-46029, "unknown TESK error"},
        {-46135, "unknown TESK error"},
        {-46091, "msg handle highrate"},
        {-46001, "error in rice encoding"},
        {-46006, "rice encoding invalid"},
        {-46164, "invalid TESK Quorvel handle"},
        {-46129, "invald regional residuals"},
        {-46048, "not enough memory"},
    };
    for (const auto& c : cases) EXPECT_STREQ(tesk_error_text(c.code), c.text) << c.code;
    // Every code from -46164 to -46001 must map to some text, never to null.
    for (int code = -46164; code <= -46001; ++code) ASSERT_NE(tesk_error_text(code), nullptr);
}

// Streams of every number code cut at every position. Each cut is copied to a
// heap block of exactly its size, so a read past it is caught under ASan. The
// record readers are bounded to the bit, the byte-cursor readers to the byte.
namespace {

struct Cut {
    std::vector<uint8_t> bytes;
    // An empty cut yields a null pointer, so the readers also meet null data with size 0.
    uint8_t* data() { return bytes.empty() ? nullptr : bytes.data(); }
};

Cut cutAt(const BITBUF* src, int bits) {
    Cut c;
    // Only bytes covering the first bits bits are copied. Bits past the cut in the last byte keep
    // the source's values, so a bit-bounded reader must stop by count, not by content.
    c.bytes.assign(src->data, src->data + (bits + 7) / 8);
    c.bytes.shrink_to_fit();
    return c;
}

// Writes a random escape code of up to max_w bits a group, widening or not,
// capped at w + cap_extra or not, and records its shape in the field.
template <typename Field>
void putRandomEsc(std::mt19937_64& rng, BITBUF* buf, int max_w, int cap_extra, int64_t max_v, Field& f) {
    // Width is 1..max_w, widening 0..2, and the cap is either w + cap_extra or 0; the value is
    // below max_v. A failing ASSERT here returns only from this helper.
    f.w = 1 + int(rng() % uint64_t(max_w));
    f.i = int(rng() % 3);
    f.m = int(rng() % 2) ? f.w + cap_extra : 0;
    f.value = int64_t(rng() % uint64_t(max_v));
    ASSERT_EQ(tesk_esc_put(buf, f.value, f.w, f.i, f.m), 0);
}

}  // namespace

TEST(TeskTruncation, RecordReadersStopAtEveryBit) {
    // Fields cycle through four kinds. end is the buffer's used bit count after each field, so a
    // field lies wholly inside a cut exactly when end is at most the cut.
    enum Kind { kEsc, kUint, kSm, kTime };
    struct Field {
        Kind kind;
        int w, i, m;
        int64_t value;
        TESK_TIME t;
        int end;
    };
    std::mt19937_64 rng(2027);
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 512), 0);
    std::vector<Field> fields;
    for (int j = 0; j < 60; ++j) {
        Field f{Kind(j % 4), 0, 0, 0, 0, {0, 0.0}, 0};
        switch (f.kind) {
            case kEsc: putRandomEsc(rng, buf, 6, 4, 200, f); break;
            case kUint:
                f.w = 1 + int(rng() % 32);
                // A 32-bit width takes the full mask, and narrower ones keep their w low bits.
                f.value = int64_t(rng() & (f.w == 32 ? 0xFFFFFFFFull : (1ull << f.w) - 1));
                ASSERT_EQ(bitbuf_put_uint(buf, f.w, uint32_t(f.value)), 0);
                break;
            case kSm:
                f.w = 2 + int(rng() % 30);
                // Magnitudes stay below 2^(w-1), with a random sign.
                f.value = int64_t(rng() % (1ull << (f.w - 1))) * (rng() % 2 ? -1 : 1);
                ASSERT_EQ(bitbuf_put_sm(buf, f.w, int32_t(f.value)), 0);
                break;
            case kTime:
                // Time form is 0..6. Only form 6 is given week 2300, and seconds are multiples of
                // 30 below 900.
                f.w = int(rng() % 7);
                f.t = {uint16_t(f.w == 6 ? 2300 : 0), 30.0 * double(rng() % 30)};
                ASSERT_EQ(tesk_put_time_tag_buf(f.w, &f.t, buf), 0);
                break;
        }
        // used is refreshed before it is recorded as the field's end.
        bitbuf_update_used(buf);
        f.end = buf->used;
        fields.push_back(f);
    }
    const int total = buf->used;
    // Every cut below the total leaves at least the last field incomplete.
    for (int cut = 0; cut < total; ++cut) {
        Cut c = cutAt(buf, cut);
        BITBUF view{};
        if (cut == 0) {
            // A view of zero bits cannot be attached.
            EXPECT_EQ(bitbuf_attach(c.data(), nullptr, nullptr, &view, cut), BITBUF_ERR_SPACE);
            continue;
        }
        ASSERT_EQ(bitbuf_attach(c.data(), nullptr, nullptr, &view, cut), 0);
        bool failed = false;
        for (const Field& f : fields) {
            int err = 0;
            int64_t got = 0;
            // Starting at week 7 and 7.0 s, a time reader that left the fields untouched would
            // fail the comparison.
            TESK_TIME t{7, 7.0};
            switch (f.kind) {
                case kEsc: got = tesk_esc_get_buf(&view, &err, f.w, f.i, f.m); break;
                case kUint: got = bitbuf_get_uint(&view, f.w, &err); break;
                case kSm: got = bitbuf_get_sm(&view, f.w, &err); break;
                case kTime: err = tesk_get_time_tag_buf(f.w, &t, &view); break;
            }
            // No reader may consume past the cut, even when it fails.
            ASSERT_LE(view.used, cut);
            if (err) {
                // Only running out of data is acceptable, and only for a field that ends beyond
                // the cut.
                EXPECT_EQ(err, BITBUF_ERR_SPACE) << cut;
                EXPECT_GT(f.end, cut) << "a field inside the data was refused at cut " << cut;
                failed = true;
                break;
            }
            // A successful read must end exactly where the writer ended.
            ASSERT_LE(f.end, cut);
            ASSERT_EQ(view.used, f.end);
            if (f.kind == kTime) {
                EXPECT_EQ(t.week, f.t.week);
                EXPECT_EQ(t.sec, f.t.sec);
            } else {
                EXPECT_EQ(got, f.value);
            }
        }
        EXPECT_TRUE(failed) << cut;
    }
    bitbuf_free(&buf);
}

TEST(TeskTruncation, CursorReadersStopAtEveryByte) {
    enum Kind { kEsc, kMsgNumber, kGolombRice, kRiceArray };
    struct Field {
        Kind kind;
        int w, i, m;
        int64_t value;
        std::vector<double> arr;
        int end;
    };
    // Rice arrays here use step 0.01 with k 2.
    const TESK_RICE_PARAMS params{0.01, 2};
    std::mt19937_64 rng(4242);
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 2048), 0);
    std::vector<Field> fields;
    for (int j = 0; j < 48; ++j) {
        Field f{Kind(j % 4), 0, 0, 0, 0, {}, 0};
        switch (f.kind) {
            case kEsc: putRandomEsc(rng, buf, 8, 3, 5000, f); break;
            case kMsgNumber:
                f.value = int64_t(rng() % 120);
                ASSERT_EQ(tesk_esc_put(buf, f.value, 2, 1, 5), 0);
                break;
            case kGolombRice:
                f.w = 4 + int(rng() % 8);
                f.value = int64_t(rng() % 4000) - 2000;
                ASSERT_GT(tesk_golomb_rice_put(buf, f.value, f.w, 0), 0);
                break;
            case kRiceArray:
                for (int k = 0; k < 6; ++k)
                    f.arr.push_back(k == 3 ? TESK_NODATA : double(int(rng() % 3000) - 1500) * 0.01);
                bitbuf_update_used(buf);
                // The array writer works on buf's raw byte cursor, with room equal to the unused
                // bytes. used is refreshed first so the room is right, and again afterwards to
                // record the end.
                ASSERT_GT(tesk_rice_put_values(f.arr.data(), 6, &params, buf->data, &buf->byte_pos, &buf->bit_pos,
                                               buf->size - (buf->used + 7) / 8, 0, nullptr),
                          0);
                break;
        }
        bitbuf_update_used(buf);
        f.end = buf->used;
        fields.push_back(f);
    }
    const int bytes = (buf->used + 7) / 8;
    // Sizes cover every whole byte count short of the data. b and bit carry over from field to
    // field, so each reader continues where the previous one stopped.
    for (int size = 0; size < bytes; ++size) {
        Cut c = cutAt(buf, size * 8);
        int b = 0, bit = 0;
        bool failed = false;
        for (const Field& f : fields) {
            int rc = 0;
            uint32_t u = 0;
            int64_t s = 0;
            // Filled with 42 so a failed array read can be seen to reset all six values to
            // no-data.
            std::vector<double> arr(6, 42.0);
            switch (f.kind) {
                case kEsc:
                    rc = tesk_esc_get(c.data(), size, &b, &bit, f.w, f.i, f.m, &u);
                    s = u;
                    break;
                case kMsgNumber:
                    rc = tesk_get_msg_number(c.data(), size, &b, &bit, &u);
                    s = u;
                    break;
                case kGolombRice: rc = tesk_golomb_rice_get(c.data(), size, &b, &bit, f.w, &s, nullptr); break;
                case kRiceArray: rc = tesk_rice_get_values(arr.data(), 6, &params, c.data(), &b, &bit, size); break;
            }
            // No reader may move past the byte limit, even when it fails.
            ASSERT_LE(b * 8 + bit, size * 8);
            if (rc < 0) {
                EXPECT_EQ(rc, BITBUF_ERR_SPACE) << size;
                EXPECT_GT(f.end, size * 8) << "a field inside the data was refused at byte " << size;
                if (f.kind == kRiceArray) {
                    for (double v : arr) EXPECT_EQ(v, TESK_NODATA);
                }
                failed = true;
                break;
            }
            ASSERT_LE(f.end, size * 8);
            ASSERT_EQ(b * 8 + bit, f.end);
            if (f.kind == kRiceArray) {
                // Array values are multiples of 0.01 and must come back within 1e-9.
                for (size_t k = 0; k < arr.size(); ++k) EXPECT_NEAR(arr[k], f.arr[k], 1e-9);
            } else {
                EXPECT_EQ(s, f.value);
            }
        }
        // Every size short of the total must stop at some field.
        EXPECT_TRUE(failed) << size;
    }
    bitbuf_free(&buf);
}
