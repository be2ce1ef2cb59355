// Bit buffer: raw cursor operations and the bounded BITBUF record.
#include "tesk_bits/tesk_bitbuf.h"

#include <cstdlib>
#include <cstring>

namespace {

// kMask[n] keeps the low n bits of a byte, for n from 0 to 8. put_bits and get_bits index it only
// with counts of at most 8, the bits left in the current byte.
const uint8_t kMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};

// Folds whole bytes out of bit_pos so it ends in 0..7. For example, byte 2, bit 11 becomes byte 3,
// bit 3. A bit_pos that is already in range is left alone.
inline void normalize_cursor(int* byte_pos, int* bit_pos) {
    if (*bit_pos > 7) {
        *byte_pos += *bit_pos >> 3;
        *bit_pos &= 7;
    }
}

// Writes the low n (<= 64) bits of value; a byte is cleared when a field starts
// at its bit 0, so buffers can be reused without zeroing.
void put_bits(uint8_t* data, int* byte_pos, int* bit_pos, int n, uint64_t value) {
    // Fields go in most significant bit first and fill each byte from its high end. Example: 5
    // bits 0b10110 at bit_pos 6 give r = 2, so 10 fills the byte's low two bits and the cursor
    // moves on. The remaining 110 then lands in the top three bits of the next, cleared byte,
    // leaving bit_pos at 3.
    normalize_cursor(byte_pos, bit_pos);
    while (n > 0) {
        if (*bit_pos == 0) data[*byte_pos] = 0;
        const int r = 8 - *bit_pos;
        // A field that ends inside this byte is shifted up by r - n, so its last bit sits just
        // above the bits still free.
        if (n < r) {
            data[*byte_pos] |= static_cast<uint8_t>((value & kMask[n]) << (r - n));
            *bit_pos += n;
            return;
        }
        // Otherwise the top r bits of what remains fill the rest of this byte, and the cursor
        // moves to a fresh byte.
        data[*byte_pos] |= static_cast<uint8_t>((value >> (n - r)) & kMask[r]);
        *bit_pos = 0;
        ++*byte_pos;
        n -= r;
    }
}

// Reads n (at most 64) bits, most significant first, which mirrors put_bits, and returns them
// right-aligned. Nothing here checks bounds, so callers must limit the read themselves.
uint64_t get_bits(const uint8_t* data, int* byte_pos, int* bit_pos, int n) {
    normalize_cursor(byte_pos, bit_pos);
    uint64_t v = 0;
    while (n > 0) {
        const int r = 8 - *bit_pos;
        const uint8_t byte = data[*byte_pos];
        if (n < r) {
            v = (v << n) | ((byte >> (r - n)) & kMask[n]);
            *bit_pos += n;
            return v;
        }
        v = (v << r) | (byte & kMask[r]);
        *bit_pos = 0;
        ++*byte_pos;
        n -= r;
    }
    return v;
}

// Gives the cursor as an absolute bit count, computed in 64 bits so byte_pos * 8 cannot overflow
// an int.
inline int64_t cursor_bits(const BITBUF* b) { return static_cast<int64_t>(b->byte_pos) * 8 + b->bit_pos; }

}  // namespace

// n is clamped to 32 because the value holds only 32 bits.
void bitbuf_raw_put_bits(uint8_t* data, int* byte_pos, int* bit_pos, int n, uint32_t value) {
    if (n > 32) n = 32;
    put_bits(data, byte_pos, bit_pos, n, value);
}

void bitbuf_raw_put_bits64(uint8_t* data, int* byte_pos, int* bit_pos, int n, uint64_t value) {
    if (n > 64) n = 64;
    put_bits(data, byte_pos, bit_pos, n, value);
}

// Sign-and-magnitude: one sign bit (1 for negative), then n - 1 magnitude bits, capped at 32. The
// magnitude is negated in unsigned arithmetic, so INT32_MIN yields 0x80000000 without overflow.
// For example, n = 5 and value -3 write 1 then 0011.
void bitbuf_raw_put_sm(uint8_t* data, int* byte_pos, int* bit_pos, int n, int32_t value) {
    if (n < 1) return;
    const uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    put_bits(data, byte_pos, bit_pos, 1, value < 0 ? 1 : 0);
    put_bits(data, byte_pos, bit_pos, n - 1 > 32 ? 32 : n - 1, mag);
}

// Copies the float's IEEE bit pattern through memcpy and writes it as 32 bits, the inverse of
// bitbuf_raw_get_float.
void bitbuf_raw_put_float(uint8_t* data, int* byte_pos, int* bit_pos, float value) {
    uint32_t u;
    std::memcpy(&u, &value, sizeof u);
    put_bits(data, byte_pos, bit_pos, 32, u);
}

uint32_t bitbuf_raw_get_bits(const uint8_t* data, int* byte_pos, int* bit_pos, int n) {
    if (n > 32) n = 32;
    return static_cast<uint32_t>(get_bits(data, byte_pos, bit_pos, n));
}

uint64_t bitbuf_raw_get_bits64(const uint8_t* data, int* byte_pos, int* bit_pos, int n) {
    if (n > 64) n = 64;
    return get_bits(data, byte_pos, bit_pos, n);
}

// Sign-extends an n-bit two's complement field by flipping the sign bit and subtracting it. For n
// = 4, 14 becomes (14 ^ 8) - 8 = -2, while 6 stays 6. A 32-bit field already fills an int32_t and
// is cast directly.
int32_t bitbuf_raw_get_int(const uint8_t* data, int* byte_pos, int* bit_pos, int n) {
    if (n < 1) return 0;
    if (n > 32) n = 32;
    const uint32_t u = static_cast<uint32_t>(get_bits(data, byte_pos, bit_pos, n));
    if (n == 32) return static_cast<int32_t>(u);
    const uint32_t sign = 1u << (n - 1);
    return static_cast<int32_t>((u ^ sign) - sign);
}

int64_t bitbuf_raw_get_int64(const uint8_t* data, int* byte_pos, int* bit_pos, int n) {
    if (n < 1) return 0;
    if (n > 64) n = 64;
    const uint64_t u = get_bits(data, byte_pos, bit_pos, n);
    if (n == 64) return static_cast<int64_t>(u);
    const uint64_t sign = 1ull << (n - 1);
    return static_cast<int64_t>((u ^ sign) - sign);
}

// Reads the layout written by bitbuf_raw_put_sm. The magnitude is cut to 31 bits so it fits an
// int32_t.
int32_t bitbuf_raw_get_sm(const uint8_t* data, int* byte_pos, int* bit_pos, int n) {
    if (n < 1) return 0;
    const bool neg = get_bits(data, byte_pos, bit_pos, 1) != 0;
    const int mbits = n - 1 > 31 ? 31 : n - 1;
    const int32_t mag = static_cast<int32_t>(get_bits(data, byte_pos, bit_pos, mbits));
    return neg ? -mag : mag;
}

float bitbuf_raw_get_float(const uint8_t* data, int* byte_pos, int* bit_pos) {
    const uint32_t u = static_cast<uint32_t>(get_bits(data, byte_pos, bit_pos, 32));
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Moves the cursor forward n bits without touching data. Zero or negative n is ignored.
void bitbuf_raw_skip(int* byte_pos, int* bit_pos, int n) {
    if (n <= 0) return;
    *byte_pos += n / 8;
    *bit_pos += n % 8;
    normalize_cursor(byte_pos, bit_pos);
}

// Frees any record already in *buf, then allocates a zeroed record and a zeroed array of size
// bytes. capacity counts bits (8 * size) and is clamped to INT32_MAX when that product would
// overflow. Returns -1 for bad arguments and -2 when allocation fails.
int bitbuf_malloc(BITBUF** buf, int size) {
    if (!buf || size < 1) return -1;
    if (*buf) bitbuf_free(buf);
    BITBUF* b = static_cast<BITBUF*>(std::calloc(1, sizeof(BITBUF)));
    if (!b) return -2;
    *buf = b;
    b->data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
    if (!b->data) return -2;
    b->size = size;
    b->capacity = size > INT32_MAX / 8 ? INT32_MAX : 8 * size;
    return 0;
}

// Nulls the caller's pointer after freeing, so a second call is a no-op that returns 0.
int bitbuf_free(BITBUF** buf) {
    if (!buf) return -1;
    if (!*buf) return 0;
    std::free((*buf)->data);
    std::free(*buf);
    *buf = nullptr;
    return 0;
}

// A record with no data or no size is left untouched, and the call still reports 0.
int bitbuf_clear(BITBUF* buf) {
    if (buf && buf->size > 0 && buf->data) {
        std::memset(buf->data, 0, static_cast<size_t>(buf->size));
        buf->used = 0;
        buf->byte_pos = 0;
        buf->bit_pos = 0;
    }
    return 0;
}

// Points the record at caller-owned data as a window of n bits starting at the given cursor; a
// null cursor pointer means 0. used becomes the start, capacity start + n, and size the bytes
// covering that end, so reads and writes stop at bit start + n. Example: byte 1, bit 3 with n = 20
// gives used 11, capacity 31 and size 4.
int bitbuf_attach(uint8_t* data, const int* start_byte, const int* start_bit, BITBUF* buf, int n) {
    if (!buf) return BITBUF_ERR_NULL;
    if (n < 1) return BITBUF_ERR_SPACE;
    int byte_pos = start_byte ? *start_byte : 0;
    int bit_pos = start_bit ? *start_bit : 0;
    if (byte_pos < 0 || bit_pos < 0) return BITBUF_ERR_SPACE;
    normalize_cursor(&byte_pos, &bit_pos);
    const int64_t start = static_cast<int64_t>(byte_pos) * 8 + bit_pos;
    // Keeps capacity and size within int32_t, with room left for rounding the end up to a whole
    // byte.
    if (start + n > INT32_MAX - 7) return BITBUF_ERR_SPACE;
    buf->data = data;
    buf->byte_pos = byte_pos;
    buf->bit_pos = bit_pos;
    buf->used = static_cast<int32_t>(start);
    buf->capacity = static_cast<int32_t>(start + n);
    buf->size = static_cast<int32_t>((start + n + 7) / 8);
    return 0;
}

// The data argument is not read. A null record leaves the outputs unchanged.
int bitbuf_get_position(BITBUF* buf, const uint8_t*, int* byte_pos, int* bit_pos) {
    if (!buf) return 0;
    bitbuf_normalize(buf);
    if (byte_pos) *byte_pos = buf->byte_pos;
    if (bit_pos) *bit_pos = buf->bit_pos;
    return 0;
}

void bitbuf_normalize(BITBUF* buf) {
    if (buf) normalize_cursor(&buf->byte_pos, &buf->bit_pos);
}

// used is recomputed from the cursor after each operation, so it equals the bit position of the
// next read or write.
void bitbuf_update_used(BITBUF* buf) {
    if (!buf) return;
    bitbuf_normalize(buf);
    buf->used = static_cast<int32_t>(cursor_bits(buf));
}

// Allows n more bits only within the smaller of capacity and size * 8 bits, counted from the
// cursor.
int bitbuf_check_space(BITBUF* buf, int n) {
    if (!buf) return BITBUF_ERR_NULL;
    if (!buf->data) return BITBUF_ERR_NODATA;
    if (n < 0) return BITBUF_ERR_SPACE;
    bitbuf_update_used(buf);
    // The byte array bounds the capacity too, whatever the record claims.
    const int64_t limit =
        buf->capacity < static_cast<int64_t>(buf->size) * 8 ? buf->capacity : static_cast<int64_t>(buf->size) * 8;
    if (static_cast<int64_t>(buf->used) + n > limit) return BITBUF_ERR_SPACE;
    return 0;
}

// Checks space before writing, so a failed put leaves both data and cursor untouched. Widths over
// 32 fail with BITBUF_ERR_SPACE.
int bitbuf_put_uint(BITBUF* buf, int n, uint32_t value) {
    if (n > 32) return BITBUF_ERR_SPACE;
    const int rc = bitbuf_check_space(buf, n);
    if (rc) return rc;
    put_bits(buf->data, &buf->byte_pos, &buf->bit_pos, n, value);
    bitbuf_update_used(buf);
    return 0;
}

// Up to 33 bits are accepted: one sign bit plus a 32-bit magnitude.
int bitbuf_put_sm(BITBUF* buf, int n, int32_t value) {
    if (n > 33) return BITBUF_ERR_SPACE;
    const int rc = bitbuf_check_space(buf, n);
    if (rc) return rc;
    bitbuf_raw_put_sm(buf->data, &buf->byte_pos, &buf->bit_pos, n, value);
    bitbuf_update_used(buf);
    return 0;
}

// On failure it returns 0, sets *err if given and keeps the cursor. *err is not touched on
// success, so a caller must preset it to tell a failure from a read of 0.
uint32_t bitbuf_get_uint(BITBUF* buf, int n, int* err) {
    int rc = n > 32 ? BITBUF_ERR_SPACE : bitbuf_check_space(buf, n);
    if (rc) {
        if (err) *err = rc;
        return 0;
    }
    const uint32_t v = static_cast<uint32_t>(get_bits(buf->data, &buf->byte_pos, &buf->bit_pos, n));
    bitbuf_update_used(buf);
    return v;
}

int32_t bitbuf_get_sm(BITBUF* buf, int n, int* err) {
    int rc = n > 32 ? BITBUF_ERR_SPACE : bitbuf_check_space(buf, n);
    if (rc) {
        if (err) *err = rc;
        return 0;
    }
    const int32_t v = bitbuf_raw_get_sm(buf->data, &buf->byte_pos, &buf->bit_pos, n);
    bitbuf_update_used(buf);
    return v;
}

// Appends src's first used bits, capped by its byte array, after dst's cursor. The whole length is
// checked up front, so dst is unchanged when it does not fit.
int bitbuf_append(BITBUF* dst, BITBUF* src) {
    if (!dst) return BITBUF_ERR_NULL;
    bitbuf_update_used(dst);
    if (!src || src->used <= 0) return 0;
    if (!src->data) return BITBUF_ERR_NODATA;
    int total = src->used;
    if (total > src->size * 8) total = src->size * 8;
    const int rc = bitbuf_check_space(dst, total);
    if (rc) return rc;
    if (dst->bit_pos == 0) {
        std::memcpy(dst->data + dst->byte_pos, src->data, static_cast<size_t>((total + 7) / 8));
        dst->bit_pos += total;
        bitbuf_normalize(dst);
    } else {
        // The first put tops up dst's current byte, after which dst is byte-aligned and whole
        // bytes of src are stored directly. For example, bit_pos 5 and 20 bits split into 3 + 16 +
        // 1.
        int sb = 0, sbit = 0;
        const int first = (8 - dst->bit_pos) < total ? 8 - dst->bit_pos : total;
        put_bits(dst->data, &dst->byte_pos, &dst->bit_pos, first, get_bits(src->data, &sb, &sbit, first));
        int rest = total - first;
        while (rest >= 8) {
            dst->data[dst->byte_pos++] = static_cast<uint8_t>(get_bits(src->data, &sb, &sbit, 8));
            rest -= 8;
        }
        // The last rest bits go left-aligned into the next byte, which is overwritten, and bit_pos
        // is left at rest.
        if (rest > 0) {
            const uint64_t v = get_bits(src->data, &sb, &sbit, rest);
            dst->data[dst->byte_pos] = static_cast<uint8_t>(v << (8 - rest));
            dst->bit_pos = rest;
        }
    }
    bitbuf_update_used(dst);
    return 0;
}

// Prints the bytes covering used bits, capped at size, breaking the line every bytes_per_line
// bytes when that is positive. Output goes to stdout when out is null.
void bitbuf_dump_hex(const BITBUF* buf, FILE* out, const char* caption, int bytes_per_line) {
    if (!out) out = stdout;
    std::fprintf(out, "%s\n", caption ? caption : "");
    if (buf && buf->data) {
        int n = (buf->used + 7) / 8;
        if (n > buf->size) n = buf->size;
        for (int i = 0; i < n; ++i) {
            std::fprintf(out, " %02X", buf->data[i]);
            if (bytes_per_line > 0 && (i + 1) % bytes_per_line == 0) std::fprintf(out, "\n");
        }
    }
    std::fprintf(out, "\n");
}
