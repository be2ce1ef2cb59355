// One output epoch of the virtual station: conversion of the current
// observation epoch (4 systems x 35 satellites x 3 signals, network
// residuals) into RTCM records and their serialisation into frames.
#include <benchmark/benchmark.h>

#include <memory>

#include "../gw/mirvo/tests/vrs_epoch_fixture.h"
#include "mirvo/mirvo_obs2rtcm.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_virt_rcvr.h"

namespace {

// Each iteration converts the same prepared observation epoch into an RTCM MSM epoch, serialises
// it and sums its frame sizes, so the time covers conversion plus serialisation.
void BM_RtcmEpochConvertSerialize(benchmark::State& state) {
    mirvo::MirvoOpts o;
    o.rtcmResiduals = 1;
    VrsEpoch v(2000, 345600.0);
    for (int sys : {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS})
        for (int slot = 0; slot < 35; ++slot) {
            // Every satellite carries a reference range and network residuals, which the converter
            // emits because rtcmResiduals is set above.
            GnssObsSatRec* s = v.AddSat(sys, slot, GNSS_OBS_SAT_REF_RANGE | GNSS_OBS_SAT_NET_RESIDUALS);
            s->net_residuals[0] = 0.02f;
            s->net_residuals[2] = 0.5f;
            s->iono_scale = 1.0;
        }
    mirvo::GnssObs2Rtcm conv(o);
    conv.SetObsCtl(&v.ctl);
    conv.SetVirtRcvrAnt(std::make_shared<mirvo::VirtRcvrAnt>());
    size_t bytes = 0;
    bool failed = false;
    for (auto _ : state) {
        std::shared_ptr<mirvo::RtcmEpoch> e;
        // On a failed conversion the iteration skips serialisation, and bytes keeps the previous
        // epoch's size.
        if (conv.ConvToRtcmMsmEpoch(e, nullptr) != 0 || !e) {
            failed = true;
            continue;
        }
        e->stationId = 100;
        e->SetStationIdAll();
        // 140 satellites (4 x 35) must reach the epoch; failed stays set once any iteration
        // misses.
        failed |= e->Serialize() != 0 || e->SatCount() != 4 * 35;
        // Reset each pass so the counter reports one epoch's serialised size, not a running total.
        bytes = 0;
        for (size_t i = 0; i < e->MsgCount(); ++i) bytes += e->MsgAt(i)->data.size();
        benchmark::DoNotOptimize(bytes);
    }
    if (failed) state.SkipWithError("an epoch was not converted and serialised whole");
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RtcmEpochConvertSerialize)->Unit(benchmark::kMicrosecond);

}  // namespace
