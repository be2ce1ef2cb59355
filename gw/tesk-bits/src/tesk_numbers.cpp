// TESK number codes: escape codes, message number, quantisation, the TESK
// Golomb-Rice code and the spherical-harmonic degree mask.
#include "tesk_bits/tesk_numbers.h"

#include <cmath>
#include <cstdlib>

#include "tesk_bits/tesk_bitread.h"
#include "tesk_bits/tesk_result.h"

using tesk_detail::BitReader;

namespace tesk_detail {

// Decodes esc(w, +i, m): groups of width bits are summed until one is not all ones; each later
// group is i bits wider, capped at m when m > 0. For esc(2, +1, 5), groups 11, 111, 0010 give 3 +
// 7 + 2 = 12. Work is done on the copy c, which is written back only on success, so any failure
// leaves r in place.
int esc_read(BitReader& r, int w, int i, int m, uint32_t* value) {
    if (w < 1 || w > 32 || i < 0 || m < 0) return TESK_ERR_GENERIC;
    BitReader c = r;
    uint64_t sum = 0;
    int width = w;
    for (;;) {
        if (!c.have(width)) return BITBUF_ERR_SPACE;
        const uint64_t ones = (width == 32) ? 0xFFFFFFFFull : ((1ull << width) - 1);
        const uint64_t g = c.get(width);
        sum += g;
        // A run of all-ones groups whose sum passes 32 bits fails here instead of wrapping.
        if (sum > 0xFFFFFFFFull) return TESK_ERR_VALUE_OUT_OF_BITS;
        if (g != ones) break;
        width += i;
        if (m > 0 && width > m) width = m;
        // Without a cap, a growing width fails once it passes 32 bits.
        if (width > 32) return TESK_ERR_VALUE_OUT_OF_BITS;
    }
    r = c;
    *value = static_cast<uint32_t>(sum);
    return 0;
}

}  // namespace tesk_detail

// The reader is bounded by size bytes. The cursor and *value are written only when the code
// decodes.
int tesk_esc_get(const uint8_t* data, int size, int* byte_pos, int* bit_pos, int w, int i, int m, uint32_t* value) {
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    uint32_t v = 0;
    const int rc = tesk_detail::esc_read(r, w, i, m, &v);
    if (rc) return rc;
    r.store(byte_pos, bit_pos);
    if (value) *value = v;
    return 0;
}

int tesk_esc_fixed_get(const uint8_t* data, int size, int* byte_pos, int* bit_pos, int w, uint32_t* value) {
    return tesk_esc_get(data, size, byte_pos, bit_pos, w, 0, 0, value);
}

// On failure it returns 0, sets *err if given and keeps the record's cursor.
uint32_t tesk_esc_get_buf(BITBUF* buf, int* err, int w, int i, int m) {
    int rc = buf ? (buf->data ? 0 : BITBUF_ERR_NODATA) : BITBUF_ERR_NULL;
    uint32_t v = 0;
    if (!rc) {
        BitReader r = BitReader::of(buf);
        rc = tesk_detail::esc_read(r, w, i, m, &v);
        if (!rc) r.store(buf);
    }
    if (rc) {
        if (err) *err = rc;
        return 0;
    }
    return v;
}

namespace {

// Group widths of an esc(w, +i, m) code of value, in order; calls put(width, group).
template <class Put>
int esc_emit(int64_t value, int w, int i, int m, Put put) {
    // Writer side of esc_read. While rest is at least the all-ones pattern, it emits that pattern,
    // subtracts it and widens as the reader does; the final group, below all ones, ends the code.
    // Value 12 as esc(2, +1, 5) gives 11 (rest 9), 111 (rest 2), 0010, which is 9 bits. A value
    // equal to all ones, such as 3 with w = 2, needs a trailing zero group. Returns the bit count,
    // or -1 for a negative value.
    if (value < 0) return -1;
    if (w < 1 || w > 32) return TESK_ERR_GENERIC;
    if (value > 0xFFFFFFFFll) return TESK_ERR_VALUE_OUT_OF_BITS;  // no reader takes it back
    uint64_t rest = static_cast<uint64_t>(value);
    int width = w;
    int bits = 0;
    for (;;) {
        const uint64_t ones = (width == 32) ? 0xFFFFFFFFull : ((1ull << width) - 1);
        if (rest < ones) break;
        const int rc = put(width, static_cast<uint32_t>(ones));
        if (rc) return rc;
        bits += width;
        rest -= ones;
        width += i;
        if (m > 0 && width > m) width = m;
        if (width > 32) return TESK_ERR_VALUE_OUT_OF_BITS;
    }
    const int rc = put(width, static_cast<uint32_t>(rest));
    if (rc) return rc;
    return bits + width;
}

}  // namespace

int tesk_esc_put_raw(uint8_t* data, int* byte_pos, int* bit_pos, int64_t value, int w, int i, int m) {
    return esc_emit(value, w, i, m, [&](int n, uint32_t g) {
        bitbuf_raw_put_bits(data, byte_pos, bit_pos, n, g);
        return 0;
    });
}

int tesk_esc_fixed_put(uint8_t* data, int* byte_pos, int* bit_pos, int64_t value, int w) {
    return tesk_esc_put_raw(data, byte_pos, bit_pos, value, w, 0, 0);
}

int tesk_esc_put(BITBUF* buf, int64_t value, int w, int i, int m) {
    // A failing bitbuf_put_uint stops the code. Success reports 0 rather than the bit count.
    const int rc = esc_emit(value, w, i, m, [&](int n, uint32_t g) { return bitbuf_put_uint(buf, n, g); });
    return rc < 0 ? rc : 0;
}

int tesk_get_msg_number(const uint8_t* data, int size, int* byte_pos, int* bit_pos, uint32_t* value) {
    return tesk_esc_get(data, size, byte_pos, bit_pos, 2, 1, 5, value);
}

// Cursors need not be normalized. For example, (3, 2) minus (1, 7) is 26 - 15 = 11 bits.
int tesk_bits_between(int end_byte, int end_bit, int start_byte, int start_bit) {
    return (end_byte * 8 + end_bit) - (start_byte * 8 + start_bit);
}

// Rounds value / step half away from zero, so 2.5 steps gives 3 and -2.5 gives -3. A zero step or
// non-finite input gives 0, and results past about 9.2e18 saturate to the int64 limits instead of
// overflowing the cast.
int64_t tesk_quantize(double value, double step) {
    if (step == 0.0 || !std::isfinite(value) || !std::isfinite(step)) return 0;
    const double q = value / step;
    const double r = q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5);
    if (r >= 9.2e18) return INT64_MAX;
    if (r <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(r);
}

double tesk_quantize_value(double value, double step) { return static_cast<double>(tesk_quantize(value, step)) * step; }

// Reads a run of ones ended by 0 (the quotient q), then a sign bit, then k remainder bits; the
// magnitude is (q << k) | rem. A set sign with magnitude 0 is reported as no-data only when nodata
// is given; otherwise it reads as 0. The cursor moves only on success.
int tesk_golomb_rice_get(const uint8_t* data, int size, int* byte_pos, int* bit_pos, int k, int64_t* value,
                         uint8_t* nodata) {
    if (k < 0 || k > 62) return TESK_ERR_RICE_DECODING;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    // Limits q so that q << k still fits a non-negative int64_t.
    const uint64_t max_q = static_cast<uint64_t>(INT64_MAX) >> k;
    uint64_t q = 0;
    for (;;) {
        if (!r.have(1)) return BITBUF_ERR_SPACE;
        if (!r.get(1)) break;
        if (++q > max_q) return TESK_ERR_RICE_DECODING;
    }
    if (!r.have(1 + k)) return BITBUF_ERR_SPACE;
    const bool neg = r.get(1) != 0;
    const uint64_t rem = r.get64(k);
    const int64_t mag = static_cast<int64_t>((q << k) | rem);
    if (neg && mag == 0 && nodata) {
        *nodata = 1;
        if (value) *value = 0;
    } else {
        if (nodata) *nodata = 0;
        if (value) *value = neg ? -mag : mag;
    }
    r.store(byte_pos, bit_pos);
    return 0;
}

// Checks room for q + 2 + k bits once, so the single-bit puts that follow cannot fail midway, and
// returns that count. Value -5 with k = 1 writes 11, 0, sign 1, remainder 1: five bits. No-data is
// a zero magnitude with the sign set.
int tesk_golomb_rice_put(BITBUF* buf, int64_t value, int k, int nodata) {
    if (k < 0 || k > 62) return TESK_ERR_RICE_ENCODING;
    const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const uint64_t q = mag >> k;
    if (q > static_cast<uint64_t>(INT32_MAX)) return BITBUF_ERR_SPACE;
    const int64_t total = static_cast<int64_t>(q) + 2 + k;
    if (total > INT32_MAX) return BITBUF_ERR_SPACE;
    int rc = bitbuf_check_space(buf, static_cast<int>(total));
    if (rc) return rc;
    for (uint64_t j = 0; j < q; ++j) bitbuf_put_uint(buf, 1, 1);
    bitbuf_put_uint(buf, 1, 0);
    bitbuf_put_uint(buf, 1, (value < 0 || (value == 0 && nodata)) ? 1 : 0);
    // Remainders wider than 32 bits are split into a high and a low put, because bitbuf_put_uint
    // takes at most 32 bits.
    if (k > 32) bitbuf_put_uint(buf, k - 32, static_cast<uint32_t>(mag >> 32));
    bitbuf_put_uint(buf, k > 32 ? 32 : k, static_cast<uint32_t>(mag & (k >= 32 ? 0xFFFFFFFFull : ((1ull << k) - 1))));
    return static_cast<int>(total);
}

// Degree n occupies indices n(n+1)/2 through n(n+1)/2 + n. For example, n = 2 gives bits 3..5,
// which is 0x38.
uint64_t tesk_degree_mask(int n) {
    if (n < 0 || n > 9) return 0;
    const int first = n * (n + 1) / 2;
    return ((n + 1 == 64) ? ~0ull : ((1ull << (n + 1)) - 1)) << first;
}
