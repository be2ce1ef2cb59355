// Cost of one output epoch of the SSR generation store: collection of the
// groups' slots, states from the merged epoch, bias signal masks, the
// snapshot copy and the filter-ID rebuild of the snapshot's filter, for 4
// systems x 35 satellites x 3 signals.
#include <benchmark/benchmark.h>

#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace {

constexpr uint16_t kWeek = 2300;
// Used both to fill the epochs and, together with kSats, to set the expected state count: 4 x 35 =
// 140 satellites.
constexpr int kSystems[4] = {0, 1, 2, 5};
constexpr int kSats = 35;

// Owns the control, its filter, the merged epoch, the snapshot store with its own filter, and
// three satellite tables. The destructor frees all of them, so a Store must not be copied.
struct Store {
    GnssrSSRGenControl* c = nullptr;
    KXFilter* f = nullptr;
    GnssrSSRGenMergedEpoch* m = nullptr;
    KXStates* use = nullptr;
    KXFilter* use_filter = nullptr;
    uint32_t** code = nullptr;
    uint32_t** phase = nullptr;
    GnssrSSRGenIods** iods = nullptr;

    Store() {
        GnssrSSRGenNewControl(&c);
        KXFilterNewFilterX(&f, "ssr", nullptr, 1);
        KXStatesSetValuesOnly(f->states);
        c->filter = f;
        GnssrSSRGenGroupDef low{};
        low.interval = 30;
        low.key = 1;
        // The group with interval 30 carries four state types and the group with interval 5
        // carries one; both groups are added before KXFilterSetupModels runs on f.
        for (GnssrSSRGenStateType t : {GnssrSSRGenStateType{11, 3, 0, 0}, GnssrSSRGenStateType{11, 5, 0, 0},
                                       GnssrSSRGenStateType{11, 6, 0, 0}, GnssrSSRGenStateType{11, 9, 0, 0}})
            low.types[low.count++] = t;
        GnssrSSRGenGroupDef high{};
        high.interval = 5;
        high.key = 2;
        high.types[high.count++] = GnssrSSRGenStateType{11, 4, 0, 0};
        // n and created receive outputs of each group addition and are never read.
        uint32_t n = 0;
        int created = 0;
        GnssrSSRGenAddGroup(c, &low, f->flags, &n, &created);
        GnssrSSRGenAddGroup(c, &high, f->flags, &n, &created);
        KXFilterSetupModels(f);
        GnssTabNewSatTable(reinterpret_cast<void**>(&code), sizeof(uint32_t), nullptr);
        GnssTabNewSatTable(reinterpret_cast<void**>(&phase), sizeof(uint32_t), nullptr);
        GnssTabNewSatTable(reinterpret_cast<void**>(&iods), sizeof(GnssrSSRGenIods), nullptr);
        KXFilterNewFilterX(&use_filter, "use", nullptr, 1);
        // The snapshot filter's own store is freed here, because epoch() points use_filter at the
        // copy in use on every call.
        KXStatesFree(&use_filter->states);
        // fill(0, ...) writes orbits and biases, and fill(1, ...) writes clocks, both at second
        // 1230 of kWeek.
        fill(0, 1230);
        fill(1, 1230);
    }
    ~Store() {
        use_filter->states = use;  // the snapshot goes with its filter
        KXFilterFreeFilter(&use_filter);
        GnssrSSRGenFreeMergedEpoch(&m);
        GnssrSSRGenFreeControl(&c);
        KXFilterFreeFilter(&f);
        GnssTabFree(reinterpret_cast<void**>(&code));
        GnssTabFree(reinterpret_cast<void**>(&phase));
        GnssTabFree(reinterpret_cast<void**>(&iods));
    }
    void fill(uint32_t g, uint32_t t) {
        GnssrSSRGenEpoch* e = nullptr;
        GnssrSSRGenNewEpoch(c, &e, g, kWeek, t);
        GnssrSSRGenClearEpoch(e);
        const GnssrSSRGenTiming* tm = c->groups[g]->timing;
        // The key combines the epoch number of t, under the group's interval and offset, with the
        // group index; every record added below carries it.
        const GnssrSSRGenKey k{GnssrSSRGenEpochNumber(t, tm->interval, tm->offset), uint8_t(g), {}};
        for (int sys : kSystems)
            for (int sat = 1; sat <= kSats; ++sat) {
                // Index 1 gets one clock per satellite, 140 in all. Any other index gets an orbit
                // plus three signals of code bias, phase bias and ambiguity record per satellite:
                // 140 orbits and 140 x 9 = 1260 further records.
                if (g == 1) {
                    GnssrSSRGenClock ck{k, 5, {0.5, 0.01, 0.0}};
                    GnssrSSRGenAddClock(c, e, sys, sat, &ck);
                    continue;
                }
                GnssrSSRGenOrbit o{k, 5, {0.1, 0.2, 0.3, 0, 0, 0}};
                GnssrSSRGenAddOrbit(c, e, sys, sat, &o);
                for (int fr = 0; fr < 3; ++fr) {
                    GnssrSSRGenCodeBias cb{k, 0.1 * fr};
                    GnssrSSRGenPhaseBias pb{k, {}, 0.2 * fr};
                    GnssrSSRGenRa ra{k, 1, 1, 1, 1, 0, 0.5, 0.0};
                    GnssrSSRGenAddCodeBias(c, e, sys, sat, fr, 0, &cb);
                    GnssrSSRGenAddPhaseBias(c, e, sys, sat, fr, 0, &pb);
                    GnssrSSRGenAddRa(c, e, sys, sat, fr, 0, &ra);
                }
            }
    }
    // 0, or the codes of the steps that failed.
    int epoch(double seconds) {
        uint64_t clocks[7];
        // The steps run in this order: the merged epoch m from the collection feeds both the state
        // step and the masks, and the copy of f's states into use must come before the filter-ID
        // rebuild on use_filter.
        int rc = GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, seconds, &m, nullptr);
        rc |= GnssrSSRGenStatesFromEpoch(c, kWeek, m, iods, nullptr, clocks, seconds);
        rc |= GnssrSSRGenGetBiasSignalMasks(c, m, code, phase, clocks);
        // On later calls use already holds the previous snapshot when KXStatesCopy writes into it.
        rc |= KXStatesCopy(&use, f->states, 0, nullptr, 0, nullptr, 0, 0);
        use_filter->states = use;
        rc |= KXFilterFilterIDsFromStates(use_filter, 1);
        // Codes are ORed, so a failing step makes the result nonzero without showing which step
        // failed.
        return rc;
    }
};

void BM_SsrGenOutputEpoch(benchmark::State& state) {
    Store s;
    // The warm-up call runs outside the timing, so m and use already exist when the first timed
    // epoch begins.
    int failed = s.epoch(1230.0);  // warm-up
    for (auto _ : state) failed |= s.epoch(1230.0);
    // Orbit (6 values), clock (3) and three signals of code bias, phase
    // bias and reference ambiguity of each of the 140 satellites at least.
    const double states = double(s.f->states->config->n);
    // The floor on the state count is 4 x 35 x 9 = 1260.
    if (failed || states < 4 * kSats * 9) state.SkipWithError("a step failed or the epoch lacks its states");
    state.counters["states"] = states;
}
BENCHMARK(BM_SsrGenOutputEpoch)->Unit(benchmark::kMicrosecond);

}  // namespace
