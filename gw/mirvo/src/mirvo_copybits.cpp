/*
 * Copies n bits of src, starting at a bit offset and read most significant bit first, to the start
 * of dst, then clears the unused low bits of dst's last byte.
 */
#include "mirvo/mirvo_copybits.h"

namespace mirvo {

void CopyBits(uint8_t* dst, const uint8_t* src, uint64_t offset, uint32_t n) {
    if (n == 0) return;
    const uint32_t s = static_cast<uint32_t>(offset % 8);
    const uint8_t* p = src + offset / 8;
    const uint64_t out = (static_cast<uint64_t>(n) + 7) / 8;
    const uint64_t touched = (static_cast<uint64_t>(n) + s + 7) / 8;
    for (uint64_t i = 0; i < out; ++i) {
        unsigned v = static_cast<unsigned>(p[i]) << s;
        // Reads the next source byte only while it still holds wanted bits.
        if (s != 0 && i + 1 < touched) v |= static_cast<unsigned>(p[i + 1]) >> (8 - s);
        dst[i] = static_cast<uint8_t>(v);
    }
    const uint32_t tail = n % 8;
    if (tail != 0) dst[out - 1] &= static_cast<uint8_t>(0xFF00u >> tail);
}

}  // namespace mirvo
