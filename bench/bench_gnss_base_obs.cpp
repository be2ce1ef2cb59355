// One output epoch of the observation library: reset a ring slot's epoch,
// fill 4 systems x 30 satellites x 3 signals signal by signal as a decoder
// does, walk it down to the signals, and look signals up by their indices.
#include <benchmark/benchmark.h>

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "obs_bench_slot.h"

namespace {

constexpr int kSystems[4] = {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS};
constexpr int kSats = 30;
// (frequency, signal) of the three signals per satellite.
constexpr int kSigs[3][2] = {{0, 0}, {1, 1}, {2, 0}};

// False when a signal could not be added.
bool Fill(GnssObsIter* it) {
    for (int sys : kSystems)
        for (int v = 0; v < kSats; ++v)
            for (const auto& fs : kSigs) {
                if (GnssObsSelectSig(it, 1, sys, v, fs[0], fs[1])) return false;
                GnssObsSigRec* s = GnssObsSigObs(it);
                s->code = 2.2e7 + v;
                s->phase = 1.1e8 + v;
                s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE;
            }
    return true;
}

// Signals walked; their codes summed into sum.
int Walk(GnssObsIter* it, double* sum) {
    int n = 0;
    int s = -1, v = -1, f = -1, g = -1;
    for (; GnssObsNextSysSatFrqSig(it, &s, &v, &f, &g) == 0; ++n) *sum += GnssObsSigObs(it)->code;
    return n;
}

}  // namespace

static void BM_ObsEpochFillWalkReset(benchmark::State& state) {
    ObsBenchSlot slot;
    bool failed = false;
    for (auto _ : state) {
        ObsResetEpoch(&slot.it);
        GnssObsSetEpochTime(2300, 345600.0, slot.it.epoch->time);
        double sum = 0.0;
        failed |= !Fill(&slot.it) || Walk(&slot.it, &sum) != 4 * kSats * 3;
        benchmark::DoNotOptimize(sum);
    }
    if (failed) state.SkipWithError("an epoch was not filled or walked whole");
    state.SetItemsProcessed(state.iterations() * 4 * kSats * 3);
}
BENCHMARK(BM_ObsEpochFillWalkReset);

// Random-order look-ups without insertion in a filled epoch.
static void BM_ObsEpochLookup(benchmark::State& state) {
    ObsBenchSlot slot;
    if (!Fill(&slot.it)) {
        state.SkipWithError("epoch not filled");
        return;
    }
    unsigned k = 1;
    bool failed = false;
    for (auto _ : state) {
        k = k * 1103515245u + 12345u;
        const int sys = kSystems[(k >> 8) & 3];
        const int v = int((k >> 12) % kSats);
        const auto& fs = kSigs[(k >> 20) % 3];
        if (GnssObsSelectSig(&slot.it, 0, sys, v, fs[0], fs[1]) != 0) {
            failed = true;
            continue;
        }
        benchmark::DoNotOptimize(GnssObsSigObs(&slot.it)->code);
    }
    if (failed) state.SkipWithError("a signal was not found");
}
BENCHMARK(BM_ObsEpochLookup);
