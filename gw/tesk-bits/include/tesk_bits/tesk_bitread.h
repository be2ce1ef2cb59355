// Bounded bit reader used by the TESK readers: a cursor copy with the payload
// limit in bits. Readers work on a copy and store the cursor back on success.
#pragma once

#include <cstdint>

#include "tesk_bits/tesk_bitbuf.h"

namespace tesk_detail {

struct BitReader {
    const uint8_t* data;
    int64_t limit;  // bits available from the start of data
    int byte_pos;
    int bit_pos;

    static BitReader raw(const uint8_t* d, int size_bytes, const int* byte_pos, const int* bit_pos) {
        BitReader r{d, size_bytes > 0 && d ? static_cast<int64_t>(size_bytes) * 8 : 0, byte_pos ? *byte_pos : 0,
                    bit_pos ? *bit_pos : 0};
        r.normalize();
        return r;
    }
    static BitReader of(BITBUF* b) {
        BitReader r{nullptr, 0, 0, 0};
        if (!b || !b->data) return r;
        bitbuf_update_used(b);
        const int64_t bytes_limit = static_cast<int64_t>(b->size) * 8;
        r.data = b->data;
        r.limit = b->capacity < bytes_limit ? b->capacity : bytes_limit;
        r.byte_pos = b->byte_pos;
        r.bit_pos = b->bit_pos;
        return r;
    }
    void normalize() {
        if (bit_pos > 7) {
            byte_pos += bit_pos >> 3;
            bit_pos &= 7;
        }
    }
    int64_t pos() const { return static_cast<int64_t>(byte_pos) * 8 + bit_pos; }
    bool have(int64_t n) const { return byte_pos >= 0 && bit_pos >= 0 && pos() + n <= limit; }
    uint32_t get(int n) { return bitbuf_raw_get_bits(data, &byte_pos, &bit_pos, n); }
    uint64_t get64(int n) { return bitbuf_raw_get_bits64(data, &byte_pos, &bit_pos, n); }
    void store(int* bp, int* bit) const {
        if (bp) *bp = byte_pos;
        if (bit) *bit = bit_pos;
    }
    void store(BITBUF* b) const {
        b->byte_pos = byte_pos;
        b->bit_pos = bit_pos;
        bitbuf_update_used(b);
    }
};

// Bounded escape code read: 0 with the value, BITBUF_ERR_SPACE at the end of
// the data, TESK_ERR_VALUE_OUT_OF_BITS when the value exceeds 32 bits.
int esc_read(BitReader& r, int w, int i, int m, uint32_t* value);

}  // namespace tesk_detail
