// RTCM-SSR codec: encoding and decoding of a GPS orbit and clock message
// pair of 60 satellites (one 1057 and one 1058 frame per iteration).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_ssr.h"

namespace {

// Orbit and clock messages of the same epoch, built together by make_pair60 and held on the heap
// through a unique_ptr.
struct Pair {
    RTCM_SSR_ORBIT orbit;
    RTCM_SSR_CLOCK clock;
};

std::unique_ptr<Pair> make_pair60() {
    auto p = std::make_unique<Pair>();
    // Both messages share the same header values, so they are written once through RTCM_SSR_HEADER
    // pointers; the static_casts compile only because both records derive from that header type.
    for (RTCM_SSR_HEADER* h : {static_cast<RTCM_SSR_HEADER*>(&p->orbit), static_cast<RTCM_SSR_HEADER*>(&p->clock)}) {
        h->system = 0;
        h->epoch_time = 345600;
        h->update_interval = 5;
        h->iod_ssr = 3;
        h->provider_id = 300;
        h->num_sats = 60;
    }
    // Satellite numbers run from 1 to 60, and each value changes linearly with i. For example,
    // satellite 11 (i = 10) gets radial -0.2, along 0.3, cross 0.15 and c0 0.33. Both sats arrays
    // must hold at least 60 entries.
    for (int i = 0; i < 60; ++i) {
        auto& o = p->orbit.sats[i];
        o.sat = static_cast<uint8_t>(i + 1);
        o.iod = static_cast<uint32_t>(i * 3);
        o.radial = 0.01 * i - 0.3;
        o.along = -0.02 * i + 0.5;
        o.cross = 0.015 * i;
        o.dot_radial = 0.00001 * i;
        o.dot_along = -0.00002 * i;
        o.dot_cross = 0.00003;
        auto& c = p->clock.sats[i];
        c.sat = o.sat;
        c.c0 = 0.5 - 0.017 * i;
        c.c1 = 0.0001;
        c.c2 = 0.0;
    }
    return p;
}

void BM_SsrEncodeGpsOrbitClock60(benchmark::State& state) {
    auto p = make_pair60();
    std::vector<uint8_t> a(RTCM3_MAX_FRAME), b(RTCM3_MAX_FRAME);
    bool failed = false;
    for (auto _ : state) {
        failed |= RTCM_SSR_ORBIT_TO_1057(&p->orbit, a.data()) <= 0;
        failed |= RTCM_SSR_CLOCK_TO_1058(&p->clock, b.data()) <= 0;
        // ClobberMemory makes the writes into a and b count as observed, so the encoder calls are
        // not dropped.
        benchmark::ClobberMemory();
    }
    if (failed) state.SkipWithError("a frame was not written");
    // kIsRate divides the iteration count by the elapsed time, so one pair is one 1057 frame plus
    // one 1058 frame per second.
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SsrEncodeGpsOrbitClock60);

void BM_SsrDecodeGpsOrbitClock60(benchmark::State& state) {
    auto p = make_pair60();
    std::vector<uint8_t> a(RTCM3_MAX_FRAME), b(RTCM3_MAX_FRAME);
    // Both frames are encoded once, outside the timing; if either encode fails the decode loop
    // would have no valid frame to read, so the benchmark stops here.
    if (RTCM_SSR_ORBIT_TO_1057(&p->orbit, a.data()) <= 0 || RTCM_SSR_CLOCK_TO_1058(&p->clock, b.data()) <= 0) {
        state.SkipWithError("encoding failed");
        return;
    }
    auto out = std::make_unique<Pair>();
    int failed = 0;
    for (auto _ : state) {
        // out is decoded into again on every iteration. Return codes are ORed into failed, and
        // after the loop both num_sats values must read back as 60.
        failed |= RTCM_1057_TO_SSR_ORBIT(&out->orbit, a.data());
        failed |= RTCM_1058_TO_SSR_CLOCK(&out->clock, b.data());
        benchmark::ClobberMemory();
    }
    if (failed || out->orbit.num_sats != 60 || out->clock.num_sats != 60)
        state.SkipWithError("a frame was not decoded whole");
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SsrDecodeGpsOrbitClock60);

}  // namespace
