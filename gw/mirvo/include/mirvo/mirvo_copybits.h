// Bit copy of the TESK metadata code: message bits, most significant bit
// first, into a left-aligned byte buffer.
#pragma once

#include <cstdint>

namespace mirvo {

// Copies n bits starting at bit offset of src into exactly (n + 7) / 8 bytes
// of dst, left-aligned, every bit after the n-th zero. Reads only the
// (n + offset % 8 + 7) / 8 source bytes the bits touch; n = 0 writes nothing.
void CopyBits(uint8_t* dst, const uint8_t* src, uint64_t offset, uint32_t n);

}  // namespace mirvo
