// One output epoch of four systems with 35 satellites on three signals each,
// from the observation epoch to MSM7 frames (two messages per system, as 105
// cells exceed the 64 of one message). Every timed epoch must carry all 140
// satellites in frames the encoder accepted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_msm_epoch.h"

namespace {

constexpr int kSatsPerSystem = 35;

struct EpochFixture {
    GnssObsIter it{};
    EpochFixture() {
        GnssObsNewIter(&it, nullptr, nullptr, nullptr);
        ObsResetEpoch(&it);
        GnssObsSetEpochTime(2240, 345600.0, it.epoch->time);
        for (int sys : {0, 1, 2, 5}) {
            // Three signals with MSM ids: the first of each frequency, then
            // (GLONASS, whose MSM knows two frequencies) a second one.
            std::vector<std::pair<int, int>> sigs;
            for (int pass = 0; pass < 2; ++pass)
                for (int f = 0; f < GNSS_FRQ_COUNT[sys] && sigs.size() < 3; ++f) {
                    int found = 0;
                    for (int sig = 0; sig < GNSS_MAX_SIG; ++sig)
                        if (RTCM_MsmSignalIdOf(sys, f, sig) > 0 && found++ == pass) sigs.emplace_back(f, sig);
                }
            for (int slot = 0; slot < kSatsPerSystem; ++slot) {
                for (const auto& [f, sig] : sigs) {
                    if (GnssObsSelectSig(&it, 1, sys, slot, f, sig) != 0) continue;
                    GnssObsSatObs(&it)->glo_chn = static_cast<int8_t>(sys == 1 ? slot % 14 - 7 : 0);
                    GnssObsSigRec* o = GnssObsSigObs(&it);
                    o->code = 2.0e7 + 1.7e5 * slot + 3.1 * f;
                    o->phase = o->code + 0.7;
                    o->doppler = static_cast<float>(-2000.0 + 130.0 * slot);
                    o->cno = 45.0f;
                    o->lock_time = 600000;
                    o->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER | GNSS_OBS_SIG_CNO;
                }
            }
        }
    }
    ~EpochFixture() { ObsFreeEpochSlot(&it, nullptr); }
};

void BM_EpochToMsm7Frames(benchmark::State& state) {
    EpochFixture e;
    auto msm = std::make_unique<RTCM_MSM>();
    std::memset(msm.get(), 0, sizeof(RTCM_MSM));
    std::vector<uint8_t> buf(RTCM3_MAX_FRAME);
    size_t bytes = 0;
    int frames = 0;
    bool failed = false;
    for (auto _ : state) {
        bytes = 0;
        frames = 0;
        int sats = 0;
        for (int sys : {0, 1, 2, 5}) {
            int counter = 0;
            do {
                const int rc = KXObs2MSM(msm.get(), &e.it, sys, nullptr, 2, 127, 1, 1, 0, 0, 0x4000, &counter, 1);
                const int n = RTCM_MSM_TO_1xxx(msm.get(), buf.data());
                if (rc != 0 || n <= 0) failed = true;
                if (n > 0) bytes += static_cast<size_t>(n);
                sats += msm->NoOfSatellites;
                ++frames;
            } while (counter != 0);
        }
        if (sats != 4 * kSatsPerSystem) failed = true;
        benchmark::DoNotOptimize(bytes);
    }
    if (failed) state.SkipWithError("an epoch was not encoded whole");
    state.counters["frames"] = frames;
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EpochToMsm7Frames)->Unit(benchmark::kMicrosecond);

}  // namespace
