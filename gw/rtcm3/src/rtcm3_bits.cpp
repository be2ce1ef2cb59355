// Bit-field reading and writing of RTCM 3 frames, most significant bit first.
// The loops work a byte at a time with the table of low-bit masks.
#include <cmath>

#include "rtcm3/rtcm3_frame.h"

namespace {

// kLowMask[k] has the low k bits set, for k from 0 to 8.
constexpr uint8_t kLowMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};

// The low n bits of value are written most significant bit first, and the byte and bit position
// are advanced. A byte is zeroed when writing starts at its bit 0, so bits after the end of a
// partial byte are 0. Bits already written before the start position are kept.
template <typename U>
inline void put_bits(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n, U value) {
    int64_t bp = *byte_pos;
    int b = *bit_pos;
    int r = n;
    while (r > 0) {
        const int c = 8 - b;
        if (b == 0) buf[bp] = 0;
        if (r < c) {
            // The remaining r bits fit in the current byte. They are shifted left so they land
            // directly after the bits already there.
            buf[bp] |= static_cast<uint8_t>((static_cast<unsigned>(value) & kLowMask[r]) << (c - r));
            b += r;
            break;
        }
        // The next c bits, taken from position r - c of the value, fill the rest of the current
        // byte.
        buf[bp] |= static_cast<uint8_t>((value >> (r - c)) & kLowMask[c]);
        b = 0;
        ++bp;
        r -= c;
    }
    *byte_pos = bp;
    *bit_pos = b;
}

template <typename U>
inline U get_bits(const uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n) {
    // Bits are gathered most significant first. For example, 12 bits from bit 0 take 8 bits from
    // one byte and 4 from the top of the next, which leaves bit_pos at 4.
    int64_t bp = *byte_pos;
    int b = *bit_pos;
    int r = n;
    U v = 0;
    while (r > 0) {
        const int c = 8 - b;
        if (r < c) {
            v = static_cast<U>((v << r) | ((buf[bp] >> (c - r)) & kLowMask[r]));
            b += r;
            break;
        }
        // c <= 8 and r >= c, so the shift stays below the width of U.
        v = static_cast<U>((v << c) | (buf[bp] & kLowMask[c]));
        b = 0;
        ++bp;
        r -= c;
    }
    *byte_pos = bp;
    *bit_pos = b;
    return v;
}

}  // namespace

void RTCM_PutBits(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n, uint32_t value) {
    // Widths are capped at 32, or at 64 in the 64-bit forms. A width of zero or less writes
    // nothing and leaves the position unchanged.
    put_bits<uint32_t>(buf, byte_pos, bit_pos, n > 32 ? 32 : n, value);
}

uint32_t RTCM_GetBits(const uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n) {
    return get_bits<uint32_t>(buf, byte_pos, bit_pos, n > 32 ? 32 : n);
}

void RTCM_PutBits64(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n, uint64_t value) {
    put_bits<uint64_t>(buf, byte_pos, bit_pos, n > 64 ? 64 : n, value);
}

uint64_t RTCM_GetBits64(const uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n) {
    return get_bits<uint64_t>(buf, byte_pos, bit_pos, n > 64 ? 64 : n);
}

void RTCM_PutBits32(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, uint64_t value) {
    // This writes the low 32 bits of a 64-bit value.
    put_bits<uint64_t>(buf, byte_pos, bit_pos, 32, value);
}

void RTCM_PutScaled(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n, double value, double resolution) {
    if (n < 1) return;
    if (n > 32) n = 32;
    // For n bits the valid range is ±(2^(n-1) - 1). Any value outside it, and NaN, is written as
    // the most negative pattern. For example, with n = 8 the bound is ±127 and anything else
    // writes -128, which is 0x80.
    const int64_t most_negative = -(int64_t{1} << (n - 1));
    const int64_t largest = (int64_t{1} << (n - 1)) - 1;
    const double x = value / resolution;
    int64_t q = most_negative;
    // The comparison also refuses NaN (every comparison with NaN is false).
    if (std::fabs(x) <= 2147483647.0) {
        const int64_t r = static_cast<int64_t>(std::floor(x + 0.5));
        if (r <= largest && r >= -largest) q = r;
    }
    RTCM_PutBits(buf, byte_pos, bit_pos, n, static_cast<uint32_t>(q));
}

void RTCM_PutSignMag5(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int value) {
    // The sign bit is followed by the low 4 bits of the magnitude. For example, -5 gives 1 0101,
    // and magnitudes above 15 keep only their low 4 bits.
    const uint32_t mag = value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
    RTCM_PutBits(buf, byte_pos, bit_pos, 1, value < 0 ? 1u : 0u);
    RTCM_PutBits(buf, byte_pos, bit_pos, 4, mag & 0x0Fu);
}
