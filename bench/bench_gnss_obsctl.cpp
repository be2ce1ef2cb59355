// Closing an epoch of a real receiver in its observation control (sort,
// phases to metres, exclusions, signal biases, registration, carry-over) and
// the displacement and per-satellite steps on it, for 4 systems x 35
// satellites x 3 signals.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/datum.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"

namespace {

constexpr int kSystems[4] = {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS};
constexpr int kSats = 35;

// One receiver's observation control with an ephemeris control attached, a position, one exclusion
// bit, signal biases and a datum, built once and refilled by Fill each epoch.
struct Receiver {
    ObsCtl* ctl = nullptr;
    Eph_Gnss_Ctls* eph = nullptr;
    GLOBAL_DATUM datum{};
    int week = 2400;
    double sow = 1000.0;

    Receiver() {
        ObsNewCtl(&ctl, nullptr, "op", "rcv", "ant", "sw", nullptr, 0, 3, OBS_API_MAGIC, OBS_API_VERSION, OBS_API_MODE);
        kx_eph_gnss_new_ctls(&eph, 0, "mirvo", "xxxx", 2);
        ObsSetEphCtl(ctl, eph);
        const double ell[3] = {0.84, 0.2, 500.0};
        const double vel[3] = {0.0001, 0.0002, 0.0};
        ObsSetRcvrPos(ctl, ell, vel, 60000.0);
        // calloc zeroes the block, so bit 4 of the first word of sats is the only exclusion set.
        ctl->exclusions = static_cast<ObsExclusions*>(std::calloc(1, sizeof(ObsExclusions)));
        ctl->exclusions->sats[0] = 1u << 4;
        // Pointer table indexed [system][frequency][signal]; only signal 0 of frequencies 0 to 2
        // of the four systems gets a bias.
        GnssTabNewSigTable(reinterpret_cast<void**>(&ctl->biases), sizeof(ObsSigBias*), nullptr);
        for (int sys : kSystems)
            for (int f = 0; f < 3; ++f) {
                auto* b = static_cast<ObsSigBias*>(std::calloc(1, sizeof(ObsSigBias)));
                b->value[0] = 0.5f, b->value[1] = 0.01f, b->value[2] = 1.0f;
                ctl->biases[sys][f][0] = b;
            }
        datum.dx = 0.1, datum.rz = 1e-9, datum.s = 1e-9;
        // Points at this object's own member, which is why the destructor clears it before
        // ObsFreeCtl is given the control.
        ctl->datum = &datum;
    }
    ~Receiver() {
        ctl->datum = nullptr;
        ObsFreeCtl(&ctl);
        kx_eph_gnss_free_ctls(&eph);
    }

    void Fill() {
        sow += 1.0;
        // Wraps to the next week before 604800 s, with the seconds restarting at 1000.
        if (sow >= 600000.0) {
            ++week;
            sow = 1000.0;
        }
        // Opens the next epoch, which is then read from ctl->open and filled.
        ObsNextEpoch(ctl, 0, 0);
        GnssObsIter* it = ctl->open;
        GnssObsSetEpochTime(int16_t(week), sow, it->epoch->time);
        for (int sys : kSystems)
            for (int s = 0; s < kSats; ++s)
                for (int f = 0; f < 3; ++f) {
                    // A signal that cannot be added is skipped without failing the run.
                    if (GnssObsSelectSig(it, 1, sys, s, f, 0) != 0) continue;
                    GnssObsSatObs(it)->glo_chn = sys == GNSS_SYS_GLO ? int8_t(s % 14 - 7) : 0;
                    GnssObsSigRec* g = GnssObsSigObs(it);
                    // 7919 % 35 = 9, and 9 shares no factor with 35, so s * 9 % 35 permutes 0 to
                    // 34: s = 1 gives 2.09e7 + f, and s = 4 gives 2.01e7 + f.
                    g->code = 2.0e7 + (s * 7919 % kSats) * 1.0e5 + f;  // ranges out of slot order
                    // The phase is the code divided by 0.19 plus the epoch seconds, so it changes
                    // from epoch to epoch.
                    g->phase = g->code / 0.19 + sow;
                    g->cno = 45.0f;
                    g->lock_time = 100000;
                    g->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CNO | GNSS_OBS_SIG_CYCLES;
                }
    }
};

// Only the closing and the steps are timed, not the filling.
void run(benchmark::State& state, bool steps) {
    Receiver r;
    const double displ[3] = {0.001, 0.002, 0.003};
    for (auto _ : state) {
        r.Fill();
        // Only the closing and the steps between t0 and the reported time count; UseManualTime
        // makes the framework take SetIterationTime instead of its own clock.
        const auto t0 = std::chrono::steady_clock::now();
        int rc = ObsCompleteNextEpoch(r.ctl, 0, 0);
        if (steps) {
            rc |= GnssObsSolidEarthTide(r.ctl);
            rc |= GnssObsSiteVelocity(r.ctl);
            rc |= GnssObsDatumDisplacement(r.ctl);
            rc |= GnssObsSsr3Displ(r.ctl, displ);
            // Return codes are ORed, so any nonzero step fails the run; the corrections act on
            // ctl->cur.
            rc |= GnssObsApplySatFrqCorrections(r.ctl->cur);
        }
        // Reads the displacement from ctl->cur so the work of the steps is not discarded.
        benchmark::DoNotOptimize(r.ctl->cur->epoch->header->total_displacement[0]);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (rc) state.SkipWithError("a step failed");
    }
}

void BM_CloseEpoch(benchmark::State& state) { run(state, false); }
void BM_CloseEpochWithSteps(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_CloseEpoch)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseEpochWithSteps)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
