// Ionosphere steps of one output epoch: the STEC rover taking the real
// receiver's epoch, ionosphere aiding of the virtual epoch and the STEC
// post-filter, each on 4 systems x 35 satellites x 3 signals with a full
// ring of 60 epochs. The post-filter's lines go to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/gnss_stec.h"
#include "obs_bench_slot.h"

namespace {

constexpr int kSystems[4] = {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS};
constexpr int kSats = 35;
constexpr int kFrqs[3] = {0, 1, 2};
constexpr int16_t kWeek = 2400;

// Fills an epoch: every satellite with code and phase in metres on
// three frequencies; virtual satellites also with their ionosphere fields.
// False when a signal could not be added.
bool Fill(GnssObsIter* it, double t, bool virtual_epoch) {
    ObsResetEpoch(it);
    GnssObsSetEpochTime(kWeek, t, it->epoch->time);
    for (int sys : kSystems)
        for (int v = 0; v < kSats; ++v) {
            const int chn = sys == GNSS_SYS_GLO ? v % 14 - 7 : 0;
            const double stec = 10.0 + 0.01 * v + 0.001 * t;
            for (int f : kFrqs) {
                if (GnssObsSelectSig(it, 1, sys, v, f, 0)) return false;
                GnssObsSigRec* s = GnssObsSigObs(it);
                const double k = GnssIonoFactor(sys, f, chn);
                s->code = 2.2e7 + 1000.0 * v + k * stec;
                s->phase = 2.2e7 + 1000.0 * v - k * stec;
                s->lock_time = 3600000;
                s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE;
            }
            GnssObsSatRec* sat = GnssObsSatObs(it);
            sat->glo_chn = int8_t(chn);
            if (virtual_epoch) {
                sat->flags |= GNSS_OBS_SAT_SLANT_IONO;
                sat->iono_flags = GNSS_OBS_IONO_AIDABLE;
                sat->iono_age = 10;
                sat->slant_iono = stec;
                sat->mapping = 1.5;
                sat->elevation = 0.7;
                sat->elevation_rate = 1e-4;
            }
        }
    return true;
}

struct Setup {
    ObsBenchSlot real, virt;
    GnssObsSTECRover* rover = nullptr;
    GnssObsSTECPostfilter* pf = nullptr;
    IonoAidingParams par{1, 0, 0.0, 0};
    double t = 100000.0;
    int saved_stdout = -1;
    bool ok = true;

    Setup() {
        ok = GnssObsNewSTECRover(GNSS_STEC_RING_DEFAULT, &rover) == 0 && GnssObsNewSTECPostfilter(&pf) == 0 &&
             Fill(&real.it, t, false) && Fill(&virt.it, t, true);
        std::fflush(stdout);
        saved_stdout = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
        for (int k = 0; k < GNSS_STEC_RING_DEFAULT && ok; ++k) ok = Step(true, false, true);
    }
    ~Setup() {
        std::fflush(stdout);
        dup2(saved_stdout, 1);
        close(saved_stdout);
        GnssObsFreeSTECPostfilter(&pf);
        GnssObsFreeSTECRover(&rover);
    }

    // The next epoch of the real receiver (the same signals a second later)
    // and the chosen steps on the virtual epoch of that time; false when a
    // step failed or aiding aided no satellite.
    bool Step(bool update, bool aid, bool postfilter) {
        t += 1.0;
        GnssObsSetEpochTime(kWeek, t, real.it.epoch->time);
        GnssObsSetEpochTime(kWeek, t, virt.it.epoch->time);
        bool ok = !update || GnssObsUpdateSTECRover(&real.it, &rover) == 0;
        int aided = 0;
        if (aid) ok &= IonoAiding(&virt.it, rover, &par, &aided, nullptr, nullptr) == 0 && aided > 0;
        if (postfilter) ok &= GnssObsApplySTECPostfilter(&virt.it, pf) == 0;
        return ok;
    }
};

void Run(benchmark::State& state, bool update, bool aid, bool postfilter) {
    Setup s;
    if (!s.ok) {
        state.SkipWithError("rover, post-filter or epochs not made");
        return;
    }
    bool failed = false;
    for (auto _ : state) failed |= !s.Step(update, aid, postfilter);
    if (failed) state.SkipWithError("a step failed or aided no satellite");
    state.SetItemsProcessed(state.iterations() * 4 * kSats);
}

}  // namespace

static void BM_StecRoverUpdate(benchmark::State& state) { Run(state, true, false, false); }
BENCHMARK(BM_StecRoverUpdate);
static void BM_StecUpdateAndAiding(benchmark::State& state) { Run(state, true, true, false); }
BENCHMARK(BM_StecUpdateAndAiding);
static void BM_StecPostfilter(benchmark::State& state) { Run(state, false, false, true); }
BENCHMARK(BM_StecPostfilter);
// The three steps of one epoch together.
static void BM_StecUpdateAidPostfilter(benchmark::State& state) { Run(state, true, true, true); }
BENCHMARK(BM_StecUpdateAidPostfilter);
