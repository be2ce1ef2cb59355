// kxm_ block heap against the C library heap, and kxm_htab operations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "system/kxm_heap.h"

namespace {

// Mixed request sizes, mostly small, with a few beyond a chunk.
std::vector<size_t> MixedSizes(size_t count) {
    // The seed is fixed, so every run and both heaps see the same size sequence. About 70 of 100
    // draws give 8 to 263 bytes, 29 give 256 to 4351, and 1 gives 70000 to 99999.
    std::mt19937 rng(12345);
    std::vector<size_t> sizes(count);
    for (size_t& s : sizes) {
        uint32_t kind = rng() % 100;
        // Example: kind 42 takes the first branch, so 8 + rng() % 256. Kind 99 takes the last, so
        // a size of at least 70000.
        s = kind < 70 ? 8 + rng() % 256 : kind < 99 ? 256 + rng() % 4096 : 70000 + rng() % 30000;
    }
    return sizes;
}

// Keeps a working set of 512 live blocks and replaces one per operation.
template <class Alloc, class Free>
void ChurnMixed(benchmark::State& state, Alloc alloc, Free release) {
    const std::vector<size_t> sizes = MixedSizes(4096);
    std::vector<void*> live(512, nullptr);
    size_t i = 0;
    bool failed = false;
    for (auto _ : state) {
        // The multiplier is odd, so i maps to a different slot for each of 512 consecutive values
        // of i. Every slot is replaced once per 512 iterations, spread across the array rather
        // than in order.
        size_t slot = (i * 2654435761u) % live.size();
        // The old block is released before the new one is taken. During the first 512 iterations
        // the slot still holds the nullptr it started with.
        release(live[slot]);
        live[slot] = alloc(sizes[i % sizes.size()]);
        // A failed allocation is only recorded, so the timed loop keeps running. The nullptr it
        // leaves is released again later.
        failed |= live[slot] == nullptr;
        ++i;
    }
    // Blocks still live after timing are freed outside the measured loop.
    for (void* p : live) release(p);
    if (failed) state.SkipWithError("an allocation failed");
    state.SetItemsProcessed(state.iterations());
}

// kxm_malloc is paired with kxm_free_private. Both functions run the same churn as the C library
// pair, with the same seed and slot order, so the two results can be compared directly.
void BM_KxmMallocFreeMixed(benchmark::State& state) { ChurnMixed(state, kxm_malloc, kxm_free_private); }
BENCHMARK(BM_KxmMallocFreeMixed);

void BM_LibcMallocFreeMixed(benchmark::State& state) { ChurnMixed(state, std::malloc, std::free); }
BENCHMARK(BM_LibcMallocFreeMixed);

// Insert n entries, find each, delete each.
void BM_HtabInsertFindDelete(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    int failed = 0;
    for (auto _ : state) {
        kxm_htab t;
        // The loops below look up and delete keys 2000 to 2000+n-1. These are the keys the inserts
        // are expected to return through key, starting at 2000 as passed here. Any nonzero result
        // or miss is ORed into failed.
        failed |= kxm_htab_create(&t, 2000);
        int32_t key = 0;
        for (int i = 0; i < n; ++i) failed |= kxm_htab_insert(&t, &key, nullptr);
        void* data = nullptr;
        for (int32_t k = 2000; k < 2000 + n; ++k) failed |= kxm_htab_find(&t, k, &data);
        for (int32_t k = 2000; k < 2000 + n; ++k) failed |= kxm_htab_delete(&t, k);
        kxm_htab_destroy(&t, nullptr);
        benchmark::DoNotOptimize(data);
    }
    if (failed) state.SkipWithError("an operation failed or missed its key");
    // Each entry is inserted, found and deleted, so 3n items per iteration. For n = 64 that is
    // 192.
    state.SetItemsProcessed(state.iterations() * n * 3);
}
BENCHMARK(BM_HtabInsertFindDelete)->Arg(64)->Arg(4096);

// Lookups in a table of 4096 entries.
void BM_HtabFind(benchmark::State& state) {
    kxm_htab t;
    int failed = kxm_htab_create(&t, 2000);
    int32_t key = 0;
    for (int i = 0; i < 4096; ++i) failed |= kxm_htab_insert(&t, &key, nullptr);
    int32_t k = 0;
    void* data = nullptr;
    for (auto _ : state) {
        // k & 4095 cycles through 0 to 4095, so the keys run from 2000 to 6095. These are exactly
        // the 4096 inserted ones.
        failed |= kxm_htab_find(&t, 2000 + (k++ & 4095), &data);
        benchmark::DoNotOptimize(data);
    }
    kxm_htab_destroy(&t, nullptr);
    if (failed) state.SkipWithError("an operation failed or missed its key");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HtabFind);

}  // namespace
