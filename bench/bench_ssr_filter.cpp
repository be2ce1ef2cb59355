// State store insertion and Kalman update timings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "ssr_filter/kx_states.h"
#include "ssr_filter_core/kx_kf.h"

namespace {

constexpr int kSets = 10000;

// Identifier pairs (GNSS-like group, satellite-like number) in sorted order.
std::vector<std::pair<uint16_t, uint16_t>> sortedIds() {
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    // The 10000 ids give groups 0 to 156 with numbers 0 to 63 each; the last group holds only 16,
    // because 156 x 64 = 9984.
    for (int i = 0; i < kSets; ++i) ids.emplace_back(uint16_t(i / 64), uint16_t(i % 64));
    return ids;
}

// def receives the handle of the store's one definition, and every KXStatesAddSet call in fill
// must pass that handle.
KXStates* newStore(uint32_t* def) {
    KXStates* s = nullptr;
    KXStatesNewX(&s, 0, 1);
    KXStatesSetValuesOnly(s);
    KXStatesAddDefinition(s, 11, 4, 0, 2, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, def);
    return s;
}

// 0, or the code of a set that was not added.
int fill(KXStates* s, uint32_t def, const std::vector<std::pair<uint16_t, uint16_t>>& ids) {
    int failed = 0;
    for (const auto& [a, b] : ids) {
        const uint16_t id[2] = {a, b};
        // Each set's single value is its second identifier, e.g. id (3, 17), which comes from i =
        // 209, stores 17.0.
        const double x = b;
        uint32_t idx = 0;
        // Codes are ORed, so the result is 0 only when every add returned 0; idx is written by
        // each add but never read.
        failed |=
            KXStatesAddSet(s, def, 2, id, 2300, &x, 100.0, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 1);
    }
    // DoNotOptimize on X keeps the stored values observable, so the adds cannot be removed.
    benchmark::DoNotOptimize(s->X);
    return failed;
}

// The per-epoch path: the store is cleared and refilled, its pool and arrays
// stay allocated.
void refill(benchmark::State& state, const std::vector<std::pair<uint16_t, uint16_t>>& ids) {
    uint32_t def = 0;
    KXStates* s = newStore(&def);
    int failed = 0;
    for (auto _ : state) {
        // Each iteration starts from a cleared store, so every add of every pass inserts a set the
        // store does not yet hold.
        KXStatesClear(s, 1);
        failed |= fill(s, def, ids);
    }
    if (failed) state.SkipWithError("a set was not added");
    KXStatesFree(&s);
    // Items are sets added, e.g. 50 iterations of 10000 ids give 500000.
    state.SetItemsProcessed(state.iterations() * int64_t(ids.size()));
}

void BM_StatesAddSorted(benchmark::State& state) { refill(state, sortedIds()); }
BENCHMARK(BM_StatesAddSorted)->Unit(benchmark::kMillisecond);

// A new store each time: pool and parameter growth included (and the
// allocator's page faults for fresh memory).
void BM_StatesAddSortedNewStore(benchmark::State& state) {
    // The ids are built once, outside the loop, so only store creation, filling and freeing are
    // timed.
    const auto ids = sortedIds();
    int failed = 0;
    for (auto _ : state) {
        uint32_t def = 0;
        KXStates* s = newStore(&def);
        failed |= fill(s, def, ids);
        KXStatesFree(&s);
    }
    if (failed) state.SkipWithError("a set was not added");
    state.SetItemsProcessed(state.iterations() * int64_t(ids.size()));
}
BENCHMARK(BM_StatesAddSortedNewStore)->Unit(benchmark::kMillisecond);

void BM_StatesAddRandom(benchmark::State& state) {
    auto ids = sortedIds();
    // The fixed seed 7 gives the same order in every run. The ids are the same as in the sorted
    // case; only the order of insertion differs.
    std::mt19937 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
    refill(state, ids);
}
BENCHMARK(BM_StatesAddRandom)->Unit(benchmark::kMillisecond);

// Holds the inputs of one update of n states. P has n(n+1)/2 entries (45150 for n = 300), of which
// only the diagonal is set, through kf_pidx. The two coefficient blocks of 8 are all 1.0 and all
// -0.5.
struct Problem {
    int64_t n;
    std::vector<double> P, X, v, c1, c2;
    int64_t firsts[2];
    int64_t lengths[2] = {8, 8};
    int64_t offsets[2];
    const double* coefs[2];
    explicit Problem(int64_t m)
        : n(m), P(size_t(m * (m + 1) / 2)), X(size_t(m)), v(size_t(m)), c1(8, 1.0), c2(8, -0.5) {
        for (int64_t i = 0; i < n; ++i) P[size_t(kf_pidx(i, i))] = 1.0 + 0.001 * double(i);
        // The blocks start at 1 and at n - 7, e.g. 1 and 293 for n = 300, giving the 16 states;
        // the blocks stay apart only while n - 7 > 8.
        firsts[0] = 1;
        firsts[1] = n - 7;
        // offsets hold the addresses of this object's own firsts entries, so a Problem must not be
        // copied or moved once it is built.
        offsets[0] = int64_t(reinterpret_cast<intptr_t>(&firsts[0]));
        offsets[1] = int64_t(reinterpret_cast<intptr_t>(&firsts[1]));
        coefs[0] = c1.data();
        coefs[1] = c2.data();
    }
};

// One scalar observation of 16 states: P h' and the update of P and X.
void BM_KalmanUpdate(benchmark::State& state) {
    Problem p(state.range(0));
    for (auto _ : state) {
        double hqh = 0.0, vtpv = 0.0, out = 0.0;
        uint64_t count = 0;
        // qh_map writes hqh, which update takes as an argument, so the two calls must run in this
        // order.
        kf_kernels.qh_map(p.n, p.P.data(), p.v.data(), &hqh, 2, p.offsets, nullptr, p.lengths, p.coefs);
        kf_kernels.update(p.n, p.P.data(), p.v.data(), &count, p.X.data(), &vtpv, hqh, 1e6, 0.01, &out);
        benchmark::DoNotOptimize(p.P.data());
    }
}
BENCHMARK(BM_KalmanUpdate)->Arg(300)->Arg(1000);

void BM_KalmanUpdateParallel(benchmark::State& state) {
    Problem p(state.range(0));
    kf_parallel* ctx = nullptr;
    // A pool of 4 workers is requested; if its creation fails, the benchmark is skipped before any
    // timing.
    if (kf_parallel_new(&ctx, 4) != 0) {
        state.SkipWithError("no worker pool");
        return;
    }
    int failed = 0;
    for (auto _ : state) {
        double hqh = 0.0;
        failed |= kf_qh_parallel(ctx, p.n, p.P.data(), p.v.data(), &hqh, 2, p.offsets, nullptr, p.lengths, p.coefs);
        // The parallel update receives nullptr where the serial kernel is given count, vtpv and
        // out.
        failed |=
            kf_update_parallel(ctx, p.n, p.P.data(), p.v.data(), nullptr, p.X.data(), hqh, 1e6, 0.01, nullptr, nullptr);
        benchmark::DoNotOptimize(p.P.data());
    }
    if (failed) state.SkipWithError("a parallel step failed");
    kf_parallel_free(&ctx);
}
// UseRealTime reports wall-clock time; otherwise the time would be the main thread's CPU time,
// which leaves out the work done on the pool's threads.
BENCHMARK(BM_KalmanUpdateParallel)->Arg(1000)->Arg(3000)->UseRealTime();

}  // namespace
