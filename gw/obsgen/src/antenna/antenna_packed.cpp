// Expansion of bit-packed calibration grids: a 6-byte header (b0, o0, b1, o1,
// little-endian) and a bit stream of row-0 offsets and azimuth-row deltas.
#include <cstdint>
#include <cstdlib>

#include "obsgen_antenna/antenna.h"
#include "tesk_bits/tesk_bitbuf.h"

namespace {

// The header is b0, o0 (2 bytes), b1, o1 (2 bytes); the bit stream starts after it.
constexpr int kHeaderBytes = 6;

struct PackedHeader {
    // b0 and b1 are bit widths for row-0 values and azimuth-row deltas. o0 and o1 are signed
    // offsets added to every raw value.
    int b0, o0, b1, o1;
};

PackedHeader read_header(const uint8_t* p) {
    // The offset bytes are read little-endian as int16, so they can be negative. For example,
    // bytes 16, 0xFF, 0xFF give b0 16 and o0 -1.
    return {p[0], static_cast<int16_t>(p[1] | (p[2] << 8)), p[3], static_cast<int16_t>(p[4] | (p[5] << 8))};
}

// The packed data hold every field the block's grid needs.
bool fits(const uint8_t* p, int32_t size, int64_t nzen, int64_t nazi) {
    // The header must be present and each width at most 32 bits. The total bits, 48 + nzen*b0 +
    // nazi*nzen*b1, must not exceed the stream. For example, nzen 19, nazi 72, b0 12 and b1 8 need
    // 11220 bits, so at least 1403 bytes. The sums are kept in int64.
    if (!p || size < kHeaderBytes) return false;
    const PackedHeader h = read_header(p);
    if (h.b0 > 32 || h.b1 > 32) return false;
    const int64_t bits = 8 * kHeaderBytes + nzen * h.b0 + nazi * nzen * h.b1;
    return bits <= static_cast<int64_t>(size) * 8;
}

int32_t raw_plus(uint32_t raw, int offset) {
    // For example, raw 5 with offset -10 gives -5.
    return static_cast<int32_t>(raw + static_cast<uint32_t>(offset));  // 32-bit sum, wraps
}

// Row-0 cells are (raw + o0) / scale. Each later cell k is the row-0 value of its column (k %
// nzen) plus (raw + o1) / scale. Bits are read in stream order through byte and bit. A width of 0
// reads nothing, so every raw value is 0 and the cell is offset / scale.
void expand(const uint8_t* p, float* grid, int nzen, int nazi, double scale) {
    const PackedHeader h = read_header(p);
    int byte = kHeaderBytes, bit = 0;
    for (int c = 0; c < nzen; ++c) {
        const uint32_t r = h.b0 > 0 ? bitbuf_raw_get_bits(p, &byte, &bit, h.b0) : 0;
        grid[c] = static_cast<float>(raw_plus(r, h.o0) / scale);
    }
    // nazi azimuth rows after row 0, the same count that fits checked.
    const int64_t n = static_cast<int64_t>(nazi + 1) * nzen;
    for (int64_t k = nzen; k < n; ++k) {
        const uint32_t r = h.b1 > 0 ? bitbuf_raw_get_bits(p, &byte, &bit, h.b1) : 0;
        grid[k] = static_cast<float>(static_cast<double>(grid[k % nzen]) + raw_plus(r, h.o1) / scale);
    }
}

// Resizes a grid to n floats; on failure the grid is gone.
bool resize(float** grid, int64_t n) {
    // On failure the old grid is freed and its pointer nulled, so the block never keeps a
    // half-sized grid.
    auto* g = static_cast<float*>(std::realloc(*grid, static_cast<size_t>(n) * sizeof(float)));
    if (!g) {
        std::free(*grid);
        *grid = nullptr;
        return false;
    }
    *grid = g;
    return true;
}

}  // namespace

// Picks the divisor by kind, checks the grid size and both streams, and then expands packed into
// values and, when present, packed_rms into rms. It returns 0, ANT_NO_PACKED, ANT_BAD_KIND,
// ANT_BAD_PACKED or ANT_NO_MEMORY. For example, a PCV raw value of 1200 with o0 -1000 becomes
// 0.002.
int AntennaUnpackPcv(AntennaRec* /*rec*/, AntennaFreq* b) {
    if (!b) return ANT_NO_PACKED;
    double scale;
    switch (b->kind) {
        case ANT_KIND_PCV: scale = 100000.0; break;
        case ANT_KIND_GDV: scale = 1000.0; break;
        case ANT_KIND_CNV: scale = 100.0; break;
        default: return ANT_BAD_KIND;
    }
    if (!b->packed || b->packed_size <= 0) return ANT_NO_PACKED;
    const int64_t nzen = b->nzen, nazi = b->nazi;
    // The product is formed in int64 before it is compared with ANT_GRID_MAX_CELLS.
    if (nzen < 1 || nazi < 0 || (nazi + 1) * nzen > ANT_GRID_MAX_CELLS) return ANT_BAD_PACKED;
    const bool with_rms = b->packed_rms && b->packed_rms_size > 0;
    // Both streams are checked before anything is allocated, so a bad rms stream leaves values
    // untouched.
    if (!fits(b->packed, b->packed_size, nzen, nazi)) return ANT_BAD_PACKED;
    if (with_rms && !fits(b->packed_rms, b->packed_rms_size, nzen, nazi)) return ANT_BAD_PACKED;

    const int64_t cells = (nazi + 1) * nzen;
    if (!resize(&b->values, cells)) return ANT_NO_MEMORY;
    expand(b->packed, b->values, b->nzen, b->nazi, scale);
    if (with_rms) {
        // If this fails, values has already been expanded and rms is null.
        if (!resize(&b->rms, cells)) return ANT_NO_MEMORY;
        expand(b->packed_rms, b->rms, b->nzen, b->nazi, scale);
    }
    return 0;
}
