// One use-state snapshot (collection, states from the merged epoch, bias
// masks, track-fix set and the deep copy of the state store) of a generation
// store with about 10,000 state sets: orbit, clock and, per frequency and up
// to three signals, code bias, phase bias and reference ambiguity of every
// satellite of every system (the target is under 2 ms).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "gnss_base/gnss_tables.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace {

constexpr uint16_t kWeek = 2300;
constexpr uint32_t kTime = 1230;

// Generation control g gets the filter and track-fix set attached; the destructor detaches both
// before freeing g and then frees them itself.
struct Store {
    GnssrSSRGenControl* g = nullptr;
    KXFilter* f = nullptr;
    KXTrackFixSet* tf = nullptr;
    KXMVO_Control* ctl = nullptr;

    Store() {
        GnssrSSRGenNewControl(&g);
        KXFilterNewFilterX(&f, "ssr", nullptr, 1);
        KXStatesSetValuesOnly(f->states);
        g->filter = f;
        KXTrackFixNewSetX(&tf, 40, 1);
        g->trackfix = tf;
        GnssrSSRGenGroupDef d{};
        d.interval = 30;
        d.key = 1;
        // One group with a 30 s interval and five state types, all of the first field 11.
        for (GnssrSSRGenStateType t :
             {GnssrSSRGenStateType{11, 3, 0, 0}, GnssrSSRGenStateType{11, 4, 0, 0}, GnssrSSRGenStateType{11, 5, 0, 0},
              GnssrSSRGenStateType{11, 6, 0, 0}, GnssrSSRGenStateType{11, 9, 0, 0}})
            d.types[d.count++] = t;
        uint32_t n = 0;
        int created = 0;
        GnssrSSRGenAddGroup(g, &d, f->flags, &n, &created);
        // The models are set up only after the group has been added.
        KXFilterSetupModels(f);
        GnssrSSRGenEpoch* e = nullptr;
        GnssrSSRGenNewEpoch(g, &e, 0, kWeek, kTime);
        GnssrSSRGenClearEpoch(e);
        const GnssrSSRGenTiming* tm = g->groups[0]->timing;
        // Every item of the epoch shares this key, whose epoch number comes from the group's
        // interval and offset.
        const GnssrSSRGenKey k{GnssrSSRGenEpochNumber(kTime, tm->interval, tm->offset), 0, {}};
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            for (int sat = 1; sat <= GNSS_SAT_COUNT[sys]; ++sat) {
                GnssrSSRGenOrbit o{k, 5, {0.1, 0.2, 0.3, 0, 0, 0}};
                GnssrSSRGenClock ck{k, 5, {0.5, 0.01, 0.0}};
                GnssrSSRGenAddOrbit(g, e, sys, sat, &o);
                GnssrSSRGenAddClock(g, e, sys, sat, &ck);
                // Up to three signals per frequency each get a code bias, a phase bias and an
                // ambiguity; the code bias is 0.1 x frequency index, so frequency 0 gets 0.
                for (int fr = 0; fr < GNSS_FRQ_COUNT[sys]; ++fr)
                    for (int sg = 0; sg < std::min(3, GNSS_SIG_COUNT[sys][fr]); ++sg) {
                        GnssrSSRGenCodeBias cb{k, 0.1 * fr};
                        GnssrSSRGenPhaseBias pb{k, {}, 0.2 * fr};
                        GnssrSSRGenRa ra{k, 1, 1, 1, 1, 0, 0.5, 0.0};
                        GnssrSSRGenAddCodeBias(g, e, sys, sat, fr, sg, &cb);
                        GnssrSSRGenAddPhaseBias(g, e, sys, sat, fr, sg, &pb);
                        GnssrSSRGenAddRa(g, e, sys, sat, fr, sg, &ra);
                    }
            }
        KXMVONewCtl(&ctl, 1, 1);
    }
    ~Store() {
        // The control is freed first, and the filter and track-fix set are freed last, after g no
        // longer refers to them.
        KXMVOFreeCtl(&ctl);
        g->trackfix = nullptr;
        g->filter = nullptr;
        GnssrSSRGenFreeControl(&g);
        KXFilterFreeFilter(&f);
        KXTrackFixFreeSet(&tf);
    }
};

void BM_KXMVOSnapshot10k(benchmark::State& state) {
    Store s;
    // The warm-up returns are not checked; only the timed snapshots can report an error.
    for (int i = 0; i < 3; ++i) KXMVOGen2UseSt(s.ctl, s.g, kWeek, nullptr, nullptr, kTime);  // every slot made
    for (auto _ : state) {
        if (KXMVOGen2UseSt(s.ctl, s.g, kWeek, nullptr, nullptr, kTime) != 0) state.SkipWithError("snapshot failed");
    }
    uint32_t sets = 0;
    // Sets form a list whose indices start at 1, and index 0 ends the list, so set i is stored at
    // sets[i - 1].
    for (uint32_t i = s.f->states->pool->used_head; i; i = s.f->states->sets[i - 1].next) ++sets;
    state.counters["sets"] = double(sets);
    state.counters["states"] = double(*s.f->states->n);
}
BENCHMARK(BM_KXMVOSnapshot10k)->Unit(benchmark::kMicrosecond);

}  // namespace
