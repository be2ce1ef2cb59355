// Rice coder with a leading sign bit, Rice-coded value arrays, the encoder's
// choice of the Rice parameter and its statistics.
#include <cmath>
#include <cstdlib>

#include "tesk_bits/tesk_bitread.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"

using tesk_detail::BitReader;

namespace {

// m = trunc(|v| / s + 0.5); false when the magnitude cannot be coded.
bool rice_magnitude(double value, double step, uint64_t* m) {
    // Rounds |value| / step half up by truncation, so 0.74 with step 0.25 gives trunc(3.46) = 3. A
    // non-positive or non-finite step, a non-finite value, or a quotient reaching about 1.8e19
    // (past uint64_t) is refused.
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(value)) return false;
    const double q = std::fabs(value) / step + 0.5;
    if (!(q < 1.8e19)) return false;
    *m = static_cast<uint64_t>(q);
    return true;
}

inline bool is_nodata(double v) { return v == TESK_NODATA; }

// Bits of the Rice code of value (no-data: k + 2); -1 when it cannot be coded.
int64_t code_bits(int k, double value, double step) {
    // The no-data code is a set sign bit, the run's terminating 0 and k zero bits.
    if (is_nodata(value)) return k + 2;
    uint64_t m;
    if (!rice_magnitude(value, step, &m)) return -1;
    // Length is the sign bit, m >> k ones, the terminating zero and k remainder bits.
    return static_cast<int64_t>(m >> k) + k + 2;
}

// Returns -1 when any value cannot be coded or the total passes INT32_MAX.
int64_t array_bits(const double* values, int count, int k, double step) {
    int64_t sum = 0;
    for (int j = 0; j < count; ++j) {
        const int64_t b = code_bits(k, values[j], step);
        if (b < 0) return -1;
        sum += b;
        if (sum > INT32_MAX) return -1;
    }
    return sum;
}

inline int64_t cursor_pos(const int* byte_pos, const int* bit_pos) {
    return static_cast<int64_t>(*byte_pos) * 8 + *bit_pos;
}

}  // namespace

// Here the sign bit comes first, then q ones, a 0 and the low k bits of m. For k = 2 and m = 13
// that is 0 111 0 01, seven bits. The whole code is checked against size bytes before anything is
// written, so a -1 leaves the data untouched. The sign is set only when a negative value keeps a
// nonzero magnitude, which leaves sign 1 with magnitude 0 for no-data.
int rice_encode(int k, uint8_t* data, int* byte_pos, int* bit_pos, int size, double value, double step) {
    if (k < 0 || k > 63 || !data || !byte_pos || !bit_pos) return -1;
    uint64_t m;
    if (!rice_magnitude(value, step, &m)) return -1;
    const uint64_t q = m >> k;
    if (q > static_cast<uint64_t>(INT32_MAX)) return -1;
    if (cursor_pos(byte_pos, bit_pos) + static_cast<int64_t>(q) + k + 2 > static_cast<int64_t>(size) * 8) return -1;
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, (value < 0 && m > 0) ? 1 : 0);
    for (uint64_t j = 0; j < q; ++j) bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, 1);
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, 0);
    // k == 0 is handled separately because shifting ~0ull by 64 is undefined.
    bitbuf_raw_put_bits64(data, byte_pos, bit_pos, k, k == 0 ? 0 : (m & (~0ull >> (64 - k))));
    return 0;
}

// The two bits 10 are the sign and the empty run's terminator; k zero bits follow.
int rice_encode_nodata(int k, uint8_t* data, int* byte_pos, int* bit_pos, int size) {
    if (k < 0 || k > 63 || !data || !byte_pos || !bit_pos) return -1;
    if (cursor_pos(byte_pos, bit_pos) + k + 2 > static_cast<int64_t>(size) * 8) return -1;
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, 2, 2);
    bitbuf_raw_put_bits64(data, byte_pos, bit_pos, k, 0);
    return 0;
}

namespace {

// One Rice-coded value from a bounded reader; the reader moves only on success.
int rice_decode_at(int k, double* value, BitReader& at, double step) {
    // Works on the copy r and copies it back into at only once a whole code has been read. Returns
    // 1 for the no-data code, 0 for a value, -1 when bits run out and TESK_ERR_RICE_DECODING for a
    // bad parameter or an overlong run.
    if (k < 0 || k > 63) return TESK_ERR_RICE_DECODING;
    BitReader r = at;
    if (!r.have(1)) return -1;
    const bool neg = r.get(1) != 0;
    // Limits the run so that q << k loses no bits of q.
    const uint64_t max_q = ~0ull >> k;
    uint64_t q = 0;
    for (;;) {
        if (!r.have(1)) return -1;
        if (!r.get(1)) break;
        if (++q > max_q) return TESK_ERR_RICE_DECODING;
    }
    if (!r.have(k)) return -1;
    const uint64_t m = (q << k) | r.get64(k);
    at = r;
    const double mag = static_cast<double>(m) * step;
    if (neg && m == 0) {
        if (value) *value = -0.0 * step;
        return 1;
    }
    if (value) *value = neg ? -mag : mag;
    return 0;
}

}  // namespace

// The cursor is stored for results 0 and 1 and left in place for -1 or an error.
int rice_decode(int k, double* value, const uint8_t* data, int* byte_pos, int* bit_pos, int size, double step) {
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int rc = rice_decode_at(k, value, r, step);
    if (rc >= 0) r.store(byte_pos, bit_pos);
    return rc;
}

int rice_code_length(int k, double value, double step) {
    if (k < 0 || k > 63) return -1;
    uint64_t m;
    if (!rice_magnitude(value, step, &m)) return -1;
    const uint64_t len = (m >> k) + k + 2;
    return len > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int>(len);
}

// Computes floor(log2(a / b) + 0.1) - 1, raised to 1 and capped at 63. For a = 40 and b = 2, log2
// 20 ≈ 4.32, so the result is floor(4.42) - 1 = 3. Non-positive or NaN inputs give 1.
int rice_parameter(double a, double b) {
    if (!(a > 0.0) || !(b > 0.0)) return 1;
    const double p = std::floor(std::log2(a / b) + 0.1) - 1.0;
    if (!(p > 1.0)) return 1;
    return p > 63.0 ? 63 : static_cast<int>(p);
}

// A non-positive size becomes a zero bit limit, so any positive count fails.
int tesk_rice_get_values(double* out, int count, const TESK_RICE_PARAMS* params, const uint8_t* data, int* byte_pos,
                         int* bit_pos, int size) {
    return tesk_rice_get_values_bits(out, count, params, data, byte_pos, bit_pos,
                                     size > 0 ? static_cast<int64_t>(size) * 8 : 0);
}

// Layout is an esc(2) exponent e, an esc(2) offset o, then count Rice codes with parameter rice_k
// + o and step resolution * 2^e. Returns the bits consumed from the start cursor, which is stored
// back only on success.
int tesk_rice_get_values_bits(double* out, int count, const TESK_RICE_PARAMS* params, const uint8_t* data,
                              int* byte_pos, int* bit_pos, int64_t limit_bits) {
    if (count <= 0) return 0;
    if (!out || !params) return TESK_ERR_GENERIC;
    // The bit limit is set directly after construction, so payloads that end inside a byte are
    // bounded exactly. Null data gives limit 0.
    BitReader r = BitReader::raw(data, 0, byte_pos, bit_pos);
    r.data = data;
    r.limit = data && limit_bits > 0 ? limit_bits : 0;
    const int64_t start = r.pos();
    uint32_t e = 0, o = 0;
    int rc = tesk_detail::esc_read(r, 2, 0, 0, &e);
    if (!rc) rc = tesk_detail::esc_read(r, 2, 0, 0, &o);
    const int k = static_cast<uint8_t>(o + params->rice_k);
    // e is capped at 4096 before ldexp, and a step that overflows to infinity is rejected on the
    // next line.
    const double step = std::ldexp(params->resolution, e > 4096 ? 4096 : static_cast<int>(e));
    if (!rc && (k > 63 || !std::isfinite(step))) rc = TESK_ERR_RICE_DECODING;
    for (int j = 0; !rc && j < count; ++j) {
        double v = 0.0;
        const int d = rice_decode_at(k, &v, r, step);
        if (d == -1)
            rc = BITBUF_ERR_SPACE;
        else if (d < 0)
            rc = d;
        else
            out[j] = d == 1 ? TESK_NODATA : v;
    }
    if (rc) {
        // Never leave a half-decoded array that could pass for current values.
        for (int j = 0; j < count; ++j) out[j] = TESK_NODATA;
        return rc;
    }
    r.store(byte_pos, bit_pos);
    return static_cast<int>(r.pos() - start);
}

int tesk_rice_put_array(const double* values, int count, int k, int exponent, int offset, uint8_t* data, int* byte_pos,
                        int* bit_pos, double step, int size) {
    // Writes the exponent and offset headers, then one code per value at parameter k, all bounded
    // by size bytes. Returns the bits written or a negative error.
    if (!data || !byte_pos || !bit_pos || (count > 0 && !values)) return TESK_ERR_GENERIC;
    if (exponent < 0 || offset < 0) return TESK_ERR_RICE_ENCODING;
    const int64_t start = cursor_pos(byte_pos, bit_pos);
    const int64_t limit = static_cast<int64_t>(size) * 8;
    // Upper bound on the two esc(2) headers: 2 bits per all-ones group plus a final group. For
    // example, exponent 4 needs 2 * (1 + 1) = 4 bits, written as 11 then 01.
    const int64_t head = 2 * (exponent / 3 + 1) + 2 * (offset / 3 + 1);
    if (start + head > limit) return TESK_ERR_RICE_ENCODING;
    // The header puts need no check of their own because the bound above covers them; each value
    // code checks its own space.
    tesk_esc_put_raw(data, byte_pos, bit_pos, exponent, 2, 0, 0);
    tesk_esc_put_raw(data, byte_pos, bit_pos, offset, 2, 0, 0);
    // The first failing code aborts, leaving the cursor after the codes already written.
    for (int j = 0; j < count; ++j) {
        if (is_nodata(values[j])) {
            if (rice_encode_nodata(k, data, byte_pos, bit_pos, size)) return TESK_ERR_RICE_NODATA;
        } else if (rice_encode(k, data, byte_pos, bit_pos, size, values[j], step)) {
            return TESK_ERR_RICE_ENCODING;
        }
    }
    return static_cast<int>(cursor_pos(byte_pos, bit_pos) - start);
}

// Mean and population standard deviation are taken in two passes over the finite, non-TESK_NODATA
// entries. Returns the smallest bits with 2^bits >= trunc(sd / step), capped at 63; sd 5 with step
// 0.5 gives ratio 10 and so 4. With no usable values both outputs become TESK_NODATA and -1 is
// returned; a non-positive step returns 0.
int tesk_value_stats(const double* values, int count, double* mean, double* stddev, double step) {
    double sum = 0.0, sum2 = 0.0;
    int n = 0;
    for (int j = 0; values && j < count; ++j) {
        if (is_nodata(values[j]) || !std::isfinite(values[j])) continue;
        sum += values[j];
        ++n;
    }
    if (n == 0) {
        if (mean) *mean = TESK_NODATA;
        if (stddev) *stddev = TESK_NODATA;
        return -1;
    }
    const double mu = sum / n;
    for (int j = 0; j < count; ++j) {
        if (is_nodata(values[j]) || !std::isfinite(values[j])) continue;
        sum2 += (values[j] - mu) * (values[j] - mu);
    }
    const double sd = std::sqrt(sum2 / n);
    if (mean) *mean = mu;
    if (stddev) *stddev = sd;
    if (!(step > 0.0)) return 0;
    const double ratio = std::trunc(sd / step);
    int bits = 0;
    while (bits < 63 && std::ldexp(1.0, bits) < ratio) ++bits;
    return bits;
}

// Estimates one bit per value plus p bits for each of |q| / (2^p - 1) + 1 groups. For example, p =
// 2 and q = 7 give 1 + 2 * 3 = 7. The total saturates at INT32_MAX.
int tesk_esc_code_bits(const double* values, int count, int p, double step) {
    if (p < 1 || p > 31) return -1;
    const int64_t group = (1ll << p) - 1;
    int64_t bits = count;
    for (int j = 0; values && j < count; ++j) {
        const int64_t q = std::llabs(tesk_quantize(values[j], step));
        bits += static_cast<int64_t>(p) * (q / group + 1);
        if (bits > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int>(bits);
}

void tesk_rice_stats_set(TESK_RICE_STATS* stats, double step, int rice_k, int rice_k_stat, double mean, double stddev,
                         int bits, int count, uint8_t exponent, uint8_t offset) {
    if (!stats) return;
    stats->step = step;
    stats->rice_k = rice_k;
    stats->rice_k_stat = rice_k_stat;
    stats->mean = mean;
    stats->stddev = stddev;
    stats->bits = bits;
    stats->count = count;
    stats->exponent = exponent;
    stats->offset = offset;
}

// Uses step = resolution * 2^exponent and starts from the base parameter k0. It raises k while the
// estimated size of codes plus headers keeps shrinking. With data it writes the array and returns
// the bits written; with null data it returns only the estimate. stats records both the chosen k
// and the larger of k0 and the statistics' suggestion.
int tesk_rice_put_values(const double* values, int count, const TESK_RICE_PARAMS* params, uint8_t* data, int* byte_pos,
                         int* bit_pos, int room, int exponent, TESK_RICE_STATS* stats) {
    if (count <= 0) return 0;
    if (!values || !params) return TESK_ERR_GENERIC;
    if (exponent < 0 || exponent > 255) return TESK_ERR_RICE_ENCODING;
    const double step = std::ldexp(params->resolution, exponent);
    const int k0 = params->rice_k;
    double mean = TESK_NODATA, sd = TESK_NODATA;
    int suggested = k0;
    if (stats) {
        const int n = tesk_value_stats(values, count, &mean, &sd, step);
        suggested = n > k0 ? n : k0;
    }
    int64_t best = array_bits(values, count, k0, step);
    if (best < 0) return TESK_ERR_RICE_ENCODING;
    // Headers are estimated as 2 bits for the exponent plus 2 * (offset / 3 + 1) for the offset,
    // which gives 4 at offset 0.
    best += 4;
    int chosen = k0;
    for (int k = k0 + 1; k < 64; ++k) {
        int64_t est = array_bits(values, count, k, step);
        if (est < 0) break;
        est += 2 + 2 * ((k - k0) / 3 + 1);
        // Stops at the first k whose estimate is not smaller, so the search keeps the first local
        // minimum.
        if (est <= 0 || est >= best) break;
        best = est;
        chosen = k;
    }
    // Fails before anything is written when the estimate, rounded up to bytes, exceeds room.
    if ((best + 7) / 8 > room) return TESK_ERR_RICE_ENCODING;
    const int offset = chosen - k0;
    int written = 0;
    if (data && byte_pos && bit_pos) {
        // Bound the coder by the bytes already used plus the room left.
        const int64_t total = (cursor_pos(byte_pos, bit_pos) + 7) / 8 + room;
        written = tesk_rice_put_array(values, count, chosen, exponent, offset, data, byte_pos, bit_pos, step,
                                      total > INT32_MAX ? INT32_MAX : static_cast<int>(total));
        if (written < 0) return written;
    }
    tesk_rice_stats_set(stats, step, chosen, suggested, mean, sd, static_cast<int>(best), count,
                        static_cast<uint8_t>(exponent), static_cast<uint8_t>(offset));
    return data ? written : static_cast<int>(best);
}
