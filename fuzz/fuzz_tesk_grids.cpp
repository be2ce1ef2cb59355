// Fuzz target: the TESK grid readers on untrusted bytes. Byte 0 picks the
// reader (mod 4): 0 the canonical prefix decoder (byte 1: table, no-data and
// shift; byte 2: row), 1 the chain-set reader (byte 1: prefix bits), 2 the
// ZM013 driver, 3 a ZM012 kind-13 block (byte 1: tag). The rest is the input.
// Every reader must stop at the end of its input, and every grid that enters
// the store has finite points below the store's total.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tesk/tesk_grid_chain.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_prefix.h"

namespace {

void fuzz_prefix(const uint8_t* data, int n, uint8_t opts, uint8_t row) {
    TESK_PREFIX_CODE* code = nullptr;
    const int shift = opts >> 3 & 7;
    const int rc = opts & 1 ? rice_prefix_code_init_sized_plain(&code, shift, row, 0.01)
                            : rice_prefix_code_init_sized(&code, shift, row, opts >> 1 & 1, 0.01);
    if (rc != 0) std::abort();
    int byte = 0, bit = 0;
    for (;;) {
        double v = 0;
        const int before = byte * 8 + bit;
        const int r = rice_prefix_code_decode(code, &v, &byte, &bit, data, n);
        if (byte * 8 + bit > n * 8 || bit > 7 || !std::isfinite(v)) std::abort();
        if (r != 0 && r != TESK_PREFIX_NODATA) {
            if (byte * 8 + bit != before) std::abort();
            break;
        }
    }
    rice_prefix_code_free(&code);
}

void fuzz_chains(const uint8_t* data, int n, uint8_t opts) {
    const int prefix_bits = opts % 24;
    uint8_t copy[4] = {};
    GRID_CHAIN_SET* set = nullptr;
    const int rc = grid_chains_decode(&set, prefix_bits, copy, n, data);
    if (rc > n + 1 || (rc < 0) != (set == nullptr)) std::abort();
    if (set) {
        for (int i = 0; i < 3 * set->npoints; ++i)
            if (!std::isfinite(set->points[i])) std::abort();
        for (int c = 0; c < set->nchains; ++c) {
            double* pts = nullptr;
            if (set->chains[c]->n >= 1 && grid_chain_points(set->chains[c], &pts) == 0) std::free(pts);
        }
    }
    grid_chain_free(&set);
}

void check_store(const TESK_HANDLE* h) {
    const TESK_GRID_STORE* s = h->meta ? h->meta->grids : nullptr;
    if (!s) return;
    for (int i = 0; i < TESK_GRID_IDS; ++i) {
        const TESK_GRID_DEF* g = s->current[i];
        if (!g) continue;
        if (g->point_offset + g->npoints > static_cast<int>(s->total_points) || g->npoints != g->positions->count)
            std::abort();
        for (int p = 0; p < g->positions->count; ++p)
            for (double c : g->positions->entries[p].coord)
                if (!std::isfinite(c)) std::abort();
    }
}

void fuzz_defs(const uint8_t* data, int n, int tag, bool block) {
    TESK_HANDLE* h = nullptr;
    if (tesk_handle_malloc_handle(&h) != 0) return;
    int byte = 0, bit = 0;
    const int rc = block ? tesk_meta_decode_block(h, 13, tag, 0, std::min(n * 8, 8191), data, n, &byte, &bit)
                         : tesk_dataz2griddefinition(h, nullptr, data, n, &byte, &bit);
    if (byte * 8 + bit > n * 8 || (rc >= 0 && !block && rc != byte * 8 + bit)) std::abort();
    check_store(h);
    tesk_handle_free_handle(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 65536) return 0;
    const uint8_t mode = data[0], opts = data[1], row = data[2];
    const std::vector<uint8_t> in(data + 3, data + size);  // exact size: ASan sees any read past it
    const int n = static_cast<int>(in.size());
    switch (mode % 4) {
        case 0: fuzz_prefix(in.data(), n, opts, row); break;
        case 1: fuzz_chains(in.data(), n, opts); break;
        case 2: fuzz_defs(in.data(), n, 0, false); break;
        default: fuzz_defs(in.data(), n, opts % 6, true); break;
    }
    return 0;
}
