// Fuzz target: the TESK grid readers on untrusted bytes. Byte 0 picks the
// reader (mod 8): 0 the canonical prefix decoder (byte 1: table, no-data and
// shift; byte 2: row), 1 the chain-set reader (byte 1: prefix bits), 2 the
// ZM013 driver, 3 a ZM012 kind-13 block (byte 1: tag), 4 ZM003, 5 ZM004,
// 6 a kind-3 block, 7 a kind-4 block. For 4 to 7, bit 0 of byte 1 set means
// flips and a cut applied to a valid message (see fuzz_tesk_input.h), and
// byte 2 picks the block's tag. The rest is the input. Every reader must stop
// at the end of its input, every grid that enters the store has finite
// points below the store's total, and gridded values stay below it too;
// decoded ZM003 and ZM004 values go through the bridge into an epoch slot.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../gw/tesk/tests/grid_setup.h"
#include "fuzz_tesk_input.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_bridge_atmo.h"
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

// A decoder that knows the metadata of a valid stream with grid 9 (10 rows
// of 10 points) and the valid ZM003, ZM004 and kind-3/4 bodies of it.
struct Valid {
    tesk_test::GridMsgSetup setup;
    std::vector<uint8_t> zm012, zm003, zm004, kind3, kind4;
};

const Valid& valid() {
    static Valid* v = [] {
        auto* x = new Valid;
        const std::vector<int> rows(10, 10);
        if (!x->setup.build_grids(rows, true) || !x->setup.learn(rows, true)) std::abort();
        TLW_TESK_USE_STATES st{};
        x->setup.fill_iono(&st, true);
        x->setup.fill_tropo(&st);
        tesk_test::Buf b3, b4, m3, m4;
        TESK_SV_MSG_HANDLE sel = tesk_test::SatMsgSetup::selection();
        if (tesk_ionogrid2dataz(&st, x->setup.enc, &sel, 9, &b3.b, 0, 1) <= 0 ||
            tesk_tropogrid2dataz(&st, x->setup.enc, 9, &b4.b, 0, 1) <= 0 ||
            tesk_meta_ionogrid2dataz(x->setup.enc, 1, &m3.b) <= 0 ||
            tesk_meta_tropogrid2dataz(x->setup.enc, 2, &m4.b) <= 0)
            std::abort();
        tesk_states_free_all(&st);
        x->zm012 = x->setup.zm012_grids();
        x->zm003 = b3.data();
        x->zm004 = b4.data();
        x->kind3 = m3.data();
        x->kind4 = m4.data();
        return x;
    }();
    return *v;
}

// Epoch slot of an SSR generation store that the decoded values are bridged into.
struct Store {
    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenEpoch* e = nullptr;
};

Store& store() {
    static Store* s = [] {
        auto* x = new Store;
        KXFilterStateFlags flags{};
        GnssrSSRGenGroupDef d{};
        d.interval = 5;
        d.key = 1;
        d.count = 1;
        d.types[0] = {20, 1, 0, 0};
        uint32_t n = 0;
        int created = 0;
        if (GnssrSSRGenNewControl(&x->c) || GnssrSSRGenAddGroup(x->c, &d, &flags, &n, &created) ||
            GnssrSSRGenNewEpoch(x->c, &x->e, 0, 2300, 500) < 0)
            std::abort();
        return x;
    }();
    return *s;
}

// The bridge returns 0, -1, a TESK code or a model-library code.
void check_bridge(int rc) {
    if (rc < 0 && rc != -1 && (rc > -46000 || rc < -46999)) std::abort();
}

template <class Item>
void check_points(const Item* it, uint32_t total) {
    if (it && it->npoints > static_cast<int>(total)) std::abort();
}

void fuzz_gridded(const uint8_t* data, size_t size, int mode, uint8_t opts, uint8_t tag) {
    const Valid& v = valid();
    const std::vector<uint8_t>* base[4] = {&v.zm003, &v.zm004, &v.kind3, &v.kind4};
    const std::vector<uint8_t> msg = fuzz_message(data, size, opts & 1 ? base[mode] : nullptr);
    const int n = static_cast<int>(msg.size());
    int byte = 0, bit = 0;
    if (mode < 2) {
        TESK_HANDLE* h = v.setup.dec;
        TLW_TESK_USE_STATES st{};
        const int rc = mode == 0 ? tesk_dataz2ionogrid(&st, h, nullptr, nullptr, msg.data(), n, &byte, &bit)
                                 : tesk_dataz2tropogrid(&st, h, nullptr, msg.data(), n, &byte, &bit);
        check(rc, msg.size());
        check_cursor(byte, bit, msg.size());
        const uint32_t total = h->meta->grids->total_points;
        if (st.grid_iono.table)
            for (int j = 0; j < GNSS_SAT_TOTAL; ++j) check_points(st.grid_iono.table[j], total);
        for (const auto* c : st.grid_tropo) check_points(c, total);
        // Whatever was decoded is bridged into the store's epoch slot.
        Store& sto = store();
        const GnssrSSRGenKey key{1, 0, {0, 0, 0}};
        check_bridge(mode == 0 ? GnssrSSR_TESK2GrdSvIono(&st, sto.e, sto.c, &key, nullptr)
                               : GnssrSSR_TESK2GrdTropo(&st, h, sto.e, sto.c, &key));
        GnssrSSRGenFreeEpochComponents(sto.e);
        tesk_states_free_all(&st);
        return;
    }
    // Metadata blocks go into a fresh decoder that learned the valid ZM012.
    tesk_test::GridMsgSetup s;
    TESK_HANDLE* h = nullptr;
    if (tesk_handle_malloc_handle(&h) || s.decode_zm012(h, v.zm012) <= 0) std::abort();
    const int kind = mode == 2 ? 3 : 4;
    const int rc = tesk_meta_decode_block(h, kind, tag % 5, 0, std::min(n * 8, 8191), msg.data(), n, &byte, &bit);
    check(rc, msg.size());
    check_cursor(byte, bit, msg.size());
    tesk_handle_free_handle(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 65536) return 0;
    const uint8_t mode = data[0], opts = data[1], row = data[2];
    const std::vector<uint8_t> in(data + 3, data + size);  // exact size: ASan sees any read past it
    const int n = static_cast<int>(in.size());
    switch (mode % 8) {
        case 0: fuzz_prefix(in.data(), n, opts, row); break;
        case 1: fuzz_chains(in.data(), n, opts); break;
        case 2: fuzz_defs(in.data(), n, 0, false); break;
        case 3: fuzz_defs(in.data(), n, opts % 6, true); break;
        default: fuzz_gridded(in.data(), in.size(), mode % 8 - 4, opts, row); break;
    }
    return 0;
}
