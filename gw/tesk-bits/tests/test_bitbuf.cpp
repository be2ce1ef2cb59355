// Bit buffer: raw cursor operations and the bounded record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tesk_bits/tesk_bitbuf.h"

// Checks the bit buffer's raw calls, which read and write fields most significant bit first at a
// byte and bit cursor the caller passes by pointer. It also checks the BITBUF record built on
// them, which adds allocation, a capacity in bits, a used count and error codes. The record's own
// byte_pos and bit_pos serve both writing and reading, so the tests set them back to zero before
// reading back. Records come from bitbuf_malloc or bitbuf_attach and are released with
// bitbuf_free, which also sets the caller's pointer to null.
TEST(BitBuf, RawWriteLayoutAndCursor) {
    uint8_t d[4] = {0x55, 0x55, 0x55, 0x55};
    int byte = 0, bit = 0;
    bitbuf_raw_put_bits(d, &byte, &bit, 3, 0b101);
    // 0xA0 is 101 followed by five zero bits, so none of the 0x55 bits survive.
    EXPECT_EQ(d[0], 0xA0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(bit, 3);
    bitbuf_raw_put_bits(d, &byte, &bit, 13, 0x1FFF);
    // The 13 ones fill the last five bits of d[0] (101 11111 = 0xBF) and all of d[1]; 3 + 13 = 16
    // bits leave the cursor at byte 2, bit 0.
    EXPECT_EQ(d[0], 0xBF);
    EXPECT_EQ(d[1], 0xFF);
    EXPECT_EQ(byte, 2);
    EXPECT_EQ(bit, 0);

    // A field starting at bit 0 clears the byte first.
    uint8_t f[1] = {0xFF};
    byte = bit = 0;
    bitbuf_raw_put_bits(f, &byte, &bit, 1, 0);
    EXPECT_EQ(f[0], 0x00);
}

TEST(BitBuf, RawReadsSignedAndSpanning) {
    struct Case {
        uint8_t byte;
        int n;
        int want_int;
        int want_sm;
    };
    // Each byte is read as a 4-bit field from its top bit: get_int as two's complement, get_sm as
    // a sign bit followed by a magnitude, so 1011 gives -5 and -(011) = -3.
    const Case cases[] = {
        {0xF0, 4, -1, -7},  // 1111
        {0xB0, 4, -5, -3},  // 1011
        {0x80, 4, -8, 0},   // 1000: sign set, magnitude 0
        {0x30, 4, 3, 3},    // 0011
    };
    for (const auto& c : cases) {
        uint8_t d[1] = {c.byte};
        int b = 0, bit = 0;
        EXPECT_EQ(bitbuf_raw_get_int(d, &b, &bit, c.n), c.want_int) << int(c.byte);
        b = bit = 0;
        EXPECT_EQ(bitbuf_raw_get_sm(d, &b, &bit, c.n), c.want_sm) << int(c.byte);
    }
    // 32 bits from bit cursor 5 span five bytes.
    uint8_t d[5] = {0x07, 0x12, 0x34, 0x56, 0x78};
    int b = 0, bit = 5;
    // Bits 5..7 of 0x07 (111) and the next 29 bits give 1110 0010 0100 0110 1000 1010 1100 1111 =
    // 0xE2468ACF; the cursor moves 5 + 32 = 37 bits, to byte 4, bit 5.
    EXPECT_EQ(bitbuf_raw_get_bits(d, &b, &bit, 32), 0xE2468ACFu);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(bit, 5);
    // n = 0 reads nothing.
    b = 1, bit = 3;
    EXPECT_EQ(bitbuf_raw_get_bits(d, &b, &bit, 0), 0u);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(bit, 3);
}

TEST(BitBuf, RawRoundTripRandomFields) {
    std::mt19937_64 rng(7);
    struct F {
        int kind;
        int n;
        uint64_t u;
        int64_t s;
        float f;
    };
    for (int round = 0; round < 50; ++round) {
        std::vector<F> fields;
        std::vector<uint8_t> buf(4096);
        int b = 0, bit = 0;
        for (int j = 0; j < 100; ++j) {
            F f{};
            f.kind = static_cast<int>(rng() % 5);
            // Kind 1 uses the 64-bit calls and takes widths 1..64; the other kinds take widths
            // 1..32.
            f.n = 1 + static_cast<int>(rng() % (f.kind == 1 ? 64 : 32));
            const uint64_t r = rng();
            switch (f.kind) {
                case 0:
                    f.u = f.n == 32 ? uint32_t(r) : r & ((1ull << f.n) - 1);
                    bitbuf_raw_put_bits(buf.data(), &b, &bit, f.n, uint32_t(f.u));
                    break;
                case 1:
                    // Masks the random value to n bits; the full width is taken whole because a
                    // shift by 64 has no defined result.
                    f.u = f.n == 64 ? r : r & ((1ull << f.n) - 1);
                    bitbuf_raw_put_bits64(buf.data(), &b, &bit, f.n, f.u);
                    break;
                case 2: {
                    const int64_t lim = (1ll << (f.n - 1)) - 1;
                    // Sign-magnitude values stay within plus or minus 2^(n-1) - 1, for example
                    // -7..7 when n = 4; for n = 1 the limit is 0 and only 0 is written.
                    f.s = lim ? static_cast<int64_t>(r % (2 * lim + 1)) - lim : 0;
                    bitbuf_raw_put_sm(buf.data(), &b, &bit, f.n, int32_t(f.s));
                    break;
                }
                case 3:
                    // The arithmetic shift keeps the top n random bits sign-extended, a
                    // two's-complement value in range for n bits; it is written as raw bits and
                    // read back with get_int.
                    f.s = static_cast<int32_t>(uint32_t(r)) >> (32 - f.n);
                    bitbuf_raw_put_bits(buf.data(), &b, &bit, f.n, uint32_t(f.s));
                    break;
                default:
                    f.f = static_cast<float>(int64_t(r)) / 3.0f;
                    bitbuf_raw_put_float(buf.data(), &b, &bit, f.f);
                    break;
            }
            fields.push_back(f);
        }
        // Reading uses its own cursor from the start; ASSERT stops at the first mismatch, after
        // which every later field would be misaligned.
        int rb = 0, rbit = 0;
        for (const auto& f : fields) {
            switch (f.kind) {
                case 0: ASSERT_EQ(bitbuf_raw_get_bits(buf.data(), &rb, &rbit, f.n), uint32_t(f.u)); break;
                case 1: ASSERT_EQ(bitbuf_raw_get_bits64(buf.data(), &rb, &rbit, f.n), f.u); break;
                case 2: ASSERT_EQ(bitbuf_raw_get_sm(buf.data(), &rb, &rbit, f.n), f.s); break;
                case 3: ASSERT_EQ(bitbuf_raw_get_int(buf.data(), &rb, &rbit, f.n), f.s); break;
                default: ASSERT_EQ(bitbuf_raw_get_float(buf.data(), &rb, &rbit), f.f); break;
            }
        }
        // Equal cursors at the end show that each read consumed exactly the bits its write
        // produced.
        EXPECT_EQ(rb, b);
        EXPECT_EQ(rbit, bit);
    }
}

TEST(BitBuf, SkipCarries) {
    int b = 0, bit = 6;
    // 6 + 11 = 17 bits past byte 0 is byte 2, bit 1.
    bitbuf_raw_skip(&b, &bit, 11);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(bit, 1);
}

TEST(BitBuf, RecordAllocationAndBounds) {
    BITBUF* buf = nullptr;
    // A zero size and a null out pointer are both refused with -1.
    EXPECT_EQ(bitbuf_malloc(&buf, 0), -1);
    EXPECT_EQ(bitbuf_malloc(nullptr, 4), -1);
    ASSERT_EQ(bitbuf_malloc(&buf, 2), 0);
    // Capacity counts bits, so 2 bytes give 16.
    EXPECT_EQ(buf->capacity, 16);
    ASSERT_EQ(bitbuf_put_uint(buf, 10, 0x3FF), 0);
    // 10 + 7 = 17 bits exceed 16, so the write is refused and used stays at 10; 6 more bits then
    // fit exactly.
    EXPECT_EQ(bitbuf_put_uint(buf, 7, 0), BITBUF_ERR_SPACE);
    EXPECT_EQ(buf->used, 10);
    EXPECT_EQ(bitbuf_put_uint(buf, 6, 0x15), 0);
    EXPECT_EQ(buf->used, 16);
    EXPECT_EQ(bitbuf_put_sm(buf, 1, 0), BITBUF_ERR_SPACE);

    // Reading back, then past the end: value 0, code stored, cursor kept.
    bitbuf_clear(buf);
    EXPECT_EQ(bitbuf_put_uint(buf, 16, 0xABCD), 0);
    buf->byte_pos = buf->bit_pos = 0;
    int err = 0;
    EXPECT_EQ(bitbuf_get_uint(buf, 12, &err), 0xABCu);
    // From 0xABCD the first 12 bits are 0xABC; the last four, 1101, read as sign-magnitude are
    // sign 1 and magnitude 5.
    EXPECT_EQ(bitbuf_get_sm(buf, 4, &err), -5);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(bitbuf_get_uint(buf, 1, &err), 0u);
    EXPECT_EQ(err, BITBUF_ERR_SPACE);
    EXPECT_EQ(buf->used, 16);

    EXPECT_EQ(bitbuf_check_space(nullptr, 1), BITBUF_ERR_NULL);
    BITBUF empty{};
    // A zeroed record has no data array, which gets its own code apart from a null record.
    EXPECT_EQ(bitbuf_check_space(&empty, 1), BITBUF_ERR_NODATA);

    // Allocating again frees the old array; free twice is harmless.
    ASSERT_EQ(bitbuf_malloc(&buf, 8), 0);
    EXPECT_EQ(bitbuf_free(&buf), 0);
    EXPECT_EQ(buf, nullptr);
    // bitbuf_free takes the address of the pointer: a null address gives -1, a pointer that is
    // already null gives 0.
    EXPECT_EQ(bitbuf_free(&buf), 0);
    EXPECT_EQ(bitbuf_free(nullptr), -1);
}

TEST(BitBuf, AttachAndPosition) {
    uint8_t d[8] = {};
    BITBUF v{};
    const int sb = 2, sbit = 3;
    ASSERT_EQ(bitbuf_attach(d, &sb, &sbit, &v, 20), 0);
    // Attaching at byte 2, bit 3 counts the 2 * 8 + 3 = 19 bits before the cursor as used;
    // capacity adds the 20 bits given (39), and size is the 5 bytes that 39 bits reach into.
    EXPECT_EQ(v.used, 19);
    EXPECT_EQ(v.capacity, 39);
    EXPECT_EQ(v.size, 5);
    EXPECT_EQ(bitbuf_attach(d, &sb, &sbit, &v, 0), BITBUF_ERR_SPACE);

    ASSERT_EQ(bitbuf_attach(d, &sb, &sbit, &v, 20), 0);
    EXPECT_EQ(bitbuf_put_uint(v.capacity ? &v : nullptr, 20, 0xFFFFF), 0);
    EXPECT_EQ(bitbuf_put_uint(&v, 1, 1), BITBUF_ERR_SPACE);
    int b = -1, bit = -1;
    bitbuf_get_position(&v, d, &b, &bit);
    // After 20 bits the end is bit 39 = 4 * 8 + 7 of d.
    EXPECT_EQ(b, 4);
    EXPECT_EQ(bit, 7);
}

TEST(BitBuf, AppendAlignedAndUnaligned) {
    BITBUF* src = nullptr;
    BITBUF* dst = nullptr;
    ASSERT_EQ(bitbuf_malloc(&src, 4), 0);
    ASSERT_EQ(bitbuf_malloc(&dst, 8), 0);
    bitbuf_put_uint(src, 12, 0xABC);

    bitbuf_put_uint(dst, 5, 0x1F);
    // The appended 12 bits follow dst's cursor in the middle of a byte: 5 + 12 = 17 bits end at
    // byte 2, bit 1, and both fields read back unchanged.
    ASSERT_EQ(bitbuf_append(dst, src), 0);
    EXPECT_EQ(dst->used, 17);
    EXPECT_EQ(dst->byte_pos, 2);
    EXPECT_EQ(dst->bit_pos, 1);
    dst->byte_pos = dst->bit_pos = 0;
    int err = 0;
    EXPECT_EQ(bitbuf_get_uint(dst, 5, &err), 0x1Fu);
    EXPECT_EQ(bitbuf_get_uint(dst, 12, &err), 0xABCu);

    bitbuf_clear(dst);
    bitbuf_put_uint(dst, 8, 0x12);
    ASSERT_EQ(bitbuf_append(dst, src), 0);
    EXPECT_EQ(dst->used, 20);
    // After a whole byte the source lands byte for byte: 0xAB in data[1] and 0xC in the top nibble
    // of data[2].
    EXPECT_EQ(dst->data[1], 0xAB);
    EXPECT_EQ(dst->data[2] & 0xF0, 0xC0);

    // No room: nothing changes.
    bitbuf_clear(dst);
    bitbuf_put_uint(dst, 32, 0);
    bitbuf_put_uint(dst, 24, 0);
    // 56 + 12 = 68 bits exceed the 64 bits of eight bytes, so the append is refused and used stays
    // at 56.
    EXPECT_EQ(bitbuf_append(dst, src), BITBUF_ERR_SPACE);
    EXPECT_EQ(dst->used, 56);
    bitbuf_free(&src);
    bitbuf_free(&dst);
}

TEST(BitBuf, DumpHexPrintsUsedBytes) {
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 4), 0);
    bitbuf_put_uint(buf, 9, 0x1FF);
    char text[128] = {};
    FILE* f = fmemopen(text, sizeof text, "w");
    ASSERT_NE(f, nullptr);
    bitbuf_dump_hex(buf, f, "cap", 16);
    std::fclose(f);
    // The 9 used bits reach into two bytes, 0xFF and 0x80; the label goes on its own line, then
    // each byte follows a space.
    EXPECT_EQ(std::string(text), "cap\n FF 80\n");
    bitbuf_free(&buf);
}
