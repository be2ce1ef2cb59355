// RINEX observation epoch writer: one epoch of four systems on three signals
// (code, phase, Doppler and strength) written again and again to /dev/null
// in 3.04 and 2.11, with the heap allocations per epoch (none expected once
// the type lists stand). 3.04 gets 32 satellites per system, the writer's
// 128-satellite record list full (35 each would be cut to 128); 2.11, which
// has no BeiDou, 35 per system (105 satellites). Every timed write must
// succeed.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "alloc_count.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_obs_track.h"
#include "gnss_obsctl/obs_ctl.h"
#include "rinex_files/kx_rx_obs.h"

namespace {

// clang-format off
constexpr int kSignals[4][3][2] = {
    {{0, 0}, {1, 2}, {2, 1}},  // GPS 1C 2W 5Q
    {{0, 0}, {0, 1}, {1, 1}},  // GLONASS 1C 1P 2P
    {{0, 2}, {4, 1}, {2, 1}},  // Galileo 1C 5Q 7Q
    {{0, 0}, {1, 0}, {2, 0}},  // BeiDou 2I 6I 7I
};
constexpr int kSystems[4] = {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS};
// clang-format on

void BM_WriteObsEpoch(benchmark::State& state) {
    ObsCtl* ctl = nullptr;
    if (ObsNewCtl(&ctl, nullptr, "op", "rcv", "ant", "sw", nullptr, 0, 3, OBS_API_MAGIC, OBS_API_VERSION,
                  OBS_API_MODE) != 0 ||
        ObsNextEpoch(ctl, 0, 0) != 0) {
        state.SkipWithError("no observation control");
        return;
    }
    GnssObsSetEpochTime(2417, 86400.0, ctl->open->epoch->time);
    const int version = static_cast<int>(state.range(0));
    const int perSystem = version >= 300 ? KX_RX_MAX_SATS / 4 : 35;
    for (int k = 0; k < 4; ++k)
        for (int slot = 0; slot < perSystem; ++slot)
            for (const auto& fs : kSignals[k]) {
                if (GnssObsSelectSig(ctl->open, 1, kSystems[k], slot, fs[0], fs[1]) != 0) continue;
                if (kSystems[k] == GNSS_SYS_GLO) GnssObsSatObs(ctl->open)->glo_chn = int8_t(slot % 14 - 7);
                GnssObsSigRec* s = GnssObsSigObs(ctl->open);
                s->code = 2.0e7 + 1000.0 * slot + fs[0];
                s->phase = 1.1e8 + 1000.0 * slot;
                s->doppler = -1234.5f;
                s->cno = 45.3f;
                s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER | GNSS_OBS_SIG_CNO |
                           GNSS_OBS_SIG_CYCLES | 0x40;
            }
    ObsCompleteEpoch(ctl, 0, 0);
    GnssObsRegisterEpoch(ctl->cur);
    KX_RX_ObsOut* h = nullptr;
    KX_RX_NewObsOut(&h);
    h->obs = ctl;
    h->version = version;
    std::snprintf(h->path, sizeof h->path, "/dev/null");
    KX_RX_SetEpochSource(h, ctl->cur->epoch);
    if (KX_RX_WriteObsEpoch(h) != 0) state.SkipWithError("first epoch failed");
    const long allocs0 = g_allocs.load();
    int failed = 0;
    for (auto _ : state) failed |= KX_RX_WriteObsEpoch(h);
    if (failed != 0) state.SkipWithError("an epoch was not written whole");
    state.counters["allocs_per_epoch"] =
        static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
    KX_RX_FreeObsOut(&h);
    ObsFreeCtl(&ctl);
}
BENCHMARK(BM_WriteObsEpoch)->Arg(304)->Arg(211)->Unit(benchmark::kMicrosecond);

}  // namespace
