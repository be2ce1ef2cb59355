// Decoding of the gridded messages: a ZM003 of a 100-point grid (10 rows of
// 10 points with neighbour lists) for 35 satellites, and a ZM004 of two
// components on the same grid, by a decoder that learned the metadata from
// ZM012. The counter allocs_per_msg counts heap allocations per decoded
// message after one warm-up message (it must stay 0). The bridged variant
// also copies the ZM003's site-satellite values into one epoch slot of an SSR
// generation store, as the correction input does for every message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "../gw/tesk/tests/grid_setup.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_bridge_atmo.h"

#include "alloc_count.h"

namespace {

using namespace tesk_test;

struct Messages {
    GridMsgSetup setup;
    std::vector<uint8_t> zm003, zm004;
};

Messages& messages() {
    static Messages* m = [] {
        auto* x = new Messages;
        const std::vector<int> rows(10, 10);
        bool ok = x->setup.build_grids(rows, true) && x->setup.learn(rows, true);
        TLW_TESK_USE_STATES st{};
        x->setup.fill_iono(&st, true);
        x->setup.fill_tropo(&st);
        Buf b3, b4;
        TESK_SV_MSG_HANDLE sel = SatMsgSetup::selection();
        ok = ok && tesk_ionogrid2dataz(&st, x->setup.enc, &sel, 9, &b3.b, 0, 1) > 0;
        ok = ok && tesk_tropogrid2dataz(&st, x->setup.enc, 9, &b4.b, 0, 1) > 0;
        tesk_states_free_all(&st);
        if (!ok) std::abort();
        x->zm003 = b3.data();
        x->zm004 = b4.data();
        return x;
    }();
    return *m;
}

int decode(TLW_TESK_USE_STATES* st, bool iono) {
    Messages& m = messages();
    const std::vector<uint8_t>& msg = iono ? m.zm003 : m.zm004;
    const int n = static_cast<int>(msg.size());
    int bp = 0, bit = 0;
    return iono ? tesk_dataz2ionogrid(st, m.setup.dec, nullptr, nullptr, msg.data(), n, &bp, &bit)
                : tesk_dataz2tropogrid(st, m.setup.dec, nullptr, msg.data(), n, &bp, &bit);
}

void run(benchmark::State& state, bool iono) {
    TLW_TESK_USE_STATES st{};
    const int bits = decode(&st, iono);
    if (bits <= 0) {
        state.SkipWithError("decoding failed");
        return;
    }
    const long before = g_allocs.load();
    bool failed = false;
    for (auto _ : state) failed |= decode(&st, iono) != bits;
    if (failed) state.SkipWithError("a message was not read whole");
    state.counters["allocs_per_msg"] =
        static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    tesk_states_free_all(&st);
}

// Decoding and bridging into the same epoch slot: the store replaces the
// slot's items in place.
void BM_Zm003DecodeAndBridge100Points35Sats(benchmark::State& state) {
    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenEpoch* e = nullptr;
    KXFilterStateFlags flags{};
    GnssrSSRGenGroupDef d{};
    d.interval = 5;
    d.key = 1;
    d.count = 1;
    d.types[0] = {20, 1, 0, 0};
    uint32_t n = 0;
    int created = 0;
    TLW_TESK_USE_STATES st{};
    const GnssrSSRGenKey key{100, 0, {0, 0, 0}};
    auto once = [&] { return decode(&st, true) > 0 && GnssrSSR_TESK2GrdSvIono(&st, e, c, &key, nullptr) == 0; };
    if (GnssrSSRGenNewControl(&c) || GnssrSSRGenAddGroup(c, &d, &flags, &n, &created) ||
        GnssrSSRGenNewEpoch(c, &e, 0, 2300, 500) < 0 || !once()) {
        state.SkipWithError("set-up failed");
    } else {
        const long before = g_allocs.load();
        bool failed = false;
        for (auto _ : state) failed |= !once();
        if (failed) state.SkipWithError("a message was not read or bridged");
        state.counters["allocs_per_msg"] =
            static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
        state.SetItemsProcessed(state.iterations());
    }
    tesk_states_free_all(&st);
    GnssrSSRGenFreeControl(&c);
}

void BM_Zm003Decode100Points35Sats(benchmark::State& state) { run(state, true); }
void BM_Zm004Decode100Points2Comps(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_Zm003Decode100Points35Sats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Zm004Decode100Points2Comps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Zm003DecodeAndBridge100Points35Sats)->Unit(benchmark::kMicrosecond);

}  // namespace
