// Data-field codecs of the TESK header and metadata fields.
#include "tesk/tesk_fields.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include "gnss_base/gnss_consts.h"

#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"

namespace {

// Restores the cursor of a multi-part field read that failed half-way.
struct Mark {
    // Captured buffer and cursor; a null buffer records position 0/0 and makes fail() a plain
    // return of its code.
    BITBUF* b;
    int byte_pos, bit_pos;
    explicit Mark(BITBUF* buf) : b(buf), byte_pos(buf ? buf->byte_pos : 0), bit_pos(buf ? buf->bit_pos : 0) {}
    // Moves the cursor back to the captured position, recomputes the used count and returns rc, so
    // a failure can be reported and undone in one return statement.
    int fail(int rc) const {
        if (b) {
            b->byte_pos = byte_pos;
            b->bit_pos = bit_pos;
            bitbuf_update_used(b);
        }
        return rc;
    }
};

// Wrappers that turn the reader's error out-parameter into a return code for chaining; *v is
// written even when the read fails.
int get_u(BITBUF* b, int n, uint32_t* v) {
    int err = 0;
    *v = bitbuf_get_uint(b, n, &err);
    return err;
}

int get_sm(BITBUF* b, int n, int32_t* v) {
    int err = 0;
    *v = bitbuf_get_sm(b, n, &err);
    return err;
}

// w, i and m go straight to tesk_esc_get_buf and must match the tesk_esc_put call that wrote the
// field, or reader and writer disagree on the bits.
int get_esc(BITBUF* b, int w, int i, int m, uint32_t* v) {
    int err = 0;
    *v = tesk_esc_get_buf(b, &err, w, i, m);
    return err;
}

// Skips the write for a null destination, so getters built on it can be called with nullptr just
// to step over a field.
template <class T>
void store(T* out, T v) {
    if (out) *out = v;
}

// Escape-coded unsigned field with an offset, checked against the output width.
template <class T>
int get_esc_field(T* out, BITBUF* b, int w, int i, int m, uint32_t add) {
    // Only the range failure below rewinds to this mark; an error from the read itself is returned
    // with the cursor as the reader left it.
    Mark mk(b);
    uint32_t v = 0;
    const int rc = get_esc(b, w, i, m, &v);
    if (rc) return rc;
    const uint64_t value = static_cast<uint64_t>(v) + add;
    // The offset is added in 64 bits and compared with the all-ones value of T: for uint8_t with
    // add = 1, a decoded 255 becomes 256 and fails with the cursor rewound.
    if (value > static_cast<uint64_t>(static_cast<T>(~T{0}))) return mk.fail(TESK_ERR_VALUE_OUT_OF_BITS);
    store(out, static_cast<T>(value));
    return 0;
}

// Fixed-width read plus offset with no range check; the sum is cast straight to T.
template <class T>
int get_u_field(T* out, BITBUF* b, int n, uint32_t add) {
    uint32_t v = 0;
    const int rc = get_u(b, n, &v);
    if (rc) return rc;
    store(out, static_cast<T>(v + add));
    return 0;
}

// Quantizes x to a count of step units and escape-codes the count: with step 0.001, x = 0.25 goes
// out as 250 and reads back as 250 * 0.001.
int put_scaled_esc(double x, double step, int w, BITBUF* b) { return tesk_esc_put(b, tesk_quantize(x, step), w, 0, 0); }

int get_scaled_esc(double* x, double step, int w, BITBUF* b) {
    uint32_t v = 0;
    const int rc = get_esc(b, w, 0, 0, &v);
    if (rc) return rc;
    store(x, v * step);
    return 0;
}

int put_sm_scaled(double x, double step, int n, BITBUF* b) {
    // n-bit sign-magnitude holds -lim..lim with lim = 2^(n-1) - 1; for n = 11 that is ±1023 steps.
    // Out-of-range values are refused, not clipped, and nothing is written.
    const int64_t lim = (1ll << (n - 1)) - 1;
    int64_t q = tesk_quantize(x, step);
    if (q > lim || q < -lim) return TESK_ERR_VALUE_OUT_OF_BITS;
    return bitbuf_put_sm(b, n, static_cast<int32_t>(q));
}

int get_sm_scaled(double* x, double step, int n, BITBUF* b) {
    int32_t v = 0;
    const int rc = get_sm(b, n, &v);
    if (rc) return rc;
    store(x, v * step);
    return 0;
}

// Writes bit i of ids for i = 0..n-1 in that order. Space for all n bits is checked first, so the
// one-bit puts cannot fail part-way; a null ids or negative n returns the caller's code.
int put_id_bits(TESK_BITS* ids, int n, BITBUF* b, int code) {
    if (!ids) return code;
    if (n < 0) return code;
    const int rc = bitbuf_check_space(b, n);
    if (rc) return rc;
    for (int i = 0; i < n; ++i) bitbuf_put_uint(b, 1, tesk_bits_test(ids, i) ? 1 : 0);
    return 0;
}

// Reads exactly ids->nbits bits, so ids must already be sized to the width the writer used; it is
// cleared first, so only bits read as 1 end up set. The per-bit reads go unchecked because the
// space check covered all n bits.
int get_id_bits(TESK_BITS* ids, BITBUF* b, int code) {
    if (!ids) return code;
    const int n = ids->nbits;
    const int rc = bitbuf_check_space(b, n);
    if (rc) return rc;
    tesk_bits_zero(ids);
    for (int i = 0; i < n; ++i) {
        uint32_t v = 0;
        get_u(b, 1, &v);
        if (v) tesk_bits_set(ids, i);
    }
    return 0;
}

}  // namespace

// ----------------------------------------------------------- single fields

int tesk_field_put_msg_number(int number, BITBUF* buf) { return tesk_esc_put(buf, number - 1, 2, 1, 5); }
// Sent minus one, read plus one: message 6 goes out as 5.
int tesk_field_get_msg_number(uint8_t* number, BITBUF* buf) { return get_esc_field(number, buf, 2, 1, 5, 1); }
int tesk_field_put_meta_kind(int kind, BITBUF* buf) { return tesk_esc_put(buf, kind, 8, 0, 0); }
int tesk_field_get_meta_kind(uint8_t* kind, BITBUF* buf) { return get_esc_field(kind, buf, 8, 0, 0, 0); }

// IODs index the metadata slots, so only 0..TESK_IOD_SLOTS-1 is accepted; the getter checks the
// same bound after decoding and rewinds on failure.
int tesk_field_put_meta_iod(int iod, BITBUF* buf) {
    if (iod > TESK_IOD_SLOTS - 1) return TESK_ERR_META_IOD;
    return tesk_esc_put(buf, iod, 2, 2, 0);
}

int tesk_field_get_meta_iod(uint8_t* iod, BITBUF* buf) {
    Mark mk(buf);
    uint8_t v = 0;
    const int rc = get_esc_field(&v, buf, 2, 2, 0, 0);
    if (rc) return rc;
    if (v > TESK_IOD_SLOTS - 1) return mk.fail(TESK_ERR_META_IOD);
    store(iod, v);
    return 0;
}

int tesk_field_put_meta_tag(int tag, BITBUF* buf) { return tesk_esc_put(buf, tag, 8, 0, 0); }
int tesk_field_get_meta_tag(uint16_t* tag, BITBUF* buf) { return get_esc_field(tag, buf, 8, 0, 0, 0); }

// 13 bits hold 0..8191; anything outside is refused before writing.
int tesk_field_put_block_length(int bits, BITBUF* buf) {
    if (bits < 0 || bits > 0x1FFF) return TESK_ERR_VALUE_OUT_OF_BITS;
    return bitbuf_put_uint(buf, 13, static_cast<uint32_t>(bits));
}
int tesk_field_get_block_length(uint16_t* bits, BITBUF* buf) { return get_u_field(bits, buf, 13, 0); }

// Grid ids start at 1 and are sent minus one, so id 0 or below is refused; the getter adds 1, so a
// wire value of 0 reads as id 1.
int tesk_field_put_grid_id(int id, BITBUF* buf) {
    if (id <= 0) return TESK_ERR_TIMING_GRIDS;
    return tesk_esc_put(buf, id - 1, 8, 0, 0);
}
int tesk_field_get_grid_id(uint16_t* id, BITBUF* buf) { return get_esc_field(id, buf, 8, 0, 0, 1); }
// Membership mask where bit i stands for id i + 1, as the timing-list writers use it; bit order
// and space handling are those of put_id_bits.
int tesk_field_put_grid_id_bits(TESK_BITS* ids, int n, BITBUF* buf) {
    return put_id_bits(ids, n, buf, TESK_ERR_TIMING_GRIDS);
}
int tesk_field_get_grid_id_bits(TESK_BITS* ids, BITBUF* buf) { return get_id_bits(ids, buf, TESK_ERR_TIMING_GRIDS); }

int tesk_field_put_region_id(int id, BITBUF* buf) {
    if (id <= 0) return TESK_ERR_TIMING_REGIONS;
    return tesk_esc_put(buf, id - 1, 8, 0, 0);
}
int tesk_field_get_region_id(uint16_t* id, BITBUF* buf) { return get_esc_field(id, buf, 8, 0, 0, 1); }
int tesk_field_put_region_id_bits(TESK_BITS* ids, int n, BITBUF* buf) {
    return put_id_bits(ids, n, buf, TESK_ERR_TIMING_REGIONS);
}
int tesk_field_get_region_id_bits(TESK_BITS* ids, BITBUF* buf) {
    return get_id_bits(ids, buf, TESK_ERR_TIMING_REGIONS);
}
int tesk_field_put_region_iod(int iod, BITBUF* buf) { return tesk_esc_put(buf, iod, 3, 0, 0); }
int tesk_field_get_region_iod(uint16_t* iod, BITBUF* buf) { return get_esc_field(iod, buf, 3, 0, 0, 0); }
int tesk_field_put_flag(int flag, BITBUF* buf) { return bitbuf_put_uint(buf, 1, flag ? 1 : 0); }
int tesk_field_get_flag(uint8_t* flag, BITBUF* buf) { return get_u_field(flag, buf, 1, 0); }

// Rounds to whole units and clips to ±127, the 8-bit sign-magnitude range, rather than failing:
// 300.0 is sent as 127.
int tesk_field_put_small_signed(double x, BITBUF* buf) {
    int64_t q = tesk_quantize(x, 1.0);
    if (q > 127) q = 127;
    if (q < -127) q = -127;
    return bitbuf_put_sm(buf, 8, static_cast<int32_t>(q));
}
int tesk_field_get_small_signed(double* x, BITBUF* buf) { return get_sm_scaled(x, 1.0, 8, buf); }

// 5-bit code of log10(x) in tenths: x = 100 gives 2.0, code 20. Codes clip to 0..31, so the
// largest value carried is 10^3.1, about 1259; x <= 0, NaN and infinity send 0.
int tesk_field_put_log_scale(double x, BITBUF* buf) {
    uint32_t code = 0;
    if (x > 0 && std::isfinite(x)) {
        const int64_t q = tesk_quantize(std::log10(x), 0.1);
        code = q < 0 ? 0 : (q > 31 ? 31 : static_cast<uint32_t>(q));
    }
    return bitbuf_put_uint(buf, 5, code);
}

int tesk_field_get_log_scale(double* x, BITBUF* buf) {
    uint32_t v = 0;
    const int rc = get_u(buf, 5, &v);
    if (rc) return rc;
    // Code 0 decodes to 0.0, not 10^0, so it is shared by x <= 0, invalid x and any x whose log
    // quantizes to 0 or below; code 20 gives 100.
    store(x, v == 0 ? 0.0 : std::pow(10.0, v / 10.0));
    return 0;
}

// Same escape parameters as the message number but with no offset, so a count of 0 is valid.
int tesk_field_put_group_count(int count, BITBUF* buf) { return tesk_esc_put(buf, count, 2, 1, 5); }
int tesk_field_get_group_count(uint8_t* count, BITBUF* buf) { return get_esc_field(count, buf, 2, 1, 5, 0); }
int tesk_field_put_rice_k(int k, BITBUF* buf) { return tesk_esc_put(buf, k, 2, 1, 5); }

// Only rice_k is filled; resolution and the rest of params are left for the caller.
int tesk_field_get_rice_k(TESK_RICE_PARAMS* params, BITBUF* buf) {
    uint8_t k = 0;
    const int rc = get_esc_field(&k, buf, 2, 1, 5, 0);
    if (rc) return rc;
    if (params) params->rice_k = k;
    return 0;
}

// Bit k of mask is written k-th, least significant first. n is limited to 0..GNSS_MAX_SAT and
// space for all n bits is checked before the first is written.
int tesk_field_put_sat_bits(uint64_t mask, int n, BITBUF* buf) {
    if (n < 0 || n > GNSS_MAX_SAT) return TESK_ERR_VALUE_OUT_OF_BITS;
    const int rc = bitbuf_check_space(buf, n);
    if (rc) return rc;
    for (int k = 0; k < n; ++k) bitbuf_put_uint(buf, 1, mask >> k & 1);
    return 0;
}

// The mask is built in a local and stored only after all n bits are read, so *mask is untouched on
// error; bits at n and above are 0.
int tesk_field_get_sat_bits(uint64_t* mask, int n, BITBUF* buf) {
    if (n < 0 || n > GNSS_MAX_SAT) return TESK_ERR_VALUE_OUT_OF_BITS;
    const int rc = bitbuf_check_space(buf, n);
    if (rc) return rc;
    uint64_t m = 0;
    for (int k = 0; k < n; ++k) {
        uint32_t v = 0;
        get_u(buf, 1, &v);
        if (v) m |= 1ull << k;
    }
    store(mask, m);
    return 0;
}

int tesk_field_put_time2(const TESK_TIME* t, BITBUF* buf) { return tesk_put_time_tag_buf(2, t, buf); }

// Each value must fit 6 bits (0..63); the 12-bit space check makes the pair all-or-nothing.
int tesk_field_put_interval_pair(uint32_t a, uint32_t b, BITBUF* buf) {
    if (a > 63 || b > 63) return TESK_ERR_VALUE_OUT_OF_BITS;
    const int rc = bitbuf_check_space(buf, 12);
    if (rc) return rc;
    bitbuf_put_uint(buf, 6, a);
    return bitbuf_put_uint(buf, 6, b);
}

// Both outputs are required; after the space check only the second read's result is returned.
int tesk_field_get_interval_pair(uint32_t* a, uint32_t* b, BITBUF* buf) {
    if (!a || !b) return TESK_ERR_HANDLE;
    const int rc = bitbuf_check_space(buf, 12);
    if (rc) return rc;
    get_u(buf, 6, a);
    return get_u(buf, 6, b);
}

// Interval 0 is refused; the rest go out minus one, so interval 1 is sent as 0.
int tesk_field_put_timing_interval(uint32_t interval, BITBUF* buf) {
    if (interval == 0) return TESK_ERR_TIMING;
    return tesk_esc_put(buf, static_cast<int64_t>(interval) - 1, 6, 0, 0);
}

int tesk_field_get_timing_interval(uint32_t* interval, BITBUF* buf) {
    if (!interval) return TESK_ERR_FIELD_PARAM;
    Mark mk(buf);
    uint32_t v = 0;
    const int rc = get_esc(buf, 6, 0, 0, &v);
    if (rc) return rc;
    if (v == UINT32_MAX) return mk.fail(TESK_ERR_TIMING);  // would wrap to an interval of 0
    *interval = v + 1;
    return 0;
}

int tesk_field_put_timing_offset(uint32_t offset, BITBUF* buf) { return tesk_esc_put(buf, offset, 6, 0, 0); }

int tesk_field_get_timing_offset(uint32_t* offset, BITBUF* buf) {
    if (!offset) return TESK_ERR_FIELD_PARAM;
    return get_esc(buf, 6, 0, 0, offset);
}

// Sent minus one: one set goes out as 0; the getter adds 1 and refuses results above 255.
int tesk_field_put_set_count(int count, BITBUF* buf) { return tesk_esc_put(buf, count - 1, 3, 0, 0); }

int tesk_field_get_set_count(uint8_t* count, BITBUF* buf) {
    if (!count) return TESK_ERR_FIELD_PARAM;
    return get_esc_field(count, buf, 3, 0, 0, 1);
}

// Scaled escape fields differing only in step and width: 0.001 with width 4 here, then 1e-5, 1e-6
// and 0.001 with width 8. A tropo value of 0.00123 goes out as 123.
int tesk_field_put_grid_resolution(double x, BITBUF* buf) { return put_scaled_esc(x, 0.001, 4, buf); }
int tesk_field_get_grid_resolution(double* x, BITBUF* buf) { return get_scaled_esc(x, 0.001, 4, buf); }
int tesk_field_put_tropo_value(double x, BITBUF* buf) { return put_scaled_esc(x, 1e-5, 8, buf); }
int tesk_field_get_tropo_value(double* x, BITBUF* buf) { return get_scaled_esc(x, 1e-5, 8, buf); }
int tesk_field_put_fine_value(double x, BITBUF* buf) { return put_scaled_esc(x, 1e-6, 8, buf); }
int tesk_field_get_fine_value(double* x, BITBUF* buf) { return get_scaled_esc(x, 1e-6, 8, buf); }
int tesk_field_put_value_milli(double x, BITBUF* buf) { return put_scaled_esc(x, 0.001, 8, buf); }
int tesk_field_get_value_milli(double* x, BITBUF* buf) { return get_scaled_esc(x, 0.001, 8, buf); }
int tesk_field_put_grid_id_minus_one(int id, BITBUF* buf) { return tesk_esc_put(buf, id - 1, 4, 0, 0); }

int tesk_field_put_grid_iod(int iod, BITBUF* buf) {
    if (iod < 0 || iod > 7) return TESK_ERR_VALUE_OUT_OF_BITS;
    return bitbuf_put_uint(buf, 3, static_cast<uint32_t>(iod));
}

int tesk_field_put_small_count(int count, BITBUF* buf) { return tesk_esc_put(buf, count, 4, 0, 0); }
int tesk_field_get_small_count(uint8_t* count, BITBUF* buf) { return get_esc_field(count, buf, 4, 0, 0, 0); }

namespace {
constexpr double kDistUnit = 0.00637;
}

int tesk_field_put_dist_scale(double x, BITBUF* buf) {
    const int64_t n = tesk_quantize(x / kDistUnit, 100.0);
    // n counts steps of 100 * kDistUnit; x must give at least one step and lie within 0.1 of it in
    // kDistUnit units. x = 1.274 gives 200 units, n = 2, sent as 2; x = 1.0 gives about 157 units,
    // off by about 43, refused.
    if (n < 1 || std::fabs(static_cast<double>(n) * 100.0 - x / kDistUnit) > 0.1) return TESK_ERR_REG_IONO_DIST_SCALE;
    return tesk_esc_put(buf, n, 6, 0, 0);
}

// n = 2 reads back as 2 * 100 * 0.00637 = 1.274.
int tesk_field_get_dist_scale(double* x, BITBUF* buf) {
    uint32_t n = 0;
    const int rc = get_esc(buf, 6, 0, 0, &n);
    if (rc) return rc;
    store(x, n * 100.0 * kDistUnit);
    return 0;
}

int tesk_field_put_iono_height(double x, BITBUF* buf) {
    const int64_t n = tesk_quantize(x, 10.0);
    // Whole multiples of 10 from 10 to 1270 (n = 1..127 in 7 bits), within 0.1: 450 goes out as
    // 45, 455 is refused.
    if (n < 1 || n > 127 || std::fabs(static_cast<double>(n) * 10.0 - x) > 0.1) return TESK_ERR_REG_IONO_HEIGHT;
    return bitbuf_put_uint(buf, 7, static_cast<uint32_t>(n));
}

int tesk_field_get_iono_height(double* x, BITBUF* buf) {
    uint32_t n = 0;
    const int rc = get_u(buf, 7, &n);
    if (rc) return rc;
    store(x, n * 10.0);
    return 0;
}

// 0.1-degree steps in 11 or 12 sign-magnitude bits give ±102.3 and ±204.7 degrees; the heights
// below give ±10230 m in 10 m steps and ±8191 m in 1 m steps.
int tesk_field_put_latitude(double deg, BITBUF* buf) { return put_sm_scaled(deg, 0.1, 11, buf); }
int tesk_field_get_latitude(double* deg, BITBUF* buf) { return get_sm_scaled(deg, 0.1, 11, buf); }
int tesk_field_put_longitude(double deg, BITBUF* buf) { return put_sm_scaled(deg, 0.1, 12, buf); }
int tesk_field_get_longitude(double* deg, BITBUF* buf) { return get_sm_scaled(deg, 0.1, 12, buf); }
int tesk_field_put_coarse_height(double m, BITBUF* buf) { return put_sm_scaled(m, 10.0, 11, buf); }
int tesk_field_get_coarse_height(double* m, BITBUF* buf) { return get_sm_scaled(m, 10.0, 11, buf); }
int tesk_field_put_height(double m, BITBUF* buf) { return put_sm_scaled(m, 1.0, 14, buf); }
int tesk_field_get_height(double* m, BITBUF* buf) { return get_sm_scaled(m, 1.0, 14, buf); }

// Model ids start at 1 and go out minus one; 0 is refused and the getter adds 1 back.
int tesk_field_put_model_id(uint32_t id, BITBUF* buf) {
    if (id == 0) return TESK_ERR_REG_IONO_META;
    return tesk_esc_put(buf, static_cast<int64_t>(id) - 1, 8, 0, 0);
}

int tesk_field_get_model_id(uint32_t* id, BITBUF* buf) { return get_esc_field(id, buf, 8, 0, 0, 1); }
int tesk_field_put_poly_order(int order, BITBUF* buf) { return tesk_esc_put(buf, order, 2, 0, 0); }
int tesk_field_get_poly_order(uint8_t* order, BITBUF* buf) { return get_esc_field(order, buf, 2, 0, 0, 0); }

// Whole degrees 0..63 in 6 bits; negatives and 64 or more are refused, not clipped.
int tesk_field_put_angle(double deg, BITBUF* buf) {
    const int64_t q = tesk_quantize(deg, 1.0);
    if (q < 0 || q > 63) return TESK_ERR_VALUE_OUT_OF_BITS;
    return bitbuf_put_uint(buf, 6, static_cast<uint32_t>(q));
}

int tesk_field_get_angle(double* deg, BITBUF* buf) {
    uint32_t v = 0;
    const int rc = get_u(buf, 6, &v);
    if (rc) return rc;
    store(deg, static_cast<double>(v));
    return 0;
}

// Sent as (x - 100) in steps of 10, which must not quantize below 0: 250 goes out as 15 and reads
// back as 15 * 10 + 100.
int tesk_field_put_vertical_scale(double x, BITBUF* buf) {
    const int64_t q = tesk_quantize(x - 100.0, 10.0);
    if (q < 0) return TESK_ERR_REG_TROPO_VSCALE;
    return tesk_esc_put(buf, q, 8, 0, 0);
}

int tesk_field_get_vertical_scale(double* x, BITBUF* buf) {
    uint32_t v = 0;
    const int rc = get_esc(buf, 8, 0, 0, &v);
    if (rc) return rc;
    store(x, v * 10.0 + 100.0);
    return 0;
}

int tesk_field_put_horizontal_scale(double x, BITBUF* buf) {
    return tesk_esc_put(buf, tesk_quantize(x - 100.0, 10.0), 8, 0, 0);
}

int tesk_field_get_horizontal_scale(double* x, BITBUF* buf) { return tesk_field_get_vertical_scale(x, buf); }

int tesk_field_put_component_bits(uint16_t bits, BITBUF* buf) {
    const int rc = bitbuf_check_space(buf, 16);
    if (rc) return rc;
    for (int k = 0; k < 16; ++k) bitbuf_put_uint(buf, 1, bits >> k & 1);
    return 0;
}

// Reuses the satellite-mask reader with n = 16, so the bit order matches the writer above and
// *bits is untouched on error.
int tesk_field_get_component_bits(uint16_t* bits, BITBUF* buf) {
    uint64_t m = 0;
    const int rc = tesk_field_get_sat_bits(&m, 16, buf);
    if (rc) return rc;
    store(bits, static_cast<uint16_t>(m));
    return 0;
}

// Sent as an offset from 2023 with escape width 5: 2025 goes out as 2.
int tesk_field_put_year(int year, BITBUF* buf) { return tesk_esc_put(buf, year - 2023, 5, 0, 0); }

int tesk_field_get_year(int* year, BITBUF* buf) {
    uint16_t v = 0;
    const int rc = get_esc_field(&v, buf, 5, 0, 0, 0);
    if (rc) return rc;
    store(year, 2023 + v);
    return 0;
}

// Months 1..16 map to 0..15 in 4 bits; the getter adds 1.
int tesk_field_put_month(int month, BITBUF* buf) {
    if (month < 1 || month > 16) return TESK_ERR_VALUE_OUT_OF_BITS;
    return bitbuf_put_uint(buf, 4, static_cast<uint32_t>(month - 1));
}

int tesk_field_get_month(int* month, BITBUF* buf) { return get_u_field(month, buf, 4, 1); }

// A sign bit (1 when leap is below 18) then |leap - 18| with escape width 3: 16 gives sign 1 and
// magnitude 2. If either part fails the cursor goes back to before the sign bit.
int tesk_field_put_leap_seconds(int leap, BITBUF* buf) {
    const int d = leap - 18;
    Mark mk(buf);
    int rc = bitbuf_put_uint(buf, 1, d < 0 ? 1 : 0);
    if (!rc) rc = tesk_esc_put(buf, d < 0 ? -d : d, 3, 0, 0);
    return rc ? mk.fail(rc) : 0;
}

int tesk_field_get_leap_seconds(int* leap, BITBUF* buf) {
    Mark mk(buf);
    uint32_t sign = 0;
    uint16_t mag = 0;
    int rc = get_u(buf, 1, &sign);
    if (!rc) rc = get_esc_field(&mag, buf, 3, 0, 0, 0);
    if (rc) return mk.fail(rc);
    // Sign 1 with magnitude 2 gives 18 - 2 = 16; a magnitude above 65535 was already refused by
    // the uint16_t read.
    store(leap, 18 + (sign ? -static_cast<int>(mag) : static_cast<int>(mag)));
    return 0;
}

// Only the sign of change matters: any positive sends 1, any negative 3, zero 0; code 3 reads back
// as -1, codes 0 to 2 as themselves.
int tesk_field_put_leap_change(int change, BITBUF* buf) {
    const uint32_t code = change > 0 ? 1u : (change < 0 ? 3u : 0u);
    return bitbuf_put_uint(buf, 2, code);
}

int tesk_field_get_leap_change(int* change, BITBUF* buf) {
    uint32_t v = 0;
    const int rc = get_u(buf, 2, &v);
    if (rc) return rc;
    store(change, v == 3 ? -1 : static_cast<int>(v));
    return 0;
}

// Versions 1..8 go out as 0..7 in 3 bits; anything else returns -1, not a TESK error code.
int tesk_field_put_stream_version(int version, BITBUF* buf) {
    if (version <= 0 || version > 8) return -1;
    return bitbuf_put_uint(buf, 3, static_cast<uint32_t>(version - 1));
}

int tesk_field_get_stream_version(uint8_t* version, BITBUF* buf) { return get_u_field(version, buf, 3, 1); }
int tesk_field_put_stream_id(int id, BITBUF* buf) { return tesk_esc_put(buf, id, 8, 0, 0); }
int tesk_field_get_stream_id(uint16_t* id, BITBUF* buf) { return get_esc_field(id, buf, 8, 0, 0, 0); }
int tesk_field_put_ext_flag(int flag, BITBUF* buf) { return bitbuf_put_uint(buf, 1, flag ? 1 : 0); }
int tesk_field_get_ext_flag(uint16_t* flag, BITBUF* buf) { return get_u_field(flag, buf, 1, 0); }
// Sent minus two: 2 bytes go out as 0; the getter adds 2 back.
int tesk_field_put_ext_length(int bytes, BITBUF* buf) { return tesk_esc_put(buf, bytes - 2, 8, 0, 0); }
int tesk_field_get_ext_length(uint32_t* bytes, BITBUF* buf) { return get_esc_field(bytes, buf, 8, 0, 0, 2); }
int tesk_field_put_global_flag(int flag, BITBUF* buf) { return bitbuf_put_uint(buf, 1, flag ? 1 : 0); }

// -------------------------------------------------------------- composites

int tesk_field_put_group_entry(const TESK_GROUP_ENTRY* e, int n, BITBUF* buf) {
    // Entry layout: the n-bit satellite mask, then its Rice k; a mask failure stops before k.
    if (!e) return TESK_ERR_FIELD_PARAM;
    const int rc = tesk_field_put_sat_bits(e->mask, n, buf);
    return rc ? rc : tesk_field_put_rice_k(e->params.rice_k, buf);
}

int tesk_field_get_group_entry(TESK_GROUP_ENTRY* e, int n, BITBUF* buf) {
    if (!e) return TESK_ERR_FIELD_PARAM;
    const int rc = tesk_field_get_sat_bits(&e->mask, n, buf);
    return rc ? rc : tesk_field_get_rice_k(&e->params, buf);
}

int tesk_field_put_group_list(const TESK_GROUP_LIST* list, int n, BITBUF* buf) {
    // A non-zero count needs an entries array. The count is written first, then each entry with
    // the same mask width n; the first failing entry stops the loop.
    if (!list || (list->count && !list->entries)) return TESK_ERR_FIELD_PARAM;
    int rc = tesk_field_put_group_count(list->count, buf);
    for (int j = 0; !rc && j < list->count; ++j) rc = tesk_field_put_group_entry(&list->entries[j], n, buf);
    return rc;
}

int tesk_field_get_group_list(TESK_GROUP_LIST** list, int n, double resolution, BITBUF* buf) {
    if (!list) return TESK_ERR_FIELD_PARAM;
    uint8_t count = 0;
    int rc = tesk_field_get_group_count(&count, buf);
    if (rc) return rc;
    // Allocated before any entry is read, so after a later failure *list still holds the
    // allocation for the caller to free.
    rc = tesk_group_list_malloc(list, 1, count);
    if (rc) return rc;
    for (int j = 0; j < count; ++j) {
        TESK_GROUP_ENTRY& e = (*list)->entries[j];
        rc = tesk_field_get_group_entry(&e, n, buf);
        if (rc) return rc;
        // A non-negative resolution is copied into every entry; a negative one leaves the value
        // set at allocation.
        if (resolution >= 0) e.params.resolution = resolution;
    }
    return 0;
}

int tesk_field_put_timing_pair(const TESK_TIMING_SET* set, BITBUF* buf) {
    if (!set) return TESK_ERR_FIELD_PARAM;
    const int rc = tesk_field_put_timing_interval(set->interval, buf);
    return rc ? rc : tesk_field_put_timing_offset(set->offset, buf);
}

int tesk_field_get_timing_pair(TESK_TIMING_SET* set, BITBUF* buf) {
    if (!set) return TESK_ERR_FIELD_PARAM;
    const int rc = tesk_field_get_timing_interval(&set->interval, buf);
    return rc ? rc : tesk_field_get_timing_offset(&set->offset, buf);
}

namespace {

using IdsMember = TESK_BITS* TESK_TIMING_SET::*;

// Returns one past the highest set bit over all sets, the id-mask width the list needs: sets with
// bits {0, 4} and {2} give 5. Null sets or members are skipped, at most TESK_TIMING_MAX sets are
// scanned, and 0 means no bit is set.
int largest_id(const TESK_TIMING_LIST* list, IdsMember m) {
    int n = 0;
    for (int j = 0; j < list->count && j < TESK_TIMING_MAX; ++j) {
        const TESK_TIMING_SET* s = list->sets[j];
        if (!s || !(s->*m)) continue;
        for (int i = (s->*m)->nbits - 1; i >= 0; --i)
            if (tesk_bits_test(s->*m, i)) {
                if (i + 1 > n) n = i + 1;
                break;
            }
    }
    return n;
}

int put_timing_list_ids(const TESK_TIMING_LIST* list, IdsMember m, int code, BITBUF* buf) {
    const int n = largest_id(list, m);
    // The width goes out through the grid or region id field chosen by code, both of which refuse
    // n <= 0; each set then carries exactly n id bits after its timing pair.
    int rc = code == TESK_ERR_TIMING_GRIDS ? tesk_field_put_grid_id(n, buf) : tesk_field_put_region_id(n, buf);
    if (!rc) rc = tesk_field_put_set_count(list->count, buf);
    for (int j = 0; !rc && j < list->count; ++j) {
        const TESK_TIMING_SET* s = list->sets[j];
        // A null set stops with the member's error code after earlier sets are already written.
        if (!s) return code;
        rc = tesk_field_put_timing_pair(s, buf);
        if (!rc) rc = put_id_bits(s->*m, n, buf, code);
    }
    return rc;
}

int get_timing_list_ids(TESK_TIMING_LIST** list, IdsMember m, int code, BITBUF* buf) {
    if (!list) return TESK_ERR_TIMING_SET;
    uint16_t n = 0;
    uint8_t count = 0;
    int rc = tesk_field_get_grid_id(&n, buf);  // grid and region ids share the coding
    if (!rc) rc = tesk_field_get_set_count(&count, buf);
    for (int j = 0; !rc && j < count; ++j) {
        TESK_TIMING_SET set{};
        // The temporary mask is sized to n so get_id_bits reads exactly the written width; it is
        // freed at the end of every pass, success or not.
        rc = tesk_bits_malloc(&(set.*m), n);
        if (!rc) rc = tesk_field_get_timing_pair(&set, buf);
        if (!rc) rc = get_id_bits(set.*m, buf, code);
        if (!rc) rc = tesk_AddTimingParametersX(list, &set, nullptr);
        tesk_bits_free(&(set.*m));
    }
    return rc;
}

}  // namespace

// Grid lists need at least one set, a grid mask in every set and at least one grid bit set, since
// the width field cannot carry 0.
int tesk_field_put_timing_list_grids(const TESK_TIMING_LIST* list, BITBUF* buf) {
    if (!list || list->count == 0) return TESK_ERR_TIMING_GRIDS;
    for (int j = 0; j < list->count; ++j)
        if (!list->sets[j] || !list->sets[j]->grids) return TESK_ERR_TIMING_GRIDS;
    if (largest_id(list, &TESK_TIMING_SET::grids) == 0) return TESK_ERR_TIMING_GRIDS;
    return put_timing_list_ids(list, &TESK_TIMING_SET::grids, TESK_ERR_TIMING_GRIDS, buf);
}

int tesk_field_get_timing_list_grids(TESK_TIMING_LIST** list, BITBUF* buf) {
    return get_timing_list_ids(list, &TESK_TIMING_SET::grids, TESK_ERR_TIMING_GRIDS, buf);
}

int tesk_field_put_timing_list_regions(const TESK_TIMING_LIST* list, BITBUF* buf) {
    if (!list || list->count == 0 || !list->sets[0]) return TESK_ERR_TIMING_REGIONS;
    if (largest_id(list, &TESK_TIMING_SET::regions) > 0)
        return put_timing_list_ids(list, &TESK_TIMING_SET::regions, TESK_ERR_TIMING_REGIONS, buf);
    // No set names a region: one set of the first timing, holding region 1.
    int rc = tesk_field_put_region_id(1, buf);
    // Fallback form: width 1, one set with the first set's timing and a single id bit of 1, which
    // the reader turns into one set holding region 1.
    if (!rc) rc = tesk_field_put_set_count(1, buf);
    if (!rc) rc = tesk_field_put_timing_pair(list->sets[0], buf);
    if (!rc) rc = bitbuf_put_uint(buf, 1, 1);
    return rc;
}

int tesk_field_get_timing_list_regions(TESK_TIMING_LIST** list, BITBUF* buf) {
    return get_timing_list_ids(list, &TESK_TIMING_SET::regions, TESK_ERR_TIMING_REGIONS, buf);
}

// Layout: orders p and q, resolution in 1e-5 steps, groups with (p + 1)-bit masks, then the flag.
int tesk_field_put_reg_tropo_comp(const TESK_REG_TROPO_COMP* c, BITBUF* buf) {
    if (!c || !c->groups) return TESK_ERR_FIELD_PARAM;
    int rc = tesk_field_put_poly_order(c->p, buf);
    if (!rc) rc = tesk_field_put_poly_order(c->q, buf);
    if (!rc) rc = tesk_field_put_tropo_value(c->resolution, buf);
    if (!rc) rc = tesk_field_put_group_list(c->groups, c->p + 1, buf);
    if (!rc) rc = tesk_field_put_flag(c->flag, buf);
    return rc;
}

int tesk_field_get_reg_tropo_comp(TESK_REG_TROPO_COMP* c, BITBUF* buf) {
    if (!c) return TESK_ERR_FIELD_PARAM;
    c->form = 0;
    int rc = tesk_field_get_poly_order(&c->p, buf);
    if (!rc) rc = tesk_field_get_poly_order(&c->q, buf);
    if (!rc) rc = tesk_field_get_tropo_value(&c->resolution, buf);
    // p + 1 is the mask width of every group entry; widths above GNSS_MAX_SAT are refused before
    // the list is allocated.
    if (!rc && c->p + 1 > GNSS_MAX_SAT) rc = TESK_ERR_VALUE_OUT_OF_BITS;
    if (!rc) rc = tesk_field_get_group_list(&c->groups, c->p + 1, c->resolution, buf);
    if (!rc) rc = tesk_field_get_flag(&c->flag, buf);
    return rc;
}

// Layout: a - 1 and b - 1 as orders, the angle in whole degrees, resolution in 1e-6 steps, then
// groups with (a * b)-bit masks, e.g. 6 bits for a = 3, b = 2.
int tesk_field_put_reg_tropo_comp3(const TESK_REG_TROPO_COMP* c, BITBUF* buf) {
    if (!c || !c->groups || c->a < 1 || c->b < 1) return TESK_ERR_FIELD_PARAM;
    int rc = tesk_field_put_poly_order(c->a - 1, buf);
    if (!rc) rc = tesk_field_put_poly_order(c->b - 1, buf);
    // The angle is held in radians: 0.5 rad is about 28.6 degrees, sent as 29 and read back as
    // about 0.506 rad.
    if (!rc) rc = tesk_field_put_angle(c->angle * 180.0 / GNSS_PI, buf);
    if (!rc) rc = tesk_field_put_fine_value(c->resolution, buf);
    if (!rc) rc = tesk_field_put_group_list(c->groups, c->a * c->b, buf);
    return rc;
}

int tesk_field_get_reg_tropo_comp3(TESK_REG_TROPO_COMP* c, BITBUF* buf) {
    if (!c) return TESK_ERR_FIELD_PARAM;
    c->form = 3;
    uint8_t a = 0, b = 0;
    double deg = 0;
    int rc = tesk_field_get_poly_order(&a, buf);
    if (!rc) rc = tesk_field_get_poly_order(&b, buf);
    // Orders up to 254 only, so adding 1 still fits the uint8_t fields a and b.
    if (!rc && (a > 254 || b > 254)) rc = TESK_ERR_VALUE_OUT_OF_BITS;
    if (rc) return rc;
    c->a = static_cast<uint8_t>(a + 1);
    c->b = static_cast<uint8_t>(b + 1);
    rc = tesk_field_get_angle(&deg, buf);
    if (rc) return rc;
    c->angle = deg * GNSS_PI / 180.0;
    rc = tesk_field_get_fine_value(&c->resolution, buf);
    if (!rc && c->a * c->b > GNSS_MAX_SAT) rc = TESK_ERR_VALUE_OUT_OF_BITS;
    if (!rc) rc = tesk_field_get_group_list(&c->groups, c->a * c->b, c->resolution, buf);
    return rc;
}

// ------------------------------------------------------------ model block

int tesk_field_put_model_block(const KXFIntFloatModel* m, BITBUF* buf) {
    if (!m || (m->int_count && !m->ints) || (m->dbl_count && !m->dbls)) return TESK_ERR_FIELD_PARAM;
    // Space pre-check of 32 bits per integer and per double plus one more word, made before
    // anything is written.
    const int rc = bitbuf_check_space(buf, 32 * (m->int_count + m->dbl_count + 1));
    if (rc) return rc;
    // tesk_model2dataz returns a bit count or a negative error; success is reported as 0.
    const int w = tesk_model2dataz(m, buf);
    return w < 0 ? w : 0;
}

// Zeroes pointers and counts after freeing, so a second call on the same model frees nothing.
void tesk_model_block_free(KXFIntFloatModel* m) {
    if (!m) return;
    std::free(m->ints);
    std::free(m->dbls);
    m->ints = nullptr;
    m->dbls = nullptr;
    m->int_count = m->dbl_count = 0;
}

int tesk_field_get_model_block(KXFIntFloatModel* m, BITBUF* buf) {
    if (!m) return TESK_ERR_FIELD_PARAM;
    if (!buf) return BITBUF_ERR_NULL;
    if (!buf->data) return BITBUF_ERR_NODATA;
    bitbuf_update_used(buf);
    // Limit is the smaller of capacity and 8 * size, divided by 8 into the byte count
    // tesk_dataz2model takes.
    const int64_t limit = buf->capacity < static_cast<int64_t>(buf->size) * 8 ? buf->capacity : buf->size * 8;
    // Decoding runs on copies of the cursor, written back only on success, so a failed decode
    // leaves the cursor in place.
    int bp = buf->byte_pos, bit = buf->bit_pos;
    const int rc = tesk_dataz2model(m, buf->data, static_cast<int>(limit / 8), &bp, &bit);
    if (rc < 0) return rc;
    buf->byte_pos = bp;
    buf->bit_pos = bit;
    bitbuf_update_used(buf);
    return 0;
}
