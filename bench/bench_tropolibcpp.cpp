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
    tropolib_update(&ctx, TROPOLIB_DEFAULT_MODEL, kLat, kLon, kHgt, kWeek, kSec);
    double elev[40];
    for (int i = 0; i < 40; ++i) elev[i] = (3.0 + i * 2.17) / 57.29577951308232;
    double sec = kSec;
    for (auto _ : state) {
        sec += 1.0;
        // What a caller does each epoch: the update (nothing to do) and one
        // lookup per satellite with every output.
        tropolib_update(&ctx, TROPOLIB_DEFAULT_MODEL, kLat, kLon, kHgt, kWeek, sec);
        double sum = 0.0;
        for (double e : elev) {
            double dry, wet, doff, woff, partials[4], deriv[2];
            sum += tropolib_slant_delay(ctx, kWeek, &dry, &wet, &doff, &woff, e, sec, partials, deriv);
            benchmark::DoNotOptimize(partials);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 40);
    tropolib_free_ctx(&ctx);
}
BENCHMARK(BM_SlantDelayEpoch40);

void BM_ComputeTables(benchmark::State& state) {
    tropolib_ctx* ctx = nullptr;
    tropolib_new_ctx(&ctx);
    const int model = static_cast<int>(state.range(0));
    for (auto _ : state) {
        tropolib_compute_tables(ctx, model, kLat, kLon, kHgt, kWeek, kSec);
        benchmark::DoNotOptimize(ctx->dry[100]);
    }
    tropolib_free_ctx(&ctx);
}
BENCHMARK(BM_ComputeTables)->Arg(46)->Arg(45)->Arg(43)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
