// Fuzz target: block intake of the SSR generation store on untrusted bytes.
// Byte 0 holds the options (bits 0-1 the reference-ambiguity layout
// version, bit 2 the code-bias reference option, bit 3 the phase-bias
// reference option); the rest is a sequence of blocks, each a 16-bit
// little-endian length and that many bytes (cut at the end of the input).
// The control has three groups (1 s, 5 s with offset 2 s, 30 s). After
// every block each slot must be consistent: no satellite, signal or site
// bit without its item, and no value list claiming more values than it has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter/ssr_gen_blocks.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_list(const GnssrSSRGenValueList* l) {
    check(l != nullptr);
    check(l->count <= l->capacity && (l->count == 0 || l->values));
}

void check_sites(const GnssrSSRGenSiteTable* t, bool lists) {
    check(t != nullptr && t->count <= t->capacity && (t->count == 0 || (t->bitmap && t->items)));
    for (uint32_t w = 0; t->bitmap && w < (t->capacity + 63) / 64; ++w)
        for (uint64_t m = t->bitmap[w]; m; m &= m - 1) {
            const uint32_t k = 64 * w + uint32_t(__builtin_ctzll(m));
            check(k < t->count && t->items[k]);
            if (lists) check_list(static_cast<const GnssrSSRGenValueList*>(t->items[k]));
        }
}

// Every listed satellite of the masks has its item; fn checks it.
template <typename T, typename Fn>
void check_sats(const uint64_t* masks, T*** tab, Fn&& fn) {
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        if (GNSS_SAT_COUNT[g] < 64) check(masks[g] >> GNSS_SAT_COUNT[g] == 0);
        for (uint64_t m = masks[g]; m; m &= m - 1) {
            check(tab && tab[g][__builtin_ctzll(m)]);
            fn(g, *tab[g][__builtin_ctzll(m)]);
        }
    }
}

void check_biases(const uint64_t* masks, GnssrSSRGenSatBias*** tab) {
    check_sats(masks, tab, [](int g, const GnssrSSRGenSatBias& b) {
        for (uint32_t m = b.mask; m; m &= m - 1) {
            const int bit = __builtin_ctz(m);
            bool found = false;
            for (int f = 0; f < GNSS_FRQ_COUNT[g]; ++f) {
                const int s = bit - GNSS_SIG_OFFSET[g][f];
                if (s >= 0 && s < GNSS_SIG_COUNT[g][f]) {
                    check(b.values && b.values[f][s]);
                    found = true;
                }
            }
            check(found);
        }
    });
}

void check_slot(const GnssrSSRGenEpoch& e) {
    auto any = [](int, const auto&) {};
    auto list = [](int, const GnssrSSRGenValueList& l) { check_list(&l); };
    check_sats(e.orbit_mask, e.orbits, any);
    check_sats(e.clock_mask, e.clocks, any);
    check_biases(e.code_bias_mask, e.code_biases);
    check_biases(e.phase_bias_mask, e.phase_biases);
    check_biases(e.ra_mask, e.ras);
    check_sats(e.sv_global_iono_mask, e.sv_global_iono, list);
    check_sats(e.sv_regional_iono_mask, e.sv_regional_iono, list);
    check_sats(e.site_sv_iono_mask, e.site_sv_iono, [](int, const GnssrSSRGenSiteTable& t) { check_sites(&t, false); });
    if (e.global_iono_present) check_list(e.global_iono);
    if (e.global_tropo_present) check_list(e.global_tropo);
    if (e.regional_tropo_present) check_list(e.regional_tropo);
    if (e.site_tropo_present) check_sites(e.site_tropo, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    GnssrSSRGenControl* c = nullptr;
    if (GnssrSSRGenNewControl(&c) != 0) return 0;
    c->block_layout = data[0] & 3;
    c->code_bias_ref = (data[0] >> 2) & 1;
    c->phase_bias_ref = (data[0] >> 3) & 1;
    for (int g = 0; g < SSRGEN_SYS; ++g) c->ref_signals[g] = g == 3 ? -1 : 0;
    KXFilterStateFlags flags{};
    const uint16_t grid[3][2] = {{1, 0}, {5, 2}, {30, 0}};
    for (const auto& gd : grid) {
        GnssrSSRGenGroupDef d{};
        d.interval = gd[0];
        d.offset = gd[1];
        d.key = uint8_t(gd[0]);
        d.count = 1;
        d.types[0] = {11, 3, 0, 0};
        uint32_t n = 0;
        int created = 0;
        GnssrSSRGenAddGroup(c, &d, &flags, &n, &created);
    }
    GnssrSSRGenBlockState* st = nullptr;
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t n = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
        pos += 2;
        if (n > size - pos) n = size - pos;
        uint32_t out = 0;
        const int rc = GnssrSSRGenAddBlock(c, &st, uint32_t(n), data + pos, &out);
        check((out & ~3u) == 0 && ((rc != 1 && rc != 2) || out == 0));  // flags only after an end block
        pos += n;
        for (uint32_t g = 0; g < GnssrSSRGenGroupCount(c); ++g)
            for (const GnssrSSRGenEpoch& e : c->groups[g]->ring->slot) check_slot(e);
    }
    GnssrSSRGenFreeBlockState(&st);
    GnssrSSRGenFreeControl(&c);
    return 0;
}
