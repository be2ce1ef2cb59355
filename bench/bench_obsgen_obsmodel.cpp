// One epoch of the observation model after its snapshot's interpolation:
// GPS, GLONASS, Galileo and BeiDou with 35 satellites each and 3 signals per
// satellite (code and phase), every SSR term a state set of its own. The six
// GPS satellites of the 2010-07-01 broadcast orbits, all above the horizon of
// the scene's receiver, have states of their own; every other slot is a copy
// of one of them, since a satellite below the horizon is not served and no
// site sees more real ones. GLONASS slots take their channels (and, in the
// completion, their model range) from the scene's synthetic sets; the other
// copies, without a broadcast set of their own, get no model range there.
// Also counts the heap allocations of the second epoch and of each epoch
// after it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc_count.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen_testing/obsmodel_scene.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_model_funcs.h"
#include "ssr_filter/kx_obs_model.h"
#include "ssr_filter/kx_states.h"

namespace {

using namespace obsmodel_scene;

constexpr int kSats = 35;
const int kSystems[] = {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS};

struct Epochs : Base {
    KXFilterObsModel* model = nullptr;

    int status = 0;

    Epochs() {
        status = AddGlonassSets(kSats);
        const uint32_t unit = definition(30, 1, unit_row), orbit = definition(31, 3, KXRowOrbit),
                       clock = definition(32, 1, KXRowSatClock), bias = definition(33, 1, KXRowSatBias),
                       amb = definition(34, 1, KXRowAmbiguity);
        const double pos[3] = {kRcvLat, kRcvLon, kHgt};
        KXMVONewVrsStation(&rs.vrs, pos);
        KXMVOVrsStationNewEpoch(rs.vrs, 1, kWeek, kSec);
        KXFilter* f = us->filter;
        double v = 0.0;
        KXFilterSetGlobalIonoId(f, int32_t(add(unit, 0, 0, 0, 0, &(v = 3.0))));
        KXFilterSetRegionalTropoId(f, int32_t(add(unit, 0, 0, 1, 0, &(v = 0.02))));
        rs.vrs->tropo_set = add(unit, 0, 0, 2, 0, &(v = -0.01));
        // The GPS satellites with a state; the other slots copy them.
        std::vector<KXMVO_VrsSat*> real;
        for (int prn = 1; prn <= 32; ++prn) {
            int r = 0;
            if (KXMVOVrsSatAdd(ctl, rs.vrs, 0, prn, KXMVO_IODE_CURRENT, &r) == 0 && r == 0)
                real.push_back(rs.vrs->sats[0][prn - 1]);
        }
        for (int g : kSystems)
            for (int slot = 0; slot < kSats; ++slot) {
                KXMVO_VrsSat*& s = rs.vrs->sats[g][slot];
                if (!s) {
                    s = static_cast<KXMVO_VrsSat*>(std::calloc(1, sizeof(KXMVO_VrsSat)));
                    const KXMVO_VrsSat* src = real[size_t(slot) % real.size()];
                    s->st = src->st;
                    s->geom = src->geom;
                }
                rs.vrs->iono_mask[g] |= uint64_t(1) << slot;
                const double orb[3] = {0.1, -0.2, 0.05};
                KXFilterSetSatOrbitId(f, g, slot, int32_t(add(orbit, g, slot, 3, 0, orb)));
                KXFilterSetSatClockId(f, g, slot, int32_t(add(clock, g, slot, 4, 0, &(v = 0.3))));
                KXFilterSetSatHrClockId(f, g, slot, int32_t(add(clock, g, slot, 5, 0, &(v = 0.004))));
                KXFilterSetSatGlobalIonoId(f, g, slot, int32_t(add(unit, g, slot, 6, 0, &(v = 1.5))));
                KXFilterSetSatRegionalIonoId(f, g, slot, int32_t(add(unit, g, slot, 7, 0, &(v = 0.7))));
                s->iono_set = add(unit, g, slot, 8, 0, &(v = 0.25));
                int last_frq = -1, n = 0;
                for (int bit = 0; bit < 32 && n < 3; ++bit) {
                    int frq = 0, sig = 0;
                    if (!GnssSigOfBit(g, bit, &frq, &sig) || frq == last_frq) continue;
                    last_frq = frq;
                    ++n;
                    const uint16_t k = uint16_t(bit);
                    KXFilterSetSatCodeBiasId(f, g, slot, frq, sig, int32_t(add(bias, g, slot, 10, k, &(v = 1.2))));
                    KXFilterSetSatPhaseBiasId(f, g, slot, frq, sig, int32_t(add(bias, g, slot, 11, k, &(v = -0.4))));
                    KXFilterSetSatRaId(f, g, slot, frq, sig, int32_t(add(amb, g, slot, 12, k, &(v = 3.0))));
                    us->code_masks[g][slot] |= 1u << bit;
                    us->phase_masks[g][slot] |= 1u << bit;
                }
            }
        us->interpolated = 1;
    }
    ~Epochs() { KXFilterFreeObsModel(us->filter, &model); }
    int run(double sec) { return KXMVOUseSt2Obs(ctl, us, kWeek, &rcv, 1, &rs, sec, &model, nullptr, nullptr); }
};

void BM_ObsModelEpoch140Sats3Signals(benchmark::State& state) {
    Epochs e;
    if (e.status != 0) state.SkipWithError("GLONASS sets refused");
    e.ctl->options->max_prediction = 1e9;  // many epochs on one snapshot
    double sec = kSec - 4.0;
    if (e.run(sec) != 0) state.SkipWithError("first epoch failed");
    // The second epoch fills the observation control's other epoch buffer
    // for the first time; it is counted apart from the steady ones.
    long allocs = g_allocs.load();
    if (e.run(sec += 0.001) != 0) state.SkipWithError("second epoch failed");
    state.counters["allocs_second_epoch"] = double(g_allocs.load() - allocs);
    // Satellites of the epoch with signals: 4 x 35 when every slot took part.
    int sats = 0;
    for (int g : kSystems) sats += __builtin_popcountll(e.rs.sat_mask[g]);
    state.counters["satellites"] = sats;
    if (sats != 4 * kSats) state.SkipWithError("a satellite has no signal");
    allocs = 0;
    long epochs = 0;
    for (auto _ : state) {
        sec += 0.001;  // within the use state's prediction time
        const long before = g_allocs.load();
        const int rc = e.run(sec);
        allocs += g_allocs.load() - before;
        ++epochs;
        if (rc != 0) state.SkipWithError("epoch failed");
        benchmark::DoNotOptimize(rc);
    }
    state.counters["allocs_per_epoch"] = epochs ? double(allocs) / double(epochs) : 0.0;
}
BENCHMARK(BM_ObsModelEpoch140Sats3Signals)->Unit(benchmark::kMicrosecond);

}  // namespace
