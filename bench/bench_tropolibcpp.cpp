// Tropospheric delay library: slant delay lookups of one epoch (40
// satellites) and one full table computation (model 46).
#include <benchmark/benchmark.h>

#include <cmath>

#include "tropolibcpp/tropolib.h"

namespace {

constexpr double kLat = 48.1 / 57.29577951308232;
constexpr double kLon = 11.6 / 57.29577951308232;
constexpr double kHgt = 520.0;
constexpr int64_t kWeek = 2300;
constexpr double kSec = 280800.0;

void BM_SlantDelayEpoch40(benchmark::State& state) {
    tropolib_ctx* ctx = nullptr;
    if (tropolib_update(&ctx, TROPOLIB_DEFAULT_MODEL, kLat, kLon, kHgt, kWeek, kSec) != 0) {
        state.SkipWithError("no tables");
        tropolib_free_ctx(&ctx);
        return;
    }
    double elev[40];
    for (int i = 0; i < 40; ++i) elev[i] = (3.0 + i * 2.17) / 57.29577951308232;
    double sec = kSec;
    bool failed = false;
    for (auto _ : state) {
        sec += 1.0;
        // What a caller does each epoch: the update (nothing to do) and one
        // lookup per satellite with every output.
        failed |= tropolib_update(&ctx, TROPOLIB_DEFAULT_MODEL, kLat, kLon, kHgt, kWeek, sec) != 0;
        double sum = 0.0;
        for (double e : elev) {
            double dry, wet, doff, woff, partials[4], deriv[2];
            sum += tropolib_slant_delay(ctx, kWeek, &dry, &wet, &doff, &woff, e, sec, partials, deriv);
            benchmark::DoNotOptimize(partials);
        }
        // Some 2.3 m at the zenith, more at 40 lower elevations.
        failed |= !(sum > 40 * 2.0 && sum < 40 * 100.0);
        benchmark::DoNotOptimize(sum);
    }
    if (failed) state.SkipWithError("an update failed or a delay is out of range");
    state.SetItemsProcessed(state.iterations() * 40);
    tropolib_free_ctx(&ctx);
}
BENCHMARK(BM_SlantDelayEpoch40);

void BM_ComputeTables(benchmark::State& state) {
    tropolib_ctx* ctx = nullptr;
    tropolib_new_ctx(&ctx);
    const int model = static_cast<int>(state.range(0));
    bool failed = false;
    for (auto _ : state) {
        failed |= tropolib_compute_tables(ctx, model, kLat, kLon, kHgt, kWeek, kSec) != 0;
        benchmark::DoNotOptimize(ctx->dry[100]);
    }
    if (failed) state.SkipWithError("tables not computed");
    tropolib_free_ctx(&ctx);
}
BENCHMARK(BM_ComputeTables)->Arg(46)->Arg(45)->Arg(43)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
