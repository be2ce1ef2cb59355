// Sticky-error reader and writer of the message codecs: the first failure
// stops every later field, so a message is read or written field by field and
// checked once at the end.
#pragma once

#include <cstdint>

#include "tesk_bits/tesk_bitread.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"

namespace tesk_detail {

// Reader over a payload of size bytes from a raw cursor; every read is bounded
// by the payload.
struct Rd {
    BitReader r;
    int size;
    int err = 0;
    int64_t start;

    Rd(const uint8_t* data, int size_bytes, const int* byte_pos, const int* bit_pos)
        : r(BitReader::raw(data, size_bytes, byte_pos, bit_pos)), size(size_bytes), start(r.pos()) {
        if (!data) err = BITBUF_ERR_NODATA;
    }
    // Reader at a bit buffer's cursor, bounded by its bytes and capacity.
    static Rd of(BITBUF* b) {
        if (!b || !b->data) {
            Rd rd(nullptr, 0, nullptr, nullptr);
            rd.err = b ? BITBUF_ERR_NODATA : BITBUF_ERR_NULL;
            return rd;
        }
        const BitReader v = BitReader::of(b);
        Rd rd(b->data, static_cast<int>((v.limit + 7) / 8), &v.byte_pos, &v.bit_pos);
        rd.r.limit = v.limit;  // the capacity may end inside a byte
        return rd;
    }
    void fail(int rc) {
        if (!err && rc < 0) err = rc;
    }
    bool ok() const { return err == 0; }
    uint32_t u(int n) {
        if (err || n <= 0) return 0;
        if (!r.have(n)) {
            err = BITBUF_ERR_SPACE;
            return 0;
        }
        return r.get(n);
    }
    uint32_t esc(int w, int i = 0, int m = 0) {
        uint32_t v = 0;
        if (!err) err = esc_read(r, w, i, m, &v);
        return err ? 0 : v;
    }
    // esc code of a field held in max_value or less; larger values fail.
    uint32_t esc_max(uint32_t max_value, int w, int i = 0, int m = 0) {
        const uint32_t v = esc(w, i, m);
        if (v > max_value) fail(TESK_ERR_VALUE_OUT_OF_BITS);
        return err ? 0 : v;
    }
    // Rice-coded array of n values; the array gets the bits left in the payload.
    void rice(double* out, int n, const TESK_RICE_PARAMS* params) {
        if (err || n <= 0) return;
        const int rc = tesk_rice_get_values_bits(out, n, params, r.data, &r.byte_pos, &r.bit_pos, r.limit);
        if (rc < 0) err = rc;
    }
    int bits() const { return static_cast<int>(r.pos() - start); }
    // Bits consumed and the cursor moved on success; the failure otherwise.
    int finish(int* byte_pos, int* bit_pos) const {
        if (err) return err;
        r.store(byte_pos, bit_pos);
        return bits();
    }
};

// Writer on a bounded BITBUF.
struct Wr {
    BITBUF* b;
    int err = 0;
    int start = 0;

    explicit Wr(BITBUF* buf) : b(buf) {
        if (!b)
            err = BITBUF_ERR_NULL;
        else if (!b->data)
            err = BITBUF_ERR_NODATA;
        else {
            bitbuf_update_used(b);
            start = b->used;
        }
    }
    void fail(int rc) {
        if (!err && rc < 0) err = rc;
    }
    bool ok() const { return err == 0; }
    void u(int n, uint32_t v) {
        if (!err && n > 0) err = bitbuf_put_uint(b, n, n >= 32 ? v : v & ((1u << n) - 1));
    }
    void esc(int64_t v, int w, int i = 0, int m = 0) {
        if (!err) err = tesk_esc_put(b, v, w, i, m);
    }
    int bits() const { return b ? b->used - start : 0; }
    int finish() const { return err ? err : bits(); }
};

}  // namespace tesk_detail
