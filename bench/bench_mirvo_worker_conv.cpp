// The observation worker's output epoch (ThreadFuncDoConv) on the synthetic
// test stream's corrections: 35 satellites of GPS, GLONASS, Galileo and
// BeiDou on three signals each (105 signals; the MSM messages carry two of
// GLONASS and BeiDou), taken in by the program's TESK decoder, for a rover
// inside the stream's network; RTCM MSM output. One iteration is one
// output epoch a second later than the last; the stream is fed up to it
// outside the timing, every second (as it arrives: each epoch takes a new
// snapshot of the generator states) or every 5 s (four of five epochs are
// predicted from the last snapshot). The epochs with a snapshot are
// reported apart from the plain ones (ms per epoch).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "../gw/mirvo/tests/stream_worker.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_obsctl/obs_ctl.h"
#include "mirvo/mirvo_kxmvo_ctl.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_ssrgenctl.h"

namespace {

using Steady = std::chrono::steady_clock;

void BM_WorkerDoConvEpoch(benchmark::State& state) {
    teststream::SyntheticConfig cfg;
    cfg.span = 3600.0;  // GLONASS sets for the hour the iterations cover
    mirvo::StreamWorker sw(cfg);
    if (!sw.ok()) {
        state.SkipWithError("stream or worker not made");
        return;
    }
    // Until the first complete epoch has been taken over.
    double t = cfg.start;
    std::shared_ptr<mirvo::RtcmEpoch> out;
    int rc = 1;
    {
        mirvo::StdQuiet quiet;
        for (; rc != 0 && t < cfg.start + 60.0; t += 1.0)
            if (sw.FeedTo(t) == 0) rc = sw.Conv(t, out);
    }
    if (rc != 0 || !out) {
        state.SkipWithError("no output epoch within a minute of stream");
        return;
    }
    double plain = 0.0, snap = 0.0;
    long plainCount = 0, snapCount = 0, failed = 0;
    unsigned sats = 0;
    mirvo::GpsTime last{-1, 0.0};
    sw.worker().ChosenSsrGenCtl()->GetCompleteEpochTime(&last);
    const int feedEvery = static_cast<int>(state.range(0));
    long n = 0;
    for (auto _ : state) {
        if (n++ % feedEvery == 0) sw.FeedTo(t);
        mirvo::GpsTime s{-1, 0.0};
        sw.worker().ChosenSsrGenCtl()->GetCompleteEpochTime(&s);
        const bool snapshot = s.week != last.week || s.sec != last.sec;
        last = s;
        const auto t0 = Steady::now();
        rc = sw.Conv(t, out);
        const double dt = std::chrono::duration<double>(Steady::now() - t0).count();
        state.SetIterationTime(dt);
        if (rc != 0 || !out) ++failed;
        if (out) sats = out->SatCount();
        (snapshot ? snap : plain) += dt;
        ++(snapshot ? snapCount : plainCount);
        t += 1.0;
    }
    if (failed) state.SkipWithError("an epoch failed");
    // Signals with a code in the last epoch.
    ObsCtl* obs = nullptr;
    int signals = 0;
    if (sw.worker().Internal()->kxmvo->GetCurrentObsCtl(0, &obs) == 0) {
        GnssObsIter it = *obs->cur;
        int sys = -1, slot = -1, frq = -1, sig = -1;
        while (GnssObsNextSysSatFrqSig(&it, &sys, &slot, &frq, &sig) == 0)
            signals += (GnssObsSigObs(&it)->flags & GNSS_OBS_SIG_CODE) ? 1 : 0;
    }
    state.counters["signals"] = signals;
    state.counters["sats"] = sats;
    state.counters["plain_ms"] = plainCount ? 1e3 * plain / plainCount : 0.0;
    state.counters["snapshot_ms"] = snapCount ? 1e3 * snap / snapCount : 0.0;
    state.counters["snapshots"] = static_cast<double>(snapCount);
}
BENCHMARK(BM_WorkerDoConvEpoch)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace
