// Solid-earth tide cache: one request answered from the hourly window (the
// per-epoch cost) and one window rebuild (six Sun and Moon evaluations and
// 31 model evaluations, once an hour per station), and one 31-sample window
// of the harmonic and the tidal-potential models through the driver.
#include <benchmark/benchmark.h>

#include "tides/tidelib_cache.h"

namespace {

const double kSta[3] = {48.1 / 57.29577951308232, 11.6 / 57.29577951308232, 520.0};
constexpr uint16_t kWeek = 2300;
constexpr double kSec = 280800.0;

void BM_TideCacheHit(benchmark::State& state) {
    tides_cache* cache = nullptr;
    double neu[3], xyz[3];
    int failed = tides_solid_earth(kSta, kWeek, neu, xyz, 1, &cache, kSec);
    double sec = kSec;
    for (auto _ : state) {
        sec += 0.1;
        if (sec >= kSec + 3599.0) sec = kSec;
        failed |= tides_solid_earth(kSta, kWeek, neu, xyz, 1, &cache, sec);
        benchmark::DoNotOptimize(neu);
        benchmark::DoNotOptimize(xyz);
    }
    if (failed) state.SkipWithError("a displacement failed");
    tides_free(&cache);
}
BENCHMARK(BM_TideCacheHit);

void BM_TideHourlyRebuild(benchmark::State& state) {
    tides_cache* cache = nullptr;
    double neu[3], xyz[3];
    double sec = kSec;
    int failed = 0;
    for (auto _ : state) {
        sec += 3600.0;  // every request starts a new window
        if (sec >= 600000.0) sec = kSec;
        failed |= tides_solid_earth(kSta, kWeek, neu, xyz, 1, &cache, sec);
        benchmark::DoNotOptimize(neu);
    }
    if (failed) state.SkipWithError("a displacement failed");
    tides_free(&cache);
}
BENCHMARK(BM_TideHourlyRebuild)->Unit(benchmark::kMicrosecond);

// One window of 31 samples, 120 s apart, of model 2 or 3 (state.range(0)).
void BM_TideDriverWindow(benchmark::State& state) {
    const int model = int(state.range(0)), week = kWeek, count = 31, keep = 1;
    const double step = 120.0, zero[3] = {0, 0, 0};
    double neu[31][3], xyz[31][3];
    double sec = kSec;
    int failed = 0;
    for (auto _ : state) {
        sec += 3600.0;
        if (sec >= 600000.0) sec = kSec;
        failed |=
            tidelib_driver(kSta, week, sec, step, count, model, keep, neu, xyz, zero, zero, zero, zero, zero, zero);
        benchmark::DoNotOptimize(neu);
        benchmark::DoNotOptimize(xyz);
    }
    if (failed) state.SkipWithError("a window failed");
}
BENCHMARK(BM_TideDriverWindow)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
